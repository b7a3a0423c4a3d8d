#include "fec/reedsolomon.h"

#include <fmt/format.h>
#include <isa-l/erasure_code.h>

#include <algorithm>
#include <array>
#include <climits>
#include <mutex>

namespace morvantile::fec {
namespace {

// ISA-L's vector kernels handle shards of at least this many bytes (64 with AVX-512); shorter
// ones fall back to a generic loop far slower than our table loops.
constexpr size_t kVectorMinLength = 64;
// ISA-L takes lengths as int; longer shards are processed in pieces.
constexpr size_t kMaxPiece = size_t{1} << 30;
// Decoding plans kept per code; a plan's tables take 32 × k × missing bytes.
constexpr size_t kMaxPlans = 64;

using Pointers = std::array<uint8_t*, kFieldSize>;

// ISA-L picks its CPU-specific kernel on the first call through a function pointer; make that
// call once, before any code can be shared between threads.
void warmUp() {
  static std::once_flag once;
  std::call_once(once, [] {
    std::array<uint8_t, 1> coefficient{1};
    std::vector<uint8_t> tables(32);
    ec_init_tables(1, 1, coefficient.data(), tables.data());
    std::array<uint8_t, kVectorMinLength> in{};
    std::array<uint8_t, kVectorMinLength> out{};
    uint8_t* src[] = {in.data()};
    uint8_t* dst[] = {out.data()};
    ec_encode_data(static_cast<int>(in.size()), 1, 1, tables.data(), src, dst);
  });
}

// out[r] = Σ coefficients[r][s] × in[s] over `len` bytes, through ISA-L.
void runTables(size_t len, int sources, int outputs, const uint8_t* tables, const Pointers& in,
               const Pointers& out) {
  for (size_t at = 0; at < len; at += kMaxPiece) {
    const size_t n = std::min(kMaxPiece, len - at);
    Pointers src{};
    Pointers dst{};
    for (int s = 0; s < sources; ++s) src[static_cast<size_t>(s)] = in[static_cast<size_t>(s)] + at;
    for (int r = 0; r < outputs; ++r)
      dst[static_cast<size_t>(r)] = out[static_cast<size_t>(r)] + at;
    // ISA-L reads the tables only; its signature lacks the const.
    ec_encode_data(static_cast<int>(n), sources, outputs, const_cast<uint8_t*>(tables), src.data(),
                   dst.data());
  }
}

// The same with table loops of our own, for short shards.
void runScalar(size_t len, int sources, int outputs, const gf::Matrix& coefficients,
               size_t firstRow, const Pointers& in, const Pointers& out) {
  for (int r = 0; r < outputs; ++r) {
    uint8_t* dst = out[static_cast<size_t>(r)];
    std::fill_n(dst, len, uint8_t{0});
    const auto row = coefficients.row(firstRow + static_cast<size_t>(r));
    for (int s = 0; s < sources; ++s) {
      const uint8_t c = row[static_cast<size_t>(s)];
      if (c == 0) continue;
      const uint8_t* mulc = gf::mulRow(c);
      const uint8_t* src = in[static_cast<size_t>(s)];
      for (size_t i = 0; i < len; ++i) dst[i] ^= mulc[src[i]];
    }
  }
}

}  // namespace

ReedSolomon::ReedSolomon(int k, int m, gf::Matrix generator)
    : k_(k), m_(m), generator_(std::move(generator)) {}

Result<ReedSolomon> ReedSolomon::New(int dataShards, int parityShards) {
  if (dataShards <= 0 || parityShards <= 0 ||
      static_cast<size_t>(dataShards + parityShards) > kFieldSize) {
    return fail(ErrInvalidShardCount,
                fmt::format("{} data and {} parity shards (each positive, at most {} in all)",
                            dataShards, parityShards, kFieldSize));
  }
  warmUp();
  const auto k = static_cast<size_t>(dataShards);
  const auto n = static_cast<size_t>(dataShards + parityShards);
  const gf::Matrix v = gf::vandermonde(n, k);
  gf::Matrix top(k, k);
  std::copy_n(v.Cells.begin(), k * k, top.Cells.begin());
  auto topInverse = gf::invert(top);
  if (!topInverse) return fail(Error::plain("fec: Vandermonde top square is singular"));
  auto generator = gf::multiply(v, *topInverse);
  ReedSolomon code(dataShards, parityShards, std::move(*generator));
  code.encodeTables_.resize(32 * k * static_cast<size_t>(parityShards));
  ec_init_tables(dataShards, parityShards, &code.generator_.Cells[k * k],
                 code.encodeTables_.data());
  return code;
}

Status ReedSolomon::checkShards(std::span<uint8_t* const> shards) const {
  if (shards.size() != static_cast<size_t>(k_ + m_)) {
    return fail(ErrInvalidShardCount,
                fmt::format("{} shards given, the code has {}", shards.size(), k_ + m_));
  }
  return {};
}

Status ReedSolomon::Encode(std::span<uint8_t* const> shards, size_t len) const {
  if (auto ok = checkShards(shards); !ok) return ok;
  if (len == 0) return {};
  Pointers data{};
  Pointers parity{};
  std::copy_n(shards.begin(), k_, data.begin());
  std::copy_n(shards.begin() + k_, m_, parity.begin());
  if (len < kVectorMinLength) {
    runScalar(len, k_, m_, generator_, static_cast<size_t>(k_), data, parity);
  } else {
    runTables(len, k_, m_, encodeTables_.data(), data, parity);
  }
  return {};
}

Result<ReedSolomon::Plan> ReedSolomon::makePlan(const ShardSet& present) const {
  Plan plan;
  std::vector<int> parityRows;
  for (int i = 0; i < k_; ++i) {
    if (present[static_cast<size_t>(i)])
      plan.sources.push_back(i);
    else
      plan.missing.push_back(i);
  }
  const size_t e = plan.missing.size();
  for (int i = k_; i < k_ + m_ && parityRows.size() < e; ++i) {
    if (present[static_cast<size_t>(i)]) parityRows.push_back(i);
  }
  // With the present data shards known, the missing ones solve A·x = p − G_p,present·d, where
  // A holds the chosen parity rows' coefficients on the missing columns: an e × e inversion
  // instead of k × k.
  gf::Matrix a(e, e);
  for (size_t j = 0; j < e; ++j) {
    for (size_t l = 0; l < e; ++l) {
      a.at(j, l) =
          generator_.at(static_cast<size_t>(parityRows[j]), static_cast<size_t>(plan.missing[l]));
    }
  }
  auto aInverse = gf::invert(a);
  if (!aInverse) return fail(Error::plain("fec: decoding matrix is singular"));
  const size_t k = static_cast<size_t>(k_);
  const size_t presentData = plan.sources.size();
  gf::Matrix coefficients(e, k);
  for (size_t l = 0; l < e; ++l) {
    for (size_t s = 0; s < presentData; ++s) {
      uint8_t c = 0;
      for (size_t j = 0; j < e; ++j) {
        c ^= gf::mul(aInverse->at(l, j), generator_.at(static_cast<size_t>(parityRows[j]),
                                                       static_cast<size_t>(plan.sources[s])));
      }
      coefficients.at(l, s) = c;
    }
    for (size_t j = 0; j < e; ++j) coefficients.at(l, presentData + j) = aInverse->at(l, j);
  }
  plan.sources.insert(plan.sources.end(), parityRows.begin(), parityRows.end());
  plan.tables.resize(32 * k * e);
  ec_init_tables(k_, static_cast<int>(e), coefficients.Cells.data(), plan.tables.data());
  return plan;
}

Status ReedSolomon::solveDirect(std::span<uint8_t* const> shards, const ShardSet& present,
                                size_t len) const {
  // For short shards, solving the e × e system on the bytes themselves costs less than
  // building a decoding matrix.
  std::vector<int> missing;
  std::vector<int> presentData;
  std::vector<int> parityRows;
  for (int i = 0; i < k_; ++i)
    (present[static_cast<size_t>(i)] ? presentData : missing).push_back(i);
  const size_t e = missing.size();
  for (int i = k_; i < k_ + m_ && parityRows.size() < e; ++i) {
    if (present[static_cast<size_t>(i)]) parityRows.push_back(i);
  }
  gf::Matrix a(e, e);
  gf::Matrix rhs(e, len);
  for (size_t j = 0; j < e; ++j) {
    const auto p = static_cast<size_t>(parityRows[j]);
    for (size_t l = 0; l < e; ++l) a.at(j, l) = generator_.at(p, static_cast<size_t>(missing[l]));
    auto row = rhs.row(j);
    std::copy_n(shards[p], len, row.begin());
    for (int c : presentData) {
      const uint8_t g = generator_.at(p, static_cast<size_t>(c));
      if (g != 0) gf::mulSliceXor(g, {shards[static_cast<size_t>(c)], len}, row);
    }
  }
  // Forward elimination to a unit upper triangle, then back substitution.
  for (size_t col = 0; col < e; ++col) {
    size_t pivot = col;
    while (pivot < e && a.at(pivot, col) == 0) ++pivot;
    if (pivot == e) return fail(Error::plain("fec: decoding matrix is singular"));
    if (pivot != col) {
      std::swap_ranges(a.row(pivot).begin(), a.row(pivot).end(), a.row(col).begin());
      std::swap_ranges(rhs.row(pivot).begin(), rhs.row(pivot).end(), rhs.row(col).begin());
    }
    const uint8_t scale = gf::inv(a.at(col, col));
    gf::mulSlice(scale, a.row(col).subspan(col), a.row(col).subspan(col));
    gf::mulSlice(scale, rhs.row(col), rhs.row(col));
    for (size_t r = col + 1; r < e; ++r) {
      const uint8_t f = a.at(r, col);
      if (f == 0) continue;
      gf::mulSliceXor(f, a.row(col).subspan(col), a.row(r).subspan(col));
      gf::mulSliceXor(f, rhs.row(col), rhs.row(r));
    }
  }
  for (size_t i = e; i-- > 0;) {
    for (size_t r = 0; r < i; ++r) {
      const uint8_t f = a.at(r, i);
      if (f != 0) gf::mulSliceXor(f, rhs.row(i), rhs.row(r));
    }
  }
  for (size_t l = 0; l < e; ++l) {
    std::copy_n(rhs.row(l).begin(), len, shards[static_cast<size_t>(missing[l])]);
  }
  return {};
}

Status ReedSolomon::ReconstructData(std::span<uint8_t* const> shards, const ShardSet& present,
                                    size_t len) {
  if (auto ok = checkShards(shards); !ok) return ok;
  size_t count = 0;
  size_t dataCount = 0;
  for (int i = 0; i < k_ + m_; ++i) {
    if (!present[static_cast<size_t>(i)]) continue;
    ++count;
    if (i < k_) ++dataCount;
  }
  if (count == static_cast<size_t>(k_ + m_)) return {};
  if (count < static_cast<size_t>(k_)) {
    return fail(ErrTooFewShards, fmt::format("{} of the {} shards needed", count, k_));
  }
  if (dataCount == static_cast<size_t>(k_) || len == 0) return {};
  if (len < kVectorMinLength) return solveDirect(shards, present, len);

  ShardSet key;
  for (int i = 0; i < k_ + m_; ++i) key[static_cast<size_t>(i)] = present[static_cast<size_t>(i)];
  auto it = plans_.find(key);
  if (it == plans_.end()) {
    auto plan = makePlan(key);
    if (!plan) return fail(plan.error());
    if (plans_.size() >= kMaxPlans) plans_.clear();
    it = plans_.emplace(key, std::move(*plan)).first;
  }
  const Plan& plan = it->second;
  Pointers src{};
  Pointers dst{};
  for (size_t s = 0; s < plan.sources.size(); ++s)
    src[s] = shards[static_cast<size_t>(plan.sources[s])];
  for (size_t l = 0; l < plan.missing.size(); ++l)
    dst[l] = shards[static_cast<size_t>(plan.missing[l])];
  runTables(len, k_, static_cast<int>(plan.missing.size()), plan.tables.data(), src, dst);
  return {};
}

Status ReedSolomon::ReconstructData(std::span<std::vector<uint8_t>> shards) {
  if (shards.size() != static_cast<size_t>(k_ + m_)) {
    return fail(ErrInvalidShardCount,
                fmt::format("{} shards given, the code has {}", shards.size(), k_ + m_));
  }
  size_t len = 0;
  bool sized = false;
  ShardSet present;
  for (size_t i = 0; i < shards.size(); ++i) {
    if (shards[i].empty()) continue;
    if (sized && shards[i].size() != len) return fail(ErrShardSize);
    len = shards[i].size();
    sized = true;
    present[i] = true;
  }
  if (present.count() < static_cast<size_t>(k_)) {
    return fail(ErrTooFewShards, fmt::format("{} of the {} shards needed", present.count(), k_));
  }
  std::vector<uint8_t> scratch;
  Pointers pointers{};
  for (size_t i = 0; i < shards.size(); ++i) {
    if (present[i]) {
      pointers[i] = shards[i].data();
    } else if (i < static_cast<size_t>(k_)) {
      shards[i].resize(len);
      pointers[i] = shards[i].data();
    } else {
      // A missing parity shard is never written; any buffer of the right length serves.
      if (scratch.size() != len) scratch.assign(len, 0);
      pointers[i] = scratch.data();
    }
  }
  return ReconstructData(std::span<uint8_t* const>(pointers.data(), shards.size()), present, len);
}

Status ReedSolomon::encodeReference(std::span<uint8_t* const> shards, size_t len) const {
  if (auto ok = checkShards(shards); !ok) return ok;
  for (int r = k_; r < k_ + m_; ++r) {
    for (size_t b = 0; b < len; ++b) {
      uint8_t acc = 0;
      for (int c = 0; c < k_; ++c) {
        acc ^= gf::mul(generator_.at(static_cast<size_t>(r), static_cast<size_t>(c)),
                       shards[static_cast<size_t>(c)][b]);
      }
      shards[static_cast<size_t>(r)][b] = acc;
    }
  }
  return {};
}

Status ReedSolomon::reconstructDataReference(std::span<uint8_t* const> shards,
                                             const ShardSet& present, size_t len) const {
  if (auto ok = checkShards(shards); !ok) return ok;
  std::vector<int> rows;
  for (int i = 0; i < k_ + m_ && rows.size() < static_cast<size_t>(k_); ++i) {
    if (present[static_cast<size_t>(i)]) rows.push_back(i);
  }
  if (rows.size() < static_cast<size_t>(k_)) {
    return fail(ErrTooFewShards, fmt::format("{} of the {} shards needed", rows.size(), k_));
  }
  const auto k = static_cast<size_t>(k_);
  gf::Matrix sub(k, k);
  for (size_t r = 0; r < k; ++r) {
    std::copy_n(generator_.row(static_cast<size_t>(rows[r])).begin(), k, sub.row(r).begin());
  }
  auto decodeMatrix = gf::invert(sub);
  if (!decodeMatrix) return fail(Error::plain("fec: decoding matrix is singular"));
  for (size_t i = 0; i < k; ++i) {
    if (present[i]) continue;
    for (size_t b = 0; b < len; ++b) {
      uint8_t acc = 0;
      for (size_t c = 0; c < k; ++c) {
        acc ^= gf::mul(decodeMatrix->at(i, c), shards[static_cast<size_t>(rows[c])][b]);
      }
      shards[i][b] = acc;
    }
  }
  return {};
}

}  // namespace morvantile::fec
