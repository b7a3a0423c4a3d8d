#include "fetch/address.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cstring>
#include <memory>

#include "common/oserror.h"
#include "common/text.h"

namespace morvantile::fetch {
namespace {

// Which part of an address a piece of text belongs to; the escaping rules differ per part.
enum class Part { Path, Host, Zone, UserPassword, QueryComponent, Fragment };

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

int unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

bool shouldEscape(char c, Part part) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return false;
  if (part == Part::Host || part == Part::Zone) {
    switch (c) {
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case ':':
      case '[':
      case ']':
      case '<':
      case '>':
      case '"':
        return false;
      default:
        break;
    }
  }
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
      return false;
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '?':
    case '@':
      switch (part) {
        case Part::Path:
          return c == '?';
        case Part::UserPassword:
          return c == '@' || c == '/' || c == '?' || c == ':';
        case Part::QueryComponent:
          return true;
        case Part::Fragment:
          return false;
        default:
          break;
      }
      break;
    default:
      break;
  }
  if (part == Part::Fragment && (c == '!' || c == '(' || c == ')' || c == '*')) return false;
  return true;
}

Result<std::string> unescape(std::string_view s, Part part) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) {
        return fail(Error::plain("invalid URL escape " + quote(s.substr(i, 3))));
      }
      // Hosts may carry only escaped bytes outside ASCII, and "%25" (RFC 6874 zones).
      if (part == Part::Host && unhex(s[i + 1]) < 8 && s.substr(i, 3) != "%25") {
        return fail(Error::plain("invalid URL escape " + quote(s.substr(i, 3))));
      }
      if (part == Part::Zone) {
        int v = unhex(s[i + 1]) << 4 | unhex(s[i + 2]);
        if (s.substr(i, 3) != "%25" && v != ' ' && shouldEscape(static_cast<char>(v), Part::Host)) {
          return fail(Error::plain("invalid URL escape " + quote(s.substr(i, 3))));
        }
      }
      out.push_back(static_cast<char>(unhex(s[i + 1]) << 4 | unhex(s[i + 2])));
      i += 3;
      continue;
    }
    // A zone (an interface's name or number) is ASCII: a byte outside it could only be
    // written back escaped, in a form that reads as no address.
    const bool outsideAscii = static_cast<unsigned char>(c) >= 0x80;
    if ((part == Part::Host && !outsideAscii && shouldEscape(c, part)) ||
        (part == Part::Zone && (outsideAscii || shouldEscape(c, part)))) {
      return fail(Error::plain("invalid character " + quote(s.substr(i, 1)) + " in host name"));
    }
    out.push_back(part == Part::QueryComponent && c == '+' ? ' ' : c);
    ++i;
  }
  return out;
}

std::string escape(std::string_view s, Part part) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : s) {
    if (c == ' ' && part == Part::QueryComponent) {
      out.push_back('+');
    } else if (shouldEscape(c, part)) {
      const auto b = static_cast<unsigned char>(c);
      out.push_back('%');
      out.push_back(hex[b >> 4]);
      out.push_back(hex[b & 15]);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

bool validEncoded(std::string_view s, Part part) {
  for (char c : s) {
    switch (c) {
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case ':':
      case '@':
      case '[':
      case ']':
      case '%':
        break;
      default:
        if (shouldEscape(c, part)) return false;
    }
  }
  return true;
}

bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port.front() != ':') return false;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool validUserinfo(std::string_view s) {
  for (char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) continue;
    if (std::strchr("-._:~!$&'()*+,;=%@", c) == nullptr || c == '\0') return false;
  }
  return true;
}

Result<std::string> parseHost(std::string_view host) {
  if (!host.empty() && host.front() == '[') {
    size_t close = host.rfind(']');
    if (close == std::string_view::npos) return fail(Error::plain("missing ']' in host"));
    std::string_view colonPort = host.substr(close + 1);
    if (!validOptionalPort(colonPort)) {
      return fail(Error::plain("invalid port " + quote(colonPort) + " after host"));
    }
    size_t zone = host.substr(0, close).find("%25");
    if (zone != std::string_view::npos) {
      auto h1 = unescape(host.substr(0, zone), Part::Host);
      if (!h1) return h1;
      auto h2 = unescape(host.substr(zone, close - zone), Part::Zone);
      if (!h2) return h2;
      auto h3 = unescape(host.substr(close), Part::Host);
      if (!h3) return h3;
      return *h1 + *h2 + *h3;
    }
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    std::string_view colonPort = host.substr(colon);
    if (!validOptionalPort(colonPort)) {
      return fail(Error::plain("invalid port " + quote(colonPort) + " after host"));
    }
  }
  return unescape(host, Part::Host);
}

