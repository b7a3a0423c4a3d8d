/*
 * Builds and checks the hybrid signature over the framed message M, either in one call with the
 * whole message in memory (signedMessage, Sign, Verify) or in pieces through SignStream and
 * VerifyStream. Every path puts the same framing (label, the signer's public form, the recipient)
 * before the caller's message, so the streamed and one-call results agree. SignStream needs two
 * readings of the message: the first feeds the Ed25519 nonce hash and the ML-DSA message hasher,
 * beginSecond closes that reading and makes the ML-DSA half, and the second feeds the Ed25519
 * challenge until finish. VerifyStream needs one reading and decides everything in finish.
 */
#include "crypt/sign.h"

#include <fmt/format.h>

#include <algorithm>

#include "crypt/ed25519_stream.h"
#include "crypt/identity_keys.h"
#include "crypt/primitives.h"

namespace morvantile::crypt {

namespace {

// Views the label's characters as bytes without copying; the same bytes open M and serve as the
// ML-DSA context string.
std::span<const uint8_t> labelBytes() {
  return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(kSignatureLabel.data()),
                                  kSignatureLabel.size());
}

}  // namespace

std::vector<uint8_t> signedMessage(const PublicIdentity& signer,
                                   std::span<const uint8_t, kFingerprintSize> recipient,
                                   std::span<const uint8_t> message) {
  // Sized exactly once for the four parts, so the chained copies below fill it with no gap and no
  // growth.
  std::vector<uint8_t> m(kSignatureLabel.size() + kPublicIdentitySize + kFingerprintSize +
                         message.size());
  const auto label = labelBytes();
  // Each std::copy returns the position just past what it wrote, which is where the next part
  // starts.
  auto at = std::copy(label.begin(), label.end(), m.begin());
  at = std::copy(signer.Bytes().begin(), signer.Bytes().end(), at);
  at = std::copy(recipient.begin(), recipient.end(), at);
  std::copy(message.begin(), message.end(), at);
  return m;
}

Result<SignatureBlock> Sign(std::span<const uint8_t> message, const PrivateIdentity* signer,
                            std::span<const uint8_t, kFingerprintSize> recipient) {
  // A null signer fails before any key or buffer is touched.
  if (signer == nullptr) return fail(Error::plain("crypt: signing needs a private identity"));
  const std::vector<uint8_t> m = signedMessage(signer->Public(), recipient, message);
  const PrivateKeys& keys = signer->keys();
  SignatureBlock block{};
  // The Ed25519 half takes the first kEd25519SignatureSize bytes of the block; the ML-DSA half
  // fills the rest.
  const auto ed = ed25519Sign(keys.ed25519, m);
  std::copy(ed.begin(), ed.end(), block.begin());
  // ML-DSA signs the same M and also takes the label as its context, so the label binds the ML-DSA
  // half twice.
  auto dsa = mldsa::sign(keys.mldsa, m, labelBytes());
  if (!dsa) return fail(Error::wrap("crypt: ML-DSA signing", dsa.error()));
  std::copy(dsa->begin(), dsa->end(), block.begin() + kEd25519SignatureSize);
  return block;
}

Status Verify(std::span<const uint8_t> message, const PublicIdentity& signer,
              std::span<const uint8_t, kFingerprintSize> recipient,
              std::span<const uint8_t> block) {
  // Checked first because first() and subspan() below rely on the block having exactly this
  // length.
  if (block.size() != kSignatureBlockSize) {
    return fail(ErrBadSignature, fmt::format("signature block is {} bytes, expected {}",
                                             block.size(), kSignatureBlockSize));
  }
  const std::vector<uint8_t> m = signedMessage(signer, recipient, message);
  const PublicKeys& keys = signer.keys();
  // Ed25519 is checked before ML-DSA, so when both halves are bad the error names the Ed25519
  // half; VerifyStream::finish keeps this order.
  if (!ed25519Verify(keys.ed25519, m, block.first(kEd25519SignatureSize))) {
    return fail(ErrBadSignature, "Ed25519 half");
  }
  if (!mldsa::verify(keys.mldsa, m, labelBytes(), block.subspan(kEd25519SignatureSize))) {
    return fail(ErrBadSignature, "ML-DSA half");
  }
  return {};
}

namespace {

// label ‖ signer's public form ‖ recipient: what precedes the caller's message in M.
void feedFraming(const PublicIdentity& signer, std::span<const uint8_t, kFingerprintSize> recipient,
                 auto&& feed) {
  // The order must match signedMessage's, or streamed signatures would cover a different M.
  feed(labelBytes());
  feed(std::span<const uint8_t>(signer.Bytes()));
  feed(std::span<const uint8_t>(recipient));
}

}  // namespace

