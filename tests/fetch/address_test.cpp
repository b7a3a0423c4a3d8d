/*
 * Tests how fetch addresses are screened before use. CheckURL trims the text and refuses a leading
 * dash, control characters, text that does not parse, any scheme but https and a missing host. It
 * then refuses a host that resolves to an address isPublic rejects, naming the host and that
 * address. The IP tables pin which ranges isPublic refuses, including IPv6 forms that carry an
 * IPv4 address, and how addresses print; parseURL must write back a form that parses to itself.
 */
#include "fetch/address.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace morvantile::fetch {
namespace {

struct CheckCase {
  std::string address;
  std::string error;  // empty: accepted; a prefix when it ends with "*"
  // The text CheckURL must give back on success.
  std::string written = "";
};

TEST(CheckURLTest, Table) {
  const std::vector<CheckCase> cases = {
      {"  https://8.8.8.8/watch?v=1  ", "", "https://8.8.8.8/watch?v=1"},
      {"HTTPS://100.128.0.1:8443/a%20b#t=1", "", "https://100.128.0.1:8443/a%20b#t=1"},
      {"https://user:pw@8.8.8.8/v", "", "https://user:pw@8.8.8.8/v"},
      {"https://8.8.8.8/a b", "", "https://8.8.8.8/a%20b"},
      {"", "no address given"},
      {" \t ", "no address given"},
      {"-f", "an address cannot begin with a dash"},
      {"--exec=rm", "an address cannot begin with a dash"},
      {"https://8.8.8.8/a\nb", "the address contains a control character"},
      {"https://8.8.8.8/a\rb", "the address contains a control character"},
      {std::string("https://8.8.8.8/a\0b", 19), "the address contains a control character"},
      {"https://8.8.8.8/a\tb",
       "that is not an address: parse \"https://8.8.8.8/a\\tb\": net/url: invalid control "
       "character in URL"},
      {"https://[::1", "that is not an address: parse \"https://[::1\": missing ']' in host"},
      {"https://8.8.8.8:http/",
       "that is not an address: parse \"https://8.8.8.8:http/\": invalid port \":http\" after "
       "host"},
      {"https://a b/",
       "that is not an address: parse \"https://a b/\": invalid character \" \" in host name"},
      {"http://8.8.8.8/v", "only https addresses are accepted, this one is \"http\""},
      {"ftp://8.8.8.8/v", "only https addresses are accepted, this one is \"ftp\""},
      {"example.com/video", "only https addresses are accepted, this one is \"\""},
      {"https:8.8.8.8", "the address has no host"},
      {"https:///path", "the address has no host"},
      {"https://127.0.0.1/", "\"127.0.0.1\" resolves to 127.0.0.1, which is not a public address"},
      {"https://localhost:8080/", "\"localhost\" resolves to *"},
      {"https://10.1.2.3/", "\"10.1.2.3\" resolves to 10.1.2.3, which is not a public address"},
      {"https://100.64.0.1/",
       "\"100.64.0.1\" resolves to 100.64.0.1, which is not a public address"},
      {"https://169.254.169.254/latest",
       "\"169.254.169.254\" resolves to 169.254.169.254, which is not a public address"},
      {"https://[::1]/", "\"::1\" resolves to ::1, which is not a public address"},
      {"https://[::1]:443/", "\"::1\" resolves to ::1, which is not a public address"},
      {"https://[fd00::1]/", "\"fd00::1\" resolves to fd00::1, which is not a public address"},
      {"https://[::ffff:127.0.0.1]/",
       "\"::ffff:127.0.0.1\" resolves to 127.0.0.1, which is not a public address"},
      {"https://2130706433/",
       "\"2130706433\" resolves to 127.0.0.1, which is not a public address"},
      {"https://0x7f.1/", "\"0x7f.1\" resolves to 127.0.0.1, which is not a public address"},
      {"https://0.1.2.3/", "\"0.1.2.3\" resolves to 0.1.2.3, which is not a public address"},
      {"https://255.255.255.255/",
       "\"255.255.255.255\" resolves to 255.255.255.255, which is not a public address"},
      {"https://198.18.0.1/",
       "\"198.18.0.1\" resolves to 198.18.0.1, which is not a public address"},
      {"https://[::127.0.0.1]/",
       "\"::127.0.0.1\" resolves to ::7f00:1, which is not a public address"},
      {"https://[64:ff9b::7f00:1]/",
       "\"64:ff9b::7f00:1\" resolves to 64:ff9b::7f00:1, which is not a public address"},
      {"https://[2002:7f00:1::]/",
       "\"2002:7f00:1::\" resolves to 2002:7f00:1::, which is not a public address"},
      {"https://[fec0::1]/", "\"fec0::1\" resolves to fec0::1, which is not a public address"},
      {"https://[2001::1]/", "\"2001::1\" resolves to 2001::1, which is not a public address"},
      {"https://[64:ff9b::808:808]/v", "", "https://[64:ff9b::808:808]/v"},
  };
  for (const auto& c : cases) {
    auto url = CheckURL(c.address);
    if (c.error.empty()) {
      ASSERT_TRUE(url.has_value()) << c.address << ": " << url.error().text();
      EXPECT_EQ(url->string(), c.written);
    } else if (c.error.back() == '*') {
      ASSERT_FALSE(url.has_value()) << c.address;
      // rfind(prefix, 0) == 0 tests that the message starts with the prefix.
      EXPECT_EQ(url.error().text().rfind(c.error.substr(0, c.error.size() - 1), 0), 0u)
          << url.error().text();
      EXPECT_TRUE(url.error().text().ends_with(", which is not a public address"))
          << url.error().text();
    } else {
      ASSERT_FALSE(url.has_value()) << c.address;
      EXPECT_EQ(url.error().text(), c.error) << c.address;
    }
  }
}

TEST(IsPublicTest, Table) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"8.8.8.8", true},
      {"100.128.0.1", true},
      {"100.63.255.255", true},
      {"172.15.255.255", true},
      {"172.32.0.0", true},
      {"192.169.0.1", true},
      {"223.255.255.255", true},
      {"2001:4860:4860::8888", true},
      {"fe00::1", true},
      {"::ffff:8.8.8.8", true},
      {"127.0.0.1", false},
      {"127.255.255.254", false},
      {"10.0.0.1", false},
      {"172.16.0.1", false},
      {"172.31.255.255", false},
      {"192.168.1.1", false},
      {"0.0.0.0", false},
      {"169.254.169.254", false},
      {"224.0.0.251", false},
      {"239.255.255.250", false},
      {"100.64.0.1", false},
      {"100.127.255.255", false},
      {"::1", false},
      {"::", false},
      {"fc00::1", false},
      {"fdff:ffff::1", false},
      {"fe80::1", false},
      {"febf::1", false},
      {"ff02::1", false},
      {"ff12::1", false},
      {"ff01::1", false},
      {"ff0e::1", false},
      {"::ffff:127.0.0.1", false},
      {"::ffff:10.0.0.1", false},
      {"::ffff:100.64.0.1", false},
      {"::ffff:0.0.0.0", false},
      {"::ffff:169.254.1.1", false},
      // "This network", reserved and broadcast, benchmarking, protocol assignments, site-local.
      {"0.1.2.3", false},
      {"0.255.255.255", false},
      {"1.0.0.0", true},
      {"240.0.0.1", false},
      {"255.255.255.255", false},
      {"239.255.255.255", false},
      {"198.18.0.1", false},
      {"198.19.255.255", false},
      {"198.17.255.255", true},
      {"198.20.0.0", true},
      {"192.0.0.1", false},
      {"192.0.0.255", false},
      {"192.0.1.0", true},
      {"fec0::1", false},
      {"feff::1", false},
      {"::ffff:240.0.0.1", false},
      {"::ffff:198.18.0.1", false},
      // IPv6 forms that carry an IPv4 address: refused when that address is not public.
      {"::127.0.0.1", false},
      {"::10.0.0.1", false},
      {"::8.8.8.8", true},
      {"64:ff9b::7f00:1", false},
      {"64:ff9b::a9fe:a9fe", false},
      {"64:ff9b::808:808", true},
      {"64:ff9b:1::7f00:1", false},
      {"64:ff9b:1:7f00:1::", false},
      {"64:ff9b:1:a:a::", false},
      {"64:ff9b:1:808:8:800:808:808", true},
      {"2002:7f00:1::", false},
      {"2002:c0a8:101::1", false},
      {"2002:808:808::1", true},
      {"2002:6440:1::", false},
      // Teredo is refused outright; the prefix is exactly 2001:0::/32.
      {"2001::1", false},
      {"2001:0:4136:e378:8000:63bf:3fff:fdd2", false},
      {"2001:1::1", true},
      {"2001:db9::1", true},
  };
  // Every text must parse; only the classification is under test.
  for (const auto& [text, want] : cases) {
    auto ip = IP::parse(text);
    ASSERT_TRUE(ip.has_value()) << text;
    EXPECT_EQ(isPublic(*ip), want) << text;
  }
}

