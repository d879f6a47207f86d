#include "core/paths.h"

#include <cstdlib>
#include <pwd.h>
#include <unistd.h>

#include "core/constants.h"

namespace tindrel::core {
namespace fs = std::filesystem;

namespace {

std::string env_or_empty(const std::map<std::string, std::string>& env, const std::string& name) {
    auto it = env.find(name);
    return it == env.end() ? std::string() : it->second;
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
    std::error_code ignored;
    fs::path resolved = fs::weakly_canonical(path, ignored);
    return resolved.empty() ? path.lexically_normal() : resolved;
}

}  // namespace

fs::path home_dir() {
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
    if (const passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr) return pw->pw_dir;
    return "/";
}

fs::path expand_user_absolute(const std::string& text) {
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    return expand_with(text, home_dir(), ec ? fs::path("/") : cwd);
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
    const std::string xdg = env_or_empty(in.environment, "XDG_DATA_HOME");
    fs::path base = xdg.empty() ? in.home / ".local" / "share" : fs::path(xdg);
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
    std::error_code ec;
    in.current_dir = fs::current_path(ec);
    if (ec) in.current_dir = "/";
    return data_dir_for(in);
}

fs::path database_path() { return data_dir() / "transcripts.sqlite3"; }

fs::path log_path() { return data_dir() / "logs" / "tindrel.log"; }

}  // namespace tindrel::core
