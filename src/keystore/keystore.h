// Where identity files live and how they are written.
//
// Every call reads the environment and the file system afresh; nothing is cached. Nothing is
// printed here: every failure is returned.
#pragma once

#include <filesystem>
#include <string_view>

#include "common/error.h"

namespace morvantile::keystore {

// Environment variables that move the store directory and the default identity file.
inline constexpr const char* kHomeVariable = "MORVANTILE_HOME";
inline constexpr const char* kIdentityVariable = "MORVANTILE_IDENTITY";

inline constexpr std::string_view kStoreDirName = ".morvantile";
inline constexpr std::string_view kIdentityFileName = "identity.mrvtkey";
inline constexpr std::string_view kLegacyIdentityFileName = "identity";
inline constexpr std::string_view kPrivateExtension = ".mrvtkey";
inline constexpr std::string_view kPublicExtension = ".mrvtpub";

// $MORVANTILE_HOME when set and not empty (as it is, not cleaned); otherwise the user's home
// directory joined with ".morvantile". Fails with "cannot locate your home directory: ..."
// when the home directory is unknown.
Result<std::filesystem::path> StoreDir();

// $MORVANTILE_IDENTITY when set and not empty (as it is); otherwise "identity.mrvtkey" in the
// store directory, or "identity" there when only that one can be found. Does not otherwise
// check that the file exists.
Result<std::filesystem::path> DefaultIdentityPath();

// The public identity file beside an identity file: its extension ".mrvtkey" (exact,
// case-sensitive) replaced by ".mrvtpub", or ".mrvtpub" appended to any other name.
std::filesystem::path PublicPathFor(const std::filesystem::path& identityPath);

// Stores `text` and one newline at `path` with permissions 0600, creating missing parent
// directories with 0700. Only directories made by this call are narrowed; an existing
// directory's mode is never changed. An existing file is
// replaced only with `force`; otherwise the call fails with
// "<path> already exists; pass -force to overwrite it" and the file is left untouched.
// `text` may be a secret (a private identity): the only copy made here is wiped.
Status WriteIdentityFile(const std::filesystem::path& path, std::string_view text, bool force);

// Makes `path` (links followed) owner-only: 0700 for a directory, 0600 for anything else,
// unless its nine permission bits already are exactly that.
Status restrictToOwner(const std::filesystem::path& path);

}  // namespace morvantile::keystore
