// The size and duration formats of every report.
#pragma once

#include <cstdint>
#include <string>

namespace morvantile {

// "1023 B", "1.5 KiB", ... "1024.0 PiB".
std::string humanBytes(int64_t n);
// "59 s", "2 min 05 s", "1 h 02 min".
std::string humanDuration(double seconds);

}  // namespace morvantile
