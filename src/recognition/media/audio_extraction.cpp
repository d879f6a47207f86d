/*
 * Runs ffmpeg to turn one audio source of a media file into a mono WAV file. Each extracting
 * function checks the source first, then obtains an open descriptor, either of a new temporary
 * file or of a file that exists already, and passes it to run_extraction. That helper builds the
 * argument vector, runs the child process and turns its outcome into an exception or a normal
 * return. The descriptor has to stay open until the child has started with its copy, so the
 * callers keep it in a local for the whole run.
 */
#include "recognition/media/audio_extraction.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <string_view>
#include <system_error>
#include <utility>

#include "core/child_process.h"
#include "core/constants.h"
#include "core/errors.h"
#include "core/text.h"
#include "recognition/internal/ffmpeg_file_input.h"
#include "recognition/media/media_files.h"

namespace tindrel::recognition {

namespace fs = std::filesystem;

namespace {

// The first negative value in this order decides the message. The ordinal is checked even when a
// stream index is given and the ordinal would go unused.
void check_source(const AudioSource& source) {
    if (source.stream_index && *source.stream_index < 0) throw std::invalid_argument("stream_index must be non-negative");
    if (source.audio_ordinal < 0) throw std::invalid_argument("audio_ordinal must be non-negative");
    if (source.channel_index && *source.channel_index < 0) throw std::invalid_argument("channel_index must be non-negative");
}

// The error output comes first because "-loglevel error" sends ffmpeg's complaints there. Output
// of blanks alone counts as nothing said, and the text is repaired because it may echo bytes that
// are not valid UTF-8.
std::string failure_text(const core::RunResult& result) {
    for (const std::string* said : {&result.stderr_text, &result.stdout_text}) {
        const std::string_view text = core::strip_blanks(*said);
        if (!text.empty()) return core::repair_utf8(text);
    }
    return "unknown ffmpeg error";
}

// ffmpeg writes through the file's descriptor, handed to it as this number: it opens no path of
// its own for the output, so it can neither create a file nor follow a link planted meanwhile.
constexpr int OUTPUT_DESCRIPTOR = 3;

// A cancelled import stops ffmpeg within this, so the window's stop is felt at once.
constexpr std::chrono::milliseconds EXTRACTION_STOP_POLL{50};

void run_extraction(const fs::path& media_path, const core::UniqueFd& output, const AudioSource& source,
                    const ExtractionCancelled& cancelled) {
    core::SpawnOptions spawn;
    spawn.argv = build_extract_audio_command(media_path, "/dev/fd/" + std::to_string(OUTPUT_DESCRIPTOR), source);
    // The parent's descriptor, whatever its number, appears in the child as 3, which is what
    // "/dev/fd/3" in the arguments refers to. Ownership stays with the caller.
    spawn.pass_fds = {{output.get(), OUTPUT_DESCRIPTOR}};
    core::RunOptions run;
    run.timeout = MEDIA_EXTRACTION_TIMEOUT;
    run.stop_requested = cancelled;
    run.stop_poll = EXTRACTION_STOP_POLL;
    const core::RunResult result = core::run_process(std::move(spawn), run);
    // A stop and a timeout are looked at before the exit status, since a child ended early can
    // also report failure and would then be mistaken for an ffmpeg error.
    if (result.stopped) throw core::CancelledError("media audio extraction was cancelled");
    if (result.timed_out) {
        // The limit is held in milliseconds: 10,800,000 / 1000 is shown as "10800 s".
        throw MediaExtractionError("ffmpeg did not finish the extraction within " +
                                   std::to_string(MEDIA_EXTRACTION_TIMEOUT.count() / 1000) + " s");
    }
    if (!result.status.success()) throw MediaExtractionError(failure_text(result));
}

}  // namespace

std::vector<std::string> build_extract_audio_command(const fs::path& media_path, const fs::path& wav_path,
                                                     const AudioSource& source) {
    check_source(source);
    // "-y" is needed because the output exists before ffmpeg starts. A stream index of 2 maps
    // "0:2", counted among all streams; without an index, an ordinal of 1 maps "0:a:1", counted
    // among the audio streams alone.
    std::vector<std::string> command{media_tool_program("ffmpeg").string(),
                                     "-y",
                                     "-hide_banner",
                                     "-loglevel",
                                     "error",
                                     "-i",
                                     internal::ffmpeg_file_input(media_path),
                                     "-map",
                                     source.stream_index ? "0:" + std::to_string(*source.stream_index)
                                                         : "0:a:" + std::to_string(source.audio_ordinal),
                                     "-vn"};
    // Channel 1 gives "pan=mono|c0=c1", which copies that one channel. Without the filter, "-ac 1"
    // below does the mixing down.
    if (source.channel_index) {
        command.insert(command.end(), {"-af", "pan=mono|c0=c" + std::to_string(*source.channel_index)});
    }
    // The format is named, not left to the output's name, which may be a descriptor's.
    command.insert(command.end(), {"-ac", "1", "-ar", std::to_string(core::SAMPLE_RATE), "-sample_fmt", "s16", "-f",
                                   "wav", internal::ffmpeg_file_input(wav_path)});
    return command;
}

// The descriptor closes on return, so the caller gets an empty file held by its handle and no open
// descriptor.
internal::OwnedTemporaryFile create_import_wav(const std::optional<fs::path>& folder) {
    core::UniqueFd descriptor;
    return internal::create_temporary_wav(MEDIA_IMPORT_WAV_PREFIX, descriptor, folder);
}

internal::OwnedTemporaryFile extract_audio_to_owned_wav(const fs::path& media_path, const AudioSource& source,
                                                        const ExtractionCancelled& cancelled) {
    check_source(source);
    core::UniqueFd descriptor;
    // If the extraction throws, the handle's destructor removes the partly written file; on
    // success the same handle passes to the caller.
    internal::OwnedTemporaryFile wav = internal::create_temporary_wav(MEDIA_IMPORT_WAV_PREFIX, descriptor);
    run_extraction(media_path, descriptor, source, cancelled);
    return wav;
}

void extract_audio_into(const fs::path& media_path, const fs::path& wav_path, const AudioSource& source,
                        const ExtractionCancelled& cancelled) {
    check_source(source);
    // Without O_CREAT a missing file is an error, and O_NOFOLLOW refuses a link as the last part
    // of the path. O_CLOEXEC keeps this descriptor out of child processes that are not given it
    // explicitly.
    const core::UniqueFd descriptor(::open(wav_path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat facts {};
    // The type is read from the open descriptor and not from the path, so it describes the very
    // file that will be written. A failed open reports its own errno; something opened that is not
    // a regular file reports EINVAL.
    if (!descriptor || ::fstat(descriptor.get(), &facts) != 0 || !S_ISREG(facts.st_mode)) {
        throw fs::filesystem_error("cannot open the file for the extracted audio", wav_path,
                                   std::error_code(descriptor ? EINVAL : errno, std::generic_category()));
    }
    run_extraction(media_path, descriptor, source, cancelled);
}

fs::path extract_audio_to_temp_wav(const fs::path& media_path, const AudioSource& source) {
    // No cancellation is passed, so the call lasts until ffmpeg ends or the timeout strikes. After
    // release() the handle no longer removes the file.
    return extract_audio_to_owned_wav(media_path, source).release();
}

}  // namespace tindrel::recognition
