#include "acquisition/internal/ranged_pass.h"

#include <algorithm>
#include <atomic>
#include <thread>

#include "acquisition/internal/ranged_file.h"
#include "core/blocking_queue.h"
#include "core/logging.h"

namespace tindrel::acquisition::internal {

namespace {

constexpr int MAX_CHUNK_THREADS = 8;
constexpr std::chrono::milliseconds OUTCOME_WAIT{200};
constexpr std::chrono::milliseconds FAILED_WAIT_POLL{50};

struct ChunkOutcome {
    enum class Kind { completed, failed, cancelled, stopped, disk_full };
    std::int64_t index = 0;
    Kind kind = Kind::failed;
    std::string error{};
    std::int64_t brought = 0;  // new bytes kept by a failed chunk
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
    } catch (const NoSpaceLeft& error) {
        outcome.kind = ChunkOutcome::Kind::disk_full;
        outcome.error = error.what();
    } catch (const ChunkFailed& error) {
        outcome.error = error.what();
        outcome.brought = error.brought();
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
    std::atomic<std::size_t> running_threads{0};
    // Threads whose last chunk failed and that wait for another chunk to complete.
    std::atomic<std::size_t> failed_threads{0};
    std::atomic<std::size_t> completions{0};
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
    // After a failed chunk a thread takes no further chunk until another chunk completes; once
    // every thread is in that state the pass is over and the chunks not yet started stay pending. A
    // server that never answers, or trickles, costs one wait per pass, not one per wave of chunks.
    const auto go_on_after_failure = [&](std::size_t completions_before) {
        ++failed_threads;
        while (!stop && completions == completions_before && failed_threads < running_threads)
            std::this_thread::sleep_for(FAILED_WAIT_POLL);
        if (completions == completions_before) return false;  // stays counted: the others stop too
        --failed_threads;
        return true;
    };

    ChunkThreads threads(stop);
    const auto count =
        std::min(static_cast<std::size_t>(std::clamp(concurrency, 1, MAX_CHUNK_THREADS)), pending.size());
    running_threads = count;
    for (std::size_t i = 0; i < count; ++i) {
        threads.start("range-chunk-" + std::to_string(i), [&] {
            while (!stop) {
                const std::size_t at = next++;
                if (at >= pending.size()) break;
                ChunkOutcome outcome{pending[at], ChunkOutcome::Kind::cancelled};
                try {
                    check_cancelled(source.cancel_event);
                    outcome = run_chunk(source, pending[at], stop);
                } catch (const core::CancelledError&) {
                }
                const std::size_t completions_before = completions;
                const bool chunk_failed = outcome.kind == ChunkOutcome::Kind::failed;
                if (outcome.kind == ChunkOutcome::Kind::completed) ++completions;
                outcomes.push(std::move(outcome));
                if (chunk_failed && !go_on_after_failure(completions_before)) break;
            }
            --running_threads;
        });
    }

    const auto stop_and_drain = [&] {
        threads.join();
        for (const ChunkOutcome& late : outcomes.drain())
            if (late.kind == ChunkOutcome::Kind::completed || late.kind == ChunkOutcome::Kind::failed)
                handle(late);
    };
    for (std::size_t ended = 0; ended < pending.size();) {
        if (handlers.tick) handlers.tick();
        auto outcome = outcomes.pop_for(OUTCOME_WAIT);
        if (!outcome) {
            // Every thread has left early (all their last chunks failed) and all outcomes are in.
            if (running_threads == 0) {
                stop_and_drain();
                break;
            }
            continue;
        }
        ++ended;
        if (outcome->kind == ChunkOutcome::Kind::cancelled) {
            stop_and_drain();
            throw DownloadCancelled();
        }
        if (outcome->kind == ChunkOutcome::Kind::disk_full) {
            stop_and_drain();
            throw NoSpaceLeft(outcome->error);
        }
        handle(*outcome);
    }
    return failed;
}

}  // namespace tindrel::acquisition::internal