Status parseAuthority(std::string_view authority, URL& url) {
  size_t at = authority.rfind('@');
  auto host = parseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
  if (!host) return fail(host.error());
  url.host = std::move(*host);
  if (at == std::string_view::npos) return {};
  std::string_view userinfo = authority.substr(0, at);
  if (!validUserinfo(userinfo)) return fail(Error::plain("net/url: invalid userinfo"));
  size_t colon = userinfo.find(':');
  auto user = unescape(userinfo.substr(0, colon), Part::UserPassword);
  if (!user) return fail(user.error());
  url.username = std::move(*user);
  if (colon != std::string_view::npos) {
    auto pass = unescape(userinfo.substr(colon + 1), Part::UserPassword);
    if (!pass) return fail(pass.error());
    url.password = std::move(*pass);
  }
  return {};
}

Status setPath(URL& url, std::string_view raw) {
  auto path = unescape(raw, Part::Path);
  if (!path) return fail(path.error());
  url.path = std::move(*path);
  url.rawPath = escape(url.path, Part::Path) == raw ? std::string() : std::string(raw);
  return {};
}

Result<URL> parseWithoutFragment(std::string_view raw) {
  for (char c : raw) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
      return fail(Error::plain("net/url: invalid control character in URL"));
    }
  }
  URL url;
  if (raw == "*") {
    url.path = "*";
    return url;
  }
  std::string_view rest = raw;
  for (size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return fail(Error::plain("missing protocol scheme"));
      url.scheme = std::string(raw.substr(0, i));
      for (char& s : url.scheme) s = static_cast<char>(s >= 'A' && s <= 'Z' ? s - 'A' + 'a' : s);
      rest = raw.substr(i + 1);
    }
    break;
  }
  size_t question = rest.find('?');
  if (question != std::string_view::npos && question == rest.size() - 1) {
    url.forceQuery = true;
    rest.remove_suffix(1);
  } else if (question != std::string_view::npos) {
    url.rawQuery = std::string(rest.substr(question + 1));
    rest = rest.substr(0, question);
  }
  if (rest.empty() || rest.front() != '/') {
    if (!url.scheme.empty()) {
      url.opaque = std::string(rest);
      return url;
    }
    if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) {
      return fail(Error::plain("first path segment in URL cannot contain colon"));
    }
  }
  if (rest.starts_with("//") && (!url.scheme.empty() || !rest.starts_with("///"))) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    if (auto s = parseAuthority(authority, url); !s) return fail(s.error());
  } else if (!url.scheme.empty() && rest.starts_with("/")) {
    url.omitHost = true;
  }
  if (auto s = setPath(url, rest); !s) return fail(s.error());
  return url;
}

std::string escapedPath(const URL& url) {
  if (!url.rawPath.empty() && validEncoded(url.rawPath, Part::Path)) {
    auto decoded = unescape(url.rawPath, Part::Path);
    if (decoded && *decoded == url.path) return url.rawPath;
  }
  if (url.path == "*") return "*";
  return escape(url.path, Part::Path);
}

std::string escapedFragment(const URL& url) {
  if (!url.rawFragment.empty() && validEncoded(url.rawFragment, Part::Fragment)) {
    auto decoded = unescape(url.rawFragment, Part::Fragment);
    if (decoded && *decoded == url.fragment) return url.rawFragment;
  }
  return escape(url.fragment, Part::Fragment);
}

// One row of the table of addresses that are not public: a prefix of the 16-byte form.
struct Range {
  std::array<uint8_t, 16> net;
  int bits;
};

constexpr bool inRange(const IP& ip, const Range& range) {
  for (int bit = 0; bit < range.bits; bit += 8) {
    const int n = std::min(8, range.bits - bit);
    const auto mask = static_cast<uint8_t>(0xFF << (8 - n));
    if ((ip.bytes[bit / 8] & mask) != (range.net[bit / 8] & mask)) return false;
  }
  return true;
}

