/*
 * Checks the JSON files of a decode run and turns them into timed words on the source's timeline.
 * One function compares the files on disk with the expected set; the other validates a single
 * window's file, shifts its local times by the decode start and keeps only words whose midpoint
 * lies in the window's core. Overlapping context therefore does not give the same word twice.
 * Violations end in ParakeetOutputError instead of a partial result.
 */
#include "recognition/internal/parakeet_output.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <system_error>

#include <nlohmann/json.hpp>

#include "core/paths.h"
#include "core/text.h"
#include "recognition/parakeet_runner.h"

namespace tindrel::recognition::internal {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Word texts starting with one of these get no leading blank.
constexpr std::string_view ATTACHING_PUNCTUATION[] = {".", ",", "!", "?", ";", ":", "%", ")", "]", "}",
                                                      "\u201D", "\u2019"};

fs::path resolved(const fs::path& path) {
    std::error_code ignored;
    // On failure this gives an empty path, and the plain absolute path is used. Both sides of each
    // comparison pass through here, so links and ".." do not make equal files differ.
    const fs::path canonical = fs::weakly_canonical(path, ignored);
    return canonical.empty() ? fs::absolute(path) : canonical;
}

// ['a.json', 'b.json']
std::string listed_names(const std::set<fs::path>& paths) {
    std::vector<std::string> names;
    for (const auto& path : paths) names.push_back(path.filename().string());
    // The set is ordered by full path, so the bare names are sorted again.
    std::sort(names.begin(), names.end());
    std::string text = "[";
    for (std::size_t i = 0; i < names.size(); ++i) text += (i == 0 ? "'" : ", '") + names[i] + "'";
    return text + "]";
}

// Being noreturn lets callers use iterators right after a failed check was refused, and lets
// parse_output end in its handler.
[[noreturn]] void refuse(const std::string& message) {
    throw ParakeetOutputError(message);
}

json parse_output(const WindowArtifact& artifact, const std::string& output) {
    std::ifstream in(artifact.output_path, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A file that cannot be opened has its fail bit set without end of file. An empty file gets
    // past this test and is refused later.
    if (!in && !in.eof()) refuse("Invalid NeMo-Speech JSON output " + output + ": the file cannot be read");
    if (!core::is_valid_utf8(text)) refuse("Invalid NeMo-Speech JSON output " + output + ": not UTF-8 text");
    try {
        return json::parse(text);
    } catch (const json::exception& error) {
        refuse("Invalid NeMo-Speech JSON output " + output + ": " + error.what());
    }
}

std::vector<std::string> tokens_of(std::string_view text) {
    return core::letter_digit_runs(core::case_fold(text));
}

// The text and the words' texts must name the same tokens in the same order.
void check_text_matches_words(const std::string& text, const json& words, const WindowArtifact& artifact) {
    if (words.empty()) return;
    // Malformed entries are left to the word loop of read_window_output, which names the index and
    // field at fault.
    if (!std::all_of(words.begin(), words.end(), [](const json& w) { return w.is_object(); })) return;
    std::vector<std::string> from_words;
    for (const json& w : words) {
        const auto found = w.find("word");
        if (found == w.end() || !found->is_string()) continue;
        // One word may yield several tokens or none, so token lists are compared, not word counts.
        // Both sides use tokens_of, so differences it removes, such as letter case, do not count.
        for (auto& token : tokens_of(found->get_ref<const std::string&>())) from_words.push_back(std::move(token));
    }
    if (tokens_of(text) != from_words) {
        refuse("NeMo-Speech text and timed words disagree for " + artifact.input_path.filename().string() + ".");
    }
}

double word_time(const json& entry, const char* key, const std::string& field) {
    const auto found = entry.find(key);
    // Integers count as numbers too; numeric strings do not.
    if (found == entry.end() || !found->is_number()) refuse(field + "." + key + " must be numeric.");
    const double value = found->get<double>();
    // The JSON reader already refuses numbers beyond a double; this keeps the rule if it did not.
    if (!std::isfinite(value)) refuse(field + "." + key + " must be finite.");
    return value;
}

}  // namespace

void check_output_set(const std::vector<WindowArtifact>& artifacts, const fs::path& outputs) {
    std::set<fs::path> expected;
    for (const auto& artifact : artifacts) expected.insert(resolved(artifact.output_path));
    std::set<fs::path> found;
    std::error_code error;
    // Subfolders are searched as well. If the folder cannot be opened, `found` stays empty and
    // each expected file is reported missing.
    for (fs::recursive_directory_iterator it(outputs, error), end; !error && it != end; it.increment(error)) {
        if (it->path().filename().string().ends_with(".json")) found.insert(resolved(it->path()));
    }
    std::set<fs::path> missing;
    std::set<fs::path> extra;
    // set_difference needs sorted ranges, which std::set gives. Expected {a, b} against found {b,
    // c} makes a missing and c extra.
    std::set_difference(expected.begin(), expected.end(), found.begin(), found.end(), std::inserter(missing, missing.end()));
    std::set_difference(found.begin(), found.end(), expected.begin(), expected.end(), std::inserter(extra, extra.end()));
    if (!missing.empty() || !extra.empty()) {
        refuse("NeMo-Speech output set is incomplete or ambiguous; missing=" + listed_names(missing) +
               ", extra=" + listed_names(extra) + ". No partial result was kept.");
    }
}

std::string spaced_word_text(std::string_view word) {
    // A leading blank shows in the pointers: the stripped view then starts later than the word.
    const bool leading_blank = !word.empty() && core::strip_blanks(word).data() != word.data();
    const bool attaching = std::any_of(std::begin(ATTACHING_PUNCTUATION), std::end(ATTACHING_PUNCTUATION),
                                       [&](std::string_view mark) { return word.starts_with(mark); });
    // "hello" becomes " hello", while "," and " yes" stay unchanged, so the pieces can be joined
    // directly into running text.
    return leading_blank || attaching ? std::string(word) : " " + std::string(word);
}

// `source_duration` must not be negative, as it is the upper bound of the clamps below. One bad
// entry refuses the whole file, even if its word would have fallen outside the core.
WindowOutput read_window_output(const WindowArtifact& artifact, double source_duration) {
    const std::string output = artifact.output_path.filename().string();
    const std::string input = artifact.input_path.filename().string();
    const json payload = parse_output(artifact, output);
    if (!payload.is_object()) refuse("NeMo-Speech output " + output + " must be an object.");

    const auto file = payload.find("file");
    // A missing or null "file" is accepted; a present one must resolve to this window's input.
    if (file != payload.end() && !file->is_null()) {
        if (!file->is_string() ||
            resolved(core::expand_user_absolute(file->get<std::string>())) != resolved(artifact.input_path)) {
            refuse("NeMo-Speech output " + output + " belongs to another input.");
        }
    }
    const auto words = payload.find("words");
    if (words == payload.end() || !words->is_array()) refuse("NeMo-Speech output " + output + " has no words array.");
    const auto text_entry = payload.find("text");
    if (text_entry != payload.end() && !text_entry->is_string()) {
        refuse("NeMo-Speech output " + output + " has invalid text.");
    }
    const std::string text = text_entry == payload.end() ? std::string() : text_entry->get<std::string>();
    // Comes before the token comparison, which accepts an empty word list without looking at the
    // text. Blank text with no words is a valid silent window.
    if (!core::strip_blanks(text).empty() && words->empty()) {
        refuse("NeMo-Speech returned text without word timestamps for " + input + ".");
    }
    check_text_matches_words(text, *words, artifact);

    WindowOutput result;
    const auto languages = payload.find("languages");
    if (languages != payload.end()) {
        if (!languages->is_array() ||
            !std::all_of(languages->begin(), languages->end(), [](const json& l) { return l.is_string(); })) {
            refuse("NeMo-Speech output " + output + " has invalid languages.");
        }
        for (const json& language : *languages) result.languages.push_back(language.get<std::string>());
    }

    // Word times count from the start of the decoded audio, so they are checked against its length
    // before being shifted.
    const double length = artifact.actual_decode_duration;
    for (std::size_t i = 0; i < words->size(); ++i) {
        const json& entry = (*words)[i];
        const std::string field = output + ".words[" + std::to_string(i) + "]";
        if (!entry.is_object()) refuse(field + " must be an object.");
        const auto word = entry.find("word");
        if (word == entry.end() || !word->is_string() || core::strip_blanks(word->get_ref<const std::string&>()).empty()) {
            refuse(field + ".word must be non-empty text.");
        }
        const double start = word_time(entry, "start", field);
        const double end = word_time(entry, "end", field);
        // Slight overshoot at either edge is tolerated and clamped below; anything further, or an
        // end before its start, refuses the file.
        if (start < -PARAKEET_TIMESTAMP_TOLERANCE_SECONDS || end < start ||
            end > length + PARAKEET_TERMINAL_OVERRUN_SECONDS) {
            refuse("NeMo-Speech returned an out-of-window timestamp for " + input + " word " + std::to_string(i) + ".");
        }
        const double local_start = std::clamp(start, 0.0, length);
        // Using the clamped start as lower bound keeps the range valid. A word wholly within the
        // permitted overrun shrinks to zero length at the window's end.
        const double local_end = std::clamp(end, local_start, length);
        // The shift to source time is clamped once more, so rounding cannot put a word outside the
        // source.
        const double absolute_start = std::clamp(artifact.actual_decode_start + local_start, 0.0, source_duration);
        const double absolute_end = std::clamp(artifact.actual_decode_start + local_end, absolute_start, source_duration);
        const double midpoint = absolute_start + (absolute_end - absolute_start) / 2.0;
        // With cores 0–29 and 29–58, a word from 28.8 to 29.4 has its midpoint at 29.1: the first
        // window drops it and the second keeps it.
        if (midpoint < artifact.core_start || midpoint > artifact.core_end) continue;
        // A midpoint at 29.0 passes the range test of both windows, so the earlier one gives it
        // up. The last window has no successor and keeps it.
        if (seconds_close(midpoint, artifact.core_end) && !artifact.last()) continue;
        // `word_index` is the position in the file's array, so skipped words leave gaps in the
        // numbering.
        result.words.push_back(OwnedWindowWord{
            .token = {absolute_start, absolute_end, spaced_word_text(word->get_ref<const std::string&>())},
            .window_index = artifact.window_index,
            .word_index = i,
            .core_start = artifact.core_start,
            .core_end = artifact.core_end,
        });
    }
    return result;
}

}  // namespace tindrel::recognition::internal
