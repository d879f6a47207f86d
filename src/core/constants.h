#pragma once

// Values that many areas share. Memory figures are in mebibytes (1,048,576 bytes), called "MB"
// in every name here.

#include <cstdint>
#include <string_view>

namespace tindrel::core {

// Names of the application.
inline constexpr const char* APP_NAME = "Tindrel";
inline constexpr const char* APP_ID = "tindrel";

// Working audio format of all internal PCM: mono signed 16-bit little-endian at 16 kHz.
inline constexpr int SAMPLE_RATE = 16000;
inline constexpr int CHANNELS = 1;
inline constexpr int SAMPLE_WIDTH_BYTES = 2;
// One capture and detection frame: 480 samples, 960 bytes.
inline constexpr int FRAME_MS = 30;

// Speech detection and segmentation.
inline constexpr int VAD_MODE = 2;  // aggressiveness of the WebRTC detector
inline constexpr double SILERO_SPEECH_THRESHOLD = 0.5;
inline constexpr double SILERO_SILENCE_THRESHOLD = 0.35;  // must stay below the speech threshold
inline constexpr int SILERO_WINDOW_SAMPLES = 512;
inline constexpr int SILERO_CONTEXT_SAMPLES = 64;
inline constexpr int PRE_ROLL_MS = 300;
inline constexpr int SILENCE_END_MS = 1500;  // also the silence limit of ActivityUpdate
inline constexpr int START_VOICED_FRAMES = 3;
inline constexpr double MIN_VOICE_RMS = 0.01;
inline constexpr double SELF_VOICE_RMS_MARGIN = 0.02;
inline constexpr double NOISE_FLOOR_ALPHA = 0.05;

static_assert(SILERO_SILENCE_THRESHOLD < SILERO_SPEECH_THRESHOLD);

// Timing.
inline constexpr double DEVICE_RECONCILE_SECONDS = 2.0;
inline constexpr double ACTIVITY_IDLE_SECONDS = 1.5;

// Recognition defaults.
inline constexpr std::string_view TRANSCRIPTION_BACKEND_WHISPER = "whisper";
inline constexpr std::string_view TRANSCRIPTION_BACKEND_NEMO_SPEECH = "nemo-speech";
inline constexpr std::string_view DEFAULT_MODEL_SIZE = "parakeet";
inline constexpr std::string_view DEFAULT_LIVE_MODEL_SIZE = "turbo";
inline constexpr std::string_view DEFAULT_DEVICE = "cpu";
inline constexpr std::string_view DEFAULT_COMPUTE_TYPE = "int8";

static_assert(TRANSCRIPTION_BACKEND_WHISPER != TRANSCRIPTION_BACKEND_NEMO_SPEECH);

// Memory policy.
inline constexpr std::int64_t MEMORY_RESERVE_MB = 3072;
inline constexpr std::int64_t LARGE_MODEL_MEMORY_RESERVE_MB = 6144;  // "large", "turbo", "medium"
inline constexpr std::int64_t MEMORY_GUARD_BUFFER_MB = 1024;

}  // namespace tindrel::core
