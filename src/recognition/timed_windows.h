#pragma once

// The windowed decode of a long file: overlapping windows, each cut into a WAV of its own and
// decoded whole with strict word times; each window keeps the words whose middle lies in its core,
// the words that two windows both timed at a seam are kept once, and the language is voted by the
// words each window kept.

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "recognition/timed_words.h"
#include "recognition/whisper_engine.h"

namespace tindrel::recognition {

// One window, in seconds on the whole file's clock: the core whose words it owns, and the padded
// stretch that is recognised, which contains the core.
struct TimedMediaDecodeWindow {
    double core_start = 0.0;
    double core_end = 0.0;
    double decode_start = 0.0;
    double decode_end = 0.0;
    bool operator==(const TimedMediaDecodeWindow&) const = default;
};

// One window of a windowed decode failed; the partial transcript is discarded. The failure is
// nested (std::rethrow_if_nested) as the cause.
class ChunkedTimedMediaDecodeError : public std::runtime_error {
public:
    ChunkedTimedMediaDecodeError(const std::string& message, int window_index = 0, int total_windows = 0,
                                 std::optional<TimedMediaDecodeWindow> window = std::nullopt)
        : std::runtime_error(message), window_index(window_index), total_windows(total_windows), window(window) {}

    int window_index = 0;  // 1-based position of the failing window
    int total_windows = 0;
    std::optional<TimedMediaDecodeWindow> window;
};

// Windows of `core_seconds` (products of the index, not running sums) with `context_seconds` on
// each side, clipped to the file; none for a duration of 0. std::invalid_argument for values
// that are not finite, a negative duration or context, a core that is not positive, or a window
// longer than MAX_TIMED_MEDIA_CHUNK_SECONDS.
std::vector<TimedMediaDecodeWindow> build_chunked_timed_media_windows(
    double duration_seconds, double core_seconds = DEFAULT_TIMED_MEDIA_CORE_SECONDS,
    double context_seconds = DEFAULT_TIMED_MEDIA_CONTEXT_SECONDS);

// Called after each finished window with the 1-based count and the window count.
using TimedDecodeProgress = std::function<void(int completed, int total)>;
// True once the job is cancelled; asked before and after every window, never during one.
using TimedDecodeCancellation = std::function<bool()>;

// The transcript of the whole file from one model serving every window. A failing window ends the
// decode with ChunkedTimedMediaDecodeError; a cancellation raises core::CancelledError; invalid
// arguments or windows are std::invalid_argument. At most one window file exists at a time and
// none outlives its window. Duration 0 with no windows gives an empty transcript without calling
// the model.
TimedWordTranscript decode_timed_windows(const std::string& audio_path, WhisperModel& model, double duration_seconds,
                                         const std::vector<TimedMediaDecodeWindow>& windows,
                                         const TimedDecodeProgress& progress_callback = {},
                                         const TimedDecodeCancellation& cancellation_check = {});

}  // namespace tindrel::recognition
