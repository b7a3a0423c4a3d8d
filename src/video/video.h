// The video channel: finding FFmpeg and ffprobe, writing and reading grey-picture videos.
#pragma once

#include "video/ffmpeg.h"  // IWYU pragma: export
#include "video/find.h"    // IWYU pragma: export
#include "video/reader.h"  // IWYU pragma: export
#include "video/writer.h"  // IWYU pragma: export
