/*
 * Implements the test-side HTTP/1.1 client and its helpers. Connection opens a blocking TCP socket
 * to the loopback address, and send writes every byte. receive buffers reads through fill until a
 * header block ends, parses the status and headers, then takes Content-Length bytes as the body;
 * any further bytes stay buffered for the next reply on a kept-alive connection. serialize turns a
 * Request into bytes, and Multipart builds form-data bodies. RunningServer creates a Server, reads
 * its port from the address, runs Serve on a thread, and its send opens one Connection per
 * request. children, leftovers and openDescriptors read /proc or a directory so tests can check
 * processes, temporary files and descriptors.
 */
#include "client.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace morvantile::webui::testing {
namespace {

// Lowercases byte by byte; the cast to unsigned char keeps std::tolower defined for bytes above
// 127, which are negative where char is signed.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return out;
}

// A trailing '\r' is dropped too, because receive splits the header block on '\n' only; every
// header value but the last arrives with its '\r', so "text/html\r" becomes "text/html".
std::string trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
    text.remove_suffix(1);
  return std::string(text);
}

}  // namespace

// Both names are lowered on each comparison; the value returned is the first match in arrival
// order, already trimmed by receive.
std::optional<std::string> Reply::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (lower(n) == lower(name)) return v;
  }
  return std::nullopt;
}

// Counts every header of that name, case-insensitive, so a test can tell a header sent twice from
// one sent once.
size_t Reply::count(std::string_view name) const {
  size_t n = 0;
  for (const auto& h : headers) n += lower(h.first) == lower(name) ? 1 : 0;
  return n;
}

Connection::Connection(uint16_t port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // On a failed connect the descriptor is closed and fd_ becomes -1, so ok() reports false and the
  // setsockopt below is skipped.
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) close();
  int one = 1;
  // TCP_NODELAY sends small writes at once instead of holding them back to coalesce them.
  if (fd_ >= 0) ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

Connection::~Connection() {
  close();
}

// Setting fd_ to -1 makes a second call, such as the destructor's after an explicit close, do
// nothing.
void Connection::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// Loops because send may take fewer bytes than offered. MSG_NOSIGNAL makes a write to a closed
// peer fail with an error instead of raising SIGPIPE in the test process. EINTR retries, and any
// other error returns false, possibly after part of the bytes went out.
bool Connection::send(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Appends one recv of up to 64 KiB to buffer_ and returns true. End of stream or an error other
// than EINTR sets ended_, after which every call returns false without reading.
bool Connection::fill() {
  if (ended_) return false;
  char chunk[65536];
  while (true) {
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n > 0) {
      buffer_.append(chunk, static_cast<size_t>(n));
      return true;
    }
    if (n < 0 && errno == EINTR) continue;
    ended_ = true;
    return false;
  }
}

std::optional<Reply> Connection::receive(bool head) {
  size_t end;
  // Reads until the blank line ending the header block is buffered; a connection that ends before
  // it gives nullopt.
  while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
    if (!fill()) return std::nullopt;
  }
  Reply reply;
  std::istringstream lines(buffer_.substr(0, end));
  std::string line;
  std::getline(lines, line);
  // "HTTP/1.1 200" is exactly 12 characters, the shortest status line accepted. The status is the
  // three characters at offset 9, so "HTTP/1.1 404 Not Found\r" gives 404.
  if (line.size() < 12 || !line.starts_with("HTTP/1.")) return std::nullopt;
  reply.status = std::stoi(line.substr(9, 3));
  while (std::getline(lines, line)) {
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    reply.headers.emplace_back(line.substr(0, colon),
                               trim(std::string_view(line).substr(colon + 1)));
  }
  // Drops the headers and the four-byte terminator, so buffer_ now starts at the body.
  buffer_.erase(0, end + 4);
  size_t length = 0;
  // Replies to HEAD, and 204 or 304 replies, carry no body even when they state a Content-Length,
  // so length stays 0; a reply without Content-Length also gets an empty body.
  if (!head && reply.status != 204 && reply.status != 304) {
    if (auto cl = reply.header("Content-Length")) length = std::stoull(*cl);
  }
  while (buffer_.size() < length) {
    if (!fill()) return std::nullopt;
  }
  // Bytes beyond this body stay in buffer_ as the start of the next reply.
  reply.body = buffer_.substr(0, length);
  buffer_.erase(0, length);
  return reply;
}

bool Connection::closedByPeer() {
  // Buffered bytes show the peer still sent something. Otherwise one read decides, blocking until
  // bytes or the end arrive, and the result is true only when the end came with nothing before it.
  if (!buffer_.empty()) return false;
  return !fill() && buffer_.empty();
}

