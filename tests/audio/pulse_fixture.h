#pragma once

// What the tests against a real private sound server share: the server per test, skipped with a
// clear message only where the pulseaudio program is missing, and spoken test audio.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/child_process.h"
#include "support/pulse_server.h"
#include "support/temp_dir.h"

namespace tindrel::audio {

class PulseServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!testing::PulseServer::program_available()) GTEST_SKIP() << "pulseaudio is not installed";
        server_ = std::make_unique<testing::PulseServer>();
    }

    testing::PulseServer& server() { return *server_; }

    // A 16 kHz mono WAV of espeak-ng speaking the phrases, each followed by `gap_seconds` of
    // silence (none after the last).
    std::filesystem::path speech(const std::vector<std::string>& phrases, double gap_seconds = 1.5) {
        const auto index = std::to_string(files_++);
        std::vector<std::string> sox{"sox"};
        for (std::size_t i = 0; i < phrases.size(); ++i) {
            const auto raw = scratch_ / ("phrase-" + index + "-" + std::to_string(i) + ".wav");
            run({"espeak-ng", "-w", raw.string(), phrases[i]});
            const auto part = scratch_ / ("part-" + index + "-" + std::to_string(i) + ".wav");
            std::vector<std::string> convert{"sox", raw.string(), "-r", "16000", "-c", "1", "-b", "16",
                                             part.string()};
            if (i + 1 < phrases.size()) convert.insert(convert.end(), {"pad", "0", std::to_string(gap_seconds)});
            run(convert);
            sox.push_back(part.string());
        }
        const auto out = scratch_ / ("speech-" + index + ".wav");
        if (phrases.size() == 1) {
            std::filesystem::copy_file(sox[1], out);
        } else {
            sox.push_back(out.string());
            run(sox);
        }
        return out;
    }

    static void run(std::vector<std::string> argv) {
        const auto program = argv.front();
        const auto result = core::run_process(core::SpawnOptions{.argv = std::move(argv)},
                                              core::RunOptions{.timeout = std::chrono::seconds(60)});
        ASSERT_TRUE(result.status.success()) << program << ": " << result.stderr_text;
    }

    testing::TempDir scratch_;
    std::unique_ptr<testing::PulseServer> server_;
    int files_ = 0;
};

}  // namespace tindrel::audio
