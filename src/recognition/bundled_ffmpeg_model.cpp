/*
 * Turns audio files into float samples by running ffmpeg as a child process, and wraps a Whisper
 * model so that it is handed those samples in place of a path. A file input goes from the wrapper
 * to its decoder, which by default finds the program, checks its location in a packaged build,
 * runs it and converts the piped bytes. Separately, one slot per process, guarded by a mutex,
 * records which in-process decoder is registered. Failures along the decoding path are thrown, so
 * no partial audio reaches the model.
 */
#include "recognition/bundled_ffmpeg_model.h"

#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

#include "core/text.h"
#include "recognition/internal/ffmpeg_file_input.h"
#include "recognition/internal/whisper_decoder_output.h"

namespace tindrel::recognition {
namespace fs = std::filesystem;

// The holder is tested and changed under one lock, so of several threads installing at once
// exactly one gets true. A development run returns before locking and leaves the slot as it was.
bool InProcessDecoderSlot::install_frozen_av_stub(bool frozen) {
    if (!frozen) return false;
    std::lock_guard lock(mutex_);
    switch (holder_) {
        case Holder::frozen_av_stub:
            return false;
        case Holder::real_library:
            throw std::runtime_error(
                "A real in-process media decoding library was loaded in the packaged runtime before the "
                "import guard.");
        case Holder::nothing:
            break;
    }
    holder_ = Holder::frozen_av_stub;
    return true;
}

bool InProcessDecoderSlot::frozen_av_stub_active() const {
    std::lock_guard lock(mutex_);
    return holder_ == Holder::frozen_av_stub;
}

void InProcessDecoderSlot::register_real_library() {
    std::lock_guard lock(mutex_);
    holder_ = Holder::real_library;
}

InProcessDecoderSlot& in_process_decoder_slot() {
    // Built on the first call; the language makes that initialisation safe when several threads
    // arrive together.
    static InProcessDecoderSlot slot;
    return slot;
}

bool install_frozen_av_stub() {
    return in_process_decoder_slot().install_frozen_av_stub(core::is_frozen());
}

bool frozen_av_stub_active() {
    return in_process_decoder_slot().frozen_av_stub_active();
}

VerifiedFfmpegSearch verified_ffmpeg_search() {
    const fs::path root = core::bundle_root();
    return VerifiedFfmpegSearch{
        .frozen = core::is_frozen(), .bundle_root = root, .tools = core::system_tool_search_inputs(root)};
}

namespace {

// Follows symbolic links when the path exists; otherwise it only makes the path absolute and
// removes dot segments, without throwing for the failed lookup.
fs::path resolved(const fs::path& path) {
    std::error_code ec;
    fs::path canonical = fs::canonical(path, ec);
    return ec ? fs::absolute(path).lexically_normal() : canonical;
}

// Compares whole path components, not text prefixes. Under root /app, /app/bin/ffmpeg becomes
// bin/ffmpeg and passes, while /application/ffmpeg becomes ../application/ffmpeg and fails. An
// empty result means the paths share no common base, such as two different drives. Both paths must
// be resolved first.
bool lies_inside(const fs::path& path, const fs::path& root) {
    const fs::path relative = path.lexically_relative(root);
    return !relative.empty() && *relative.begin() != "..";
}

}  // namespace

fs::path locate_verified_ffmpeg(const VerifiedFfmpegSearch& search) {
    const auto found = core::find_tool("ffmpeg", search.tools);
    if (!found) throw std::runtime_error("The verified FFmpeg decoder was not found.");
    const fs::path program = resolved(*found);
    if (search.frozen) {
        // The root is resolved like the program, so a link inside the bundle that points outside
        // is refused, and a bundle reached through a link is still accepted.
        const fs::path root = resolved(search.bundle_root);
        if (!lies_inside(program, root)) {
            throw std::runtime_error(
                "Frozen releases may only decode Whisper input with the bundled FFmpeg under " +
                root.string() + "; found " + program.string() + ".");
        }
    }
    return program;
}

std::vector<float> decode_audio_with_verified_ffmpeg(const fs::path& audio_path,
                                                     const VerifiedFfmpegSearch& search) {
    std::error_code ec;
    if (!fs::is_regular_file(audio_path, ec)) {
        throw std::runtime_error("Whisper audio input is missing: " + audio_path.string());
    }
    const fs::path ffmpeg = locate_verified_ffmpeg(search);
    const std::string input = internal::ffmpeg_file_input(audio_path);
    core::SpawnOptions spawn;
    spawn.executable = ffmpeg;
    // Standard output carries nothing but raw samples, which is why messages are limited to errors
    // and read from the separate error output. The -nostdin option keeps ffmpeg from waiting for
    // keyboard input.
    spawn.argv = {"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error",   "-i",        input,
                  "-map",   "0:a:0",    "-vn",          "-sn",       "-dn",     "-ac",       "1",
                  "-ar",    "16000",    "-f",           "f32le",     "-acodec", "pcm_f32le", "pipe:1"};
    internal::PiecewiseRun run;
    try {
        run = internal::run_with_piecewise_output(std::move(spawn));
    } catch (const core::ChildProcessError& error) {
        throw std::runtime_error(std::string("Could not start the verified FFmpeg decoder: ") + error.what());
    }
    // Checked before the size, because a failed run may already have written some samples.
    if (!run.status.success()) {
        const std::string said{core::strip_blanks(core::repair_utf8(run.error_output))};
        throw std::runtime_error("Verified FFmpeg could not decode the Whisper input" +
                                 (said.empty() ? std::string(".") : ": " + said));
    }
    // A sample takes 4 bytes, so 10 bytes leave a remainder of 2 and are refused. An output of
    // zero bytes passes this test.
    if (run.output_size % sizeof(float) != 0) {
        throw std::runtime_error("Verified FFmpeg returned a truncated float32 PCM stream.");
    }
    return internal::little_endian_floats(std::move(run.output_pieces), run.output_size);
}

std::vector<float> decode_audio_with_bundled_ffmpeg(const fs::path& audio_path) {
    return decode_audio_with_verified_ffmpeg(audio_path, verified_ffmpeg_search());
}

BundledFfmpegWhisperModel::BundledFfmpegWhisperModel(std::shared_ptr<WhisperModel> delegate,
                                                     WhisperAudioDecoder decoder)
    : delegate_(std::move(delegate)), decoder_(std::move(decoder)) {
    // The members are tested, not the parameters, which have already been moved from.
    if (!delegate_) throw std::invalid_argument("BundledFfmpegWhisperModel needs a Whisper model to wrap");
    if (!decoder_) throw std::invalid_argument("BundledFfmpegWhisperModel needs an audio decoder");
}

WhisperTranscription BundledFfmpegWhisperModel::transcribe(const WhisperInput& audio,
                                                           const WhisperOptions& options,
                                                           const WhisperAbortCheck& should_abort) {
    if (const auto* path = std::get_if<fs::path>(&audio)) {
        // The span passed on only borrows these samples, so the vector has to live until the
        // wrapped model returns.
        const std::vector<float> samples = decoder_(*path);
        return delegate_->transcribe(std::span<const float>(samples), options, should_abort);
    }
    return delegate_->transcribe(audio, options, should_abort);
}

}  // namespace tindrel::recognition
