#pragma once

// Media files for the media import tests, made by espeak-ng and ffmpeg once for all test
// processes in a folder of the build tree beside the test program (a changed recipe makes a new
// one): two voices in the common containers, a container with a video and two titled audio
// streams, a stereo file with one voice per channel, a video without audio, silence and a longer
// recording; apart from them a 20-minute meeting. Tests only read them.

#include <filesystem>
#include <optional>
#include <string>

#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/test_log.h"

namespace tindrel::recognition::testing {

struct MediaSet {
    std::filesystem::path folder;
    // Voice A for about 3 s, 1 s of silence, voice B for about 3 s; 16 kHz mono PCM.
    std::filesystem::path speech_wav;
    std::filesystem::path speech_mp3;
    std::filesystem::path speech_m4a;   // AAC
    std::filesystem::path speech_ogg;   // Opus
    std::filesystem::path speech_flac;
    // Stream 0 video; stream 1 audio "Main" (eng, the speech, not default); stream 2 audio
    // "Commentary" (rus, a 2 s stereo tone, default).
    std::filesystem::path two_streams_mkv;
    // Left: voice A from 0 s; right: voice B from 4.5 s; 9 s long.
    std::filesystem::path stereo_flac;
    std::filesystem::path video_only_mp4;
    std::filesystem::path silence_wav;
    // The speech over and over for about three minutes.
    std::filesystem::path long_speech_ogg;
    // An empty file and a text file named .mp3, the MP3 named .wav, and the first halves of the
    // M4A (which leaves nothing playable) and of the MP3 (whose half plays).
    std::filesystem::path empty_mp3;
    std::filesystem::path text_mp3;
    std::filesystem::path mp3_named_wav;
    std::filesystem::path cut_m4a;
    std::filesystem::path cut_mp3;
};

const MediaSet& media_set();

// Two voices taking turns of one or two sentences for 20 minutes (the benchmarks' long recording
// of tools/make-long-media), 16 kHz mono Opus; made once, apart from the set, on first use.
const std::filesystem::path& twenty_minute_meeting();

// The WAV files media import leaves in the folder or below it ("tindrel-import-*.wav").
std::size_t import_wav_count(const std::filesystem::path& folder);

// A test's own temporary folder (as TMPDIR), program log and voiceprints: the hand-made
// voiceprint (the speaker model path names no file). Programs started meanwhile, the media import
// worker among them, inherit all of it.
class MediaEnvironment {
public:
    MediaEnvironment();
    const MediaSet& media() const { return media_; }
    const std::filesystem::path& temp_folder() const { return temp_.path(); }
    std::size_t import_wavs() const { return import_wav_count(temp_.path()); }

private:
    const MediaSet& media_;
    tindrel::testing::TempDir temp_;
    tindrel::testing::ScopedEnv tmpdir_;
    tindrel::testing::ScopedEnv speaker_model_;
    tindrel::testing::TestLog log_;
};

}  // namespace tindrel::recognition::testing
