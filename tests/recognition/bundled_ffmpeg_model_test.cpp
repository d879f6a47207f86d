// The decoder guard: every file goes through the verified ffmpeg (real, or a fake program on the
// search path that misbehaves on purpose), and only samples reach the Whisper model.

#include "recognition/bundled_ffmpeg_model.h"

#include <sys/stat.h>

#include <cmath>
#include <cstring>
#include <stdexcept>

#include <gtest/gtest.h>

#include "core/child_process.h"
#include "support/files.h"
#include "support/processes.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/working_folder.h"
#include "whisper_test_support.h"

namespace tindrel::recognition {
namespace {
namespace fs = std::filesystem;
using tindrel::testing::read_file;
using tindrel::testing::write_file;

// Only std::runtime_error is caught, so a std::invalid_argument escapes and fails the test on its
// own. An action that throws nothing gives "(no error)", which then fails the caller's comparison
// with readable text.
std::string error_of(const std::function<void()>& action) {
    try {
        action();
    } catch (const std::runtime_error& error) {
        return error.what();
    }
    return "(no error)";
}

// The body runs under /bin/sh, and mode 0755 lets the file be executed directly. Writing to an
// existing path replaces the earlier script, which is how one test runs several fakes in turn.
void make_program(const fs::path& path, const std::string& script) {
    write_file(path, "#!/bin/sh\n" + script + "\n");
    ::chmod(path.c_str(), 0755);
}

// Copies the host's own float layout, four bytes a sample, so the result equals f32le on a
// little-endian host.
std::string floats_as_bytes(const std::vector<float>& samples) {
    std::string bytes(samples.size() * 4, '\0');
    std::memcpy(bytes.data(), samples.data(), bytes.size());
    return bytes;
}

double rms(const std::vector<float>& samples) {
    double sum = 0.0;
    for (const float s : samples) sum += static_cast<double>(s) * s;
    return samples.empty() ? 0.0 : std::sqrt(sum / static_cast<double>(samples.size()));
}

// A folder for the fake program, its search, and a real input file.
class FfmpegGuard : public ::testing::Test {
protected:
    // Each place the search looks is inside the temporary folder, so an ffmpeg installed on the
    // machine is not found unless a test points search_path at /usr/bin. The input merely has to
    // exist here: the fake programs do not read it, so its text need not be audio.
    FfmpegGuard() {
        search_.bundle_root = dir_ / "bundle";
        search_.tools.resource_root = dir_ / "bundle";
        search_.tools.executable_dir = dir_ / "bundle";
        search_.tools.search_path = (dir_ / "path").string();
        write_file(input_, "RIFF, or so");
    }
    // A fake ffmpeg on the search path running `script`.
    void fake_ffmpeg(const std::string& script) { make_program(dir_ / "path" / "ffmpeg", script); }
    std::vector<float> decode() { return decode_audio_with_verified_ffmpeg(input_, search_); }

