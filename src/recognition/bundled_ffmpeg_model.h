#pragma once

// No recognition input is ever decoded in process: every file goes through the ffmpeg program
// into mono 16 kHz 32-bit float samples, and only samples reach the Whisper engine. In a packaged
// build that ffmpeg must be the one shipped inside the application's folder.
//
// The in-process decoder slot: some Whisper engines bring a media decoding library that loads
// with them; a packaged build fills the slot with a marked placeholder first, so that any use of
// in-process decoding fails instead. This program links no in-process media decoder at all, so
// the slot can only ever hold the placeholder: the "real library already loaded" case exists for
// the rule's sake (and its tests), and the engine's only in-process decoding path - a file handed
// to the raw engine model - refuses with the placeholder's error once it is installed.

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "core/resources.h"
#include "recognition/whisper_engine.h"

namespace tindrel::recognition {

// What any use of in-process decoding meets once the placeholder is installed.
inline constexpr const char* FROZEN_AV_STUB_MESSAGE =
    "The in-process media decoder is excluded from release builds; Whisper audio must be decoded into sample "
    "arrays by the verified shipped FFmpeg.";

// What a process has registered as its in-process media decoder.
class InProcessDecoderSlot {
public:
    enum class Holder { nothing, frozen_av_stub, real_library };

    // Packaged (`frozen`): the placeholder is registered, true; already there: false (installing
    // twice is harmless); a real library there: std::runtime_error. Not packaged: nothing, false.
    bool install_frozen_av_stub(bool frozen);
    bool frozen_av_stub_active() const;
    // Where a real in-process decoder would register when it is loaded. Nothing in this program
    // loads one; tests use it to show that a packaged build refuses to start beside one.
    void register_real_library();

private:
    mutable std::mutex mutex_;
    Holder holder_ = Holder::nothing;
};

// The slot of this process.
InProcessDecoderSlot& in_process_decoder_slot();

// In a packaged build registers the placeholder (true the first time); in a development run does
// nothing (false). The placeholder stays for the life of the process.
bool install_frozen_av_stub();
// The registered in-process decoder is the placeholder.
bool frozen_av_stub_active();

// Where the verified ffmpeg is looked for, and whether it must lie inside the bundle.
struct VerifiedFfmpegSearch {
    bool frozen = false;
    std::filesystem::path bundle_root{};
    core::ToolSearchInputs tools{};
};

// This process's: is_frozen(), bundle_root() and the system's tool search over it.
VerifiedFfmpegSearch verified_ffmpeg_search();

// The resolved absolute path of the ffmpeg to decode with. Errors (std::runtime_error): "The
// verified FFmpeg decoder was not found."; in a packaged build a program outside the resolved
// bundle root: "Frozen releases may only decode Whisper input with the bundled FFmpeg under
// <root>; found <program>.". Nothing else (no digest, no version) is checked.
std::filesystem::path locate_verified_ffmpeg(const VerifiedFfmpegSearch& search);

// The first audio stream of the file as mono 16 kHz 32-bit floats, decoded by one ffmpeg run.
// The file is handed to ffmpeg as "file:" + its absolute path, so no name ("-i.wav",
// "http:x.wav") is read as an option or another protocol. Every failure is a std::runtime_error:
// "Whisper audio input is missing: <path>" (not a regular file; checked before ffmpeg is looked
// for), the locating errors above, "Could not start the verified FFmpeg decoder: <reason>",
// "Verified FFmpeg could not decode the Whisper input: <its error output>" (or a full stop when it
// printed nothing), "Verified FFmpeg returned a truncated float32 PCM stream.".
// The output is gathered in pieces and copied once into a buffer of its exact size, so a long
// input costs about its decoded size in memory (64,000 bytes per second), not a multiple.
std::vector<float> decode_audio_with_verified_ffmpeg(const std::filesystem::path& audio_path,
                                                     const VerifiedFfmpegSearch& search);
// The same with this process's search.
std::vector<float> decode_audio_with_bundled_ffmpeg(const std::filesystem::path& audio_path);

using WhisperAudioDecoder = std::function<std::vector<float>(const std::filesystem::path&)>;

// The Whisper model every loaded model is wrapped in: file inputs are decoded with the decoder
// (the verified ffmpeg by default) and only the samples are handed to the wrapped model; sample
// inputs pass unchanged, and the options, the abort check and the result are passed through.
class BundledFfmpegWhisperModel final : public WhisperModel {
public:
    // Raises std::invalid_argument for an empty delegate or decoder.
    explicit BundledFfmpegWhisperModel(std::shared_ptr<WhisperModel> delegate,
                                       WhisperAudioDecoder decoder = decode_audio_with_bundled_ffmpeg);

    WhisperTranscription transcribe(const WhisperInput& audio, const WhisperOptions& options,
                                    const WhisperAbortCheck& should_abort = {}) override;

    // The wrapped model, for everything else asked of it.
    WhisperModel& delegate() const { return *delegate_; }
    const std::shared_ptr<WhisperModel>& shared_delegate() const { return delegate_; }

private:
    std::shared_ptr<WhisperModel> delegate_;
    WhisperAudioDecoder decoder_;
};

}  // namespace tindrel::recognition