Result<std::unique_ptr<SignStream>> SignStream::New(
    const PrivateIdentity* signer, std::span<const uint8_t, kFingerprintSize> recipient) {
  if (signer == nullptr) return fail(Error::plain("crypt: signing needs a private identity"));
  // Built with new because the constructor is private.
  std::unique_ptr<SignStream> s(new SignStream());
  s->signer_ = signer;
  // The recipient is copied because beginSecond feeds it again after the caller's span may be
  // gone.
  std::copy(recipient.begin(), recipient.end(), s->recipient_.begin());
  const PrivateKeys& keys = signer->keys();
  s->ed_ = std::make_unique<Ed25519StreamSigner>(keys.ed25519);
  auto hasher = mldsa::MessageHasher::New(keys.mldsa.publicKey().hash(), labelBytes());
  if (!hasher) return fail(Error::wrap("crypt: ML-DSA signing", hasher.error()));
  s->mu_ = std::make_unique<mldsa::MessageHasher>(std::move(*hasher));
  // The framing goes into both first-reading hashes here, so callers feed only their own message.
  feedFraming(signer->Public(), recipient, [&](std::span<const uint8_t> part) {
    s->ed_->nonceUpdate(part);
    s->mu_->update(part);
  });
  return s;
}

SignStream::~SignStream() = default;

// The two first-reading methods touch separate objects, which is what lets them run on two threads
// at once.
void SignStream::firstEd25519(std::span<const uint8_t> piece) {
  ed_->nonceUpdate(piece);
}

void SignStream::firstMlDsa(std::span<const uint8_t> piece) {
  mu_->update(piece);
}

Status SignStream::beginSecond() {
  // The second reading covers M again from its start, so the framing is fed to the challenge
  // before any caller piece.
  ed_->beginChallenge();
  feedFraming(signer_->Public(), recipient_,
              [&](std::span<const uint8_t> part) { ed_->challengeUpdate(part); });
  // Closes the ML-DSA hasher; its half is signed now, before the second reading, and kept in dsa_
  // until finish.
  const auto mu = mu_->final();
  auto dsa = mldsa::signMu(signer_->keys().mldsa, mu);
  if (!dsa) return fail(Error::wrap("crypt: ML-DSA signing", dsa.error()));
  dsa_ = *dsa;
  return {};
}

void SignStream::second(std::span<const uint8_t> piece) {
  ed_->challengeUpdate(piece);
}

SignatureBlock SignStream::finish() {
  SignatureBlock block{};
  const auto ed = ed_->final();
  std::copy(ed.begin(), ed.end(), block.begin());
  std::copy(dsa_.begin(), dsa_.end(), block.begin() + kEd25519SignatureSize);
  return block;
}

// The block is copied, so the caller's buffer need not outlive the stream.
VerifyStream::VerifyStream(const PublicIdentity& signer,
                           std::span<const uint8_t, kFingerprintSize> recipient,
                           std::span<const uint8_t> block)
    : signer_(signer), block_(block.begin(), block.end()) {
  const PublicKeys& keys = signer.keys();
  // At most kEd25519SignatureSize bytes are handed over, so a short block is never read past; its
  // wrong length is reported only by finish, in Verify's order.
  ed_ = std::make_unique<Ed25519StreamVerifier>(
      keys.ed25519,
      std::span<const uint8_t>(block_).first(std::min(block_.size(), kEd25519SignatureSize)));
  // The label is 31 bytes, within ML-DSA's context limit, so this cannot fail.
  mu_ = std::make_unique<mldsa::MessageHasher>(
      *mldsa::MessageHasher::New(keys.mldsa.hash(), labelBytes()));
  // Framing goes into both hashes, so update feeds only the caller's message.
  feedFraming(signer, recipient, [&](std::span<const uint8_t> part) {
    ed_->update(part);
    mu_->update(part);
  });
}

VerifyStream::~VerifyStream() = default;

void VerifyStream::updateEd25519(std::span<const uint8_t> piece) {
  ed_->update(piece);
}

void VerifyStream::updateMlDsa(std::span<const uint8_t> piece) {
  mu_->update(piece);
}

Status VerifyStream::finish() {
  // A block of the wrong size still absorbs every piece and then fails with the same error Verify
  // gives.
  if (block_.size() != kSignatureBlockSize) {
    return fail(ErrBadSignature, fmt::format("signature block is {} bytes, expected {}",
                                             block_.size(), kSignatureBlockSize));
  }
  // The ML-DSA hash is finished only after the Ed25519 half passes, matching Verify's order of
  // checks.
  if (!ed_->verify()) return fail(ErrBadSignature, "Ed25519 half");
  const auto mu = mu_->final();
  if (!mldsa::verifyMu(signer_.keys().mldsa, mu,
                       std::span<const uint8_t>(block_).subspan(kEd25519SignatureSize))) {
    return fail(ErrBadSignature, "ML-DSA half");
  }
  return {};
}

}  // namespace morvantile::crypt
