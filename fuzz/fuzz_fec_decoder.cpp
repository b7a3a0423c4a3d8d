// The FEC decoder fed frames. The first four bytes choose a small layout (frame size 47 to 110,
// inter data and parity frames, intra parity ratio); the fifth the mode:
//   even: the rest is cut into frames as read (bytes, and a confidence per byte when bit 1
//         is set), which the decoder files as it can;
//   odd:  the rest makes a payload, which is encoded and then damaged by edits of three bytes
//         (frame, position, value: 0 drops the frame, 1 repeats it, else the byte is changed and
//         marked as little confident).
// Oracles: the decoder never fails outside its error kinds; counters add up; the payload that
// comes back is the one encoded; an undamaged encoding always decodes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "fec/decoder.h"
#include "fec/encoder.h"
#include "fuzz_support.h"

using namespace morvantile;

namespace {

void checkCounters(const fec::Stats& stats, size_t frames) {
  FUZZ_CHECK(stats.Accepted >= 0 && stats.BadHeader >= 0 && stats.Unrepaired >= 0 &&
             stats.Rejected >= 0);
  FUZZ_CHECK(stats.Reframed >= 0 && stats.Reframed <= stats.Accepted);
  FUZZ_CHECK(static_cast<size_t>(stats.Accepted + stats.BadHeader + stats.Unrepaired +
                                 stats.Rejected) <= frames);
}

bool knownFailure(const Error& e) {
  return Is(e, fec::ErrTooManyFramesLost) || Is(e, fec::ErrNoReadableFrames) ||
         Is(e, fec::ErrInvalidLayout);
}

fec::Decoded decodeBothWays(std::span<const fec::ReadFrame> frames, const fec::Layout& layout) {
  fec::Decoded decoded = fec::DecodeStats(frames, layout);
  fec::Stats stats;
  auto again = fec::decode(frames, layout, stats);
  FUZZ_CHECK(stats == decoded.Stats);
  FUZZ_CHECK(again.has_value() == decoded.Payload.has_value());
  if (again) FUZZ_CHECK(*again == *decoded.Payload);
  checkCounters(decoded.Stats, frames.size());
  if (!decoded.Payload) FUZZ_CHECK(knownFailure(decoded.Payload.error()));
  return decoded;
}

void checkRaw(std::span<const uint8_t> in, const fec::Layout& layout, bool withConfidence) {
  const auto frameBytes = static_cast<size_t>(layout.FrameBytes);
  std::vector<fec::ReadFrame> frames;
  for (; !in.empty() && frames.size() < 64; in = in.subspan(std::min(in.size(), frameBytes))) {
    fec::ReadFrame frame;
    const auto bytes = in.first(std::min(in.size(), frameBytes));
    frame.Bytes.assign(bytes.begin(), bytes.end());
    if (withConfidence) {
      for (uint8_t b : bytes) frame.Confidence.push_back(static_cast<float>(b) / 255.0f);
    }
    frame.Speculative = (bytes.back() & 0x80) != 0;
    frames.push_back(std::move(frame));
  }
  decodeBothWays(frames, layout);
}

void checkEncoded(std::span<const uint8_t> in, const fec::Layout& layout) {
  if (in.empty()) return;
  const size_t length = std::min<size_t>(in[0] * 4, static_cast<size_t>(layout.BlockPayload()) * 3);
  in = in.subspan(1);
  std::vector<uint8_t> payload(length);
  for (size_t i = 0; i < length; ++i)
    payload[i] = in.empty() ? static_cast<uint8_t>(i * 7) : in[i % in.size()];
  in = in.subspan(std::min(in.size(), length));

  auto encoded = fec::Encode(payload, layout);
  FUZZ_CHECK(encoded.has_value());
  FUZZ_CHECK(static_cast<int64_t>(encoded->size()) ==
             layout.FrameCount(static_cast<int64_t>(length)));
  std::vector<fec::ReadFrame> frames;
  for (const fec::Frame& f : *encoded) {
    FUZZ_CHECK(static_cast<int64_t>(f.Bytes.size()) == layout.FrameBytes);
    frames.push_back(fec::ReadFrame{f.Bytes, std::vector<float>(f.Bytes.size(), 0.9f), false});
  }

  // Undamaged, the payload comes back.
  auto whole = fec::DecodeStats(frames, layout);
  FUZZ_CHECK(whole.Payload.has_value());
  FUZZ_CHECK(*whole.Payload == payload);

  for (; in.size() >= 3 && !frames.empty(); in = in.subspan(3)) {
    const size_t which = in[0] % frames.size();
    fec::ReadFrame& frame = frames[which];
    const size_t at = (size_t{in[1]} * frame.Bytes.size()) / 256;
    switch (in[2]) {
      case 0:
        frames.erase(frames.begin() + static_cast<std::ptrdiff_t>(which));
        break;
      case 1:
        frames.push_back(fec::ReadFrame(frames[which]));
        break;
      default:
        frame.Bytes[at] ^= in[2];
        frame.Confidence[at] = 0.1f;
        break;
    }
  }
  std::reverse(frames.begin(), frames.end());
  auto damaged = decodeBothWays(frames, layout);
  // Whatever comes back is the payload: damage is repaired or reported, never passed on.
  if (damaged.Payload) FUZZ_CHECK(*damaged.Payload == payload);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 5) return 0;
  const std::span<const uint8_t> input(data, size);
  // Small frames: the intra code of a frame has a shard per byte or two, and solving it is what
  // each input costs.
  const int64_t frameBytes = fec::kHeaderBytes + 8 + input[0] % 64;
  const int64_t interData = 1 + input[1] % 6;
  const int64_t interParity = 1 + input[2] % 4;
  const double ratio = (1 + input[3] % 60) / 100.0;
  auto layout = fec::NewLayout(frameBytes, interData, interParity, ratio);
  if (!layout) {
    FUZZ_CHECK(Is(layout.error(), fec::ErrInvalidLayout));
    return 0;
  }
  if (layout->ShardSize() <= 0) return 0;
  if ((input[4] & 1) == 0) {
    checkRaw(input.subspan(5), *layout, (input[4] & 2) != 0);
  } else {
    checkEncoded(input.subspan(5), *layout);
  }
  return 0;
}
