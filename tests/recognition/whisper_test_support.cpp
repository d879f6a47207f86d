/*
 * Runs external tools and the bundled decoder the first time a test asks for an input, then hands
 * out the stored result. The maps and the model are guarded by one non-recursive mutex, so a
 * function that needs another's result must fetch it before taking the lock. Entries are never
 * erased, which keeps the returned references good for later callers.
 */
#include "whisper_test_support.h"

#include <map>
#include <mutex>

#include "recognition/bundled_ffmpeg_model.h"
#include "support/processes.h"
#include "support/temp_dir.h"

namespace tindrel::recognition::testing {
namespace fs = std::filesystem;

namespace {

std::mutex& mutex() {
    static std::mutex instance;
    return instance;
}

const tindrel::testing::TempDir& folder() {
    static const tindrel::testing::TempDir instance;
    return instance;
}

}  // namespace

const fs::path& test_whisper_model(const std::string& ftype) {
    // A std::map keeps its nodes in place when others are added, so references returned after the
    // lock is released stay valid.
    static std::map<std::string, fs::path> made;
    std::lock_guard lock(mutex());
    auto found = made.find(ftype);
    if (found == made.end()) {
        const fs::path out = folder() / ("test-model-" + ftype + ".bin");
        const fs::path tool =
            fs::path(TINDREL_TEST_SOURCE_DIR).parent_path() / "tools" / "make-test-whisper-model";
        tindrel::testing::run_tool({"python3", tool.string(), out.string(), "--ftype", ftype});
        found = made.emplace(ftype, out).first;
    }
    return found->second;
}

std::shared_ptr<WhisperModel> shared_test_model() {
    static std::shared_ptr<WhisperModel> model;
    // Fetched before locking, because test_whisper_model takes the same mutex and would deadlock
    // under it.
    const fs::path path = test_whisper_model("f16");
    std::lock_guard lock(mutex());
    if (!model) model = whisper_engine().build_model(WhisperModelSpec{.model_path = path});
    return model;
}

const fs::path& spoken_wav(const std::string& text) {
    static std::map<std::string, fs::path> made;
    std::lock_guard lock(mutex());
    auto found = made.find(text);
    if (found == made.end()) {
        // Numbered by the entries so far, speech-0.wav first; since none is erased, no number
        // comes twice.
        const fs::path wav = folder() / ("speech-" + std::to_string(made.size()) + ".wav");
        tindrel::testing::run_tool({"espeak-ng", "-w", wav.string(), text});
        found = made.emplace(text, wav).first;
    }
    return found->second;
}

const std::vector<float>& spoken(const std::string& text) {
    static std::map<std::string, std::vector<float>> decoded;
    const fs::path& wav = spoken_wav(text);
    std::lock_guard lock(mutex());
    auto found = decoded.find(text);
    if (found == decoded.end()) found = decoded.emplace(text, decode_audio_with_bundled_ffmpeg(wav)).first;
    return found->second;
}

const std::vector<float>& long_speech() {
    static const std::vector<float> samples = [] {
        const std::vector<float>& piece = spoken(SHORT_SPEECH);
        std::vector<float> all;
        // Appends whole sentences until at least 560000 samples, so the result usually runs
        // somewhat past 35 seconds.
        while (all.size() < 35 * 16000) {
            all.insert(all.end(), piece.begin(), piece.end());
            all.insert(all.end(), 8000, 0.0f);  // half a second between sentences
        }
        return all;
    }();
    return samples;
}

WhisperOptions program_options(bool word_timestamps) {
    return WhisperOptions{.vad_filter = false,
                          .condition_on_previous_text = true,
                          .beam_size = 2,
                          .word_timestamps = word_timestamps,
                          .threads = 1};
}

}  // namespace tindrel::recognition::testing
