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

namespace tindrel::recognition::internal {

namespace {

[[noreturn]] void refuse(const std::string& name, const std::string& problem) {
    throw WhisperArgumentError("The " + std::string(WHISPER_ENGINE_NAME) + " transcription option \"" + name +
                               "\" " + problem);
}

bool read_bool(const std::string& name, const WhisperOptionValue& value) {
    if (const bool* flag = std::get_if<bool>(&value)) return *flag;
    refuse(name, "takes true or false");
}

int read_int(const std::string& name, const WhisperOptionValue& value, int low, int high) {
    const auto* number = std::get_if<std::int64_t>(&value);
    if (!number) refuse(name, "takes a whole number");
    if (*number < low || *number > high) {
        refuse(name, "takes a whole number from " + std::to_string(low) + " to " + std::to_string(high) +
                         ", not " + std::to_string(*number));
    }
    return static_cast<int>(*number);
}

double read_non_negative(const std::string& name, const WhisperOptionValue& value) {
    double number = 0.0;
    if (const auto* whole = std::get_if<std::int64_t>(&value))
        number = static_cast<double>(*whole);
    else if (const auto* real = std::get_if<double>(&value))
        number = *real;
    else
        refuse(name, "takes a number");
    if (!std::isfinite(number) || number < 0.0) refuse(name, "takes a finite number of at least 0");
    return number;
}

std::string read_language(const std::string& name, const WhisperOptionValue& value) {
    const auto* text = std::get_if<std::string>(&value);
    if (!text) refuse(name, "takes a language code");
    const std::string wanted = core::ascii_lower(core::strip_blanks(*text));
    const int id = wanted.empty() ? -1 : whisper_lang_id(wanted.c_str());
    if (id < 0)
        refuse(name, "names no language " + std::string(WHISPER_ENGINE_NAME) + " knows: \"" + *text + "\"");
    return whisper_lang_str(id);
}

using Reader = std::function<void(const std::string&, const WhisperOptionValue&, TranscribeSettings&)>;

const std::map<std::string, Reader, std::less<>>& readers() {
    static const std::map<std::string, Reader, std::less<>> table = {
        {"language", [](const auto& n, const auto& v, auto& s) { s.language = read_language(n, v); }},
        {"vad_filter",
         [](const auto& n, const auto& v, auto&) {
             if (read_bool(n, v)) refuse(n, "can only be false: the engine has no voice-activity filter");
         }},
        {"condition_on_previous_text",
         [](const auto& n, const auto& v, auto& s) { s.condition_on_previous_text = read_bool(n, v); }},
        {"beam_size",
         [](const auto& n, const auto& v, auto& s) { s.beam_size = read_int(n, v, 1, MAX_BEAM_SIZE); }},
        {"word_timestamps",
         [](const auto& n, const auto& v, auto& s) { s.word_timestamps = read_bool(n, v); }},
        {"temperature",
         [](const auto& n, const auto& v, auto& s) { s.temperature = read_non_negative(n, v); }},
        {"temperature_increment",
         [](const auto& n, const auto& v, auto& s) { s.temperature_increment = read_non_negative(n, v); }},
        {"threads", [](const auto& n, const auto& v, auto& s) { s.threads = read_int(n, v, 1, 1024); }},
    };
    return table;
}

}  // namespace

int default_thread_count() {
    return static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1U, 8U));
}

TranscribeSettings read_transcribe_options(const WhisperOptions& options) {
    TranscribeSettings settings;
    settings.threads = default_thread_count();
    for (const auto& [name, value] : options) {
        const auto reader = readers().find(name);
        if (reader == readers().end()) {
            throw WhisperArgumentError("The " + std::string(WHISPER_ENGINE_NAME) +
                                       " engine has no transcription option \"" + name + "\"");
        }
        if (!std::holds_alternative<std::monostate>(value)) reader->second(name, value, settings);
    }
    return settings;
}

}  // namespace tindrel::recognition::internal
