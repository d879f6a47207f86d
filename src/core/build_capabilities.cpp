/*
 * Produces the record of what the running build can do. A description file that parses and has its
 * required keys is taken whole; otherwise the record is detected from the system, the resource
 * root and the llama.cpp library. The library's handle and folder sit in one function-local
 * static, so the first question about it loads it and later ones share the outcome, a failed load
 * included. The description file is read again on each call.
 */
#include "core/build_capabilities.h"

#include <cctype>
#include <climits>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <mutex>
#include <system_error>

#include <dlfcn.h>
#include <link.h>
#include <sys/utsname.h>

#include "core/llama_guard.h"
#include "core/logging.h"
#include "core/resources.h"
#include "core/text.h"

namespace tindrel::core {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The description's loose truth: JSON true or any other non-empty, non-zero value.
bool truthy(const json& value) {
    switch (value.type()) {
        case json::value_t::boolean: return value.get<bool>();
        case json::value_t::number_integer: return value.get<std::int64_t>() != 0;
        case json::value_t::number_unsigned: return value.get<std::uint64_t>() != 0;
        case json::value_t::number_float: return value.get<double>() != 0.0;
        // Texts are judged by emptiness alone, so "0" and "false" both count as true.
        case json::value_t::string: return !value.get_ref<const std::string&>().empty();
        case json::value_t::array:
        case json::value_t::object:
        case json::value_t::binary: return !value.empty();
        default: return false;
    }
}

// A text stays as it is; any other value becomes its JSON form (5 -> "5", true -> "true").
std::string as_text(const json& value) {
    if (value.is_string()) return value.get<std::string>();
    return value.dump();
}

// A missing key counts as false, so a description may leave out capabilities it lacks.
bool flag(const json& object, const char* key) {
    auto it = object.find(key);
    return it != object.end() && truthy(*it);
}

}  // namespace

std::string system_platform() {
#if defined(_WIN32)
    return "win32";
#elif defined(__APPLE__)
    return "darwin";
#elif defined(__linux__)
    return "linux";
#else
    utsname names{};
    if (uname(&names) != 0) return "unknown";
    // Other systems report their own name, for example "FreeBSD" becomes "freebsd".
    return ascii_lower(names.sysname);
#endif
}

namespace {

std::string system_architecture() {
    utsname names{};
    // An empty machine name is treated like a failed call, so the field is never blank.
    if (uname(&names) != 0 || names.machine[0] == '\0') return "unknown";
    return names.machine;
}

std::string audio_backend_for(const std::string& platform) {
    if (platform == "win32") return "WASAPI";
    if (platform == "darwin") return "CoreAudio + ScreenCaptureKit";
    if (platform == "linux") return "PulseAudio";
    return "unsupported";
}

// The error-code overload turns a missing or unreachable path into false instead of an exception.
bool is_regular(const fs::path& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}

}  // namespace

nlohmann::ordered_json BuildCapabilities::to_dict() const {
    // The ordered type keeps insertion order; plain json would sort the keys by name.
    nlohmann::ordered_json out;
    out["platform"] = platform;
    out["architecture"] = architecture;
    out["audio_backend"] = audio_backend;
    out["builtin_summary_accelerator"] = builtin_summary_accelerator;
    out["bundled_ffmpeg"] = bundled_ffmpeg;
    out["bundled_ffprobe"] = bundled_ffprobe;
    out["bundled_parakeet_runtime"] = bundled_parakeet_runtime;
    out["source_revision"] = source_revision ? nlohmann::ordered_json(*source_revision) : nlohmann::ordered_json();
    return out;
}

