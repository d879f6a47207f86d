// The recognition engine's checks against the real whisper.cpp: the engine, its decoding guard
// (with the generated test model: after the packaged check, files still recognise through ffmpeg
// and in-process decoding is refused), and where the CUDA check finds its cuBLAS.
#include "selftest/internal/engine_probes.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "core/environment.h"
#include "recognition/bundled_ffmpeg_model.h"
#include "recognition/whisper_engine.h"
#include "selftest/self_test.h"
#include "support/temp_dir.h"
#include "whisper_test_support.h"

namespace tindrel::selftest {
namespace {
namespace fs = std::filesystem;

// Starts each expected detail below. The version is read from the engine, so a new engine release
// needs no change here.
const std::string ENGINE = std::string("whisper.cpp ") + recognition::whisper_engine_version();

TEST(EngineChecks, NameTheEngineItsVersionAndWhatItSees) {
    EXPECT_NE(recognition::whisper_engine_version(), "unknown");
    // No CUDA device on this machine (nor a CUDA backend in its ggml).
    EXPECT_EQ(internal::engine_probe(), ENGINE + ", CUDA devices=0");
    // The guard belongs to the whole process and another test may have installed it already.
    // Comparing before and after therefore holds in any test order, where expecting false would
    // not.
    const bool guarded = recognition::frozen_av_stub_active();
    EXPECT_EQ(internal::whisper_runtime_probe(false), ENGINE + ", decoder=source runtime");
    EXPECT_EQ(recognition::frozen_av_stub_active(), guarded) << "a development run installs no guard";
}

TEST(EngineChecks, ThePackagedCheckLeavesFilesToTheShippedFfmpegOnly) {
    namespace rt = recognition::testing;
    // Asking for the packaged check has a lasting effect: it installs the guard, which is still
    // active when the probe has returned and which this test does not remove.
    EXPECT_EQ(internal::whisper_runtime_probe(true), ENGINE + ", decoder=shipped FFmpeg with in-memory float32 PCM");
    EXPECT_TRUE(recognition::frozen_av_stub_active());
    EXPECT_EQ(internal::whisper_runtime_probe(true), ENGINE + ", decoder=shipped FFmpeg with in-memory float32 PCM")
        << "a second run finds the guard in force";

    // The shipped ffmpeg: a copy inside the installation, as a packaged build holds it.
    tindrel::testing::TempDir installation;
    // The test needs an ffmpeg on this machine to play the shipped one, and stops here without it.
    const auto system_ffmpeg = core::bundled_tool_path("ffmpeg");
    ASSERT_TRUE(system_ffmpeg.has_value());
    fs::create_directories(installation / "bin");
    // The path is resolved first, so the program itself is copied even where the system's ffmpeg
    // is a link.
    fs::copy_file(fs::canonical(*system_ffmpeg), installation / "bin" / "ffmpeg");
    recognition::VerifiedFfmpegSearch search = recognition::verified_ffmpeg_search();
    // From the default search only these fields are changed: it acts as a packaged build whose
    // bundle and resources both lie in the temporary installation, where the copy in bin is found.
    search.frozen = true;
    search.bundle_root = installation.path();
    search.tools.resource_root = installation.path();

    const std::shared_ptr<recognition::WhisperModel> model = recognition::whisper_engine().build_model(
        recognition::WhisperModelSpec{.model_path = rt::test_whisper_model("f16")});
    // The decoder refers to search, so search has to live as long as wrapped. The wrapper shares
    // the same model that is called directly further down, which makes the decoder the only
    // difference between the two calls.
    recognition::BundledFfmpegWhisperModel wrapped(
        model, [&search](const fs::path& audio) { return recognition::decode_audio_with_verified_ffmpeg(audio, search); });
    const fs::path& speech = rt::spoken_wav(rt::SHORT_SPEECH);
    const recognition::WhisperTranscription transcription = wrapped.transcribe(speech, rt::program_options(false));
    // A duration above 2 seconds shows that the speech was really decoded by the copied ffmpeg
    // while the guard was active.
    EXPECT_GT(transcription.info.duration, 2.0);

    try {
        // The same file and options, but given straight to the engine, which would have to decode
        // the file in process; the guard must refuse with its own message.
        model->transcribe(speech, rt::program_options(false));
        ADD_FAILURE() << "the engine decoded a file in process";
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what()), recognition::FROZEN_AV_STUB_MESSAGE);
    }
}

