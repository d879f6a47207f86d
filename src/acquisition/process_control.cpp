/*
 * Both runners pass an argument list to core::run_process with no standard input and with the
 * error stream merged, then turn a time-out or a non-zero exit into an exception. The build runner
 * can also be cancelled, and it quotes the end of the output in its error; the capture runner
 * returns the output and keeps it out of its errors. Quoted output is trimmed, cut to a window,
 * repaired, masked and only then cut to its final length. That order matters, because a cut made
 * before masking could remove the prefix by which a credential is recognised.
 */
#include "acquisition/process_control.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "acquisition/parakeet_errors.h"
#include "core/child_process.h"
#include "core/http/http_client.h"
#include "core/text.h"

namespace tindrel::acquisition {

namespace {

constexpr std::string_view TOKEN_PREFIX = "hf_";
// Counts the characters after the prefix: "hf_abc" has 3 and stays as it is.
constexpr std::size_t TOKEN_MIN_BODY = 10;
// Masking runs over this much of the end of a long output only: the tail that can reach an
// error text lies well inside it, and the cost stays bounded however much a build printed.
constexpr std::size_t MASKED_WINDOW_BYTES = 64 * 1024;

bool is_ascii_alnum(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
// Bytes of other scripts count as word boundaries: a token beside them is masked all the same.
bool is_word_char(char c) {
    // The underscore belongs to a word, so the prefix inside a longer identifier such as "my_hf_"
    // does not start a token.
    return is_ascii_alnum(c) || c == '_';
}
bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::chrono::milliseconds milliseconds_of(double seconds) {
    // The guard comes before the cast, as converting a double outside the range of long long is
    // undefined. Below it, negative values become 0 and fractions of a millisecond are dropped:
    // 0.25 gives 250.
    if (!std::isfinite(seconds) || seconds > 1e12) return std::chrono::milliseconds::max();
    return std::chrono::milliseconds(static_cast<long long>(std::max(0.0, seconds) * 1000.0));
}

std::string program_of(const std::vector<std::string>& command) {
    // front() on an empty vector is undefined, so an empty command gets an empty name.
    return command.empty() ? std::string() : command.front();
}

// Hub tokens as whole words become the prefix and "***".
std::string mask_hub_tokens(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // Everything before pos has already been copied or masked. "x hf_abcdefghij y" finds the
    // prefix at 2 and the end at 15, the body has 10 characters, and the result is "x hf_*** y".
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t found = text.find(TOKEN_PREFIX, pos);
        if (found == std::string_view::npos) break;
        std::size_t end = found + TOKEN_PREFIX.size();
        while (end < text.size() && is_ascii_alnum(text[end])) ++end;
        const bool starts_word = found == 0 || !is_word_char(text[found - 1]);
        const bool ends_word = end == text.size() || !is_word_char(text[end]);
        if (starts_word && ends_word && end - found - TOKEN_PREFIX.size() >= TOKEN_MIN_BODY) {
            out.append(text.substr(pos, found - pos)).append(TOKEN_PREFIX).append("***");
        } else {
            out.append(text.substr(pos, end - pos));
        }
        // end lies at least the prefix length beyond found, so the loop advances even when the
        // candidate was kept.
        pos = end;
    }
    out.append(text.substr(std::min(pos, text.size())));
    return out;
}

// Matches `word` at `pos` ignoring ASCII case; the position after it, or npos.
std::size_t after_word(std::string_view text, std::size_t pos, std::string_view word) {
    if (pos + word.size() > text.size()) return std::string_view::npos;
    // Only the text is lowered, so the word must be passed in lower case.
    if (core::ascii_lower(text.substr(pos, word.size())) != word) return std::string_view::npos;
    return pos + word.size();
}

std::size_t after_spaces(std::string_view text, std::size_t pos) {
    while (pos < text.size() && is_space(text[pos])) ++pos;
    return pos;
}

// "Authorization", optional spaces, ":", optional spaces, "Bearer", spaces: the run of non-space
// characters after it becomes "***".
std::string mask_bearer_values(std::string_view text) {
    // Positions found in the lowered copy are used on the original text, so lowering must keep
    // each byte in its place. The output is taken from the original and keeps its letter case.
    const std::string lower = core::ascii_lower(text);
    std::string out;
    out.reserve(text.size());
    std::size_t copied = 0;
    std::size_t search = 0;
    while (true) {
        const std::size_t found = lower.find("authorization", search);
        if (found == std::string::npos) break;
        // Set before the checks below, so a "continue" resumes just past this match and cannot
        // find it again.
        search = found + 1;
        // 13 is the length of "authorization".
        std::size_t pos = after_spaces(text, found + 13);
        if (pos >= text.size() || text[pos] != ':') continue;
        pos = after_word(text, after_spaces(text, pos + 1), "bearer");
        // At least one space must follow the word, so "Bearerabc" does not match.
        if (pos == std::string_view::npos || pos >= text.size() || !is_space(text[pos])) continue;
        const std::size_t value = after_spaces(text, pos);
        std::size_t end = value;
        while (end < text.size() && !is_space(text[end])) ++end;
        if (end == value) continue;
        // In "Authorization: Bearer abc123 next" the value runs from 22 to 28, and the result is
        // "Authorization: Bearer *** next".
        out.append(text.substr(copied, value - copied)).append("***");
        copied = end;
        search = end;
    }
    out.append(text.substr(copied));
    return out;
}

}  // namespace

void check_install_cancelled(const CancelEvent& cancel_event) {
    if (cancel_event && cancel_event()) throw DownloadCancelled(INSTALL_CANCELLED_TEXT);
}

std::string redact_process_output(std::string_view text) {
    // The innermost call runs first. A hub token in a bearer header becomes "hf_***" and then, as
    // the header's value, "***".
    return mask_bearer_values(mask_hub_tokens(core::http::mask_url_credentials(text)));
}

std::string masked_output_tail(std::string_view output, std::size_t characters) {
    std::string_view text = core::strip_blanks(output);
    // The cut counts bytes and can land inside a multi-byte character, which is why the UTF-8
    // repair follows it. It can also leave blanks at the front, hence the second trim below.
    if (text.size() > MASKED_WINDOW_BYTES) text = text.substr(text.size() - MASKED_WINDOW_BYTES);
    const std::string masked = redact_process_output(core::repair_utf8(text));
    return core::last_code_points(core::strip_blanks(masked), characters);
}

std::string child_failure_kind(const std::exception& error) {
    // The missing program is tested first, so its name wins for an error that is of both types.
    // Other exceptions fall to the last name.
    if (dynamic_cast<const core::ProgramNotFoundError*>(&error)) return "ProgramNotFoundError";
    if (dynamic_cast<const core::ChildProcessError*>(&error)) return "ChildProcessError";
    return "system_error";
}

void run_build_command(const std::vector<std::string>& command,
                       const std::optional<std::filesystem::path>& working_folder,
                       const std::map<std::string, std::string>& environment, const CancelEvent& cancel_event,
                       double timeout_seconds) {
    // Asked before anything is spawned, so an installation that is already cancelled starts no
    // further program.
    check_install_cancelled(cancel_event);
    const std::string program = program_of(command);
    core::SpawnOptions spawn;
    spawn.argv = command;
    spawn.working_directory = working_folder;
    spawn.set_environment = environment;
    spawn.stdin_mode = core::StreamMode::null;
    spawn.new_process_group = true;
    core::RunOptions run;
    run.merge_stderr = true;
    run.timeout = milliseconds_of(timeout_seconds);
    run.kill_grace = milliseconds_of(TERMINATION_GRACE_SECONDS);
    run.stop_poll = milliseconds_of(BUILD_POLL_SECONDS);
    if (cancel_event) run.stop_requested = cancel_event;
    // Exceptions thrown by run_process itself pass through unchanged here, whereas run_capture
    // converts them.
    const core::RunResult result = core::run_process(std::move(spawn), run);
    // The stop and time-out flags come before the exit status, since a child that was ended early
    // would otherwise be reported as a failed command.
    if (result.stopped) throw DownloadCancelled(INSTALL_CANCELLED_TEXT);
    if (result.timed_out)
        throw ParakeetInstallError("Pinned NeMo-Speech.cpp build command timed out: " + program);
    if (result.status.returncode() != 0) {
        // Only the first element of the command is named; its arguments stay out of the message.
        throw ParakeetInstallError("Pinned NeMo-Speech.cpp build command failed (" + program +
                                   "): " + masked_output_tail(result.stdout_text));
    }
}

std::string run_capture(const std::vector<std::string>& command) {
    const std::string program = program_of(command);
    core::SpawnOptions spawn;
    spawn.argv = command;
    spawn.stdin_mode = core::StreamMode::null;
    core::RunOptions run;
    run.merge_stderr = true;
    run.timeout = milliseconds_of(CAPTURE_TIMEOUT_SECONDS);
    run.kill_grace = milliseconds_of(TERMINATION_GRACE_SECONDS);
    core::RunResult result;
    try {
        result = core::run_process(std::move(spawn), run);
    } catch (const std::exception& error) {
        // Gives the kind of failure and not the text of the caught exception.
        throw ParakeetInstallError("Could not run " + program + ": " + child_failure_kind(error));
    }
    if (result.timed_out) throw ParakeetInstallError("Could not run " + program + ": " + TIMED_OUT_KIND);
    if (result.status.returncode() != 0) throw ParakeetInstallError("Command failed: " + program);
    // No masking happens here; a caller that puts this text into an error needs
    // redact_process_output first.
    return core::repair_utf8(result.stdout_text);
}

}  // namespace tindrel::acquisition
