// Finding the data area of a grey picture by its quiet zone and border, reading one mean grey
// per cell of a grid laid over it, and estimating the greys of the darkest and brightest level.
// Nothing here knows the picture's size in advance, so a uniformly rescaled frame reads the same.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/image.h"
#include "geometry/geometry.h"
#include "modem/modem.h"

namespace morvantile::geometry {

inline constexpr ErrorKind ErrNoDataArea{"geometry: no data area found in frame"};

// Limits of location, sampling and calibration.
inline constexpr int kMinFrameSide = 8;
inline constexpr int kMinContrast = 32;
inline constexpr double kLineThreshold = 0.7;
inline constexpr int kMinLocatedSide = 8;
inline constexpr double kSamplingInset = 0.25;
inline constexpr double kLowQuantile = 0.05;
inline constexpr double kHighQuantile = 0.95;
inline constexpr double kMinCalibrationSpread = 8;

// For every row (or column), the fraction of its pixels above the threshold and at or below it.
struct LineProfile {
  std::vector<double> Bright;
  std::vector<double> Dark;
};

enum class Direction { FromStart, FromEnd };

struct Extremes {
  int Min = 0;
  int Max = 0;
};

// The smallest and largest pixel value (0 and 0 for an empty image).
Extremes extremes(const GrayImage& img);
LineProfile scanRows(const GrayImage& img, int threshold);
LineProfile scanCols(const GrayImage& img, int threshold);

// Index (from the start of the profile) of the outermost data line on one side, found by
// walking quiet zone, border and data in that order. Fails with a plain message naming the
// stage that was never completed.
Result<int> findEdge(const LineProfile& profile, Direction dir);

// The data area of a picture, in image coordinates. Failures wrap ErrNoDataArea.
Result<Rect> Locate(const GrayImage& img);

// One mean grey per cell of a cols × rows grid laid evenly over `area`, row by row; each cell
// averages the middle half of its pitch in each direction.
Result<std::vector<double>> Sample(const GrayImage& img, Rect area, int cols, int rows);

// Mean of the pixels covered by a fractional rectangle, clipped to the image; at least one
// pixel is taken unless the rectangle lies wholly beyond the right or bottom edge (then 0).
double meanRegion(const GrayImage& img, double fx0, double fy0, double fx1, double fy1);

// The greys of the darkest and brightest level: the 5% and 95% quantiles of the samples, or
// 0 and 255 when there are none or they lie closer than 8.
modem::Calibration Calibrate(std::span<const double> samples);

// Location, sampling and calibration with buffers kept between pictures, so that reading a
// stream of pictures allocates nothing per picture. Results equal those of the free functions.
// One Reader belongs to one task.
class Reader {
 public:
  Result<Rect> Locate(const GrayImage& img);
  // Fills `out` (cols × rows values).
  Status Sample(const GrayImage& img, Rect area, int cols, int rows, std::span<double> out);
  modem::Calibration Calibrate(std::span<const double> samples);

  // The row and column profiles of the last picture that Locate got as far as scanning; the
  // same as scanRows and scanCols give at its threshold. Open for tests.
  const LineProfile& RowProfile() const { return rows_; }
  const LineProfile& ColProfile() const { return cols_; }

 private:
  LineProfile rows_;
  LineProfile cols_;
  std::vector<uint32_t> colCounts_;
  std::vector<uint8_t> rowCounts_;  // column counts of up to 255 rows
  std::vector<int> spans_;
  std::vector<uint32_t> columnSums_;
  std::vector<uint64_t> prefix_;
  std::vector<uint32_t> cellStarts_;
  std::vector<uint32_t> cellEnds_;
  std::vector<double> cellWidths_;
  // The values a full sort of `samples` puts at k0 and at k1, from histogram_.
  std::pair<double, double> ranks(std::span<const double> samples, size_t k0, size_t k1);

  // Calibration counts samples by sixteenths of a grey; scaling by a power of two is exact,
  // so a larger value never falls in a lower bin.
  static constexpr int kBinsPerGrey = 16;
  std::vector<double> sorted_;
  static constexpr size_t kBins = 256 * kBinsPerGrey;
  std::vector<size_t> histogram_;
  std::vector<uint32_t> histogramParts_;  // four histograms of kBins, one after another
};

}  // namespace morvantile::geometry
