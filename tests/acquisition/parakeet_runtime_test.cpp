// Resolving the runtime recognition uses: the override pair of a development run (a pinned
// prebuilt runtime and a valid model), else the verified installation.

#include "acquisition/parakeet_runtime.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "acquisition/parakeet_install.h"
#include "parakeet_fixture.h"
#include "support/files.h"
#include "support/scoped_env.h"

namespace tindrel::acquisition::parakeet_testing {
namespace {

using tindrel::testing::ScopedEnv;
using tindrel::testing::write_file;

class ParakeetRuntimeResolution : public ParakeetInstallTest {
protected:
    ParakeetRuntimeResolution() { write_file(model_, model_content()); }

    std::string unavailable_text(const std::optional<std::string>& binary,
                                 const std::optional<std::string>& model, const ParakeetHost& host) {
        const ScopedEnv binary_env("TINDREL_PARAKEET_BINARY", binary);
        const ScopedEnv model_env("TINDREL_PARAKEET_MODEL_PATH", model);
        try {
            resolve_parakeet_runtime(pins_, host);
        } catch (const ParakeetRuntimeUnavailable& error) {
            return error.what();
        }
        return "resolved";
    }

    const fs::path model_ = work_ / "models" / "model.gguf";
};

TEST_F(ParakeetRuntimeResolution, TheOverridePairNamesAPinnedPrebuiltRuntime) {
    const ScopedEnv binary("TINDREL_PARAKEET_BINARY", "  " + (prefix_ / "bin/nemo-speech").string() + " ");
    const ScopedEnv model("TINDREL_PARAKEET_MODEL_PATH", (work_ / "models" / "." / "model.gguf").string());
    const ParakeetRuntime runtime = resolve_parakeet_runtime(pins_, host_);
    EXPECT_EQ(runtime.executable, fs::canonical(prefix_ / "bin/nemo-speech"));
    EXPECT_EQ(runtime.model_path, fs::canonical(model_));
    EXPECT_EQ(runtime.model_revision, PARAKEET_REVISION);
    EXPECT_EQ(runtime.model_sha256, *pins_.model_sha256);
    EXPECT_EQ(runtime.runtime_backend, "nemo-speech");
    EXPECT_EQ(runtime.to_dict().dump(),
              nlohmann::ordered_json({{"executable", runtime.executable.string()},
                                      {"model_path", runtime.model_path.string()},
                                      {"model_revision", PARAKEET_REVISION},
                                      {"model_sha256", *pins_.model_sha256},
                                      {"runtime_version", "1.0.0"},
                                      {"runtime_source_revision", NEMO_SPEECH_SOURCE_REVISION},
                                      {"runtime_backend", "nemo-speech"},
                                      {"runtime_device", "cpu"}})
                  .dump());
}

TEST_F(ParakeetRuntimeResolution, RefusalsSayWhy) {
    install_parakeet_runtime({}, {}, prefix_options());
    write_file(work_ / "loose" / "bin" / "other-name", "#!/bin/sh\n");
    write_file(work_ / "short.gguf", "GGUF");
    const std::string program = (prefix_ / "bin/nemo-speech").string();
    const std::string model = model_.string();
    ParakeetHost packaged = host_;
    packaged.packaged = true;
    const std::string invalid = "External Parakeet runtime is invalid: ";
    struct Case {
        std::optional<std::string> binary;
        std::optional<std::string> model;
        ParakeetHost host;
        std::string text;
    };
    const Case cases[] = {
        {program, std::nullopt, host_,
         "Set TINDREL_PARAKEET_BINARY and TINDREL_PARAKEET_MODEL_PATH together."},
        {"   ", model, host_, "Set TINDREL_PARAKEET_BINARY and TINDREL_PARAKEET_MODEL_PATH together."},
        {program, model, packaged, "Parakeet environment overrides are disabled in packaged builds."},
        {(work_ / "loose/bin/other-name").string(), model, host_,
         invalid + "External Parakeet executable is not in a runtime bin directory"},
        {(work_ / "models" / "nemo-speech").string(), model, host_,
         invalid + "External Parakeet executable is not in a runtime bin directory"},
        {program, (work_ / "missing.gguf").string(), host_,
         invalid + "Parakeet model file is missing: " + (work_ / "missing.gguf").string()},
        {program, (work_ / "short.gguf").string(), host_, invalid + "Parakeet model size does not match"},
    };
    for (const Case& c : cases) EXPECT_EQ(unavailable_text(c.binary, c.model, c.host), c.text);

    fs::remove(prefix_ / "lib/libggml-cpu.so.0.12.0");
    EXPECT_EQ(unavailable_text(program, model, host_),
              invalid + "Supplied NeMo-Speech.cpp runtime file is not pinned: lib/libggml-cpu.so.0.12.0");
}

TEST_F(ParakeetRuntimeResolution, WithoutOverridesTheVerifiedInstallationIsTheRuntime) {
    EXPECT_EQ(unavailable_text(std::nullopt, std::nullopt, host_),
              "Parakeet is not installed or is invalid. Run `tindrel --install-parakeet` and retry: install "
              "manifest is "
              "missing or invalid");
    const ParakeetRuntime installed = install_parakeet_runtime({}, {}, prefix_options());
    EXPECT_EQ(resolve_parakeet_runtime(pins_, host_), installed);
    // Half an override pair is refused even with a valid installation at hand.
    EXPECT_EQ(unavailable_text(std::nullopt, model_.string(), host_),
              "Set TINDREL_PARAKEET_BINARY and TINDREL_PARAKEET_MODEL_PATH together.");
    fs::remove(installed.model_path);
    EXPECT_EQ(unavailable_text(std::nullopt, std::nullopt, host_),
              "Parakeet is not installed or is invalid. Run `tindrel --install-parakeet` and retry: Parakeet "
              "model file "
              "is missing: " +
                  installed.model_path.string());
    EXPECT_THROW(runtime_from_report(verify()), ParakeetRuntimeUnavailable);
    EXPECT_EQ(error_text([] {
                  runtime_from_report({{"ready", true}, {"model_path", "/m"}});
              }),
              "Parakeet verification report is not ready");
}

}  // namespace
}  // namespace tindrel::acquisition::parakeet_testing
