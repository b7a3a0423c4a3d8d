// Checking a video's address before anything is downloaded from it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace morvantile::fetch {

// An address parsed by RFC 3986 syntax (relative references allowed). `host`, `path` and
// `fragment` are decoded; the raw forms are kept where they differ so that `string` writes
// the address back as it came, apart from the scheme, which is lower case.
struct URL {
  std::string scheme;
  std::string opaque;  // what follows "scheme:" when no "/" follows
  std::optional<std::string> username;
  std::optional<std::string> password;
  std::string host;  // host or host:port, IPv6 literals in brackets
  std::string path;
  std::string rawPath;
  bool omitHost = false;
  bool forceQuery = false;
  std::string rawQuery;
  std::string fragment;
  std::string rawFragment;

  // The host without port and without the brackets of an IPv6 literal.
  std::string hostname() const;
  std::string string() const;
};

// Parses `text`; errors read `parse "<text>": <reason>`.
Result<URL> parseURL(std::string_view text);

// Accepts only an https address without option-like text or control characters whose host
// resolves only to public addresses. Errors are meant for the user and carry no prefix.
Result<URL> CheckURL(std::string_view text);

// An IPv4 or IPv6 address, IPv4 held in its IPv4-mapped IPv6 form (::ffff:a.b.c.d).
struct IP {
  std::array<uint8_t, 16> bytes{};

  static IP v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d);
  static std::optional<IP> parse(std::string_view text);
  bool isV4() const;
  // Dotted decimal for IPv4 (also when mapped), RFC 5952 colon-hex for IPv6.
  std::string string() const;
};

// False for loopback, private, unspecified (0/8), link-local, multicast, shared (100.64/10),
// reserved (240/4, with 255.255.255.255), benchmarking (198.18/15), protocol (192.0.0/24) and
// site-local (fec0::/10) addresses, for Teredo (2001::/32), and for every IPv6 form that
// carries an IPv4 address that is not public: IPv4-mapped, IPv4-compatible (::/96), NAT64
// (64:ff9b::/96, 64:ff9b:1::/48) and 6to4 (2002::/16).
//
// The check is made once, on the addresses the host name has when it is made: what yt-dlp
// does afterwards is not covered (redirects it follows, a name that resolves elsewhere by
// then, links it finds on the page).
bool isPublic(const IP& ip);

// Resolves `host` with the system resolver to every IPv4 and IPv6 address and requires each
// to be public.
Status resolvesOnlyPublic(const std::string& host);

// The checks of `resolvesOnlyPublic` over addresses already resolved.
Status allPublic(const std::string& host, std::span<const IP> addresses);

}  // namespace morvantile::fetch
