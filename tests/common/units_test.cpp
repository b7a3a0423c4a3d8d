/*
 * Table checks of the human-readable byte and duration formatters. Bytes scale by 1024 up to PiB
 * with one decimal, and the unit is picked before rounding, so 1048575 shows as 1024.0 KiB.
 */
#include "common/units.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace morvantile {
namespace {

TEST(HumanBytesTest, Table) {
  struct Case {
    int64_t n;
    const char* text;
  };
  const Case cases[] = {
      {-1, "-1 B"},
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KiB"},
      {1536, "1.5 KiB"},
      {1048575, "1024.0 KiB"},
      {1048576, "1.0 MiB"},
      {int64_t{10} << 30, "10.0 GiB"},
      {int64_t{8} << 30, "8.0 GiB"},
      {int64_t{1} << 50, "1.0 PiB"},
      {int64_t{1} << 60, "1024.0 PiB"},
      {INT64_MAX, "8192.0 PiB"},
  };
  for (const Case& c : cases) EXPECT_EQ(humanBytes(c.n), c.text) << c.n;
}

TEST(HumanDurationTest, Table) {
  struct Case {
    double s;
    const char* text;
  };
  // Under a minute the seconds are rounded (59.7 gives 60 s); from a minute on they are cut (125.9
  // gives 2 min 05 s).
  const Case cases[] = {
      {0, "0 s"},           {59.7, "60 s"},        {2.5, "2 s"},
      {60, "1 min 00 s"},   {125.9, "2 min 05 s"}, {3599.9, "59 min 59 s"},
      {3600, "1 h 00 min"}, {3725, "1 h 02 min"},  {25 * 3600 + 61, "25 h 01 min"},
  };
  for (const Case& c : cases) EXPECT_EQ(humanDuration(c.s), c.text) << c.s;
}

}  // namespace
}  // namespace morvantile
