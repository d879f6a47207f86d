/*
 * Reads the optional fields of a transcription request into settings that have a value for each
 * choice, and offers generic access to those fields by option. One switch ties an option to its
 * field, and the presence test, the removal and the list of set names all go through it. Reading
 * starts from the defaults, overrides them with the options present, and throws at the first value
 * that is refused, so of several bad values only the first one checked is named.
 */
#include "recognition/internal/whisper_options.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <string_view>
#include <thread>

#include <whisper.h>

#include "core/text.h"

namespace tindrel::recognition {

// The switch has no default, so a compiler that warns about unhandled enumerators can point here
// when an option is added. The final return serves only values outside the listed ones.
std::string_view whisper_option_name(WhisperOption option) {
    switch (option) {
        case WhisperOption::language:
            return "language";
        case WhisperOption::vad_filter:
            return "vad_filter";
        case WhisperOption::condition_on_previous_text:
            return "condition_on_previous_text";
        case WhisperOption::beam_size:
            return "beam_size";
        case WhisperOption::word_timestamps:
            return "word_timestamps";
        case WhisperOption::temperature:
            return "temperature";
        case WhisperOption::temperature_increment:
            return "temperature_increment";
        case WhisperOption::threads:
            return "threads";
    }
    return "unknown";
}

namespace {

// Calls `visit` with the option's field, whatever its type.
template <typename Options, typename Visit>
void with_field(Options& options, WhisperOption option, Visit&& visit) {
    // The fields differ in type, so the visitor must be generic and must compile for each of them.
    // Options is deduced as const or not, which lets one switch serve both reading and resetting.
    // For a value outside the cases the visitor is not called.
    switch (option) {
        case WhisperOption::language:
            return visit(options.language);
        case WhisperOption::vad_filter:
            return visit(options.vad_filter);
        case WhisperOption::condition_on_previous_text:
            return visit(options.condition_on_previous_text);
        case WhisperOption::beam_size:
            return visit(options.beam_size);
        case WhisperOption::word_timestamps:
            return visit(options.word_timestamps);
        case WhisperOption::temperature:
            return visit(options.temperature);
        case WhisperOption::temperature_increment:
            return visit(options.temperature_increment);
        case WhisperOption::threads:
            return visit(options.threads);
    }
}

}  // namespace

bool has_option(const WhisperOptions& options, WhisperOption option) {
    bool set = false;
    // Tests presence, not value: an option explicitly set to false or to its default still counts
    // as set.
    with_field(options, option, [&](const auto& field) { set = field.has_value(); });
    return set;
}

void drop_option(WhisperOptions& options, WhisperOption option) {
    with_field(options, option, [](auto& field) { field.reset(); });
}

std::vector<std::string> set_option_names(const WhisperOptions& options) {
    std::vector<std::string> names;
    // The names come out in the order of WHISPER_OPTIONS, whatever order the fields were set in.
    for (const WhisperOption option : WHISPER_OPTIONS) {
        if (has_option(options, option)) names.emplace_back(whisper_option_name(option));
    }
    return names;
}

}  // namespace tindrel::recognition

namespace tindrel::recognition::internal {

namespace {

// Being noreturn, it lets the checks below carry on with a value known to be good.
[[noreturn]] void refuse(const std::string& name, const std::string& problem) {
    throw WhisperArgumentError("The " + std::string(WHISPER_ENGINE_NAME) + " transcription option \"" + name +
                               "\" " + problem);
}

// The comparison is done in 64 bits before narrowing. Cast first, 4294967297 would typically
// become 1 and pass as a valid count.
int in_range(WhisperOption option, std::int64_t value, int low, int high) {
    if (value < low || value > high) {
        refuse(std::string(whisper_option_name(option)), "takes a whole number from " + std::to_string(low) +
                                                             " to " + std::to_string(high) + ", not " +
                                                             std::to_string(value));
    }
    return static_cast<int>(value);
}

double non_negative(WhisperOption option, double value) {
    // NaN compares false with everything, so the sign test alone would let it through.
    if (!std::isfinite(value) || value < 0.0)
        refuse(std::string(whisper_option_name(option)), "takes a finite number of at least 0");
    return value;
}

std::string known_language(const std::string& text) {
    const std::string wanted = core::ascii_lower(core::strip_blanks(text));
    // whisper_lang_id takes codes and full English names, and whisper_lang_str turns the id back
    // into the code: " German " is looked up as "german" and comes out as "de". Blank text is
    // refused without a lookup.
    const int id = wanted.empty() ? -1 : whisper_lang_id(wanted.c_str());
    if (id < 0) {
        refuse(std::string(whisper_option_name(WhisperOption::language)),
               "names no language " + std::string(WHISPER_ENGINE_NAME) + " knows: \"" + text + "\"");
    }
    return whisper_lang_str(id);
}

}  // namespace

int default_thread_count() {
    // hardware_concurrency may return 0 when the count is unknown, which becomes 1 here; 16
    // becomes 8.
    return static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1U, 8U));
}

TranscribeSettings read_transcribe_options(const WhisperOptions& options) {
    TranscribeSettings settings;
    // Replaces the struct's default of one thread first, so that an explicit thread count further
    // down wins.
    settings.threads = default_thread_count();
    if (options.language) settings.language = known_language(*options.language);
    // An explicit false is accepted and has the same effect as leaving the option out.
    if (options.vad_filter.value_or(false)) {
        refuse(std::string(whisper_option_name(WhisperOption::vad_filter)),
               "can only be false: the engine has no voice-activity filter");
    }
    if (options.condition_on_previous_text)
        settings.condition_on_previous_text = *options.condition_on_previous_text;
    if (options.beam_size)
        settings.beam_size = in_range(WhisperOption::beam_size, *options.beam_size, 1, MAX_BEAM_SIZE);
    if (options.word_timestamps) settings.word_timestamps = *options.word_timestamps;
    if (options.temperature)
        settings.temperature = non_negative(WhisperOption::temperature, *options.temperature);
    if (options.temperature_increment) {
        settings.temperature_increment =
            non_negative(WhisperOption::temperature_increment, *options.temperature_increment);
    }
    // The limit of 8 applies only to the default; a caller may ask for more.
    if (options.threads) settings.threads = in_range(WhisperOption::threads, *options.threads, 1, 1024);
    return settings;
}

}  // namespace tindrel::recognition::internal