std::string serialize(const Request& request) {
  std::string out = request.method + " " + request.target + " HTTP/1.1\r\n";
  if (!request.host.empty()) out += "Host: " + request.host + "\r\n";
  for (const auto& [name, value] : request.headers) out += name + ": " + value + "\r\n";
  // A POST always gets a Content-Length, "Content-Length: 0" for an empty body, while a GET
  // without a body gets none.
  if (!request.body.empty() || request.method == "POST") {
    out += "Content-Length: " + std::to_string(request.body.size()) + "\r\n";
  }
  if (request.close) out += "Connection: close\r\n";
  out += "\r\n";
  out += request.body;
  return out;
}

Multipart& Multipart::field(std::string name, std::string value) {
  fields_.emplace_back(std::move(name), std::move(value));
  return *this;
}

Multipart& Multipart::file(std::string name, std::string filename, std::string contents) {
  files_.push_back({std::move(name), std::move(filename), std::move(contents)});
  return *this;
}

// All fields come first, then all files, whatever order field and file were called in. The body
// ends with the closing delimiter, "--" plus the boundary plus "--".
std::string Multipart::body() const {
  std::string out;
  for (const auto& [name, value] : fields_) {
    out += "--" + boundary_ + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" +
           value + "\r\n";
  }
  for (const auto& f : files_) {
    // f[0], f[1] and f[2] are the name, filename and contents stored by file.
    out += "--" + boundary_ + "\r\nContent-Disposition: form-data; name=\"" + f[0] +
           "\"; filename=\"" + f[1] + "\"\r\nContent-Type: application/octet-stream\r\n\r\n" +
           f[2] + "\r\n";
  }
  out += "--" + boundary_ + "--\r\n";
  return out;
}

std::pair<std::string, std::string> Multipart::around(std::string name,
                                                      std::string filename) const {
  // before + contents + after equals body() for a form holding these fields and only that one
  // file; files added with file are not included.
  std::string before;
  for (const auto& [n, value] : fields_) {
    before += "--" + boundary_ + "\r\nContent-Disposition: form-data; name=\"" + n + "\"\r\n\r\n" +
              value + "\r\n";
  }
  before += "--" + boundary_ + "\r\nContent-Disposition: form-data; name=\"" + name +
            "\"; filename=\"" + filename + "\"\r\nContent-Type: application/octet-stream\r\n\r\n";
  return {before, "\r\n--" + boundary_ + "--\r\n"};
}

RunningServer::RunningServer() {
  auto made = New();
  if (!made) {
    // When New fails, the failure is recorded and server_ stays empty, so stop does nothing.
    ADD_FAILURE() << made.error().text();
    return;
  }
  server_ = std::move(*made);
  port_ = static_cast<uint16_t>(std::stoi(server_->Addr().substr(server_->Addr().rfind(':') + 1)));
  thread_ = std::thread([s = server_.get()] { (void)s->Serve(); });
}

RunningServer::~RunningServer() {
  stop();
}

void RunningServer::stop() {
  if (!server_) return;
  // Close comes first so that Serve returns and the join can finish; the server is destroyed only
  // after the thread using its raw pointer has ended.
  server_->Close();
  if (thread_.joinable()) thread_.join();
  server_.reset();
}

Reply RunningServer::send(Request request) {
  if (request.host.empty()) request.host = addr();
  request.headers.emplace_back("X-Morvantile-Token", token());
  Connection c(port_);
  EXPECT_TRUE(c.send(serialize(request)));
  auto reply = c.receive(request.method == "HEAD");
  EXPECT_TRUE(reply.has_value()) << request.method << " " << request.target;
  // A missing reply fails the expectation above and comes back as an empty Reply with status 0.
  return reply.value_or(Reply{});
}

Reply RunningServer::get(std::string target) {
  Request r;
  r.target = std::move(target);
  return send(std::move(r));
}

Reply RunningServer::post(std::string target, const Multipart& form) {
  return postBody(std::move(target), form.contentType(), form.body());
}

Reply RunningServer::postBody(std::string target, std::string contentType, std::string body) {
  Request r;
  r.method = "POST";
  r.target = std::move(target);
  r.headers.emplace_back("Content-Type", std::move(contentType));
  r.body = std::move(body);
  return send(std::move(r));
}

std::vector<std::pair<int, std::string>> children() {
  std::vector<std::pair<int, std::string>> out;
  const std::string self = std::to_string(::getpid());
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // Each stat line reads "pid (command) state ppid ...". The command lies between the first '('
    // and the last ')', since a name may itself hold ')' or spaces, and the state and parent pid
    // start two characters after the last ')'.
    size_t open = text.find('('), close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 2));
    std::string state, ppid;
    rest >> state >> ppid;
    if (ppid == self) out.emplace_back(std::stoi(name), text.substr(open + 1, close - open - 1));
  }
  return out;
}

std::vector<std::string> leftovers(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename();
    if (name.starts_with("morvantile-")) out.push_back(name);
  }
  return out;
}

size_t openDescriptors() {
  size_t n = 0;
  // The count includes the descriptor that the directory iteration itself holds open, the same on
  // every call, so counts taken with this function compare with one another.
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
    ++n;
  return n;
}

}  // namespace morvantile::webui::testing
