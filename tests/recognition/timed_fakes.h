#pragma once

// Helpers of the timed-word tests: a scripted Whisper model, real WAV files whose samples tell
// their frame position, and a private temporary folder to count the files a decode leaves.

#include <sndfile.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "recognition/whisper_engine.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace tindrel::recognition::testing {

WhisperWord word(const std::string& text, std::optional<double> start, std::optional<double> end);
// A segment whose text is its words' texts joined.
WhisperSegment segment(std::vector<WhisperWord> words);
WhisperSegment segment_without_words(const std::string& text);
WhisperTranscription reply(std::vector<WhisperSegment> segments, std::optional<std::string> language = std::nullopt,
                           std::optional<double> probability = std::nullopt);

// One call as the model saw it: the file (with its length in seconds when it is a readable WAV)
// and the options.
struct SeenCall {
    std::filesystem::path path;
    std::optional<double> file_seconds;
    WhisperOptions options;
};

// A model that answers each call with `script` (given the 0-based call number and the call).
class ScriptedWhisperModel : public WhisperModel {
public:
    using Script = std::function<WhisperTranscription(int call, const SeenCall& seen)>;
    explicit ScriptedWhisperModel(Script script) : script_(std::move(script)) {}
    // Answers every call with the same reply.
    explicit ScriptedWhisperModel(WhisperTranscription fixed);

    WhisperTranscription transcribe(const WhisperInput& audio, const WhisperOptions& options,
                                    const WhisperAbortCheck& should_abort = {}) override;

    std::vector<SeenCall> calls;

private:
    Script script_;
};

// A WAV whose sample at frame f (channel c) is sample_value(f, c), so every cut shows where it
// came from. `format` is a libsndfile WAV format, 16-bit PCM by default.
void write_position_wav(const std::filesystem::path& path, long long frames, int rate, int channels = 1,
                        int format = SF_FORMAT_WAV | SF_FORMAT_PCM_16);
int sample_value(long long frame, int channel);

struct WavContent {
    SF_INFO info{};
    std::vector<int> samples;  // interleaved, as libsndfile's 32-bit integers
};
WavContent read_wav(const std::filesystem::path& path);

// sample_value scaled as libsndfile reads 16-bit samples into 32-bit integers.
int read_sample_value(long long frame, int channel);

// A temporary folder that TMPDIR points at while the object lives.
class PrivateTemporaryFolder {
public:
    PrivateTemporaryFolder();
    const std::filesystem::path& path() const { return folder_.path(); }
    // Entries directly in the folder whose names start with `prefix`.
    int count(const std::string& prefix) const;

private:
    tindrel::testing::TempDir folder_;
    tindrel::testing::ScopedEnv tmpdir_;
};

}  // namespace tindrel::recognition::testing
