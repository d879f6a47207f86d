#include "app/command_line.h"

#include <fcntl.h>
#include <stdio_ext.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <system_error>

#include <nlohmann/json.hpp>

#include "app/runtime_commands.h"
#include "core/child_process.h"
#include "core/logging.h"
#include "core/paths.h"
#include "core/version.h"
#include "core/worker_folder.h"
#include "selftest/self_test.h"
#include "ui/app_runner.h"

namespace tindrel::app {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view PROGRAM = "tindrel";
constexpr std::size_t TEXT_WIDTH = 80;
constexpr std::size_t HELP_COLUMN = 24;
constexpr std::string_view HELP_OPTION_HELP = "show this help message and exit";

// "--data-dir" -> "DATA_DIR"
std::string value_placeholder(std::string_view name) {
    std::string text;
    for (char c : name.substr(name.find_first_not_of('-'))) {
        text += c == '-' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return text;
}

std::string option_with_placeholder(const OptionRow& option) {
    std::string text(option.name);
    if (option.takes_value) text += " " + value_placeholder(option.name);
    return text;
}

// Words of `text` in lines of at most `width` columns (a longer word gets a line of its own).
std::vector<std::string> wrap_words(std::string_view text, std::size_t width) {
    std::vector<std::string> lines;
    std::string line;
    std::size_t pos = 0;
    while (pos < text.size()) {
        auto end = text.find(' ', pos);
        if (end == std::string_view::npos) end = text.size();
        std::string_view word = text.substr(pos, end - pos);
        pos = end + 1;
        if (word.empty()) continue;
        if (!line.empty() && line.size() + 1 + word.size() > width) {
            lines.push_back(std::move(line));
            line.clear();
        }
        if (!line.empty()) line += ' ';
        line += word;
    }
    if (!line.empty()) lines.push_back(std::move(line));
    return lines;
}

// One argument (or an option with its value) as the parser read it.
struct Token {
    enum class Kind { option, help, other } kind = Kind::other;
    const OptionRow* option = nullptr;
    std::optional<std::string> value;  // a path option's value
    std::string text;                  // an argument the parser does not know, as given
};

// How one argument reads on its own.
struct Reading {
    enum class Kind { value, unknown_option, option, help, ambiguous } kind = Kind::value;
    const OptionRow* option = nullptr;
    std::optional<std::string> explicit_value;  // the text after "="
    std::string name;                           // as given, before any "="
    std::vector<std::string> matches;           // of an ambiguous prefix
};

// "-5", "-.5": negative numbers read as values, since no option looks like one.
bool looks_like_negative_number(std::string_view arg) {
    std::size_t digit = arg.size() > 1 && arg[1] == '.' ? 2 : 1;
    return arg.size() > digit && arg[0] == '-' && std::isdigit(static_cast<unsigned char>(arg[digit]));
}

Reading read_argument(const std::string& arg) {
    Reading reading;
    if (arg.size() < 2 || arg[0] != '-') return reading;  // plain text, and "-" alone
    if (arg[1] != '-') {
        // Only -h is short; "-hX" is still the help, "-h=X" gives the help a value.
        if (arg.compare(0, 2, "-h") == 0) {
            reading.kind = Reading::Kind::help;
            reading.name = "-h";
            if (arg.size() > 2 && arg[2] == '=') reading.explicit_value = arg.substr(3);
            return reading;
        }
    } else {
        const auto eq = arg.find('=');
        reading.name = arg.substr(0, eq);
        if (eq != std::string::npos) reading.explicit_value = arg.substr(eq + 1);
        std::vector<const OptionRow*> candidates;
        bool help_matches = false;
        bool exact = false;
        if (reading.name == "--help") {
            help_matches = exact = true;
        } else {
            for (const auto& option : option_table()) {
                if (option.name == reading.name) {
                    candidates.assign(1, &option);
                    exact = true;
                    break;
                }
            }
        }
        if (!exact && reading.name.size() > 2) {
            if (std::string_view("--help").starts_with(reading.name)) {
                help_matches = true;
                reading.matches.emplace_back("--help");
            }
            for (const auto& option : option_table()) {
                if (option.name.starts_with(reading.name)) {
                    candidates.push_back(&option);
                    reading.matches.emplace_back(option.name);
                }
            }
        }
        if (reading.matches.size() > 1) {
            reading.kind = Reading::Kind::ambiguous;
            return reading;
        }
        if (help_matches) {
            reading.kind = Reading::Kind::help;
            return reading;
        }
        if (!candidates.empty()) {
            reading.kind = Reading::Kind::option;
            reading.option = candidates.front();
            return reading;
        }
    }
    reading.explicit_value.reset();
    // What names no option still serves as a value when it looks like a number or holds a blank.
    const bool value_like = looks_like_negative_number(arg) || arg.find(' ') != std::string::npos;
    reading.kind = value_like ? Reading::Kind::value : Reading::Kind::unknown_option;
    return reading;
}

[[noreturn]] void throw_ignored_value(std::string_view option, const std::string& value) {
    throw UsageError("argument " + std::string(option) + ": ignored explicit argument '" + value + "'");
}

// Reads the arguments left to right; stops at a help request. Raises UsageError at the first
// argument that cannot be read.
std::vector<Token> tokenize(const std::vector<std::string>& args) {
    std::vector<Token> tokens;
    auto other = [&tokens](const std::string& text) {
        Token token;
        token.text = text;
        tokens.push_back(std::move(token));
    };
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--") {
            // Everything after it is plain text, which no option of this program takes.
            for (std::size_t j = i; j < args.size(); ++j) other(args[j]);
            break;
        }
        const Reading reading = read_argument(arg);
        switch (reading.kind) {
            case Reading::Kind::value:
            case Reading::Kind::unknown_option:
                other(arg);
                continue;
            case Reading::Kind::ambiguous: {
                std::string list;
                for (const auto& match : reading.matches) list += (list.empty() ? "" : ", ") + match;
                throw UsageError("ambiguous option: " + arg + " could match " + list);
            }
            case Reading::Kind::help: {
                if (reading.explicit_value) throw_ignored_value("-h/--help", *reading.explicit_value);
                Token token;
                token.kind = Token::Kind::help;
                tokens.push_back(std::move(token));
                return tokens;
            }
            case Reading::Kind::option:
                break;
        }
        Token token;
        token.kind = Token::Kind::option;
        token.option = reading.option;
        if (!reading.option->takes_value) {
            if (reading.explicit_value) throw_ignored_value(reading.option->name, *reading.explicit_value);
        } else if (reading.explicit_value) {
            token.value = reading.explicit_value;
        } else {
            // The next argument, unless it reads as an option (or is the "--" marker).
            if (i + 1 >= args.size() || args[i + 1] == "--" ||
                read_argument(args[i + 1]).kind != Reading::Kind::value) {
                throw UsageError("argument " + std::string(reading.option->name) + ": expected one argument");
            }
            token.value = args[++i];
        }
        tokens.push_back(std::move(token));
    }
    return tokens;
}

