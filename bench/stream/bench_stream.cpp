// The streaming seal, open, encode and decode paths from file to file, for timing and peak
// memory against other tools (bench/stream/compare.sh runs it under /usr/bin/time).
//
//   bench_stream seal   -in F -out F (-to PUB | -passphrase-env VAR) [-sign KEY] [-no-compress]
//   bench_stream open   -in F -out F (-identity KEY | -passphrase-env VAR)
//   bench_stream encode -in CONTAINER -out VIDEO [-profile NAME]
//   bench_stream decode -in VIDEO [-profile NAME] [-plain]    (decode to nothing; -plain: no
//   reading ahead) bench_stream ratio  -in F          (gzip body size as members and as one member)
//
// Passphrase mode uses cheap Argon2id settings: the benchmark is about the stream. Output files
// are written through PendingFile and replaced when they exist.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "codec/codec.h"
#include "common/io.h"
#include "container/gzip.h"
#include "container/gzip_stream.h"
#include "container/payload_stream.h"
#include "crypt/identity.h"
#include "crypt/streaming.h"
#include "profile/profile.h"
#include "video/find.h"
#include "video/reader.h"
#include "video/writer.h"

using namespace morvantile;

namespace {

[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "bench_stream: %s\n", message.c_str());
  std::exit(1);
}

std::map<std::string, std::string> flags(int argc, char** argv) {
  std::map<std::string, std::string> out;
  for (int i = 2; i < argc; ++i) {
    std::string key = argv[i];
    if (key == "-no-compress" || key == "-plain") {
      out.emplace(key, std::string(1, '1'));
    } else if (i + 1 < argc) {
      out[key] = argv[++i];
    } else {
      die(fmt::format("flag {} needs a value", key));
    }
  }
  return out;
}

std::string need(const std::map<std::string, std::string>& f, const std::string& key) {
  auto it = f.find(key);
  if (it == f.end()) die(fmt::format("missing {}", key));
  return it->second;
}

std::string readText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

template <typename T>
T orDie(Result<T> r) {
  if (!r) die(r.error().text());
  return std::move(*r);
}
void orDie(Status s) {
  if (!s) die(s.error().text());
}

UniqueFd openRead(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) die(SystemError("open", path, errno).text());
  return fd;
}

int seal(const std::map<std::string, std::string>& f) {
  const std::string in = need(f, "-in"), out = need(f, "-out");
  crypt::SealOptions options;
  std::string passphrase;
  if (f.count("-to")) {
    options.Recipient = orDie(crypt::ParsePublicIdentity(readText(f.at("-to"))));
  } else {
    const char* value = std::getenv(need(f, "-passphrase-env").c_str());
    if (value == nullptr) die("passphrase variable not set");
    passphrase = value;
    options.Passphrase = std::span<const uint8_t>(
        reinterpret_cast<const uint8_t*>(passphrase.data()), passphrase.size());
    options.KDF = crypt::KDFParams{1, 8192, 1};
  }
  std::optional<crypt::PrivateIdentity> signer;
  if (f.count("-sign")) signer = orDie(crypt::ParsePrivateIdentity(readText(f.at("-sign"))));

  UniqueFd input = openRead(in);
  auto pending = orDie(PendingFile::Create(out, 0600));
  FileSink sink(pending.fd(), out);
  auto writer = orDie(crypt::SealWriter::New(options, sink));
  container::Metadata meta;
  meta.Name = std::filesystem::path(in).filename().string();
  meta.Compression =
      f.count("-no-compress") ? container::Compression::Stored : container::Compression::Gzip;
  container::PackOptions pack;
  pack.Signer = signer ? &*signer : nullptr;
  if (options.Recipient) pack.RecipientFingerprint = options.Recipient->Fingerprint();
  container::StreamOptions stream;
  stream.ScratchDir = std::filesystem::path(out).parent_path().string();
  if (stream.ScratchDir.empty()) stream.ScratchDir = ".";
  auto packed = orDie(container::PackFile(input.get(), in, meta, pack, *writer, stream));
  orDie(writer->Finish());
  orDie(pending.Commit(true));
  std::fprintf(stderr, "sealed %llu bytes (%s) into %llu bytes\n",
               static_cast<unsigned long long>(packed.Size),
               packed.Compression == container::Compression::Gzip ? "gzip" : "stored",
               static_cast<unsigned long long>(sink.Written()));
  return 0;
}

int open(const std::map<std::string, std::string>& f) {
  const std::string in = need(f, "-in"), out = need(f, "-out");
  UniqueFd input = openRead(in);
  FileSource source(input.get(), in);
  auto reader = orDie(crypt::OpenReader::Begin(source));
  std::optional<crypt::PrivateIdentity> identity;
  std::string passphrase;
  crypt::Fingerprint fingerprint{};
  if (f.count("-identity")) {
    identity = orDie(crypt::ParsePrivateIdentity(readText(f.at("-identity"))));
    fingerprint = identity->Public().Fingerprint();
    orDie(reader->Unlock({}, &*identity));
  } else {
    const char* value = std::getenv(need(f, "-passphrase-env").c_str());
    if (value == nullptr) die("passphrase variable not set");
    passphrase = value;
    orDie(
        reader->Unlock(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(passphrase.data()),
                                                passphrase.size()),
                       nullptr));
  }
  auto pending = orDie(PendingFile::Create(out, 0600));
  container::StreamOptions stream;
  stream.ScratchDir = std::filesystem::path(out).parent_path().string();
  if (stream.ScratchDir.empty()) stream.ScratchDir = ".";
  auto unpacked = orDie(container::OpenTo(*reader, fingerprint, pending.fd(), stream));
  orDie(pending.Commit(true));
  std::fprintf(stderr, "opened %s, %llu bytes%s\n", unpacked.Name.c_str(),
               static_cast<unsigned long long>(unpacked.Size), unpacked.Signer ? ", signed" : "");
  return 0;
}

