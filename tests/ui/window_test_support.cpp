/*
 * Brings up the display and Qt once through a GoogleTest environment, then builds each test's
 * window on top of them. The build functions all end in started(), which pumps the event loop with
 * settle() until the start-up sign-in is over. The SQL helpers open the same transcripts.sqlite3
 * that the fixture's repository was given. Collected Qt warnings live in variables shared by the
 * whole program, guarded by a mutex.
 */
#include "window_test_support.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <cstdlib>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

#include <QApplication>
#include <QCoreApplication>
#include <QTest>

#include "support/files.h"
#include "support/temp_dir.h"
#include "support/x_server.h"

namespace tindrel::ui::testing {

namespace {

// One X server and one QApplication for the whole test program, made before the first test.
class XApplicationEnvironment : public ::testing::Environment {
public:
    // The environment variables must be set before QApplication is constructed, because Qt picks
    // its platform plugin, display and locale then. Qt also warns about a runtime directory that
    // others can access, hence mode 0700.
    void SetUp() override {
        ::chmod(runtime_.path().c_str(), 0700);
        ::setenv("XDG_RUNTIME_DIR", runtime_.path().c_str(), 1);
        server_ = std::make_unique<tindrel::testing::VirtualXServer>();
        ::setenv("DISPLAY", server_->display().c_str(), 1);
        ::setenv("QT_QPA_PLATFORM", "xcb", 1);
        // The system locale "C": the interface language follows the settings alone.
        ::setenv("LC_ALL", "C.UTF-8", 1);
        ::unsetenv("WAYLAND_DISPLAY");
        application_ = std::make_unique<QApplication>(argc_, argv_);
    }
    void TearDown() override {
        // The application goes first: its xcb connection needs the server to be still running.
        application_.reset();
        server_.reset();
    }

private:
    tindrel::testing::TempDir runtime_;
    std::unique_ptr<tindrel::testing::VirtualXServer> server_;
    std::unique_ptr<QApplication> application_;
    char program_[20] = "tindrel_ui_tests";
    // QApplication keeps using argc and argv after its constructor returns, so they are members,
    // not locals of SetUp.
    char* argv_[2] = {program_, nullptr};
    int argc_ = 1;
};

// GoogleTest owns the environment. Registering it starts nothing; the server comes up in SetUp,
// once the tests are run.
const auto* const x_application = ::testing::AddGlobalTestEnvironment(new XApplicationEnvironment);

std::mutex warnings_mutex;
std::string collected_warnings;

// Qt may call this from whichever thread reports a message, hence the lock.
void collect_warning(QtMsgType type, const QMessageLogContext&, const QString& message) {
    if (type == QtDebugMsg || type == QtInfoMsg) return;
    std::lock_guard lock(warnings_mutex);
    collected_warnings += message.toStdString() + "\n";
}

}  // namespace

// data_dir() reads log_, so log_ must stay declared before repository_.
WindowTest::WindowTest()
    : repository_(std::make_unique<store::TranscriptRepository>(data_dir() / "transcripts.sqlite3")),
      audio_backend_(audio::create_audio_backend()) {}

WindowTest::~WindowTest() = default;

nlohmann::json WindowTest::read_settings() const {
    const std::string text = tindrel::testing::read_file(settings_path());
    return text.empty() ? nlohmann::json::object() : nlohmann::json::parse(text);
}

void WindowTest::write_settings(const nlohmann::json& settings) const {
    tindrel::testing::write_file(settings_path(), settings.dump(2));
}

std::unique_ptr<MainWindow> WindowTest::started(std::unique_ptr<MainWindow> window) {
    // The restore begins on the first turn of the loop. Without this call the wait below could
    // find no sign-in in progress yet and return too early.
    settle();
    EXPECT_TRUE(QTest::qWaitFor([&] { return !window->operation_state().auth_in_progress(); }, 30000));
    settle();
    return window;
}

std::unique_ptr<MainWindow> WindowTest::build_window() {
    return started(std::make_unique<MainWindow>(*repository_, *audio_backend_, &credentials_));
}

std::unique_ptr<MainWindow> WindowTest::build_window_on_platform_store(cloud::BrowserOpener browser_opener) {
    return started(std::make_unique<MainWindow>(*repository_, *audio_backend_, nullptr, std::move(browser_opener)));
}

std::unique_ptr<MainWindow> WindowTest::build_window(cloud::BrowserOpener browser_opener) {
    return started(
        std::make_unique<MainWindow>(*repository_, *audio_backend_, &credentials_, std::move(browser_opener)));
}

// A failed ASSERT leaves only this function; the calling test runs on with the failure recorded.
void WindowTest::show_at(MainWindow& window, int width, int height) {
    window.resize(width, height);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    ASSERT_TRUE(QTest::qWaitFor([&] { return window.width() == width && window.height() == height; }));
    settle();
}

// With the base time as 0, the first line runs from 0 to 2 and is recognized at 3; the second
// starts at 10.
std::int64_t WindowTest::dialog_with_lines(const std::string& title, const std::vector<std::string>& lines) {
    const std::int64_t dialog = repository_->create_dialog(title).id;
    double at = 1'700'000'000.0;
    for (const std::string& text : lines) {
        core::TranscriptionResult result;
        result.source = core::Source::self;
        result.started_at = at;
        result.ended_at = at + 2.0;
        result.recognized_at = at + 3.0;
        result.language = "ru";
        result.text = text;
        repository_->insert(result, dialog);
        at += 10.0;
    }
    return dialog;
}

void WindowTest::settle() {
    // Handling one event may queue another, so one round is not enough. Nothing here waits: work
    // due later needs qWaitFor.
    for (int round = 0; round < 3; ++round) {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
    }
}

QtWarnings::QtWarnings() {
    {
        std::lock_guard lock(warnings_mutex);
        collected_warnings.clear();
    }
    qInstallMessageHandler(&collect_warning);
}

QtWarnings::~QtWarnings() {
    // This restores Qt's default handler, not an earlier one, so keep only one QtWarnings alive at
    // a time.
    qInstallMessageHandler(nullptr);
}

std::string QtWarnings::text() const {
    std::lock_guard lock(warnings_mutex);
    return collected_warnings;
}

std::vector<std::string> utterance_texts(const std::vector<core::Utterance>& utterances) {
    std::vector<std::string> result;
    for (const core::Utterance& utterance : utterances) result.push_back(utterance.text);
    return result;
}

std::string text_of(const QString& text) {
    return text.toStdString();
}

void WindowTest::run_sql(const std::string& sql) const {
    sqlite3* db = nullptr;
    const std::string path = (data_dir() / "transcripts.sqlite3").string();
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) throw std::runtime_error("cannot open " + path);
    char* error = nullptr;
    const int code = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
    // Copied before sqlite3_free releases the text.
    const std::string message = error != nullptr ? error : "";
    sqlite3_free(error);
    sqlite3_close(db);
    if (code != SQLITE_OK) throw std::runtime_error(message + " in: " + sql);
}

// Only the first column of the first row counts. SQL NULL reads as 0, while a query without a row
// throws.
std::int64_t WindowTest::query_number(const std::string& sql) const {
    sqlite3* db = nullptr;
    const std::string path = (data_dir() / "transcripts.sqlite3").string();
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) throw std::runtime_error("cannot open " + path);
    sqlite3_stmt* statement = nullptr;
    std::optional<std::int64_t> number;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW) {
        number = sqlite3_column_int64(statement, 0);
    }
    // The message belongs to the connection, so it is copied before closing. The statement is
    // finalized first, since sqlite3_close refuses a connection with open statements.
    const std::string message = sqlite3_errmsg(db);
    sqlite3_finalize(statement);
    sqlite3_close(db);
    if (!number) throw std::runtime_error(message + " in: " + sql);
    return *number;
}

}  // namespace tindrel::ui::testing
