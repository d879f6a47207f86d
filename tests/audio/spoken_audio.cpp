/*
 * Speaks one fixed sentence into a WAV file, has sox convert and trim it, and loads the raw
 * samples into memory. The buffer is a function-local static, so the tools run on the first
 * request and later callers share it; if making it throws, the next call tries again.
 */
#include "spoken_audio.h"

#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/processes.h"
#include "support/temp_dir.h"

namespace tindrel::audio::testing {

namespace {

using tindrel::testing::run_tool;

core::PcmBytes make_spoken_pcm() {
    tindrel::testing::TempDir folder;
    const auto wav = folder / "speech.wav";
    const auto raw = folder / "speech.raw";
    run_tool({"espeak-ng", "-v", "en", "-w", wav.string(),
              "The quick brown fox jumps over the lazy dog. Nothing that is said in a call may be lost."});
    run_tool({"sox", wav.string(), "-t", "raw", "-r", "16000", "-c", "1", "-b", "16", "-e", "signed-integer",
              "-L", raw.string(),
              // Trim the quiet ends, so the speech starts and ends where the samples do.
              "silence", "1", "0.01", "1%", "reverse", "silence", "1", "0.01", "1%", "reverse"});
    std::ifstream in(raw, std::ios::binary);
    core::PcmBytes pcm{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // One second is 16000 samples of 2 bytes, 32000 bytes. A raw file that cannot be opened reads
    // as empty and ends here too.
    if (pcm.size() < 16000 * 2)
        throw std::runtime_error("espeak-ng and sox made less than a second of speech");
    return pcm;
}

}  // namespace

const core::PcmBytes& spoken_pcm() {
    static const core::PcmBytes pcm = make_spoken_pcm();
    return pcm;
}

core::PcmBytes silent_pcm(double seconds) {
    // Whole samples are counted before doubling, so the size stays even: 0.5 s gives 8000 samples,
    // 16000 bytes.
    return core::PcmBytes(static_cast<std::size_t>(seconds * 16000) * 2, 0);
}

}  // namespace tindrel::audio::testing
