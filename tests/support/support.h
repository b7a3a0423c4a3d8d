// Helpers shared by the test programs.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morvantile::testing {

// The folder of published test vectors: $MORVANTILE_VECTORS, else the one beside the checkout.
// Empty when neither exists.
std::optional<std::filesystem::path> vectorsDir();

// Whether absent vectors fail the tests that need them instead of skipping them:
// $MORVANTILE_REQUIRE_VECTORS is set and not "0" (CI sets it: there the vectors are always
// beside the checkout, and a skip would hide a broken path).
bool requireVectors();

// Skips the current test, visibly, when the vectors are absent (fails it under
// requireVectors); otherwise yields the path of `relative` inside the vectors folder.
#define MORVANTILE_VECTOR_ABSENT(message)                                 \
  do {                                                                    \
    if (::morvantile::testing::requireVectors()) GTEST_FAIL() << message; \
    GTEST_SKIP() << message;                                              \
  } while (0)
#define MORVANTILE_VECTOR_FILE(var, relative)                                               \
  std::filesystem::path var;                                                                \
  do {                                                                                      \
    auto dir_ = ::morvantile::testing::vectorsDir();                                        \
    if (!dir_) MORVANTILE_VECTOR_ABSENT("test vectors not found (set MORVANTILE_VECTORS)"); \
    var = *dir_ / (relative);                                                               \
    if (!std::filesystem::exists(var))                                                      \
      MORVANTILE_VECTOR_ABSENT("test vector file missing: " << var);                        \
  } while (0)

// Path of the built morvantile program ($MORVANTILE_BINARY, else the build's own).
std::filesystem::path binaryPath();

std::vector<uint8_t> fromHex(std::string_view hex);
std::string toHex(const std::vector<uint8_t>& bytes);
std::string readText(const std::filesystem::path& path);
std::vector<uint8_t> readBytes(const std::filesystem::path& path);
void writeBytes(const std::filesystem::path& path, const std::vector<uint8_t>& bytes);

// A fresh directory removed with everything in it at the end of its scope.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// A parameterised test's name made from free text (for the name generator argument of
// INSTANTIATE_TEST_SUITE_P): ASCII letters and digits kept, every other byte "_", cut to
// `limit` characters; "none" for empty text. Names must still be unique within a suite.
std::string testName(std::string_view text, size_t limit = 48);

// Sets an environment variable for one scope and puts the old value (or its absence) back.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::string& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Writes a shell script ("#!/bin/sh", then `body`) at `path`, creating its folders, with
// `perms`; returns the path as text.
std::string writeScript(const std::filesystem::path& path, std::string_view body = {},
                        std::filesystem::perms perms = std::filesystem::perms::owner_all);

// Result of running a program to completion.
struct ProcessResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

// Runs `argv` (argv[0] a path) with `input` on standard input, extra environment entries
// ("NAME=value") added to the inherited environment, in `cwd` when given.
ProcessResult runProgram(const std::vector<std::string>& argv, std::string_view input = {},
                         const std::vector<std::string>& env = {},
                         const std::filesystem::path& cwd = {});

}  // namespace morvantile::testing
