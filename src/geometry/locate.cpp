#include "geometry/locate.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <tuple>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace morvantile::geometry {
namespace {

// Address of pixel (x, y) of a picture that is only read.
const uint8_t* pixelAt(const GrayImage& img, int x, int y) {
  return img.pix.data() + static_cast<size_t>(y - img.minY) * static_cast<size_t>(img.stride) +
         static_cast<size_t>(x - img.minX);
}

// The integer part of v, kept within int range.
int intPart(double v) {
  if (!(v > -1e9)) return -1000000000;
  if (v > 1e9) return 1000000000;
  return static_cast<int>(v);
}

// The pixel span [lo, hi) that meanRegion reads for the fractional span [f0, f1] of an axis
// whose pixels run from `min` to `max` (exclusive).
std::pair<int, int> pixelSpan(double f0, double f1, int min, int max) {
  int lo = std::max(intPart(f0), min);
  int hi = intPart(f1 + 0.5);
  if (hi < lo + 1) hi = lo + 1;
  if (hi > max) hi = max;
  return {lo, hi};
}

double meanOf(const GrayImage& img, int x0, int y0, int x1, int y1) {
  if (x0 >= x1 || y0 >= y1) return 0;
  uint64_t sum = 0;
  const size_t n = static_cast<size_t>(x1 - x0);
  for (int y = y0; y < y1; ++y) {
    const uint8_t* p = pixelAt(img, x0, y);
    uint32_t rowSum = 0;
    for (size_t i = 0; i < n; ++i) rowSum += p[i];
    sum += rowSum;
  }
  return static_cast<double>(sum) / (static_cast<double>(n) * (y1 - y0));
}

// Counts the pixels of one row above `threshold`, and adds 1 to counts[x] for each of them.
// The byte counters take at most 255 rows before the caller empties them.
size_t countBrightRow(const uint8_t* row, size_t n, uint8_t threshold, uint8_t* counts) {
  size_t x = 0;
  size_t bright = 0;
#if defined(__SSE2__)
  // Unsigned "above" as a signed comparison of the bytes with their top bit flipped; a
  // matching byte compares to all ones, so subtracting it adds 1.
  const __m128i flip = _mm_set1_epi8(static_cast<char>(0x80));
  const __m128i t = _mm_set1_epi8(static_cast<char>(threshold ^ 0x80));
  const __m128i one = _mm_set1_epi8(1);
  const __m128i zero = _mm_setzero_si128();
  __m128i total = zero;
  for (; x + 16 <= n; x += 16) {
    const __m128i v =
        _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row + x)), flip);
    const __m128i above = _mm_cmpgt_epi8(v, t);
    __m128i* c = reinterpret_cast<__m128i*>(counts + x);
    _mm_storeu_si128(c, _mm_sub_epi8(_mm_loadu_si128(c), above));
    total = _mm_add_epi64(total, _mm_sad_epu8(_mm_and_si128(above, one), zero));
  }
  bright = static_cast<size_t>(_mm_cvtsi128_si32(total)) +
           static_cast<size_t>(_mm_cvtsi128_si32(_mm_unpackhi_epi64(total, total)));
#endif
  for (; x < n; ++x) {
    const uint8_t b = row[x] > threshold ? 1 : 0;
    counts[x] = static_cast<uint8_t>(counts[x] + b);
    bright += b;
  }
  return bright;
}

void resizeProfile(LineProfile& p, size_t n) {
  p.Bright.resize(n);
  p.Dark.resize(n);
}

}  // namespace

Extremes extremes(const GrayImage& img) {
  if (img.width <= 0 || img.height <= 0) return {};
  uint8_t lo = 255, hi = 0;
  const size_t w = static_cast<size_t>(img.width);
  for (int y = img.minY; y < img.minY + img.height; ++y) {
    const uint8_t* p = pixelAt(img, img.minX, y);
    uint8_t rowLo = 255, rowHi = 0;
    for (size_t x = 0; x < w; ++x) {
      rowLo = std::min(rowLo, p[x]);
      rowHi = std::max(rowHi, p[x]);
    }
    lo = std::min(lo, rowLo);
    hi = std::max(hi, rowHi);
  }
  return {lo, hi};
}

