// The request guard's decision, apart from the server and its connections: from what a
// request carries in its headers, cookie and query, whether it may go on to the router or
// which refusal it gets.
#pragma once

#include <cstddef>
#include <string_view>

namespace morvantile::webui {

// What the guard reads of a request; an absent value is the empty text.
struct GuardInput {
  size_t hostHeaders = 0;        // how many Host headers the request carries
  std::string_view host;         // the first Host header, as sent
  std::string_view origin;       // the first Origin header
  std::string_view cookie;       // the first "morvantile_token" cookie
  std::string_view tokenHeader;  // the first "X-Morvantile-Token" header
  std::string_view query;        // the first "token" query parameter
};

// The guard's answer: the first check a request fails, in the order they are made.
enum class Refusal { None, Host, Origin, Token };

// For a server listening at `addr` ("127.0.0.1:" and the port) with the per-run `token`.
Refusal guardRefusal(std::string_view addr, std::string_view token, const GuardInput& in);

// `addr` itself, or "localhost:" and the port of `addr`; exact and case-sensitive.
bool hostAllowed(std::string_view addr, std::string_view host);
// "http://" and an allowed host.
bool originAllowed(std::string_view addr, std::string_view origin);
// The cookie, the header or the query parameter, in that order, matches the token.
bool tokenValid(std::string_view token, const GuardInput& in);
// The candidate equals the token; equal lengths are compared in constant time.
bool matches(std::string_view token, std::string_view candidate);

}  // namespace morvantile::webui
