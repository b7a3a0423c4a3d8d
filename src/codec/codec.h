// The frame codec: one channel profile's geometry, modem and FEC layout joined into the two
// directions of the video channel. Encoding turns a byte string into grey pictures handed one
// at a time to a sink; decoding takes grey pictures one at a time and gives the bytes back.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "common/error.h"
#include "common/image.h"
#include "common/io.h"
#include "fec/decoder.h"
#include "fec/layout.h"
#include "geometry/geometry.h"
#include "geometry/locate.h"
#include "modem/modem.h"
#include "profile/profile.h"

namespace morvantile::codec {

// Receives frame `index` (from 0) as a freshly made picture it may keep or move on (a queue to
// the video writer, for instance). An error stops the encoding and is returned unchanged.
using Sink = std::function<Status(int64_t index, GrayImage image)>;

class Decoder;

// Built once per profile by New, read-only afterwards, and shared by reference: one Codec may
// serve several encodings and decodings at once, on different threads.
class Codec : public std::enable_shared_from_this<Codec> {
  struct Key {};

 public:
  Codec(Key, profile::Profile p, geometry::Geometry g, modem::Modem m, fec::Layout l, int cols,
        int rows);

  const profile::Profile& Profile() const { return profile_; }
  const fec::Layout& Layout() const { return layout_; }
  const geometry::Geometry& Geometry() const { return geometry_; }
  const modem::Modem& Modem() const { return modem_; }
  int Cols() const { return cols_; }
  int Rows() const { return rows_; }
  // Frames needed for a payload of `payloadLength` bytes.
  int64_t FrameCount(int64_t payloadLength) const { return layout_.FrameCount(payloadLength); }

  // Encodes `payload` and hands every frame's picture to `sink`, block by block, data frames
  // before parity frames. One block's FEC frames are made at a time; pictures are made one at
  // a time.
  Status EncodeTo(std::span<const uint8_t> payload, const Sink& sink) const;
  // The same for a payload of `length` bytes read from `source` one block at a time (the
  // length comes first: every frame header carries it), so that neither the payload nor the
  // frames of the whole video are ever held. A source that ends early fails.
  Status EncodeFrom(ByteSource& source, uint64_t length, const Sink& sink) const;

  // A fresh decoding for this codec; the decoder keeps the codec alive.
  Decoder NewDecoder() const;

 private:
  friend Result<std::shared_ptr<const Codec>> New(const profile::Profile& p);

  profile::Profile profile_;
  geometry::Geometry geometry_;
  modem::Modem modem_;
  fec::Layout layout_;
  int cols_ = 0;
  int rows_ = 0;
};

// The codec of profile `p`. Fails with the profile's, geometry's, modem's or layout's own
// error when one of them rejects it.
Result<std::shared_ptr<const Codec>> New(const profile::Profile& p);

// The state of one decoding. Belongs to one task at a time; Add never fails, Finish is where a
// decoding succeeds or not. Finish may be called again after more pictures were added.
class Decoder {
 public:
  explicit Decoder(std::shared_ptr<const Codec> codec);

  // Reads one picture: locates the data area, reads the frame there and, when the area looks
  // one cell short, also reads the two alternative framings. A picture whose frame passes as
  // read (fec::passesAsRead) in the area of the last picture that did is not located at all.
  // Pictures in which nothing can be read are only counted in Unreadable.
  void Add(const GrayImage& image);

  // The payload carried by every frame read so far.
  Result<std::vector<uint8_t>> Finish();
  // The same, written to `out` block by block (the output is only good when this succeeds).
  Status FinishTo(ByteSink& out);

  // Primary readings that were located but yielded nothing usable, less those rescued by an
  // alternative framing; never below 0. Meaningful after Finish.
  int64_t Discarded() const;

  // The FEC decoder's counters of the last Finish.
  const fec::Stats& Stats() const { return stats_; }
  // Frames read so far, primary and speculative. Each is handed to the FEC decoder as it is
  // read, which keeps only the shards its blocks still need; the frames themselves are not kept.
  int64_t Readings() const { return readings_; }
  // Inter shards the FEC decoder holds now.
  size_t KeptShards() const;
  // For tests and diagnostics: also keep every frame read from now on (memory then grows with
  // the video). A frame that passes as read (fec::passesAsRead) is kept without confidences.
  void KeepReadings() { keepReadings_ = true; }
  const std::vector<fec::ReadFrame>& Frames() const { return frames_; }

  // Internal steps of Add, open for tests. read samples `area` as the codec's grid and appends
  // the frame; false when the area cannot be sampled. reframings gives zero or two areas one
  // cell wider or taller than `area`, when its cell pitches say that a column or row is missing.
  bool read(const GrayImage& image, geometry::Rect area, bool speculative);
  std::vector<geometry::Rect> reframings(geometry::Rect area) const;

  int64_t Seen = 0;        // pictures added
  int64_t Unreadable = 0;  // pictures without a located, sampleable data area

 private:
  Status finish(ByteSink& out);
  // Samples `area` as the grid and demodulates it into bytes_ and confidence_; false when the
  // area cannot be sampled.
  bool sample(const GrayImage& image, geometry::Rect area);
  // The two halves of sample: the grid's samples into samples_, and their demodulation with
  // `cal` (kept in calibration_).
  bool sampleGrid(const GrayImage& image, geometry::Rect area);
  void demodulate(modem::Calibration cal);
  // Hands the frame in bytes_ to the FEC decoder; true when it passes as read.
  bool submit(bool speculative);

  std::shared_ptr<const Codec> codec_;
  Result<std::unique_ptr<fec::StreamDecoder>> fec_;
  int64_t readings_ = 0;
  bool keepReadings_ = false;
  std::vector<fec::ReadFrame> frames_;
  fec::Stats stats_;
  geometry::Reader reader_;  // buffers reused from picture to picture
  // Where the last picture read intact at its located area had its data.
  std::optional<geometry::Rect> lastArea_;
  // The levels that frame was read with, and those of the latest demodulation.
  std::optional<modem::Calibration> lastCalibration_;
  modem::Calibration calibration_{};
  std::vector<double> samples_;
  std::vector<uint8_t> bytes_;
  std::vector<float> confidence_;
};

}  // namespace morvantile::codec
