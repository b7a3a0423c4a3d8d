// The loopback server and its guard: host, origin and token checks, the route table's 404, 405
// and HEAD, the page with its cookie, the four headers on every reply, and refusals of requests
// that carry a body.
#include "webui/server.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <thread>

#include "client.h"

namespace morvantile::webui::testing {
namespace {

const std::vector<std::pair<std::string, std::string>> kGuardHeaders = {
    {"Cache-Control", "no-store"},
    {"X-Content-Type-Options", "nosniff"},
    {"Content-Security-Policy", "default-src 'self'; frame-ancestors 'none'"},
    {"Referrer-Policy", "no-referrer"},
};

// Looks up each guard header by name and demands exactly one copy with exactly the expected value,
// so a missing header and a duplicated header both fail. The "<absent>" placeholder only makes a
// missing header readable in the failure message.
void expectGuardHeaders(const Reply& reply, const std::string& what) {
  for (const auto& [name, value] : kGuardHeaders) {
    EXPECT_EQ(reply.header(name).value_or("<absent>"), value) << what;
    EXPECT_EQ(reply.count(name), 1u) << what << " " << name;
  }
}

// One request on a fresh connection, exactly as given.
Reply exchange(uint16_t port, const Request& request) {
  // Each call opens its own connection, so no state carries over between table rows. The receive
  // flag tells the client a HEAD reply has no body to read even when Content-Length is set.
  Connection c(port);
  EXPECT_TRUE(c.send(serialize(request)));
  auto reply = c.receive(request.method == "HEAD");
  EXPECT_TRUE(reply.has_value());
  // On a failed receive the test has already failed, and an empty Reply lets the caller's checks
  // run without crashing.
  return reply.value_or(Reply{});
}

// Every combination of Host, Origin and the place of the token, on a route that answers 200.
TEST(Guard, HostOriginAndTokenTable) {
  RunningServer s;
  const std::string port = std::to_string(s.port());
  const std::string& token = s.token();
  std::string wrongLast = token;
  // Flips only the last character between '0' and '1', keeping the length, so the token check must
  // compare every character rather than just the length or a prefix.
  wrongLast.back() = wrongLast.back() == '0' ? '1' : '0';

  struct Host {
    std::string value;
    bool allowed;
  };
  // Only the exact address and lowercase "localhost" with the server's port pass. The IPv6
  // loopback, uppercase LOCALHOST and the bare address without a port are all refused.
  const std::vector<Host> hosts = {
      {s.addr(), true},         {"localhost:" + port, true},
      {"[::1]:" + port, false}, {"LOCALHOST:" + port, false},
      {"127.0.0.1", false},
  };
  struct Origin {
    std::optional<std::string> value;  // nothing: no Origin header
    bool allowed;
  };
  // An absent Origin and an empty one are both accepted. A scheme, host or port that differs from
  // the server's own origin, or the literal "null", is refused.
  const std::vector<Origin> origins = {
      {std::nullopt, true},
      {"", true},
      {"http://" + s.addr(), true},
      {"http://localhost:" + port, true},
      {"https://localhost:" + port, false},
      {"null", false},
      {"http://localhost:" + std::to_string(s.port() == 65535 ? 1 : s.port() + 1), false},
  };
  struct Place {
    std::string name;
    std::function<void(Request&)> apply;
    bool valid;
  };
  // The token is accepted from a cookie (even after another cookie), from the header or from the
  // query string. A missing token, a changed last character and one extra trailing character are
  // all rejected.
  const std::vector<Place> places = {
      {"cookie",
       [&](Request& r) { r.headers.emplace_back("Cookie", "other=1; morvantile_token=" + token); },
       true},
      {"header", [&](Request& r) { r.headers.emplace_back("X-Morvantile-Token", token); }, true},
      {"query", [&](Request& r) { r.target += "?token=" + token; }, true},
      {"none", [](Request&) {}, false},
      {"wrong last character",
       [&](Request& r) { r.headers.emplace_back("X-Morvantile-Token", wrongLast); }, false},
      {"wrong length",
       [&](Request& r) { r.headers.emplace_back("Cookie", "morvantile_token=" + token + "0"); },
       false},
  };

  // 5 hosts × 7 origins × 6 places gives 210 requests, each on its own connection.
  for (const Host& host : hosts) {
    for (const Origin& origin : origins) {
      for (const Place& place : places) {
        Request r;
        r.target = "/api/profiles";
        r.host = host.value;
        if (origin.value) r.headers.emplace_back("Origin", *origin.value);
        place.apply(r);
        const std::string what = "Host " + host.value + ", Origin " +
                                 origin.value.value_or("(none)") + ", token " + place.name;
        Reply reply = exchange(s.port(), r);
        // The branch order encodes the guard's precedence. A bad Host wins over a bad Origin,
        // which wins over a bad token, so a request failing several checks gets only the first
        // refusal.
        if (!host.allowed) {
          EXPECT_EQ(reply.status, 403) << what;
          EXPECT_EQ(reply.body, "unexpected Host header\n") << what;
        } else if (!origin.allowed) {
          EXPECT_EQ(reply.status, 403) << what;
          EXPECT_EQ(reply.body, "cross-origin request refused\n") << what;
        } else if (!place.valid) {
          EXPECT_EQ(reply.status, 401) << what;
          EXPECT_EQ(reply.body, "missing or invalid token\n") << what;
        } else {
          EXPECT_EQ(reply.status, 200) << what;
          EXPECT_EQ(reply.header("Content-Type").value_or(""), "application/json") << what;
        }
        // Every refusal is plain UTF-8 text, while the 200 route answers JSON.
        if (reply.status != 200) {
          EXPECT_EQ(reply.header("Content-Type").value_or(""), "text/plain; charset=utf-8") << what;
        }
        expectGuardHeaders(reply, what);
      }
    }
  }
}

// A request with two Host headers names no single host and is refused, whichever comes first.
TEST(Guard, SeveralHostHeadersAreRefused) {
  RunningServer s;
  Request r;
  r.target = "/api/profiles";
  r.host = s.addr();
  // The request line's host plus this header yields two Host headers carrying the same value. It
  // is refused even though both agree.
  r.headers = {{"Host", s.addr()}, {"X-Morvantile-Token", s.token()}};
  Reply reply = exchange(s.port(), r);
  EXPECT_EQ(reply.status, 403);
  EXPECT_EQ(reply.body, "unexpected Host header\n");
}

TEST(Router, NotFoundMethodNotAllowedAndHead) {
  RunningServer s;
  struct Case {
    std::string method;
    std::string target;
    bool withToken;
    int status;
    std::string body;   // exact, when not empty
    std::string allow;  // the Allow header, when expected
  };
  // Paths match exactly: "/index.html", "/api" and a trailing slash are all 404. The 405 rows
  // check the Allow list per route. The no-token rows show the token check runs before routing, so
  // an unknown path or a wrong method still gets 401. HEAD is answered on GET routes.
  const std::vector<Case> cases = {
      {"GET", "/index.html", true, 404, "404 page not found\n", ""},
      {"GET", "/api", true, 404, "404 page not found\n", ""},
      {"GET", "/app.js/", true, 404, "404 page not found\n", ""},
      {"POST", "/api/tools", true, 405, "Method Not Allowed\n", "GET, HEAD"},
      {"GET", "/api/seal", true, 405, "Method Not Allowed\n", "POST"},
      {"DELETE", "/", true, 405, "Method Not Allowed\n", "GET, HEAD"},
      {"GET", "/index.html", false, 401, "missing or invalid token\n", ""},
      {"POST", "/api/tools", false, 401, "missing or invalid token\n", ""},
      {"HEAD", "/api/profiles", true, 200, "", ""},
      {"HEAD", "/app.css", true, 200, "", ""},
  };
  for (const Case& c : cases) {
    Request r;
    r.method = c.method;
    r.target = c.target;
    r.host = s.addr();
    if (c.withToken) r.headers.emplace_back("X-Morvantile-Token", s.token());
    const std::string what = c.method + " " + c.target + (c.withToken ? "" : " without token");
    Reply reply = exchange(s.port(), r);
    EXPECT_EQ(reply.status, c.status) << what;
    // An empty expected body skips the body check, which the HEAD rows rely on.
    if (!c.body.empty()) {
      EXPECT_EQ(reply.body, c.body) << what;
    }
    if (!c.allow.empty()) {
      EXPECT_EQ(reply.header("Allow").value_or(""), c.allow) << what;
    }
    expectGuardHeaders(reply, what);
  }
  // HEAD answers with the GET reply's headers and no body.
  Reply got = s.get("/api/profiles");
  // Compares HEAD with a real GET. Content-Length must give the size the GET body would have,
  // although nothing follows the headers.
  Request head;
  head.method = "HEAD";
  head.target = "/api/profiles";
  Reply headReply = s.send(head);
  EXPECT_EQ(headReply.body, "");
  EXPECT_EQ(headReply.header("Content-Length"), std::to_string(got.body.size()));
  EXPECT_EQ(headReply.header("Content-Type"), "application/json");
}

TEST(Page, PlaceholdersReplacedAndCookieSet) {
  // Version is set before the server starts and restored right after the page is fetched, so other
  // tests see the original value. The assertions run afterwards on the saved reply.
  std::string saved = Version;
  Version = "0.7.0-test";
  RunningServer s;
  Request r;
  r.target = "/?token=" + s.token();
  r.host = s.addr();
  Reply page = exchange(s.port(), r);
  Version = saved;
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.header("Content-Type"), "text/html; charset=utf-8");
  // The token and the version must appear in the page, and neither placeholder may remain, so
  // every occurrence has been replaced.
  EXPECT_NE(page.body.find("data-token=\"" + s.token() + "\""), std::string::npos);
  EXPECT_NE(page.body.find("0.7.0-test"), std::string::npos);
  EXPECT_EQ(page.body.find("{{TOKEN}}"), std::string::npos);
  EXPECT_EQ(page.body.find("{{VERSION}}"), std::string::npos);
  // The cookie is HttpOnly and SameSite=Strict on path "/", which is what lets the assets below be
  // fetched with the cookie alone.
  EXPECT_EQ(page.header("Set-Cookie"),
            "morvantile_token=" + s.token() + "; Path=/; HttpOnly; SameSite=Strict");
  expectGuardHeaders(page, "page");

