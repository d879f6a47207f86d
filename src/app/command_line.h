#pragma once

// The administration command line: print the version, override the data directory, install or
// verify the optional outside runtimes (runtime_commands.h), run the self-test; with no action,
// the window starts. Texts are English and never translated.

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tindrel::app {

inline constexpr int EXIT_OK = 0;
inline constexpr int EXIT_FAILURE_STATUS = 1;
inline constexpr int EXIT_USAGE = 2;

// What the command line was given.
struct CommandLineOptions {
    // -h/--help came before anything wrong: the help is printed and nothing else runs.
    bool help = false;
    bool version = false;
    bool self_test = false;
    std::optional<std::string> data_dir;
    std::optional<std::string> self_test_report;
    bool install_community_diarization = false;
    bool verify_community_diarization = false;
    std::optional<std::string> community_report;
    bool install_parakeet = false;
    bool verify_parakeet = false;
    std::optional<std::string> parakeet_runtime_prefix;
    std::optional<std::string> parakeet_source_checkout;
    std::optional<std::string> parakeet_report;
};

// One row of the option table, in the order of the usage and help texts. A flag stores into
// `flag`, a path option into `value`.
struct OptionRow {
    std::string_view name;  // with its leading dashes
    bool takes_value = false;
    std::string_view help;
    bool CommandLineOptions::* flag = nullptr;
    std::optional<std::string> CommandLineOptions::* value = nullptr;
};

const std::vector<OptionRow>& option_table();

// A parse failure; its text follows "tindrel: error: " after the usage.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Standard output did not take a text (a full device, for one); the run ends with status 1.
class OutputError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The parser of the option table. Arguments are read left to right: -h/--help ends the reading
// (what follows is never looked at), a long option may be shortened to any prefix that names
// one option, a path option takes the next argument or the text after "=" (empty included),
// and arguments it does not know are reported together at the end.
class ArgumentParser {
public:
    explicit ArgumentParser(std::string prog);

    const std::string& prog() const { return prog_; }
    // Raises UsageError.
    CommandLineOptions parse_args(const std::vector<std::string>& args) const;
    // "usage: tindrel [-h] [--version] ..." wrapped, with a final newline.
    std::string format_usage() const;
    // The usage, then every option with its help text (without a final newline).
    std::string format_help() const;

private:
    std::string prog_;
};

ArgumentParser build_parser();

std::string usage_text();
std::string help_text();

// The arguments with shortened option names written out in full and values joined with "="
// ("--data", "d" -> "--data-dir=d"); arguments it does not know stay as they are, and a help
// request ends the list. Raises UsageError for an ambiguous prefix, a path option without its
// value, or a value given to a flag.
std::vector<std::string> expand_option_prefixes(const std::vector<std::string>& args);

// The command line over the given arguments (without the program name); absent means the
// process's own arguments. Returns the exit status.
int main(const std::optional<std::vector<std::string>>& argv = std::nullopt);
// The same from the process entry, which keeps argc/argv for the window.
int main(int argc, char** argv);

// Configures logging, then runs the window; returns its event loop's status.
int app_main(int argc, char** argv);

// Writes the text and one newline to standard output and flushes; does nothing when the process
// has no standard output. A write or flush that fails raises OutputError.
void _write_stdout(std::string_view text);
// Expands "~", makes the path absolute (links resolved, so a link to a place that does not exist
// yet leads there), creates missing parent folders, and writes the text and one newline as UTF-8,
// replacing an existing file. Failures raise.
void _write_json_report(const std::string& path, std::string_view text);

// A report as the command line gives it: JSON with two-space indentation, its own key order and
// non-ASCII characters as they are; written to `path` first (when given), then printed.
void emit_json_report(const std::optional<std::string>& path, const nlohmann::ordered_json& report);

}  // namespace tindrel::app
