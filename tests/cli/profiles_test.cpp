#include "cli/profiles.h"

#include <gtest/gtest.h>

#include "app/sealing.h"
#include "cli/workspace.h"

namespace morvantile::cli {
namespace {

using morvantile::testing::Workspace;

TEST(ProfilesTest, SealOverheadCountsChunks) {
  struct Case {
    int64_t packed;
    int64_t overhead;
  };
  const Case cases[] = {{0, 76}, {1, 76}, {65536, 76}, {65537, 96}, {131072, 96}, {131073, 116}};
  for (const Case& c : cases) EXPECT_EQ(app::sealOverhead(c.packed), c.overhead) << c.packed;
  EXPECT_EQ(profileList(), "archive, social, social-hd");
}

TEST(ProfilesTest, EstimateOfEmptyFile) {
  Workspace ws;
  ws.write("empty.txt", "");
  auto r = ws.run({"estimate", "-in", "empty.txt"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The payload's fixed fields and the 9-byte name: 42 bytes, sealed in one chunk.
  EXPECT_TRUE(r.out.starts_with("empty.txt: 0 B on disk, 118 B after packing and sealing\n\n"))
      << r.out;
  EXPECT_NE(r.out.find("\n  archive  1920x1080, 4 px cells, 4 levels, 17% parity\n"
                       "           25.8 KiB per frame, 773.2 KiB/s\n"
                       "           70 frames, 2 s of video at 30 fps\n"
                       "           measured: local ("),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("\n  social   1080x1920, 30 px cells, 2 levels, 114% parity\n"),
            std::string::npos);
  EXPECT_NE(
      r.out.find("\n           32 frames, 1 s of video at 30 fps\n           measured: platform"),
      std::string::npos);
  EXPECT_NE(r.out.find("\n  social-hd 1080x1920, 15 px cells"), std::string::npos);
  EXPECT_TRUE(r.out.ends_with(")\n\n"));
}

TEST(ProfilesTest, EstimateOneProfileAndFailures) {
  Workspace ws;
  ws.write("data.bin", std::string(100000, 'x'));
  auto one = ws.run({"estimate", "-in", "data.bin", "-profile", " Social ", "-no-compress"});
  ASSERT_EQ(one.status, 0) << one.err;
  // Stored as is: 100000 + 33 + 8 name bytes, two chunks.
  EXPECT_TRUE(one.out.starts_with(
      "data.bin: 97.7 KiB on disk, 97.8 KiB after packing and sealing\n\n  social   "))
      << one.out;
  EXPECT_EQ(one.out.find("archive"), std::string::npos);

  auto compressed = ws.run({"estimate", "-in", "data.bin"});
  EXPECT_NE(compressed.out.find("97.7 KiB on disk, "), std::string::npos);
  EXPECT_EQ(compressed.out.find("97.8 KiB after"), std::string::npos);

  auto unknown = ws.run({"estimate", "-in", "data.bin", "-profile", "tiktok"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_TRUE(
      unknown.err.starts_with("morvantile estimate: unknown profile \"tiktok\", available: "))
      << unknown.err;
  auto dir = ws.run({"estimate", "-in", "."});
  EXPECT_EQ(dir.err, "morvantile estimate: . is a directory\n");
}

}  // namespace
}  // namespace morvantile::cli
