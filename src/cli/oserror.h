// Texts for failed system calls; the one rule lives in common/oserror.h.
#pragma once

#include "common/oserror.h"

namespace morvantile::cli {

using morvantile::errnoText;
using morvantile::pathError;

}  // namespace morvantile::cli