void set_data_dir_environment(const std::string& value) {
    // Before anything else reads it, and before any thread starts: every later step and every
    // child process (they inherit the environment) uses this data directory.
    const fs::path path = core::expand_user_absolute(value);
    ::setenv("TINDREL_DATA_DIR", path.c_str(), 1);
}

void print_error(const std::string& text) {
    std::cerr << PROGRAM << ": error: " << text << '\n';
    std::cerr.flush();
}

void print_usage_error(const std::string& message) {
    std::cerr << usage_text();
    print_error(message);
}

// Flushes standard output; returns 0, or the error number of a write that failed since the last
// check (set errno to 0 before the writes). What stdio still holds after a failure is dropped: it
// would fail again, unseen, at the exit's own flush.
int flush_stdout() {
    if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return 0;
    const int error = errno != 0 ? errno : EIO;
    __fpurge(stdout);
    std::clearerr(stdout);
    return error;
}

std::string output_failure(int error) {
    return std::string("cannot write to standard output: ") + std::strerror(error);
}

std::vector<std::string> own_arguments() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> parts;
    std::size_t pos = 0;
    while (pos < all.size()) {
        auto end = all.find('\0', pos);
        if (end == std::string::npos) end = all.size();
        parts.push_back(all.substr(pos, end - pos));
        pos = end + 1;
    }
    if (!parts.empty()) parts.erase(parts.begin());
    return parts;
}

int run_self_test_action(const CommandLineOptions& options) {
    // Each check leaves a line in the program log; a log that cannot be opened (an unwritable
    // data directory, which the sqlite check reports) changes neither the report nor the status.
    try {
        core::configure_logging();
    } catch (const core::LogFileError&) {
    }
    const selftest::SelfTestReport report = selftest::run_self_test();
    emit_json_report(options.self_test_report, report.to_dict());
    return report.success ? EXIT_OK : EXIT_FAILURE_STATUS;
}

std::optional<std::string> leftover_option_error(const CommandLineOptions& options) {
    if (options.self_test_report) return "--self-test-report requires --self-test";
    if (options.community_report) {
        return "--community-report requires --install-community-diarization or "
               "--verify-community-diarization";
    }
    if (options.parakeet_report || options.parakeet_runtime_prefix || options.parakeet_source_checkout) {
        return "Parakeet report/runtime/source options require --install-parakeet or --verify-parakeet";
    }
    return std::nullopt;
}

