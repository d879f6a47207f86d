#include "app/command_line.h"

#include <fcntl.h>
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

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "core/logging.h"
#include "core/paths.h"
#include "core/version.h"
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

std::string option_with_placeholder(const OptionSpec& spec) {
    std::string text(spec.name);
    if (spec.takes_value) text += " " + value_placeholder(spec.name);
    return text;
}

const OptionSpec* find_option(std::string_view name) {
    for (const auto& spec : option_table()) {
        if (spec.name == name) return &spec;
    }
    return nullptr;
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

void set_data_dir_environment(const std::string& value) {
    // Before anything else reads it, and before any thread starts: every later step and every
    // child process (they inherit the environment) uses this data directory.
    const fs::path path = core::expand_user_absolute(value);
    ::setenv("TINDREL_DATA_DIR", path.c_str(), 1);
}

void print_usage_error(const std::string& message) {
    std::cerr << usage_text() << PROGRAM << ": error: " << message << '\n';
    std::cerr.flush();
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
    const selftest::SelfTestReport report = selftest::run_self_test();
    const std::string text = report.to_dict().dump(2, ' ', /*ensure_ascii=*/false,
                                                   nlohmann::ordered_json::error_handler_t::replace);
    if (options.self_test_report) _write_json_report(*options.self_test_report, text);
    _write_stdout(text);
    return report.success ? EXIT_OK : EXIT_FAILURE_STATUS;
}

// The actions of the optional outside runtimes are not part of this build: each says so.
std::optional<std::string> unavailable_runtime_action(const CommandLineOptions& options) {
    if (options.install_community_diarization) return "--install-community-diarization";
    if (options.verify_community_diarization) return "--verify-community-diarization";
    if (options.install_parakeet) return "--install-parakeet";
    if (options.verify_parakeet) return "--verify-parakeet";
    return std::nullopt;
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
    {
        auto parser = build_parser(options);
        try {
            std::vector<std::string> expanded = expand_option_prefixes(args);
            // CLI11 takes the arguments last to first.
            std::vector<std::string> reversed(expanded.rbegin(), expanded.rend());
            parser->parse(reversed);
        } catch (const CLI::CallForHelp&) {
            _write_stdout(help_text());
            return EXIT_OK;
        } catch (const CLI::ParseError& e) {
            print_usage_error(e.what());
            return EXIT_USAGE;
        } catch (const UsageError& e) {
            print_usage_error(e.what());
            return EXIT_USAGE;
        }
    }

    if (options.data_dir) set_data_dir_environment(*options.data_dir);
    if (options.version) {
        _write_stdout(core::app_version());
        return EXIT_OK;
    }
    if (auto action = unavailable_runtime_action(options)) {
        std::cerr << PROGRAM << ": error: " << *action << " is not available in this build\n";
        return EXIT_FAILURE_STATUS;
    }
    if (options.self_test) return run_self_test_action(options);
    if (auto message = leftover_option_error(options)) {
        print_usage_error(*message);
        return EXIT_USAGE;
    }
    return app_main(argc, argv);
}

int run_guarded(const std::vector<std::string>& args, int argc, char** argv) {
    try {
        return run_command_line(args, argc, argv);
    } catch (const std::exception& e) {
        std::cerr << PROGRAM << ": error: " << e.what() << '\n';
        return EXIT_FAILURE_STATUS;
    }
}

}  // namespace

const std::vector<OptionSpec>& option_table() {
    static const std::vector<OptionSpec> table = {
        {"--version", false, "show the installed Tindrel version and exit"},
        {"--self-test", false, "run packaged runtime diagnostics without downloading models"},
        {"--data-dir", true, "override the user data directory for this process"},
        {"--self-test-report", true, "write the --self-test JSON report to this path"},
        {"--install-community-diarization", false,
         "install the pinned pyannote Community-1 model and isolated runtime"},
        {"--verify-community-diarization", false,
         "verify the local pyannote Community-1 installation and exit"},
        {"--community-report", true, "write Community-1 install/verify JSON to this path"},
        {"--install-parakeet", false,
         "install the pinned Parakeet TDT v3 Q8 model and NeMo-Speech.cpp runtime"},
        {"--verify-parakeet", false, "verify the local Parakeet model and native runtime and exit"},
        {"--parakeet-runtime-prefix", true,
         "adopt an exact pinned NeMo-Speech.cpp prefix during Parakeet installation"},
        {"--parakeet-source-checkout", true,
         "build the pinned runtime using this NeMo-Speech.cpp Git checkout as origin"},
        {"--parakeet-report", true, "write Parakeet install/verify JSON to this path"},
    };
    return table;
}