std::optional<BuildCapabilities> capabilities_from_description(const json& description) {
    if (!description.is_object()) return std::nullopt;
    for (const char* key : {"platform", "architecture", "audio_backend"}) {
        if (!description.contains(key)) return std::nullopt;
    }
    BuildCapabilities caps;
    caps.platform = as_text(description.at("platform"));
    caps.architecture = as_text(description.at("architecture"));
    caps.audio_backend = as_text(description.at("audio_backend"));
    auto accelerator = description.find("builtin_summary_accelerator");
    // Missing, null, false and empty values all fall back to "cpu", so the field holds text even
    // when the description does not name an accelerator.
    caps.builtin_summary_accelerator =
        accelerator != description.end() && truthy(*accelerator) ? as_text(*accelerator) : std::string("cpu");
    caps.bundled_ffmpeg = flag(description, "bundled_ffmpeg");
    caps.bundled_ffprobe = flag(description, "bundled_ffprobe");
    caps.bundled_parakeet_runtime = flag(description, "bundled_parakeet_runtime");
    auto revision = description.find("source_revision");
    // Unlike the required fields, a revision of another type is not converted: the number 5 leaves
    // it absent, not "5".
    if (revision != description.end() && revision->is_string()) caps.source_revision = revision->get<std::string>();
    return caps;
}

std::optional<BuildCapabilities> read_build_description(const fs::path& file) {
    // Checked before opening because a folder can open as a stream and fail only on reading, and
    // opening a pipe could block.
    if (!is_regular(file)) return std::nullopt;
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    // The parser rejects malformed UTF-8 inside texts, so a mis-encoded file is refused as a whole.
    json parsed = json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (parsed.is_discarded()) return std::nullopt;
    return capabilities_from_description(parsed);
}

bool has_bundled_parakeet_runtime(const fs::path& resource_root) {
    std::error_code ec;
    fs::directory_iterator it(resource_root / "parakeet-runtime", ec);
    // A missing runtime folder ends here as a plain "no".
    if (ec) return false;
    for (const fs::directory_entry& entry : it) {
        std::error_code entry_ec;
        if (entry.is_directory(entry_ec) && is_regular(entry.path() / "bundle-manifest.json")) return true;
    }
    return false;
}

std::string accelerator_for_library_folder(const fs::path& folder) {
    // Both places are checked for all three file names, and the first regular file found settles
    // the answer.
    for (const fs::path& place : {folder, folder / "ggml" / "backends0"}) {
        for (const char* name : {"ggml-cuda.dll", "libggml-cuda.so", "libggml-cuda.dylib"}) {
            if (is_regular(place / name)) return "cuda";
        }
    }
    return "cpu";
}

namespace {

// ggml's and llama.cpp's own messages (backend loading and the like) go to the program log, not
// to the user's terminal. Levels as ggml numbers them: 1 debug, 2 info, 3 warn, 4 error, 5 cont.
void forward_engine_log(int level, const char* text, void*) {
    // This is called from the library's C interface, so no exception may leave it. Trailing line
    // breaks go because the logger ends lines itself, and a message of nothing but line breaks is
    // dropped.
    if (text == nullptr) return;
    std::string line(text);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    if (line.empty()) return;
    try {
        auto log = get_logger();
        // Level 5 continues an earlier message, so it must not be caught by the "4 or more" test;
        // it falls through to info.
        if (level >= 4 && level != 5) log->error("llama.cpp: {}", line);
        else if (level == 3) log->warn("llama.cpp: {}", line);
        else if (level == 1) log->debug("llama.cpp: {}", line);
        else log->info("llama.cpp: {}", line);
    } catch (...) {
        // Without a log the message is dropped; it never reaches the terminal.
    }
}

void route_engine_logs(void* handle) {
    using LogCallback = void (*)(int, const char*, void*);
    using LogSetter = void (*)(LogCallback, void*);
    // Each setter is looked up by name and skipped if the library does not export it, so neither
    // is required.
    for (const char* setter_name : {"ggml_log_set", "llama_log_set"}) {
        if (auto setter = reinterpret_cast<LogSetter>(dlsym(handle, setter_name))) setter(forward_engine_log, nullptr);
    }
}

struct LoadedLlama {
    void* handle = nullptr;
    std::optional<fs::path> folder;
};

// Loaded once and kept for the life of the process: unloading llama.cpp (and the ggml libraries
// it pulls in) is not safe, and later users in this process reuse it.
const LoadedLlama& loaded_llama() {
    // Initialising a local static is thread-safe and happens once. A failed load is remembered
    // too: installing the library later has no effect until the process restarts.
    static const LoadedLlama loaded = [] {
        LoadedLlama result;
#if defined(__APPLE__)
        const char* names[] = {"libllama.dylib"};
#else
        const char* names[] = {"libllama.so.0", "libllama.so", "libllama.so.1"};
#endif
        for (const char* name : names) {
            // Local binding keeps the library's symbols out of the global scope, so later lookups
            // must go through this handle.
            result.handle = dlopen(name, RTLD_LAZY | RTLD_LOCAL);
            if (result.handle != nullptr) break;
        }
        if (result.handle == nullptr) return result;
        // Done straight after loading, so messages from later calls, such as the offload query,
        // already go to the log.
        route_engine_logs(result.handle);
#if defined(RTLD_DI_ORIGIN)
        char origin[PATH_MAX + 1] = {};
        if (dlinfo(result.handle, RTLD_DI_ORIGIN, origin) == 0 && origin[0] != '\0') result.folder = fs::path(origin);
#else
        Dl_info info{};
        // Any function inside the library will do here: its address leads back to the file it was
        // loaded from. Resolving links then gives the folder of the real file, not that of a link
        // to it.
        void* symbol = dlsym(result.handle, "llama_backend_init");
        if (symbol != nullptr && dladdr(symbol, &info) != 0 && info.dli_fname != nullptr) {
            std::error_code ec;
            const fs::path file = fs::canonical(info.dli_fname, ec);
            if (!ec) result.folder = file.parent_path();
        }
#endif
        return result;
    }();
    return loaded;
}

}  // namespace

