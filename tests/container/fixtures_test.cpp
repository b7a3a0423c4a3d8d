// Containers sealed by an earlier build open by the whole-buffer and the streaming path alike,
// and containers sealed by the streaming path open by the whole-buffer one: the format has not
// moved by a byte.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <string>

#include "common/io.h"
#include "container/payload.h"
#include "container/payload_stream.h"
#include "crypt/identity.h"
#include "crypt/stream.h"
#include "crypt/streaming.h"
#include "support/support.h"

namespace morvantile::container {
namespace {

using Bytes = std::vector<uint8_t>;

// The fixture containers, their key files and their plaintexts all live in this folder, under the
// path given at build time by MORVANTILE_FIXTURES_DIR.
const std::filesystem::path kDir = std::filesystem::path(MORVANTILE_FIXTURES_DIR) / "containers";
// The pass-* fixtures were sealed with this passphrase, and the second test reseals them with it.
constexpr std::string_view kPassphrase = "fixture passphrase 1";
// Every fixture payload records this modification time, and the resealed ones are given it too.
const Time kModTime{std::chrono::seconds(1614834367)};  // 2021-03-04 05:06:07 UTC

// Views the string's characters as bytes without copying, so the span lives only as long as the
// characters it points at.
std::span<const uint8_t> bytesOf(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Parses each key file at most once and keeps it for the rest of the run. The returned reference
// stays valid because std::map never moves its elements when others are added.
const crypt::PrivateIdentity& identity(const char* file) {
  static std::map<std::string, crypt::PrivateIdentity> cache;
  auto it = cache.find(file);
  if (it == cache.end()) {
    auto parsed = crypt::ParsePrivateIdentity(morvantile::testing::readText(kDir / file));
    EXPECT_TRUE(parsed);
    it = cache.emplace(file, std::move(*parsed)).first;
  }
  return it->second;
}

// One fixture: the sealed file, the plaintext it must yield (also its stored name), whether it is
// sealed to recipient.mrvtkey rather than to the passphrase, whether signer.mrvtkey signed it, its
// compression, and the chunk size used when it is sealed anew.
struct Fixture {
  const char* container;
  const char* plaintext;
  bool hybrid;
  bool signedBy;
  Compression compression;
  uint32_t chunkSize;
};

const Fixture kFixtures[] = {
    {"pass-gzip.mrvt", "text.txt", false, false, Compression::Gzip, 1024},
    {"pass-stored.mrvt", "random.bin", false, false, Compression::Stored, 1024},
    {"pass-empty.mrvt", "empty.bin", false, false, Compression::Stored, 65536},
    {"pass-stored-signed.mrvt", "random.bin", false, true, Compression::Stored, 1024},
    {"hybrid-gzip-signed.mrvt", "text.txt", true, true, Compression::Gzip, 1024},
    {"hybrid-stored.mrvt", "random.bin", true, false, Compression::Stored, 65536},
};

// Hybrid payloads are opened against the recipient's fingerprint and passphrase ones against a
// default-constructed fingerprint. The second test packs with this same value.
crypt::Fingerprint openingFingerprint(bool hybrid) {
  return hybrid ? identity("recipient.mrvtkey").Public().Fingerprint() : crypt::Fingerprint{};
}

// The whole-buffer path: crypt::Open, then Open.
Result<Payload> openWhole(const Bytes& sealed, bool hybrid) {
  auto plain = hybrid ? crypt::Open(sealed, {}, &identity("recipient.mrvtkey"))
                      : crypt::Open(sealed, bytesOf(kPassphrase), nullptr);
  if (!plain) return fail(plain.error());
  return Open(*plain, openingFingerprint(hybrid));
}

// The streaming path: from the file through the opener and the unpacker into a file.
struct Streamed {
  Unpacked meta;
  Bytes data;
};
// Runs Begin, then Unlock, then OpenTo on the unlocked reader. The output is committed and read
// back while the temporary folder still exists.
Result<Streamed> openStreaming(const std::filesystem::path& path, bool hybrid) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  EXPECT_TRUE(fd);
  FileSource source(fd.get(), path.string());
  auto reader = crypt::OpenReader::Begin(source);
  if (!reader) return fail(reader.error());
  auto unlocked = hybrid ? (*reader)->Unlock({}, &identity("recipient.mrvtkey"))
                         : (*reader)->Unlock(bytesOf(kPassphrase), nullptr);
  if (!unlocked) return fail(unlocked.error());
  morvantile::testing::TempDir dir;
  auto out = PendingFile::Create((dir / "out.bin").string(), 0600);
  EXPECT_TRUE(out);
  auto meta = OpenTo(**reader, openingFingerprint(hybrid), out->fd());
  if (!meta) return fail(meta.error());
  EXPECT_TRUE(out->Commit(false));
  return Streamed{std::move(*meta), morvantile::testing::readBytes(dir / "out.bin")};
}

TEST(Fixtures, EarlierContainersOpenBothWays) {
  for (const Fixture& f : kFixtures) {
    SCOPED_TRACE(f.container);
    const Bytes plain = morvantile::testing::readBytes(kDir / f.plaintext);
    const Bytes sealed = morvantile::testing::readBytes(kDir / f.container);
    auto whole = openWhole(sealed, f.hybrid);
    ASSERT_TRUE(whole) << whole.error().text();
    EXPECT_TRUE(whole->Data == plain);
    EXPECT_EQ(whole->Name, f.plaintext);
    EXPECT_EQ(whole->ModTime, kModTime);
    EXPECT_EQ(whole->Compression, f.compression);
    auto streamed = openStreaming(kDir / f.container, f.hybrid);
    ASSERT_TRUE(streamed) << streamed.error().text();
    EXPECT_TRUE(streamed->data == plain);
    EXPECT_EQ(streamed->meta.Name, f.plaintext);
    EXPECT_EQ(streamed->meta.ModTime, kModTime);
    EXPECT_EQ(streamed->meta.Compression, f.compression);
    EXPECT_EQ(streamed->meta.Size, plain.size());
    // Both paths must agree on the signer: it is present exactly for the signed fixtures, and then
    // it carries signer.mrvtkey's fingerprint.
    for (const auto& signer : {whole->Signer, streamed->meta.Signer}) {
      ASSERT_EQ(signer.has_value(), f.signedBy);
      if (signer) {
        EXPECT_EQ(signer->Fingerprint(), identity("signer.mrvtkey").Public().Fingerprint());
      }
    }
  }
}

TEST(Fixtures, NewContainersOpenByTheWholeBufferPath) {
  for (const Fixture& f : kFixtures) {
    SCOPED_TRACE(f.container);
    morvantile::testing::TempDir dir;
    const auto input = kDir / f.plaintext;
    UniqueFd in(::open(input.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(in);
    crypt::SealOptions seal;
    // Hybrid fixtures are resealed to the recipient's public key, and the others to the passphrase
    // with fixed KDF parameters.
    if (f.hybrid) {
      seal.Recipient = identity("recipient.mrvtkey").Public();
    } else {
      seal.Passphrase = bytesOf(kPassphrase);
      seal.KDF = crypt::KDFParams{1, 8192, 1};
    }
    // Reuses each fixture's chunk size, so both 1024 and 65536 get written.
    seal.ChunkSize = f.chunkSize;
    auto out = PendingFile::Create((dir / "new.mrvt").string(), 0600);
    ASSERT_TRUE(out);
    FileSink sink(out->fd(), "new.mrvt");
    auto writer = crypt::SealWriter::New(seal, sink);
    ASSERT_TRUE(writer);
    Metadata meta;
    meta.Name = f.plaintext;
    meta.ModTime = kModTime;
    meta.Compression = f.compression;
    PackOptions pack;
    if (f.signedBy) pack.Signer = &identity("signer.mrvtkey");
    pack.RecipientFingerprint = openingFingerprint(f.hybrid);
    auto packed = PackFile(in.get(), input.string(), meta, pack, **writer);
    ASSERT_TRUE(packed) << packed.error().text();
    EXPECT_EQ(packed->Compression, f.compression);
    // The writer is finished before the file is committed, so the committed file holds the
    // complete sealed stream.
    ASSERT_TRUE((*writer)->Finish());
    ASSERT_TRUE(out->Commit(false));

    const Bytes sealed = morvantile::testing::readBytes(dir / "new.mrvt");
    auto whole = openWhole(sealed, f.hybrid);
    ASSERT_TRUE(whole) << whole.error().text();
    // The resealed container must yield the input file byte for byte, and the streaming path must
    // agree with the whole-buffer one.
    EXPECT_TRUE(whole->Data == morvantile::testing::readBytes(input));
    EXPECT_EQ(whole->Signer.has_value(), f.signedBy);
    auto streamed = openStreaming(dir / "new.mrvt", f.hybrid);
    ASSERT_TRUE(streamed) << streamed.error().text();
    EXPECT_TRUE(streamed->data == whole->Data);
  }
}

}  // namespace
}  // namespace morvantile::container
