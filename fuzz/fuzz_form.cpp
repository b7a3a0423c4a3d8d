// The browser interface's form reader (http::FormReader) on arbitrary bodies. Each input is one
// request: its Content-Type reaches the reader through a real connection of libmicrohttpd (a
// daemon without a listening socket, driven on this thread over a socket pair), and its body is
// read three times: in one piece, one byte at a time, and in pieces whose sizes come from the
// input.
// Input: byte 0 chooses the Content-Type (bits 0-1: 0 multipart/form-data with the boundary
// given, 1 application/x-www-form-urlencoded, 2 and 3 the text given as it is) and bit 2 a route
// that takes multipart only; byte 1 the in-memory budget (16 bytes a step; 255 the sealing
// routes' budget); byte 2 the bytes kept of one file part (255 the upload limit); byte 3 a count
// k and k piece sizes (one byte each, 1 to 256, used in turn); then the boundary or Content-Type
// up to a line feed, then the body.
// Oracles: every way of cutting the body fails, with the same reason unless one is the budget's,
// or none does and all give the same fields and files (names, file names, sizes and kept bytes);
// fields of a read form stay within the budget; a file part keeps the smaller of its size and
// the cap; no part is longer than the body; a multipart-only route refuses any other media type;
// upload files live in the fuzzer's own temporary folder and are gone once the form is.
#include <dirent.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz_support.h"
#include "webui/form.h"
#include "webui/limits.h"

using namespace morvantile;
using morvantile::webui::http::Form;
using morvantile::webui::http::FormFile;
using morvantile::webui::http::FormReader;

namespace {

struct Part {
  std::string name;
  std::string filename;
  uint64_t size = 0;
  uint64_t stored = 0;
  std::vector<uint8_t> bytes;
  bool operator==(const Part&) const = default;
};

struct Outcome {
  std::optional<std::string> error;
  bool tooLarge = false;  // the error is ErrFormTooLarge
  std::vector<std::pair<std::string, std::string>> fields;
  std::vector<Part> files;
};

// The fuzzer's temporary folder, which is $TMPDIR for the code under test; removed at exit.
std::string& tempDir() {
  static std::string dir;
  return dir;
}

bool tempDirEmpty() {
  DIR* d = ::opendir(tempDir().c_str());
  FUZZ_CHECK(d != nullptr);
  bool empty = true;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") empty = false;
  }
  ::closedir(d);
  return empty;
}

void removeTempDir() {
  if (!tempDir().empty()) ::rmdir(tempDir().c_str());
}

// A daemon that accepts no connection by itself: each request is handed to it over a socket
// pair and served by MHD_run on this thread. The first call of the access handler (the
// request's headers have arrived) runs the work and closes the connection.
class Connections {
 public:
  Connections() {
    daemon_ = MHD_start_daemon(MHD_USE_NO_LISTEN_SOCKET, 0, nullptr, nullptr, &access, this,
                               MHD_OPTION_CONNECTION_MEMORY_LIMIT, webui::kConnectionMemory,
                               MHD_OPTION_END);
    FUZZ_CHECK(daemon_ != nullptr);
  }

  // Runs `work` on a connection whose request carries the header "Content-Type: `type`";
  // false when the daemon refused the request before its headers were through.
  bool with(std::string_view type, const std::function<void(MHD_Connection*)>& work) {
    int pair[2];
    FUZZ_CHECK(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0);
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    peer.sin_port = htons(40000);
    // The daemon owns and closes pair[0] from here on, also when it fails.
    FUZZ_CHECK(MHD_add_connection(daemon_, pair[0], reinterpret_cast<const sockaddr*>(&peer),
                                  sizeof peer) == MHD_YES);
    std::string request = "POST /api/seal HTTP/1.1\r\nHost: 127.0.0.1:40000\r\nContent-Type: ";
    request.append(type).append("\r\nContent-Length: 0\r\n\r\n");
    FUZZ_CHECK(::send(pair[1], request.data(), request.size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(request.size()));
    work_ = &work;
    ran_ = false;
    for (int i = 0; i < 16 && !ran_; ++i) MHD_run(daemon_);
    work_ = nullptr;
    ::close(pair[1]);
    for (int i = 0; i < 64 && open() > 0; ++i) MHD_run(daemon_);
    FUZZ_CHECK(open() == 0);
    return ran_;
  }

 private:
  unsigned open() const {
    const MHD_DaemonInfo* info = MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_CURRENT_CONNECTIONS);
    FUZZ_CHECK(info != nullptr);
    return info->num_connections;
  }

