#pragma once

// The gate every batch passes on its way out of a capture run: once closed it drops batches, and
// closing it waits for the deliveries already under way, so that after close() no call of the
// callback is running or will run.

#include <condition_variable>
#include <mutex>

#include "audio/capture.h"

namespace tindrel::audio {

class BatchCallbackGate {
public:
    explicit BatchCallbackGate(BatchCallback callback);
    BatchCallbackGate(const BatchCallbackGate&) = delete;
    BatchCallbackGate& operator=(const BatchCallbackGate&) = delete;

    // True when the callback was called, false when the gate was already closed (the batch is
    // dropped). An error of the callback reaches the caller, after the call stopped counting as
    // in flight.
    bool emit(const core::AudioBatch& batch);
    // Refuses every later emit and returns once no call is in flight. Never call it from inside
    // the callback: it would wait for that very call.
    void close();
    bool is_closed() const;

private:
    BatchCallback callback_;
    mutable std::mutex mutex_;
    std::condition_variable idle_;
    bool closed_ = false;
    int in_flight_ = 0;
};

}  // namespace tindrel::audio