TEST(IPTest, TextForms) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"2001:db8::1", "2001:db8::1"},
      {"2001:0DB8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
      {"::", "::"},
      {"1::", "1::"},
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},
      {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},
      {"::ffff:1.2.3.4", "1.2.3.4"},
      {"::1.2.3.4", "::102:304"},
      {"10.0.0.1", "10.0.0.1"},
  };
  for (const auto& [in, want] : cases) {
    auto ip = IP::parse(in);
    ASSERT_TRUE(ip.has_value()) << in;
    EXPECT_EQ(ip->string(), want);
  }
}

TEST(ResolvesOnlyPublicTest, EveryAddressMustBePublic) {
  // allPublic reports the first refused address in list order, here the third, and an empty list
  // fails as resolving to nothing.
  const std::vector<IP> mixed = {*IP::parse("8.8.8.8"), *IP::parse("2001:4860::1"),
                                 *IP::parse("192.168.0.7")};
  auto status = allPublic("video.example", mixed);
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().text(),
            "\"video.example\" resolves to 192.168.0.7, which is not a public address");
  status = allPublic("video.example", {});
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().text(), "\"video.example\" resolves to nothing");
  EXPECT_TRUE(allPublic("video.example", std::vector<IP>{*IP::parse("8.8.8.8")}).has_value());

  // Public literals pass resolvesOnlyPublic. For localhost only failure is required, since its
  // addresses depend on the system.
  EXPECT_TRUE(resolvesOnlyPublic("8.8.8.8").has_value());
  EXPECT_TRUE(resolvesOnlyPublic("2001:4860:4860::8888").has_value());
  auto local = resolvesOnlyPublic("localhost");
  ASSERT_FALSE(local.has_value());
}

