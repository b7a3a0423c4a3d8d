#include "container/payload_stream.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

#include "common/parallel.h"
#include "common/secret.h"
#include "container/gzip_stream.h"
#include "crypt/sign.h"

namespace morvantile::container {
namespace {

constexpr size_t kPiece = size_t{1} << 20;  // bytes read or written at a time

// A buffer that held plaintext, wiped when it goes.
struct WipedBuffer {
  std::vector<uint8_t> bytes;
  explicit WipedBuffer(size_t n = 0) : bytes(n) {}
  ~WipedBuffer() { wipe(bytes.data(), bytes.capacity()); }
  WipedBuffer(const WipedBuffer&) = delete;
  WipedBuffer& operator=(const WipedBuffer&) = delete;
};

uint64_t loadBe64(const uint8_t* b) {
  uint64_t v = 0;
  for (size_t i = 0; i < 8; ++i) v = v << 8 | b[i];
  return v;
}

// Writes the low `width` bytes of v big-endian at `at`; returns the end.
uint8_t* storeBe(uint8_t* at, uint64_t v, int width) {
  for (int i = width - 1; i >= 0; --i) *at++ = static_cast<uint8_t>(v >> (8 * i));
  return at;
}

Error malformed(std::string_view detail) {
  return Error::detail(ErrMalformedPayload, detail);
}
Error unsupported(std::string_view detail) {
  return Error::detail(ErrUnsupportedPayload, detail);
}

std::string scratchDirOf(const StreamOptions& stream) {
  if (!stream.ScratchDir.empty()) return stream.ScratchDir;
  std::error_code ec;
  const auto dir = std::filesystem::temp_directory_path(ec);
  return ec ? std::string("/tmp") : dir.string();
}

// Reads exactly into.size() bytes at `at`; a file that turns out shorter has changed since it
// was measured.
Status readExactly(int fd, std::span<uint8_t> into, uint64_t at, std::string_view path) {
  auto got = ReadAt(fd, into, at, path);
  if (!got) return fail(got.error());
  if (*got != into.size()) {
    return fail(Error::plain(fmt::format("container: {} changed while it was read", path)));
  }
  return {};
}

// Calls feed(piece) for the bytes [0, length) of `fd`, in order.
template <typename Feed>
Status readAll(int fd, uint64_t length, std::string_view path, WipedBuffer& buffer, Feed&& feed) {
  for (uint64_t at = 0; at < length;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(buffer.bytes.size(), length - at));
    const std::span<uint8_t> piece(buffer.bytes.data(), n);
    if (auto st = readExactly(fd, piece, at, path); !st) return st;
    feed(std::span<const uint8_t>(piece));
    at += n;
  }
  return {};
}

// Runs the two readings of a message on two threads when there are cores for it: the first
// for the Ed25519 half, the second for the ML-DSA half. Returns the first error.
template <typename Reading>
Status twoReadings(unsigned workers, const Reading& reading) {
  std::optional<Error> errors[2];
  WorkerPool pool(std::min(workers == 0 ? DefaultWorkers() : workers, 2u));
  pool.Run(2, [&](size_t which) {
    if (auto st = reading(which); !st) errors[which] = st.error();
  });
  for (const auto& e : errors) {
    if (e) return fail(*e);
  }
  return {};
}

}  // namespace

// ---- packing ----

