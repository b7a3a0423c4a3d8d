// The encode pipeline between the frame producer and the video writer.
#include "app/video.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "profile/profile.h"
#include "support/support.h"
#include "video/find.h"
#include "video/writer.h"

namespace morvantile::app {
namespace {

using morvantile::testing::TempDir;

bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The threads of this process, from /proc.
size_t threadCount() {
  size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] != '.') ++n;
    }
    ::closedir(d);
  }
  return n;
}

std::shared_ptr<const codec::Codec> socialCodec() {
  auto p = profile::Lookup("social");
  EXPECT_TRUE(p);
  auto c = codec::New(*p);
  EXPECT_TRUE(c);
  return *c;
}

TEST(FrameQueueTest, OrderCloseAndAbandon) {
  frameQueue q(2);
  ASSERT_TRUE(q.send({GrayImage(1, 1), std::nullopt}));
  ASSERT_TRUE(q.send({std::nullopt, Error::plain("boom")}));
  auto first = q.receive();
  ASSERT_TRUE(first && first->img);
  EXPECT_EQ(first->img->width, 1);
  auto second = q.receive();
  ASSERT_TRUE(second && second->err);
  EXPECT_EQ(second->err->text(), "boom");

  // With the queue full, a further send waits until the consumer abandons the queue, then gives
  // up; nothing is received in between, so it cannot have found room whenever it ran.
  ASSERT_TRUE(q.send({GrayImage(4, 4), std::nullopt}));
  ASSERT_TRUE(q.send({GrayImage(5, 5), std::nullopt}));
  std::thread blocked([&] { EXPECT_FALSE(q.send({GrayImage(2, 2), std::nullopt})); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  q.abandon();
  blocked.join();
  EXPECT_FALSE(q.receive());

  frameQueue closing(2);
  ASSERT_TRUE(closing.send({GrayImage(3, 3), std::nullopt}));
  closing.close();
  EXPECT_TRUE(closing.receive());
  EXPECT_FALSE(closing.receive());
}

// A writer that gives up, or a token cancelled while the writer is failing, stops the producer
// before EncodeFrames returns: no thread is left, and no more frames were made than the writer
// took plus the queue's room and the one frame in the producer's hands.
TEST(EncodeFramesTest, ProducerStopsWhenTheWriterFailsOrTheTokenIsCancelled) {
  auto codec = socialCodec();
  ASSERT_TRUE(codec);
  const std::vector<uint8_t> sealed(200000, 7);  // many frames
  const int64_t total = codec->FrameCount(static_cast<int64_t>(sealed.size()));
  ASSERT_GT(total, 40);

  struct Case {
    const char* what;
    bool cancel;  // cancel the token from the writer before it fails
  };
  for (const Case& c : {Case{"writer fails", false}, Case{"cancelled while failing", true}}) {
    const size_t threadsBefore = threadCount();
    tools::CancelToken ctx;
    int64_t taken = 0;
    Encoded outcome =
        EncodeFrames(ctx, *codec, sealed, [&](const video::FrameSource& next) -> Status {
          for (int i = 0; i < 3; ++i) {
            auto frame = next();
            if (!frame || !*frame) return fail(Error::plain("unexpected end"));
            ++taken;
          }
          if (c.cancel) ctx.cancel();
          // Give a producer that ignored the failure every chance to run on.
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
          return fail(Error::plain("writer broke"));
        });
    ASSERT_FALSE(outcome.status) << c.what;
    EXPECT_EQ(outcome.status.error().text(), "writer broke") << c.what;
    EXPECT_EQ(outcome.frames, 3) << c.what;
    EXPECT_EQ(taken, 3) << c.what;
    EXPECT_LE(outcome.produced, taken + static_cast<int64_t>(kFrameQueueRoom) + 1) << c.what;
    EXPECT_EQ(threadCount(), threadsBefore) << c.what;
  }
}

// A token cancelled before anything is written ends the producer with the token's error.
TEST(EncodeFramesTest, CancelledTokenStopsTheProducer) {
  auto codec = socialCodec();
  ASSERT_TRUE(codec);
  const std::vector<uint8_t> sealed(200000, 9);
  tools::CancelToken ctx;
  ctx.cancel();
  Encoded outcome =
      EncodeFrames(ctx, *codec, sealed, [&](const video::FrameSource& next) -> Status {
        for (;;) {
          auto frame = next();
          if (!frame) return fail(frame.error());
          if (!*frame) return {};
        }
      });
  ASSERT_FALSE(outcome.status);
  EXPECT_TRUE(Is(outcome.status.error(), tools::ErrCanceled)) << outcome.status.error().text();
  EXPECT_EQ(outcome.produced, 0);
}

TEST(EncodeFramesTest, AWriterThatCannotStartReleasesTheProducer) {
  auto codec = socialCodec();
  ASSERT_TRUE(codec);
  TempDir dir;
  const profile::Profile& p = codec->Profile();
  video::WriteOptions options = WriteOptionsFor(p, (dir / "never.mp4").string(), 18, "medium");
  const std::vector<uint8_t> sealed(5000, 7);  // several blocks
  auto outcome =
      EncodeVideo(tools::CancelToken(), *codec, sealed, (dir / "no-such-ffmpeg").string(), options);
  EXPECT_FALSE(outcome.status);
  EXPECT_EQ(outcome.frames, 0);

  // The first frame of the wrong size ends the writer while the producer has more to send.
  options.Width = 640;
  options.Height = 360;
  auto tools = video::Find();
  ASSERT_TRUE(tools) << "FFmpeg is needed: " << tools.error().text();
  outcome = EncodeVideo(tools::CancelToken(), *codec, sealed, tools->ffmpeg, options);
  ASSERT_FALSE(outcome.status);
  EXPECT_TRUE(has(outcome.status.error().text(), "video: frame is 1080x1920, expected 640x360"))
      << outcome.status.error().text();
}

}  // namespace
}  // namespace morvantile::app
