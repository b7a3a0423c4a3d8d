// Byte holders for secrets: zeroed on destruction, move-only, no printer; and the comparison
// that secrets are checked with.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace morvantile {

// Overwrites memory in a way the optimiser cannot remove.
void wipe(void* data, size_t size) noexcept;
inline void wipe(std::span<uint8_t> bytes) noexcept {
  wipe(bytes.data(), bytes.size());
}

// Constant-time equality of two byte strings: the time taken does not depend on where they
// differ. Strings of different lengths are unequal (the lengths themselves are not secret).
bool constantTimeEqual(std::span<const uint8_t> a, std::span<const uint8_t> b) noexcept;

// Wipes the live bytes of a buffer that held plaintext or keys when it goes out of scope,
// unless released (when the bytes are handed on as the result). Only size() bytes are wiped: a
// buffer guarded this way is sized once, or grown only by moving into a fresh allocation after
// wiping the old one.
class WipeGuard {
 public:
  explicit WipeGuard(std::vector<uint8_t>& bytes) noexcept : bytes_(&bytes) {}
  ~WipeGuard() {
    if (bytes_ != nullptr) wipe(bytes_->data(), bytes_->size());
  }
  WipeGuard(const WipeGuard&) = delete;
  WipeGuard& operator=(const WipeGuard&) = delete;
  void release() noexcept { bytes_ = nullptr; }

 private:
  std::vector<uint8_t>* bytes_;
};

// A value of plain bytes (arrays, structs of arrays) that is zeroed when it goes out of scope.
// Not copyable; large ones are best held through std::make_unique.
template <typename T>
struct Wiped {
  T value{};
  Wiped() = default;
  Wiped(const Wiped&) = delete;
  Wiped& operator=(const Wiped&) = delete;
  ~Wiped() { wipe(&value, sizeof(value)); }
};

// A fixed-size secret (keys, seeds). Copy only through `clone()`.
template <size_t N>
class SecretArray {
 public:
  SecretArray() { bytes_.fill(0); }
  explicit SecretArray(std::span<const uint8_t, N> from) {
    for (size_t i = 0; i < N; ++i) bytes_[i] = from[i];
  }
  ~SecretArray() { wipe(bytes_.data(), N); }
  SecretArray(const SecretArray&) = delete;
  SecretArray& operator=(const SecretArray&) = delete;
  SecretArray(SecretArray&& other) noexcept : bytes_(other.bytes_) { wipe(other.bytes_.data(), N); }
  SecretArray& operator=(SecretArray&& other) noexcept {
    if (this != &other) {
      bytes_ = other.bytes_;
      wipe(other.bytes_.data(), N);
    }
    return *this;
  }
  SecretArray clone() const { return SecretArray(std::span<const uint8_t, N>(bytes_)); }

  static constexpr size_t size() { return N; }
  uint8_t* data() { return bytes_.data(); }
  const uint8_t* data() const { return bytes_.data(); }
  std::span<uint8_t, N> span() { return std::span<uint8_t, N>(bytes_); }
  std::span<const uint8_t, N> span() const { return std::span<const uint8_t, N>(bytes_); }
  uint8_t& operator[](size_t i) { return bytes_[i]; }
  const uint8_t& operator[](size_t i) const { return bytes_[i]; }

 private:
  std::array<uint8_t, N> bytes_;
};

// A secret of run-time length (passphrases, decrypted identity texts).
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(size_t n) : bytes_(n, 0) {}
  explicit SecretBytes(std::span<const uint8_t> from) : bytes_(from.begin(), from.end()) {}
  explicit SecretBytes(std::string_view from) : bytes_(from.begin(), from.end()) {}
  ~SecretBytes() { clear(); }
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  SecretBytes(SecretBytes&& other) noexcept : bytes_(std::move(other.bytes_)) {
    other.bytes_.clear();
  }
  SecretBytes& operator=(SecretBytes&& other) noexcept {
    if (this != &other) {
      clear();
      bytes_ = std::move(other.bytes_);
      other.bytes_.clear();
    }
    return *this;
  }
  SecretBytes clone() const { return SecretBytes(std::span<const uint8_t>(bytes_)); }

  // Zeroes and empties. Growing through `resize` would leave a stale copy behind, so the
  // holder offers no growth: it is sized once, its storage holds exactly its bytes, and
  // those are what is wiped.
  void clear() noexcept {
    wipe(bytes_.data(), bytes_.size());
    bytes_.clear();
  }
  size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }
  uint8_t* data() { return bytes_.data(); }
  const uint8_t* data() const { return bytes_.data(); }
  std::span<uint8_t> span() { return bytes_; }
  std::span<const uint8_t> span() const { return bytes_; }
  std::string_view view() const {
    return std::string_view(reinterpret_cast<const char*>(bytes_.data()), bytes_.size());
  }
  uint8_t& operator[](size_t i) { return bytes_[i]; }
  const uint8_t& operator[](size_t i) const { return bytes_[i]; }

 private:
  std::vector<uint8_t> bytes_;
};

}  // namespace morvantile
