#pragma once

namespace tindrel::store {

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

// Speaker matching (single results and residual assignment).
inline constexpr double STRONG_EXISTING_SPEAKER_THRESHOLD = 0.992;
inline constexpr double NEURAL_KNOWN_SPEAKER_THRESHOLD = 0.74;
inline constexpr double NEURAL_KNOWN_SPEAKER_MARGIN = 0.06;
inline constexpr double CENTROID_SCORE_WEIGHT = 0.1;
inline constexpr double BEST_VECTORS_SCORE_WEIGHT = 0.9;

// Cluster plans.
inline constexpr double MEDIA_KNOWN_SPEAKER_THRESHOLD = 0.92;
inline constexpr double MEDIA_KNOWN_SPEAKER_MARGIN = 0.02;
inline constexpr int MEDIA_MIN_CLUSTER_UTTERANCES = 3;
inline constexpr double MEDIA_MIN_CLUSTER_SECONDS = 6.0;
inline constexpr long long SHORT_NEURAL_CLUSTER_MIN_WINDOWS = 2;
inline constexpr double SHORT_NEURAL_CLUSTER_MIN_SECONDS = 1.5;

// Repairs.
inline constexpr double DUPLICATE_SPEAKER_SIMILARITY_THRESHOLD = 0.99;
inline constexpr double NEURAL_DUPLICATE_SPEAKER_SIMILARITY_THRESHOLD = 0.88;
inline constexpr double SHORT_UNKNOWN_MAX_SECONDS = 3.0;
inline constexpr double SHORT_CONTEXT_GAP_SECONDS = 2.0;
inline constexpr double RESIDUAL_CONFIDENT_THRESHOLD = 0.965;
inline constexpr double RESIDUAL_WEAK_THRESHOLD = 0.985;
inline constexpr double RESIDUAL_CONTEXT_WINDOW_SECONDS = 10.0;
inline constexpr double RESIDUAL_CONTEXT_DOMINANCE = 0.6;

}  // namespace tindrel::store
