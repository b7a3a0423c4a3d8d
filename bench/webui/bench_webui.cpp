// Requests per second of the browser interface's server over real loopback HTTP: each
// benchmark thread is one client with its own keep-alive connection, as a browser tab would
// hold. Reported as items_per_second (one item per request).
//
//   bench_webui --benchmark_filter=Profiles
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "webui/server.h"

namespace {

using morvantile::webui::Server;

// One server for the whole program, serving on a thread of its own until the program ends
// (it is never destroyed, so the serving thread never outlives it).
Server& server() {
  // A function-local static is initialised once even when several benchmark threads call server()
  // at the same time, so every thread shares one server and one serving thread.
  static Server* s = [] {
    auto made = morvantile::webui::New();
    // Nothing can be measured without a server, so failing to make one ends the program at once.
    if (!made) std::abort();
    // Taking the server out of its owner means nothing ever destroys it, so the detached thread
    // below never serves from a dead object.
    Server* owned = made->release();
    // Serve's result is dropped; the thread simply runs until the process exits.
    std::thread([owned] { (void)owned->Serve(); }).detach();
    return owned;
  }();
  return *s;
}

uint16_t port() {
  return static_cast<uint16_t>(std::stoi(server().Addr().substr(server().Addr().rfind(':') + 1)));
}

// A keep-alive client connection: sends a request, reads one reply by its Content-Length.
class client {
 public:
  client() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port());
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) std::abort();
    // TCP_NODELAY sends each small request at once instead of holding it back to merge with later
    // writes, which would add delay to every request.
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~client() { ::close(fd_); }

  // The reply's status and body.
  std::pair<int, std::string> exchange(const std::string& request) {
    // send may take only part of the request, so this loops until all of it is out; MSG_NOSIGNAL
    // makes a closed peer an error instead of SIGPIPE. A status of 0 marks failure, and run
    // reports any status it did not expect.
    for (size_t done = 0; done < request.size();) {
      ssize_t n = ::send(fd_, request.data() + done, request.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return {0, {}};
      done += static_cast<size_t>(n);
    }
    size_t end;
    // buffer_ may already hold bytes left over from the previous reply, so it is searched before
    // reading more.
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return {0, {}};
    }
    // In "HTTP/1.1 200 OK" the three status digits start at offset 9.
    const int status = std::stoi(buffer_.substr(9, 3));
    size_t length = 0;
    size_t at = buffer_.find("Content-Length: ");
    // The header counts only if it appears before the blank line; 16 skips "Content-Length: ".
    // Without it the body is taken as empty.
    if (at != std::string::npos && at < end) length = std::stoul(buffer_.substr(at + 16));
    while (buffer_.size() < end + 4 + length) {
      if (!fill()) return {0, {}};
    }
    std::string body = buffer_.substr(end + 4, length);
    // Only this reply is removed, so any bytes after it stay for the next exchange.
    buffer_.erase(0, end + 4 + length);
    return {status, std::move(body)};
  }

 private:
  bool fill() {
    char chunk[65536];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    // Zero means the server closed the connection and a negative value is an error; either way the
    // exchange fails.
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<size_t>(n));
    return true;
  }
  int fd_ = -1;
  std::string buffer_;
};

std::string request(const std::string& method, const std::string& target, const std::string& token,
                    const std::string& contentType = {}, const std::string& body = {}) {
  std::string out = method + " " + target + " HTTP/1.1\r\nHost: " + server().Addr() + "\r\n";
  if (!token.empty()) out += "Cookie: morvantile_token=" + token + "\r\n";
  if (!contentType.empty()) out += "Content-Type: " + contentType + "\r\n";
  // Every POST carries a Content-Length, even 0 for an empty body, so the server knows where the
  // request ends.
  if (method == "POST") out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return out + "\r\n" + body;
}

// The boundary text must match the one named in kMultipart.
std::string multipart(const std::vector<std::pair<std::string, std::string>>& fields,
                      const std::string& file) {
  std::string out;
  for (const auto& [name, value] : fields) {
    out += "--b0undary\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value +
           "\r\n";
  }
  out += "--b0undary\r\nContent-Disposition: form-data; name=\"file\"; filename=\"f.bin\"\r\n\r\n" +
         file + "\r\n--b0undary--\r\n";
  return out;
}
constexpr const char* kMultipart = "multipart/form-data; boundary=b0undary";

void run(benchmark::State& state, const std::string& req, int expected) {
  // Each benchmark thread makes its own connection, as one browser tab would.
  client c;
  for (auto _ : state) {
    auto [status, body] = c.exchange(req);
    if (status != expected) {
      state.SkipWithError("unexpected status");
      break;
    }
    benchmark::DoNotOptimize(body);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_Profiles(benchmark::State& state) {
  run(state, request("GET", "/api/profiles", server().Token()), 200);
}
void BM_Refused(benchmark::State& state) {
  run(state, request("GET", "/api/profiles", ""), 401);
}
void BM_Keygen(benchmark::State& state) {
  run(state, request("POST", "/api/keygen", server().Token()), 200);
}

// Seal 4 KiB to a recipient and open it again: two requests per iteration.
void BM_SealOpen(benchmark::State& state) {
  client c;
  const std::string token = server().Token();
  auto [status, keys] = c.exchange(request("POST", "/api/keygen", token));
  auto field = [&keys = keys](const std::string& name) {
    // The offset 4 covers the two quotes, the colon and the opening quote around the name: for
    // "public" the value starts 10 characters after the match.
    size_t at = keys.find("\"" + name + "\":\"") + name.size() + 4;
    return keys.substr(at, keys.find('"', at) - at);
  };
  const std::string pub = field("public"), priv = field("private");
  const std::string file(4096, 'm');
  const std::string seal =
      request("POST", "/api/seal", token, kMultipart, multipart({{"to", pub}}, file));
  for (auto _ : state) {
    auto [sealedStatus, sealed] = c.exchange(seal);
    auto [openedStatus, opened] = c.exchange(
        request("POST", "/api/open", token, kMultipart, multipart({{"sign", priv}}, sealed)));
    // The keygen status is checked here, so a failed keygen stops the benchmark at its first
    // iteration.
    if (status != 200 || sealedStatus != 200 || openedStatus != 200 || opened != file) {
      state.SkipWithError("round trip failed");
      break;
    }
  }
  state.SetItemsProcessed(2 * state.iterations());
}

// Real time is used because all threads run at once and only wall-clock time gives their combined
// rate.
BENCHMARK(BM_Profiles)->ThreadRange(1, 64)->UseRealTime();
BENCHMARK(BM_Refused)->Threads(1)->Threads(64)->UseRealTime();
BENCHMARK(BM_Keygen)->Threads(1)->Threads(8)->Threads(64)->UseRealTime();
BENCHMARK(BM_SealOpen)->Threads(1)->Threads(8)->Threads(64)->UseRealTime();

}  // namespace

// Defines main, which runs every registered benchmark.
BENCHMARK_MAIN();
