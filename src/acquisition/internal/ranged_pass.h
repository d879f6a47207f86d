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
    // Called on the calling thread at least every 200 ms while the pass runs.
    std::function<void()> tick;
};

// Runs the chunks on min(concurrency, pending) threads (at most 8) and returns the failed ones.
// A thread whose chunk failed takes a further one only once another chunk has completed; when every
// thread is waiting so, no further chunk starts and they stay pending (a server that never answers,
// or trickles, costs one wait per pass, not one per wave of chunks). A cancellation stops the chunks that
// have not started and raises DownloadCancelled once the running ones have stopped, and a full disk
// raises NoSpaceLeft the same way (outcomes that arrive meanwhile are still handled). Threads are
// stopped and joined before this returns or raises.
std::vector<std::int64_t> run_pass(const ChunkSource& source, const std::vector<std::int64_t>& pending,
                                   int concurrency, const PassHandlers& handlers);

}  // namespace tindrel::acquisition::internal