Result<PackedFile> PackFile(int fd, std::string_view path, const Metadata& metadata,
                            const PackOptions& options, ByteSink& out,
                            const StreamOptions& stream) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(SystemError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) {
    return fail(Error::plain(fmt::format("container: {} is not a regular file", path)));
  }
  const std::string name = SanitiseName(metadata.Name);
  const auto size = static_cast<uint64_t>(st.st_size);

  // The gzip form is kept only when strictly shorter, so compression gives up as soon as it
  // would reach the data's own length.
  UniqueFd scratch;
  uint64_t bodyLength = size;
  bool compressed = false;
  if (metadata.Compression != Compression::Stored && size > 0) {
    auto file = ScratchFile(scratchDirOf(stream));
    if (!file) return fail(file.error());
    FileSink sink(file->get(), "compressed body");
    const BlockReader read = [&](uint64_t at, std::span<uint8_t> into) {
      return readExactly(fd, into, at, path);
    };
    auto gz = gzipCompressMembers(size, read, sink, size - 1, stream.Workers);
    if (!gz) return fail(gz.error());
    if (*gz) {
      compressed = true;
      bodyLength = **gz;
      scratch = std::move(*file);
    }
  }
  const int bodyFd = compressed ? scratch.get() : fd;
  const std::string_view bodyName = compressed ? std::string_view("compressed body") : path;

  const bool sign = options.Signer != nullptr;
  WipedBuffer header(kPrefixSize + name.size() + kMetadataSize);
  std::vector<uint8_t>& h = header.bytes;
  uint8_t* at = std::copy(kMagic.begin(), kMagic.end(), h.data());
  *at++ = kVersion;
  *at++ = static_cast<uint8_t>(compressed ? Compression::Gzip : Compression::Stored);
  *at++ = sign ? kFlagSigned : 0;
  at = storeBe(at, name.size(), 2);
  at = std::copy(name.begin(), name.end(), at);
  at = storeBe(at, static_cast<uint64_t>(metadata.ModTime.time_since_epoch().count()), 8);
  at = storeBe(at, size, 8);
  storeBe(at, bodyLength, 8);

  std::unique_ptr<crypt::SignStream> signer;
  if (sign) {
    auto made = crypt::SignStream::New(options.Signer, options.RecipientFingerprint);
    if (!made) return fail(made.error());
    signer = std::move(*made);
    // First reading: the Ed25519 nonce and the ML-DSA message representative, side by side.
    auto first = twoReadings(stream.Workers, [&](size_t which) -> Status {
      auto feed = [&](std::span<const uint8_t> piece) {
        which == 0 ? signer->firstEd25519(piece) : signer->firstMlDsa(piece);
      };
      feed(h);
      WipedBuffer buffer(kPiece);
      return readAll(bodyFd, bodyLength, bodyName, buffer, feed);
    });
    if (!first) return fail(first.error());
    if (auto began = signer->beginSecond(); !began) return fail(began.error());
  }

  // Second reading: the payload goes out, and the Ed25519 challenge is hashed over it.
  if (auto w = out.Write(h); !w) return fail(w.error());
  if (signer) signer->second(h);
  {
    WipedBuffer buffer(kPiece);
    std::optional<Error> writeError;
    auto body = readAll(bodyFd, bodyLength, bodyName, buffer, [&](std::span<const uint8_t> piece) {
      if (writeError) return;
      if (auto w = out.Write(piece); !w) writeError = w.error();
      if (signer) signer->second(piece);
    });
    if (!body) return fail(body.error());
    if (writeError) return fail(*writeError);
  }
  uint64_t payloadSize = h.size() + bodyLength;
  if (signer) {
    const auto& pub = options.Signer->Public().Bytes();
    const crypt::SignatureBlock block = signer->finish();
    if (auto w = out.Write(pub); !w) return fail(w.error());
    if (auto w = out.Write(block); !w) return fail(w.error());
    payloadSize += kTrailerSize;
  }
  return PackedFile{size, compressed ? Compression::Gzip : Compression::Stored, payloadSize};
}

// ---- unpacking ----

namespace {

// Takes the payload as it arrives and keeps only what the checks at its end need: the prefix,
// name and metadata block (at most 65 568 bytes), the last 6573 bytes when the payload may be
// signed, and the body in the output file (inflated on the way when compressed). The checks
// themselves run at the end, in Open's order.
class Unpacker {
 public:
  Unpacker(std::span<const uint8_t, crypt::kFingerprintSize> fingerprint, int dataFd,
           const StreamOptions& stream)
      : fingerprint_(fingerprint), dataFd_(dataFd), stream_(stream), data_(dataFd, "output") {}

  Status consume(std::span<const uint8_t> piece);
  Result<Unpacked> finish();

 private:
  size_t headWanted() const {
    return head_.bytes.size() < kPrefixSize ? kPrefixSize
                                            : kPrefixSize + nameLength_ + kMetadataSize;
  }
  Status headComplete();
  Status keepTail(std::span<const uint8_t> piece);
  Status body(std::span<const uint8_t> piece);
  Result<Unpacked> whole();
  Status verify(const crypt::PublicIdentity& signer);

  std::span<const uint8_t, crypt::kFingerprintSize> fingerprint_;
  int dataFd_;
  const StreamOptions& stream_;
  FileSink data_;

  WipedBuffer head_;
  bool headDone_ = false;
  bool prefixChecked_ = false;
  std::optional<Error> prefixError_;  // decides the outcome once the source has ended well
  bool signed_ = false;
  bool gzip_ = false;
  size_t nameLength_ = 0;
  uint64_t size_ = 0;
  uint64_t bodyLength_ = 0;

  WipedBuffer tail_;        // signed: the last bytes seen, at most kTrailerSize
  uint64_t bodyBytes_ = 0;  // bytes that went past the head and the tail
  bool useless_ = false;    // the body cannot be the data: do not inflate it

