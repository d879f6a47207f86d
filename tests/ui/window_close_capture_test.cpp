// Closing the window while the real PulseAudio backend captures both sides of a call on a private
// sound server, with speech still playing: the close stops the capture within its bound, no batch
// arrives once the close has returned, and no capture program is left running.
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include <gmock/gmock.h>

#include "audio/pulse/linux_pulse_backend.h"
#include "audio/pulse/pulse_commands.h"
#include "audio/pulse_fixture.h"
#include "support/processes.h"
#include "window_test_support.h"

namespace tindrel::ui::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class WindowCloseCapture : public WindowTest {
protected:
    void SetUp() override {
        if (!tindrel::testing::PulseServer::program_available()) GTEST_SKIP() << "pulseaudio is not installed";
        server_ = std::make_unique<tindrel::testing::PulseServer>();
    }

    // espeak-ng saying `text`, as a WAV file to play.
    std::filesystem::path spoken(const std::string& text) {
        const auto file = scratch_.path() / ("said-" + std::to_string(++said_) + ".wav");
        tindrel::testing::run_tool({"espeak-ng", "-w", file.string(), text});
        return file;
    }

    tindrel::testing::PulseServer& server() { return *server_; }

private:
    tindrel::testing::TempDir scratch_;
    std::unique_ptr<tindrel::testing::PulseServer> server_;
    int said_ = 0;
};

TEST_F(WindowCloseCapture, CloseStopsTheRealCaptureMidSpeechWithNoLateBatchAndNoCaptureProgramLeft) {
    server().load_null_sink("call");
    server().set_default_sink("call");
    const std::string microphone_input = server().add_microphone("microphone");

    audio::LinuxPulseAudioBackend backend(16000, 1, 30, 2.0, std::nullopt,
                                          std::make_shared<audio::PulseCommandLine>(server().client_environment()));
    credentials::InMemoryCredentialStore credentials;
    MainWindow window(repository(), backend, &credentials);
    show_at(window, 1100, 700);

    // Capture runs on the window's backend, as recording leaves it when the window is closed.
    audio::CaptureLog log;
    backend.start(log.batch_callback(), log.status_callback(), log.activity_callback(),
                  audio::CaptureDeviceSelection{});
    ASSERT_TRUE(log.wait_for_frames(core::Source::self) && log.wait_for_frames(core::Source::remote))
        << ::testing::PrintToString(log.statuses());
    ASSERT_EQ(audio::parec_children("microphone").size(), 1U);
    ASSERT_EQ(audio::parec_children("call.monitor").size(), 1U);

    // A first phrase ends in silence, so the capture is seen delivering batches; then both sides
    // keep talking through the close.
    server().play(spoken("Good morning, can you hear me?"), microphone_input);
    ASSERT_TRUE(log.wait_for_batches(core::Source::self, 1, std::chrono::seconds(60)))
        << ::testing::PrintToString(log.statuses());
    const std::string long_speech =
        "We keep talking while the window closes, one sentence after another, about the quarterly "
        "numbers, the contract, the delivery dates and everything else that is still open.";
    const auto mic_player = server().start_playing(spoken(long_speech), microphone_input);
    const auto remote_player = server().start_playing(spoken(long_speech), "call");

    const auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(window.close());
    const auto took = std::chrono::steady_clock::now() - started;
    log.close();
    EXPECT_LT(took, std::chrono::seconds(5)) << "the stop ran into the close's bound";
    EXPECT_FALSE(window.capture_stop_outlived_close());
    EXPECT_TRUE(audio::parec_children("microphone").empty());
    EXPECT_TRUE(audio::parec_children("call.monitor").empty());

    // The speech plays on to its end with nobody listening any more.
    EXPECT_TRUE(mic_player->wait_for(std::chrono::seconds(60)).has_value());
    EXPECT_TRUE(remote_player->wait_for(std::chrono::seconds(60)).has_value());
    EXPECT_EQ(log.late_batches(), 0);
    EXPECT_THAT(log_text(), Not(HasSubstr("failed during window teardown")));
    EXPECT_THAT(log_text(), Not(HasSubstr("did not stop within close timeout")));
}

}  // namespace
}  // namespace tindrel::ui::testing