int run_command_line(const std::vector<std::string>& args, int argc, char** argv) {
    CommandLineOptions options;
    try {
        options = build_parser().parse_args(args);
    } catch (const UsageError& e) {
        print_usage_error(e.what());
        return EXIT_USAGE;
    }
    if (options.help) {
        _write_stdout(help_text());
        return EXIT_OK;
    }

    if (options.data_dir) set_data_dir_environment(*options.data_dir);
    if (options.version) {
        _write_stdout(core::app_version());
        return EXIT_OK;
    }
    if (auto message = runtime_action_usage_error(options)) {
        print_usage_error(*message);
        return EXIT_USAGE;
    }
    if (auto status = run_runtime_action(options)) return *status;
    if (options.self_test) return run_self_test_action(options);
    if (auto message = leftover_option_error(options)) {
        print_usage_error(*message);
        return EXIT_USAGE;
    }
    return app_main(argc, argv);
}

int run_guarded(const std::vector<std::string>& args, int argc, char** argv) {
    int status = EXIT_FAILURE_STATUS;
    try {
        status = run_command_line(args, argc, argv);
    } catch (const OutputError& e) {
        // The reader of the output is told plainly; there is nothing to trace.
        print_error(e.what());
        return EXIT_FAILURE_STATUS;
    } catch (...) {
        // Not caught further up: the status is 1 and the error's trace goes to standard error.
        print_error(core::exception_trace(std::current_exception()));
        return EXIT_FAILURE_STATUS;
    }
    // The last flush before the exit, while a failure can still change the status.
    errno = 0;
    if (const int error = flush_stdout(); error != 0) {
        print_error(output_failure(error));
        return EXIT_FAILURE_STATUS;
    }
    return status;
}

}  // namespace

const std::vector<OptionRow>& option_table() {
    using O = CommandLineOptions;
    static const std::vector<OptionRow> table = {
        {"--version", false, "show the installed Tindrel version and exit", &O::version},
        {"--self-test", false, "run packaged runtime diagnostics without downloading models", &O::self_test},
        {"--data-dir", true, "override the user data directory for this process", nullptr, &O::data_dir},
        {"--self-test-report", true, "write the --self-test JSON report to this path", nullptr,
         &O::self_test_report},
        {"--install-community-diarization", false,
         "install the pinned pyannote Community-1 model and isolated runtime", &O::install_community_diarization},
        {"--verify-community-diarization", false, "verify the local pyannote Community-1 installation and exit",
         &O::verify_community_diarization},
        {"--community-report", true, "write Community-1 install/verify JSON to this path", nullptr,
         &O::community_report},
        {"--install-parakeet", false, "install the pinned Parakeet TDT v3 Q8 model and NeMo-Speech.cpp runtime",
         &O::install_parakeet},
        {"--verify-parakeet", false, "verify the local Parakeet model and native runtime and exit",
         &O::verify_parakeet},
        {"--parakeet-runtime-prefix", true,
         "adopt an exact pinned NeMo-Speech.cpp prefix during Parakeet installation", nullptr,
         &O::parakeet_runtime_prefix},
        {"--parakeet-source-checkout", true,
         "build the pinned runtime using this NeMo-Speech.cpp Git checkout as origin", nullptr,
         &O::parakeet_source_checkout},
        {"--parakeet-report", true, "write Parakeet install/verify JSON to this path", nullptr,
         &O::parakeet_report},
    };
    return table;
}

ArgumentParser::ArgumentParser(std::string prog) : prog_(std::move(prog)) {}

ArgumentParser build_parser() {
    return ArgumentParser(std::string(PROGRAM));
}

CommandLineOptions ArgumentParser::parse_args(const std::vector<std::string>& args) const {
    CommandLineOptions options;
    std::vector<std::string> unrecognized;
    for (const Token& token : tokenize(args)) {
        switch (token.kind) {
            case Token::Kind::help:
                options.help = true;
                return options;
            case Token::Kind::option:
                if (token.option->takes_value)
                    options.*(token.option->value) = token.value;
                else
                    options.*(token.option->flag) = true;
                break;
            case Token::Kind::other:
                unrecognized.push_back(token.text);
                break;
        }
    }
    if (!unrecognized.empty()) {
        std::string list;
        for (const auto& arg : unrecognized) list += (list.empty() ? "" : " ") + arg;
        throw UsageError("unrecognized arguments: " + list);
    }
    return options;
}

std::vector<std::string> expand_option_prefixes(const std::vector<std::string>& args) {
    std::vector<std::string> result;
    for (const Token& token : tokenize(args)) {
        switch (token.kind) {
            case Token::Kind::help:
                result.emplace_back("--help");
                break;
            case Token::Kind::option:
                result.emplace_back(token.option->name);
                if (token.value) result.back() += "=" + *token.value;
                break;
            case Token::Kind::other:
                result.push_back(token.text);
                break;
        }
    }
    return result;
}