std::unique_ptr<CLI::App> build_parser(CommandLineOptions& options) {
    auto app = std::make_unique<CLI::App>("", std::string(PROGRAM));
    app->set_help_flag("-h,--help", std::string(HELP_OPTION_HELP));
    app->formatter_fn([](const CLI::App*, std::string, CLI::AppFormatMode) { return help_text(); });

    std::vector<bool*> flags = {&options.version,
                                &options.self_test,
                                &options.install_community_diarization,
                                &options.verify_community_diarization,
                                &options.install_parakeet,
                                &options.verify_parakeet};
    std::vector<std::optional<std::string>*> values = {&options.data_dir,
                                                       &options.self_test_report,
                                                       &options.community_report,
                                                       &options.parakeet_runtime_prefix,
                                                       &options.parakeet_source_checkout,
                                                       &options.parakeet_report};
    std::size_t next_flag = 0;
    std::size_t next_value = 0;
    for (const auto& spec : option_table()) {
        const std::string name(spec.name);
        const std::string help(spec.help);
        CLI::Option* option = nullptr;
        if (spec.takes_value) {
            option = app->add_option(name, *values.at(next_value++), help)
                         ->type_name(value_placeholder(spec.name));
        } else {
            option = app->add_flag(name, *flags.at(next_flag++), help);
        }
        // As often as given; the last one counts.
        option->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    }
    return app;
}

std::string usage_text() {
    const std::string prefix = "usage: " + std::string(PROGRAM) + " ";
    std::vector<std::string> parts = {"[-h]"};
    for (const auto& spec : option_table()) parts.push_back("[" + option_with_placeholder(spec) + "]");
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

std::string help_text() {
    std::string text = usage_text() + "\noptions:\n";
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
    for (const auto& spec : option_table()) add(option_with_placeholder(spec), spec.help);
    // _write_stdout adds the final newline.
    text.pop_back();
    return text;
}

std::vector<std::string> expand_option_prefixes(const std::vector<std::string>& args) {
    std::vector<std::string> names = {"--help"};
    for (const auto& spec : option_table()) names.emplace_back(spec.name);

    std::vector<std::string> result;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--") {
            result.insert(result.end(), args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
            break;
        }
        if (arg.size() <= 2 || arg.compare(0, 2, "--") != 0) {
            result.push_back(arg);
            continue;
        }
        const auto eq = arg.find('=');
        const std::string given = arg.substr(0, eq);
        std::string name = given;
        if (std::find(names.begin(), names.end(), given) == names.end()) {
            std::vector<std::string> matches;
            for (const auto& candidate : names) {
                if (candidate.compare(0, given.size(), given) == 0) matches.push_back(candidate);
            }
            if (matches.size() > 1) {
                std::string list;
                for (const auto& match : matches) list += (list.empty() ? "" : ", ") + match;
                throw UsageError("ambiguous option: " + given + " could match " + list);
            }
            if (matches.empty()) {
                // Unknown: the parser reports it with its own message.
                result.push_back(arg);
                continue;
            }
            name = matches.front();
        }
        const OptionSpec* spec = find_option(name);
        const bool takes_value = spec != nullptr && spec->takes_value;
        if (eq != std::string::npos) {
            if (!takes_value) {
                throw UsageError("argument " + name + ": ignored explicit argument '" + arg.substr(eq + 1) +
                                 "'");
            }
            result.push_back(name + arg.substr(eq));
            continue;
        }
        result.push_back(name);
        if (takes_value) {
            // The value is the next argument, which must not look like an option.
            if (i + 1 >= args.size() || (args[i + 1].size() > 1 && args[i + 1][0] == '-')) {
                throw UsageError("argument " + name + ": expected one argument");
            }
            // Joined with "=", so the parser never mistakes a value for an option.
            result.back() += "=" + args[++i];
        }
    }
    return result;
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
    core::configure_logging();
    return ui::run(argc, argv);
}

void _write_stdout(std::string_view text) {
    // No standard output at all (a windowed start without a console): nothing to write to.
    if (::fcntl(STDOUT_FILENO, F_GETFD) == -1) return;
    std::cout << text << '\n';
    std::cout.flush();
}

void _write_json_report(const std::string& path, std::string_view text) {
    const fs::path target = core::expand_user_absolute(path);
    if (target.has_parent_path()) fs::create_directories(target.parent_path());
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("cannot write " + target.string() + ": " + std::strerror(errno));
    out << text << '\n';
    out.flush();
    if (!out) throw std::runtime_error("cannot write " + target.string());
}

}  // namespace tindrel::app