std::optional<fs::path> llama_library_folder() { return loaded_llama().folder; }

// Absent means the question could not be asked, which differs from the library answering false;
// callers choose how to treat it.
std::optional<bool> llama_supports_gpu_offload() {
    void* handle = loaded_llama().handle;
    if (handle == nullptr) return std::nullopt;
    using OffloadQuery = bool (*)();
    auto query = reinterpret_cast<OffloadQuery>(dlsym(handle, "llama_supports_gpu_offload"));
    if (query == nullptr) return std::nullopt;
    return query();
}

std::string probe_builtin_summary_accelerator() {
    install_llama_diskcache_guard();
#if defined(__APPLE__)
    // Metal is decided by the library itself; an unavailable query counts as "no".
    return llama_supports_gpu_offload().value_or(false) ? "metal" : "cpu";
#elif defined(__linux__) || defined(_WIN32)
    // The named CUDA backend decides, not the library's offload query: that answers false for a
    // CUDA build on a host without a visible GPU, and the name keeps Vulkan or HIP builds apart.
    const std::optional<fs::path> folder = llama_library_folder();
    // Covers both a library that did not load and one whose folder could not be found.
    if (!folder) return "cpu";
    return accelerator_for_library_folder(*folder);
#else
    return "cpu";
#endif
}

BuildCapabilities detect_build_capabilities(const fs::path& resource_root) {
    BuildCapabilities caps;
    caps.platform = system_platform();
    caps.architecture = system_architecture();
    // Derived from the platform field, which must therefore be filled first.
    caps.audio_backend = audio_backend_for(caps.platform);
    caps.builtin_summary_accelerator = probe_builtin_summary_accelerator();
    const ToolSearchInputs search = system_tool_search_inputs(resource_root);
    caps.bundled_ffmpeg = find_tool("ffmpeg", search).has_value();
    caps.bundled_ffprobe = find_tool("ffprobe", search).has_value();
    caps.bundled_parakeet_runtime = has_bundled_parakeet_runtime(resource_root);
    return caps;
}

BuildCapabilities build_capabilities_at(const fs::path& resource_root) {
    // The two sources are never merged: a flag left out of a usable description stays false, even
    // if detection would have found the tool.
    if (auto described = read_build_description(resource_root / BUILD_DESCRIPTION_FILE)) return *described;
    return detect_build_capabilities(resource_root);
}

BuildCapabilities build_capabilities() { return build_capabilities_at(bundle_root()); }

}  // namespace tindrel::core