// A queue of two pictures between the encoding thread and the video writer.
class PictureQueue {
 public:
  void put(std::optional<GrayImage> picture) {
    std::unique_lock lock(mu_);
    room_.wait(lock, [&] { return items_.size() < 2 || abandoned_; });
    if (abandoned_) return;
    items_.push_back(std::move(picture));
    filled_.notify_one();
  }
  std::optional<GrayImage> take() {
    std::unique_lock lock(mu_);
    filled_.wait(lock, [&] { return !items_.empty(); });
    auto item = std::move(items_.front());
    items_.pop_front();
    room_.notify_one();
    return item;
  }
  void abandon() {
    std::lock_guard lock(mu_);
    abandoned_ = true;
    room_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable room_, filled_;
  std::deque<std::optional<GrayImage>> items_;
  bool abandoned_ = false;
};

int encode(const std::map<std::string, std::string>& f) {
  const std::string in = need(f, "-in"), out = need(f, "-out");
  const auto profile = orDie(profile::Lookup(f.count("-profile") ? f.at("-profile") : "archive"));
  const auto codec = orDie(codec::New(profile));
  const auto tools = orDie(video::Find());
  UniqueFd input = openRead(in);
  struct stat st {};
  ::fstat(input.get(), &st);
  PictureQueue queue;
  Status produced;
  std::thread producer([&] {
    FileSource source(input.get(), in);
    produced =
        codec->EncodeFrom(source, static_cast<uint64_t>(st.st_size), [&](int64_t, GrayImage image) {
          queue.put(std::move(image));
          return Status{};
        });
    queue.put(std::nullopt);
  });
  video::WriteOptions options;
  options.Output = out;
  options.Width = profile.Width;
  options.Height = profile.Height;
  int64_t frames = 0;
  auto written = video::Write(
      tools::CancelToken(), tools.ffmpeg,
      [&]() -> Result<std::optional<GrayImage>> {
        auto next = queue.take();
        if (next) ++frames;
        return next;
      },
      options);
  queue.abandon();
  producer.join();
  orDie(produced);
  orDie(written);
  std::fprintf(stderr, "encoded %lld frames\n", static_cast<long long>(frames));
  return 0;
}

int decode(const std::map<std::string, std::string>& f) {
  const std::string in = need(f, "-in");
  const auto profile = orDie(profile::Lookup(f.count("-profile") ? f.at("-profile") : "archive"));
  const auto codec = orDie(codec::New(profile));
  const auto tools = orDie(video::Find());
  codec::Decoder decoder = codec->NewDecoder();
  const auto visit = [&](const GrayImage& image) -> Status {
    decoder.Add(image);
    return {};
  };
  auto read =
      f.count("-plain")
          ? video::ReadEach(tools::CancelToken(), tools.ffmpeg, tools.ffprobe, in, visit)
          : video::ReadEachAhead(tools::CancelToken(), tools.ffmpeg, tools.ffprobe, in, visit);
  orDie(read.status);
  struct Counting final : ByteSink {
    uint64_t n = 0;
    Status Write(std::span<const uint8_t> d) override {
      n += d.size();
      return {};
    }
  } sink;
  orDie(decoder.FinishTo(sink));
  std::fprintf(stderr, "decoded %lld pictures into %llu bytes, %zu shards kept\n",
               static_cast<long long>(decoder.Seen), static_cast<unsigned long long>(sink.n),
               decoder.KeptShards());
  return 0;
}

int ratio(const std::map<std::string, std::string>& f) {
  const std::string in = need(f, "-in");
  UniqueFd input = openRead(in);
  struct stat st {};
  ::fstat(input.get(), &st);
  std::vector<uint8_t> data(static_cast<size_t>(st.st_size));
  if (ReadAt(input.get(), data, 0, in).value_or(0) != data.size()) die("short read");
  struct Counting final : ByteSink {
    uint64_t n = 0;
    Status Write(std::span<const uint8_t> d) override {
      n += d.size();
      return {};
    }
  } sink;
  auto members = orDie(container::gzipCompressMembers(
      data.size(),
      [&](uint64_t at, std::span<uint8_t> into) -> Status {
        std::copy_n(data.begin() + static_cast<ptrdiff_t>(at), into.size(), into.begin());
        return {};
      },
      sink, UINT64_MAX));
  const auto one = orDie(container::gzipCompress(data));
  std::printf("members %llu single %zu ratio %.5f\n", static_cast<unsigned long long>(*members),
              one.size(), static_cast<double>(*members) / static_cast<double>(one.size()));
  return 0;
}

// This process's own peak resident memory (VmHWM), without the outside programs it ran, which
// /usr/bin/time counts in.
void reportOwnPeak() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) std::fprintf(stderr, "own peak %s\n", line.substr(6).c_str());
  }
}

int run(const std::string& command, const std::map<std::string, std::string>& f) {
  if (command == "seal") return seal(f);
  if (command == "open") return open(f);
  if (command == "encode") return encode(f);
  if (command == "decode") return decode(f);
  if (command == "ratio") return ratio(f);
  die(fmt::format("unknown command {}", command));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) die("usage: bench_stream seal|open|encode|decode|ratio flags");
  const int status = run(argv[1], flags(argc, argv));
  reportOwnPeak();
  return status;
}