    // The order matters: input_ is built from dir_, so dir_ has to be declared before it.
    tindrel::testing::TempDir dir_;
    fs::path input_ = dir_ / "input.wav";
    VerifiedFfmpegSearch search_;
};

// Checks a real decode against sox as an independent measure of the recording's length, then
// checks level and range. The sample count divided by 16000 matches the seconds only if the 22,050
// Hz input was really resampled.
TEST_F(FfmpegGuard, ARealRecordingBecomesMono16kHzSamples) {
    search_.tools.search_path = "/usr/bin";                            // the real ffmpeg
    const fs::path& wav = testing::spoken_wav(testing::SHORT_SPEECH);  // espeak-ng: 22,050 Hz
    const auto samples = decode_audio_with_verified_ffmpeg(wav, search_);
    core::SpawnOptions soxi;
    // With --i, sox describes the file instead of converting it, and -D prints just the duration
    // in seconds, which std::stod can read.
    soxi.argv = {"sox", "--i", "-D", wav.string()};
    const auto sox = core::run_process(soxi);
    ASSERT_TRUE(sox.status.success()) << sox.stderr_text;
    const double seconds = std::stod(sox.stdout_text);
    ASSERT_GT(seconds, 2.0);
    // A tolerance of 0.01 s is 160 samples, room for rounding at the ends of the resampled signal.
    EXPECT_NEAR(static_cast<double>(samples.size()) / 16000.0, seconds, 0.01);
    EXPECT_GT(rms(samples), 0.01);
    // ASSERT_TRUE leaves the test at the first bad sample instead of reporting thousands of them.
    for (const float s : samples) ASSERT_TRUE(std::isfinite(s) && std::fabs(s) <= 1.0f);
    EXPECT_EQ(decode_audio_with_bundled_ffmpeg(wav), samples);  // the process's own search finds it too
}

// The two streams differ in loudness, so the level shows which one was decoded: the tone gives an
// rms near 0.088, silence gives 0. The tone is also stereo at 44.1 kHz, so both the downmix and
// the resampling are exercised.
TEST_F(FfmpegGuard, OnlyTheFirstAudioStreamIsDecoded) {
    search_.tools.search_path = "/usr/bin";
    const fs::path media = dir_ / "two streams.mkv";
    // Stream 0: a 440 Hz tone in stereo at 44.1 kHz; stream 1: silence.
    tindrel::testing::run_tool(
        {"ffmpeg", "-nostdin",  "-loglevel",   "error",
         "-f",     "lavfi",     "-i",          "sine=frequency=440:sample_rate=44100:duration=1",
         "-f",     "lavfi",     "-i",          "anullsrc=r=8000:cl=mono",
         "-t",     "1",         "-map",        "0:a",
         "-map",   "1:a",       "-ac:a:0",     "2",
         "-c:a",   "pcm_s16le", media.string()});
    const auto samples = decode_audio_with_verified_ffmpeg(media, search_);
    // One second at 16 kHz is 16000 samples; the slack of 400 is 25 ms.
    EXPECT_NEAR(static_cast<double>(samples.size()), 16000.0, 400.0);
    EXPECT_NEAR(rms(samples), 0.125 / std::sqrt(2.0), 0.02);  // lavfi's sine has amplitude 1/8
}

// Covers two inputs that yield no audio and one that is damaged but still usable. The first two
// must fail with ffmpeg's own explanation, the third must give the samples it has.
TEST_F(FfmpegGuard, FilesFfmpegCannotReadFailWithItsReason) {
    search_.tools.search_path = "/usr/bin";
    const std::string wav = read_file(testing::spoken_wav(testing::SHORT_SPEECH));
    struct Case {
        std::string name;
        std::string bytes;
    };
    // Thirty bytes end inside the WAV header, before any sample, so ffmpeg has no audio to return.
    for (const Case& c :
         std::vector<Case>{{"text.wav", "this is no audio at all"}, {"cut.wav", wav.substr(0, 30)}}) {
        write_file(dir_ / c.name, c.bytes);
        const std::string error =
            error_of([&] { decode_audio_with_verified_ffmpeg(dir_ / c.name, search_); });
        // rfind with position 0 is a starts-with test. The size check after it demands that some
        // reason follows the prefix, without fixing ffmpeg's wording.
        EXPECT_EQ(error.rfind("Verified FFmpeg could not decode the Whisper input: ", 0), 0u) << error;
        EXPECT_GT(error.size(), std::strlen("Verified FFmpeg could not decode the Whisper input: ")) << error;
    }
    // Cut inside the samples: what is there is decoded.
    write_file(dir_ / "half.wav", wav.substr(0, wav.size() / 2));
    // The header still announces the full length, yet the shortened data must not be an error. The
    // count may differ from half by 1000 samples, about 63 ms, since the cut is by bytes of the
    // whole file, header included.
    const auto half = decode_audio_with_verified_ffmpeg(dir_ / "half.wav", search_);
    const auto whole = decode_audio_with_verified_ffmpeg(testing::spoken_wav(testing::SHORT_SPEECH), search_);
    EXPECT_NEAR(static_cast<double>(half.size()), static_cast<double>(whole.size()) / 2.0, 1000.0);
}

TEST_F(FfmpegGuard, AMissingInputIsNamedBeforeFfmpegIsLookedFor) {
    // No ffmpeg anywhere: the missing input is still what the error says.
    search_.tools.search_path = "";
    // A folder with an audio-like name counts as missing too: the path has to lead to a file, not
    // merely exist.
    fs::create_directories(dir_ / "a folder.wav");
    for (const fs::path& input :
         {dir_ / "nothing.wav", dir_ / "a folder.wav", fs::path("relative/none.wav")}) {
        EXPECT_EQ(error_of([&] { decode_audio_with_verified_ffmpeg(input, search_); }),
                  "Whisper audio input is missing: " + input.string());
    }
    // input_ exists, so the same search now gets past the input check and fails on the program
    // instead.
    EXPECT_EQ(error_of([&] { decode(); }), "The verified FFmpeg decoder was not found.");
}

// The fake writes its arguments to a file, one per line, and prints nothing, so a successful run
// with no output must decode to an empty vector. Comparing the whole list pins the order as well
// as the values.
TEST_F(FfmpegGuard, TheArgumentsNeverLetTheNameBeReadAsAnOption) {
    fake_ffmpeg("for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"" + (dir_ / "args").string() + "\"");
    // The names are relative, so the working folder has to be the one that holds them.
    const tindrel::testing::ScopedWorkingFolder inside(dir_.path());
    for (const std::string name : {"-i.wav", "http:x.wav", "pipe:1"}) {
        write_file(dir_ / name, "audio");
        EXPECT_TRUE(decode_audio_with_verified_ffmpeg(name, search_).empty());
        // The name arrives as an absolute path behind "file:". Without that, "-i.wav" could be
        // taken for an option and "http:x.wav" or "pipe:1" for a protocol. fs::current_path()
        // supplies the folder as the system reports it, which can differ from dir_ where a link is
        // involved.
        const std::string expected =
            "-nostdin\n-hide_banner\n-loglevel\nerror\n-i\nfile:" + (fs::current_path() / name).string() +
            "\n-map\n0:a:0\n-vn\n-sn\n-dn\n-ac\n1\n-ar\n16000\n-f\nf32le\n-acodec\n"
            "pcm_f32le\npipe:1\n";
        EXPECT_EQ(read_file(dir_ / "args"), expected) << name;
    }
}

TEST_F(FfmpegGuard, WhatFfmpegWritesIsReadAsLittleEndianFloats) {
    // More than one piece of the reader (1 MiB), and not a whole number of them.
    std::vector<float> expected(300'000);
    // A ramp that repeats after 2000 samples: index 0 gives -1.0, 1000 gives 0.0 and 1999 gives
    // 0.999. The 300,000 floats make 1,200,000 bytes, more than the 1,048,576 of one piece, so a
    // lost or swapped byte at the join would show.
    for (std::size_t i = 0; i < expected.size(); ++i)
        expected[i] = static_cast<float>(i % 2000) / 1000.0f - 1.0f;
    expected[7] = -0.5f;
    write_file(dir_ / "output.f32", floats_as_bytes(expected));
    // Text on the error output with exit status 0 is no failure, and it must not mix with the
    // samples.
    fake_ffmpeg("cat \"" + (dir_ / "output.f32").string() + "\"; echo 'a warning' >&2");
    EXPECT_EQ(decode(), expected);
    // Spelled out in octal so the byte order is fixed whatever the host: 00 00 80 3F is
    // 0x3F800000, or 1.0f, and 00 00 00 BF is 0xBF000000, or -0.5f.
    fake_ffmpeg("printf '\\000\\000\\200\\077\\000\\000\\000\\277'");  // 1.0f and -0.5f
    EXPECT_EQ(decode(), (std::vector<float>{1.0f, -0.5f}));
}

// The exit status is judged before the output: the killed program wrote four bytes, a whole float,
// and still counts as failed. With status 0 the length must divide by four, so five bytes or three
// are a truncated stream.
TEST_F(FfmpegGuard, FfmpegFailuresBecomeTheirMessages) {
    struct Case {
        std::string script;
        std::string error;
    };
    // The reason is trimmed, and one that is blank afterwards is left out together with its colon.
    // A byte that is not valid UTF-8, here 0xFF, becomes U+FFFD, whose encoding is EF BF BD.
    const std::vector<Case> cases = {
        {"exit 1", "Verified FFmpeg could not decode the Whisper input."},
        {"printf '  \\n' >&2; exit 1", "Verified FFmpeg could not decode the Whisper input."},
        {"printf '  Invalid data found\\n\\n' >&2; exit 69",
         "Verified FFmpeg could not decode the Whisper input: Invalid data found"},
        {"printf 'bad \\377 byte' >&2; exit 1",
         "Verified FFmpeg could not decode the Whisper input: bad \xEF\xBF\xBD byte"},
        {"printf 'abcd'; kill -9 $$", "Verified FFmpeg could not decode the Whisper input."},
        {"printf 'abcde'", "Verified FFmpeg returned a truncated float32 PCM stream."},
        {"printf 'abc'; exit 0", "Verified FFmpeg returned a truncated float32 PCM stream."},
    };
    for (const Case& c : cases) {
        fake_ffmpeg(c.script);
        EXPECT_EQ(error_of([&] { decode(); }), c.error) << c.script;
    }
}

TEST_F(FfmpegGuard, AProgramThatCannotStartIsReported) {
    // The bundle's folders take a regular file without asking whether it may run.
    write_file(dir_ / "bundle" / "bin" / "ffmpeg", "not a program");
    ::chmod((dir_ / "bundle" / "bin" / "ffmpeg").c_str(), 0644);
    // The file is found but has no execute permission, so the failure comes from starting it and
    // gets a message different from "not found" or "could not decode".
    const std::string error = error_of([&] { decode(); });
    EXPECT_EQ(error.rfind("Could not start the verified FFmpeg decoder: ", 0), 0u) << error;
    EXPECT_GT(error.size(), std::strlen("Could not start the verified FFmpeg decoder: "));
}

TEST_F(FfmpegGuard, APackagedBuildTakesOnlyTheBundledFfmpeg) {
    search_.frozen = true;
    fake_ffmpeg("printf 'abcd'");
    // Resolved first, because the error message and the located path show canonical paths, while
    // the temporary folder itself may be reached through a link.
    const fs::path root = fs::canonical(dir_.path()) / "bundle";
    fs::create_directories(root);
    const std::string outside =
        "Frozen releases may only decode Whisper input with the bundled FFmpeg under " + root.string() +
        "; found " + (fs::canonical(dir_.path()) / "path" / "ffmpeg").string() + ".";
    EXPECT_EQ(error_of([&] { decode(); }), outside);

    // A link inside the bundle counts where it points.
    fs::create_directories(root / "bin");
    fs::create_symlink(dir_ / "path" / "ffmpeg", root / "bin" / "ffmpeg");
    EXPECT_EQ(error_of([&] { decode(); }), outside);

    // The link has to go before the program is written; otherwise the write would follow it and
    // replace the outside ffmpeg.
    fs::remove(root / "bin" / "ffmpeg");
    make_program(root / "bin" / "ffmpeg", "printf 'abcd'");
    // The four bytes of "abcd" make exactly one float, so a size of 1 shows that the program ran
    // and its output was taken.
    EXPECT_EQ(decode().size(), 1u);
    EXPECT_EQ(locate_verified_ffmpeg(search_), root / "bin" / "ffmpeg");

    // The root is resolved too: a bundle reached through a link still holds its own program.
    fs::create_directory_symlink(root, dir_ / "linked-bundle");
    search_.bundle_root = dir_ / "linked-bundle";
    search_.tools.resource_root = dir_ / "linked-bundle";
    EXPECT_EQ(decode().size(), 1u);

    // A development run takes any ffmpeg it finds.
    fs::remove(root / "bin" / "ffmpeg");
    // Without the bundled program the search falls back to the one on the path, which is refused
    // again while frozen is set. Clearing that flag alone makes the same program acceptable.
    EXPECT_EQ(error_of([&] { decode(); }).rfind("Frozen releases", 0), 0u);
    search_.frozen = false;
    EXPECT_EQ(decode().size(), 1u);
    EXPECT_EQ(locate_verified_ffmpeg(search_), fs::canonical(dir_.path()) / "path" / "ffmpeg");
}

// The install call returns true just when it newly registers the placeholder. A later call with
// false neither removes it nor reports an error.
TEST(InProcessDecoderSlot, ThePlaceholderIsRegisteredOnlyInPackagedBuilds) {
    InProcessDecoderSlot slot;
    EXPECT_FALSE(slot.install_frozen_av_stub(false));
    EXPECT_FALSE(slot.frozen_av_stub_active());
    EXPECT_TRUE(slot.install_frozen_av_stub(true));
    EXPECT_TRUE(slot.frozen_av_stub_active());
    EXPECT_FALSE(slot.install_frozen_av_stub(true));  // twice is harmless
    EXPECT_FALSE(slot.install_frozen_av_stub(false));
    EXPECT_TRUE(slot.frozen_av_stub_active());
}

TEST(InProcessDecoderSlot, APackagedBuildRefusesARealDecoderLoadedFirst) {
    InProcessDecoderSlot slot;
    slot.register_real_library();
    EXPECT_FALSE(slot.install_frozen_av_stub(false));  // a development run does not look
    // If nothing were thrown, error_of would give "(no error)", which lacks the phrase, so the
    // check fails then too. The refusal must also leave the placeholder inactive.
    EXPECT_NE(error_of([&] { slot.install_frozen_av_stub(true); }).find("before the import guard"),
              std::string::npos);
    EXPECT_FALSE(slot.frozen_av_stub_active());
}

// Stands in for a loaded Whisper model, recording what it is given.
class RecordingModel final : public WhisperModel {
public:
    // The samples are copied into received because the span points at memory owned by the caller,
    // which for a decoded file may be gone once this returns. Reporting the sample count as the
    // duration makes the result depend on what was passed.
    WhisperTranscription transcribe(const WhisperInput& audio, const WhisperOptions& options,
                                    const WhisperAbortCheck& should_abort) override {
        inputs.push_back(audio);
        got_options = options;
        if (should_abort) aborted = should_abort();
        WhisperTranscription result;
        result.segments.push_back({.start = 1.0, .end = 2.0, .text = " answer"});
        result.info.language = "sv";
        if (const auto* samples = std::get_if<std::span<const float>>(&audio)) {
            result.info.duration = static_cast<double>(samples->size());
            received.assign(samples->begin(), samples->end());
        }
        return result;
    }

    // Spans stored here do not keep their samples alive. Read through them only while the caller's
    // buffer still exists; otherwise use received.
    std::vector<WhisperInput> inputs;
    std::vector<float> received;
    WhisperOptions got_options;
    bool aborted = false;
};

TEST(BundledFfmpegWhisperModel, FilesAreDecodedAndOnlySamplesReachTheModel) {
    auto inner = std::make_shared<RecordingModel>();
    std::vector<fs::path> decoded;
    // The injected decoder notes the path and returns fixed samples, so "-i.wav" need not exist
    // and no program is started.
    BundledFfmpegWhisperModel model(inner, [&](const fs::path& path) {
        decoded.push_back(path);
        return std::vector<float>{0.25f, -0.25f, 0.5f};
    });
    const WhisperOptions options{.beam_size = 2};
    const auto result = model.transcribe(fs::path("-i.wav"), options, [] { return true; });
    EXPECT_EQ(decoded, std::vector<fs::path>{"-i.wav"});
    ASSERT_EQ(inner->inputs.size(), 1u);
    // The model must be handed the span alternative even though the caller passed a path.
    EXPECT_TRUE(std::holds_alternative<std::span<const float>>(inner->inputs[0]));
    EXPECT_EQ(inner->received, (std::vector<float>{0.25f, -0.25f, 0.5f}));
    EXPECT_EQ(inner->got_options, options);
    EXPECT_TRUE(inner->aborted);  // the abort check reached the model
    EXPECT_EQ(result.segments, (std::vector<WhisperSegment>{{.start = 1.0, .end = 2.0, .text = " answer"}}));
    EXPECT_EQ(result.info.language, "sv");
    EXPECT_EQ(&model.delegate(), inner.get());
}

TEST(BundledFfmpegWhisperModel, SamplesPassUnchangedWithoutRunningFfmpeg) {
    auto inner = std::make_shared<RecordingModel>();
    // The default decoder, with an ffmpeg on the search path that leaves a mark when it runs.
    tindrel::testing::TempDir dir;
    make_program(dir / "ffmpeg", "touch \"" + (dir / "ran").string() + "\"");
    tindrel::testing::ScopedEnv path("PATH", dir.path().string());
    BundledFfmpegWhisperModel model(inner);
    const std::vector<float> samples = {0.1f, 0.2f};
    model.transcribe(std::span<const float>(samples), {});
    ASSERT_EQ(inner->inputs.size(), 1u);
    const auto passed = std::get<std::span<const float>>(inner->inputs[0]);
    EXPECT_EQ(passed.data(), samples.data());  // the caller's own buffer, not a copy
    EXPECT_EQ(passed.size(), samples.size());
    // No abort check was passed, so the recording model had nothing to call and the flag keeps its
    // initial value.
    EXPECT_FALSE(inner->aborted);
    EXPECT_FALSE(fs::exists(dir / "ran"));
}

// Uses the default decoder on a file that does not exist: the exception must pass through
// transcribe unchanged, with the inner model not called at all.
TEST(BundledFfmpegWhisperModel, ADecodeFailureNeverReachesTheModel) {
    auto inner = std::make_shared<RecordingModel>();
    BundledFfmpegWhisperModel model(inner);
    tindrel::testing::TempDir dir;
    EXPECT_EQ(error_of([&] { model.transcribe(dir / "none.wav", {}); }),
              "Whisper audio input is missing: " + (dir / "none.wav").string());
    EXPECT_TRUE(inner->inputs.empty());
    // A missing model or an empty decoder is refused at construction, not at the first
    // transcription. std::invalid_argument is not a std::runtime_error, so error_of could not
    // catch it here.
    EXPECT_THROW(BundledFfmpegWhisperModel(nullptr), std::invalid_argument);
    EXPECT_THROW(BundledFfmpegWhisperModel(inner, WhisperAudioDecoder{}), std::invalid_argument);
}

}  // namespace
}  // namespace tindrel::recognition
