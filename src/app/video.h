// Carrying a sealed container as video and back: the producer/writer pipeline of encoding, the
// download of a video by address, and the reading of a video into a container.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "app/files.h"
#include "codec/codec.h"
#include "common/error.h"
#include "common/image.h"
#include "common/io.h"
#include "profile/profile.h"
#include "tools/cancel.h"
#include "video/reader.h"
#include "video/video.h"

namespace morvantile::app {

// One element of the frame queue: a picture or an error.
struct item {
  std::optional<GrayImage> img;
  std::optional<Error> err;
};

// A first-in first-out queue of items with a fixed room. The producer closes it when it has
// nothing more to send. When the consumer gives up it abandons the queue: every waiting and
// later send returns false at once, so a producer can never stay blocked on it. Thread-safe.
class frameQueue {
 public:
  explicit frameQueue(size_t room) : room_(room) {}

  // Waits while the queue is full; false when the queue was abandoned (the item is dropped).
  bool send(item it);
  // Waits while the queue is empty; nothing once it is closed and empty, or abandoned.
  std::optional<item> receive();
  void close();
  void abandon();

 private:
  std::mutex mu_;
  std::condition_variable notFull_;
  std::condition_variable notEmpty_;
  std::deque<item> items_;
  size_t room_;
  bool closed_ = false;
  bool abandoned_ = false;
};

// The room of the queue between the frame producer and the video writer.
inline constexpr size_t kFrameQueueRoom = 2;

// What every video use case needs before it asks for anything, so that a missing tool or an
// unknown profile fails first: the profile, its frame codec, FFmpeg and ffprobe.
struct VideoSetup {
  profile::Profile profile;
  std::shared_ptr<const codec::Codec> codec;
  video::ToolPaths tools;
};
Result<VideoSetup> PrepareVideo(const std::string& profileName);

// The writer's arguments for a profile's frames.
video::WriteOptions WriteOptionsFor(const profile::Profile& p, const std::string& output,
                                    int64_t crf, const std::string& preset);

// Consumes every frame of `source`; the video writer in production, a stand-in in tests.
using FrameWriter = std::function<Status(const video::FrameSource& source)>;

struct Encoded {
  int64_t frames = 0;    // frames handed to the writer
  int64_t produced = 0;  // frames the producer made (at most frames + the queue's room + 1)
  Status status;
};

// Encodes the `length` bytes of the sealed container read from `sealed` with `codec` into
// frames and hands them to `writer`: a producer thread runs EncodeFrom, which reads one block
// of the container at a time, and puts the pictures on a queue of kFrameQueueRoom items; the
// calling thread runs the writer. The producer stops as soon as the writer returns (for
// whatever reason) or `ctx` is cancelled, and is joined before this returns: nothing outlives
// the call, so `codec` and `sealed` are only borrowed. `progress` gets the number of frames
// written so far.
Encoded EncodeFrames(const tools::CancelToken& ctx, const codec::Codec& codec, ByteSource& sealed,
                     uint64_t length, const FrameWriter& writer,
                     const std::function<void(int64_t)>& progress = {});
// The same for a container in memory.
Encoded EncodeFrames(const tools::CancelToken& ctx, const codec::Codec& codec,
                     std::span<const uint8_t> sealed, const FrameWriter& writer,
                     const std::function<void(int64_t)>& progress = {});

// EncodeFrames into FFmpeg at `ffmpeg`, writing `options.Output`.
// FFmpeg, here and below, runs without the environment variables named in `dropEnv`: those the
// front end read secrets from.
Encoded EncodeVideo(const tools::CancelToken& ctx, const codec::Codec& codec, ByteSource& sealed,
                    uint64_t length, const std::string& ffmpeg, const video::WriteOptions& options,
                    const std::function<void(int64_t)>& progress = {},
                    std::span<const std::string> dropEnv = {});
// The same for a container in memory.
Encoded EncodeVideo(const tools::CancelToken& ctx, const codec::Codec& codec,
                    std::span<const uint8_t> sealed, const std::string& ffmpeg,
                    const video::WriteOptions& options,
                    const std::function<void(int64_t)>& progress = {},
                    std::span<const std::string> dropEnv = {});

// A video downloaded by address into a fresh temporary directory, removed with the holder.
struct Downloaded {
  TempDirectory dir;
  std::string path;
  int64_t size = 0;
};
Result<Downloaded> Download(const tools::CancelToken& ctx, const std::string& ytdlp,
                            const std::string& address, std::span<const std::string> dropEnv = {});

// One decoding of a video back into the sealed container it carries.
class VideoDecoding {
 public:
  explicit VideoDecoding(std::shared_ptr<const codec::Codec> codec)
      : decoder_(codec->NewDecoder()) {}

  // Reads every picture of the video at `path` through FFmpeg into the decoder. `progress`
  // gets the number of pictures seen so far.
  Status Read(const tools::CancelToken& ctx, const video::ToolPaths& tools, const std::string& path,
              const std::function<void(int64_t)>& progress = {},
              std::span<const std::string> dropEnv = {});
  // The container carried by the pictures read; fails when the codes cannot repair it.
  Result<std::vector<uint8_t>> Finish() { return decoder_.Finish(); }
  // The same written to `out`, so that the container need not fit in memory.
  Status FinishTo(ByteSink& out) { return decoder_.FinishTo(out); }

  const video::Info& info() const { return info_; }
  int64_t seen() const { return decoder_.Seen; }
  int64_t unreadable() const { return decoder_.Unreadable; }
  // Located frames that could not be repaired; meaningful after Finish.
  int64_t discarded() const { return decoder_.Discarded(); }

 private:
  codec::Decoder decoder_;
  video::Info info_;
};

}  // namespace morvantile::app
