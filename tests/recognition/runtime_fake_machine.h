#pragma once

// A machine as the CUDA probes see it, made of fakes: the engine's CUDA answers, the driver's
// UUID inventory, an environment of its own, and stand-in nvidia-smi and lspci programs (real
// shell scripts, run as real child processes) on that environment's program search path.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/environment.h"
#include "recognition/runtime.h"
#include "support/temp_dir.h"

namespace tindrel::recognition::testing {

inline const std::set<std::string> ALL_COMPUTE_TYPES{"float16", "int8_float16", "int8", "int8_float32",
                                                     "float32"};

// The exact text the CPU fallbacks point the user to.
inline const std::string CUDA_ACTION =
    "Check NVIDIA driver compatibility, CUDA_VISIBLE_DEVICES, and the matching CUDA/cuBLAS/cuDNN runtime "
    "required by this whisper.cpp build";

class CudaFakeEngine final : public WhisperEngine {
public:
    int device_count = 0;
    std::optional<std::string> count_failure{};
    // The compute types per logical device; a device missing here fails its probe.
    std::map<int, std::set<std::string>> compute_types{};

    int cuda_device_count() const override {
        if (count_failure) throw std::runtime_error(*count_failure);
        return device_count;
    }
    std::set<std::string> supported_compute_types(int device_index) const override {
        const auto found = compute_types.find(device_index);
        if (found == compute_types.end())
            throw std::runtime_error("device " + std::to_string(device_index) + " lost");
        return found->second;
    }
    std::optional<WhisperModelFile> model_file(const std::string&) const override { return std::nullopt; }
    std::unique_ptr<WhisperModel> build_model(const WhisperModelSpec&) const override {
        throw std::runtime_error("the fake engine builds no models");
    }
};

inline const std::string NVIDIA_SMI_ARGUMENTS =
    "--query-gpu=index,uuid,name,memory.total,memory.free --format=csv,noheader,nounits";

class FakeCudaMachine {
public:
    FakeCudaMachine() : environment_({{"PATH", bin_.path().string()}}) {}

    CudaFakeEngine engine{};
    // The driver's UUIDs in CUDA's order.
    std::vector<std::string> inventory{};
    int engine_loads = 0;
    int inventory_reads = 0;

    // CUDA devices the engine sees, each supporting `types`.
    void cuda_devices(int count, const std::set<std::string>& types = ALL_COMPUTE_TYPES) {
        engine.device_count = count;
        for (int i = 0; i < count; ++i) engine.compute_types[i] = types;
    }

    // A stand-in program with this shell script as its body.
    void program(const std::string& name, const std::string& script) {
        const auto path = bin_.path() / name;
        std::ofstream(path) << "#!/bin/sh\n" << script;
        ::chmod(path.c_str(), 0755);
    }
    // An nvidia-smi that prints `csv` when asked the listing's exact query (and fails otherwise).
    void nvidia_smi(const std::string& csv) {
        program("nvidia-smi",
                "[ \"$*\" = '" + NVIDIA_SMI_ARGUMENTS + "' ] || exit 9\n" + print_text("nvidia-smi", csv));
    }
    // An lspci that prints `text` when run without arguments.
    void lspci(const std::string& text) {
        program("lspci", "[ $# -eq 0 ] || exit 9\n" + print_text("lspci", text));
    }

    void set_env(const std::string& name, const std::string& value) { environment_.set(name, value); }
    const std::filesystem::path& folder() const { return bin_.path(); }

    CudaProbeSeams seams() {
        CudaProbeSeams seams;
        seams.engine = [this]() -> WhisperEngine& {
            ++engine_loads;
            return engine;
        };
        seams.driver_inventory = [this] {
            ++inventory_reads;
            return inventory;
        };
        seams.environment = &environment_;
        return seams;
    }

private:
    // Script lines that print the text exactly (kept in a file beside the script).
    std::string print_text(const std::string& name, const std::string& text) {
        const auto path = bin_.path() / (name + ".out");
        std::ofstream(path, std::ios::binary) << text;
        return "exec /bin/cat '" + path.string() + "'\n";
    }

    tindrel::testing::TempDir bin_{};
    core::MapEnvironment environment_;
};

// One nvidia-smi line.
inline std::string smi_line(int index, const std::string& uuid, const std::string& name,
                            const std::string& total, const std::string& free) {
    return std::to_string(index) + ", " + uuid + ", " + name + ", " + total + ", " + free + "\n";
}

inline WhisperRuntime cpu_runtime_because(const std::string& model, const std::string& reason) {
    WhisperRuntime runtime;
    runtime.model.model_size = model;
    runtime.reason = reason;
    return runtime;
}

}  // namespace tindrel::recognition::testing
