// A small HTTP/1.1 client over plain sockets for the browser interface's tests, and a server
// that runs on a thread of the test.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "webui/server.h"

namespace morvantile::webui::testing {

struct Reply {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first header of that name (case-insensitive), trimmed.
  std::optional<std::string> header(std::string_view name) const;
  size_t count(std::string_view name) const;
};

// One connection to 127.0.0.1.
class Connection {
 public:
  explicit Connection(uint16_t port);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  // Sends every byte; false once the peer has closed or reset the connection.
  bool send(std::string_view bytes);
  // Reads one reply (without a body for a HEAD request); nothing when the connection ended
  // before a whole reply arrived.
  std::optional<Reply> receive(bool head = false);
  // Whether the peer has closed the connection: the next read gives its end (or a reset)
  // with nothing before it.
  bool closedByPeer();
  void close();

 private:
  bool fill();
  int fd_ = -1;
  std::string buffer_;
  bool ended_ = false;
};

struct Request {
  std::string method = "GET";
  std::string target = "/";
  std::string host;  // the Host header; empty sends none
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool close = true;  // adds "Connection: close"
};

// The request's bytes: request line, Host, the headers, Content-Length when there is a body.
std::string serialize(const Request& request);

// A multipart/form-data body.
class Multipart {
 public:
  Multipart& field(std::string name, std::string value);
  Multipart& file(std::string name, std::string filename, std::string contents);
  std::string body() const;
  std::string contentType() const { return "multipart/form-data; boundary=" + boundary_; }
  // The body's bytes before and after one file's contents, for bodies streamed by the test.
  std::pair<std::string, std::string> around(std::string name, std::string filename) const;

 private:
  std::string boundary_ = "morvantile-test-boundary-7d1f";
  std::vector<std::pair<std::string, std::string>> fields_;
  std::vector<std::vector<std::string>> files_;
};

// A server of the browser interface serving on a thread for the length of a test.
class RunningServer {
 public:
  RunningServer();
  ~RunningServer();
  RunningServer(const RunningServer&) = delete;
  RunningServer& operator=(const RunningServer&) = delete;

  Server& server() { return *server_; }
  uint16_t port() const { return port_; }
  const std::string& addr() const { return server_->Addr(); }
  const std::string& token() const { return server_->Token(); }
  // Stops serving and destroys the server.
  void stop();

  // A request carrying the right Host and the token in its header.
  Reply send(Request request);
  Reply get(std::string target);
  Reply post(std::string target, const Multipart& form);
  Reply postBody(std::string target, std::string contentType, std::string body);

 private:
  std::unique_ptr<Server> server_;
  uint16_t port_ = 0;
  std::thread thread_;
};

// Child processes of this process: (pid, command name).
std::vector<std::pair<int, std::string>> children();
// Entries of `dir` whose names begin with "morvantile-".
std::vector<std::string> leftovers(const std::string& dir);
// Open descriptors of this process.
size_t openDescriptors();

}  // namespace morvantile::webui::testing
