#pragma once

// The texts of a recognition model load: the stage labels, the three number formats, the four
// confirmation prompts and the detail line's default and its hints for a load that takes long.
// All are authored in Russian and translated when shown.

#include <cstdint>
#include <string>
#include <string_view>

namespace tindrel::ui {

// Seconds after which the detail line says that a load takes long, and then very long.
inline constexpr double SLOW_MODEL_LOAD_SECONDS = 180.0;
inline constexpr double VERY_SLOW_MODEL_LOAD_SECONDS = 600.0;

// "checking" -> "Проверка кэша", ...; an empty or unknown stage gives "Скачивание/загрузка".
std::string model_load_stage_label(std::string_view stage);

// From 1024 MB on "1.5 GB", else "700 MB".
std::string format_size_mb(std::int64_t mb);
// "1.50 GB", "2.0 MB", "3.0 KB" or "12 B" by the largest unit reached.
std::string format_bytes(double bytes);
// "1:02:03" with hours, else "02:03"; negative counts as 0.
std::string format_elapsed(double seconds);

// What the confirmation prompt of a load shows about the model.
struct ModelLoadPrompt {
    std::string operation_label;  // "live-записи", ...
    std::string model;
    bool parakeet = false;
    bool present = false;  // installed and verified (Parakeet), in the local cache (Whisper)
    std::string download;  // formatted sizes
    std::string memory;
    std::string runtime_label;
    int workers = 1;
};

// The prompt's lines joined by "\n".
std::string model_load_confirmation_text(const ModelLoadPrompt& prompt);

// The detail line while no stage gave one of its own.
std::string default_model_load_detail(std::string_view model, std::string_view runtime_label, bool parakeet);
// What the detail line gains after `elapsed_seconds`: nothing, one hint or both.
std::string slow_model_load_hint(double elapsed_seconds);

}  // namespace tindrel::ui
