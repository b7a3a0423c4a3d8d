/*
 * Turns a file into a sealed container and back, joining packing (container) to encryption
 * (crypt). Sealing first builds a Preparation from the request: metadata, then a recipient or a
 * passphrase, then an optional signer. It then either packs and seals the whole input in memory
 * (SealFile) or streams it through a SealWriter into a sink (SealInto, which SealFileTo and
 * SealToScratch wrap). Opening reads the header to learn the mode, gets Keys for that mode through
 * keysFor, decrypts, unpacks and checks the signer against the request; the streaming paths share
 * unlock for the first steps. Plaintext buffers are wiped as soon as the next stage returns.
 */
#include "app/sealing.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "app/identities.h"
#include "common/files.h"
#include "common/io.h"
#include "common/oserror.h"
#include "common/text.h"
#include "common/units.h"
#include "container/payload_stream.h"
#include "crypt/stream.h"
#include "crypt/streaming.h"

namespace morvantile::app {
namespace {

// Wraps the provider so that a missing one fails with a plain error instead of being called; the
// request carries only the purpose, with its second member left default-constructed.
Result<SecretBytes> ask(const PassphraseProvider& provider, PassphraseRequest::For purpose) {
  if (!provider) return fail(Error::plain("no passphrase supplied"));
  return provider(PassphraseRequest{purpose, {}});
}

}  // namespace

namespace {

// What sealing needs besides the data, resolved from the request: keys, passphrase and signer
// held for as long as the options borrow them.
struct Preparation {
  crypt::SealOptions seal;
  container::PackOptions pack;
  container::Metadata meta;
  // seal.Passphrase is a span over these bytes, so this member must stay alive and unchanged for
  // as long as seal is used.
  SecretBytes passphrase;
  // Kept in an optional inside the struct so that the address pack.Signer takes stays fixed while
  // the Preparation lives.
  std::optional<crypt::PrivateIdentity> signer;
};

// Fills out from the request: name, modification time and compression go to meta; a non-empty `to`
// selects recipient mode, otherwise the passphrase is asked for; a non-empty `sign` adds a signer.
// It stops at the first failure and leaves out partly filled.
Status prepare(const SealRequest& request, const struct stat& st, Preparation& out) {
  // An empty request name falls back to the input's last element, e.g. input "/tmp/a/report.pdf"
  // stores "report.pdf".
  out.meta.Name = request.name.empty() ? std::string(baseName(request.input)) : request.name;
  // Only whole seconds of st_mtim are kept. keepModTime false stores kZeroTime, which OpenFileTo
  // takes as "set no time".
  out.meta.ModTime = request.keepModTime ? container::Time(std::chrono::seconds(st.st_mtim.tv_sec))
                                         : container::kZeroTime;
  out.meta.Compression =
      request.noCompress ? container::Compression::Stored : container::Compression::Gzip;
  if (!request.to.empty()) {
    auto recipient = ResolveRecipient(request.to);
    if (!recipient) return fail(recipient.error());
    // The fingerprint is copied into the pack options before the recipient is moved into seal
    // below.
    out.pack.RecipientFingerprint = recipient->Fingerprint();
    // The callback runs once the recipient is resolved, before any signer passphrase is asked for
    // and before anything is packed.
    if (request.onRecipient) request.onRecipient(*recipient);
    out.seal.Recipient = std::move(*recipient);
  } else {
    // Recipient and passphrase modes exclude each other: the passphrase is asked for only when no
    // recipient was named.
    auto p = ask(request.passphrase, PassphraseRequest::For::Sealing);
    if (!p) return fail(p.error());
    out.passphrase = std::move(*p);
    // Points into out.passphrase, which is why the bytes are moved there first.
    out.seal.Passphrase = out.passphrase.span();
    out.seal.KDF = request.kdf;
  }
  if (!request.sign.empty()) {
    // The same provider answers a locked signer's passphrase, so in passphrase mode with a locked
    // signer it is asked twice.
    auto id = ResolveIdentity(request.sign, request.passphrase);
    if (!id) return fail(id.error());
    out.signer.emplace(std::move(*id));
    // pack.Signer borrows the identity held in out.signer, so it is valid only while out lives.
    out.pack.Signer = &*out.signer;
  }
  out.seal.ChunkSize = request.chunkSize;
  return {};
}

// What opening a container of `mode` needs: the identity and its fingerprint, or the passphrase.
struct Keys {
  std::optional<crypt::PrivateIdentity> identity;
  SecretBytes passphrase;
  crypt::Fingerprint fingerprint{};
};

// Hybrid mode resolves the private identity and records its public fingerprint for the later
// unpacking. Any other mode only asks for the passphrase and leaves identity empty and fingerprint
// value-initialized, so request.identity is ignored there.
Status keysFor(crypt::Mode mode, const OpenRequest& request, Keys& keys) {
  if (mode == crypt::ModeHybrid) {
    auto id = ResolveIdentity(request.identity, request.passphrase);
    if (!id) return fail(id.error());
    keys.fingerprint = id->Public().Fingerprint();
    keys.identity.emplace(std::move(*id));
    return {};
  }
  auto p = ask(request.passphrase, PassphraseRequest::For::Opening);
  if (!p) return fail(p.error());
  keys.passphrase = std::move(*p);
  return {};
}

}  // namespace

// Reads the whole input (up to ceiling) into memory, packs it, then seals the packed bytes. Each
// intermediate buffer is wiped right after the step that reads it returns and before that step's
// result is checked, so a failed step still leads to the wipe.
Result<Sealed> SealFile(const SealRequest& request) {
  auto data = ReadInput(request.input, request.ceiling);
  if (!data) return fail(data.error());
  struct stat st {};
  // The stat comes after the read; prepare uses it only for the modification time.
  if (::stat(request.input.c_str(), &st) != 0) return fail(pathError("stat", request.input, errno));
  Preparation prep;
  if (auto ok = prepare(request, st, prep); !ok) return fail(ok.error());
  auto packed = container::PackWith(*data, prep.meta, prep.pack);
  wipe(std::span<uint8_t>(*data));
  if (!packed) return fail(packed.error());
  auto sealed = crypt::Seal(*packed, prep.seal);
  wipe(std::span<uint8_t>(*packed));
  if (!sealed) return fail(sealed.error());
  // wipe works through a span, so it overwrites the bytes without shrinking the vector, and
  // data->size() is still the input length.
  return Sealed{std::move(*sealed), static_cast<int64_t>(data->size())};
}

// Regular files are streamed: PackFile packs the input as it reads it and feeds a SealWriter that
// writes sealed chunks to sink. Anything else, such as a pipe, falls back to SealFile and a single
// write of the whole container.
Result<SealedFile> SealInto(const SealRequest& request, int fd, const std::string& name,
                            const std::string& scratchDir) {
  struct stat st {};
  if (::stat(request.input.c_str(), &st) != 0) return fail(pathError("stat", request.input, errno));
  FileSink sink(fd, name);
  // The fallback path stats and reads the input again inside SealFile.
  if (!S_ISREG(st.st_mode)) {
    auto sealed = SealFile(request);
    if (!sealed) return fail(sealed.error());
    if (auto written = sink.Write(sealed->container); !written) return fail(written.error());
    return SealedFile{sealed->inputLength, static_cast<int64_t>(sealed->container.size())};
  }
  // The size is checked from st_size before anything is opened, e.g. a 3 GiB file against a 2 GiB
  // ceiling fails here with both sizes in readable form.
  if (st.st_size > request.ceiling) {
    return fail(Error::plain(
        fmt::format("{} is {}, above the {} ceiling this build reads into memory", request.input,
                    humanBytes(st.st_size), humanBytes(request.ceiling))));
  }
  UniqueFd in(::open(request.input.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return fail(pathError("open", request.input, errno));
  Preparation prep;
  // prepare runs after stat, the size check and open, so a missing or unreadable input fails
  // before any passphrase is asked for.
  if (auto ok = prepare(request, st, prep); !ok) return fail(ok.error());

  auto writer = crypt::SealWriter::New(prep.seal, sink);
  if (!writer) return fail(writer.error());
  container::StreamOptions stream;
  stream.ScratchDir = scratchDir;
  auto packed =
      container::PackFile(in.get(), request.input, prep.meta, prep.pack, **writer, stream);
  if (!packed) return fail(packed.error());
  // Finish runs only after PackFile succeeded. Written() is read after it, so the reported length
  // includes what Finish wrote.
  if (auto st2 = (*writer)->Finish(); !st2) return fail(st2.error());
  // packed->Size is reported as the input length and the sink's byte count as the container
  // length.
  return SealedFile{static_cast<int64_t>(packed->Size), static_cast<int64_t>(sink.Written())};
}

Result<SealedFile> SealFileTo(const SealRequest& request, OutputFile& out) {
  // Compression's scratch files go into the output's own directory.
  return SealInto(request, out.fd(), out.path(), dirPart(out.path()));
}

Result<SealedScratch> SealToScratch(const SealRequest& request, const std::string& dir) {
  auto scratch = ScratchFile(dir);
  if (!scratch) return fail(scratch.error());
  auto sealed = SealInto(request, scratch->get(), "the sealed container", dir);
  if (!sealed) return fail(sealed.error());
  // The writes advanced the file offset; rewinding lets the caller read the container from its
  // first byte.
  if (::lseek(scratch->get(), 0, SEEK_SET) != 0)
    return fail(systemError("rewind the sealed container", errno));
  return SealedScratch{std::move(*scratch), sealed->inputLength, sealed->sealedLength};
}

// Only the header is parsed first, to learn the mode so that keysFor asks for the right secret.
// The whole container is then decrypted in memory and unpacked, and the decrypted buffer is wiped
// right after container::Open returns, whether or not it succeeded.
Result<container::Payload> OpenContainer(std::span<const uint8_t> sealed,
                                         const OpenRequest& request) {
  auto parsed = crypt::ParseHeader(sealed);
  if (!parsed) return fail(parsed.error());

  Keys keys;
  if (auto got = keysFor(parsed->header.Mode, request, keys); !got) return fail(got.error());
  auto plain =
      crypt::Open(sealed, keys.passphrase.span(), keys.identity ? &*keys.identity : nullptr);
  if (!plain) return fail(plain.error());
  auto payload = container::Open(*plain, keys.fingerprint);
  wipe(std::span<uint8_t>(*plain));
  if (!payload) return fail(payload.error());
  // The signer demanded by the request is checked only after container::Open has succeeded on the
  // payload.
  if (auto st = CheckSigner(request.from, request.requireSignature, payload->Signer); !st)
    return fail(st.error());
  return payload;
}

namespace {

// A container's reader, unlocked with the keys the request leads to.
struct Unlocked {
  std::unique_ptr<crypt::OpenReader> reader;
  Keys keys;
};

// Begin reads the container's start from source, which gives the mode. Keys for that mode are then
// gathered and the reader unlocked. The Keys travel with the reader because OpenTo still needs the
// fingerprint.
Result<Unlocked> unlock(ByteSource& source, const OpenRequest& request) {
  auto reader = crypt::OpenReader::Begin(source);
  if (!reader) return fail(reader.error());
  Unlocked out{std::move(*reader), {}};
  if (auto got = keysFor(out.reader->header().Mode, request, out.keys); !got)
    return fail(got.error());
  if (auto unlocked = out.reader->Unlock(out.keys.passphrase.span(),
                                         out.keys.identity ? &*out.keys.identity : nullptr);
      !unlocked) {
    return fail(unlocked.error());
  }
  return out;
}

}  // namespace

Result<OpenedFile> OpenFileTo(const std::string& input, const OpenRequest& request,
                              const std::string& output, bool force) {
  struct stat st {};
  if (::stat(input.c_str(), &st) != 0) return fail(pathError("stat", input, errno));
  // A directory fails here with a readable message before any key is asked for.
  if (S_ISDIR(st.st_mode)) return fail(Error::plain(fmt::format("{} is a directory", input)));
  UniqueFd fd(::open(input.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail(pathError("open", input, errno));
  return OpenFileTo(fd.get(), input, request, output, force);
}

// Keys are gathered before the output is created, so a wrong passphrase or identity creates no
// output file.
Result<OpenedFile> OpenFileTo(int containerFd, const std::string& containerName,
                              const OpenRequest& request, const std::string& output, bool force) {
  FileSource source(containerFd, containerName);
  auto unlocked = unlock(source, request);
  if (!unlocked) return fail(unlocked.error());

  // The data's name is only known from the payload: an explicit output is refused at once when
  // it exists, the stored name when the file is complete.
  auto out = output.empty() ? OutputFile::Create("./recovered", true, kOwnerOnly)
                            : OutputFile::Create(output, force, kOwnerOnly);
  if (!out) return fail(out.error());
  container::StreamOptions stream;
  // Scratch copies go into the output's directory, so they sit on the same file system.
  stream.ScratchDir = dirPart(out->path());
  auto unpacked =
      container::OpenTo(*unlocked->reader, unlocked->keys.fingerprint, out->fd(), stream);
  if (!unpacked) return fail(unpacked.error());
  if (auto checked = CheckSigner(request.from, request.requireSignature, unpacked->Signer);
      !checked)
    return fail(checked.error());
  // With no explicit output, the file created as "./recovered" takes the payload's stored name
  // here, only after every check has passed.
  if (output.empty()) out->Rename(unpacked->Name, force);
  if (unpacked->ModTime != container::kZeroTime) {
    struct timespec times[2];
    // The stored time is whole seconds since the epoch; access and modification times both get it.
    times[0].tv_sec = static_cast<time_t>(unpacked->ModTime.time_since_epoch().count());
    times[0].tv_nsec = 0;
    times[1] = times[0];
    (void)::futimens(out->fd(), times);  // a failure leaves the time of writing
  }
  // Commit comes last, after every check and the rename.
  if (auto committed = out->Commit(); !committed) return fail(committed.error());
  return OpenedFile{output.empty() ? unpacked->Name : output, unpacked->Size,
                    std::move(unpacked->Signer)};
}

// Runs the same unlock, OpenTo and signer check as OpenFileTo, but writes straight to dataFd with
// no naming, time setting or commit.
Result<container::Unpacked> OpenInto(int containerFd, const std::string& containerName,
                                     const OpenRequest& request, int dataFd,
                                     const std::string& scratchDir) {
  FileSource source(containerFd, containerName);
  auto unlocked = unlock(source, request);
  if (!unlocked) return fail(unlocked.error());
  container::StreamOptions stream;
  stream.ScratchDir = scratchDir;
  auto unpacked = container::OpenTo(*unlocked->reader, unlocked->keys.fingerprint, dataFd, stream);
  if (!unpacked) return fail(unpacked.error());
  if (auto checked = CheckSigner(request.from, request.requireSignature, unpacked->Signer);
      !checked)
    return fail(checked.error());
  return unpacked;
}

// The overhead is the sealed size minus the packed size, e.g. if SealedSize(1000) were 1100 the
// result would be 100. The cast to uint64_t expects a size that is not negative.
int64_t sealOverhead(int64_t packedSize) {
  const auto size = static_cast<uint64_t>(packedSize);
  return static_cast<int64_t>(crypt::SealedSize(size) - size);
}

// Packs in memory with name and compression only, with no signer, recipient or time, then adds the
// passphrase-mode overhead. An input above ceiling fails just as ReadInput fails for sealing.
Result<SizeEstimate> EstimateSealedSize(const std::string& path, bool noCompress, int64_t ceiling) {
  auto data = ReadInput(path, ceiling);
  if (!data) return fail(data.error());
  container::Metadata meta;
  meta.Name = std::string(baseName(path));
  meta.Compression = noCompress ? container::Compression::Stored : container::Compression::Gzip;
  auto packed = container::Pack(*data, meta);
  if (!packed) return fail(packed.error());
  auto packedSize = static_cast<int64_t>(packed->size());
  return SizeEstimate{static_cast<int64_t>(data->size()), packedSize + sealOverhead(packedSize)};
}

}  // namespace morvantile::app
