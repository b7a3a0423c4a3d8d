// Output files that take their final name only when committed, scratch files, and the byte
// streams over files.
#include "common/io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "common/parallel.h"
#include "support/support.h"

namespace morvantile {
namespace {

using Bytes = std::vector<uint8_t>;

// Counts the entries in dir; the tests use it to show that uncommitted files leave no name behind.
size_t entries(const std::filesystem::path& dir) {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}

TEST(PendingFile, AppearsOnlyWhenCommitted) {
  morvantile::testing::TempDir dir;
  const std::string final = (dir / "out.bin").string();
  {
    auto file = PendingFile::Create(final, 0600);
    ASSERT_TRUE(file) << file.error().text();
    FileSink sink(file->fd(), final);
    ASSERT_TRUE(sink.Write(Bytes(5000, 7)));
    EXPECT_EQ(entries(dir.path()), 0u);  // nothing under any name yet
  }
  EXPECT_EQ(entries(dir.path()), 0u);  // dropped without a trace

  auto file = PendingFile::Create(final, 0640);
  ASSERT_TRUE(file);
  FileSink sink(file->fd(), final);
  ASSERT_TRUE(sink.Write(Bytes(10, 1)));
  // Commit(false) gives the data its final name only while that name is free.
  ASSERT_TRUE(file->Commit(false));
  EXPECT_EQ(morvantile::testing::readBytes(final), Bytes(10, 1));
  // The 0640 passed to Create survives the commit as owner read and write plus group read.
  EXPECT_EQ(std::filesystem::status(final).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                std::filesystem::perms::group_read);
  EXPECT_EQ(entries(dir.path()), 1u);
}

TEST(PendingFile, ExistingFilesAreReplacedOnlyWhenAsked) {
  morvantile::testing::TempDir dir;
  const std::string final = (dir / "out.bin").string();
  morvantile::testing::writeBytes(final, Bytes{'o', 'l', 'd'});
  auto file = PendingFile::Create(final, 0600);
  ASSERT_TRUE(file);
  ASSERT_TRUE(FileSink(file->fd(), final).Write(Bytes{'n', 'e', 'w'}));
  auto refused = file->Commit(false);
  ASSERT_FALSE(refused);
  // Without replacement, linking to a taken name fails with the system text, and the old content
  // stays.
  EXPECT_EQ(refused.error().text(), "link " + final + ": file exists");
  EXPECT_EQ(morvantile::testing::readBytes(final), (Bytes{'o', 'l', 'd'}));
  // Commit(true) replaces the existing file, and one entry remains.
  ASSERT_TRUE(file->Commit(true));
  EXPECT_EQ(morvantile::testing::readBytes(final), (Bytes{'n', 'e', 'w'}));
  EXPECT_EQ(entries(dir.path()), 1u);

  // A name decided after the writing, in the same directory.
  auto late = PendingFile::Create(final, 0600);
  ASSERT_TRUE(late);
  ASSERT_TRUE(FileSink(late->fd(), final).Write(Bytes{'l', 'a', 't', 'e'}));
  // CommitAs links the data under another name in the same directory, and the file named at Create
  // is left as it was.
  ASSERT_TRUE(late->CommitAs((dir / "named-later.txt").string(), false));
  EXPECT_EQ(morvantile::testing::readBytes(dir / "named-later.txt"), (Bytes{'l', 'a', 't', 'e'}));
  EXPECT_EQ(morvantile::testing::readBytes(final), (Bytes{'n', 'e', 'w'}));
}

// A full disk, simulated by a file-size limit in a child process: the write fails with the
// system's text and nothing appears under the final name.
TEST(PendingFile, FullDiskLeavesNothing) {
  morvantile::testing::TempDir dir;
  const std::string final = (dir / "out.bin").string();
  // The child sets a 4096-byte file-size limit and ignores SIGXFSZ, so the oversized write returns
  // an error instead of killing the process. Its exit code reports the outcome: 10 if Create
  // failed, 11 if the write succeeded, 12 if the text differs, 0 if all went as expected.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{4096, 4096};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    int code = 0;
    {
      auto file = PendingFile::Create(final, 0600);
      if (!file) ::_exit(10);
      FileSink sink(file->fd(), final);
      auto st = sink.Write(Bytes(100000, 3));
      if (st)
        code = 11;
      else if (st.error().text() != "write " + final + ": file too large")
        code = 12;
    }
    ::_exit(code);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  // Exit 0 and an empty directory show that the write failed as expected and that the pending
  // file, dropped as its scope closed, left nothing.
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(entries(dir.path()), 0u);
}

TEST(ScratchFile, HasNoName) {
  morvantile::testing::TempDir dir;
  auto file = ScratchFile(dir.path().string());
  ASSERT_TRUE(file) << file.error().text();
  // Writing 100 bytes at offset 50 means a read of 200 from offset 0 returns 150: a 50-byte zero
  // gap, then the written bytes.
  ASSERT_TRUE(WriteAt(file->get(), Bytes(100, 9), 50, "scratch"));
  Bytes back(200);
  auto got = ReadAt(file->get(), back, 0, "scratch");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, 150u);
  EXPECT_EQ(back[49], 0);
  EXPECT_EQ(back[50], 9);
  EXPECT_EQ(entries(dir.path()), 0u);
  // Creating a scratch file in a directory that does not exist fails.
  auto missing = ScratchFile((dir / "no such dir").string());
  EXPECT_FALSE(missing);
}

TEST(Streams, ReadFullDrainAndErrors) {
  const Bytes data(1000, 4);
  SpanSource source(data);
  Bytes first(300);
  // ReadFull takes 300 of the 1000 bytes, Drain consumes the other 700 and reports that count, and
  // a further ReadFull at the end returns 0, not an error.
  ASSERT_EQ(*ReadFull(source, first), 300u);
  ASSERT_EQ(*Drain(source), 700u);
  ASSERT_EQ(*ReadFull(source, first), 0u);
  // Descriptor -1 makes the read fail with the bad-descriptor text, after "read" and the name.
  FileSource bad(-1, "nowhere");
  auto n = bad.Read(first);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().text(), "read nowhere: bad file descriptor");
}