constexpr Range v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d, int bits) {
  return Range{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, a, b, c, d}, 96 + bits};
}
constexpr Range v6(uint8_t first, uint8_t second, int bits) {
  return Range{{first, second, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, bits};
}
constexpr Range v6last(uint8_t last, int bits) {
  return Range{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, last}, bits};
}
constexpr Range v6four(uint8_t a, uint8_t b, uint8_t c, uint8_t d, int bits) {
  return Range{{a, b, c, d, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, bits};
}

constexpr std::array kNotPublic = {
    // loopback
    v4(127, 0, 0, 0, 8),
    v6last(1, 128),
    // private
    v4(10, 0, 0, 0, 8),
    v4(172, 16, 0, 0, 12),
    v4(192, 168, 0, 0, 16),
    v6(0xfc, 0, 7),
    // unspecified, and "this network" around it
    v4(0, 0, 0, 0, 8),
    v6last(0, 128),
    // link-local unicast
    v4(169, 254, 0, 0, 16),
    v6(0xfe, 0x80, 10),
    // link-local multicast (IPv6 with any flag nibble: below)
    v4(224, 0, 0, 0, 24),
    // multicast
    v4(224, 0, 0, 0, 4),
    v6(0xff, 0, 8),
    // shared address space
    v4(100, 64, 0, 0, 10),
    // reserved (with the limited broadcast address), benchmarking, protocol assignments
    v4(240, 0, 0, 0, 4),
    v4(198, 18, 0, 0, 15),
    v4(192, 0, 0, 0, 24),
    // site-local (deprecated, still routed inside some sites)
    v6(0xfe, 0xc0, 10),
    // Teredo, whose relays reach any IPv4 address
    v6four(0x20, 0x01, 0, 0, 32),
};

// Prefixes of IPv6 forms that carry an IPv4 address.
constexpr Range kCompatible = v6last(0, 96);  // ::a.b.c.d
constexpr Range kNat64 = {{0, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 96};
constexpr Range kNat64Local = {{0, 0x64, 0xff, 0x9b, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 48};
constexpr Range kSixToFour = v6(0x20, 0x02, 16);

IP v4At(const IP& ip, std::array<size_t, 4> at) {
  return IP::v4(ip.bytes[at[0]], ip.bytes[at[1]], ip.bytes[at[2]], ip.bytes[at[3]]);
}

// The IPv4 addresses an IPv6 address may lead to: the IPv4-compatible form, the NAT64
// prefixes and 6to4. The local-use NAT64 prefix 64:ff9b:1::/48 is split into longer prefixes
// by each network, so every place the translation rules put the IPv4 address for a prefix of
// 48, 56, 64 or 96 bits is taken.
std::vector<IP> embeddedV4(const IP& ip) {
  if (ip.isV4()) return {};
  if (inRange(ip, kCompatible) || inRange(ip, kNat64)) return {v4At(ip, {12, 13, 14, 15})};
  if (inRange(ip, kSixToFour)) return {v4At(ip, {2, 3, 4, 5})};
  if (inRange(ip, kNat64Local)) {
    return {v4At(ip, {6, 7, 9, 10}), v4At(ip, {7, 9, 10, 11}), v4At(ip, {9, 10, 11, 12}),
            v4At(ip, {12, 13, 14, 15})};
  }
  return {};
}

}  // namespace

std::string URL::hostname() const {
  std::string_view h = host;
  size_t colon = h.rfind(':');
  if (colon != std::string_view::npos && validOptionalPort(h.substr(colon))) h = h.substr(0, colon);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  return std::string(h);
}

std::string URL::string() const {
  std::string out;
  if (!scheme.empty()) out.append(scheme).push_back(':');
  if (!opaque.empty()) {
    out.append(opaque);
  } else {
    bool authority = false;
    if (!scheme.empty() || !host.empty() || username) {
      if (!(omitHost && host.empty() && !username)) {
        if (!host.empty() || !path.empty() || username) {
          out.append("//");
          authority = true;
        }
        if (username) {
          out.append(escape(*username, Part::UserPassword));
          if (password) out.append(":").append(escape(*password, Part::UserPassword));
          out.push_back('@');
        }
        if (!host.empty()) out.append(escape(host, Part::Host));
      }
    }
    std::string p = escapedPath(*this);
    // Without an authority a path cannot begin with "//" (it would read as one): the second
    // slash is written escaped, which reads back as the same path.
    if (!authority && p.starts_with("//")) p.replace(1, 1, "%2F");
    if (!p.empty() && p.front() != '/' && !host.empty()) out.push_back('/');
    if (out.empty()) {
      // A relative path whose first segment holds a colon would read as a scheme.
      size_t colon = p.find(':');
      if (colon != std::string::npos && p.substr(0, colon).find('/') == std::string::npos)
        out.append("./");
    }
    out.append(p);
  }
  if (forceQuery || !rawQuery.empty()) out.append("?").append(rawQuery);
  if (!fragment.empty()) out.append("#").append(escapedFragment(*this));
  return out;
}

Result<URL> parseURL(std::string_view text) {
  size_t hash = text.find('#');
  std::string_view withoutFragment = text.substr(0, hash);
  auto url = parseWithoutFragment(withoutFragment);
  if (!url) {
    return fail(Error::wrapping(
        fmt::format("parse {}: {}", quote(withoutFragment), url.error().text()), url.error()));
  }
  if (hash == std::string_view::npos || hash + 1 == text.size()) return url;
  std::string_view raw = text.substr(hash + 1);
  auto fragment = unescape(raw, Part::Fragment);
  if (!fragment) {
    return fail(Error::wrapping(fmt::format("parse {}: {}", quote(text), fragment.error().text()),
                                fragment.error()));
  }
  url->fragment = std::move(*fragment);
  url->rawFragment =
      escape(url->fragment, Part::Fragment) == raw ? std::string() : std::string(raw);
  return url;
}

IP IP::v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  IP ip;
  ip.bytes[10] = ip.bytes[11] = 0xff;
  ip.bytes[12] = a;
  ip.bytes[13] = b;
  ip.bytes[14] = c;
  ip.bytes[15] = d;
  return ip;
}

std::optional<IP> IP::parse(std::string_view text) {
  std::string s(text);
  IP ip;
  std::array<uint8_t, 4> four{};
  if (::inet_pton(AF_INET, s.c_str(), four.data()) == 1)
    return v4(four[0], four[1], four[2], four[3]);
  if (::inet_pton(AF_INET6, s.c_str(), ip.bytes.data()) == 1) return ip;
  return std::nullopt;
}

bool IP::isV4() const {
  for (size_t i = 0; i < 10; ++i) {
    if (bytes[i] != 0) return false;
  }
  return bytes[10] == 0xff && bytes[11] == 0xff;
}

std::string IP::string() const {
  if (isV4()) return fmt::format("{}.{}.{}.{}", bytes[12], bytes[13], bytes[14], bytes[15]);
  std::array<unsigned, 8> groups{};
  for (size_t i = 0; i < 8; ++i)
    groups[i] = static_cast<unsigned>(bytes[2 * i]) << 8 | bytes[2 * i + 1];
  // The longest run of two or more zero groups (the first of equal runs) becomes "::".
  int bestStart = -1, bestLen = 0;
  for (int i = 0; i < 8;) {
    if (groups[static_cast<size_t>(i)] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[static_cast<size_t>(j)] == 0) ++j;
    if (j - i > bestLen && j - i >= 2) {
      bestStart = i;
      bestLen = j - i;
    }
    i = j;
  }
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == bestStart) {
      out.append("::");
      i += bestLen - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out.push_back(':');
    out.append(fmt::format("{:x}", groups[static_cast<size_t>(i)]));
  }
  return out;
}

