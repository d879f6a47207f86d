#pragma once

// Running the outside programs of an installation: long build commands in a process group of
// their own (so a cancellation or a time-out stops every compiler they started), short commands
// whose output is read, and the masking of credentials in any output that goes into an error.

#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "acquisition/download_records.h"

namespace tindrel::acquisition {

inline constexpr double BUILD_COMMAND_TIMEOUT_SECONDS = 7200;
inline constexpr double CAPTURE_TIMEOUT_SECONDS = 30;
inline constexpr double TERMINATION_GRACE_SECONDS = 5;
inline constexpr double BUILD_POLL_SECONDS = 0.25;
inline constexpr std::size_t OUTPUT_TAIL_CHARACTERS = 2000;

inline constexpr const char* INSTALL_CANCELLED_TEXT = "Parakeet installation was cancelled";

// Raises DownloadCancelled "Parakeet installation was cancelled" when the event is set.
void check_install_cancelled(const CancelEvent& cancel_event);

// Runs one build command to its end (standard error merged into standard output) in a new process
// group, with `environment` set over the process environment. The cancel event is asked every
// 0.25 s; a cancellation (DownloadCancelled) or the time-out (ParakeetInstallError) first stops the
// whole group: SIGTERM, 5 s of grace, SIGKILL. A non-zero exit raises ParakeetInstallError with the
// last 2,000 characters of the output, masked.
void run_build_command(const std::vector<std::string>& command,
                       const std::optional<std::filesystem::path>& working_folder = std::nullopt,
                       const std::map<std::string, std::string>& environment = {},
                       const CancelEvent& cancel_event = {},
                       double timeout_seconds = BUILD_COMMAND_TIMEOUT_SECONDS);

// Runs a short command (30 s at most) and answers its output, standard error merged in. A
// program that cannot start or runs too long raises "Could not run {program}: {kind}", a non-zero
// exit "Command failed: {program}" (ParakeetInstallError).
std::string run_capture(const std::vector<std::string>& command);

// The name of the kind of failure that kept a child program from giving an answer: a program that
// cannot be found, one that cannot be started, or a time-out.
std::string child_failure_kind(const std::exception& error);
inline constexpr const char* TIMED_OUT_KIND = "TimedOut";

// The text with credentials masked: the user information of http, https and socks URLs, hub
// access tokens ("hf_" and at least ten letters or digits, as a whole word) and the value after
// "Authorization: Bearer" become "***".
std::string redact_process_output(std::string_view text);

// What of a child's output may go into an error text: masked, trimmed and cut to its last
// `characters` characters.
std::string masked_output_tail(std::string_view output, std::size_t characters = OUTPUT_TAIL_CHARACTERS);

}  // namespace tindrel::acquisition
