/*
 * Runs the browser interface's HTTP server on the loopback interface. `New` opens a listener on a
 * port the kernel picks, draws 16 random bytes as the token, and registers the routes before
 * anything is served. The daemon is built with a callback that runs `guard` for each request: it
 * sets the reply headers, refuses on Host, Origin or token through `guardRefusal`, and otherwise
 * lets `router::match` choose the route or write 404/405. `Serve` starts the daemon and blocks on
 * `closedCv_` until `Close` sets `closed_` under `mu_`; `Close` closes the listener, or whatever
 * descriptor `quiesce` hands back.
 */
#include "webui/server.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <set>
#include <thread>

#include "common/oserror.h"
#include "tools/locate.h"
#include "tools/process.h"
#include "webui/guard.h"

namespace morvantile::webui {

std::string Version = "dev";

namespace {

constexpr std::string_view kCookieName = "morvantile_token";
constexpr std::string_view kTokenHeader = "X-Morvantile-Token";
// Rendered as two hex digits per byte in `New`, this gives the 32-digit token.
constexpr size_t kTokenBytes = 16;

// Loops because getrandom may fill fewer bytes than asked or be interrupted by a signal; EINTR
// retries the remainder and any other error fails the whole token.
Result<std::array<uint8_t, kTokenBytes>> randomToken() {
  std::array<uint8_t, kTokenBytes> bytes{};
  size_t done = 0;
  while (done < bytes.size()) {
    // With flags 0, getrandom reads the urandom source and blocks only until that source has been
    // initialised.
    ssize_t n = ::getrandom(bytes.data() + done, bytes.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(systemError("getrandom", errno));
    }
    done += static_cast<size_t>(n);
  }
  return bytes;
}

// A TCP socket listening on 127.0.0.1 on a port the system picks; closed on exec.
Result<int> listenLoopback(uint16_t& port) {
  // SOCK_CLOEXEC keeps the listener out of processes started later, such as the browser opener.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(systemError("socket", errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // Port 0 lets the kernel choose a free port; getsockname reads back the one it chose.
  addr.sin_port = 0;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // errno is saved before close, which could overwrite it, and the socket is closed on every
  // failure path so no descriptor leaks.
  auto failWith = [&](std::string_view op) {
    int err = errno;
    ::close(fd);
    return fail(systemError(fmt::format("listen tcp 127.0.0.1:0: {}", op), err));
  };
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return failWith("bind");
  if (::listen(fd, SOMAXCONN) != 0) return failWith("listen");
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    return failWith("getsockname");
  // sin_port is in network byte order; for example, port 8080 arrives as bytes 0x1F 0x90 and ntohs
  // turns it back into 8080.
  port = ntohs(addr.sin_port);
  return fd;
}

}  // namespace

// Splits at the first space, so "POST /api/encode" gives method "POST" and path "/api/encode"; a
// pattern must hold that space.
void router::handle(std::string_view pattern, http::Handler handler, http::Body body,
                    size_t formMemory, bool watchClient) {
  size_t space = pattern.find(' ');
  http::Route route;
  route.method = std::string(pattern.substr(0, space));
  route.path = std::string(pattern.substr(space + 1));
  // "/{$}" names the root alone, and paths are compared exactly in `match`, so storing "/" gives
  // the same effect.
  if (route.path == "/{$}") route.path.assign(1, '/');
  route.handler = std::move(handler);
  route.body = body;
  route.formMemory = formMemory;
  route.watchClient = watchClient;
  routes_.push_back(std::move(route));
}

// Routes are scanned in registration order and the first with an equal path and method wins; paths
// match exactly, with no prefixes. The std::set sorts and deduplicates the Allow list: a path with
// only a GET route, asked with POST, answers 405 with "Allow: GET, HEAD".
const http::Route* router::match(http::ResponseWriter& w, const http::Request& r) const {
  std::set<std::string> allowed;
  for (const http::Route& route : routes_) {
    if (route.path != r.path()) continue;
    if (route.method == r.method() || (route.method == "GET" && r.method() == "HEAD"))
      return &route;
    allowed.insert(route.method);
    if (route.method == "GET") allowed.insert("HEAD");
  }
  if (allowed.empty()) {
    plainText(w, 404, "404 page not found");
    return nullptr;
  }
  std::string allow;
  for (const std::string& method : allowed) {
    if (!allow.empty()) allow += ", ";
    allow += method;
  }
  w.setHeader("Allow", std::move(allow));
  plainText(w, 405, "Method Not Allowed");
  return nullptr;
}

// The callback captures `this`, so the daemon must stop before the server's members go, which the
// destructor ensures.
Server::Server(int listener, std::string token, std::string addr)
    : listener_(listener), token_(std::move(token)), addr_(std::move(addr)) {
  daemon_ = std::make_unique<http::Daemon>(
      [this](http::ResponseWriter& w, http::Request& r) { return guard(w, r); });
}

Server::~Server() {
  // Close comes first: it does nothing if already closed, and otherwise releases the listener and
  // wakes a blocked `Serve`.
  Close();
  // Cancels what is still running for a request and waits for every connection's thread,
  // before the routes they use go.
  daemon_->stop();
}

Result<std::unique_ptr<Server>> New() {
  uint16_t port = 0;
  auto listener = listenLoopback(port);
  if (!listener) return fail(Error::wrap("webui: listening on loopback", listener.error()));
  auto bytes = randomToken();
  // The Server does not own the listener yet, so it is closed here by hand.
  if (!bytes) {
    ::close(*listener);
    return fail(Error::wrap("webui: reading randomness", bytes.error()));
  }
  std::string token;
  token.reserve(2 * kTokenBytes);
  // Each byte becomes two lower-case digits, e.g. 0x0a gives "0a", so 16 bytes give 32 characters.
  for (uint8_t b : *bytes) token += fmt::format("{:02x}", b);
  std::unique_ptr<Server> server(
      new Server(*listener, std::move(token), fmt::format("127.0.0.1:{}", port)));
  // Routes are registered before the pointer is returned, so the table is complete and read-only
  // by the time `Serve` can run.
  server->routes();
  return server;
}

std::string Server::URL() const {
  return "http://" + addr_ + "/?token=" + token_;
}

// The lock is held across `daemon_->start` so that `Close` cannot slip in between start and
// `serving_ = true`; `wait` releases it while blocked. A `Close` before `Serve` makes it return at
// once.
Status Server::Serve() {
  std::unique_lock lock(mu_);
  if (closed_) return fail(ErrServerClosed);
  if (serving_) return fail(Error::plain("webui: already serving"));
  if (auto st = daemon_->start(listener_); !st)
    return fail(Error::wrap("webui: serving", st.error()));
  serving_ = true;
  closedCv_.wait(lock, [&] { return closed_; });
  return fail(ErrServerClosed);
}

void Server::Close() {
  std::lock_guard lock(mu_);
  if (closed_) return;
  closed_ = true;
  // Once serving, the daemon holds the listener and `quiesce` returns the descriptor to close
  // (negative when there is none); before that, the listener is closed here.
  int fd = serving_ ? daemon_->quiesce() : listener_;
  if (fd >= 0) ::close(fd);
  // Set to -1 so that neither a later call nor anything else closes the same number twice.
  listener_ = -1;
  closedCv_.notify_all();
}

const http::Route* Server::guard(http::ResponseWriter& w, http::Request& r) const {
  // These headers are set before any check, so refusals and 404/405 replies carry them as well.
  w.setHeader("Cache-Control", "no-store");
  w.setHeader("X-Content-Type-Options", "nosniff");
  w.setHeader("Content-Security-Policy", "default-src 'self'; frame-ancestors 'none'");
  w.setHeader("Referrer-Policy", "no-referrer");
  GuardInput in;
  in.hostHeaders = r.headerCount("Host");
  in.host = r.header("Host").value_or("");
  in.origin = r.header("Origin").value_or("");
  in.cookie = r.cookie(kCookieName).value_or("");
  in.tokenHeader = r.header(kTokenHeader).value_or("");
  in.query = r.query("token").value_or("");
  switch (guardRefusal(addr_, token_, in)) {
    case Refusal::Host:
      plainText(w, 403, "unexpected Host header");
      return nullptr;
    case Refusal::Origin:
      plainText(w, 403, "cross-origin request refused");
      return nullptr;
    case Refusal::Token:
      plainText(w, 401, "missing or invalid token");
      return nullptr;
    case Refusal::None:
      break;
  }
  return mux_.match(w, r);
}

// HttpOnly keeps page scripts from reading the token, SameSite=Strict keeps browsers from sending
// it on cross-site requests, and Path=/ covers every route.
void Server::setCookie(http::ResponseWriter& w) const {
  w.setHeader("Set-Cookie",
              fmt::format("{}={}; Path=/; HttpOnly; SameSite=Strict", kCookieName, token_));
}

void OpenBrowser(const std::string& address) {
#if defined(__APPLE__)
  // The opener is chosen at compile time; if it cannot be found or started, nothing happens and no
  // error is reported.
  constexpr std::string_view opener = "open";
#else
  constexpr std::string_view opener = "xdg-open";
#endif
  auto path = tools::Locate(opener, {}, {});
  if (!path) return;
  tools::Command command;
  command.path = *path;
  command.args = {address};
  command.stderrLimit = 4096;
  auto process = tools::Process::start(tools::CancelToken(), command);
  if (!process) return;
  // The opener may run as long as the browser it started; a thread of its own waits for it
  // so that it never lingers as a zombie, and the caller never waits.
  std::thread([p = std::move(*process)]() mutable { p.wait(); }).detach();
}

void writeJSON(http::ResponseWriter& w, int status, const nlohmann::ordered_json& value) {
  // A dump indent of -1 gives compact output, ensure_ascii false leaves non-ASCII as UTF-8, and
  // `replace` writes invalid UTF-8 as U+FFFD instead of throwing.
  const std::string text =
      value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  std::string out;
  out.reserve(text.size() + 1);
  // Outside strings JSON text never holds these bytes, and no escape sequence does either,
  // so replacing every occurrence escapes exactly the characters inside strings.
  for (size_t i = 0; i < text.size(); ++i) {
    char ch = text[i];
    if (ch == '<') {
      out += "\\u003c";
    } else if (ch == '>') {
      out += "\\u003e";
    } else if (ch == '&') {
      out += "\\u0026";
    } else if (ch == '\xE2' && i + 2 < text.size() && text[i + 1] == '\x80' &&
               (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
      out += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += ch;
    }
  }
  out += '\n';
  w.setHeader("Content-Type", "application/json");
  w.write(status, std::move(out));
}

void fail(http::ResponseWriter& w, int status, const Error& err) {
  nlohmann::ordered_json body;
  body["error"] = err.text();
  writeJSON(w, status, body);
}

void plainText(http::ResponseWriter& w, int status, std::string_view message) {
  w.setHeader("Content-Type", "text/plain; charset=utf-8");
  w.setHeader("X-Content-Type-Options", "nosniff");
  std::string body(message);
  body += '\n';
  w.write(status, std::move(body));
}

}  // namespace morvantile::webui