LineProfile scanRows(const GrayImage& img, int threshold) {
  LineProfile p;
  resizeProfile(p, static_cast<size_t>(std::max(0, img.height)));
  const size_t w = static_cast<size_t>(std::max(0, img.width));
  for (int i = 0; i < img.height; ++i) {
    const uint8_t* row = pixelAt(img, img.minX, img.minY + i);
    size_t bright = 0;
    for (size_t x = 0; x < w; ++x) bright += row[x] > threshold ? 1 : 0;
    p.Bright[static_cast<size_t>(i)] = static_cast<double>(bright) / static_cast<double>(w);
    p.Dark[static_cast<size_t>(i)] = static_cast<double>(w - bright) / static_cast<double>(w);
  }
  return p;
}

LineProfile scanCols(const GrayImage& img, int threshold) {
  LineProfile p;
  const size_t w = static_cast<size_t>(std::max(0, img.width));
  resizeProfile(p, w);
  std::vector<uint32_t> counts(w, 0);
  for (int i = 0; i < img.height; ++i) {
    const uint8_t* row = pixelAt(img, img.minX, img.minY + i);
    for (size_t x = 0; x < w; ++x) counts[x] += row[x] > threshold ? 1u : 0u;
  }
  const double h = img.height;
  for (size_t x = 0; x < w; ++x) {
    p.Bright[x] = counts[x] / h;
    p.Dark[x] = (img.height - static_cast<double>(counts[x])) / h;
  }
  return p;
}

Result<int> findEdge(const LineProfile& profile, Direction dir) {
  const int n = static_cast<int>(profile.Bright.size());
  int state = 1;
  int remembered = -1;
  for (int k = 0; k < n; ++k) {
    const int i = dir == Direction::FromStart ? k : n - 1 - k;
    const bool bright = profile.Bright[static_cast<size_t>(i)] >= kLineThreshold;
    const bool dark = profile.Dark[static_cast<size_t>(i)] >= kLineThreshold;
    const bool mixed = !bright && !dark;
    switch (state) {
      case 1:
        if (bright) state = 2;
        break;
      case 2:
        if (dark) state = 3;
        break;
      case 3:
        if (mixed) return i;
        if (bright) {
          state = 4;
          remembered = i;
        }
        break;
      default:
        if (mixed) return remembered;
        if (dark) return fail(Error::plain("border encloses no data"));
        break;
    }
  }
  switch (state) {
    case 1:
      return fail(Error::plain("no quiet zone found"));
    case 2:
      return fail(Error::plain("quiet zone found but no border inside it"));
    case 3:
      return fail(Error::plain("border found but it never opens onto data"));
    default:
      return fail(Error::plain("border encloses no data"));
  }
}

