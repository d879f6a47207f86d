/*
 * Prepares a packaged process's environment so that shipped programs, CUDA libraries and
 * certificates can be found, then installs the decoder stub. run_packaged_startup gathers the
 * platform and resource root into a target, and prepare_packaged_environment applies them to the
 * environment it is given. Folders and files are checked before a variable is pointed at them, so
 * a missing one leaves its variable as it was. The PATH edits are written to cope with a worker
 * that inherits an already prepared environment.
 */
#include "app/packaged_startup.h"

#include <algorithm>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#endif

#include "core/resources.h"
#include "recognition/bundled_ffmpeg_model.h"

namespace tindrel::app {
namespace fs = std::filesystem;

namespace {

char path_separator(core::Platform platform) { return platform == core::Platform::windows ? ';' : ':'; }

// The error_code overload makes a path that cannot be examined count as absent instead of throwing
// during start-up.
bool is_folder(const fs::path& path) {
    std::error_code ec;
    return fs::is_directory(path, ec);
}

bool is_file(const fs::path& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}

// Keeps empty entries: with ':' the value "a::b" gives "a", "", "b", and "a:" gives "a", "". The
// `<=` in the loop yields that last empty entry and also guarantees at least one entry, which the
// call to front() below relies on.
std::vector<std::string> path_entries(const std::string& value, char separator) {
    std::vector<std::string> entries;
    std::size_t start = 0;
    while (start <= value.size()) {
        std::size_t end = value.find(separator, start);
        if (end == std::string::npos) end = value.size();
        entries.push_back(value.substr(start, end - start));
        start = end + 1;
    }
    return entries;
}

// Puts `folder` first in PATH; an empty or unset PATH becomes the folder alone. A PATH that
// already holds it where `where` says (anywhere, or first: a worker inherits its parent's) stays.
enum class Where { first, anywhere };
void put_in_front_of_path(core::Environment& environment, const std::string& folder, char separator, Where where) {
    const std::string current = environment.get("PATH").value_or("");
    if (current.empty()) {
        environment.set("PATH", folder);
        return;
    }
    const std::vector<std::string> entries = path_entries(current, separator);
    // Entries are compared as exact text, so another spelling of the same folder counts as absent.
    // With Where::first, "/r/bin:/usr/bin" stays as it is for "/r/bin", while "/usr/bin:/r/bin"
    // becomes "/r/bin:/usr/bin:/r/bin".
    const bool present = where == Where::first ? entries.front() == folder
                                               : std::ranges::find(entries, folder) != entries.end();
    if (!present) environment.set("PATH", folder + separator + current);
}

// CUDA_PATH is tried before CUDA_HOME. A variable that is unset, empty or names a folder without
// "bin" is passed over, so a stale CUDA_PATH does not hide a usable CUDA_HOME.
std::optional<fs::path> cuda_root(const core::Environment& environment) {
    for (const char* name : {"CUDA_PATH", "CUDA_HOME"}) {
        const std::optional<std::string> value = environment.get(name);
        if (!value || value->empty()) continue;
        if (is_folder(fs::path(*value) / "bin")) return fs::path(*value);
    }
    return std::nullopt;
}

void prepare_cuda(core::Environment& environment, const PackagedStartupTarget& target) {
    const std::optional<fs::path> root = cuda_root(environment);
    if (!root) return;
    environment.set("CUDA_PATH", root->string());
    const fs::path bin = *root / "bin";
    put_in_front_of_path(environment, bin.string(), path_separator(target.platform), Where::anywhere);
    // The callback is empty unless the caller supplies one, and calling an empty std::function
    // would throw. It runs even when PATH already held the folder.
    if (target.add_dll_directory) target.add_dll_directory(bin);
}

#ifdef _WIN32
// The cookies stay for the life of the process, so the folders stay registered.
void add_dll_directory(const fs::path& folder) {
    static std::vector<DLL_DIRECTORY_COOKIE> cookies;
    if (DLL_DIRECTORY_COOKIE cookie = ::AddDllDirectory(folder.c_str())) cookies.push_back(cookie);
}
#endif

}  // namespace

void prepare_packaged_environment(core::Environment& environment, const PackagedStartupTarget& target) {
    const fs::path bin = target.resource_root / "bin";
    if (is_folder(bin)) put_in_front_of_path(environment, bin.string(), path_separator(target.platform), Where::first);
    if (target.platform == core::Platform::windows) prepare_cuda(environment, target);
    const fs::path bundle = target.resource_root / core::SHIPPED_CA_BUNDLE;
    if (is_file(bundle)) {
        for (const char* name : {"SSL_CERT_FILE", "REQUESTS_CA_BUNDLE"}) {
            // Each name is decided separately, so a user's own SSL_CERT_FILE is kept while
            // REQUESTS_CA_BUNDLE can still receive the shipped bundle.
            if (!environment.get(name)) environment.set(name, bundle.string());
        }
    }
}

void run_packaged_startup() {
    if (!core::is_frozen()) return;
    const std::filesystem::path root = core::bundle_root();
    // The tool search knows which system this is.
    PackagedStartupTarget target{.platform = core::system_tool_search_inputs(root).platform, .resource_root = root};
#ifdef _WIN32
    target.add_dll_directory = add_dll_directory;
#endif
    prepare_packaged_environment(core::process_environment(), target);
    // Comes last: if it throws, the environment changes above remain, and main reports the error
    // and ends the process.
    recognition::install_frozen_av_stub();
}

}  // namespace tindrel::app
