/*
 * Checks that speech detection and audio capture can work on this machine. Each probe answers a
 * short description on success and throws on failure. The backend probe takes its platform, tool
 * finder, capture probe and factory from its inputs, so a caller can replace them;
 * platform_capture_probe supplies the capture probe for Windows and macOS.
 */
#include "selftest/internal/audio_probes.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "audio/audio_segmenter.h"
#include "audio/capture.h"
#include "audio/capture_availability.h"
#include "audio/silero_vad.h"
#include "core/constants.h"
#include "selftest/internal/probes.h"

namespace tindrel::selftest::internal {

std::string silero_probe() {
    audio::SileroStreamingVad detector;
    const std::vector<std::uint8_t> silence(static_cast<std::size_t>(audio::SegmenterConfig{}.frame_bytes()), 0);
    const double probability =
        detector.process_frame(silence, core::SAMPLE_RATE, core::SAMPLE_WIDTH_BYTES).speech_probability;
    // Written as a negated range so that NaN, which fails both comparisons, is refused too.
    if (!(probability >= 0.0 && probability <= 1.0)) throw SelfTestError("invalid Silero speech probability");
    char figure[32];
    std::snprintf(figure, sizeof figure, "%.4f", probability);
    return std::string("Silero ONNX probability=") + figure;
}

CaptureProbe platform_capture_probe(const std::string& platform) {
    if (platform.starts_with("win")) return [] { return audio::check_wasapi_available(); };
    if (platform == "darwin") return [] { return audio::check_macos_capture_available(); };
    return {};
}

std::string audio_backend_probe(const AudioCheckInputs& inputs) {
    const std::string platform = inputs.platform.value_or(audio::running_platform_name());
    const std::unique_ptr<audio::AudioBackend> backend =
        inputs.create_backend ? inputs.create_backend(platform) : audio::create_audio_backend(platform);
    // The factory can answer an object that merely stands for an unsupported platform, so getting
    // a backend is not yet a success.
    if (const auto* unsupported = dynamic_cast<const audio::UnsupportedAudioBackend*>(backend.get())) {
        throw SelfTestError("unsupported platform: " + unsupported->platform_name());
    }
    if (platform.starts_with("linux")) {
        std::string missing;
        for (const char* tool : {"pactl", "parec"}) {
            // Without a finder both tools count as missing. Misses are collected first so that one
            // error names them together.
            if (inputs.find_tool && inputs.find_tool(tool)) continue;
            if (!missing.empty()) missing += ", ";
            missing += tool;
        }
        if (!missing.empty()) throw SelfTestError("missing PulseAudio tools: " + missing);
        return backend->class_name();
    }
    if (!inputs.capture_probe) throw SelfTestError("this build has no capture probe for " + platform);
    const std::string detail = inputs.capture_probe();
    return backend->class_name() + (detail.empty() ? "" : ", " + detail);
}

}  // namespace tindrel::selftest::internal