bool isPublic(const IP& ip) {
  for (const Range& range : kNotPublic) {
    if (inRange(ip, range)) return false;
  }
  // Link-local and interface-local multicast with any flag nibble (already within ff00::/8,
  // listed for completeness of the table).
  if (ip.bytes[0] == 0xff && ((ip.bytes[1] & 0x0f) == 2 || (ip.bytes[1] & 0x0f) == 1)) return false;
  for (const IP& inner : embeddedV4(ip)) {
    if (!isPublic(inner)) return false;
  }
  return true;
}

Status allPublic(const std::string& host, std::span<const IP> addresses) {
  if (addresses.empty())
    return fail(Error::plain(fmt::format("{} resolves to nothing", quote(host))));
  for (const IP& ip : addresses) {
    if (!isPublic(ip)) {
      return fail(Error::plain(fmt::format("{} resolves to {}, which is not a public address",
                                           quote(host), ip.string())));
    }
  }
  return {};
}

Status resolvesOnlyPublic(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (rc != 0) {
    std::string reason = (rc == EAI_NONAME
#ifdef EAI_NODATA
                          || rc == EAI_NODATA
#endif
                          )
                             ? "no such host"
                             : ::gai_strerror(rc);
    reason = lowerInitial(std::move(reason));
    return fail(
        Error::wrapping(fmt::format("cannot resolve {}: lookup {}: {}", quote(host), host, reason),
                        Error::plain(fmt::format("lookup {}: {}", host, reason))));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(found, ::freeaddrinfo);
  std::vector<IP> addresses;
  for (const addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
      const auto* b = reinterpret_cast<const uint8_t*>(&sin->sin_addr);
      addresses.push_back(IP::v4(b[0], b[1], b[2], b[3]));
    } else if (ai->ai_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
      IP ip;
      std::memcpy(ip.bytes.data(), &sin6->sin6_addr, 16);
      addresses.push_back(ip);
    }
  }
  return allPublic(host, addresses);
}

Result<URL> CheckURL(std::string_view text) {
  text = trimSpace(text);
  if (text.empty()) return fail(Error::plain("no address given"));
  if (text.front() == '-') return fail(Error::plain("an address cannot begin with a dash"));
  if (text.find_first_of(std::string_view("\0\n\r", 3)) != std::string_view::npos) {
    return fail(Error::plain("the address contains a control character"));
  }
  auto url = parseURL(text);
  if (!url) return fail(Error::wrap("that is not an address", url.error()));
  if (url->scheme != "https") {
    return fail(Error::plain(
        fmt::format("only https addresses are accepted, this one is {}", quote(url->scheme))));
  }
  std::string host = url->hostname();
  if (host.empty()) return fail(Error::plain("the address has no host"));
  if (auto s = resolvesOnlyPublic(host); !s) return fail(s.error());
  return url;
}

}  // namespace morvantile::fetch
