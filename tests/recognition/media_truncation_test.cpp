// A media file that ends before the length it states imports in part: the file's result says so,
// naming both lengths, since FFmpeg itself reports success.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "core/child_process.h"
#include "media_fixtures.h"
#include "recognition/media/extraction_check.h"
#include "recognition/media/media_analysis.h"
#include "support/scoped_env.h"

namespace tindrel::recognition {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// The first `share` of the file's bytes, as a copy or download cut short leaves it.
fs::path cut_copy(const fs::path& whole, const fs::path& cut, double share) {
    const auto size = fs::file_size(whole);
    std::ifstream in(whole, std::ios::binary);
    std::string bytes(static_cast<std::size_t>(static_cast<double>(size) * share), '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    std::ofstream(cut, std::ios::binary) << bytes;
    return cut;
}

void run_ffmpeg(const std::vector<std::string>& arguments) {
    core::SpawnOptions spawn;
    spawn.argv = {"ffmpeg", "-nostdin", "-y", "-hide_banner", "-loglevel", "error"};
    spawn.argv.insert(spawn.argv.end(), arguments.begin(), arguments.end());
    const core::RunResult result = core::run_process(spawn);
    ASSERT_TRUE(result.status.success()) << result.stderr_text;
}

TEST(TruncatedExtraction, IsReportedWhenShortByMoreThanOneSecondAndTwoPercent) {
    const struct {
        double extracted;
        std::optional<double> stated;
        bool reported;
    } cases[] = {
        {8.85, 19.16, true},        {58.7, 60.0, true},   // 1.3 s and 2.2 % short
        {98.5, 100.0, false},                             // 1.5 s but 1.5 %
        {9.1, 10.0, false},                               // 9 % but 0.9 s
        {10.0, 10.0, false},        {12.0, 10.0, false},  // whole, or longer than stated
        {3.0, std::nullopt, false},                       // no stated length: nothing to compare
    };
    for (const auto& c : cases) {
        const auto warning = truncated_extraction_warning("calls/a.mkv", c.extracted, c.stated);
        EXPECT_EQ(warning.has_value(), c.reported) << c.extracted << " of " << c.stated.value_or(0.0);
    }
    EXPECT_EQ(truncated_extraction_warning("calls/a.mkv", 8.85, 19.16),
              "calls/a.mkv: извлечено только 8.85 с звука из 19.16 с, указанных в файле; файл, вероятно, "
              "обрезан или повреждён");
}

TEST(TruncatedExtraction, TheStreamsOwnLengthGoesBeforeTheContainers) {
    const struct {
        const char* json;
        std::optional<double> seconds;
    } cases[] = {
        {R"({"streams":[{"duration":"12.5"}],"format":{"duration":"20.0"}})", 12.5},
        {R"({"streams":[{"tags":{"DURATION":"00:00:19.160000000"}}],"format":{"duration":"8.0"}})", 19.16},
        {R"({"streams":[{"duration":"N/A","tags":{"DURATION":"1:02:03.5"}}]})", 3723.5},
        {R"({"streams":[{}],"format":{"duration":"17.4"}})", 17.4},
        {R"({"streams":[],"format":{"duration":"0"}})", std::nullopt},
        {R"({"streams":[{"tags":{"DURATION":"garbage"}}]})", std::nullopt},
        {"not json", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(stated_duration_from_ffprobe_json(c.json), c.seconds) << c.json;
}

TEST(TruncatedExtraction, ACutMatroskaFileAndAWavWithALyingHeaderSayTheyImportedInPart) {
    const testing::MediaEnvironment env;
    const fs::path folder = env.temp_folder();
    // About three minutes of speech, made by ffmpeg, then cut short.
    const fs::path whole_mkv = folder / "whole.mkv";
    run_ffmpeg({"-i", env.media().long_speech_ogg.string(), "-c:a", "flac", whole_mkv.string()});
    // Its header (the sample count of its fact chunk) keeps promising the whole length once cut.
    const fs::path whole_wav = folder / "whole.wav";
    run_ffmpeg({"-i", env.media().long_speech_ogg.string(), "-c:a", "adpcm_ms", "-ar", "16000", "-ac", "1",
                whole_wav.string()});
    const fs::path cut_mkv = cut_copy(whole_mkv, folder / "cut.mkv", 0.5);
    const fs::path cut_wav = cut_copy(whole_wav, folder / "cut.wav", 0.5);

    for (const fs::path& file : {whole_mkv, whole_wav, cut_mkv, cut_wav}) {
        SCOPED_TRACE(file.filename().string());
        const MediaAnalysisRequest request{.media_path = file,
                                           .relative_path = "calls/" + file.filename().string(),
                                           .diarization_backend = "legacy"};
        const MediaFileAnalysis analysis = analyze_media_file(request);
        EXPECT_NE(analysis.diarization_backend, "failed");
        if (analysis.temporary_audio_path) fs::remove(*analysis.temporary_audio_path);
        const bool cut = file.stem() == "cut";
        ASSERT_EQ(analysis.warnings.size(), cut ? 1U : 0U);
        if (!cut) continue;
        const std::optional<double> stated = probe_planned_stream_duration_seconds(file, {});
        ASSERT_TRUE(stated);
        EXPECT_GT(*stated - analysis.duration_seconds, 60.0);
        EXPECT_THAT(analysis.warnings[0], HasSubstr(request.relative_path + ": извлечено только "));
        char extracted[32];
        char whole[32];
        std::snprintf(extracted, sizeof extracted, "%.2f с звука из ", analysis.duration_seconds);
        std::snprintf(whole, sizeof whole, "%.2f с, указанных", *stated);
        EXPECT_THAT(analysis.warnings[0], HasSubstr(extracted));
        EXPECT_THAT(analysis.warnings[0], HasSubstr(whole));
    }
}

}  // namespace
}  // namespace tindrel::recognition
