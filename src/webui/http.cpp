#include "webui/http.h"

#include <microhttpd.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include "tools/process.h"
#include "webui/limits.h"

namespace morvantile::webui::http {
namespace {

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::optional<std::string_view> lookup(MHD_Connection* c, MHD_ValueKind kind,
                                       std::string_view name) {
  if (c == nullptr) return std::nullopt;
  const char* value = nullptr;
  size_t size = 0;
  if (MHD_lookup_connection_value_n(c, kind, name.data(), name.size(), &value, &size) != MHD_YES) {
    return std::nullopt;
  }
  if (value == nullptr) return std::string_view();
  return std::string_view(value, size);
}

// Watches a connection's socket while its handler runs, on a thread of its own. A client that
// closed or shut down its side (or whose socket failed) ends `token`.
class clientWatch {
 public:
  clientWatch(int fd, tools::CancelToken token) : token_(std::move(token)) {
    stop_ = ::eventfd(0, EFD_CLOEXEC);
    if (fd < 0 || stop_ < 0) return;
    thread_ = std::thread([this, fd] { run(fd); });
  }
  ~clientWatch() {
    if (thread_.joinable()) {
      uint64_t one = 1;
      while (::write(stop_, &one, sizeof one) < 0 && errno == EINTR) {
      }
      thread_.join();
    }
    if (stop_ >= 0) ::close(stop_);
  }
  clientWatch(const clientWatch&) = delete;
  clientWatch& operator=(const clientWatch&) = delete;

  bool gone() const { return gone_.load(); }

 private:
  void run(int fd) {
    pollfd fds[2] = {{fd, POLLRDHUP, 0}, {stop_, POLLIN, 0}};
    while (true) {
      int rc = ::poll(fds, 2, -1);
      if (rc < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      if ((fds[0].revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0) {
        gone_.store(true);
        token_.cancel();
        return;
      }
    }
  }

  tools::CancelToken token_;
  int stop_ = -1;
  std::atomic<bool> gone_{false};
  std::thread thread_;
};

void freeBytes(void* cls) {
  delete static_cast<std::vector<uint8_t>*>(cls);
}
void freeText(void* cls) {
  delete static_cast<std::string*>(cls);
}

}  // namespace

std::optional<std::string_view> Request::header(std::string_view name) const {
  return lookup(connection_, MHD_HEADER_KIND, name);
}

size_t Request::headerCount(std::string_view name) const {
  if (connection_ == nullptr) return 0;
  struct counting {
    std::string_view name;
    size_t count = 0;
  } state{name};
  MHD_get_connection_values_n(
      connection_, MHD_HEADER_KIND,
      [](void* cls, MHD_ValueKind, const char* key, size_t keySize, const char*,
         size_t) -> MHD_Result {
        auto* s = static_cast<counting*>(cls);
        if (equalFold(std::string_view(key, keySize), s->name)) ++s->count;
        return MHD_YES;
      },
      &state);
  return state.count;
}

bool Request::hasBody() const {
  if (header("Transfer-Encoding")) return true;
  auto length = header("Content-Length");
  return length && !length->empty() && *length != "0";
}

std::optional<std::string_view> Request::cookie(std::string_view name) const {
  return lookup(connection_, MHD_COOKIE_KIND, name);
}

std::optional<std::string_view> Request::query(std::string_view name) const {
  return lookup(connection_, MHD_GET_ARGUMENT_KIND, name);
}

void ResponseWriter::setHeader(std::string_view name, std::string value) {
  std::erase_if(headers_, [&](const auto& h) { return equalFold(h.first, name); });
  headers_.emplace_back(std::string(name), std::move(value));
}

std::optional<std::string_view> ResponseWriter::header(std::string_view name) const {
  for (const auto& h : headers_) {
    if (equalFold(h.first, name)) return std::string_view(h.second);
  }
  return std::nullopt;
}

void ResponseWriter::write(int status, std::string body) {
  status_ = status;
  text_ = std::move(body);
  useBytes_ = false;
}

void ResponseWriter::write(int status, std::vector<uint8_t> body) {
  status_ = status;
  bytes_ = std::move(body);
  useBytes_ = true;
}

void ResponseWriter::writeFile(int status, TempFile file, uint64_t size) {
  status_ = status;
  file_ = std::move(file);
  fileSize_ = size;
}

// The state of one request, from its headers to the end of its reply.
struct exchange {
  Daemon* daemon = nullptr;
  Request request;
  ResponseWriter writer;
  const Route* route = nullptr;
  bool refused = false;
  bool replied = false;
  std::optional<FormReader> reader;
  uint64_t bodyBytes = 0;
  tools::CancelToken::Registration onStop;

  ~exchange() { request.context_.cancel(); }

  static MHD_Result access(void* cls, MHD_Connection* c, const char* url, const char* method,
                           const char*, const char* data, size_t* size, void** state);
  static void completed(void*, MHD_Connection*, void** state, MHD_RequestTerminationCode);

