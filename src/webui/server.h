// The browser interface: an HTTP server on the loopback interface that serves one page and a
// small JSON and form API, behind a guard that checks the Host header, refuses cross-origin
// requests and demands the per-run token.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "webui/http.h"

namespace morvantile::webui {

// The version shown on the page; "dev" until the program sets it, before `New`.
extern std::string Version;

// What `Serve` returns once `Close` has closed the listener: an orderly end.
inline constexpr ErrorKind ErrServerClosed{"webui: server closed"};

// Maps a method and a path to a route. Filled before serving, read-only afterwards.
class router {
 public:
  // `pattern` is a method, one space and a path; the path "/{$}" is the root path alone.
  void handle(std::string_view pattern, http::Handler handler, http::Body body = http::Body::Ignore,
              size_t formMemory = 0, bool watchClient = false);
  // The route for the request; or null after writing 404 (unknown path) or 405 with Allow
  // (known path, other method). A GET route also answers HEAD.
  const http::Route* match(http::ResponseWriter& w, const http::Request& r) const;
  const std::vector<http::Route>& table() const { return routes_; }

 private:
  std::vector<http::Route> routes_;
};

// One running interface. Made by `New`; shared read-only by every request once serving.
class Server {
 public:
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // "127.0.0.1:" and the port.
  const std::string& Addr() const { return addr_; }
  // "http://" + Addr() + "/?token=" + the token.
  std::string URL() const;
  // The per-run token: 32 lower-case hexadecimal digits.
  const std::string& Token() const { return token_; }
  // Serves until `Close`; blocks the calling thread. Returns ErrServerClosed after `Close`.
  Status Serve();
  // Closes the listener, which makes `Serve` return. Requests being handled are not waited
  // for; they end with the server object (whose destruction cancels and waits for them).
  void Close();

  // The route table, in registration order (for inspection).
  const router& mux() const { return mux_; }

 private:
  friend Result<std::unique_ptr<Server>> New();
  Server(int listener, std::string token, std::string addr);

  void routes();
  void videoRoutes();

  // The four headers of every reply, then the refusal of webui/guard.h or the router.
  const http::Route* guard(http::ResponseWriter& w, http::Request& r) const;
  void setCookie(http::ResponseWriter& w) const;

  void handleIndex(http::ResponseWriter& w, http::Request& r);
  http::Handler handleAsset(std::string path, std::string contentType);
  void handleProfiles(http::ResponseWriter& w, http::Request& r);
  void handleKeygen(http::ResponseWriter& w, http::Request& r);
  void handleIdentity(http::ResponseWriter& w, http::Request& r);
  void handleInstallIdentity(http::ResponseWriter& w, http::Request& r);
  void handleSeal(http::ResponseWriter& w, http::Request& r);
  void handleOpen(http::ResponseWriter& w, http::Request& r);
  void handleTools(http::ResponseWriter& w, http::Request& r);
  void handleEstimate(http::ResponseWriter& w, http::Request& r);
  void handleEncode(http::ResponseWriter& w, http::Request& r);
  void handleDecode(http::ResponseWriter& w, http::Request& r);

  int listener_ = -1;
  std::string token_;
  router mux_;

  std::string addr_;
  std::unique_ptr<http::Daemon> daemon_;
  std::mutex mu_;
  std::condition_variable closedCv_;
  bool serving_ = false;
  bool closed_ = false;
};

// Listens on 127.0.0.1 on a port the system picks, makes the token and registers the routes.
// Nothing is served until `Serve`.
Result<std::unique_ptr<Server>> New();

// Asks the desktop to open `address` in the default browser and returns at once; the opener
// is not waited for (a thread of its own reaps it) and a failure to start it is ignored.
void OpenBrowser(const std::string& address);

// Writes `value` as JSON and a line feed, with "Content-Type" "application/json"; inside
// strings <, >, &, U+2028 and U+2029 are written as \u escapes.
void writeJSON(http::ResponseWriter& w, int status, const nlohmann::ordered_json& value);
// The error reply of every API route: { "error": <the error's text> }.
void fail(http::ResponseWriter& w, int status, const Error& err);
// A plain-text reply: the message and a line feed.
void plainText(http::ResponseWriter& w, int status, std::string_view message);

}  // namespace morvantile::webui
