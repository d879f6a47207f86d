/*
 * Checks the runtime options for conflicts and runs the requested install or verification as one
 * reported action. run_runtime_action picks the runtime and the report path, then hands
 * report_action a callable that does the work. report_action turns the outcome, exceptions
 * included, into JSON, emits it and derives the exit status from that same JSON. The usage check
 * is a separate call that has to come first, because the actions do not repeat it.
 */
#include "app/runtime_commands.h"

#include <exception>
#include <functional>
#include <iostream>

#include <nlohmann/json.hpp>

#include "acquisition/parakeet_install.h"
#include "app/community_runtime.h"
#include "app/console_progress.h"
#include "core/paths.h"

namespace tindrel::app {
namespace fs = std::filesystem;

namespace {

bool parakeet_asked(const CommandLineOptions& options) { return options.install_parakeet || options.verify_parakeet; }

bool community_asked(const CommandLineOptions& options) {
    return options.install_community_diarization || options.verify_community_diarization;
}

// A given path is used exactly as it stands; the data directory applies just to the default name.
std::string report_path(const std::optional<std::string>& given, const char* default_name) {
    return given ? *given : (core::data_dir() / default_name).string();
}

// The report of the action, or {"ready": false, "error": ...} when it raised; then written,
// printed, and the status follows "ready".
int report_action(const std::string& path, const std::function<nlohmann::ordered_json()>& action) {
    nlohmann::ordered_json report;
    try {
        report = action();
    } catch (const std::exception& error) {
        // nlohmann reads a list of pairs that each start with a string as an object, so this
        // builds two keys, not an array.
        report = {{"ready", false}, {"error", error.what()}};
    } catch (...) {
        report = {{"ready", false}, {"error", "unknown error"}};
    }
    // Stands outside the try block, so a failure to emit the report reaches the caller instead of
    // being replaced by a second report.
    emit_json_report(path, report);
    const auto ready = report.find("ready");
    // Success needs a real boolean true. A report without "ready", or with "ready" as 1 or "true",
    // gives the failure status; the type test must precede get<bool>(), which throws on a value of
    // another type.
    return ready != report.end() && ready->is_boolean() && ready->get<bool>() ? EXIT_OK : EXIT_FAILURE_STATUS;
}

// If the installation throws, verification is skipped and the exception travels to report_action,
// which makes the error report from it.
nlohmann::ordered_json parakeet_report(const CommandLineOptions& options) {
    if (options.install_parakeet) {
        acquisition::ParakeetInstallOptions install;
        if (options.parakeet_runtime_prefix) install.runtime_prefix = fs::path(*options.parakeet_runtime_prefix);
        if (options.parakeet_source_checkout) install.source_checkout = fs::path(*options.parakeet_source_checkout);
        // Progress goes to the error stream, which keeps it apart from the JSON report.
        acquisition::install_parakeet_runtime(console_download_progress("Parakeet model", std::cerr), {}, install);
    }
    // An installation is always verified afterwards; the verification is the result.
    return acquisition::verify_parakeet_install();
}

}  // namespace

// Without a Parakeet action it returns at once, so a runtime prefix or source checkout given alone
// is not an error here. The tests run in order and the first conflict is the one reported.
std::optional<std::string> runtime_action_usage_error(const CommandLineOptions& options) {
    if (!parakeet_asked(options)) return std::nullopt;
    if (options.install_parakeet && options.verify_parakeet) {
        return "--install-parakeet and --verify-parakeet are mutually exclusive";
    }
    const bool prefix = options.parakeet_runtime_prefix.has_value();
    const bool checkout = options.parakeet_source_checkout.has_value();
    if (options.verify_parakeet && (prefix || checkout)) {
        return "Parakeet runtime/source options require --install-parakeet";
    }
    // Verification with either option has already returned, so this conflict can arise only for an
    // installation.
    if (prefix && checkout) return "--parakeet-runtime-prefix and --parakeet-source-checkout are mutually exclusive";
    return std::nullopt;
}

std::optional<int> run_runtime_action(const CommandLineOptions& options) {
    if (parakeet_asked(options)) {
        // Capturing `options` by reference is sound because report_action runs the callable before
        // it returns.
        return report_action(report_path(options.parakeet_report, PARAKEET_DEFAULT_REPORT),
                             [&options] { return parakeet_report(options); });
    }
    if (community_asked(options)) {
        // Asking for both installs: an installation ends with its verification anyway.
        const bool install = options.install_community_diarization;
        return report_action(report_path(options.community_report, COMMUNITY_DEFAULT_REPORT),
                             [install] { return community_runtime_report(install); });
    }
    return std::nullopt;
}

}  // namespace tindrel::app
