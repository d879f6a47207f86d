#include "acquisition/parakeet_runtime.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace tindrel::acquisition {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;

void touch(const fs::path& path) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "x";
}

std::string unavailable_text(const std::optional<std::string>& binary, const std::optional<std::string>& model) {
    ScopedEnv binary_env("TINDREL_PARAKEET_BINARY", binary);
    ScopedEnv model_env("TINDREL_PARAKEET_MODEL_PATH", model);
    try {
        resolve_parakeet_runtime();
    } catch (const ParakeetRuntimeUnavailable& error) {
        return error.what();
    }
    return "resolved";
}

TEST(ParakeetRuntimeResolution, OverridePairNamesAnExistingRuntime) {
    const TempDir folder;
    touch(folder / "runtime/bin/nemo-speech");
    touch(folder / "model.gguf");
    const ScopedEnv binary("TINDREL_PARAKEET_BINARY", "  " + (folder / "runtime/bin/nemo-speech").string() + " ");
    const ScopedEnv model("TINDREL_PARAKEET_MODEL_PATH", (folder / "model.gguf").string());
    const ParakeetRuntime runtime = resolve_parakeet_runtime();
    EXPECT_EQ(runtime.executable, fs::canonical(folder / "runtime/bin/nemo-speech"));
    EXPECT_EQ(runtime.model_path, fs::canonical(folder / "model.gguf"));
    EXPECT_EQ(runtime.model_revision, PARAKEET_REVISION);
    EXPECT_EQ(runtime.runtime_backend, "nemo-speech");
}

TEST(ParakeetRuntimeResolution, RefusalsSayWhy) {
    const TempDir folder;
    touch(folder / "runtime/bin/nemo-speech");
    touch(folder / "loose/nemo-speech");
    touch(folder / "model.gguf");
    const std::string program = (folder / "runtime/bin/nemo-speech").string();
    const std::string model = (folder / "model.gguf").string();
    struct Case {
        std::optional<std::string> binary;
        std::optional<std::string> model;
        std::string starts_with;
    };
    const Case cases[] = {
        {program, std::nullopt, "Set TINDREL_PARAKEET_BINARY and TINDREL_PARAKEET_MODEL_PATH together."},
        {"   ", model, "Set TINDREL_PARAKEET_BINARY and TINDREL_PARAKEET_MODEL_PATH together."},
        {(folder / "loose/nemo-speech").string(), model,
         "External Parakeet runtime is invalid: External Parakeet executable is not in a runtime bin directory"},
        {program, (folder / "missing.gguf").string(), "External Parakeet runtime is invalid: the model file is missing"},
        {std::nullopt, std::nullopt, "Parakeet is not installed or is invalid. Run `tindrel --install-parakeet`"},
    };
    for (const Case& c : cases) {
        const std::string text = unavailable_text(c.binary, c.model);
        EXPECT_EQ(text.rfind(c.starts_with, 0), 0u) << text;
    }
}

}  // namespace
}  // namespace tindrel::acquisition