  // The cookie alone then opens the assets.
  struct Asset {
    std::string target, type;
  };
  for (const Asset& a : std::vector<Asset>{{"/app.js", "text/javascript; charset=utf-8"},
                                           {"/app.css", "text/css; charset=utf-8"}}) {
    Request ar;
    ar.target = a.target;
    // Uses the "localhost" form of the Host and only the cookie, so a browser that arrived through
    // either accepted host can load the assets.
    ar.host = "localhost:" + std::to_string(s.port());
    ar.headers.emplace_back("Cookie", "morvantile_token=" + s.token());
    Reply asset = exchange(s.port(), ar);
    EXPECT_EQ(asset.status, 200) << a.target;
    EXPECT_EQ(asset.header("Content-Type"), a.type) << a.target;
    expectGuardHeaders(asset, a.target);
  }
}

// A refusal decided from the headers is sent before the body is read. The body's bytes are
// never read as a next request: the next request on the connection is answered as itself, or
// the connection is closed.
TEST(Guard, RefusalWithUnreadBodyKeepsTheConnectionInStep) {
  RunningServer s;
  // A body made of well-formed requests that would each be answered if it were parsed.
  const std::string smuggled = serialize(
      Request{"GET", "/smuggled", s.addr(), {{"X-Morvantile-Token", s.token()}}, "", false});
  // Repeats the embedded request until the body reaches 1 << 20 = 1048576 bytes, then truncates to
  // exactly that size. The last copy may be cut short.
  std::string body;
  while (body.size() < (1u << 20)) body += smuggled;
  body.resize(1u << 20);

  struct Case {
    std::string what;
    Request request;
    int status;
    std::string replyBody;
  };
  const std::vector<Case> cases = {
      {"wrong token",
       Request{"POST",
               "/api/seal",
               s.addr(),
               {{"X-Morvantile-Token", std::string(32, 'f')}},
               body,
               false},
       401, "missing or invalid token\n"},
      {"foreign host",
       Request{"POST",
               "/api/seal",
               "evil.example:80",
               {{"X-Morvantile-Token", s.token()}},
               body,
               false},
       403, "unexpected Host header\n"},
      {"unknown path",
       Request{"POST", "/nope", s.addr(), {{"X-Morvantile-Token", s.token()}}, body, false}, 404,
       "404 page not found\n"},
      {"other method",
       Request{"PUT", "/api/seal", s.addr(), {{"X-Morvantile-Token", s.token()}}, body, false}, 405,
       "Method Not Allowed\n"},
  };
  const std::string next = serialize(
      Request{"GET", "/api/profiles", s.addr(), {{"X-Morvantile-Token", s.token()}}, "", false});
  const std::string expected = s.get("/api/profiles").body;

  for (const Case& c : cases) {
    Connection conn(s.port());
    // Request plus body is over a megabyte, and the server may stop reading after its refusal, so
    // sending runs on its own thread. Sending on the main thread could block before any reply is
    // read.
    std::thread writer([&] { conn.send(serialize(c.request) + next); });
    auto first = conn.receive();
    ASSERT_TRUE(first.has_value()) << c.what;
    EXPECT_EQ(first->status, c.status) << c.what;
    EXPECT_EQ(first->body, c.replyBody) << c.what;
    expectGuardHeaders(*first, c.what);
    auto second = conn.receive();
    // Either outcome is allowed. If a second reply arrives it must be the /api/profiles answer
    // computed at 265, never the embedded /smuggled request, and the server must then close the
    // connection.
    if (second) {
      EXPECT_EQ(second->status, 200) << c.what;
      EXPECT_EQ(second->body, expected) << c.what;
      EXPECT_TRUE(conn.closedByPeer()) << c.what;
    }
    ::shutdown(conn.fd(), SHUT_RDWR);
    writer.join();
  }
}

// Bodiless refusals leave the connection open for the next request.
TEST(Guard, BodilessRefusalKeepsTheConnection) {
  RunningServer s;
  Connection conn(s.port());
  // With no body to skip, a 401 leaves the connection usable. The second request on the same
  // socket must get 200.
  ASSERT_TRUE(conn.send(serialize(Request{"GET", "/api/profiles", s.addr(), {}, "", false})));
  auto refused = conn.receive();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 401);
  ASSERT_TRUE(conn.send(serialize(
      Request{"GET", "/api/profiles", s.addr(), {{"X-Morvantile-Token", s.token()}}, "", false})));
  auto answered = conn.receive();
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->status, 200);
}

