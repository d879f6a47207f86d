#pragma once

// Helpers of the store's tests: a repository on a real file in a temporary folder, raw SQL access
// to the same file, and vectors with chosen cosines.

#include <sqlite3.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/logging.h"
#include "core/numbers.h"
#include "core/records.h"
#include "speakers/voiceprint.h"
#include "store/internal/json_text.h"
#include "store/transcript_repository.h"
#include "support/files.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/test_log.h"

namespace tindrel::store::testing {

// Query results as RawDb::rows() gives them.
using Rows = std::vector<std::string>;

// A second, raw connection to a database file, for arranging and inspecting rows.
class RawDb {
public:
    explicit RawDb(const std::filesystem::path& path) {
        if (sqlite3_open(path.string().c_str(), &db_) != SQLITE_OK) throw std::runtime_error("open failed");
        sqlite3_busy_timeout(db_, 5000);
    }
    ~RawDb() { sqlite3_close_v2(db_); }
    RawDb(const RawDb&) = delete;
    RawDb& operator=(const RawDb&) = delete;

    void exec(const std::string& sql) {
        char* error = nullptr;
        if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
            std::string message = error != nullptr ? error : "exec failed";
            sqlite3_free(error);
            throw std::runtime_error(message + " in: " + sql);
        }
    }

    // Every row of a query, each column as text ("NULL" for null), columns joined by "|".
    std::vector<std::string> rows(const std::string& sql) {
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
            throw std::runtime_error(std::string(sqlite3_errmsg(db_)) + " in: " + sql);
        }
        std::vector<std::string> result;
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            std::string line;
            for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
                if (i > 0) line += "|";
                const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
                line += text != nullptr ? text : "NULL";
            }
            result.push_back(line);
        }
        sqlite3_finalize(stmt);
        return result;
    }

    std::string value(const std::string& sql) {
        const auto all = rows(sql);
        return all.empty() ? std::string("<none>") : all.front();
    }

    std::int64_t count(const std::string& table) {
        return std::stoll(value("SELECT COUNT(*) FROM " + table));
    }

private:
    sqlite3* db_ = nullptr;
};

// The shared test helpers, under the names the store's tests use.
using tindrel::testing::count_of;
using tindrel::testing::read_file;
using tindrel::testing::TestLog;

// Builds a database file from one of the SQL fixture scripts.
inline void apply_fixture(const std::filesystem::path& database, const std::string& fixture_name) {
    const auto script = std::filesystem::path(TINDREL_TEST_SOURCE_DIR) / "store" / "fixtures" / fixture_name;
    RawDb raw(database);
    raw.exec(read_file(script));
}

// Adds a speaker voiceprint row directly; the kind follows from the length (256 values: neural).
inline void insert_speaker_voiceprint(RawDb& raw, std::int64_t speaker_id, const core::Voiceprint& vector) {
    const bool is_neural = vector.size() == 256;
    raw.exec(std::string("INSERT INTO speaker_voiceprint (speaker_id, embedding_model, embedding_version, "
                         "vector_json, created_at) VALUES (") +
             std::to_string(speaker_id) + ", '" +
             (is_neural ? speakers::WESPEAKER_EMBEDDING_MODEL : speakers::EMBEDDING_MODEL) + "', '" +
             (is_neural ? speakers::WESPEAKER_EMBEDDING_VERSION : speakers::EMBEDDING_VERSION) + "', '" +
             internal::vector_to_json(vector) + "', 0)");
}

// A unit vector of `dims` values whose cosine with axis(dims, 0) is cos(angle); `plane` picks the
// second axis, so vectors of different planes can be made to differ from each other too.
inline core::Voiceprint at_angle(std::size_t dims, double angle, std::size_t plane = 1) {
    core::Voiceprint vector(dims, 0.0);
    vector[0] = std::cos(angle);
    vector[plane] = std::sin(angle);
    return vector;
}

// A unit vector whose cosine with at_angle(dims, 0) is `cosine`.
inline core::Voiceprint with_cosine(std::size_t dims, double cosine, std::size_t plane = 1) {
    return at_angle(dims, std::acos(cosine), plane);
}

inline core::Voiceprint handmade(double cosine = 1.0, std::size_t plane = 1) {
    return with_cosine(64, cosine, plane);
}
inline core::Voiceprint neural(double cosine = 1.0, std::size_t plane = 1) {
    return with_cosine(256, cosine, plane);
}

inline core::TranscriptionResult remote_result(double started_at, double ended_at,
                                               std::string text = "текст") {
    core::TranscriptionResult result;
    result.source = core::Source::remote;
    result.started_at = started_at;
    result.ended_at = ended_at;
    result.recognized_at = ended_at + 0.5;
    result.language = "ru";
    result.language_probability = 0.9;
    result.text = std::move(text);
    result.device_name = "speakers";
    return result;
}

inline core::TranscriptionResult self_result(double started_at, double ended_at, std::string text = "я") {
    core::TranscriptionResult result = remote_result(started_at, ended_at, std::move(text));
    result.source = core::Source::self;
    result.device_name = "mic";
    return result;
}

// A repository on a fresh file in its own temporary folder, with a raw connection beside it.
struct StoreFixture {
    tindrel::testing::TempDir dir;
    std::filesystem::path path = dir / "data" / "transcripts.sqlite3";
    std::unique_ptr<TranscriptRepository> repo = std::make_unique<TranscriptRepository>(path);

    RawDb raw() { return RawDb(path); }
    // Adds a speaker voiceprint row directly (see insert_speaker_voiceprint).
    void voiceprint(std::int64_t speaker_id, const core::Voiceprint& vector) {
        RawDb db = raw();
        insert_speaker_voiceprint(db, speaker_id, vector);
    }
    // Adds `count` bare remote utterance rows of a speaker in a dialog directly.
    void remote_utterance_rows(std::int64_t speaker_id, std::int64_t dialog_id, int count) {
        for (int i = 0; i < count; ++i) {
            raw().exec(
                "INSERT INTO utterances (source, dialog_id, speaker_id, started_at, ended_at, recognized_at, "
                "text, duration_ms, updated_at) VALUES ('remote', " +
                std::to_string(dialog_id) + ", " + std::to_string(speaker_id) + ", 0, 1, 1, 'x', 1000, 1)");
        }
    }
    void reopen() {
        repo->close();
        repo = std::make_unique<TranscriptRepository>(path);
    }
};

}  // namespace tindrel::store::testing