std::string ArgumentParser::format_usage() const {
    const std::string prefix = "usage: " + prog_ + " ";
    std::vector<std::string> parts = {"[-h]"};
    for (const auto& option : option_table()) parts.push_back("[" + option_with_placeholder(option) + "]");
    std::string text = prefix;
    std::size_t line_length = prefix.size();
    bool line_has_part = false;
    for (const auto& part : parts) {
        if (line_has_part && line_length + 1 + part.size() > TEXT_WIDTH) {
            text += "\n" + std::string(prefix.size(), ' ');
            line_length = prefix.size();
            line_has_part = false;
        }
        if (line_has_part) {
            text += ' ';
            ++line_length;
        }
        text += part;
        line_length += part.size();
        line_has_part = true;
    }
    return text + "\n";
}

std::string ArgumentParser::format_help() const {
    std::string text = format_usage() + "\noptions:\n";
    auto add = [&text](const std::string& invocation, std::string_view help) {
        std::string head = "  " + invocation;
        const auto lines = wrap_words(help, TEXT_WIDTH - HELP_COLUMN);
        if (head.size() + 2 <= HELP_COLUMN) {
            head.resize(HELP_COLUMN, ' ');
        } else {
            text += head + "\n";
            head = std::string(HELP_COLUMN, ' ');
        }
        for (std::size_t i = 0; i < lines.size(); ++i) {
            text += (i == 0 ? head : std::string(HELP_COLUMN, ' ')) + lines[i] + "\n";
        }
    };
    add("-h, --help", HELP_OPTION_HELP);
    for (const auto& option : option_table()) add(option_with_placeholder(option), option.help);
    // _write_stdout adds the final newline.
    text.pop_back();
    return text;
}

std::string usage_text() {
    return build_parser().format_usage();
}

std::string help_text() {
    return build_parser().format_help();
}

int main(const std::optional<std::vector<std::string>>& argv) {
    std::vector<std::string> args = argv ? *argv : own_arguments();
    // The window (reached when no action is asked for) keeps argc/argv for its whole run.
    static std::vector<std::string> storage;
    static std::vector<char*> pointers;
    storage.assign(1, std::string(PROGRAM));
    storage.insert(storage.end(), args.begin(), args.end());
    pointers.clear();
    for (auto& item : storage) pointers.push_back(item.data());
    pointers.push_back(nullptr);
    return run_guarded(args, static_cast<int>(storage.size()), pointers.data());
}

int main(int argc, char** argv) {
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    return run_guarded(args, argc, argv);
}

int app_main(int argc, char** argv) {
    const auto logger = core::configure_logging();
    // What runs of the program that were killed left in the temporary folder (their workers'
    // folders, the window's kept import audio) goes first; the services sweep again when they start.
    core::sweep_stale_worker_folders();
    try {
        return ui::run(argc, argv);
    } catch (...) {
        // The caller reports it and ends the process; the log keeps the trace for later.
        logger->critical("Uncaught application exception\n{}", core::exception_trace(std::current_exception()));
        logger->flush();
        throw;
    }
}

void _write_stdout(std::string_view text) {
    // No standard output at all (a windowed start without a console): nothing to write to.
    if (::fcntl(STDOUT_FILENO, F_GETFD) == -1) return;
    std::string line(text);
    line += '\n';
    errno = 0;
    std::fwrite(line.data(), 1, line.size(), stdout);
    if (const int error = flush_stdout(); error != 0) throw OutputError(output_failure(error));
}

void _write_json_report(const std::string& path, std::string_view text) {
    const fs::path target = core::expand_user_absolute(path);
    if (target.has_parent_path()) fs::create_directories(target.parent_path());
    const auto fail = [&target](int error) {
        throw std::runtime_error("cannot write " + target.string() + ": " + std::strerror(error));
    };
    // Plain calls, so that a failure names the error of the call that failed: a failed stream
    // leaves errno to whatever ran last, "Success" included.
    core::UniqueFd file(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!file) fail(errno);
    std::string content(text);
    content += '\n';
    try {
        if (!core::write_all_no_sigpipe(file.get(), content.data(), content.size())) fail(EPIPE);
    } catch (const std::system_error& error) {
        fail(error.code().value());
    }
    if (::close(file.release()) != 0) fail(errno);
}

void emit_json_report(const std::optional<std::string>& path, const nlohmann::ordered_json& report) {
    const std::string text =
        report.dump(2, ' ', /*ensure_ascii=*/false, nlohmann::ordered_json::error_handler_t::replace);
    if (path) _write_json_report(*path, text);
    _write_stdout(text);
}

}  // namespace tindrel::app
