// The address check without the resolver: parseURL, the host name, IP::parse and isPublic.
// The first byte chooses the mode:
//   even: the rest is an address; a parsed one writes back to a text that parses to the same
//         text again, and a host that is an IP literal is checked as the resolver would give it;
//   odd:  the next four bytes are an IPv4 address, sixteen more an IPv6 one.
// Oracles: an address's text form parses back to it; an IPv4 address is public exactly when
// its mapped form is; no IPv6 form that carries an IPv4 address that is not public is public;
// Teredo never is.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "fetch/address.h"
#include "fuzz_support.h"

using namespace morvantile;

namespace {

fetch::IP fromBytes(std::span<const uint8_t> b) {
  fetch::IP ip;
  for (size_t i = 0; i < 16; ++i) ip.bytes[i] = b[i];
  return ip;
}

void checkIP(const fetch::IP& ip) {
  const bool pub = fetch::isPublic(ip);
  auto back = fetch::IP::parse(ip.string());
  FUZZ_CHECK(back.has_value());
  FUZZ_CHECK(back->bytes == ip.bytes);
  FUZZ_CHECK(fetch::allPublic("h", std::span<const fetch::IP>(&ip, 1)).has_value() == pub);
}

// Every IPv6 form that carries `v4` (given as its four bytes).
void checkEmbeddings(std::span<const uint8_t> v4) {
  const fetch::IP mapped = fetch::IP::v4(v4[0], v4[1], v4[2], v4[3]);
  checkIP(mapped);
  const bool pub = fetch::isPublic(mapped);
  std::array<std::array<uint8_t, 16>, 5> forms{};
  forms[0] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, v4[0], v4[1], v4[2], v4[3]};  // ::a.b.c.d
  forms[1] = {0, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0, v4[0], v4[1], v4[2], v4[3]};  // NAT64
  forms[2] = {0x20, 0x02, v4[0], v4[1], v4[2], v4[3], 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};     // 6to4
  forms[3] = {0, 0x64,  0xff,  0x9b, 0, 1, v4[0], v4[1],
              0, v4[2], v4[3], 0,    0, 0, 0,     0};  // NAT64 /48
  forms[4] = {0, 0x64, 0xff, 0x9b, 0,     1,     0,     0,
              0, 0,    0,    0,    v4[0], v4[1], v4[2], v4[3]};  // NAT64 /96
  for (const auto& form : forms) {
    const fetch::IP ip = fromBytes(form);
    checkIP(ip);
    if (!pub) FUZZ_CHECK(!fetch::isPublic(ip));
  }
}

void checkAddress(std::string_view text) {
  auto url = fetch::parseURL(text);
  if (!url) return;
  const std::string written = url->string();
  auto again = fetch::parseURL(written);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(again->string() == written);
  FUZZ_CHECK(again->hostname() == url->hostname());
  if (auto ip = fetch::IP::parse(url->hostname())) checkIP(*ip);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::span<const uint8_t> input(data, size);
  if ((input[0] & 1) == 0) {
    checkAddress(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
    return 0;
  }
  if (size >= 5) checkEmbeddings(input.subspan(1, 4));
  if (size >= 21) {
    const fetch::IP ip = fromBytes(input.subspan(5, 16));
    checkIP(ip);
    if (ip.bytes[0] == 0x20 && ip.bytes[1] == 0x01 && ip.bytes[2] == 0 && ip.bytes[3] == 0) {
      FUZZ_CHECK(!fetch::isPublic(ip));
    }
  }
  return 0;
}
