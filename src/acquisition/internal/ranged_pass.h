#pragma once

// One pass of a ranged download: every pending chunk on a pool of chunk threads, their outcomes
// handled on the calling thread in the order the chunks end.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "acquisition/internal/ranged_http.h"

namespace tindrel::acquisition::internal {

struct PassHandlers {
    std::function<void(std::int64_t index)> completed;
    std::function<void(std::int64_t index, const std::string& error)> failed;
};

// Runs the chunks on min(concurrency, pending) threads (at most 8) and returns the failed ones.
// A cancellation stops the chunks that have not started and raises DownloadCancelled once the
// running ones have stopped (outcomes that arrive meanwhile are still handled). Threads are
// stopped and joined before this returns or raises.
std::vector<std::int64_t> run_pass(const ChunkSource& source, const std::vector<std::int64_t>& pending,
                                   int concurrency, const PassHandlers& handlers);

}  // namespace tindrel::acquisition::internal