Result<Rect> Reader::Locate(const GrayImage& img) {
  if (img.width < kMinFrameSide || img.height < kMinFrameSide) {
    return fail(ErrNoDataArea, fmt::format("frame is {}x{}", img.width, img.height));
  }
  const Extremes ex = extremes(img);
  if (ex.Max - ex.Min < kMinContrast) {
    return fail(ErrNoDataArea,
                fmt::format("frame has almost no contrast ({} to {})", ex.Min, ex.Max));
  }
  const int t = ex.Min + (ex.Max - ex.Min) / 2;

  // Both profiles in one pass over the pixels.
  const size_t w = static_cast<size_t>(img.width);
  const size_t h = static_cast<size_t>(img.height);
  resizeProfile(rows_, h);
  resizeProfile(cols_, w);
  colCounts_.assign(w, 0);
  rowCounts_.assign(w, 0);
  const uint8_t threshold = static_cast<uint8_t>(t);
  // Column counts gather in byte counters, emptied into colCounts_ every 255 rows.
  const auto flush = [&] {
    for (size_t x = 0; x < w; ++x) colCounts_[x] += rowCounts_[x];
    std::fill(rowCounts_.begin(), rowCounts_.end(), uint8_t{0});
  };
  for (size_t i = 0; i < h; ++i) {
    const uint8_t* row = pixelAt(img, img.minX, img.minY + static_cast<int>(i));
    const size_t bright = countBrightRow(row, w, threshold, rowCounts_.data());
    if (i % 255 == 254) flush();
    rows_.Bright[i] = static_cast<double>(bright) / static_cast<double>(w);
    rows_.Dark[i] = static_cast<double>(w - bright) / static_cast<double>(w);
  }
  if (h % 255 != 0) flush();
  for (size_t x = 0; x < w; ++x) {
    cols_.Bright[x] = colCounts_[x] / static_cast<double>(h);
    cols_.Dark[x] = (static_cast<double>(h) - colCounts_[x]) / static_cast<double>(h);
  }

  struct Side {
    const char* name;
    const LineProfile* profile;
    Direction dir;
  };
  const Side sides[4] = {{"top", &rows_, Direction::FromStart},
                         {"bottom", &rows_, Direction::FromEnd},
                         {"left", &cols_, Direction::FromStart},
                         {"right", &cols_, Direction::FromEnd}};
  int edge[4] = {};
  for (int s = 0; s < 4; ++s) {
    auto e = findEdge(*sides[s].profile, sides[s].dir);
    if (!e) {
      return fail(ErrNoDataArea, fmt::format("{} edge: {}", sides[s].name, e.error().text()));
    }
    edge[s] = *e;
  }
  Rect r{img.minX + edge[2], img.minY + edge[0], img.minX + edge[3] + 1, img.minY + edge[1] + 1};
  if (r.X0 > r.X1) std::swap(r.X0, r.X1);
  if (r.Y0 > r.Y1) std::swap(r.Y0, r.Y1);
  if (r.Dx() < kMinLocatedSide || r.Dy() < kMinLocatedSide) {
    return fail(ErrNoDataArea, fmt::format("located area is {}x{}", r.Dx(), r.Dy()));
  }
  return r;
}

