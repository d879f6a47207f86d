/*
 * Checks the Whisper engine and the CUDA libraries it can use, answering a line of text or
 * throwing. For cuBLAS, cublas_load_for picks the library, cuda_runtime_check sends that choice as
 * JSON to a worker process, and cuda_runtime_probe does the actual loading. Loaded libraries are
 * not released, so the loading probe belongs in a process that ends soon afterwards.
 */
#include "selftest/internal/engine_probes.h"

#include <set>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#include "recognition/bundled_ffmpeg_model.h"
#include "recognition/whisper_engine.h"
#include "selftest/internal/probe_worker.h"
#include "selftest/self_test_jobs.h"

namespace tindrel::selftest::internal {
namespace fs = std::filesystem;

namespace {

std::string engine_name_and_version() {
    return std::string(recognition::WHISPER_ENGINE_NAME) + " " + recognition::whisper_engine_version();
}

// Loads the library for the rest of the process (a worker's, which ends after the check): a
// cuBLAS that pulled in the CUDA runtime is not safely unloadable. Throws with the loader's words.
void load_library(const CublasLoad& load) {
#ifdef _WIN32
    DLL_DIRECTORY_COOKIE cookie = nullptr;
    // LOAD_LIBRARY_SEARCH_DEFAULT_DIRS covers folders added with AddDllDirectory but not PATH, so
    // the CUDA folder has to be registered while the library loads.
    if (load.search_folder) cookie = ::AddDllDirectory(load.search_folder->c_str());
    HMODULE module = ::LoadLibraryExA(load.library.c_str(), nullptr, LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
    // Read before RemoveDllDirectory, which could overwrite the thread's last error.
    const DWORD error = module != nullptr ? 0 : ::GetLastError();
    if (cookie != nullptr) ::RemoveDllDirectory(cookie);
    if (module == nullptr) {
        throw SelfTestError(load.library + ": " + std::system_category().message(static_cast<int>(error)));
    }
#else
    // RTLD_NOW resolves undefined symbols during the call, so a library that cannot be bound fails
    // here and not at its first use.
    if (dlopen(load.library.c_str(), RTLD_NOW | RTLD_LOCAL) == nullptr) {
        const char* reason = dlerror();
        throw SelfTestError(reason != nullptr ? std::string(reason) : load.library + ": cannot be loaded");
    }
#endif
}

}  // namespace

std::string engine_probe() {
    const int devices = recognition::whisper_engine().cuda_device_count();
    return engine_name_and_version() + ", CUDA devices=" + std::to_string(devices);
}

std::string whisper_runtime_probe(bool frozen) {
    recognition::InProcessDecoderSlot& slot = recognition::in_process_decoder_slot();
    // The stub goes in before the engine is requested, and its state is checked only afterwards,
    // so the check covers what requesting the engine leaves in force.
    slot.install_frozen_av_stub(frozen);
    recognition::whisper_engine();
    if (!recognition::whisper_engine_has_cpu_backend()) {
        throw SelfTestError(std::string(recognition::WHISPER_ENGINE_NAME) + " has no CPU backend");
    }
    if (frozen && !slot.frozen_av_stub_active()) {
        throw SelfTestError("the recognition decoding guard is not in force: Whisper input could be decoded in process");
    }
    return engine_name_and_version() +
           (frozen ? ", decoder=shipped FFmpeg with in-memory float32 PCM" : ", decoder=source runtime");
}

// Major version 12 gives cublas64_12.dll on Windows and libcublas.so.12 on Linux; other platforms
// get the not-applicable marker, which cuda_runtime_probe does not try to load.
CublasLoad cublas_load_for(const std::string& platform, const core::Environment& environment, int major) {
    const std::string number = std::to_string(major);
    if (platform.starts_with("win")) {
        CublasLoad load{"cublas64_" + number + ".dll"};
        if (const auto root = environment.get("CUDA_PATH"); root && !root->empty()) {
            std::error_code ec;
            // With the error_code overload, a folder that cannot be examined counts as absent and
            // the default search applies.
            if (fs::is_directory(fs::path(*root) / "bin", ec)) load.search_folder = fs::path(*root) / "bin";
        }
        return load;
    }
    if (platform.starts_with("linux")) return CublasLoad{"libcublas.so." + number};
    return CublasLoad{CUBLAS_NOT_APPLICABLE};
}

std::string cuda_runtime_probe(const CublasLoad& load) {
    // A library that fails to load throws before devices are counted, so the CPU fallback message
    // below never hides a broken cuBLAS.
    if (load.library != CUBLAS_NOT_APPLICABLE) load_library(load);
    const recognition::WhisperEngine& engine = recognition::whisper_engine();
    const int devices = engine.cuda_device_count();
    if (devices <= 0) {
        return "cuBLAS=" + load.library + ", no visible NVIDIA CUDA device; CPU fallback remains available";
    }
    // Asks device 0 only, even when several devices are counted.
    const std::set<std::string> types = engine.supported_compute_types(0);  // a std::set: sorted
    std::string listed;
    for (const std::string& type : types) listed += (listed.empty() ? "" : ",") + type;
    return "CUDA devices=" + std::to_string(devices) + ", cuBLAS=" + load.library + ", compute_types=" + listed;
}

std::string cuda_runtime_check(const CublasLoad& load, const std::optional<fs::path>& executable,
                               std::chrono::milliseconds limit) {
    const nlohmann::json answer =
        run_probe_worker(executable, CUDA_PROBE_JOB, cublas_load_to_json(load), limit, "the CUDA probe worker");
    // The type test must come first, since get_ref throws its own error for a value that is not a
    // string.
    if (!answer.is_string() || answer.get_ref<const std::string&>().empty()) {
        throw SelfTestError("unexpected CUDA worker response: " + answer.dump());
    }
    return answer.get<std::string>();
}

nlohmann::json cublas_load_to_json(const CublasLoad& load) {
    return nlohmann::json{{"library", load.library},
                          {"search_folder", load.search_folder ? nlohmann::json(load.search_folder->string())
                                                               : nlohmann::json(nullptr)}};
}

// Reverses cublas_load_to_json. A null or absent folder means none, while a missing library name
// throws.
CublasLoad cublas_load_from_json(const nlohmann::json& value) {
    CublasLoad load{value.at("library").get<std::string>()};
    if (const auto folder = value.find("search_folder"); folder != value.end() && folder->is_string()) {
        load.search_folder = folder->get<std::string>();
    }
    return load;
}

}  // namespace tindrel::selftest::internal
