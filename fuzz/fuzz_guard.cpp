// The browser interface's request guard (webui/guard.h) on arbitrary header values.
// Input: byte 0 holds the number of Host headers (bits 0-1) and where the server's own token is
// put in place of the value given (bit 2 the cookie, bit 3 the X-Morvantile-Token header, bit 4
// the query parameter); bytes 1-2 the server's port (0 reads as 1); then Host, Origin, cookie,
// token header and query parameter, separated by line feeds (a missing one is empty).
// Oracles: the refusal is the first of Host, Origin and token that a plain reading of the rules
// fails (one Host header naming 127.0.0.1 or localhost with the server's port; no Origin, or
// http:// and such a host; a candidate equal to the token); an accepted Host or Origin names
// 127.0.0.1 or localhost and the port; the token matches itself and nothing else, in particular
// not itself with one byte changed.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "webui/guard.h"

using namespace morvantile;
using webui::GuardInput;
using webui::Refusal;

namespace {

// A token as the server makes them: 32 lower-case hexadecimal digits.
constexpr std::string_view kToken = "5f0c9a7e21d34b8896a0e3c47d1b2f65";

// Whether `host` is exactly NAME:PORT with NAME 127.0.0.1 or localhost.
bool namesServer(std::string_view host, std::string_view port) {
  const size_t colon = host.rfind(':');
  if (colon == std::string_view::npos || host.substr(colon + 1) != port) return false;
  const std::string_view name = host.substr(0, colon);
  return name == "127.0.0.1" || name == "localhost";
}

void checkMatches(std::string_view candidate) {
  FUZZ_CHECK(webui::matches(kToken, candidate) == (candidate == kToken));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const uint8_t flags = data[0];
  const unsigned port = std::max(1u, unsigned{data[1]} << 8 | data[2]);
  const std::string portText = std::to_string(port);
  const std::string addr = "127.0.0.1:" + portText;

  std::array<std::string_view, 5> values{};
  std::string_view rest(reinterpret_cast<const char*>(data) + 3, size - 3);
  for (size_t i = 0; i < values.size(); ++i) {
    const size_t end = rest.find('\n');
    values[i] = rest.substr(0, end);
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  GuardInput in;
  in.hostHeaders = flags & 3;
  in.host = values[0];
  in.origin = values[1];
  in.cookie = (flags & 4) != 0 ? kToken : values[2];
  in.tokenHeader = (flags & 8) != 0 ? kToken : values[3];
  in.query = (flags & 16) != 0 ? kToken : values[4];

  // The rules read plainly.
  const bool hostOk = in.hostHeaders == 1 && namesServer(in.host, portText);
  const bool originOk = in.origin.empty() || (in.origin.starts_with("http://") &&
                                              namesServer(in.origin.substr(7), portText));
  const bool tokenOk = in.cookie == kToken || in.tokenHeader == kToken || in.query == kToken;
  const Refusal expected = !hostOk     ? Refusal::Host
                           : !originOk ? Refusal::Origin
                           : !tokenOk  ? Refusal::Token
                                       : Refusal::None;
  FUZZ_CHECK(webui::guardRefusal(addr, kToken, in) == expected);

  // The parts on their own.
  const bool hostAllowed = webui::hostAllowed(addr, in.host);
  FUZZ_CHECK(hostAllowed == namesServer(in.host, portText));
  if (hostAllowed) FUZZ_CHECK(in.host == addr || in.host == "localhost:" + portText);
  const bool originAllowed = webui::originAllowed(addr, in.origin);
  if (originAllowed) {
    FUZZ_CHECK(in.origin == "http://" + addr || in.origin == "http://localhost:" + portText);
  }
  FUZZ_CHECK(webui::tokenValid(kToken, in) == tokenOk);
  checkMatches(in.cookie);
  checkMatches(in.tokenHeader);
  checkMatches(in.query);

  // The token with one byte changed, at a place and by a value from the input.
  std::string changed(kToken);
  const size_t at = values[0].size() % changed.size();
  const auto delta = static_cast<char>(values[1].empty() ? 1 : (values[1].front() | 1));
  changed[at] = static_cast<char>(changed[at] ^ delta);
  FUZZ_CHECK(!webui::matches(kToken, changed));
  FUZZ_CHECK(webui::matches(kToken, kToken));
  GuardInput withChanged = in;
  withChanged.cookie = changed;
  withChanged.tokenHeader = changed;
  withChanged.query = changed;
  const Refusal expectedChanged = !hostOk     ? Refusal::Host
                                  : !originOk ? Refusal::Origin
                                              : Refusal::Token;
  FUZZ_CHECK(webui::guardRefusal(addr, kToken, withChanged) == expectedChanged);
  return 0;
}
