#pragma once

// What the window tests share: a private X server with the Qt application on it (one per test
// program), and a fixture that builds the real main window over a real database and settings file
// in a temporary data directory.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "audio/capture.h"
#include "credentials/memory_credential_store.h"
#include "store/transcript_repository.h"
#include "support/test_log.h"
#include "ui/chat/chat_panel.h"
#include "ui/dialogs/dialog_list_panel.h"
#include "ui/main_window.h"
#include "ui/speakers/speakers_panel.h"

namespace tindrel::ui::testing {

class WindowTest : public ::testing::Test {
protected:
    WindowTest();
    ~WindowTest() override;

    std::filesystem::path data_dir() const { return log_.data_dir(); }
    std::filesystem::path settings_path() const { return data_dir() / "settings.json"; }
    // The settings file as JSON (an empty object when there is none).
    nlohmann::json read_settings() const;
    void write_settings(const nlohmann::json& settings) const;

    // A new window over the fixture's store, backend and credential store; not shown. Its silent
    // restore of a saved cloud sign-in, which starts on the first turn of the event loop, has
    // ended: the window is not busy with it and its status line is set.
    std::unique_ptr<MainWindow> build_window();
    // The same, its cloud sign-in showing its page with `browser_opener`.
    std::unique_ptr<MainWindow> build_window(cloud::BrowserOpener browser_opener);
    // The same over the platform's credential store instead of the fixture's.
    std::unique_ptr<MainWindow> build_window_on_platform_store(cloud::BrowserOpener browser_opener);
    // The credential store the windows keep their secrets in.
    credentials::InMemoryCredentialStore& credentials() { return credentials_; }
    // Shows the window at the given size and waits until it is laid out on the X server.
    static void show_at(MainWindow& window, int width, int height);
    // Runs what the event loop has queued, zero-delay timers included.
    static void settle();

    store::TranscriptRepository& repository() { return *repository_; }
    // A new dialog holding `lines` as the user's own utterances, ten seconds apart; its id.
    std::int64_t dialog_with_lines(const std::string& title, const std::vector<std::string>& lines);
    // Changes the database behind the window's back, through a connection of its own; raises
    // with SQLite's message when a statement fails.
    void run_sql(const std::string& sql) const;
    // The whole number a query answers first (a count, say), read the same way.
    std::int64_t query_number(const std::string& sql) const;
    // The program log of this test.
    std::string log_text() { return log_.text(); }

private:
    // The window once its start-up restore has ended.
    static std::unique_ptr<MainWindow> started(std::unique_ptr<MainWindow> window);

    tindrel::testing::TestLog log_;
    std::unique_ptr<store::TranscriptRepository> repository_;
    std::unique_ptr<audio::AudioBackend> audio_backend_;
    credentials::InMemoryCredentialStore credentials_;
};

// Collects the warnings Qt reports while it lives (for instance a style sheet it cannot parse).
class QtWarnings {
public:
    QtWarnings();
    ~QtWarnings();
    QtWarnings(const QtWarnings&) = delete;
    QtWarnings& operator=(const QtWarnings&) = delete;

    // Every warning so far, one per line.
    std::string text() const;
};

// The text of a widget field as UTF-8.
std::string text_of(const QString& text);
// The stored utterances' texts, in their order.
std::vector<std::string> utterance_texts(const std::vector<core::Utterance>& utterances);

}  // namespace tindrel::ui::testing
