#pragma once

// Storing one recognised result once its speaker is known: the utterance row, its utterance
// voiceprints, and the vectors its speaker learns. Runs inside the caller's write.

#include <cstdint>
#include <optional>

#include "core/records.h"
#include "store/internal/speaker_directory.h"
#include "store/internal/sqlite.h"

namespace tindrel::store::internal {

class UtteranceWriter {
public:
    explicit UtteranceWriter(Connection& db) : db_(db), speakers_(db) {}

    // Stores a result that went through checked_result() with the given speaker (none: no
    // speaker) and returns the new utterance's id.
    std::int64_t insert_result_locked(const core::TranscriptionResult& result, std::int64_t dialog_id,
                                      std::optional<std::int64_t> speaker_id);

private:
    void insert_utterance_voiceprint_locked(std::int64_t utterance_id, const core::Voiceprint& vector,
                                            VoiceprintKind kind, const std::string& quality_json);

    Connection& db_;
    SpeakerDirectory speakers_;
};

}  // namespace tindrel::store::internal
