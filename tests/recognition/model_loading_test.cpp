#include "recognition/model_loading.h"

#include <gtest/gtest.h>

#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "acquisition/network_environment.h"
#include "acquisition/parakeet_runtime.h"
#include "core/environment.h"
#include "core/wall_clock.h"
#include "recognition/bundled_ffmpeg_model.h"
#include "recognition/hub_settings.h"
#include "recognition/loading_fake_engine.h"
#include "recognition/whisper_test_support.h"
#include "support/fake_hub.h"
#include "support/fake_nemo_prefix.h"
#include "support/files.h"
#include "support/hub_environment.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/test_log.h"

namespace tindrel::recognition {
namespace {

namespace fs = std::filesystem;
namespace support = tindrel::testing;
using testing_support::FakeWhisperEngine;
using testing_support::FakeWhisperModel;

constexpr const char* REPO = "test-org/whisper-ggml";
constexpr const char* TINY_FILE = "ggml-tiny.bin";

std::string message_of(const std::function<void()>& action) {
    try {
        action();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "(no error)";
}

class ModelLoading : public ::testing::Test {
protected:
    ModelLoading() {
        environment_.set(std::string(HF_DOWNLOAD_MODE_ENV), std::nullopt);
        environment_.set("HF_HUB_CACHE", (dir_ / "hub-cache").string());
        environment_.set("TINDREL_PARAKEET_BINARY", std::nullopt);
        environment_.set("TINDREL_PARAKEET_MODEL_PATH", std::nullopt);
    }

    std::shared_ptr<WhisperModel> load(const std::string& model, const std::string& device,
                                       const std::string& compute_type, int index = 0,
                                       const std::optional<fs::path>& path = std::nullopt) {
        return load_model(
            {.model_size = model, .device = device, .compute_type = compute_type, .device_index = index},
            path, context_);
    }

    WhisperRuntime preload(const std::string& model, const std::string& device = "cpu",
                           const std::string& compute_type = "int8", int index = 0, bool with_queue = true,
                           const std::optional<fs::path>& path = std::nullopt) {
        ModelLoadEventQueue queue;
        if (with_queue) {
            queue = [this](const core::ModelLoadProgress& event) {
                const std::lock_guard lock(mutex_);
                events_.push_back(event);
            };
        }
        return preload_model_job(
            {.model_size = model, .device = device, .compute_type = compute_type, .device_index = index},
            queue, "auto", "maximum", path, context_);
    }

    std::vector<core::ModelLoadProgress> events() {
        const std::lock_guard lock(mutex_);
        return events_;
    }
    std::vector<std::string> stages() {
        std::vector<std::string> names;
        for (const auto& event : events()) names.push_back(event.stage);
        return names;
    }

    support::TestLog log_;
    support::HubEnvironment environment_;
    support::TempDir dir_;
    FakeWhisperEngine engine_{{{"tiny", {REPO, TINY_FILE}}}};
    WhisperModelSlot slot_;
    ModelLoadingContext context_{.slot = &slot_, .engine = &engine_};
    std::mutex mutex_;
    std::vector<core::ModelLoadProgress> events_;
};

TEST_F(ModelLoading, OneModelPerKeyAndTheSlotHoldsOnlyTheLast) {
    const auto first = load("small", "cpu", "int8", 0, dir_ / "a");
    const auto again = load("small", "cpu", "int8", 0, dir_ / "elsewhere");
    EXPECT_EQ(again, first);
    ASSERT_EQ(engine_.builds().size(), 1u);
    const WhisperModelSpec built = engine_.builds().front();
    EXPECT_EQ(built.model_path, dir_ / "a");
    EXPECT_EQ(built.model.model_size, "small");
    EXPECT_EQ(built.model.device, "cpu");
    EXPECT_EQ(built.model.compute_type, "int8");

    // Each part of the key counts; the slot then holds the newest model only.
    const std::vector<WhisperModelKey> others = {
        {"base", "cpu", "int8", 0}, {"small", "cpu", "float32", 0}, {"small", "cuda", "int8", 0},
        {"small", "cuda", "int8", 1}};
    std::size_t builds = 1;
    for (const auto& key : others) {
        const auto model = load(key.model_size, key.device, key.compute_type, key.device_index);
        EXPECT_NE(model, first);
        EXPECT_EQ(engine_.builds().size(), ++builds) << key.model_size << " " << key.compute_type;
        EXPECT_EQ(slot_.key(), key);
        EXPECT_EQ(slot_.model(), model);
    }
    const auto reloaded = load("small", "cpu", "int8");
    EXPECT_NE(reloaded, first);
    EXPECT_EQ(engine_.builds().size(), builds + 1);
    // A model handed out earlier lives on with its holder, the engine's model inside the wrapper
    // that decodes files with the bundled ffmpeg.
    const auto& wrapped = dynamic_cast<FakeWhisperModel&>(dynamic_cast<BundledFfmpegWhisperModel&>(*first).delegate());
    EXPECT_EQ(wrapped.spec.model.model_size, "small");
}

TEST_F(ModelLoading, ParakeetIsNeverLoadedThroughTheEngine) {
    for (const std::string id : {"parakeet", "Parakeet ", " PARAKEET"}) {
        EXPECT_EQ(message_of([&] { load(id, "cpu", "int8"); }),
                  "Parakeet uses the NeMo-Speech offline backend and must not be loaded through whisper.cpp.")
            << id;
    }
    EXPECT_TRUE(engine_.builds().empty());
    EXPECT_FALSE(slot_.key().has_value());
}

TEST_F(ModelLoading, CudaFailureExplainsItselfAndKeepsTheLoadedModel) {
    const auto cpu_model = load("small", "cpu", "int8");
    engine_.refuse_builds([](const WhisperModelSpec& spec) {
        if (spec.model.device == "cuda") throw std::runtime_error("CUDA error:\n   out of memory");
    });

    try {
        load("small", "cuda", "float16", 1);
        FAIL() << "a refused CUDA build loaded";
    } catch (const ModelLoadError& error) {
        EXPECT_STREQ(error.what(),
                     "Could not load whisper.cpp on CUDA device 1 (float16): runtime_error: CUDA error: out of memory. "
                     "Check NVIDIA driver compatibility, CUDA_VISIBLE_DEVICES, and the matching CUDA/cuBLAS/cuDNN "
                     "runtime required by this whisper.cpp build; then restart Tindrel, or select CPU in settings.");
        try {
            std::rethrow_if_nested(error);
            FAIL() << "the cause is not attached";
        } catch (const std::runtime_error& cause) {
            EXPECT_STREQ(cause.what(), "CUDA error:\n   out of memory");
        }
    }
    const std::string log = log_.text();
    EXPECT_NE(log.find("failed to load whisper runtime model=small device=cuda compute_type=float16 device_index=1"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("out of memory"), std::string::npos) << log;

    EXPECT_EQ(slot_.key(), (WhisperModelKey{"small", "cpu", "int8", 0}));
    EXPECT_EQ(load("small", "cpu", "int8"), cpu_model);
    EXPECT_EQ(engine_.builds().size(), 2u);
}

TEST_F(ModelLoading, CpuFailurePassesUnchanged) {
    engine_.refuse_builds([](const WhisperModelSpec&) { throw std::length_error("not a GGML model: /m/ggml.bin"); });
    try {
        load("small", "cpu", "int8", 0, "/m/ggml.bin");
        FAIL() << "a refused build loaded";
    } catch (const std::length_error& error) {
        EXPECT_STREQ(error.what(), "not a GGML model: /m/ggml.bin");
    }
    EXPECT_FALSE(slot_.key().has_value());
    EXPECT_EQ(log_.text().find("failed to load whisper runtime"), std::string::npos);
}

TEST(PrepareNetworkEnvironment, EndpointOverrideFillsOnlyAnUnsetOrEmptyHfEndpoint) {
    struct Case {
        std::optional<std::string> hf_endpoint;
        std::optional<std::string> override_endpoint;
        std::optional<std::string> expected_hf_endpoint;
        std::string effective;
    };
    const std::vector<Case> cases = {
        {std::nullopt, " http://mirror.local:8080// ", "http://mirror.local:8080", "http://mirror.local:8080"},
        {"", "http://mirror.local", "http://mirror.local", "http://mirror.local"},
        {"   ", "http://mirror.local", "   ", "https://huggingface.co"},
        {"http://primary.local/", "http://mirror.local", "http://primary.local/", "http://primary.local"},
        {std::nullopt, "  ", std::nullopt, "https://huggingface.co"},
        {std::nullopt, std::nullopt, std::nullopt, "https://huggingface.co"},
    };
    for (const Case& c : cases) {
        support::TestLog log;
        core::MapEnvironment environment;
        if (c.hf_endpoint) environment.set("HF_ENDPOINT", *c.hf_endpoint);
        if (c.override_endpoint) environment.set("TINDREL_HF_ENDPOINT", *c.override_endpoint);
        prepare_network_environment(environment);
        EXPECT_EQ(environment.get("HF_ENDPOINT"), c.expected_hf_endpoint) << c.override_endpoint.value_or("(unset)");
        EXPECT_EQ(acquisition::huggingface_endpoint(environment), c.effective);
        const bool overridden = c.expected_hf_endpoint != c.hf_endpoint;
        EXPECT_EQ(log.text().find("using HuggingFace endpoint override: " + c.effective) != std::string::npos,
                  overridden)
            << log.text();
    }
}

TEST(PrepareNetworkEnvironment, SocksProxiesAreRewrittenAndLoggedWithoutCredentials) {
    support::TestLog log;
    core::MapEnvironment environment;
    environment.set("ALL_PROXY", " SOCKS://user:pw@host:1080");
    environment.set("https_proxy", "socks://proxy.local:1081");
    environment.set("http_proxy", "http://keep:secret@proxy.local:3128");
    prepare_network_environment(environment);

    EXPECT_EQ(environment.get("ALL_PROXY"), "socks5://user:pw@host:1080");
    EXPECT_EQ(environment.get("https_proxy"), "socks5://proxy.local:1081");
    EXPECT_EQ(environment.get("http_proxy"), "http://keep:secret@proxy.local:3128");
    const std::string text = log.text();
    EXPECT_NE(text.find("normalized proxy environment ALL_PROXY from  SOCKS://***@host:1080 to socks5://***@host:1080"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("normalized proxy environment https_proxy from socks://proxy.local:1081 to "
                        "socks5://proxy.local:1081"),
              std::string::npos)
        << text;
    EXPECT_EQ(support::count_of(text, "normalized proxy environment"), 2u);
    for (const char* secret : {"user", "pw@", "keep", "secret"}) EXPECT_EQ(text.find(secret), std::string::npos) << secret;
}

TEST(RedactProxyUrl, OnlySchemeAndHostPartStay) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"http://proxy.local:3128", "http://proxy.local:3128"},
        {"socks5://user:pw@host:1080", "socks5://***@host:1080"},
        {" SOCKS://user:pw@host:1080", " SOCKS://***@host:1080"},
        {"user:pw@host:1080", "***@host:1080"},
        {"http://us@r:p@ss@host", "http://***@host"},
        {"user@x://pw@host", "***@host"},  // no scheme can hold "@"
        {"", ""},
    };
    for (const auto& [value, shown] : cases) EXPECT_EQ(redact_proxy_url(value), shown) << value;
}

TEST(EmitModelLoadProgress, StampsTheEventAndNeverFailsTheCaller) {
    std::vector<core::ModelLoadProgress> received;
    const double before = core::wall_clock_seconds();
    emit_model_load_progress([&](const core::ModelLoadProgress& event) { received.push_back(event); },
                             {.model_size = "tiny", .stage = "loading", .detail = "x", .retry_count = 2});
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].model_size, "tiny");
    EXPECT_EQ(received[0].retry_count, 2);
    EXPECT_GE(received[0].updated_at, before);
    EXPECT_LE(received[0].updated_at, core::wall_clock_seconds());

