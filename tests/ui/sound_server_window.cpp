/*
 * Starts a PulseAudio server, points the capture backend at it and places the model and settings
 * in the test's data folder. start_sound_server() has to run first, since server() and backend()
 * dereference pointers that it sets.
 */
#include "sound_server_window.h"

#include "audio/pulse/pulse_commands.h"
#include "generated_whisper_model.h"
#include "support/files.h"
#include "support/processes.h"

namespace tindrel::ui::testing {

void SoundServerWindow::start_sound_server(const nlohmann::json& settings) {
    server_ = std::make_unique<tindrel::testing::PulseServer>();
    backend_ = std::make_unique<audio::LinuxPulseAudioBackend>(
        16000, 1, 30, 2.0, std::nullopt, std::make_shared<audio::PulseCommandLine>(server_->client_environment()));
    hub_environment_.set("HF_HOME", (data_dir() / "hf-home").string());
    write_settings(settings);
    // HF_HOME is set before the model path is worked out, so the file lands in the test's own
    // cache.
    tindrel::testing::write_file(cached_whisper_model_path(settings.value("live_model_size", "")),
                                 generated_model_bytes());
}

void SoundServerWindow::add_call_routes() {
    server().load_null_sink("call");
    server().set_default_sink("call");
    microphone_input_ = server().add_microphone("microphone");
}

std::filesystem::path SoundServerWindow::spoken(const std::string& text) {
    // The counter gives said-1.wav, then said-2.wav, so a later phrase does not overwrite an
    // earlier one.
    const std::filesystem::path file = data_dir() / ("said-" + std::to_string(++said_) + ".wav");
    tindrel::testing::run_tool({"espeak-ng", "-w", file.string(), text});
    return file;
}

}  // namespace tindrel::ui::testing
