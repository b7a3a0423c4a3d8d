// The Argon2id flags of the commands that derive a key from a passphrase.
#pragma once

#include <cstdint>
#include <string_view>

#include "cli/flags.h"
#include "common/error.h"
#include "crypt/header.h"

namespace morvantile::cli {

// Registers -kdf-time, -kdf-memory and -kdf-lanes (3 passes, 131072 KiB, 4 lanes), `suffix`
// ending each usage text.
void registerKdfFlags(FlagSet& fs, uint64_t& time, uint64_t& memory, uint64_t& lanes,
                      std::string_view suffix);
// The Argon2id settings from the -kdf-time, -kdf-memory and -kdf-lanes flags.
Result<crypt::KDFParams> kdfFromFlags(uint64_t time, uint64_t memory, uint64_t lanes);
// `value` when it fits under `max`, else "-NAME is VALUE, the maximum is MAX".
Result<uint64_t> narrow(std::string_view name, uint64_t value, uint64_t max);

}  // namespace morvantile::cli