TEST(AsyncSink, WritesInOrderAndKeepsTheFirstError) {
  Bytes out;
  VectorSink sink(out);
  {
    AsyncSink async(sink);
    std::vector<Bytes> pieces;
    // Pieces of 1000 to 1049 bytes, each filled with its index, so any reordering or overlap shows
    // in the comparison.
    for (uint8_t i = 0; i < 50; ++i) pieces.push_back(Bytes(1000 + i, i));
    // Each piece stays untouched until the next Submit returns.
    for (const Bytes& p : pieces) ASSERT_TRUE(async.Submit(p));
    // Wait returns once every submitted piece is written, so out can be compared afterwards.
    ASSERT_TRUE(async.Wait());
    size_t at = 0;
    for (const Bytes& p : pieces) {
      ASSERT_TRUE(std::equal(p.begin(), p.end(), out.begin() + static_cast<ptrdiff_t>(at)));
      at += p.size();
    }
    EXPECT_EQ(at, out.size());
  }
  // A sink whose first write succeeds and whose every later write fails.
  class Failing final : public ByteSink {
   public:
    Status Write(std::span<const uint8_t>) override {
      return ++calls_ >= 2 ? fail(Error::plain("write out: no space left on device")) : Status{};
    }

   private:
    int calls_ = 0;
  } failing;
  AsyncSink async(failing);
  const Bytes piece(10, 1);
  ASSERT_TRUE(async.Submit(piece));
  // This Submit still succeeds because the failure happens on the writing thread; Wait then
  // returns that first error, and any later Submit fails.
  ASSERT_TRUE(async.Submit(piece));  // the second write fails on the writing thread
  auto st = async.Wait();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "write out: no space left on device");
  EXPECT_FALSE(async.Submit(piece));
}

// For each pool size and each count, zero included, Run must call the function exactly once per
// index; the atomic counters catch repeats from concurrent workers.
TEST(WorkerPool, RunsEveryIndexOnce) {
  for (unsigned workers : {1u, 2u, 5u}) {
    WorkerPool pool(workers);
    for (size_t count : {size_t{0}, size_t{1}, size_t{3}, size_t{1000}}) {
      std::vector<std::atomic<int>> hits(count);
      pool.Run(count, [&](size_t i) { hits[i].fetch_add(1); });
      for (const auto& h : hits) EXPECT_EQ(h.load(), 1);
    }
  }
}

}  // namespace
}  // namespace morvantile
