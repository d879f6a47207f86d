#include "settings/settings_file.h"

#include <fstream>
#include <iterator>
#include <sstream>

#include <sys/stat.h>

#include "core/atomic_file.h"
#include "core/paths.h"

namespace tindrel::settings {

using namespace tindrel::core;

namespace fs = std::filesystem;

fs::path settings_path() {
    return data_dir() / SETTINGS_FILE_NAME;
}

fs::path settings_path_or_default(const std::optional<fs::path>& path) {
    return path ? *path : settings_path();
}

nlohmann::ordered_json read_settings_object(const fs::path& path) {
    ::chmod(path.c_str(), 0600);
    try {
        std::ifstream in(path, std::ios::binary);
        if (!in) return nlohmann::ordered_json::object();
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (in.bad()) return nlohmann::ordered_json::object();
        // The parser refuses ill-formed UTF-8 inside texts, which is where it can occur in valid JSON.
        auto object = nlohmann::ordered_json::parse(text, nullptr, false);
        if (object.is_discarded() || !object.is_object()) return nlohmann::ordered_json::object();
        return object;
    } catch (...) {
        return nlohmann::ordered_json::object();
    }
}

std::string serialize_settings_object(const nlohmann::ordered_json& object) {
    // nlohmann::json keeps the keys of every object sorted.
    const nlohmann::json sorted(object);
    return sorted.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

void write_settings_object(const fs::path& path, const nlohmann::ordered_json& object) {
    write_file_atomically(path, serialize_settings_object(object), 0600);
}

}  // namespace tindrel::settings