  UniqueFd scratch_;  // signed and compressed: the raw body, for the signature check
  std::optional<FileSink> scratchSink_;
  std::unique_ptr<GzipInflater> inflater_;
  std::optional<Error> inflateError_;
  bool inflateStopped_ = false;
};

Status Unpacker::consume(std::span<const uint8_t> piece) {
  while (!piece.empty()) {
    if (prefixError_) return {};  // the outcome is known; the source is only being drained
    if (!headDone_) {
      const size_t take = std::min(headWanted() - head_.bytes.size(), piece.size());
      head_.bytes.insert(head_.bytes.end(), piece.begin(),
                         piece.begin() + static_cast<ptrdiff_t>(take));
      piece = piece.subspan(take);
      if (head_.bytes.size() == kPrefixSize && !prefixChecked_) {
        prefixChecked_ = true;
        const uint8_t* p = head_.bytes.data();
        if (!std::equal(kMagic.begin(), kMagic.end(), p)) {
          prefixError_ = malformed("bad magic");
        } else if (p[4] != kVersion) {
          prefixError_ =
              unsupported(fmt::format("payload version {}, this build reads {}", p[4], kVersion));
        } else if (p[5] > static_cast<uint8_t>(Compression::Gzip)) {
          prefixError_ = unsupported(fmt::format("compression {}", p[5]));
        } else if ((p[6] & ~kFlagSigned) != 0) {
          prefixError_ = unsupported(fmt::format("unknown payload flags {:#x}", p[6]));
        }
        if (prefixError_) {
          head_.bytes.clear();
          return {};
        }
        signed_ = (p[6] & kFlagSigned) != 0;
        gzip_ = p[5] == static_cast<uint8_t>(Compression::Gzip);
        nameLength_ = static_cast<size_t>(p[7]) << 8 | p[8];
        head_.bytes.reserve(kPrefixSize + nameLength_ + kMetadataSize);
      }
      if (head_.bytes.size() >= kPrefixSize && head_.bytes.size() == headWanted()) {
        if (auto st = headComplete(); !st) return st;
      }
      continue;
    }
    auto st = signed_ ? keepTail(piece) : body(piece);
    if (!st) return st;
    piece = {};
  }
  return {};
}

Status Unpacker::headComplete() {
  headDone_ = true;
  const uint8_t* meta = head_.bytes.data() + kPrefixSize + nameLength_;
  size_ = loadBe64(meta + 8);
  bodyLength_ = loadBe64(meta + 16);
  // When these are the real metadata (the payload goes on past them), these faults are certain.
  useless_ = nameLength_ > kMaxNameLength || bodyLength_ > kSizeCeiling || size_ > kSizeCeiling;
  if (gzip_ && !useless_) {
    // As Open reads at most one byte past the declared size: an exact fit followed by a fault
    // is that fault.
    auto inflater = GzipInflater::New(data_, size_ + 1);
    if (!inflater) return fail(inflater.error());
    inflater_ = std::move(*inflater);
  }
  if (signed_) tail_.bytes.reserve(2 * kTrailerSize);
  return {};
}

Status Unpacker::keepTail(std::span<const uint8_t> piece) {
  std::vector<uint8_t>& tail = tail_.bytes;
  const size_t total = tail.size() + piece.size();
  if (total <= kTrailerSize) {
    tail.insert(tail.end(), piece.begin(), piece.end());
    return {};
  }
  // What falls out of the last kTrailerSize bytes is body.
  const size_t out = total - kTrailerSize;
  const size_t fromTail = std::min(tail.size(), out);
  if (fromTail > 0) {
    if (auto st = body(std::span<const uint8_t>(tail.data(), fromTail)); !st) return st;
  }
  const size_t fromPiece = out - fromTail;
  if (fromPiece > 0) {
    if (auto st = body(piece.first(fromPiece)); !st) return st;
  }
  tail.erase(tail.begin(), tail.begin() + static_cast<ptrdiff_t>(fromTail));
  tail.insert(tail.end(), piece.begin() + static_cast<ptrdiff_t>(fromPiece), piece.end());
  return {};
}

Status Unpacker::body(std::span<const uint8_t> piece) {
  bodyBytes_ += piece.size();
  if (!gzip_) {
    // A signed body is kept even when useless: the signature is checked before anything else.
    if (!useless_ || signed_) return data_.Write(piece);
    return {};
  }
  if (signed_) {
    if (!scratchSink_) {
      auto file = ScratchFile(scratchDirOf(stream_));
      if (!file) return fail(file.error());
      scratch_ = std::move(*file);
      scratchSink_.emplace(scratch_.get(), "compressed body");
    }
    if (auto st = scratchSink_->Write(piece); !st) return st;
  }
  if (inflater_ && !inflateStopped_) {
    auto st = inflater_->Update(piece);
    if (!st) {
      // A fault of the body waits for the checks that come before it; a failing output file
      // does not.
      if (!Is(st.error(), ErrMalformedPayload)) return st;
      inflateError_ = st.error();
      inflateStopped_ = true;
    } else if (inflater_->overflowed()) {
      inflateStopped_ = true;
    }
  }
  return {};
}

// A payload too short to have had a body past its head (and its trailer, when signed): it is
// all in memory, and Open itself decides.
Result<Unpacked> Unpacker::whole() {
  std::vector<uint8_t> all;
  all.reserve(head_.bytes.size() + tail_.bytes.size());
  all.insert(all.end(), head_.bytes.begin(), head_.bytes.end());
  all.insert(all.end(), tail_.bytes.begin(), tail_.bytes.end());
  struct WipeAll {
    std::vector<uint8_t>& v;
    ~WipeAll() { wipe(v.data(), v.size()); }
  } wipeAll{all};
  auto payload = Open(all, fingerprint_);
  if (!payload) return fail(payload.error());
  if (auto st = data_.Write(payload->Data); !st) return fail(st.error());
  wipe(payload->Data.data(), payload->Data.size());
  return Unpacked{std::move(payload->Name), payload->ModTime, payload->Size, payload->Compression,
                  std::move(payload->Signer)};
}

Status Unpacker::verify(const crypt::PublicIdentity& signer) {
  crypt::VerifyStream check(
      signer, fingerprint_,
      std::span<const uint8_t>(tail_.bytes).subspan(crypt::kPublicIdentitySize));
  const int raw = gzip_ ? scratch_.get() : dataFd_;
  auto read = twoReadings(stream_.Workers, [&](size_t which) -> Status {
    auto feed = [&](std::span<const uint8_t> piece) {
      which == 0 ? check.updateEd25519(piece) : check.updateMlDsa(piece);
    };
    feed(head_.bytes);
    WipedBuffer buffer(kPiece);
    return readAll(raw, bodyBytes_, "payload body", buffer, feed);
  });
  if (!read) return read;
  return check.finish();
}

Result<Unpacked> Unpacker::finish() {
  if (prefixError_) return fail(*prefixError_);
  if (bodyBytes_ == 0) return whole();

  // The payload went on past its head (and its trailer): Open's checks from its step 6 on.
  std::optional<crypt::PublicIdentity> signer;
  if (signed_) {
    auto identity = crypt::ParsePublicIdentityBytes(
        std::span<const uint8_t>(tail_.bytes).first(crypt::kPublicIdentitySize));
    if (!identity) return fail(identity.error());
    if (auto st = verify(*identity); !st) return fail(st.error());
    signer = std::move(*identity);
  }
  if (nameLength_ > kMaxNameLength) {
    return fail(malformed(fmt::format("name length {} exceeds {}", nameLength_, kMaxNameLength)));
  }
  if (bodyLength_ > kSizeCeiling || size_ > kSizeCeiling) {
    return fail(malformed(fmt::format("declared size exceeds the {} byte ceiling", kSizeCeiling)));
  }
  if (bodyLength_ != bodyBytes_) {
    return fail(
        malformed(fmt::format("body declares {} bytes, {} are present", bodyLength_, bodyBytes_)));
  }
  uint64_t recovered = bodyBytes_;
  if (gzip_) {
    if (inflateError_) return fail(*inflateError_);
    if (!inflater_->overflowed()) {
      if (auto st = inflater_->Finish(); !st) return fail(st.error());
    }
    if (inflater_->overflowed() || inflater_->produced() > size_) {
      return fail(ErrMalformedPayload,
                  fmt::format("compressed body expands past the declared {} bytes", size_));
    }
    recovered = inflater_->produced();
  }
  if (recovered != size_) {
    return fail(
        malformed(fmt::format("recovered {} bytes, metadata declares {}", recovered, size_)));
  }
  const auto* rawName = reinterpret_cast<const char*>(head_.bytes.data() + kPrefixSize);
  Unpacked out;
  out.Name = SanitiseName(std::string_view(rawName, nameLength_));
  out.ModTime = Time(std::chrono::seconds(
      static_cast<int64_t>(loadBe64(head_.bytes.data() + kPrefixSize + nameLength_))));
  out.Size = size_;
  out.Compression = gzip_ ? Compression::Gzip : Compression::Stored;
  out.Signer = std::move(signer);
  return out;
}

}  // namespace

Result<Unpacked> OpenTo(ByteSource& in,
                        std::span<const uint8_t, crypt::kFingerprintSize> recipientFingerprint,
                        int dataFd, const StreamOptions& stream) {
  Unpacker unpacker(recipientFingerprint, dataFd, stream);
  WipedBuffer buffer(kPiece);
  while (true) {
    auto n = in.Read(buffer.bytes);
    if (!n) return fail(n.error());
    if (*n == 0) break;
    // Only a failing output or scratch file stops the reading early: faults of the payload
    // wait until the source has ended well.
    if (auto st = unpacker.consume(std::span<const uint8_t>(buffer.bytes.data(), *n)); !st) {
      return fail(st.error());
    }
  }
  return unpacker.finish();
}

}  // namespace morvantile::container
