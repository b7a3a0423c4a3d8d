/*
 * Carries a sealed container as video. A bounded frameQueue links a producer thread, which turns
 * the sealed bytes into gray frames with the codec, to a writer on the calling thread. EncodeVideo
 * is EncodeFrames with video::Write as the writer, and the span overloads wrap memory in a
 * SpanSource. Download fetches a video into a fresh temporary directory, and VideoDecoding::Read
 * pushes each decoded picture into the codec's decoder.
 */
#include "app/video.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <limits>
#include <new>
#include <thread>

#include "common/oserror.h"
#include "fetch/fetch.h"
#include "video/find.h"
#include "video/writer.h"

namespace morvantile::app {

// Blocks while room_ items are queued, e.g. with room 2 a third send waits until receive pops one;
// abandon wakes it and makes it return false.
bool frameQueue::send(item it) {
  std::unique_lock lock(mu_);
  notFull_.wait(lock, [&] { return abandoned_ || items_.size() < room_; });
  if (abandoned_) return false;
  items_.push_back(std::move(it));
  notEmpty_.notify_one();
  return true;
}

// An empty result comes only once the queue is closed and drained, so items sent before close
// still reach the consumer; after abandon it is empty at once.
std::optional<item> frameQueue::receive() {
  std::unique_lock lock(mu_);
  notEmpty_.wait(lock, [&] { return abandoned_ || closed_ || !items_.empty(); });
  if (abandoned_ || items_.empty()) return std::nullopt;
  item it = std::move(items_.front());
  items_.pop_front();
  notFull_.notify_one();
  return it;
}

void frameQueue::close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  notEmpty_.notify_all();
}

void frameQueue::abandon() {
  std::lock_guard lock(mu_);
  abandoned_ = true;
  // Pending items are dropped too, including a queued error item.
  items_.clear();
  notFull_.notify_all();
  notEmpty_.notify_all();
}

Result<VideoSetup> PrepareVideo(const std::string& profileName) {
  auto p = profile::Lookup(profileName);
  if (!p) return fail(p.error());
  auto codec = codec::New(*p);
  if (!codec) return fail(codec.error());
  auto tools = video::Find();
  if (!tools) return fail(tools.error());
  return VideoSetup{std::move(*p), std::move(*codec), std::move(*tools)};
}

video::WriteOptions WriteOptionsFor(const profile::Profile& p, const std::string& output,
                                    int64_t crf, const std::string& preset) {
  video::WriteOptions options;
  options.Output = output;
  options.Width = p.Width;
  options.Height = p.Height;
  options.FPS = p.FPS;
  // CRF is clamped into int's range instead of being truncated, e.g. 2^40 becomes INT_MAX.
  options.CRF = static_cast<int>(
      std::clamp<int64_t>(crf, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
  options.Preset = preset;
  return options;
}

Encoded EncodeFrames(const tools::CancelToken& ctx, const codec::Codec& codec,
                     std::span<const uint8_t> sealed, const FrameWriter& writer,
                     const std::function<void(int64_t)>& progress) {
  SpanSource source(sealed);
  return EncodeFrames(ctx, codec, source, sealed.size(), writer, progress);
}

Encoded EncodeFrames(const tools::CancelToken& ctx, const codec::Codec& codec, ByteSource& sealed,
                     uint64_t length, const FrameWriter& writer,
                     const std::function<void(int64_t)>& progress) {
  frameQueue queue(kFrameQueueRoom);
  std::atomic<int64_t> produced{0};
  // The producer captures queue, produced, codec and sealed by reference; the join below keeps
  // them alive for its whole run.
  std::thread producer([&] {
    Status st;
    try {
      st = codec.EncodeFrom(sealed, length, [&](int64_t, GrayImage image) -> Status {
        // Cancellation is checked once per frame, before the frame is queued.
        if (auto live = ctx.check(); !live) return live;
        if (!queue.send(item{std::move(image), std::nullopt}))
          return fail(Error::plain("frame queue abandoned"));
        produced.fetch_add(1, std::memory_order_relaxed);
        return {};
      });
    } catch (const std::bad_alloc&) {
      st = fail(Error::plain("out of memory"));
    }
    // The error travels as a last item, after the frames already queued. If the queue was
    // abandoned, this send just returns false.
    if (!st) queue.send(item{std::nullopt, st.error()});
    queue.close();
  });

  Encoded outcome;
  video::FrameSource source = [&]() -> Result<std::optional<GrayImage>> {
    std::optional<item> next = queue.receive();
    // An empty optional tells the writer that the stream has ended.
    if (!next) return std::optional<GrayImage>();
    if (next->err) return fail(*next->err);
    ++outcome.frames;
    if (progress) progress(outcome.frames);
    // The frame count and progress advance only for pictures actually handed to the writer.
    return std::move(next->img);
  };
  outcome.status = writer(source);
  // After a normal end the producer has closed the queue; after an early end abandoning the
  // queue makes its next send fail, which ends EncodeTo after at most the frame in hand.
  queue.abandon();
  producer.join();
  outcome.produced = produced.load();
  return outcome;
}

Encoded EncodeVideo(const tools::CancelToken& ctx, const codec::Codec& codec,
                    std::span<const uint8_t> sealed, const std::string& ffmpeg,
                    const video::WriteOptions& options,
                    const std::function<void(int64_t)>& progress,
                    std::span<const std::string> dropEnv) {
  SpanSource source(sealed);
  return EncodeVideo(ctx, codec, source, sealed.size(), ffmpeg, options, progress, dropEnv);
}

Encoded EncodeVideo(const tools::CancelToken& ctx, const codec::Codec& codec, ByteSource& sealed,
                    uint64_t length, const std::string& ffmpeg, const video::WriteOptions& options,
                    const std::function<void(int64_t)>& progress,
                    std::span<const std::string> dropEnv) {
  return EncodeFrames(
      ctx, codec, sealed, length,
      [&](const video::FrameSource& source) {
        return video::Write(ctx, ffmpeg, source, options, dropEnv);
      },
      progress);
}

Result<Downloaded> Download(const tools::CancelToken& ctx, const std::string& ytdlp,
                            const std::string& address, std::span<const std::string> dropEnv) {
  auto dir = TempDirectory::Make("morvantile-dl-");
  if (!dir) return fail(dir.error());
  auto got = fetch::Get(ctx, ytdlp, address, dir->path(), fetch::kDownloadLimit, dropEnv);
  if (!got) return fail(got.error());
  struct stat st {};
  // The size comes from stat on the fetched path. On any failure the temporary directory is
  // dropped with dir on return.
  if (::stat(got->c_str(), &st) != 0) return fail(pathError("stat", *got, errno));
  return Downloaded{std::move(*dir), *got, static_cast<int64_t>(st.st_size)};
}

// info_ is assigned from the read even when it fails partway, and the decoder keeps every picture
// it got before the failure.
Status VideoDecoding::Read(const tools::CancelToken& ctx, const video::ToolPaths& tools,
                           const std::string& path, const std::function<void(int64_t)>& progress,
                           std::span<const std::string> dropEnv) {
  video::ReadResult read = video::ReadEachAhead(
      ctx, tools.ffmpeg, tools.ffprobe, path,
      [&](const GrayImage& image) -> Status {
        // Every picture is added to the decoder; this callback never stops the read itself.
        decoder_.Add(image);
        if (progress) progress(decoder_.Seen);
        return {};
      },
      dropEnv);
  info_ = read.info;
  return read.status;
}

}  // namespace morvantile::app
