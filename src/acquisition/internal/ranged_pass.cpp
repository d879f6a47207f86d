#include "acquisition/internal/ranged_pass.h"

#include <algorithm>
#include <atomic>
#include <thread>

#include "core/blocking_queue.h"
#include "core/logging.h"

namespace tindrel::acquisition::internal {

namespace {

constexpr int MAX_CHUNK_THREADS = 8;

struct ChunkOutcome {
    enum class Kind { completed, failed, cancelled, stopped };
    std::int64_t index = 0;
    Kind kind = Kind::failed;
    std::string error{};
};

ChunkOutcome run_chunk(const ChunkSource& source, std::int64_t index, const std::atomic<bool>& stop) {
    ChunkOutcome outcome{index};
    try {
        download_chunk(source, index, stop);
        outcome.kind = ChunkOutcome::Kind::completed;
    } catch (const core::CancelledError&) {
        outcome.kind = ChunkOutcome::Kind::cancelled;
    } catch (const PassStopped&) {
        outcome.kind = ChunkOutcome::Kind::stopped;
    } catch (const std::exception& error) {
        outcome.error = error.what();
    } catch (...) {
        outcome.error = "unknown error";
    }
    return outcome;
}

// The chunk threads of one pass; leaving the scope stops them at their next check and joins them.
class ChunkThreads {
public:
    explicit ChunkThreads(std::atomic<bool>& stop) : stop_(stop) {}
    ~ChunkThreads() { join(); }
    ChunkThreads(const ChunkThreads&) = delete;
    ChunkThreads& operator=(const ChunkThreads&) = delete;

    template <typename F>
    void start(std::string name, F body) {
        threads_.emplace_back(core::logged_thread(std::move(name), std::move(body)));
    }
    void join() {
        stop_ = true;
        threads_.clear();
    }

private:
    std::atomic<bool>& stop_;
    std::vector<std::jthread> threads_;
};

}  // namespace

std::vector<std::int64_t> run_pass(const ChunkSource& source, const std::vector<std::int64_t>& pending,
                                   int concurrency, const PassHandlers& handlers) {
    std::atomic<bool> stop{false};
    std::atomic<std::size_t> next{0};
    core::BlockingQueue<ChunkOutcome> outcomes;
    std::vector<std::int64_t> failed;
    const auto handle = [&](const ChunkOutcome& outcome) {
        if (outcome.kind == ChunkOutcome::Kind::completed) {
            handlers.completed(outcome.index);
        } else if (outcome.kind == ChunkOutcome::Kind::failed) {
            failed.push_back(outcome.index);
            handlers.failed(outcome.index, outcome.error);
        }
    };

    ChunkThreads threads(stop);
    const auto count = static_cast<std::size_t>(std::clamp(concurrency, 1, MAX_CHUNK_THREADS));
    for (std::size_t i = 0; i < std::min(count, pending.size()); ++i) {
        threads.start("range-chunk-" + std::to_string(i), [&] {
            for (std::size_t at = next++; at < pending.size() && !stop; at = next++) {
                ChunkOutcome outcome{pending[at], ChunkOutcome::Kind::cancelled};
                try {
                    check_cancelled(source.cancel_event);
                    outcome = run_chunk(source, pending[at], stop);
                } catch (const core::CancelledError&) {
                }
                outcomes.push(std::move(outcome));
            }
        });
    }

    for (std::size_t ended = 0; ended < pending.size();) {
        auto outcome = outcomes.pop_for(std::chrono::milliseconds(200));
        if (!outcome) continue;
        ++ended;
        if (outcome->kind == ChunkOutcome::Kind::cancelled) {
            threads.join();
            for (const ChunkOutcome& late : outcomes.drain()) handle(late);
            throw DownloadCancelled();
        }
        handle(*outcome);
    }
    return failed;
}

}  // namespace tindrel::acquisition::internal
