#pragma once

// The window's live recording tests share this: a private PulseAudio server with the real
// capture backend over it, the generated Whisper model cached as the live model (HF_HOME in the
// test's data folder), and espeak-ng phrases to play. The test is skipped without pulseaudio.

#include <filesystem>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "audio/pulse/linux_pulse_backend.h"
#include "audio/pulse_fixture.h"
#include "credentials/memory_credential_store.h"
#include "support/hub_environment.h"
#include "window_test_support.h"

namespace tindrel::ui::testing {

class SoundServerWindow : public WindowTest {
protected:
    // Writes `settings` (the live model and the CPU at the least) before the server starts.
    void start_sound_server(const nlohmann::json& settings);

    // A call's two routes: the default output "call" (heard as the remote side) and a microphone.
    void add_call_routes();
    // A WAV file of `text` spoken, in the test's data folder.
    std::filesystem::path spoken(const std::string& text);

    tindrel::testing::PulseServer& server() { return *server_; }
    audio::AudioBackend& backend() { return *backend_; }
    credentials::InMemoryCredentialStore& credentials() { return credentials_; }
    const std::string& microphone_input() const { return microphone_input_; }

private:
    std::unique_ptr<tindrel::testing::PulseServer> server_;
    std::unique_ptr<audio::LinuxPulseAudioBackend> backend_;
    credentials::InMemoryCredentialStore credentials_;
    tindrel::testing::HubEnvironment hub_environment_;
    std::string microphone_input_;
    int said_ = 0;
};

}  // namespace tindrel::ui::testing
