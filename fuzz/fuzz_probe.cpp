// The reader of ffprobe's JSON output, video::parseProbeOutput.
// Oracles: nothing escapes as an exception; a result has a positive width and height and a
// frame count of at least 0; a refusal for want of a video stream is ErrNoFrames and names
// the path.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "video/reader.h"

using namespace morvantile;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string path = "clip.mp4";
  auto info = video::parseProbeOutput(text, path);
  if (info) {
    FUZZ_CHECK(info->Width > 0 && info->Height > 0);
    FUZZ_CHECK(info->Frames >= 0);
  } else if (Is(info.error(), video::ErrNoFrames)) {
    FUZZ_CHECK(info.error().text().find(path) != std::string::npos);
  }
  return 0;
}
