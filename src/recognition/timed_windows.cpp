/*
 * Transcribes long media with word times by decoding overlapping windows and joining their words
 * on the whole file's clock. Windows have a core, which decides word ownership, and a wider decode
 * range, which gives the model context at the edges. The builder plans the windows; the decoder
 * validates them, then cuts, decodes and filters them one after another before duplicates are
 * removed and a language is settled. One failed window or a cancellation abandons the whole run,
 * so a caller never receives a partial transcript.
 */
#include "recognition/timed_windows.h"

#include <cxxabi.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <format>
#include <memory>
#include <new>
#include <typeinfo>

#include "core/errors.h"
#include "core/text.h"
#include "core/wall_clock.h"
#include "recognition/internal/timed_window_cut.h"
#include "recognition/internal/timed_window_merge.h"

namespace tindrel::recognition {

namespace {

using internal::OwnedWindowWord;
using internal::WindowLanguage;

// More windows than any real file needs (about 900 years of audio in 28 s cores); refused before
// the count is turned into an integer.
constexpr double MAX_WINDOW_COUNT = 1e9;

[[noreturn]] void refuse(const std::string& message) {
    throw std::invalid_argument(message);
}

void require_finite(double value, const std::string& field) {
    if (!std::isfinite(value)) refuse("Chunked media " + field + " must be finite.");
}

void require_duration(double duration_seconds) {
    require_finite(duration_seconds, "duration_seconds");
    if (duration_seconds < 0.0) refuse("Chunked media duration cannot be negative.");
}

// Checks the list against the file before decoding starts. Touching cores are accepted and so are
// gaps, but words whose midpoint falls in a gap are kept by no window. With a duration of zero
// every window is refused, since its decode end must be above zero.
void validate_windows(const std::vector<TimedMediaDecodeWindow>& windows, double duration_seconds) {
    const TimedMediaDecodeWindow* previous = nullptr;
    for (std::size_t i = 0; i < windows.size(); ++i) {
        const TimedMediaDecodeWindow& w = windows[i];
        // NaN makes every comparison below false, so it would pass the bounds test if it were not
        // refused first.
        require_finite(w.core_start, "window.core_start");
        require_finite(w.core_end, "window.core_end");
        require_finite(w.decode_start, "window.decode_start");
        require_finite(w.decode_end, "window.decode_end");
        if (w.core_start < 0.0 || w.core_end <= w.core_start || w.decode_start < 0.0 || w.decode_end <= w.decode_start ||
            w.decode_start > w.core_start || w.decode_end < w.core_end || w.decode_end > duration_seconds) {
            refuse("Timed media decode window " + std::to_string(i + 1) + " has invalid bounds.");
        }
        if (previous != nullptr && w.core_start < previous->core_end) {
            refuse("Timed media decode window cores must be ordered and non-overlapping.");
        }
        previous = &w;
    }
}

// The name of an error's type without its namespaces, for a failure that carries no text.
std::string kind_name(const std::exception& error) {
    int status = 0;
    // The demangled name is allocated with malloc, hence the free deleter.
    std::unique_ptr<char, void (*)(void*)> plain(abi::__cxa_demangle(typeid(error).name(), nullptr, nullptr, &status),
                                                 std::free);
    const std::string name = status == 0 && plain ? plain.get() : typeid(error).name();
    // The search runs backwards from the first '<', so namespaces inside template arguments are
    // ignored: "a::Box<b::C>" gives "Box<b::C>". Without a '<' the whole name is searched.
    const std::size_t colon = name.rfind("::", name.find('<'));
    return colon == std::string::npos ? name : name.substr(colon + 2);
}

// Looks at the text as well as the type, because an engine may report exhausted memory through a
// general exception. The text is lower-cased first, so "CUDA Out of Memory" matches.
bool is_memory_exhaustion(const std::exception& error, const std::string& detail) {
    if (dynamic_cast<const std::bad_alloc*>(&error) != nullptr) return true;
    const std::string lowered = core::ascii_lower(detail);
    for (const char* sign : {"out of memory", "bad allocation", "bad_alloc"}) {
        if (lowered.find(sign) != std::string::npos) return true;
    }
    return false;
}

std::string window_failure_message(int k, int n, const TimedMediaDecodeWindow& w, const std::exception& error) {
    std::string detail(core::strip_blanks(error.what()));
    if (detail.empty()) detail = kind_name(error);
    if (is_memory_exhaustion(error, detail)) detail = "ASR ran out of memory: " + detail;
    return std::format(
        "Timed-word decode failed in window {}/{} (core {:.3f}\u2013{:.3f}s, decode {:.3f}\u2013{:.3f}s): {}. "
        "Discard the partial chunked transcript and fall back for the whole file.",
        k, n, w.core_start, w.core_end, w.decode_start, w.decode_end, detail);
}

// The words of one window's decode that the window owns, on the whole file's clock.
void collect_owned_words(const TimedWordTranscript& part, double offset, double duration_seconds,
                         const TimedMediaDecodeWindow& window, std::size_t window_index, bool last,
                         std::vector<OwnedWindowWord>& owned) {
    for (std::size_t i = 0; i < part.words.size(); ++i) {
        const TimedWordToken& word = part.words[i];
        // Clamping the end to no less than the start turns a reversed word into one of zero
        // length, and keeps times that overrun the cut inside the file.
        const double start = std::clamp(offset + word.started_at, 0.0, duration_seconds);
        const double end = std::clamp(offset + word.ended_at, start, duration_seconds);
        const double midpoint = start + (end - start) / 2.0;
        // The half-open core gives a midpoint on a shared boundary to the later window alone. With
        // an offset of 27 and a core of 28 to 56, a word at 0.6 to 1.2 lies at 27.6 to 28.2; its
        // midpoint 27.9 leaves it to the window before.
        const bool inside = window.core_start <= midpoint && midpoint < window.core_end;
        // The last window has no successor, so it also owns its end point. Otherwise a word
        // clamped to 60.0 in a 60 s file would be lost.
        if (!inside && !(last && midpoint == window.core_end)) continue;
        owned.push_back(OwnedWindowWord{
            .token = {start, end, word.text},
            .window_index = window_index,
            .word_index = i,
            .core_start = window.core_start,
            .core_end = window.core_end,
        });
    }
}

}  // namespace

std::vector<TimedMediaDecodeWindow> build_chunked_timed_media_windows(double duration_seconds, double core_seconds,
                                                                      double context_seconds) {
    require_finite(duration_seconds, "duration_seconds");
    require_finite(core_seconds, "core_seconds");
    require_finite(context_seconds, "context_seconds");
    if (duration_seconds < 0.0) refuse("Chunked media duration cannot be negative.");
    if (core_seconds <= 0.0) refuse("Chunked media core_seconds must be positive.");
    if (context_seconds < 0.0) refuse("Chunked media context_seconds cannot be negative.");
    // The small tolerance keeps rounding in the sum from refusing a plan of exactly 30 seconds,
    // such as a 28 s core with 1 s on both sides.
    if (core_seconds + 2.0 * context_seconds > MAX_TIMED_MEDIA_CHUNK_SECONDS + 1e-9) {
        refuse("Chunked media core plus both context sides must not exceed 30 seconds.");
    }
    if (duration_seconds == 0.0) return {};

    // For 60 s with 28 s cores and 1 s context the count is 3: cores 0-28, 28-56 and 56-60,
    // decoded as 0-29, 27-57 and 55-60. The lower bound of one covers a quotient so small that it
    // underflows to zero.
    const double count = std::max(1.0, std::ceil(duration_seconds / core_seconds));
    if (count > MAX_WINDOW_COUNT) refuse("Chunked media duration_seconds needs too many windows.");
    std::vector<TimedMediaDecodeWindow> windows;
    for (long long i = 0; i < static_cast<long long>(count); ++i) {
        // Bounds are multiplied from the index, not accumulated, so one core's end and the next
        // one's start are the same double and cannot overlap through rounding.
        const double core_start = std::min(duration_seconds, static_cast<double>(i) * core_seconds);
        const double core_end = std::min(duration_seconds, static_cast<double>(i + 1) * core_seconds);
        // Rounding in the quotient can yield a final window with an empty core, which validation
        // would refuse.
        if (core_end <= core_start) continue;
        windows.push_back({
            .core_start = core_start,
            .core_end = core_end,
            .decode_start = std::max(0.0, core_start - context_seconds),
            .decode_end = std::min(duration_seconds, core_end + context_seconds),
        });
    }
    return windows;
}

// Runs the windows in order on one model. Cancellation is polled only between decodes, so a
// request made during a decode takes effect when that decode returns, unless the decode itself
// raises the cancellation.
TimedWordTranscript decode_timed_windows(const std::string& audio_path, WhisperModel& model, double duration_seconds,
                                         const std::vector<TimedMediaDecodeWindow>& windows,
                                         const TimedDecodeProgress& progress_callback,
                                         const TimedDecodeCancellation& cancellation_check) {
    if (core::strip_blanks(audio_path).empty()) refuse("Timed-word transcript audio_path must be a non-empty string.");
    require_duration(duration_seconds);
    if (duration_seconds > 0.0 && windows.empty()) {
        refuse("Chunked media decode requires at least one window for non-empty audio.");
    }
    validate_windows(windows, duration_seconds);

    const auto cancelled = [&] { return cancellation_check && cancellation_check(); };
    const int total = static_cast<int>(windows.size());
    std::vector<OwnedWindowWord> owned;
    std::vector<WindowLanguage> languages;
    for (int k = 1; k <= total; ++k) {
        const std::size_t index = static_cast<std::size_t>(k - 1);
        const TimedMediaDecodeWindow& window = windows[index];
        if (cancelled()) throw core::CancelledError(std::format("Chunked media decode cancelled before window {}.", k));
        try {
            // The cut's file goes when this block is left, whatever happened.
            const internal::TimedMediaWindowCut cut = internal::write_timed_media_decode_window(audio_path, window);
            const TimedWordTranscript part = decode_timed_media(cut.file.path().string(), model, cut.actual_duration);
            // One entry is added per window, even when it owns no words, so positions here match
            // the window_index stored with the words.
            languages.push_back({part.language, part.language_probability});
            // The offset is where the cut really starts, not the requested decode_start, so that
            // word times line up with the audio the model heard.
            collect_owned_words(part, cut.actual_start, duration_seconds, window, index, k == total, owned);
        } catch (const core::CancelledError&) {
            // Passed on unchanged, so that a cancellation is not reported as a failed window.
            throw;
        } catch (const std::exception& error) {
            // The original error stays nested inside the new one, which adds the window's number
            // and bounds.
            std::throw_with_nested(
                ChunkedTimedMediaDecodeError(window_failure_message(k, total, window, error), k, total, window));
        }
        // Checked after the last window too: a late cancellation discards the finished work, and
        // progress is not reported for that window.
        if (cancelled()) throw core::CancelledError(std::format("Chunked media decode cancelled after window {}.", k));
        if (progress_callback) progress_callback(k, total);
    }

    // Duplicates go before the language is chosen, so that step sees only the words that remain.
    // The owned list is moved from and must not be used afterwards.
    const std::vector<OwnedWindowWord> kept = internal::deduplicate_owned_window_words(std::move(owned));
    const WindowLanguage language = internal::aggregate_window_languages(languages, kept);
    TimedWordTranscript transcript{
        .audio_path = audio_path,
        .duration_seconds = duration_seconds,
        .language = language.language,
        .language_probability = language.probability,
    };
    transcript.words.reserve(kept.size());
    for (const auto& word : kept) transcript.words.push_back(word.token);
    transcript.recognized_at = core::wall_clock_seconds();
    // The joined result is validated as a whole before it is returned; for a zero duration with no
    // windows it holds no words.
    validate_timed_word_transcript(transcript);
    return transcript;
}

}  // namespace tindrel::recognition