TEST(ParseURLTest, WrittenBackFromTheParsedForm) {
  // Written forms keep the host's case and escapes such as %7E and %2F as given, and keep an empty
  // query. The zone's % is written as %25, and non-ASCII host bytes are percent-encoded in
  // uppercase hex.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://example.com/a%20b?q=1&r=%2F#frag", "https://example.com/a%20b?q=1&r=%2F#frag"},
      {"HTTPS://Example.com", "https://Example.com"},
      {"https://example.com/%7Efoo", "https://example.com/%7Efoo"},
      {"https://example.com/x?", "https://example.com/x?"},
      {"https://[fe80::1%25en0]:8080/", "https://[fe80::1%25en0]:8080/"},
      {"https://b\xc3\xbc"
       "cher.example/",
       "https://b%C3%BCcher.example/"},
      // A path that begins with two slashes and has no authority keeps one of them escaped,
      // so that it never reads back as a host.
      {"hp+p3:/%2Fhost]:8\x90/a%20b", "hp+p3:/%2Fhost%5D:8%90/a%20b"},
      {"x:/%2F%2F", "x:/%2F%2F"},
  };
  for (const auto& [in, want] : cases) {
    auto url = parseURL(in);
    ASSERT_TRUE(url.has_value()) << in << ": " << url.error().text();
    EXPECT_EQ(url->string(), want);
  }
  // Writing is a fixed point: parsing the written form and writing it again gives the same text
  // and the same hostname.
  for (const auto& [in, want] : cases) {
    const auto written = parseURL(in)->string();
    auto again = parseURL(written);
    ASSERT_TRUE(again.has_value()) << written << ": " << again.error().text();
    EXPECT_EQ(again->string(), written);
    EXPECT_EQ(again->hostname(), parseURL(in)->hostname());
  }
  // The path decodes to "//host]", and with no authority the hostname is empty even though the
  // path begins like one.
  EXPECT_EQ(parseURL("hp+p3:/%2Fhost]")->path, "//host]");
  EXPECT_EQ(parseURL("hp+p3:/%2Fhost]")->hostname(), "");
  auto zoned = parseURL("https://[fe80::1%25en0]:8080/");
  // hostname() returns the zone decoded, with a bare %.
  EXPECT_EQ(zoned->hostname(), "fe80::1%en0");
  // A % not followed by two hex digits is refused; in the host outside an IPv6 zone, even a
  // well-formed escape such as %61 is refused.
  auto bad = parseURL("https://example.com/%zz");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text(), "parse \"https://example.com/%zz\": invalid URL escape \"%zz\"");
  bad = parseURL("https://loc%61lhost/");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text(), "parse \"https://loc%61lhost/\": invalid URL escape \"%61\"");
  // A zone holding bytes outside ASCII is refused: written back, it would not read again.
  bad = parseURL("https://[64:f%25\xcf\xc5]:447/a");
  ASSERT_FALSE(bad.has_value());
  // The message quotes the input with non-ASCII bytes as \x escapes, just as the backslash below
  // appears doubled.
  EXPECT_EQ(
      bad.error().text(),
      "parse \"https://[64:f%25\\xcf\\xc5]:447/a\": invalid character \"\\xcf\" in host name");
  // A backslash in the userinfo is refused.
  bad = parseURL("https://a\\b@127.0.0.1/");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text(), "parse \"https://a\\\\b@127.0.0.1/\": net/url: invalid userinfo");
}

}  // namespace
}  // namespace morvantile::fetch
