/*
 * Locates shipped resources and outside programs on disk. A compile-time switch picks the root,
 * either the running executable's folder or the source folder, and resource paths are joined below
 * it. A tool search first gathers platform, folders and PATH into one value, then works from that
 * value and the file system alone. Bundled folders are tried before the search path, and a lookup
 * that fails yields an empty path or an absent result.
 */
#include "core/resources.h"

#include <cstdlib>
#include <system_error>
#include <vector>

#include <unistd.h>

namespace tindrel::core {
namespace fs = std::filesystem;

namespace {

bool is_regular(const fs::path& path) {
    // The error code overload turns a missing or unreadable path into false instead of an
    // exception, so a search simply moves on.
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}

Platform this_platform() {
#if defined(_WIN32)
    return Platform::windows;
#elif defined(__APPLE__)
    return Platform::macos;
#else
    return Platform::linux_like;
#endif
}

// A program name must stay inside the folder it is looked for in.
bool is_bare_name(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\\') == std::string::npos;
}

bool is_runnable(const fs::path& path, Platform platform) {
    if (!is_regular(path)) return false;
    return platform == Platform::windows || ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

bool is_frozen() { return TINDREL_PACKAGED != 0; }

fs::path executable_dir() {
    std::error_code ec;
    fs::path exe = fs::canonical("/proc/self/exe", ec);
    // The empty path on failure makes find_tool() leave this folder out.
    return ec ? fs::path() : exe.parent_path();
}

fs::path bundle_root() {
    if (is_frozen()) return executable_dir();
    return fs::path(TINDREL_SOURCE_DIR);
}

fs::path resource_path(std::initializer_list<std::string_view> parts) {
    fs::path path = bundle_root();
    // Parts must be relative: joining an absolute one discards the path built so far.
    for (std::string_view part : parts) path /= fs::path(part);
    return path;
}

fs::path app_icon_path() {
    fs::path shipped = resource_path({"assets", "tindrel.png"});
    if (is_regular(shipped)) return shipped;
    return fs::path(TINDREL_SOURCE_DIR) / "assets" / "tindrel.png";
}

std::optional<fs::path> find_tool(const std::string& name, const ToolSearchInputs& in) {
    if (!is_bare_name(name)) return std::nullopt;
    const std::string file_name = in.platform == Platform::windows ? name + ".exe" : name;
    std::vector<fs::path> folders;
    if (!in.resource_root.empty()) {
        folders.push_back(in.resource_root / "bin");
        folders.push_back(in.resource_root / "resources" / "bin");
    }
    if (!in.executable_dir.empty()) folders.push_back(in.executable_dir / "bin");
    for (const fs::path& folder : folders) {
        fs::path candidate = folder / file_name;
        // Only the file type is tested here; execute permission matters for search path entries
        // alone.
        if (is_regular(candidate)) return candidate;
    }
    // Empty and relative entries would search the current folder, which anyone may fill.
    const char separator = in.platform == Platform::windows ? ';' : ':';
    std::size_t start = 0;
    while (start <= in.search_path.size()) {
        std::size_t end = in.search_path.find(separator, start);
        // The last entry has no separator after it. Setting end to the size makes start size + 1,
        // which ends the loop.
        if (end == std::string::npos) end = in.search_path.size();
        const fs::path entry(in.search_path.substr(start, end - start));
        start = end + 1;
        if (entry.empty() || !entry.is_absolute()) continue;
        fs::path candidate = (entry / file_name).lexically_normal();
        if (is_runnable(candidate, in.platform)) return candidate;
    }
    return std::nullopt;
}

ToolSearchInputs system_tool_search_inputs(const fs::path& resource_root) {
    ToolSearchInputs in;
    in.platform = this_platform();
    in.resource_root = resource_root;
    in.executable_dir = executable_dir();
    // getenv() returns null for an unset variable, which must not be assigned to a string;
    // search_path then stays empty.
    if (const char* path = std::getenv("PATH")) in.search_path = path;
    return in;
}

std::optional<fs::path> bundled_tool_path(const std::string& name) {
    return find_tool(name, system_tool_search_inputs(bundle_root()));
}

}  // namespace tindrel::core
