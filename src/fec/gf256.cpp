#include "fec/gf256.h"

#include <array>
#include <cassert>
#include <utility>

namespace morvantile::fec::gf {
namespace {

struct Tables {
  std::array<uint8_t, 512> exp{};  // doubled so that exp[log a + log b] needs no reduction
  std::array<uint8_t, 256> log{};
  std::array<std::array<uint8_t, 256>, 256> mul{};
  std::array<uint8_t, 256> inv{};
};

constexpr Tables buildTables() {
  Tables t{};
  unsigned x = 1;
  for (unsigned i = 0; i < 255; ++i) {
    t.exp[i] = static_cast<uint8_t>(x);
    t.exp[i + 255] = static_cast<uint8_t>(x);
    t.log[x] = static_cast<uint8_t>(i);
    x <<= 1;
    if (x & 0x100u) x ^= kPolynomial;
  }
  t.exp[510] = t.exp[0];
  t.exp[511] = t.exp[1];
  for (unsigned a = 1; a < 256; ++a) {
    for (unsigned b = 1; b < 256; ++b) t.mul[a][b] = t.exp[t.log[a] + t.log[b]];
    t.inv[a] = t.exp[255 - t.log[a]];
  }
  return t;
}

constexpr Tables kTables = buildTables();

}  // namespace

uint8_t mul(uint8_t a, uint8_t b) {
  return kTables.mul[a][b];
}

uint8_t inv(uint8_t a) {
  assert(a != 0);
  return kTables.inv[a];
}

uint8_t exp(uint8_t a, unsigned n) {
  if (n == 0) return 1;
  if (a == 0) return 0;
  return kTables.exp[(kTables.log[a] * static_cast<unsigned long>(n)) % 255];
}

const uint8_t* mulRow(uint8_t c) {
  return kTables.mul[c].data();
}

void mulSlice(uint8_t c, std::span<const uint8_t> in, std::span<uint8_t> out) {
  assert(in.size() == out.size());
  const uint8_t* row = mulRow(c);
  for (size_t i = 0; i < in.size(); ++i) out[i] = row[in[i]];
}

void mulSliceXor(uint8_t c, std::span<const uint8_t> in, std::span<uint8_t> out) {
  assert(in.size() == out.size());
  const uint8_t* row = mulRow(c);
  for (size_t i = 0; i < in.size(); ++i) out[i] ^= row[in[i]];
}

std::optional<Matrix> multiply(const Matrix& a, const Matrix& b) {
  if (a.Cols != b.Rows) return std::nullopt;
  Matrix out(a.Rows, b.Cols);
  for (size_t r = 0; r < a.Rows; ++r) {
    for (size_t k = 0; k < a.Cols; ++k) mulSliceXor(a.at(r, k), b.row(k), out.row(r));
  }
  return out;
}

std::optional<Matrix> invert(const Matrix& m) {
  if (m.Rows != m.Cols) return std::nullopt;
  const size_t n = m.Rows;
  Matrix work = m;
  Matrix out(n, n);
  for (size_t i = 0; i < n; ++i) out.at(i, i) = 1;
  for (size_t col = 0; col < n; ++col) {
    size_t pivot = col;
    while (pivot < n && work.at(pivot, col) == 0) ++pivot;
    if (pivot == n) return std::nullopt;
    if (pivot != col) {
      for (size_t c = 0; c < n; ++c) {
        std::swap(work.at(pivot, c), work.at(col, c));
        std::swap(out.at(pivot, c), out.at(col, c));
      }
    }
    const uint8_t scale = inv(work.at(col, col));
    mulSlice(scale, work.row(col), work.row(col));
    mulSlice(scale, out.row(col), out.row(col));
    for (size_t r = 0; r < n; ++r) {
      const uint8_t f = work.at(r, col);
      if (r == col || f == 0) continue;
      mulSliceXor(f, work.row(col), work.row(r));
      mulSliceXor(f, out.row(col), out.row(r));
    }
  }
  return out;
}

Matrix vandermonde(size_t rows, size_t cols) {
  Matrix v(rows, cols);
  for (size_t r = 0; r < rows; ++r) {
    for (size_t c = 0; c < cols; ++c) {
      v.at(r, c) = exp(static_cast<uint8_t>(r), static_cast<unsigned>(c));
    }
  }
  return v;
}

}  // namespace morvantile::fec::gf
