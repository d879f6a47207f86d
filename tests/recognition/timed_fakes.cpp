/*
 * Supplies canned Whisper replies, a model that plays them back, and WAV files in which a sample's
 * value tells its frame. A test writes a source with write_position_wav, lets the code under test
 * cut it, and compares what read_wav returns with read_sample_value. The scripted model records
 * each call before it answers, so calls that throw are counted too. Files are measured during the
 * call, because a window file may be gone once the decode returns.
 */
#include "timed_fakes.h"

#include <memory>
#include <stdexcept>

namespace tindrel::recognition::testing {

namespace fs = std::filesystem;

namespace {

// unique_ptr calls this only for a non-null handle, so a failed open is not closed, and a throw
// after a successful one still closes the file.
struct Closer {
    void operator()(SNDFILE* file) const { sf_close(file); }
};

}  // namespace

WhisperWord word(const std::string& text, std::optional<double> start, std::optional<double> end) {
    return WhisperWord{text, start, end};
}

WhisperSegment segment(std::vector<WhisperWord> words) {
    WhisperSegment made;
    // The text has to be joined before the words are moved away; " a" and " b" give " a b".
    for (const auto& w : words) made.text += w.word;
    made.words = std::move(words);
    return made;
}

WhisperSegment segment_without_words(const std::string& text) {
    WhisperSegment made;
    made.text = text;
    return made;
}

WhisperTranscription reply(std::vector<WhisperSegment> segments, std::optional<std::string> language,
                           std::optional<double> probability) {
    WhisperTranscription made;
    made.segments = std::move(segments);
    made.info.language = std::move(language);
    made.info.language_probability = probability;
    return made;
}

// The lambda keeps the reply and returns a copy per call, so later calls get it unchanged.
ScriptedWhisperModel::ScriptedWhisperModel(WhisperTranscription fixed)
    : script_([fixed = std::move(fixed)](int, const SeenCall&) { return fixed; }) {}

WhisperTranscription ScriptedWhisperModel::transcribe(const WhisperInput& audio, const WhisperOptions& options,
                                                      const WhisperAbortCheck&) {
    SeenCall seen;
    seen.options = options;
    if (const auto* path = std::get_if<fs::path>(&audio)) {
        seen.path = *path;
        SF_INFO info{};
        std::unique_ptr<SNDFILE, Closer> file(sf_open(path->c_str(), SFM_READ, &info));
        // The rate check avoids a division by zero; without a readable file the length stays
        // unset.
        if (file && info.samplerate > 0) seen.file_seconds = static_cast<double>(info.frames) / info.samplerate;
    }
    // Recording comes first: the size minus one is then the 0-based call number, and a script that
    // throws leaves its call in the list.
    calls.push_back(seen);
    return script_(static_cast<int>(calls.size()) - 1, seen);
}

// Runs from -15000 to 14999 on channel 0 and repeats after 30000 frames, so it fits 16 bits. Frame
// 16000 gives 1000; channel 1 is 100 higher.
int sample_value(long long frame, int channel) {
    return static_cast<int>(frame % 30000) + 100 * channel - 15000;
}

int read_sample_value(long long frame, int channel) {
    return sample_value(frame, channel) * 65536;
}

void write_position_wav(const fs::path& path, long long frames, int rate, int channels, int format) {
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = format;
    std::unique_ptr<SNDFILE, Closer> file(sf_open(path.c_str(), SFM_WRITE, &info));
    // There is no handle to ask after a failed open, so the null argument asks libsndfile for the
    // error of that open.
    if (!file) throw std::runtime_error("cannot write the test WAV " + path.string() + ": " + sf_strerror(nullptr));
    std::vector<short> samples;
    samples.reserve(static_cast<std::size_t>(frames * channels));
    for (long long f = 0; f < frames; ++f) {
        // Samples are interleaved, all channels of one frame before the next frame.
        for (int c = 0; c < channels; ++c) samples.push_back(static_cast<short>(sample_value(f, c)));
    }
    if (sf_writef_short(file.get(), samples.data(), frames) != frames) throw std::runtime_error("short test WAV");
}

WavContent read_wav(const fs::path& path) {
    WavContent content;
    std::unique_ptr<SNDFILE, Closer> file(sf_open(path.c_str(), SFM_READ, &content.info));
    if (!file) throw std::runtime_error("cannot read the WAV " + path.string() + ": " + sf_strerror(nullptr));
    content.samples.resize(static_cast<std::size_t>(content.info.frames * content.info.channels));
    sf_readf_int(file.get(), content.samples.data(), content.info.frames);
    return content;
}

// folder_ is declared before tmpdir_, so its path exists when the variable is set, and it outlives
// the variable's guard on destruction.
PrivateTemporaryFolder::PrivateTemporaryFolder() : tmpdir_("TMPDIR", folder_.path().string()) {}

int PrivateTemporaryFolder::count(const std::string& prefix) const {
    int found = 0;
    for (const auto& entry : fs::directory_iterator(folder_.path())) {
        if (entry.path().filename().string().starts_with(prefix)) ++found;
    }
    return found;
}

}  // namespace tindrel::recognition::testing
