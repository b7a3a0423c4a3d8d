// The chunked stream opener, crypt::Open. Two modes, chosen by the first byte:
//   even: the rest is a container, opened with the fixed passphrase or the fixed identity
//         (passphrase headers asking for more than a token Argon2id cost are skipped);
//   odd:  the rest makes a plaintext, seals it with the fixed passphrase (cheap cost) or to
//         the fixed identity, then edits the container (flip, cut, remove, repeat).
// Oracles: an opened container yields no more than its records can hold; a container opens
// exactly when it is unedited, and then to the sealed plaintext; every failure is one of the
// container's error kinds.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "crypt/header.h"
#include "crypt/identity.h"
#include "crypt/stream.h"
#include "fuzz_support.h"

using namespace morvantile;

namespace {

constexpr crypt::KDFParams kCheap{1, 8, 1};

const crypt::PrivateIdentity& identity() {
  static const crypt::PrivateIdentity id = [] {
    auto parsed = crypt::ParsePrivateIdentity(fuzz::kFixedIdentity);
    FUZZ_CHECK(parsed.has_value());
    return std::move(*parsed);
  }();
  return id;
}

std::span<const uint8_t> passphrase() {
  return {reinterpret_cast<const uint8_t*>(fuzz::kFixedPassphrase.data()),
          fuzz::kFixedPassphrase.size()};
}

// Opening costs no more than a token key derivation.
bool cheapToOpen(std::span<const uint8_t> container) {
  auto parsed = crypt::ParseHeader(container);
  if (!parsed) return true;  // fails before any key work
  const crypt::Header& h = parsed->header;
  return h.Mode != crypt::ModePassphrase || (h.argonTime <= 2 && h.argonMemory <= 64);
}

bool knownFailure(const Error& e) {
  for (const ErrorKind* kind :
       {&crypt::ErrMalformedHeader, &crypt::ErrUnsupportedContainer, &crypt::ErrNotAddressed,
        &crypt::ErrAuthFailed, &crypt::ErrTruncatedStream, &crypt::ErrTooManyChunks}) {
    if (Is(e, *kind)) return true;
  }
  return false;
}

Result<std::vector<uint8_t>> open(std::span<const uint8_t> container) {
  return crypt::Open(container, passphrase(), &identity());
}

void checkRaw(std::span<const uint8_t> container) {
  if (!cheapToOpen(container)) return;
  auto opened = open(container);
  if (!opened) {
    FUZZ_CHECK(knownFailure(opened.error()));
    return;
  }
  auto parsed = crypt::ParseHeader(container);
  FUZZ_CHECK(parsed.has_value());
  const size_t records = container.size() - parsed->consumed;
  FUZZ_CHECK(records >= crypt::kChunkOverhead);
  FUZZ_CHECK(opened->size() <= records - crypt::kChunkOverhead);
  FUZZ_CHECK(crypt::SealedSize(opened->size(), parsed->consumed, parsed->header.ChunkSize) ==
             container.size());
}

// Input: flags (bit 1: to the identity), chunk size step, plaintext length / 4, the plaintext
// bytes (repeated when short), then edits of four bytes: operation, position (two bytes), size.
void checkSealed(std::span<const uint8_t> in) {
  if (in.size() < 3) return;
  const bool hybrid = (in[0] & 2) != 0;
  const uint32_t chunk = crypt::kMinChunkSize * (1 + in[1] % 3);
  const size_t length = size_t{in[2]} * 4;
  in = in.subspan(3);
  std::vector<uint8_t> plain(length);
  for (size_t i = 0; i < length; ++i)
    plain[i] = in.empty() ? static_cast<uint8_t>(i) : in[i % in.size()];
  in = in.subspan(std::min(in.size(), length));

  crypt::SealOptions options;
  if (hybrid) {
    options.Recipient = identity().Public();
  } else {
    options.Passphrase = passphrase();
    options.KDF = kCheap;
  }
  options.ChunkSize = chunk;
  auto sealed = crypt::Seal(plain, options);
  FUZZ_CHECK(sealed.has_value());
  FUZZ_CHECK(sealed->size() ==
             crypt::SealedSize(
                 length, hybrid ? crypt::kHybridHeaderSize : crypt::kPassphraseHeaderSize, chunk));

  std::vector<uint8_t> edited = *sealed;
  for (; in.size() >= 4; in = in.subspan(4)) {
    if (edited.empty()) break;
    const size_t at = (size_t{in[1]} << 8 | in[2]) % edited.size();
    const size_t n = std::min<size_t>(in[3], edited.size() - at);
    const auto where = edited.begin() + static_cast<std::ptrdiff_t>(at);
    switch (in[0] % 4) {
      case 0:
        edited[at] ^= static_cast<uint8_t>(in[3] | 1);
        break;
      case 1:
        edited.resize(at);
        break;
      case 2:
        edited.erase(where, where + static_cast<std::ptrdiff_t>(n));
        break;
      default: {
        const std::vector<uint8_t> copy(where, where + static_cast<std::ptrdiff_t>(n));
        edited.insert(edited.begin() + static_cast<std::ptrdiff_t>(at), copy.begin(), copy.end());
        break;
      }
    }
  }
  if (!cheapToOpen(edited)) return;
  auto opened = open(edited);
  if (edited == *sealed) {
    FUZZ_CHECK(opened.has_value());
    FUZZ_CHECK(*opened == plain);
  } else {
    FUZZ_CHECK(!opened.has_value());
    FUZZ_CHECK(knownFailure(opened.error()));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::span<const uint8_t> input(data, size);
  if ((input[0] & 1) == 0) {
    checkRaw(input.subspan(1));
  } else {
    checkSealed(input);
  }
  return 0;
}
