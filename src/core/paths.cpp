#include "core/paths.h"

#include <cstdlib>
#include <pwd.h>
#include <unistd.h>

#include <vector>

#include "core/constants.h"

namespace tindrel::core {
namespace fs = std::filesystem;

namespace {

// As many links as the system itself follows in one path before it gives up (ELOOP).
constexpr int MAX_LINKS_FOLLOWED = 40;

std::string env_or_empty(const std::map<std::string, std::string>& env, const std::string& name) {
    auto it = env.find(name);
    return it == env.end() ? std::string() : it->second;
}

std::optional<fs::path> link_target(const fs::path& path) {
    std::error_code ec;  // set for anything that is not a link, a missing name included
    fs::path target = fs::read_symlink(path, ec);
    if (ec) return std::nullopt;
    return target;
}

// Walks the absolute path one name at a time, as the system does: a link's target takes the
// link's place (a relative target counts from the link's folder, and a following ".." applies to
// the target), whether or not the target exists. Names that do not exist are kept as they are.
// In a loop of links the walk stops following and keeps the rest as written; using the result
// then fails with the system's own error.
fs::path resolve_links(const fs::path& absolute) {
    std::vector<fs::path> pending;  // names still to walk, the next one last
    auto push_front = [&pending](const fs::path& path) {
        const fs::path relative = path.relative_path();
        std::vector<fs::path> names(relative.begin(), relative.end());
        pending.insert(pending.end(), names.rbegin(), names.rend());
    };
    push_front(absolute);
    fs::path resolved = absolute.root_path();
    int links_followed = 0;
    while (!pending.empty()) {
        const fs::path name = std::move(pending.back());
        pending.pop_back();
        if (name.empty() || name == ".") continue;
        if (name == "..") {
            resolved = resolved.parent_path();
            continue;
        }
        const fs::path candidate = resolved / name;
        if (links_followed < MAX_LINKS_FOLLOWED) {
            if (const auto target = link_target(candidate)) {
                ++links_followed;
                if (target->is_absolute()) resolved = target->root_path();
                push_front(*target);
                continue;
            }
        }
        resolved = candidate;
    }
    return resolved;
}

fs::path expand_with(const std::string& text, const fs::path& home, const fs::path& cwd) {
    fs::path path;
    if (text == "~") {
        path = home;
    } else if (text.rfind("~/", 0) == 0) {
        path = home / text.substr(2);
    } else {
        path = text;
    }
    if (path.is_relative()) path = cwd / path;
    return resolve_links(path);
}

fs::path current_dir_or_root() {
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    return ec || cwd.is_relative() ? fs::path("/") : cwd;
}

}  // namespace

fs::path home_dir_from(const std::optional<std::string>& home_variable, const std::optional<std::string>& account_home) {
    for (const auto& candidate : {home_variable, account_home}) {
        if (candidate && fs::path(*candidate).is_absolute()) return *candidate;
    }
    return "/";
}

fs::path home_dir() {
    std::optional<std::string> variable;
    if (const char* home = std::getenv("HOME")) variable = home;
    std::optional<std::string> account;
    if (const passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr) account = pw->pw_dir;
    return home_dir_from(variable, account);
}

fs::path expand_user_absolute(const std::string& text) {
    return expand_with(text, home_dir(), current_dir_or_root());
}

fs::path data_dir_for(const DataDirInputs& in) {
    const std::string override_dir = env_or_empty(in.environment, "TINDREL_DATA_DIR");
    if (!override_dir.empty()) return expand_with(override_dir, in.home, in.current_dir);
    switch (in.platform) {
        case Platform::windows: {
            const std::string local = env_or_empty(in.environment, "LOCALAPPDATA");
            fs::path base = local.empty() ? in.home / "AppData" / "Local" : fs::path(local);
            return base / APP_NAME;
        }
        case Platform::macos:
            return in.home / "Library" / "Application Support" / APP_NAME;
        case Platform::linux_like:
            break;
    }
    // A relative XDG_DATA_HOME is invalid and ignored, as the base directory rules say.
    const fs::path xdg = env_or_empty(in.environment, "XDG_DATA_HOME");
    const fs::path base = xdg.is_absolute() ? xdg : in.home / ".local" / "share";
    return base / APP_ID;
}

fs::path data_dir() {
    DataDirInputs in;
#if defined(_WIN32)
    in.platform = Platform::windows;
#elif defined(__APPLE__)
    in.platform = Platform::macos;
#endif
    for (const char* name : {"TINDREL_DATA_DIR", "LOCALAPPDATA", "XDG_DATA_HOME"}) {
        if (const char* value = std::getenv(name)) in.environment[name] = value;
    }
    in.home = home_dir();
    in.current_dir = current_dir_or_root();
    return data_dir_for(in);
}

fs::path database_path() { return data_dir() / "transcripts.sqlite3"; }

fs::path log_path() { return data_dir() / "logs" / "tindrel.log"; }

}  // namespace tindrel::core
