#pragma once

// An open libsndfile file, closed by its handle, and the block size in which audio is copied.

#include <sndfile.h>

#include <memory>

namespace tindrel::recognition::internal {

struct SndfileCloser {
    void operator()(SNDFILE* file) const { sf_close(file); }
};
using SndfileHandle = std::unique_ptr<SNDFILE, SndfileCloser>;

// Frames per read and write when audio is copied from one file into another.
inline constexpr sf_count_t COPY_FRAMES = 65536;

}  // namespace tindrel::recognition::internal