  static MHD_Result access(void* cls, MHD_Connection* c, const char*, const char*, const char*,
                           const char*, size_t*, void**) {
    auto* self = static_cast<Connections*>(cls);
    if (self->work_ != nullptr && !self->ran_) {
      self->ran_ = true;
      (*self->work_)(c);
    }
    return MHD_NO;  // closes the connection
  }

  MHD_Daemon* daemon_ = nullptr;
  const std::function<void(MHD_Connection*)>* work_ = nullptr;
  bool ran_ = false;
};

struct Request {
  bool multipartOnly = false;
  size_t memory = 0;
  uint64_t fileCap = 0;
  std::string_view body;
};

// Reads the body in pieces of the sizes given, in turn (all of it at once when none are).
Outcome read(MHD_Connection* c, const Request& req, std::span<const size_t> sizes) {
  const char* value = MHD_lookup_connection_value(c, MHD_HEADER_KIND, "Content-Type");
  FormReader reader(c, value != nullptr ? value : "", req.multipartOnly, req.memory, req.fileCap);
  size_t at = 0;
  for (size_t i = 0; at < req.body.size(); ++i) {
    const size_t n =
        sizes.empty() ? req.body.size() : std::min(sizes[i % sizes.size()], req.body.size() - at);
    reader.feed(req.body.data() + at, n);
    at += n;
  }
  const Form form = reader.finish();

  Outcome out;
  if (form.error()) {
    out.error = form.error()->text();
    out.tooLarge = Is(*form.error(), webui::http::ErrFormTooLarge);
  }
  for (const auto& [name, text] : form.fields()) out.fields.emplace_back(name, text);
  const std::string prefix = tempDir() + "/morvantile-form-";
  for (const FormFile* f : form.files()) {
    FUZZ_CHECK(f->path().starts_with(prefix));
    FUZZ_CHECK(f->path().find('/', prefix.size()) == std::string::npos);
    Part part{f->name(), f->filename(), f->size(), f->stored(), {}};
    auto bytes = f->read();
    FUZZ_CHECK(bytes.has_value());
    part.bytes = std::move(*bytes);
    out.files.push_back(std::move(part));
  }
  return out;
}

void checkOne(const Outcome& o, const Request& req) {
  uint64_t delivered = 0;
  size_t held = 0;
  for (const auto& [name, text] : o.fields) {
    delivered += text.size();
    held += text.size();
  }
  for (const Part& p : o.files) {
    delivered += p.size;
    FUZZ_CHECK(p.stored <= p.size);
    FUZZ_CHECK(p.stored <= req.fileCap);
    FUZZ_CHECK(p.bytes.size() == p.stored);
    if (!o.error) FUZZ_CHECK(p.stored == std::min(p.size, req.fileCap));
  }
  // Decoding never lengthens: every byte of a part stands for one or more bytes of the body.
  FUZZ_CHECK(delivered <= req.body.size());
  FUZZ_CHECK(held <= req.memory);
}

// The outcome on stderr, to tell the reads that disagree apart.
void print(const char* label, const Outcome& o) {
  std::fprintf(stderr, "%s: error %s\n", label, o.error ? o.error->c_str() : "none");
  for (const auto& [name, text] : o.fields) {
    std::fprintf(stderr, "  field %zu \"%s\" = %zu \"%s\"\n", name.size(), name.c_str(),
                 text.size(), text.c_str());
  }
  for (const Part& p : o.files) {
    std::fprintf(stderr, "  file \"%s\" \"%s\" size %llu stored %llu\n", p.name.c_str(),
                 p.filename.c_str(), static_cast<unsigned long long>(p.size),
                 static_cast<unsigned long long>(p.stored));
  }
}

