/*
 * Formats byte counts with binary prefixes and seconds as coarse durations.
 */
#include "common/units.h"

#include <fmt/format.h>

#include <string_view>

namespace morvantile {

std::string humanBytes(int64_t n) {
  if (n < 1024) return fmt::format("{} B", n);
  static constexpr std::string_view units = "KMGTP";
  int64_t divisor = 1024;
  int64_t m = n / 1024;
  size_t u = 0;
  // Divides down once per prefix, up to P: 5242880 ends with m 5 and divisor 1048576, giving 5.0
  // MiB.
  while (m >= 1024 && u < 4) {
    m /= 1024;
    divisor *= 1024;
    ++u;
  }
  return fmt::format("{:.1f} {}iB", static_cast<double>(n) / static_cast<double>(divisor),
                     units[u]);
}

std::string humanDuration(double s) {
  if (s < 60) return fmt::format("{:.0f} s", s);
  auto t = static_cast<int64_t>(s);
  // 3725 s gives 1 h 02 min; seconds are dropped above an hour.
  if (s < 3600) return fmt::format("{} min {:02} s", t / 60, t % 60);
  return fmt::format("{} h {:02} min", t / 3600, (t % 3600) / 60);
}

}  // namespace morvantile