    EXPECT_NO_THROW(emit_model_load_progress({}, {.model_size = "tiny", .stage = "loading"}));
    EXPECT_NO_THROW(emit_model_load_progress([](const core::ModelLoadProgress&) { throw std::runtime_error("full"); },
                                             {.model_size = "tiny", .stage = "loading"}));
}

// The preload downloads through the real download engine from a loopback hub that the endpoint
// override names, relays its progress, and then loads the downloaded file.
TEST_F(ModelLoading, WhisperPreloadDownloadsRelaysProgressThenLoads) {
    support::FakeHub hub;
    const std::string content = support::FakeHub::generated_content(300'000);
    hub.add_file({.repo_id = REPO, .path = TINY_FILE, .content = content});
    environment_.set("TINDREL_HF_ENDPOINT", hub.endpoint() + "/");

    const WhisperRuntime runtime = preload("tiny");

    EXPECT_EQ(runtime,
              (WhisperRuntime{.model = {.model_size = "tiny", .device = "cpu", .compute_type = "int8"},
                              .label = "CPU · int8",
                              .reason = "model preloaded on CPU"}));
    const fs::path folder = log_.data_dir() / "models" / "stt" / "test-org_whisper-ggml";
    EXPECT_EQ(support::read_file(folder / TINY_FILE), content);
    ASSERT_EQ(engine_.builds().size(), 1u);
    EXPECT_EQ(engine_.builds()[0].model_path, folder / TINY_FILE);

    const auto all = events();
    ASSERT_GE(all.size(), 5u);
    EXPECT_EQ(all.front().stage, "checking");
    EXPECT_EQ(all.front().detail, "Проверка кэша HuggingFace: test-org/whisper-ggml · без токена");
    EXPECT_FALSE(all.front().downloaded_bytes.has_value());
    EXPECT_EQ(all[1].stage, "checking");  // the download's own route check
    EXPECT_EQ(all[1].route, "direct");
    EXPECT_EQ(all[1].detail, "Маршрут: direct");
    EXPECT_EQ(all[all.size() - 2].stage, "downloaded");
    EXPECT_EQ(all[all.size() - 2].detail, "Модель скачана и проверена");
    EXPECT_EQ(all.back().stage, "loading");
    EXPECT_EQ(all.back().detail, "Загрузка модели в память");
    EXPECT_FALSE(all.back().downloaded_bytes.has_value());
    EXPECT_FALSE(all.back().total_bytes.has_value());

    std::optional<core::ModelLoadProgress> last_downloading;
    for (std::size_t i = 2; i + 2 < all.size(); ++i) {
        EXPECT_EQ(all[i].stage, "downloading") << i;
        last_downloading = all[i];
    }
    ASSERT_TRUE(last_downloading.has_value());
    EXPECT_EQ(last_downloading->downloaded_bytes, 300'000);
    EXPECT_EQ(last_downloading->total_bytes, 300'000);
    EXPECT_EQ(last_downloading->engine, "http");
    EXPECT_EQ(last_downloading->route, "direct");
    for (const auto& event : all) {
        EXPECT_EQ(event.model_size, "tiny");
        EXPECT_GT(event.updated_at, 0.0);
    }
    EXPECT_NE(log_.text().find("using HuggingFace endpoint override: " + hub.endpoint()), std::string::npos);
    EXPECT_EQ(whisper_model_cached_path("tiny", &engine_), folder.string());

    // The next preload of the same key finds the file and the loaded model.
    events_.clear();
    preload("tiny");
    EXPECT_EQ(stages(), (std::vector<std::string>{"checking", "cached", "loading"}));
    EXPECT_EQ(engine_.builds().size(), 1u);
}

TEST_F(ModelLoading, WhisperPreloadWithATokenSaysSoAndKeepsItOutOfEvents) {
    support::FakeHub hub;
    hub.add_file({.repo_id = REPO, .path = TINY_FILE, .content = "weights"});
    hub.require_token(REPO);
    hub.set_token("hf_secret_value");
    environment_.set("HF_ENDPOINT", hub.endpoint());
    environment_.set("HUGGINGFACE_HUB_TOKEN", " hf_secret_value ");

    preload("tiny");

    const auto all = events();
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.front().detail, "Проверка кэша HuggingFace: test-org/whisper-ggml · авторизовано");
    EXPECT_EQ(all.back().stage, "loading");
    for (const auto& event : all) {
        EXPECT_EQ(event.detail.value_or("").find("hf_secret"), std::string::npos) << *event.detail;
    }
    bool fetched = false;
    for (const auto& request : hub.requests()) {
        if (request.path.find("/resolve/") == std::string::npos) continue;
        fetched = true;
        EXPECT_TRUE(request.authorization_matched) << request.path;
    }
    EXPECT_TRUE(fetched);
    EXPECT_EQ(log_.text().find("hf_secret"), std::string::npos);
}

TEST_F(ModelLoading, WhisperPreloadDownloadsOnlyWithAQueueAndWithoutAPath) {
    support::FakeHub hub;
    environment_.set("HF_ENDPOINT", hub.endpoint());

    preload("tiny", "cpu", "int8", 0, /*with_queue=*/false);
    ASSERT_EQ(engine_.builds().size(), 1u);
    EXPECT_EQ(engine_.builds()[0].model_path, std::nullopt);
    EXPECT_EQ(engine_.builds()[0].model.model_size, "tiny");

    const fs::path given = dir_ / "my-models";
    preload("tiny", "cpu", "float32", 0, /*with_queue=*/true, given);
    ASSERT_EQ(engine_.builds().size(), 2u);
    EXPECT_EQ(engine_.builds()[1].model_path, given);
    EXPECT_EQ(stages(), std::vector<std::string>{"loading"});
    EXPECT_TRUE(hub.requests().empty());
}

TEST_F(ModelLoading, WhisperPreloadAnswersTheRuntimeItLoaded) {
    const WhisperRuntime cuda = preload("tiny", "cuda", "int8_float16", 1, false, dir_ / "m");
    EXPECT_EQ(cuda, (WhisperRuntime{.model = {.model_size = "tiny",
                                              .device = "cuda",
                                              .compute_type = "int8_float16",
                                              .device_index = 1},
                                    .label = "CUDA device 1 · int8_float16",
                                    .reason = "model preloaded on CUDA"}));
    const WhisperRuntime cpu = preload("tiny", "cpu", "float32", 0, false, dir_ / "m");
    EXPECT_EQ(cpu.label, "CPU · float32");
    EXPECT_EQ(cpu.reason, "model preloaded on CPU");

    engine_.refuse_builds([](const WhisperModelSpec&) { throw std::runtime_error("no device"); });
    EXPECT_EQ(message_of([&] { preload("tiny", "cuda", "float16", 0, false, dir_ / "m"); }).rfind(
                  "Could not load whisper.cpp on CUDA device 0 (float16): runtime_error: no device. ", 0),
              0u);
}

// Parakeet is verified, never loaded: the override variables name a runtime in a temporary folder.
TEST_F(ModelLoading, ParakeetPreloadVerifiesThePinnedRuntime) {
    // The runtime's paths have their links resolved; so do these, for the spellings to compare.
    const fs::path root = fs::canonical(dir_.path());
    support::write_fake_nemo_prefix(root / "runtime");
    support::write_file(root / "models" / "parakeet.gguf", "weights");
    support::write_file(root / "models" / "other.gguf", "weights");
    const std::string model = (root / "models" / "parakeet.gguf").string();

    enum class Outcome { ready, mismatch, unverified_path, installer_ran };
    struct Case {
        const char* name;
        bool runtime_present;
        std::optional<fs::path> model_path;
        Outcome outcome;
    };
    const std::vector<Case> cases = {
        {"verified runtime", true, std::nullopt, Outcome::ready},
        {"the runtime's own model, spelled another way", true, root / "runtime" / ".." / "models" / "parakeet.gguf",
         Outcome::ready},
        {"another model file", true, root / "models" / "other.gguf", Outcome::mismatch},
        {"no runtime, a model path", false, root / "models" / "parakeet.gguf", Outcome::unverified_path},
        {"no runtime, no path", false, std::nullopt, Outcome::installer_ran},
    };
    for (const Case& c : cases) {
        events_.clear();
        if (c.runtime_present) {
            environment_.set("TINDREL_PARAKEET_BINARY", (root / "runtime" / "bin" / "nemo-speech").string());
            environment_.set("TINDREL_PARAKEET_MODEL_PATH", model);
        } else {
            environment_.set("TINDREL_PARAKEET_BINARY", std::nullopt);
            environment_.set("TINDREL_PARAKEET_MODEL_PATH", std::nullopt);
        }
        const auto run = [&] { return preload(" Parakeet", "cuda", "float16", 1, true, c.model_path); };
        switch (c.outcome) {
            case Outcome::ready: {
                EXPECT_EQ(run(),
                          (WhisperRuntime{
                              .model = {.model_size = "parakeet", .device = "cpu", .compute_type = "q8_0"},
                              .label = "CPU · Parakeet Q8",
                              .reason = "verified NeMo-Speech 1.0.0; model loads once per offline job"}))
                    << c.name;
                const auto all = events();
                ASSERT_EQ(all.size(), 2u) << c.name;
                EXPECT_EQ(all[1].stage, "done");
                EXPECT_EQ(all[1].detail, "NeMo-Speech 1.0.0; модель 541d1f99c6b0 готова");
                break;
            }
            case Outcome::mismatch:
                EXPECT_EQ(message_of(run),
                          "The selected Parakeet model path does not match the verified pinned NeMo-Speech installation.")
                    << c.name;
                break;
            case Outcome::unverified_path:
                try {
                    run();
                    ADD_FAILURE() << c.name;
                } catch (const acquisition::ParakeetInstallError&) {
                    ADD_FAILURE() << c.name << ": the installer ran";
                } catch (const std::runtime_error& error) {
                    EXPECT_STREQ(error.what(),
                                 "An unverified Parakeet model_path cannot replace the pinned atomic installation.");
                    EXPECT_THROW(std::rethrow_if_nested(error), acquisition::ParakeetRuntimeUnavailable);
                }
                break;
            case Outcome::installer_ran: {
                // The installer runs up to the source build, which stops before it fetches
                // anything when git is not on the search path.
                const support::ScopedEnv no_programs("PATH", (root / "no-programs").string());
                EXPECT_EQ(message_of(run), "Cannot build the pinned NeMo-Speech.cpp runtime: git is missing") << c.name;
                break;
            }
        }
        const auto all = events();
        ASSERT_FALSE(all.empty()) << c.name;
        EXPECT_EQ(all.front().model_size, "parakeet");
        EXPECT_EQ(all.front().stage, "checking");
        EXPECT_EQ(all.front().detail, "Проверка NeMo-Speech и Parakeet TDT v3 Q8");
        if (c.outcome != Outcome::ready) {
            EXPECT_EQ(all.size(), 1u) << c.name;
        }
    }
    EXPECT_TRUE(engine_.builds().empty());
    EXPECT_FALSE(slot_.key().has_value());
}

// The process's engine with the generated test model: the slot's model takes a recording's file,
// which the engine's own model refuses, because loading wraps it in the bundled ffmpeg decoder.
TEST_F(ModelLoading, TheRealEngineLoadsOnceAndDecodesFilesThroughFfmpeg) {
    const ModelLoadingContext real{.slot = &slot_, .engine = nullptr};
    const fs::path model_file = recognition::testing::test_whisper_model("f16");
    const auto model = load_model({.model_size = "tiny"}, model_file, real);
    EXPECT_EQ(load_model({.model_size = "tiny"}, std::nullopt, real), model);

    const fs::path wav = recognition::testing::spoken_wav(recognition::testing::SHORT_SPEECH);
    const WhisperTranscription result = model->transcribe(wav, recognition::testing::program_options(false));
    EXPECT_FALSE(result.segments.empty());
    EXPECT_GT(result.info.duration, 1.0);
}

}  // namespace
}  // namespace tindrel::recognition
