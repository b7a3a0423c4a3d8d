// Frame location, sampling and calibration on arbitrary small pictures. The first bytes give
// the picture's width and height (8 to 71), extra row stride, origin, and a grid; the rest
// are the pixels (repeated when short).
// Oracles: the Reader's buffered functions agree with the free ones; a located area lies
// inside the picture and is at least kMinLocatedSide on each side; every sample is a grey
// (0 to 255); a calibration is ordered and within the greys.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "fuzz_support.h"
#include "geometry/locate.h"

using namespace morvantile;

namespace {

bool sameResult(const Result<std::vector<double>>& a, const Status& b,
                std::span<const double> bValues) {
  if (a.has_value() != b.has_value()) return false;
  if (!a) return a.error().text() == b.error().text();
  return std::equal(a->begin(), a->end(), bValues.begin(), bValues.end());
}

void checkSamples(const GrayImage& img, geometry::Reader& reader, geometry::Rect area, int cols,
                  int rows) {
  auto free = geometry::Sample(img, area, cols, rows);
  std::vector<double> buffered(static_cast<size_t>(std::max(0, cols)) *
                               static_cast<size_t>(std::max(0, rows)));
  auto status = reader.Sample(img, area, cols, rows, buffered);
  FUZZ_CHECK(sameResult(free, status, buffered));
  if (!free) return;
  FUZZ_CHECK(free->size() == static_cast<size_t>(cols) * static_cast<size_t>(rows));
  for (double v : *free) FUZZ_CHECK(v >= 0 && v <= 255);

  const modem::Calibration c = geometry::Calibrate(*free);
  const modem::Calibration r = reader.Calibrate(*free);
  FUZZ_CHECK(c.Low == r.Low && c.High == r.High);
  FUZZ_CHECK(c.Low >= 0 && c.High <= 255 && c.Low < c.High);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 8) return 0;
  const std::span<const uint8_t> in(data, size);
  const int w = 8 + in[0] % 64;
  const int h = 8 + in[1] % 64;
  const int extra = in[2] % 4;  // bytes after each row that belong to no pixel
  const int minX = static_cast<int8_t>(in[3]) / 8;
  const int minY = static_cast<int8_t>(in[4]) / 8;
  const int cols = 1 + in[5] % 40;
  const int rows = 1 + in[6] % 40;
  const bool ownArea = (in[7] & 1) != 0;
  const auto pixels = in.subspan(8);

  GrayImage img;
  img.width = w;
  img.height = h;
  img.stride = w + extra;
  img.minX = minX;
  img.minY = minY;
  img.pix.resize(static_cast<size_t>(img.stride) * static_cast<size_t>(h));
  for (size_t i = 0; i < img.pix.size(); ++i)
    img.pix[i] = pixels.empty() ? 0 : pixels[i % pixels.size()];

  geometry::Reader reader;
  auto free = geometry::Locate(img);
  auto buffered = reader.Locate(img);
  FUZZ_CHECK(free.has_value() == buffered.has_value());
  if (!free) {
    FUZZ_CHECK(Is(free.error(), geometry::ErrNoDataArea));
    FUZZ_CHECK(free.error().text() == buffered.error().text());
  } else {
    FUZZ_CHECK(*free == *buffered);
    FUZZ_CHECK(free->X0 >= minX && free->Y0 >= minY && free->X1 <= minX + w &&
               free->Y1 <= minY + h);
    FUZZ_CHECK(free->Dx() >= geometry::kMinLocatedSide && free->Dy() >= geometry::kMinLocatedSide);
    checkSamples(img, reader, *free, cols, rows);
  }
  if (ownArea && pixels.size() >= 4) {
    // Any area, also one reaching beyond the picture, samples to greys or fails cleanly.
    const geometry::Rect area{minX + pixels[0] % (w + 8) - 4, minY + pixels[1] % (h + 8) - 4,
                              minX + pixels[2] % (w + 8) - 4, minY + pixels[3] % (h + 8) - 4};
    checkSamples(img, reader, area, cols, rows);
  }
  return 0;
}
