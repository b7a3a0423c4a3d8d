/*
 * Thin wrappers over libsodium's zeroing and comparison; null or empty ranges return early without
 * calling it, and two empty strings compare equal.
 */
#include "common/secret.h"

#include <sodium.h>

namespace morvantile {

void wipe(void* data, size_t size) noexcept {
  if (data != nullptr && size != 0) sodium_memzero(data, size);
}

bool constantTimeEqual(std::span<const uint8_t> a, std::span<const uint8_t> b) noexcept {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace morvantile
