// A small HTTP/1.1 server over libmicrohttpd, shaped for the browser interface.
//
// Each connection is served on a thread of its own. A request goes through two steps:
//   1. With its headers only, the front (the guard and the router) either writes a reply at
//      once — then the body, if any, is never read and the connection is closed after the
//      reply, so unread body bytes can never be taken for a next request — or picks a route.
//   2. The route's body is read as a stream (a form, or bytes that are dropped), then its
//      handler runs on the connection's thread and its reply is sent.
// A route may ask for its client to be watched while the handler runs: when the client goes
// away, the request's cancellation token ends, which stops any outside program working for
// it. The token also ends when the handler returns and when the server stops.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "tools/cancel.h"
#include "webui/form.h"
#include "webui/tempfile.h"

struct MHD_Connection;
struct MHD_Daemon;

namespace morvantile::webui::http {

class Request {
 public:
  const std::string& method() const { return method_; }
  // The path, without the query, percent-decoded.
  const std::string& path() const { return path_; }
  // The first header of that name (case-insensitive), or nothing.
  std::optional<std::string_view> header(std::string_view name) const;
  // How many headers of that name the request carries.
  size_t headerCount(std::string_view name) const;
  // Whether a body follows the headers (a Content-Length above 0, or a Transfer-Encoding).
  bool hasBody() const;
  // The first cookie of that name, or nothing.
  std::optional<std::string_view> cookie(std::string_view name) const;
  // The first query parameter of that name (a parameter without "=" gives empty text).
  std::optional<std::string_view> query(std::string_view name) const;
  // Ends when the client goes away (watched routes), when the handler returns, or when the
  // server stops.
  const tools::CancelToken& context() const { return context_; }
  // The body read as a form (routes that ask for one; empty otherwise).
  const Form& form() const { return form_; }

 private:
  friend struct exchange;
  MHD_Connection* connection_ = nullptr;
  std::string method_;
  std::string path_;
  tools::CancelToken context_;
  Form form_;
};

// A reply under construction. The handler sets headers and writes the reply once.
class ResponseWriter {
 public:
  // Replaces every header of that name (case-insensitive).
  void setHeader(std::string_view name, std::string value);
  std::optional<std::string_view> header(std::string_view name) const;

  void write(int status, std::string body);
  void write(int status, std::vector<uint8_t> body);
  // Sends `size` bytes of the open file from its start; the file is closed and removed once
  // sent (or dropped).
  void writeFile(int status, TempFile file, uint64_t size);

  bool written() const { return status_ != 0; }
  int status() const { return status_; }
  // The body written as text (empty for byte and file bodies).
  const std::string& text() const { return text_; }

 private:
  friend struct exchange;
  std::vector<std::pair<std::string, std::string>> headers_;
  int status_ = 0;
  std::string text_;
  std::vector<uint8_t> bytes_;
  bool useBytes_ = false;
  std::optional<TempFile> file_;
  uint64_t fileSize_ = 0;
};

using Handler = std::function<void(ResponseWriter&, Request&)>;

// How a route's body is read.
enum class Body {
  Ignore,     // read and dropped, at most kIgnoredBodyLimit bytes
  Multipart,  // a multipart form
  Form,       // a multipart or URL-encoded form; another content type gives an empty form
};

struct Route {
  std::string method;
  std::string path;
  Handler handler;
  Body body = Body::Ignore;
  size_t formMemory = 0;     // in-memory budget of the form
  bool watchClient = false;  // end the token when the client goes away
};

// Decides from the headers alone: a route to run, or null once `w` holds the reply.
using Front = std::function<const Route*(ResponseWriter& w, Request& r)>;

class Daemon {
 public:
  explicit Daemon(Front front);
  ~Daemon();
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  // Starts serving connections accepted on `listenFd` (a listening socket the daemon then
  // owns until `quiesce`).
  Status start(int listenFd);
  // Stops accepting connections; returns the listening socket, which the caller closes.
  // Connections already open keep being served.
  int quiesce();
  // Ends every request's token, closes every connection and waits for their threads.
  void stop();

 private:
  friend struct exchange;
  Front front_;
  MHD_Daemon* daemon_ = nullptr;
  tools::CancelToken stopping_;
};

}  // namespace morvantile::webui::http
