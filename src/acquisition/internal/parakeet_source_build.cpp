#include "acquisition/internal/parakeet_source_build.h"

#include <charconv>
#include <limits>
#include <map>
#include <regex>
#include <string>
#include <system_error>
#include <vector>

#include "acquisition/internal/install_folders.h"
#include "acquisition/parakeet_errors.h"
#include "acquisition/process_control.h"
#include "core/child_process.h"
#include "core/environment.h"
#include "core/paths.h"
#include "core/text.h"

namespace tindrel::acquisition::internal {

namespace fs = std::filesystem;

namespace {

constexpr int CMAKE_MAJOR = 3;
constexpr int CMAKE_MINOR = 26;
constexpr int COMPILER_MAJOR = 13;

void require_programs() {
    const std::string search = core::process_environment().get("PATH").value_or("");
    for (const char* program : SOURCE_BUILD_PROGRAMS) {
        if (!core::find_program(program, search)) {
            throw ParakeetInstallError(std::string("Cannot build the pinned NeMo-Speech.cpp runtime: ") +
                                       program + " is missing");
        }
    }
}

void require_cmake() {
    static const std::regex VERSION(R"(cmake version (\d+)\.(\d+))");
    const std::string output = run_capture({"cmake", "--version"});
    std::smatch match;
    bool recent = false;
    if (std::regex_search(output, match, VERSION)) {
        const auto number = [](const std::string& digits) {
            int value = 0;
            const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
            return error == std::errc() ? value
                                        : std::numeric_limits<int>::max();  // too long to read: very new
        };
        const int major = number(match[1].str());
        const int minor = number(match[2].str());
        recent = major > CMAKE_MAJOR || (major == CMAKE_MAJOR && minor >= CMAKE_MINOR);
    }
    if (!recent) throw ParakeetInstallError("CMake 3.26 or newer is required");
}

void require_compiler() {
    const std::string output(core::strip_blanks(run_capture({"c++", "-dumpfullversion", "-dumpversion"})));
    int major = 0;
    const auto [end, error] = std::from_chars(output.data(), output.data() + output.size(), major);
    if (error != std::errc() || end == output.data() || major < COMPILER_MAJOR) {
        throw ParakeetInstallError("GCC/G++ 13 or newer is required; found " +
                                   (output.empty() ? std::string("unknown") : masked_output_tail(output)));
    }
}

std::string captured_revision(const std::vector<std::string>& command) {
    return std::string(core::strip_blanks(run_capture(command)));
}

}  // namespace

void build_source_runtime(const fs::path& destination, const std::optional<fs::path>& source_checkout,
                          const CancelEvent& cancel_event, const ParakeetPins& pins) {
    require_programs();
    require_cmake();
    require_compiler();

    const fs::path staging = destination.parent_path();
    const fs::path source = staging / ".nemo-speech-source";
    const fs::path dependencies = staging / ".nemo-speech-dependencies";
    const fs::path work = staging / ".sentencepiece-build";
    const std::string origin =
        source_checkout ? core::expand_user_absolute(source_checkout->string()).string() : pins.source_url;
    const std::string src = source.string();
    const auto run = [&](const std::vector<std::string>& command, const fs::path& folder,
                         const std::map<std::string, std::string>& environment = {}) {
        run_build_command(command, folder, environment, cancel_event);
    };

    run({"git", "init", src}, staging);
    run({"git", "-C", src, "remote", "add", "origin", origin}, staging);
    run({"git", "-C", src, "fetch", "--depth", "1", "origin", pins.source_revision}, staging);
    run({"git", "-C", src, "checkout", "--detach", "FETCH_HEAD"}, staging);
    if (captured_revision({"git", "-C", src, "rev-parse", "HEAD"}) != pins.source_revision) {
        throw ParakeetInstallError("NeMo-Speech.cpp checkout revision does not match");
    }
    run({"git", "-C", src, "submodule", "update", "--init", "--depth", "1", "ggml"}, staging);
    if (captured_revision({"git", "-C", (source / "ggml").string(), "rev-parse", "HEAD"}) !=
        pins.ggml_revision) {
        throw ParakeetInstallError("Pinned ggml submodule revision does not match");
    }
    run({"bash", "scripts/build_sentencepiece_static.sh", work.string()}, source,
        {{"PREFIX", (dependencies / "sentencepiece").string()}});
    run({"bash", "scripts/configure.sh", "cpu-asr",
         "-DNEMO_SPEECH_DEPENDENCY_PREFIX=" + dependencies.string()},
        source);
    run({"cmake", "--build", "--preset", "cpu-asr"}, source);
    run({"cmake", "--install", "build/cpu-asr", "--prefix", destination.string()}, source);

    remove_quietly(dependencies);
    remove_quietly(work);
    remove_quietly(source);
}

}  // namespace tindrel::acquisition::internal
