// The grey picture passed between frame rendering, the video tools, frame location and resizing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace morvantile {

// One unsigned byte per pixel, 0 black to 255 white, rows top to bottom. `stride` is the
// distance between rows in bytes (>= width); (minX, minY) is the position of the top-left pixel,
// (0, 0) for every picture the system makes or reads.
struct GrayImage {
  int width = 0;
  int height = 0;
  int stride = 0;
  int minX = 0;
  int minY = 0;
  std::vector<uint8_t> pix;

  GrayImage() = default;
  GrayImage(int w, int h) : width(w), height(h), stride(w), pix(static_cast<size_t>(w) * h, 0) {}

  uint8_t at(int x, int y) const {
    return pix[static_cast<size_t>(y - minY) * stride + (x - minX)];
  }
  uint8_t& at(int x, int y) { return pix[static_cast<size_t>(y - minY) * stride + (x - minX)]; }
  std::span<const uint8_t> row(int y) const {
    return std::span<const uint8_t>(pix).subspan(static_cast<size_t>(y - minY) * stride, width);
  }
  std::span<uint8_t> row(int y) {
    return std::span<uint8_t>(pix).subspan(static_cast<size_t>(y - minY) * stride, width);
  }
};

}  // namespace morvantile
