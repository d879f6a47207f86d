/*
 * Joins small chunks into larger ones by time; no timer runs, so text waits until a later add() or
 * flush().
 */
#include "summaries/internal/chunk_pacer.h"

namespace tindrel::summaries::internal {

ChunkPacer::ChunkPacer(Clock::duration interval, ChunkSink sink, Now now)
    : interval_(interval), sink_(std::move(sink)), now_(std::move(now)) {}

void ChunkPacer::add(const std::string& chunk) {
    if (chunk.empty()) return;
    gathered_ += chunk;
    const Clock::time_point at = now_();
    if (!last_passed_ || at - *last_passed_ >= interval_) pass_on(at);
}

void ChunkPacer::flush() {
    if (!gathered_.empty()) pass_on(now_());
}

void ChunkPacer::pass_on(Clock::time_point at) {
    last_passed_ = at;
    std::string chunk;
    // Emptied before the sink runs, so a sink that throws does not get the same text twice.
    chunk.swap(gathered_);
    sink_(chunk);
}

}  // namespace tindrel::summaries::internal