Status Reader::Sample(const GrayImage& img, Rect area, int cols, int rows, std::span<double> out) {
  if (cols <= 0 || rows <= 0) {
    return fail(ErrInvalidParameters, fmt::format("{}x{} grid", cols, rows));
  }
  const int w = area.Dx();
  const int h = area.Dy();
  if (w < cols || h < rows) {
    return fail(ErrNoDataArea,
                fmt::format("a {}x{} area cannot hold a {}x{} grid", w, h, cols, rows));
  }
  if (out.size() < static_cast<size_t>(cols) * static_cast<size_t>(rows)) {
    return fail(ErrInvalidParameters,
                fmt::format("{} values for a {}x{} grid", out.size(), cols, rows));
  }
  const double pw = static_cast<double>(w) / cols;
  const double ph = static_cast<double>(h) / rows;
  const double iw = std::max(0.0, kSamplingInset * pw);
  const double ih = std::max(0.0, kSamplingInset * ph);
  const int maxX = img.minX + img.width;
  const int maxY = img.minY + img.height;

  // The pixel columns of every grid column are the same on every row: work them out once.
  spans_.resize(2 * static_cast<size_t>(cols));
  for (int c = 0; c < cols; ++c) {
    auto [x0, x1] = pixelSpan(area.X0 + c * pw + iw, area.X0 + (c + 1) * pw - iw, img.minX, maxX);
    spans_[2 * static_cast<size_t>(c)] = x0;
    spans_[2 * static_cast<size_t>(c) + 1] = x1;
  }
  // The pixel columns that any cell reads.
  int lo = maxX, hi = img.minX;
  for (int c = 0; c < cols; ++c) {
    const int x0 = spans_[2 * static_cast<size_t>(c)], x1 = spans_[2 * static_cast<size_t>(c) + 1];
    if (x0 < x1) {
      lo = std::min(lo, x0);
      hi = std::max(hi, x1);
    }
  }
  const size_t width = lo < hi ? static_cast<size_t>(hi - lo) : 0;
  columnSums_.resize(width);
  prefix_.resize(width + 1);
  // Per cell: where its columns start and end among the prefix sums (both 0 for a cell that
  // reads no column, whose sum is then 0), and its width in pixels (1 for such a cell, so
  // that its mean is 0).
  const size_t nCols = static_cast<size_t>(cols);
  cellStarts_.resize(nCols);
  cellEnds_.resize(nCols);
  cellWidths_.resize(nCols);
  for (size_t c = 0; c < nCols; ++c) {
    const int x0 = spans_[2 * c], x1 = spans_[2 * c + 1];
    const bool reads = x0 < x1;
    cellStarts_[c] = reads ? static_cast<uint32_t>(x0 - lo) : 0;
    cellEnds_[c] = reads ? static_cast<uint32_t>(x1 - lo) : 0;
    cellWidths_[c] = reads ? static_cast<double>(x1 - x0) : 1.0;
  }
  for (int r = 0; r < rows; ++r) {
    auto [y0, y1] = pixelSpan(area.Y0 + r * ph + ih, area.Y0 + (r + 1) * ph - ih, img.minY, maxY);
    double* dst = out.data() + static_cast<size_t>(r) * static_cast<size_t>(cols);
    if (y0 >= y1 || width == 0) {
      std::fill(dst, dst + cols, 0.0);
      continue;
    }
    // Sum each pixel column over the cell row's rows once, then each cell over its columns
    // as the difference of two running totals: the same integer sums as adding the cell's
    // pixels one by one.
    uint32_t* sums = columnSums_.data();
    const uint8_t* first = pixelAt(img, lo, y0);
    for (size_t x = 0; x < width; ++x) sums[x] = first[x];
    for (int y = y0 + 1; y < y1; ++y) {
      const uint8_t* p = pixelAt(img, lo, y);
      for (size_t x = 0; x < width; ++x) sums[x] += p[x];
    }
    uint64_t* prefix = prefix_.data();
    uint64_t total = 0;
    prefix[0] = 0;
    for (size_t x = 0; x < width; ++x) {
      total += sums[x];
      prefix[x + 1] = total;
    }
    const double rowsRead = y1 - y0;
    const uint32_t* starts = cellStarts_.data();
    const uint32_t* ends = cellEnds_.data();
    for (size_t c = 0; c < nCols; ++c) {
      // Sums stay far below 2^63, so the signed conversion gives the same double.
      dst[c] = static_cast<double>(static_cast<int64_t>(prefix[ends[c]] - prefix[starts[c]]));
    }
    // The divisions apart, in a loop the compiler runs on several cells at once.
    const double* widths = cellWidths_.data();
    for (size_t c = 0; c < nCols; ++c) dst[c] = dst[c] / (widths[c] * rowsRead);
  }
  return {};
}

std::pair<double, double> Reader::ranks(std::span<const double> samples, size_t k0, size_t k1) {
  // histogram_ counts the samples by sixteenths of a grey (a bin's index grows with the
  // value): find the bin that holds each rank, then order only that bin's samples. Gives
  // exactly what a full sort puts at k0 and k1.
  struct Target {
    size_t k;
    size_t below = 0;  // samples of lower bins
    size_t bin = 0;
  } targets[2] = {{k0}, {k1}};
  for (Target& t : targets) {
    for (; t.bin + 1 < histogram_.size(); ++t.bin) {
      const size_t count = histogram_[t.bin];
      if (t.below + count > t.k) break;
      t.below += count;
    }
  }
  // Both bins' samples in one pass, without branches: every sample is written to the next
  // free place of each list, which advances only when the sample belongs there. A list has
  // room for its bin's count and one more for the write that does not advance.
  const size_t count0 = histogram_[targets[0].bin];
  const size_t count1 = histogram_[targets[1].bin];
  sorted_.resize(count0 + count1 + 2);
  double* list0 = sorted_.data();
  double* list1 = sorted_.data() + count0 + 1;
  size_t n0 = 0, n1 = 0;
  const size_t bin0 = targets[0].bin, bin1 = targets[1].bin;
  for (double v : samples) {
    const auto bin = static_cast<size_t>(static_cast<int>(v * kBinsPerGrey));
    list0[n0] = v;
    list1[n1] = v;
    n0 += bin == bin0 ? 1 : 0;
    n1 += bin == bin1 ? 1 : 0;
  }
  // A bin often holds a single value (cells of one size give means on a coarse grid).
  const auto select = [](double* list, size_t n, size_t at) {
    if (std::all_of(list, list + n, [&](double v) { return v == list[0]; })) return list[0];
    std::nth_element(list, list + at, list + n);
    return list[at];
  };
  return {select(list0, n0, k0 - targets[0].below), select(list1, n1, k1 - targets[1].below)};
}

