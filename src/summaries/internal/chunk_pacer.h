#pragma once

// Gathers the chunks of a streamed answer and passes them on at most once per interval, the first
// one at once. Every chunk the model process sends wakes the parent's threads, and a frame for
// each token cost the generating thread about as much time as choosing the token did; the parent
// shows the answer's progress only every half second anyway.

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace tindrel::summaries::internal {

class ChunkPacer {
public:
    using Clock = std::chrono::steady_clock;
    using ChunkSink = std::function<void(const std::string& chunk)>;
    using Now = std::function<Clock::time_point()>;

    ChunkPacer(Clock::duration interval, ChunkSink sink, Now now = &Clock::now);

    // Gathers the chunk; the gathered text goes on when nothing was passed on yet or the interval
    // has passed since the last time.
    void add(const std::string& chunk);
    // Passes on what is gathered (the answer has ended).
    void flush();

private:
    void pass_on(Clock::time_point at);

    Clock::duration interval_;
    ChunkSink sink_;
    Now now_;
    std::string gathered_;
    std::optional<Clock::time_point> last_passed_;
};

}  // namespace tindrel::summaries::internal
