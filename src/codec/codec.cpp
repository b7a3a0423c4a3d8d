/*
 * Turns a payload into grayscale pictures and pictures back into the payload. New checks that a
 * profile's geometry, modem and FEC layout agree on the bytes per frame, then builds a shared
 * Codec. EncodeFrom reads the payload block by block and FEC-encodes each block into frames. It
 * then whitens, modulates and renders each frame, handing the pictures to a sink with one running
 * index. A Decoder from NewDecoder takes pictures one at a time through Add; it locates, samples
 * and demodulates each into bytes for a stream FEC decoder. Finish or FinishTo then writes out
 * what was recovered.
 */
#include "codec/codec.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <utility>

#include "fec/encoder.h"

namespace morvantile::codec {

Codec::Codec(Key, profile::Profile p, geometry::Geometry g, modem::Modem m, fec::Layout l, int cols,
             int rows)
    : profile_(std::move(p)), geometry_(g), modem_(m), layout_(l), cols_(cols), rows_(rows) {}

Result<std::shared_ptr<const Codec>> New(const profile::Profile& p) {
  if (auto ok = p.Validate(); !ok) return fail(ok.error());
  const geometry::Geometry g{p.Width, p.Height, p.Margin, p.CellSize};
  if (auto ok = g.Validate(); !ok) return fail(ok.error());
  auto m = modem::New(p.Levels);
  if (!m) return fail(m.error());
  auto layout = p.Layout();
  if (!layout) return fail(layout.error());
  const geometry::GridSize grid = g.Grid();

  // The grid must carry exactly the layout's frame bytes; left-over bits become filler.
  const int64_t cells = static_cast<int64_t>(grid.Cols) * grid.Rows;
  // Whole bytes only: bits left over after the last full byte are dropped. For example, 100 × 50
  // cells at 2 bits per cell give 10000 bits, which is 1250 bytes.
  const int64_t gridBytes = cells * m->BitsPerCell() / 8;
  const int64_t raw = p.RawBytesPerFrame();
  if (gridBytes != raw) {
    return fail(Error::plain(fmt::format(
        "codec: geometry gives {} bytes per frame, profile expects {}", gridBytes, raw)));
  }
  if (raw != layout->FrameBytes) {
    return fail(Error::plain(fmt::format(
        "codec: layout is built for {} byte frames, profile gives {}", layout->FrameBytes, raw)));
  }
  // The Codec must be owned by a shared_ptr, because NewDecoder calls shared_from_this.
  return std::make_shared<const Codec>(Codec::Key{}, p, g, *m, *layout, grid.Cols, grid.Rows);
}

Status Codec::EncodeTo(std::span<const uint8_t> payload, const Sink& sink) const {
  SpanSource source(payload);
  return EncodeFrom(source, payload.size(), sink);
}

Status Codec::EncodeFrom(ByteSource& source, uint64_t length, const Sink& sink) const {
  // The encoder built for the whole length sets the number of blocks and the bytes each block
  // takes from the source.
  auto encoder = fec::BlockEncoder::New(layout_, length);
  if (!encoder) return fail(encoder.error());

  // Buffers reused for every block and frame; only the picture handed to the sink is new.
  std::vector<uint8_t> block(static_cast<size_t>(layout_.BlockPayload()));
  std::vector<uint8_t> bytes;
  std::vector<uint8_t> symbols(static_cast<size_t>(cols_) * static_cast<size_t>(rows_));
  const modem::Modem m = modem_;
  // The lambda captures a copy of the modem, not this.
  const std::function<uint8_t(uint8_t)> amplitude = [m](uint8_t s) { return m.Amplitude(s); };

  int64_t index = 0;
  uint64_t read = 0;
  for (int64_t b = 0; b < (*encoder)->Blocks(); ++b) {
    const std::span<uint8_t> data(block.data(), (*encoder)->BlockBytes(b));
    auto got = ReadFull(source, data);
    if (!got) return fail(got.error());
    read += *got;
    // A source that runs short fails with the count so far. For example, a 1000-byte length whose
    // source ends after 600 reports "ended after 600 of its 1000 bytes".
    if (*got < data.size()) {
      return fail(Error::plain(
          fmt::format("codec: the payload ended after {} of its {} bytes", read, length)));
    }
    auto frames = (*encoder)->Encode(b, data);
    if (!frames) return fail(frames.error());
    for (const fec::Frame& frame : *frames) {
      // Whitening works in place, so the frame's bytes are copied into the reused buffer first.
      bytes.assign(frame.Bytes.begin(), frame.Bytes.end());
      modem::Whiten(bytes);
      modem_.ModulateInto(bytes, symbols);
      auto image = geometry_.Render(symbols, amplitude);
      if (!image) {
        return fail(Error::wrap(fmt::format("codec: rendering frame {}", index), image.error()));
      }
      // A failing sink stops encoding at once. The index counts frames across all blocks, not
      // within a block.
      if (auto ok = sink(index, std::move(*image)); !ok) return ok;
      ++index;
    }
  }
  return {};
}

Decoder Codec::NewDecoder() const {
  return Decoder(shared_from_this());
}

// fec_ holds a Result. If StreamDecoder::New failed, Add skips the FEC step, KeptShards reports 0,
// and finish returns the stored error.
Decoder::Decoder(std::shared_ptr<const Codec> codec)
    : codec_(std::move(codec)), fec_(fec::StreamDecoder::New(codec_->Layout())) {}

size_t Decoder::KeptShards() const {
  return fec_ ? (*fec_)->Kept() : 0;
}

void Decoder::Add(const GrayImage& image) {
  ++Seen;
  // A picture is nearly always where the last one was. Its reading there is kept at once when
  // it passes as read, which is as sure as a reading of a located area: the frame's checksum
  // holds. The levels that picture was read with are tried before levels of its own. Otherwise
  // the picture is located as usual, and the reading made is reused when the located area is
  // the same.
  bool sampledAtLast = false;
  if (lastArea_ && sampleGrid(image, *lastArea_)) {
    sampledAtLast = true;
    const auto passesWith = [&](modem::Calibration cal) {
      demodulate(cal);
      return fec::passesAsRead(bytes_, codec_->Layout());
    };
    // demodulate overwrites bytes_ and calibration_, so the second test judges the fresh
    // calibration's reading. Whichever passes becomes lastCalibration_.
    if ((lastCalibration_ && passesWith(*lastCalibration_)) ||
        passesWith(reader_.Calibrate(samples_))) {
      submit(false);
      lastCalibration_ = calibration_;
      return;
    }
  }
  // Once the fast path fails, the stored calibration is dropped.
  lastCalibration_.reset();
  auto area = reader_.Locate(image);
  if (!area) {
    lastArea_.reset();
    ++Unreadable;
    return;
  }
  bool intact = false;
  // If the fast path ran and failed, its last demodulation used a fresh calibration of these same
  // samples, which is exactly what sample would produce. That reading is submitted without
  // sampling again.
  if (sampledAtLast && *area == *lastArea_) {
    intact = submit(false);
  } else if (sample(image, *area)) {
    intact = submit(false);
  } else {
    lastArea_.reset();
    ++Unreadable;
    return;
  }
  // The area is remembered only after a reading that passes, so the next picture is located afresh
  // otherwise.
  lastArea_ = intact ? std::optional<geometry::Rect>(*area) : std::nullopt;
  if (intact) lastCalibration_ = calibration_;
  // Shifted areas are read as well, and their readings go to the FEC decoder marked speculative.
  for (const geometry::Rect& alt : reframings(*area)) read(image, alt, true);
}

bool Decoder::read(const GrayImage& image, geometry::Rect area, bool speculative) {
  if (!sample(image, area)) return false;
  submit(speculative);
  return true;
}

bool Decoder::sample(const GrayImage& image, geometry::Rect area) {
  if (!sampleGrid(image, area)) return false;
  demodulate(reader_.Calibrate(samples_));
  return true;
}

bool Decoder::sampleGrid(const GrayImage& image, geometry::Rect area) {
  const Codec& c = *codec_;
  samples_.resize(static_cast<size_t>(c.Cols()) * static_cast<size_t>(c.Rows()));
  return reader_.Sample(image, area, c.Cols(), c.Rows(), samples_).has_value();
}

void Decoder::demodulate(modem::Calibration cal) {
  const Codec& c = *codec_;
  calibration_ = cal;
  const size_t n = c.Modem().BytesForCells(samples_.size());
  bytes_.resize(n);
  confidence_.resize(n);
  c.Modem().DemodulateInto(samples_, cal, bytes_, confidence_);
  modem::Whiten(bytes_);
}

bool Decoder::submit(bool speculative) {
  // Every submission counts, speculative or failing, and finish refuses only when there were none.
  ++readings_;
  // The FEC decoder consults confidences only to repair a frame that does not pass as read.
  const bool intact = fec::passesAsRead(bytes_, codec_->Layout());
  // An intact frame gets an empty confidence span, and only that empty span is kept when readings
  // are stored.
  const std::span<const float> confidence = intact ? std::span<const float>() : confidence_;
  if (fec_) (*fec_)->Add(bytes_, confidence, speculative);
  if (keepReadings_) {
    frames_.push_back(fec::ReadFrame{
        bytes_, std::vector<float>(confidence.begin(), confidence.end()), speculative});
  }
  return intact;
}

std::vector<geometry::Rect> Decoder::reframings(geometry::Rect area) const {
  const int cols = codec_->Cols();
  const int rows = codec_->Rows();
  if (area.X0 > area.X1) std::swap(area.X0, area.X1);
  if (area.Y0 > area.Y1) std::swap(area.Y0, area.Y1);
  // Degenerate areas yield no reframings, which also keeps the divisions below from being by zero.
  if (cols == 0 || rows == 0 || area.Dx() == 0 || area.Dy() == 0) return {};
  const double pw = static_cast<double>(area.Dx()) / cols;
  const double ph = static_cast<double>(area.Dy()) / rows;
  // Half a cell of tolerance either way around exactly one missing line.
  constexpr double kTolerance = 0.45;
  if (ph > pw) {
    // For example, take 100 × 100 cells in an area 990 wide and 1000 tall: pw = 9.9 and ph = 10.
    // Then missing = 100 × 0.1 / 10 = 1, and l = 10, so the area is widened by one cell on the
    // left or on the right.
    const double missing = cols * (ph - pw) / ph;
    if (std::fabs(missing - 1) <= kTolerance) {
      const int l = static_cast<int>(ph + 0.5);
      return {geometry::Rect{area.X0 - l, area.Y0, area.X1, area.Y1},
              geometry::Rect{area.X0, area.Y0, area.X1 + l, area.Y1}};
    }
  } else if (pw > ph) {
    const double missing = rows * (pw - ph) / pw;
    if (std::fabs(missing - 1) <= kTolerance) {
      const int l = static_cast<int>(pw + 0.5);
      return {geometry::Rect{area.X0, area.Y0 - l, area.X1, area.Y1},
              geometry::Rect{area.X0, area.Y0, area.X1, area.Y1 + l}};
    }
  }
  return {};
}

Result<std::vector<uint8_t>> Decoder::Finish() {
  std::vector<uint8_t> out;
  VectorSink sink(out);
  if (auto st = finish(sink); !st) return fail(st.error());
  return out;
}

Status Decoder::FinishTo(ByteSink& out) {
  return finish(out);
}

Status Decoder::finish(ByteSink& out) {
  // With no readings at all, this fails before the FEC decoder is consulted.
  if (readings_ == 0) {
    return fail(Error::plain(fmt::format("codec: none of the {} frames seen were readable", Seen)));
  }
  if (!fec_) return fail(fec_.error());
  // The stats are captured at finish. Before that, Discarded reads the default stats, and a
  // negative Lost value clamps to 0.
  stats_ = (*fec_)->Stats();
  return (*fec_)->FinishTo(out);
}

int64_t Decoder::Discarded() const {
  return std::max<int64_t>(0, stats_.Lost());
}

}  // namespace morvantile::codec
