#include "webui/guard.h"

#include <cstdint>
#include <span>
#include <string>

#include "common/secret.h"

namespace morvantile::webui {

Refusal guardRefusal(std::string_view addr, std::string_view token, const GuardInput& in) {
  // A request with several Host headers names no single host.
  if (in.hostHeaders != 1 || !hostAllowed(addr, in.host)) return Refusal::Host;
  if (!in.origin.empty() && !originAllowed(addr, in.origin)) return Refusal::Origin;
  if (!tokenValid(token, in)) return Refusal::Token;
  return Refusal::None;
}

bool hostAllowed(std::string_view addr, std::string_view host) {
  if (host == addr) return true;
  return host == "localhost:" + std::string(addr.substr(addr.rfind(':') + 1));
}

bool originAllowed(std::string_view addr, std::string_view origin) {
  constexpr std::string_view scheme = "http://";
  if (!origin.starts_with(scheme)) return false;
  return hostAllowed(addr, origin.substr(scheme.size()));
}

bool tokenValid(std::string_view token, const GuardInput& in) {
  if (matches(token, in.cookie)) return true;
  if (matches(token, in.tokenHeader)) return true;
  return matches(token, in.query);
}

bool matches(std::string_view token, std::string_view candidate) {
  // The token is never empty, so an absent (empty) candidate never matches; equal lengths are
  // compared in constant time, whatever the position of the first difference.
  if (candidate.size() != token.size()) return false;
  auto bytes = [](std::string_view text) {
    return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  };
  return constantTimeEqual(bytes(candidate), bytes(token));
}

}  // namespace morvantile::webui