modem::Calibration Reader::Calibrate(std::span<const double> samples) {
  const size_t n = samples.size();
  if (n == 0) return {0, 255};
  const auto lo = static_cast<size_t>(kLowQuantile * static_cast<double>(n - 1));
  const auto hi = static_cast<size_t>(kHighQuantile * static_cast<double>(n - 1));
  // Counted into four histograms in turn, so that runs of one value do not wait on each other.
  histogramParts_.assign(4 * kBins, 0);
  histogram_.resize(kBins);
  uint32_t* parts[4] = {histogramParts_.data(), histogramParts_.data() + kBins,
                        histogramParts_.data() + 2 * kBins, histogramParts_.data() + 3 * kBins};
  bool inRange = true;
  size_t i = 0;
  for (; i + 4 <= n && inRange; i += 4) {
    for (size_t j = 0; j < 4; ++j) {
      const double v = samples[i + j];
      if (!(v >= 0 && v < 256)) {
        inRange = false;
        break;
      }
      ++parts[j][static_cast<size_t>(static_cast<int>(v * kBinsPerGrey))];
    }
  }
  for (; i < n && inRange; ++i) {
    const double v = samples[i];
    if (!(v >= 0 && v < 256)) {
      inRange = false;
      break;
    }
    ++parts[0][static_cast<size_t>(static_cast<int>(v * kBinsPerGrey))];
  }
  for (size_t b = 0; b < kBins; ++b) {
    histogram_[b] = size_t{parts[0][b]} + parts[1][b] + parts[2][b] + parts[3][b];
  }
  double low = 0, high = 0;
  if (inRange) {
    std::tie(low, high) = ranks(samples, lo, hi);
  } else {
    // Values outside the grey range (never made by Sample): select the ranks directly.
    sorted_.assign(samples.begin(), samples.end());
    auto begin = sorted_.begin();
    std::nth_element(begin, begin + static_cast<std::ptrdiff_t>(hi), sorted_.end());
    high = sorted_[hi];
    std::nth_element(begin, begin + static_cast<std::ptrdiff_t>(lo),
                     begin + static_cast<std::ptrdiff_t>(hi) + 1);
    low = sorted_[lo];
  }
  if (high - low < kMinCalibrationSpread) return {0, 255};
  return {low, high};
}

Result<Rect> Locate(const GrayImage& img) {
  Reader reader;
  return reader.Locate(img);
}

Result<std::vector<double>> Sample(const GrayImage& img, Rect area, int cols, int rows) {
  Reader reader;
  std::vector<double> out;
  if (cols > 0 && rows > 0) out.resize(static_cast<size_t>(cols) * static_cast<size_t>(rows));
  if (auto ok = reader.Sample(img, area, cols, rows, out); !ok) return fail(ok.error());
  return out;
}

double meanRegion(const GrayImage& img, double fx0, double fy0, double fx1, double fy1) {
  auto [x0, x1] = pixelSpan(fx0, fx1, img.minX, img.minX + img.width);
  auto [y0, y1] = pixelSpan(fy0, fy1, img.minY, img.minY + img.height);
  return meanOf(img, x0, y0, x1, y1);
}

modem::Calibration Calibrate(std::span<const double> samples) {
  Reader reader;
  return reader.Calibrate(samples);
}

}  // namespace morvantile::geometry