  void prepareBody(MHD_Connection* c);
  MHD_Result runHandler(MHD_Connection* c);
  MHD_Result queue(MHD_Connection* c);
};

void exchange::prepareBody(MHD_Connection* c) {
  if (route->body == Body::Ignore) return;
  reader.emplace(c, request.header("Content-Type").value_or(""), route->body == Body::Multipart,
                 route->formMemory, kUploadLimit + 1);
}

MHD_Result exchange::access(void* cls, MHD_Connection* c, const char* url, const char* method,
                            const char*, const char* data, size_t* size, void** state) {
  auto* daemon = static_cast<Daemon*>(cls);
  auto* ex = static_cast<exchange*>(*state);
  if (ex == nullptr) {
    // The headers have arrived; nothing of the body has been read.
    ex = new exchange;
    *state = ex;
    ex->daemon = daemon;
    ex->request.connection_ = c;
    ex->request.method_ = method != nullptr ? method : "";
    ex->request.path_ = url != nullptr ? url : "";
    ex->onStop = daemon->stopping_.onCancel([token = ex->request.context_] { token.cancel(); });
    ex->route = daemon->front_(ex->writer, ex->request);
    if (ex->route == nullptr) {
      // A refusal. With a body on its way it is sent now: the body is never read and the
      // library closes the connection after the reply. Without one the reply waits for the
      // end of the request, which keeps the connection open for the next.
      if (ex->request.hasBody()) return ex->queue(c);
      ex->refused = true;
      return MHD_YES;
    }
    ex->prepareBody(c);
    return MHD_YES;
  }
  if (ex->replied) {
    // Answered before the end of the body; what still arrives is dropped.
    *size = 0;
    return MHD_YES;
  }
  if (ex->refused) {
    *size = 0;
    return ex->queue(c);
  }
  if (*size > 0) {
    const size_t n = *size;
    *size = 0;
    ex->bodyBytes += n;
    if (ex->route->body == Body::Ignore) {
      return ex->bodyBytes > kIgnoredBodyLimit ? MHD_NO : MHD_YES;
    }
    if (ex->bodyBytes > kBodyCeiling) {
      // Answer now; the rest of the body is never read and the connection closes.
      ex->reader->setError(ErrBodyTooLarge);
      return ex->runHandler(c);
    }
    ex->reader->feed(data, n);
    return MHD_YES;
  }
  // The whole body has been read.
  return ex->runHandler(c);
}

MHD_Result exchange::runHandler(MHD_Connection* c) {
  if (reader) request.form_ = reader->finish();
  bool gone = false;
  {
    std::optional<clientWatch> watch;
    if (route->watchClient) {
      const MHD_ConnectionInfo* info =
          MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD);
      watch.emplace(info != nullptr ? info->connect_fd : -1, request.context_);
    }
    route->handler(writer, request);
    if (watch) gone = watch->gone();
  }
  request.context_.cancel();
  // Uploaded parts are not needed any more: remove their files before the reply is sent.
  request.form_ = Form();
  if (gone) return MHD_NO;
  return queue(c);
}

MHD_Result exchange::queue(MHD_Connection* c) {
  replied = true;
  MHD_Response* response = nullptr;
  if (writer.file_) {
    int fd = ::dup(writer.file_->fd());
    writer.file_->remove();  // the open descriptor keeps the bytes until they are sent
    writer.file_.reset();
    if (fd < 0) return MHD_NO;
    response = MHD_create_response_from_fd64(writer.fileSize_, fd);
    if (response == nullptr) ::close(fd);
  } else if (writer.useBytes_) {
    auto* body = new std::vector<uint8_t>(std::move(writer.bytes_));
    response = MHD_create_response_from_buffer_with_free_callback_cls(body->size(), body->data(),
                                                                      freeBytes, body);
    if (response == nullptr) delete body;
  } else {
    auto* body = new std::string(std::move(writer.text_));
    response = MHD_create_response_from_buffer_with_free_callback_cls(body->size(), body->data(),
                                                                      freeText, body);
    if (response == nullptr) delete body;
  }
  if (response == nullptr) return MHD_NO;
  for (const auto& [name, value] : writer.headers_) {
    if (equalFold(name, "Content-Length")) continue;  // the library sets it from the body
    // The library refuses an empty value; a lone space reads as an empty value on the
    // client's side, where surrounding white space is not part of a field value.
    MHD_add_response_header(response, name.c_str(), value.empty() ? " " : value.c_str());
  }
  MHD_Result rc = MHD_queue_response(
      c, writer.status_ != 0 ? static_cast<unsigned>(writer.status_) : 200u, response);
  MHD_destroy_response(response);
  return rc;
}

void exchange::completed(void*, MHD_Connection*, void** state, MHD_RequestTerminationCode) {
  delete static_cast<exchange*>(*state);
  *state = nullptr;
}

Daemon::Daemon(Front front) : front_(std::move(front)) {}

Daemon::~Daemon() {
  stop();
}

Status Daemon::start(int listenFd) {
  if (daemon_ != nullptr) return fail(Error::plain("http: already serving"));
  // The server writes to clients that may have gone, and hands files to the kernel to send.
  tools::IgnoreSigpipe();
  const unsigned flags =
      MHD_USE_THREAD_PER_CONNECTION | MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_POLL | MHD_USE_ITC;
  daemon_ = MHD_start_daemon(flags, 0, nullptr, nullptr, &exchange::access, this,
                             MHD_OPTION_LISTEN_SOCKET, listenFd, MHD_OPTION_NOTIFY_COMPLETED,
                             &exchange::completed, nullptr, MHD_OPTION_CONNECTION_MEMORY_LIMIT,
                             kConnectionMemory, MHD_OPTION_CONNECTION_TIMEOUT, 0u,
                             MHD_OPTION_SIGPIPE_HANDLED_BY_APP, 1, MHD_OPTION_END);
  if (daemon_ == nullptr) return fail(Error::plain("http: the server could not start"));
  return {};
}

int Daemon::quiesce() {
  if (daemon_ == nullptr) return -1;
  return static_cast<int>(MHD_quiesce_daemon(daemon_));
}

void Daemon::stop() {
  stopping_.cancel();
  if (daemon_ != nullptr) {
    MHD_stop_daemon(daemon_);
    daemon_ = nullptr;
  }
}

}  // namespace morvantile::webui::http