// Both reads fail, or neither does and they hold the same. Two failures give the same reason
// unless one is the budget's: fields reach the budget as the parser delivers them, and how far
// it has looked ahead then (it may have met a malformed byte already) depends on the pieces.
void checkSame(const Outcome& whole, const Outcome& other, const char* how) {
  const bool same = whole.error.has_value() == other.error.has_value() &&
                    (whole.error ? whole.error == other.error || whole.tooLarge || other.tooLarge
                                 : whole.fields == other.fields && whole.files == other.files);
  if (same) return;
  print("in one piece", whole);
  print(how, other);
  FUZZ_CHECK(same);
}

// Whether the media type of the request's Content-Type (before any ";", without surrounding
// blanks, in any case) is multipart/form-data.
bool isMultipart(MHD_Connection* c) {
  const char* value = MHD_lookup_connection_value(c, MHD_HEADER_KIND, "Content-Type");
  std::string_view media = value != nullptr ? value : "";
  media = media.substr(0, media.find(';'));
  while (!media.empty() && (media.front() == ' ' || media.front() == '\t')) media.remove_prefix(1);
  while (!media.empty() && (media.back() == ' ' || media.back() == '\t')) media.remove_suffix(1);
  constexpr std::string_view want = "multipart/form-data";
  if (media.size() != want.size()) return false;
  for (size_t i = 0; i < want.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(media[i])) != want[i]) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ::signal(SIGPIPE, SIG_IGN);
  const char* base = std::getenv("TMPDIR");
  std::string pattern = (base != nullptr && *base != '\0') ? base : "/tmp";
  pattern += "/morvantile-fuzz-form-XXXXXX";
  FUZZ_CHECK(::mkdtemp(pattern.data()) != nullptr);
  tempDir() = pattern;
  ::setenv("TMPDIR", pattern.c_str(), 1);
  std::atexit(removeTempDir);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Connections connections;
  if (size < 4) return 0;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const uint8_t flags = data[0];
  Request req;
  req.multipartOnly = (flags & 4) != 0;
  req.memory = data[1] == 255 ? webui::kSealFormMemory : size_t{data[1]} * 16;
  req.fileCap = data[2] == 255 ? webui::kUploadLimit + 1 : data[2];
  const size_t k = data[3];
  if (size < 4 + k) return 0;
  std::vector<size_t> sizes;
  for (size_t i = 0; i < k; ++i) sizes.push_back(size_t{data[4 + i]} + 1);
  input.remove_prefix(4 + k);
  const size_t line = input.find('\n');
  if (line == std::string_view::npos) return 0;
  const std::string_view text = input.substr(0, line);
  req.body = input.substr(line + 1);
  if (text.find_first_of(std::string_view("\r\0", 2)) != std::string_view::npos) return 0;

  std::string type;
  switch (flags & 3) {
    case 0:
      type = "multipart/form-data; boundary=" + std::string(text);
      break;
    case 1:
      type = "application/x-www-form-urlencoded";
      break;
    default:
      type = text;
      break;
  }

  const std::vector<size_t> bytewise{1};
  connections.with(type, [&](MHD_Connection* c) {
    const Outcome whole = read(c, req, {});
    FUZZ_CHECK(tempDirEmpty());
    checkOne(whole, req);
    const Outcome single = read(c, req, bytewise);
    FUZZ_CHECK(tempDirEmpty());
    checkOne(single, req);
    checkSame(whole, single, "byte by byte");
    if (!sizes.empty()) {
      const Outcome cut = read(c, req, sizes);
      FUZZ_CHECK(tempDirEmpty());
      checkOne(cut, req);
      checkSame(whole, cut, "in pieces");
    }
    if (req.multipartOnly && !isMultipart(c)) {
      FUZZ_CHECK(whole.error == webui::http::ErrNotMultipart.text);
    }
  });
  FUZZ_CHECK(tempDirEmpty());
  return 0;
}
