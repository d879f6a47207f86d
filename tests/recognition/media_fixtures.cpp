#include "media_fixtures.h"

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/child_process.h"
#include "core/digest.h"
#include "core/resources.h"

namespace tindrel::recognition::testing {

namespace fs = std::filesystem;

namespace {

using Command = std::vector<std::string>;

// The output, the last argument, is written bit-exact (no random Ogg serial, no encoder version
// tag), so the same recipe gives the same bytes on every machine and run.
Command ffmpeg(std::initializer_list<std::string> arguments) {
    Command command{"ffmpeg", "-nostdin", "-y", "-hide_banner", "-loglevel", "error"};
    command.insert(command.end(), arguments);
    command.insert(command.end() - 1, {"-fflags", "+bitexact", "-flags", "+bitexact"});
    return command;
}

// How the set is made, each command run in the set's folder. Its digest names the folder of the
// cache, so a changed recipe makes a new set.
std::vector<Command> recipe() {
    return {
        {"espeak-ng", "-v", "en+m3", "-p", "20", "-w", "voice-a.wav",
         "Good morning, this is the first speaker with the weekly plan for the team."},
        {"espeak-ng", "-v", "en+f4", "-p", "80", "-w", "voice-b.wav",
         "Thank you, the second speaker agrees and adds two short notes."},
        ffmpeg({"-i", "voice-a.wav", "-i", "voice-b.wav", "-filter_complex",
                "[0:a]aresample=16000,apad=pad_dur=1[first];[1:a]aresample=16000[second];"
                "[first][second]concat=n=2:v=0:a=1",
                "-ac", "1", "-ar", "16000", "-c:a", "pcm_s16le", "speech.wav"}),
        ffmpeg({"-i", "speech.wav", "-c:a", "libmp3lame", "-b:a", "48k", "speech.mp3"}),
        ffmpeg({"-i", "speech.wav", "-c:a", "aac", "-b:a", "48k", "speech.m4a"}),
        ffmpeg({"-i", "speech.wav", "-c:a", "libopus", "-b:a", "32k", "speech.ogg"}),
        ffmpeg({"-i", "speech.wav", "-c:a", "flac", "speech.flac"}),
        ffmpeg({"-f", "lavfi", "-i", "color=size=64x64:rate=5:duration=2", "-i", "speech.wav", "-f", "lavfi", "-i",
                "sine=frequency=440:duration=2", "-map", "0:v", "-map", "1:a", "-map", "2:a", "-c:v", "mpeg4",
                "-c:a:0", "aac", "-c:a:1", "libopus", "-ac:a:1", "2", "-metadata:s:a:0", "title=Main",
                "-metadata:s:a:0", "language=eng", "-metadata:s:a:1", "title=Commentary", "-metadata:s:a:1",
                "language=rus", "-disposition:a:0", "0", "-disposition:a:1", "default", "two-streams.mkv"}),
        ffmpeg({"-i", "voice-a.wav", "-i", "voice-b.wav", "-filter_complex",
                "[0:a]aresample=16000,apad=whole_dur=9[left];"
                "[1:a]aresample=16000,adelay=4500,apad=whole_dur=9[right];"
                "[left][right]join=inputs=2:channel_layout=stereo",
                "-c:a", "flac", "-t", "9", "stereo.flac"}),
        ffmpeg({"-f", "lavfi", "-i", "color=size=64x64:rate=5:duration=1", "-c:v", "mpeg4", "video-only.mp4"}),
        ffmpeg({"-f", "lavfi", "-i", "anullsrc=r=16000:cl=mono", "-t", "3", "-c:a", "pcm_s16le", "silence.wav"}),
        ffmpeg({"-stream_loop", "24", "-i", "speech.wav", "-c:a", "libopus", "-b:a", "24k", "long-speech.ogg"}),
    };
}

// Files that cannot be imported or can only in part, made from the recipe's files.
constexpr const char* DERIVED_FILES = "empty.mp3 notes.mp3 actually-mp3.wav cut.m4a cut.mp3";

void write_derived_files(const fs::path& folder) {
    const auto write = [&](const char* name, const std::string& bytes) {
        std::ofstream(folder / name, std::ios::binary) << bytes;
    };
    const auto read = [&](const char* name) {
        std::ifstream in(folder / name, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    };
    write("empty.mp3", "");
    write("notes.mp3", "minutes of the meeting, not audio\n");
    write("actually-mp3.wav", read("speech.mp3"));
    const std::string m4a = read("speech.m4a");
    write("cut.m4a", m4a.substr(0, m4a.size() / 2));  // its index lies at the end: nothing is left
    const std::string mp3 = read("speech.mp3");
    write("cut.mp3", mp3.substr(0, mp3.size() / 2));  // its first half still plays
}

// `salt` stands for what the commands leave unsaid (the derived files, a script's text).
std::string digest_of(const std::vector<Command>& commands, std::string_view salt) {
    core::Sha256 digest;
    digest.update(salt);
    for (const Command& command : commands) {
        for (const std::string& argument : command) {
            digest.update(argument);
            digest.update(std::string_view("\0", 1));
        }
        digest.update("\n");
    }
    return digest.hex_digest().substr(0, 16);
}

void run_in(const fs::path& folder, const Command& command) {
    core::SpawnOptions spawn;
    spawn.argv = command;
    spawn.working_directory = folder;
    core::RunOptions run;
    run.timeout = std::chrono::seconds(120);
    const core::RunResult result = core::run_process(std::move(spawn), run);
    if (!result.status.success()) {
        throw std::runtime_error(command.front() + " failed (" + result.status.describe() + "): " + result.stderr_text);
    }
}

// A folder of files made by `commands` (then `derive`) in the build folder beside the test
// program, made once for every test process: each process that finds it missing makes it in a
// staging folder of its own, and the first to rename its staging folder into place wins.
fs::path cached_folder(const std::vector<Command>& commands, std::string_view salt,
                       const std::function<void(const fs::path&)>& derive) {
    const fs::path cache = core::executable_dir() / "media-fixtures";
    const fs::path folder = cache / digest_of(commands, salt);
    if (fs::exists(folder)) return folder;
    fs::create_directories(cache);
    const fs::path staging = cache / (folder.filename().string() + ".staging-" + std::to_string(::getpid()));
    fs::remove_all(staging);
    fs::create_directories(staging);
    try {
        for (const Command& command : commands) run_in(staging, command);
        derive(staging);
    } catch (...) {
        fs::remove_all(staging);
        throw;
    }
    std::error_code lost;
    fs::rename(staging, folder, lost);
    if (lost) fs::remove_all(staging);  // another process was first
    return folder;
}

fs::path cached_set_folder() {
    return cached_folder(recipe(), DERIVED_FILES, write_derived_files);
}

// The long-recording maker of the benchmarks, whose text is part of the recipe.
fs::path long_media_tool() {
    return fs::path(TINDREL_TEST_SOURCE_DIR).parent_path() / "tools" / "make-long-media";
}

MediaSet make_media_set() {
    const fs::path folder = cached_set_folder();
    MediaSet set;
    set.folder = folder;
    set.speech_wav = folder / "speech.wav";
    set.speech_mp3 = folder / "speech.mp3";
    set.speech_m4a = folder / "speech.m4a";
    set.speech_ogg = folder / "speech.ogg";
    set.speech_flac = folder / "speech.flac";
    set.two_streams_mkv = folder / "two-streams.mkv";
    set.stereo_flac = folder / "stereo.flac";
    set.video_only_mp4 = folder / "video-only.mp4";
    set.silence_wav = folder / "silence.wav";
    set.long_speech_ogg = folder / "long-speech.ogg";
    set.empty_mp3 = folder / "empty.mp3";
    set.text_mp3 = folder / "notes.mp3";
    set.mp3_named_wav = folder / "actually-mp3.wav";
    set.cut_m4a = folder / "cut.m4a";
    set.cut_mp3 = folder / "cut.mp3";
    return set;
}

}  // namespace

const MediaSet& media_set() {
    static const MediaSet set = make_media_set();
    return set;
}

const fs::path& twenty_minute_meeting() {
    static const fs::path file = [] {
        const fs::path tool = long_media_tool();
        std::ifstream in(tool, std::ios::binary);
        const std::string script((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (script.empty()) throw std::runtime_error("cannot read " + tool.string());
        const fs::path folder = cached_folder({{"bash", tool.string(), "--generate-into", ".", "1200"}}, script,
                                              [](const fs::path& staging) {
                                                  fs::rename(staging / "long.opus", staging / "meeting.opus");
                                                  fs::remove(staging / "block.raw");
                                              });
        return folder / "meeting.opus";
    }();
    return file;
}

std::size_t import_wav_count(const fs::path& folder) {
    std::size_t count = 0;
    std::error_code ec;
    for (fs::recursive_directory_iterator entry(folder, ec), end; !ec && entry != end; entry.increment(ec)) {
        const std::string name = entry->path().filename().string();
        if (name.starts_with("tindrel-import-") && name.ends_with(".wav")) ++count;
    }
    return count;
}

MediaEnvironment::MediaEnvironment()
    : media_(media_set()),
      tmpdir_("TMPDIR", temp_.path().string()),
      speaker_model_("TINDREL_SPEAKER_MODEL_PATH", (temp_.path() / "no-speaker-model.onnx").string()) {}

}  // namespace tindrel::recognition::testing
