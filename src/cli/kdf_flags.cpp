/*
 * Registers the three Argon2id flags with their defaults, and converts the parsed 64-bit values
 * into KDF parameters. A value that exceeds its field's width (32 bits for time and memory, 8 for
 * lanes) is rejected rather than truncated.
 */
#include "cli/kdf_flags.h"

#include <fmt/format.h>

#include <limits>

namespace morvantile::cli {

// Names the flag in the error. For example, narrow("kdf-lanes", 300, 255) gives "-kdf-lanes is
// 300, the maximum is 255".
Result<uint64_t> narrow(std::string_view name, uint64_t value, uint64_t max) {
  if (value <= max) return value;
  return fail(Error::plain(fmt::format("-{} is {}, the maximum is {}", name, value, max)));
}

// `suffix` is appended to each usage text.
void registerKdfFlags(FlagSet& fs, uint64_t& time, uint64_t& memory, uint64_t& lanes,
                      std::string_view suffix) {
  fs.uintVar(time, "kdf-time", 3, "Argon2id passes" + std::string(suffix));
  // 131072 KiB is 128 MiB.
  fs.uintVar(memory, "kdf-memory", 131072, "Argon2id memory in KiB" + std::string(suffix));
  fs.uintVar(lanes, "kdf-lanes", 4, "Argon2id lanes" + std::string(suffix));
}

Result<crypt::KDFParams> kdfFromFlags(uint64_t time, uint64_t memory, uint64_t lanes) {
  auto t = narrow("kdf-time", time, std::numeric_limits<uint32_t>::max());
  if (!t) return fail(t.error());
  auto m = narrow("kdf-memory", memory, std::numeric_limits<uint32_t>::max());
  if (!m) return fail(m.error());
  auto l = narrow("kdf-lanes", lanes, std::numeric_limits<uint8_t>::max());
  if (!l) return fail(l.error());
  crypt::KDFParams params;
  // The casts cannot lose bits, since each value has been checked against its type's maximum.
  params.Time = static_cast<uint32_t>(*t);
  params.Memory = static_cast<uint32_t>(*m);
  params.Lanes = static_cast<uint8_t>(*l);
  return params;
}

}  // namespace morvantile::cli