TEST(CudaCheck, LoadsTheCublasOfThePlatform) {
    tindrel::testing::TempDir cuda;
    // One CUDA folder with a bin folder inside and one without, since the Windows case depends on
    // whether that folder exists.
    fs::create_directories(cuda / "with-bin" / "bin");
    fs::create_directories(cuda / "without-bin");
    // Linux gives the bare library name whether or not CUDA_PATH is set. Windows adds a search
    // folder only when CUDA_PATH has a bin folder, so a path without one, an empty value and an
    // unset variable all give the DLL name alone. Other platforms have nothing to load, even with
    // a usable path.
    const struct {
        const char* platform;
        std::optional<std::string> cuda_path;
        internal::CublasLoad load;
    } cases[] = {
        {"linux", std::nullopt, {"libcublas.so.12"}},
        {"linux", (cuda / "with-bin").string(), {"libcublas.so.12"}},
        {"win32", (cuda / "with-bin").string(), {"cublas64_12.dll", cuda / "with-bin" / "bin"}},
        {"win32", (cuda / "without-bin").string(), {"cublas64_12.dll"}},
        {"win32", std::string(), {"cublas64_12.dll"}},
        {"win32", std::nullopt, {"cublas64_12.dll"}},
        {"darwin", (cuda / "with-bin").string(), {"not applicable"}},
        {"freebsd", std::nullopt, {"not applicable"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.platform) + " " + c.cuda_path.value_or("(unset)"));
        core::MapEnvironment environment;
        // Sets the variable only when the case has a value, which keeps unset and set but empty as
        // two separate cases.
        if (c.cuda_path) environment.set("CUDA_PATH", *c.cuda_path);
        const internal::CublasLoad load = internal::cublas_load_for(c.platform, environment, 12);
        EXPECT_EQ(load, c.load);
        // The load must survive being written to JSON and read back unchanged, with and without a
        // search folder.
        EXPECT_EQ(internal::cublas_load_from_json(internal::cublas_load_to_json(load)), load);
    }
    // The number passed in becomes part of the library's name: 12 gave libcublas.so.12 above, and
    // 13 gives libcublas.so.13.
    EXPECT_EQ(internal::cublas_load_for("linux", core::MapEnvironment{}, 13).library, "libcublas.so.13");
}

TEST(CudaCheck, AWorkerAnswersWithTheLoadersWordsOrTheDevicesItSees) {
    // Three outcomes: nothing to load, a library the loader cannot find, and one that loads from a
    // full path. Finding no CUDA device is not a failure, but failing to load the named library
    // is.
    const struct {
        internal::CublasLoad load;
        bool success;
        std::string detail;
    } cases[] = {
        {{"not applicable"}, true, "cuBLAS=not applicable, no visible NVIDIA CUDA device; CPU fallback remains available"},
        {{"libcublas.so.12"}, false, "SelfTestError: libcublas.so.12: cannot open shared object file"},
        {{std::string(TINDREL_CUBLAS_STAND_IN_DIR) + "/libcublas.so.12"}, true,
         "cuBLAS=" + std::string(TINDREL_CUBLAS_STAND_IN_DIR) +
             "/libcublas.so.12, no visible NVIDIA CUDA device; CPU fallback remains available"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.load.library);
        const SelfTestCheck check =
            run_check("ctranslate2_cuda_runtime", [&] { return internal::cuda_runtime_check(c.load, std::nullopt); }, false);
        EXPECT_EQ(check.success, c.success) << check.detail;
        // Compares only the start of the detail, because the system's loader adds its own words
        // after the expected text.
        EXPECT_EQ(check.detail.rfind(c.detail, 0), 0u) << check.detail;
    }
}

}  // namespace
}  // namespace tindrel::selftest