TEST(Server, AddressesTokensAndClose) {
  auto a = New();
  auto b = New();
  ASSERT_TRUE(a && b);
  for (const auto* s : {&**a, &**b}) {
    ASSERT_TRUE(s->Addr().starts_with("127.0.0.1:"));
    EXPECT_GT(std::stoi(s->Addr().substr(10)), 0);
    // Tokens are 32 lowercase hex characters. The URL puts the token in the query string, the form
    // the token table accepts.
    ASSERT_EQ(s->Token().size(), 32u);
    EXPECT_EQ(s->Token().find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(s->URL(), "http://" + s->Addr() + "/?token=" + s->Token());
  }
  // Two servers in one process get distinct ports and distinct tokens.
  EXPECT_NE((*a)->Addr(), (*b)->Addr());
  EXPECT_NE((*a)->Token(), (*b)->Token());

  // Close makes Serve return with the orderly-close error; a closed server serves no more.
  std::atomic<bool> returned{false};
  Status served;
  std::thread serving([&] {
    served = (*a)->Serve();
    returned = true;
  });
  // Connecting here shows the listener accepts a connection while Serve runs, before Close is
  // called.
  Connection probe(static_cast<uint16_t>(std::stoi((*a)->Addr().substr(10))));
  EXPECT_TRUE(probe.ok());
  (*a)->Close();
  serving.join();
  // Serve returns through the error side with ErrServerClosed, not success. A second Serve after
  // Close fails at once with the same error.
  ASSERT_FALSE(served.has_value());
  EXPECT_TRUE(Is(served.error(), ErrServerClosed));
  auto again = (*a)->Serve();
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(Is(again.error(), ErrServerClosed));
  (*b)->Close();
}

TEST(JSON, FailEscapesAndEndsWithLineFeed) {
  http::ResponseWriter w;
  fail(w, 400, Error::plain("bad \"name\" <script>&\xE2\x80\xA8"));
  EXPECT_EQ(w.status(), 400);
  EXPECT_EQ(w.header("Content-Type"), "application/json");
  EXPECT_EQ(w.text(), "{\"error\":\"bad \\\"name\\\" \\u003cscript\\u003e\\u0026\\u2028\"}\n");

  http::ResponseWriter v;
  nlohmann::ordered_json record;
  record["z"] = 1;
  record["a"] = "x>y";
  writeJSON(v, 200, record);
  EXPECT_EQ(v.text(), "{\"z\":1,\"a\":\"x\\u003ey\"}\n");
}

TEST(Router, TableInOrder) {
  RunningServer s;
  std::vector<std::string> patterns;
  for (const auto& route : s.server().mux().table())
    patterns.push_back(route.method + " " + route.path);
  // Routes must be registered in exactly this order, with these methods, and with no others.
  EXPECT_EQ(patterns, (std::vector<std::string>{
                          "GET /", "GET /app.js", "GET /app.css", "GET /api/profiles",
                          "POST /api/keygen", "GET /api/identity", "POST /api/identity/install",
                          "POST /api/seal", "POST /api/open", "GET /api/tools",
                          "POST /api/estimate", "POST /api/encode", "POST /api/decode"}));
}

}  // namespace
}  // namespace morvantile::webui::testing
