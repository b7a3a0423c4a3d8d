#include "app/sealing.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "app/identities.h"
#include "common/files.h"
#include "common/oserror.h"
#include "common/text.h"
#include "crypt/stream.h"

namespace morvantile::app {
namespace {

Result<SecretBytes> ask(const PassphraseProvider& provider, PassphraseRequest::For purpose) {
  if (!provider) return fail(Error::plain("no passphrase supplied"));
  return provider(PassphraseRequest{purpose, {}});
}

}  // namespace

Result<Sealed> SealFile(const SealRequest& request) {
  auto data = ReadInput(request.input, request.ceiling);
  if (!data) return fail(data.error());
  struct stat st {};
  if (::stat(request.input.c_str(), &st) != 0) return fail(pathError("stat", request.input, errno));

  container::Metadata meta;
  meta.Name = request.name.empty() ? std::string(baseName(request.input)) : request.name;
  meta.ModTime = request.keepModTime ? container::Time(std::chrono::seconds(st.st_mtim.tv_sec))
                                     : container::kZeroTime;
  meta.Compression =
      request.noCompress ? container::Compression::Stored : container::Compression::Gzip;

  crypt::SealOptions sealOptions;
  container::PackOptions packOptions;
  SecretBytes passphrase;
  if (!request.to.empty()) {
    auto recipient = ResolveRecipient(request.to);
    if (!recipient) return fail(recipient.error());
    packOptions.RecipientFingerprint = recipient->Fingerprint();
    if (request.onRecipient) request.onRecipient(*recipient);
    sealOptions.Recipient = std::move(*recipient);
  } else {
    auto p = ask(request.passphrase, PassphraseRequest::For::Sealing);
    if (!p) return fail(p.error());
    passphrase = std::move(*p);
    sealOptions.Passphrase = passphrase.span();
    sealOptions.KDF = request.kdf;
  }

  std::optional<crypt::PrivateIdentity> signer;
  if (!request.sign.empty()) {
    auto id = ResolveIdentity(request.sign, request.passphrase);
    if (!id) return fail(id.error());
    signer.emplace(std::move(*id));
    packOptions.Signer = &*signer;
  }

  auto packed = container::PackWith(*data, meta, packOptions);
  wipe(std::span<uint8_t>(*data));
  if (!packed) return fail(packed.error());
  sealOptions.ChunkSize = request.chunkSize;
  auto sealed = crypt::Seal(*packed, sealOptions);
  wipe(std::span<uint8_t>(*packed));
  if (!sealed) return fail(sealed.error());
  return Sealed{std::move(*sealed), static_cast<int64_t>(data->size())};
}

Result<container::Payload> OpenContainer(std::span<const uint8_t> sealed,
                                         const OpenRequest& request) {
  auto parsed = crypt::ParseHeader(sealed);
  if (!parsed) return fail(parsed.error());

  std::optional<crypt::PrivateIdentity> identity;
  SecretBytes passphrase;
  crypt::Fingerprint fingerprint{};
  if (parsed->header.Mode == crypt::ModeHybrid) {
    auto id = ResolveIdentity(request.identity, request.passphrase);
    if (!id) return fail(id.error());
    fingerprint = id->Public().Fingerprint();
    identity.emplace(std::move(*id));
  } else {
    auto p = ask(request.passphrase, PassphraseRequest::For::Opening);
    if (!p) return fail(p.error());
    passphrase = std::move(*p);
  }

  auto plain = crypt::Open(sealed, passphrase.span(), identity ? &*identity : nullptr);
  if (!plain) return fail(plain.error());
  auto payload = container::Open(*plain, fingerprint);
  wipe(std::span<uint8_t>(*plain));
  if (!payload) return fail(payload.error());
  if (auto st = CheckSigner(request.from, request.requireSignature, payload->Signer); !st)
    return fail(st.error());
  return payload;
}

int64_t sealOverhead(int64_t packedSize) {
  int64_t chunks = (packedSize + 65535) / 65536;
  return 56 + 20 * std::max<int64_t>(1, chunks);
}

Result<SizeEstimate> EstimateSealedSize(const std::string& path, bool noCompress,
                                        int64_t ceiling) {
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
