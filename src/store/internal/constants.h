#pragma once

// The store's own fixed names and limits. The thresholds of voiceprint matching live with the
// matching arithmetic in speakers/speaker_matching.h.

#include "speakers/voiceprint.h"

namespace tindrel::store::internal {

// Metadata key holding the hand-made voiceprint version the stored speakers were built with.
inline constexpr const char* VOICEPRINT_SCHEMA_METADATA_KEY = "voiceprint_schema_version";
// Dialog that collects utterances stored before dialogs existed.
inline constexpr const char* LEGACY_DIALOG_TITLE = "Старые записи";
// Default speaker names are this prefix followed by the speaker's own id.
inline constexpr const char* DEFAULT_SPEAKER_NAME_PREFIX = "Собеседник_";
// Quality text of utterance voiceprints copied from speaker voiceprints by the migration.
inline constexpr const char* MIGRATION_QUALITY_JSON = "{\"source\": \"speaker_voiceprint_migration\"}";
// Backend whose clusters are authoritative: two of its clusters in one recording are two people.
inline constexpr const char* COMMUNITY_DIARIZATION_BACKEND = "pyannote-community-1";

// Editable text limits, in code points after stripping.
inline constexpr long long MAX_UTTERANCE_TEXT_LENGTH = 100000;
inline constexpr long long MAX_DIALOG_SUMMARY_TEXT_LENGTH = 1000000;

// When a cluster of a job is stable enough to get a new speaker.
inline constexpr int MEDIA_MIN_CLUSTER_UTTERANCES = 3;
inline constexpr double MEDIA_MIN_CLUSTER_SECONDS = 6.0;
inline constexpr long long SHORT_NEURAL_CLUSTER_MIN_WINDOWS = 2;
inline constexpr double SHORT_NEURAL_CLUSTER_MIN_SECONDS = 1.5;

// Speakerless speech given the speaker of its neighbours.
inline constexpr double SHORT_UNKNOWN_MAX_SECONDS = 3.0;
inline constexpr double SHORT_CONTEXT_GAP_SECONDS = 2.0;
inline constexpr double RESIDUAL_CONTEXT_WINDOW_SECONDS = 10.0;
inline constexpr double RESIDUAL_CONTEXT_DOMINANCE = 0.6;

// A kind of stored vector: its tag and version in the voiceprint tables.
struct VoiceprintKind {
    const char* tag;
    const char* version;
};
inline constexpr VoiceprintKind HANDMADE_KIND{speakers::EMBEDDING_MODEL, speakers::EMBEDDING_VERSION};
inline constexpr VoiceprintKind NEURAL_KIND{speakers::WESPEAKER_EMBEDDING_MODEL,
                                            speakers::WESPEAKER_EMBEDDING_VERSION};

}  // namespace tindrel::store::internal
