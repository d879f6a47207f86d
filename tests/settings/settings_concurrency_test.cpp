// Saves of different settings records at the same time, from threads of this process and from
// other processes: each save is one read-modify-write under the settings lock, so none loses
// another record's keys.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/atomic_file.h"
#include "core/child_process.h"
#include "core/logging.h"
#include "credentials/memory_credential_store.h"
#include "settings/internal/settings_lock.h"
#include "settings/settings.h"
#include "settings/settings_test_files.h"
#include "support/temp_dir.h"

namespace tindrel::settings {
namespace {

using namespace tindrel::core;

namespace fs = std::filesystem;
using namespace test_files;
using namespace std::chrono_literals;

// These two variables carry the race folder and one record's name to a child process. An ordinary
// run has neither, and then the child test skips itself.
constexpr const char* CHILD_FOLDER = "TINDREL_SETTINGS_RACE_FOLDER";
constexpr const char* CHILD_RECORD = "TINDREL_SETTINGS_RACE_RECORD";
// Every writer goes on saving until every writer has saved at least this often, so all of them
// overlap however late a process starts.
constexpr int MIN_ROUNDS = 40;

// One record, saved with another value in each round; the value of a round is known afterwards.
struct RacingRecord {
    // The name picks the record in a child process and also names its progress file, so it has to
    // be unique in the table.
    const char* name;
    void (*save)(const fs::path& settings, int round);
    // Takes the number of a round counted from zero, not the count of rounds done.
    void (*expect_round)(const fs::path& settings, int round);
};

// The device index is the round itself, so no two rounds save the same value. The mode has to be
// "cuda", since a load drops the index of a "cpu" record.
TranscriptionSettings transcription_of(int round) {
    TranscriptionSettings t;
    t.device_mode = "cuda";
    t.device_index = round;
    return t;
}
// The two remainders walk through nine pairs before one repeats: round 5 takes route 2 and profile
// 1. Only a loss of exactly nine rounds, or a multiple of it, would go unseen.
ModelDownloadSettings model_download_of(int round) {
    return ModelDownloadSettings{std::string(HF_ROUTE_MODES[round % 3]),
                                 std::string(HF_DOWNLOAD_PROFILES[(round / 3) % 3])};
}
// Keeps the width between 300 and 1999, inside the range a load accepts, so no value is clamped
// before it is compared. Round 1700 starts again at 300.
UiSettings ui_of(int round) {
    return UiSettings{300 + round % 1700, "black", "en"};
}
ProcessingSettings processing_of(int round) {
    return ProcessingSettings{std::string(PROCESSING_LOCATIONS[round % 2])};
}
// Gives sixteen pairs: round 6 takes time format 2 and speaker mode 1. A load returns this record
// normalized, so the expected value is normalized as well.
ChatExportSettings chat_export_of(int round) {
    ChatExportSettings c;
    c.time_format = std::string(EXPORT_TIME_FORMATS[round % 4]);
    c.speaker_mode = std::string(EXPORT_SPEAKER_MODES[(round / 4) % 4]);
    return c.normalized();
}
// With no list given, normalizing makes one from the single format, as a load does too.
SummaryExportSettings summary_export_of(int round) {
    return SummaryExportSettings{std::string(EXPORT_FORMATS[round % 6]), std::nullopt}.normalized();
}
// The remainder bounds the token count however long the race goes on.
SummarySettings summary_of(int round) {
    SummarySettings s;
    s.context_tokens = SUMMARY_MIN_CONTEXT_TOKENS + round % 20000;
    return s.normalized();
}

// One store per process, made at the first call; initialising a local static is guarded between
// threads. The summary record is saved in a thread and loaded by the same process, so both calls
// see the same store.
credentials::InMemoryCredentialStore& race_store() {
    static credentials::InMemoryCredentialStore store;
    return store;
}

// The order matters: the first RECORDS_IN_PROCESSES entries go to child processes. The lambdas
// capture nothing, which lets them become plain function pointers.
const RacingRecord RECORDS[] = {
    {"transcription", [](const fs::path& p, int r) { save_transcription_settings(transcription_of(r), p); },
     [](const fs::path& p, int r) { EXPECT_EQ(load_transcription_settings(p), transcription_of(r)); }},
    {"ui", [](const fs::path& p, int r) { save_ui_settings(ui_of(r), p); },
     [](const fs::path& p, int r) { EXPECT_EQ(load_ui_settings(p), ui_of(r)); }},
    {"chat_export", [](const fs::path& p, int r) { save_chat_export_settings(chat_export_of(r), p); },
     [](const fs::path& p, int r) { EXPECT_EQ(load_chat_export_settings(p), chat_export_of(r)); }},
    {"model_download", [](const fs::path& p, int r) { save_model_download_settings(model_download_of(r), p); },
     [](const fs::path& p, int r) { EXPECT_EQ(load_model_download_settings(p), model_download_of(r)); }},
    {"processing", [](const fs::path& p, int r) { save_processing_settings(processing_of(r), p); },
     [](const fs::path& p, int r) { EXPECT_EQ(load_processing_settings(p), processing_of(r)); }},
    {"summary_export", [](const fs::path& p, int r) { save_summary_export_settings(summary_export_of(r), p); },
     [](const fs::path& p, int r) { EXPECT_EQ(load_summary_export_settings(p), summary_export_of(r)); }},
    {"summary", [](const fs::path& p, int r) { save_summary_settings(summary_of(r), p, &race_store()); },
     [](const fs::path& p, int r) {
         EXPECT_EQ(load_summary_settings(p, &race_store()).context_tokens, summary_of(r).context_tokens);
     }},
};
// The first ones run in processes of their own, the others in threads of the test's process.
constexpr std::size_t RECORDS_IN_PROCESSES = 3;

// The pointer leads into the static table and stays valid; an unknown name gives null.
const RacingRecord* record_named(std::string_view name) {
    for (const auto& record : RECORDS) {
        if (record.name == name) return &record;
    }
    return nullptr;
}

// Each record has its own file with a single writer, so publishing a count needs no lock and
// doesn't touch the settings file under test.
fs::path progress_file(const fs::path& folder, const RacingRecord& record) {
    return folder / "progress" / record.name;
}

int rounds_done(const fs::path& folder, const RacingRecord& record) {
    const std::string text = read_file(progress_file(folder, record));
    return text.empty() ? 0 : std::stoi(text);
}

// A stop file ends the race at once, whatever the counts are. Without one, a single record at 39
// rounds keeps every writer going.
bool race_over(const fs::path& folder) {
    if (fs::exists(folder / "stop")) return true;
    for (const auto& record : RECORDS) {
        if (rounds_done(folder, record) < MIN_ROUNDS) return false;
    }
    return true;
}

// Saves the record round after round until every writer has done its share; each round's count
// is published after its save, so the last count names the last value saved.
void run_writer(const RacingRecord& record, const fs::path& folder) {
    // The loop body runs before the first look at the others, so each writer saves at least round
    // 0 and publishes the count 1.
    int rounds = 0;
    do {
        record.save(folder / "settings.json", rounds);
        ++rounds;
        write_file_atomically(progress_file(folder, record), std::to_string(rounds));
    } while (!race_over(folder));
}

TEST(SettingsConcurrencyTest, SavesOfDifferentRecordsFromThreadsAndProcessesKeepEveryRecord) {
    ::tindrel::testing::TempDir folder;
    const fs::path settings = folder / "settings.json";
    fs::create_directories(folder / "progress");
    // 1e400 is beyond the range of a double. It survives the saves only if unknown numbers are
    // kept as they were written.
    const std::string unknown = R"({"kept": {"nested": [1, 2]}, "zz": 1e400})";
    std::ofstream(settings) << unknown;

    const std::string self = fs::read_symlink("/proc/self/exe").string();
    std::vector<std::unique_ptr<ChildProcess>> children;
    for (std::size_t i = 0; i < RECORDS_IN_PROCESSES; ++i) {
        SpawnOptions spawn;
        // The filter limits a child to its one test. Without it the child would run this test too
        // and start children of its own.
        spawn.argv = {self, "--gtest_filter=SettingsConcurrencyChild.SavesOneRecordUntilTheRaceIsOver"};
        spawn.executable = self;
        spawn.working_directory = folder.path();
        spawn.set_environment = {{CHILD_FOLDER, folder.path().string()}, {CHILD_RECORD, RECORDS[i].name}};
        children.push_back(std::make_unique<ChildProcess>(spawn));
    }
    std::mutex failures_mutex;
    std::vector<std::string> failures;
    {
        // The threads join at the end of this block, so the failures can be read afterwards
        // without the mutex. The children are waited for inside it, while a stop file can still
        // release threads that wait for a dead child's share.
        std::vector<std::jthread> threads;
        for (std::size_t i = RECORDS_IN_PROCESSES; i < std::size(RECORDS); ++i) {
            // The index is captured by value because the loop moves on while the thread runs.
            threads.emplace_back(logged_thread(std::string("race-") + RECORDS[i].name, [&, i] {
                try {
                    run_writer(RECORDS[i], folder.path());
                } catch (const std::exception& error) {
                    std::lock_guard lock(failures_mutex);
                    failures.push_back(std::string(RECORDS[i].name) + ": " + error.what());
                    // Only the existence of the file counts. It releases the other writers, which
                    // would otherwise wait for rounds this one will not save.
                    std::ofstream(folder / "stop") << "";
                }
            }));
        }
        for (std::size_t i = 0; i < children.size(); ++i) {
            // The exit status alone is not enough: a child that skipped its test also ends with
            // success, so its published count is looked at too.
            const ExitStatus status = children[i]->wait();
            // A writer that ended early would leave the others waiting for its share.
            if (!status.success() || rounds_done(folder.path(), RECORDS[i]) < MIN_ROUNDS) {
                std::ofstream(folder / "stop") << "";
            }
            EXPECT_TRUE(status.success()) << RECORDS[i].name << ": " << status.describe();
        }
    }
    EXPECT_EQ(failures, std::vector<std::string>{});
    // A stopped race may leave records short of their rounds, so the values are not compared then.
    ASSERT_FALSE(fs::exists(folder / "stop"));

    for (const auto& record : RECORDS) {
        SCOPED_TRACE(record.name);
        const int rounds = rounds_done(folder.path(), record);
        EXPECT_GE(rounds, MIN_ROUNDS);
        // The count is one more than the last round: 52 rounds done means the file must hold the
        // value of round 51.
        record.expect_round(settings, rounds - 1);
    }
    const std::string text = read_file(settings);
    // The unknown object keeps its content but takes the indentation of the saved file, hence the
    // line breaks that the first text did not have.
    EXPECT_NE(text.find("\"kept\": {\n    \"nested\": [\n      1,\n      2\n    ]\n  }"), std::string::npos) << text;
    EXPECT_NE(text.find("\"zz\": 1e400"), std::string::npos) << text;
}

// Started by the test above in processes of their own.
TEST(SettingsConcurrencyChild, SavesOneRecordUntilTheRaceIsOver) {
    const char* folder = std::getenv(CHILD_FOLDER);
    const char* name = std::getenv(CHILD_RECORD);
    if (folder == nullptr || name == nullptr) GTEST_SKIP() << "started by SettingsConcurrencyTest only";
    const RacingRecord* record = record_named(name);
    // A name missing from the table fails the child, and the parent sees that in its exit status.
    ASSERT_NE(record, nullptr) << name;
    run_writer(*record, folder);
}

// Holds the settings lock the way another process does: its own open lock file, flock()ed.
class ForeignLockHolder {
public:
    // An flock belongs to the open file, so this one conflicts with a lock taken through another
    // open even in the same process. LOCK_NB makes a busy lock fail the check instead of hanging
    // the test.
    explicit ForeignLockHolder(const fs::path& settings)
        : fd_(::open(settings_lock_path(settings).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644)) {
        EXPECT_TRUE(fd_.valid());
        EXPECT_EQ(::flock(fd_.get(), LOCK_EX | LOCK_NB), 0);
    }

private:
    // Closing the descriptor releases the lock, so the holder's scope is the time it is held.
    UniqueFd fd_;
};

TEST(SettingsLockTest, AHeldLockMakesTheNextHolderWaitAndThenGiveUp) {
    ::tindrel::testing::TempDir folder;
    const fs::path settings = folder / "sub" / "settings.json";
    // O_CREAT makes the lock file but not its folder, so the folder has to be there before the
    // holder.
    fs::create_directories(settings.parent_path());
    {
        const ForeignLockHolder holder(settings);
        try {
            const internal::SettingsFileLock lock(settings, 20ms);
            ADD_FAILURE() << "the lock was taken while another holder had it";
        } catch (const SettingsLockError& error) {
            EXPECT_NE(std::string(error.what()).find("another process held the settings lock too long"),
                      std::string::npos)
                << error.what();
        }
    }
    // Once the other holder is gone the lock is free again, this process's own lock included.
    EXPECT_NO_THROW(internal::SettingsFileLock(settings, 20ms));
    // The lock file outlives its holders and is made owner-only.
    struct stat status {};
    // The holder made the file with 0644, less the umask, so 0600 shows that taking the settings
    // lock narrowed the mode of an existing file.
    ASSERT_EQ(::stat(settings_lock_path(settings).c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600u);
}

TEST(SettingsLockTest, ALockFileThatIsNoRegularFileFailsTheSaveAtOnce) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> make;
    };
    const Case cases[] = {
        {"a FIFO", [](const fs::path& lock) { ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0); }},
        {"a folder", [](const fs::path& lock) { fs::create_directory(lock); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ::tindrel::testing::TempDir folder;
        const fs::path settings = folder / "settings.json";
        c.make(settings_lock_path(settings));
        EXPECT_THROW(save_ui_settings(UiSettings{}, settings), SettingsLockError);
        // The lock is needed before anything is written, so a failed lock leaves no settings file.
        EXPECT_FALSE(fs::exists(settings));
        // A load still gives the defaults here; the unusable lock file fails saves only.
        EXPECT_EQ(load_ui_settings(settings), UiSettings{});
    }
}

}  // namespace
}  // namespace tindrel::settings
