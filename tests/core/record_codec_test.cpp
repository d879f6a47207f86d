/*
 * Checks that records survive the trip to CBOR bytes and back, and that malformed input raises
 * RecordCodecError. The tests work at two levels: round_trip goes through the bytes and compares
 * whole records, while others call to_json, inspect or damage the RecordJson object and read it
 * again. AudioBatch leaves absent optionals out of the object and refuses wrong types;
 * SpeakerTurnQuality instead writes nulls and reads leniently. Field names and their order are
 * part of what is checked, so renaming or moving a listed field breaks these tests.
 */
#include "core/record_codec.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace tindrel::core {
namespace {

// Sends a record through its CBOR bytes and returns what is read back. The copy is built from the
// bytes alone, so a field that the codec forgets comes back with its default, and the comparison
// with the original fails, provided the original held another value.
template <typename Record>
Record round_trip(const Record& record) {
    return record_from_cbor<Record>(record_to_cbor(record));
}

const Voiceprint ODD_DOUBLES{0.1, 1e-300, -0.0, 5e-324, 1.0 / 3.0, -123456.789, 1e308, 2.0};

// Gives the values 0 to 255 twice, 512 bytes in all, so zero bytes and sequences that are not
// valid UTF-8 are among the audio data.
PcmBytes all_byte_values() {
    PcmBytes bytes;
    for (int i = 0; i < 512; ++i) {
        bytes.push_back(static_cast<std::uint8_t>(i % 256));
    }
    return bytes;
}

// A result with its optionals set, used for the round trip and for the list of wire keys. Some
// present values look empty, such as the voiceprint without numbers and the cluster id 0, and must
// not be taken for absent.
TranscriptionResult full_result() {
    // The keys are added out of alphabetical order, with a whole number, a text, a boolean, a
    // fraction and a null as values, so sorting the keys or dropping null entries would show.
    VoiceprintQuality quality;
    quality["duration_ms"] = 1500;
    quality["merge_reason"] = "same_cluster";
    quality["has_voiceprint"] = true;
    quality["speech_duration"] = 0.1;
    quality["authoritative_local_cluster"] = nullptr;
    return TranscriptionResult{.source = Source::remote,
                               .started_at = 1700000000.1,
                               .ended_at = 1700000001.7,
                               .recognized_at = 1700000002.0,
                               .language = "ru",
                               .language_probability = 0.987654321,
                               .text = "Привет, мир",
                               .device_name = "Микрофон",
                               .speaker_voiceprint = ODD_DOUBLES,
                               .clustering_voiceprint = Voiceprint{},
                               .local_cluster_id = 0,
                               .assigned_speaker_id = -4,
                               .voiceprint_quality = quality,
                               .allow_context_speaker_assignment = false};
}

// A field added to a record needs a value other than its default here, or its loss on the way
// would go unnoticed.
TEST(RecordCodec, EveryFieldOfAFullRecordArrivesUnchanged) {
    // The largest 64-bit cluster id would be altered if it went through a double, which holds
    // every whole number exactly only up to 2^53.
    const AudioBatch batch{.source = Source::remote,
                           .started_at = 0.1,
                           .ended_at = 1e-300,
                           .sample_rate = 16000,
                           .pcm_bytes = all_byte_values(),
                           .device_name = "call.monitor",
                           .speaker_voiceprint = ODD_DOUBLES,
                           .local_cluster_id = std::numeric_limits<std::int64_t>::max()};
    EXPECT_EQ(round_trip(batch), batch);

    // This turn has no audio bytes but names a range in a file, so the empty pcm_bytes must come
    // back empty next to a set audio_path.
    const SpeakerTurn turn{.source = Source::self,
                           .started_at = -0.0,
                           .ended_at = 3.25,
                           .sample_rate = 16000,
                           .pcm_bytes = {},
                           .device_name = "media:calls/one.wav",
                           .speaker_voiceprint = ODD_DOUBLES,
                           .clustering_voiceprint = Voiceprint(256, 0.001),
                           .local_cluster_id = 2,
                           .voiceprint_window_count = 7,
                           .speech_duration = 2.999,
                           .merge_reason = "long_turn_split",
                           .is_confident_voiceprint = true,
                           .audio_path = "/tmp/a.wav",
                           .audio_start_seconds = 0.0,
                           .audio_end_seconds = 3.25,
                           .diarization_backend = "pyannote-community-1",
                           .diarization_model_revision = "rev"};
    // Kept in a variable because equality treats -0.0 and 0.0 as the same; the sign is checked on
    // its own below.
    const SpeakerTurn turn_back = round_trip(turn);
    EXPECT_EQ(turn_back, turn);
    EXPECT_TRUE(std::signbit(turn_back.started_at));  // -0.0 stays negative

    const TranscriptionResult result = full_result();
    const TranscriptionResult result_back = round_trip(result);
    EXPECT_EQ(result_back, result);
    // Odd doubles come back bit for bit, and the quality keys in the producer's order.
    for (std::size_t i = 0; i < ODD_DOUBLES.size(); ++i) {
        // The sign needs its own check, since -0.0 == 0.0 holds; the comparison after it covers
        // the magnitude.
        EXPECT_EQ(std::signbit((*result_back.speaker_voiceprint)[i]), std::signbit(ODD_DOUBLES[i]));
        EXPECT_EQ((*result_back.speaker_voiceprint)[i], ODD_DOUBLES[i]);
    }
    std::vector<std::string> keys;
    for (auto it = result_back.voiceprint_quality->begin(); it != result_back.voiceprint_quality->end();
         ++it) {
        keys.push_back(it.key());
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"duration_ms", "merge_reason", "has_voiceprint",
                                              "speech_duration", "authoritative_local_cluster"}));

    const SpeakerActivity activity{.started_at = 1.5, .ended_at = 2.5, .local_cluster_id = 3,
                                   .is_exclusive = true, .backend = "legacy",
                                   .model_revision = "speaker-turn-analyzer-v1"};
    EXPECT_EQ(round_trip(activity), activity);

    const Utterance utterance{.id = 10, .source = Source::remote, .started_at = 1.0,
                              .ended_at = 2.0, .recognized_at = 3.0, .language = "en",
                              .language_probability = 0.5, .text = "hi", .duration_ms = 1000,
                              .dialog_id = 2, .device_name = "mic", .speaker_id = 5,
                              .speaker_display_name = "Собеседник_5", .revision = 3,
                              .updated_at = 4.0};
    EXPECT_EQ(round_trip(utterance), utterance);

    const DialogSummary dialog{.id = 1, .title = "Звонок", .created_at = 1.0, .updated_at = 2.0,
                               .utterance_count = 4, .last_utterance_at = 1.75};
    EXPECT_EQ(round_trip(dialog), dialog);

    const DialogSummaryResult summary{.id = 1, .dialog_id = 2, .model_name = "m",
                                      .model_label = "M", .prompt_version = "v3",
                                      .summary_text = "# Итоги\n", .source_utterance_count = 9,
                                      .created_at = 1.0, .completed_at = 2.0, .revision = 2,
                                      .updated_at = 3.0};
    EXPECT_EQ(round_trip(summary), summary);

    const SpeakerSummary speaker{.id = 3, .display_name = "A", .canonical_speaker_id = 1,
                                 .canonical_display_name = "B", .utterance_count = 2,
                                 .voiceprint_count = 1, .created_at = 1.0, .updated_at = 2.0};
    EXPECT_EQ(round_trip(speaker), speaker);

    const SpeakerProfile profile{.speaker_id = 1, .display_name = "Собеседник_1",
                                 .utterance_count = 2, .voiceprint_count = 2,
                                 .centroid = ODD_DOUBLES, .is_default_name = true};
    EXPECT_EQ(round_trip(profile), profile);

    // Cluster numbers may be negative, and cluster 0 is listed with no value, which must stay
    // different from a cluster that is not listed at all.
    const SpeakerClusterPlan plan{.assignments = {{-1, 4}, {0, std::nullopt}, {7, 9}},
                                  .provisional_cluster_ids = {0, 3}};
    EXPECT_EQ(round_trip(plan), plan);

    const ActivityUpdate update{.source = Source::self, .device_name = "mic", .is_voice = true,
                                .speech_probability = 0.73, .rms_level = 0.01, .recording = true,
                                .silence_elapsed_ms = 90, .silence_limit_ms = 1500,
                                .updated_at = 1700000000.03};
    EXPECT_EQ(round_trip(update), update);

    // A percent of 130 is carried as it is: the codec moves the value and does not limit it to
    // 100.
    const ProcessingProgress progress{.job_id = "job-1", .kind = ProcessingKind::live_batch,
                                      .stage = ProcessingStage::voiceprint_windows,
                                      .completed_units = 3, .total_units = 8, .percent = 130,
                                      .label = "Импорт", .detail = "3/8", .updated_at = 5.5};
    EXPECT_EQ(round_trip(progress), progress);

    // Both byte counts exceed 4294967295, so they would not survive in a 32-bit integer.
    const ModelLoadProgress load{.model_size = "turbo", .stage = "downloading",
                                 .downloaded_bytes = 5'000'000'000LL, .total_bytes = 6'000'000'000LL,
                                 .detail = "…", .updated_at = 1.0, .speed_bps = 1.5e6,
                                 .eta_seconds = 0.1, .route = "direct", .engine = "http",
                                 .retry_count = 2, .resumed_bytes = 1024};
    EXPECT_EQ(round_trip(load), load);

    // The list holds a full result next to a default one, so present and absent optionals are
    // mixed within it.
    const SpeakerAssignmentPlan assignment{.job_id = "j", .dialog_id = 8,
                                           .kind = ProcessingKind::media_import,
                                           .cluster_results = {result, TranscriptionResult{}},
                                           .unknown_results = {result}};
    EXPECT_EQ(round_trip(assignment), assignment);

    const TranscribedTurnResult turn_result{.job_id = "j", .dialog_id = 8, .result = result,
                                            .file_index = 1, .turn_index = 2, .total_turns = 5};
    EXPECT_EQ(round_trip(turn_result), turn_result);
}

// The analysis of a media file nests its turns and activities; the plan it came from travels as
// the job's argument.
TEST(RecordCodec, MediaAnalysisAndPlanArriveWithTheirNestedRecords) {
    const AudioExtractionPlan plan{.stream_index = 3, .audio_ordinal = 1, .channel_index = 0,
                                   .label = "Audio 2 · eng · stereo · L", .reason = "independent_stereo"};
    EXPECT_EQ(round_trip(plan), plan);
    EXPECT_EQ(round_trip(AudioExtractionPlan{}), AudioExtractionPlan{});

    const SpeakerTurn turn{.source = Source::remote, .started_at = 10.5, .ended_at = 12.0, .sample_rate = 16000,
                           .local_cluster_id = 2, .audio_path = "/tmp/tindrel-import-a.wav",
                           .audio_start_seconds = 0.5, .audio_end_seconds = 2.0};
    // The paths contain spaces and letters outside ASCII, and the second turn is a default one, so
    // the nested list holds records with different sets of keys.
    const MediaFileAnalysis analysis{.media_path = "/calls/Звонок 1.mp3", .relative_path = "calls/Звонок 1.mp3",
                                     .duration_seconds = 61.25, .turns = {turn, SpeakerTurn{}},
                                     .warnings = {"first", "второе"}, .job_id = "media-1",
                                     .temporary_audio_path = "/tmp/tindrel-import-a.wav",
                                     .speaker_activities = {SpeakerActivity{.local_cluster_id = 2}},
                                     .diarization_backend = "legacy",
                                     .diarization_model_revision = "speaker-turn-analyzer-v1"};
    EXPECT_EQ(round_trip(analysis), analysis);
    EXPECT_EQ(round_trip(MediaFileAnalysis{}), MediaFileAnalysis{});

    // From here the wire object is damaged by hand and read again, which round_trip cannot do
    // because it handles only whole records.
    RecordJson value;
    to_json(value, analysis);
    // One missing required field in the first of two turns must fail the whole analysis; a partly
    // read turn must not slip through.
    value["turns"][0].erase("started_at");
    EXPECT_THROW(value.get<MediaFileAnalysis>(), RecordCodecError);
    // Writes the analysis again, which restores the erased field, so the next failure can only
    // come from the warnings.
    to_json(value, analysis);
    value["warnings"] = RecordJson::array({"ok", 5});
    EXPECT_THROW(value.get<MediaFileAnalysis>(), RecordCodecError);
}

TEST(RecordCodec, AbsentStaysAbsentAndDistinctFromZeroOrEmpty) {
    const TranscriptionResult bare{};
    EXPECT_EQ(round_trip(bare), bare);
    EXPECT_FALSE(round_trip(bare).voiceprint_quality.has_value());

    // Present but empty or zero: an empty text, 0.0, an empty voiceprint, cluster 0 and an empty
    // object. A codec that tests for truth instead of presence would drop them.
    const TranscriptionResult zeroes{.language = "", .language_probability = 0.0,
                                     .speaker_voiceprint = Voiceprint{}, .local_cluster_id = 0,
                                     .voiceprint_quality = VoiceprintQuality::object()};
    const TranscriptionResult zeroes_back = round_trip(zeroes);
    EXPECT_EQ(zeroes_back, zeroes);
    // Shows that equality itself tells the two apart; otherwise the comparison above would prove
    // little.
    EXPECT_NE(zeroes_back, bare);

    // A quality map that is present but null is not the same as no map.
    const TranscriptionResult null_quality{.voiceprint_quality = VoiceprintQuality()};
    const TranscriptionResult null_back = round_trip(null_quality);
    // The map is itself a JSON value, so null is a content it may have. This differs from
    // device_name, where a null on the wire reads as absent. The assertion also guards the
    // dereference that follows.
    ASSERT_TRUE(null_back.voiceprint_quality.has_value());
    EXPECT_TRUE(null_back.voiceprint_quality->is_null());

    const ProcessingProgress progress{};
    EXPECT_EQ(round_trip(progress), progress);
    const TranscribedTurnResult turn{};
    EXPECT_EQ(round_trip(turn), turn);
    const ModelLoadProgress load{.downloaded_bytes = 0};
    EXPECT_EQ(round_trip(load), load);
    EXPECT_NE(round_trip(load), ModelLoadProgress{});
}

// Looks at the object between record and bytes. Writer and reader could agree on a wrong form
// without a round trip noticing, so the form is fixed here.
TEST(RecordCodec, WireFormUsesTextsBinaryAndFieldOrder) {
    const AudioBatch batch{.source = Source::remote, .sample_rate = 16000,
                           .pcm_bytes = {1, 2, 3}};
    RecordJson value;
    to_json(value, batch);
    // The source crosses as a text, so renumbering the enumerators does not change the wire form.
    EXPECT_EQ(value["source"], "remote");
    EXPECT_TRUE(value["pcm_bytes"].is_binary());
    EXPECT_FALSE(value.contains("device_name"));  // absent is left out
    // An object that sorted its keys would begin with ended_at here.
    EXPECT_EQ(value.begin().key(), "source");

    // A null optional reads as absent, as a left-out one does.
    value["device_name"] = nullptr;
    EXPECT_EQ(value.get<AudioBatch>(), batch);
}

// Returns the keys of a record's wire object in the order they are met. This tells the order of
// writing only because RecordJson keeps insertion order; with a sorting map the result would be
// alphabetical.
template <typename Record>
std::vector<std::string> wire_keys(const Record& record) {
    RecordJson value;
    to_json(value, record);
    std::vector<std::string> keys;
    for (auto it = value.begin(); it != value.end(); ++it) keys.push_back(it.key());
    return keys;
}

// With every optional present, a record's wire object holds each field once, in declared order.
TEST(RecordCodec, FullRecordsListEveryFieldInDeclaredOrder) {
    // Only the optionals are named. The five required fields appear in the list although they are
    // not set, because they are written with their defaults.
    const AudioBatch batch{.device_name = "d", .speaker_voiceprint = Voiceprint{}, .local_cluster_id = 1};
    EXPECT_EQ(wire_keys(batch),
              (std::vector<std::string>{"source", "started_at", "ended_at", "sample_rate", "pcm_bytes",
                                        "device_name", "speaker_voiceprint", "local_cluster_id"}));
    // voiceprint_window_count and is_confident_voiceprint are not set here but are expected among
    // the keys, so they are written even at their default values.
    const SpeakerTurn turn{.device_name = "d", .speaker_voiceprint = Voiceprint{},
                           .clustering_voiceprint = Voiceprint{}, .local_cluster_id = 1,
                           .speech_duration = 1.0, .merge_reason = "same_cluster", .audio_path = "a",
                           .audio_start_seconds = 0.0, .audio_end_seconds = 1.0,
                           .diarization_backend = "b", .diarization_model_revision = "r"};
    EXPECT_EQ(wire_keys(turn),
              (std::vector<std::string>{"source", "started_at", "ended_at", "sample_rate", "pcm_bytes",
                                        "device_name", "speaker_voiceprint", "clustering_voiceprint",
                                        "local_cluster_id", "voiceprint_window_count", "speech_duration",
                                        "merge_reason", "is_confident_voiceprint", "audio_path",
                                        "audio_start_seconds", "audio_end_seconds", "diarization_backend",
                                        "diarization_model_revision"}));
    EXPECT_EQ(wire_keys(full_result()),
              (std::vector<std::string>{"source", "started_at", "ended_at", "recognized_at", "language",
                                        "language_probability", "text", "device_name", "speaker_voiceprint",
                                        "clustering_voiceprint", "local_cluster_id", "assigned_speaker_id",
                                        "voiceprint_quality", "allow_context_speaker_assignment"}));
    const Utterance utterance{.language = "en", .language_probability = 0.5, .dialog_id = 1,
                              .device_name = "d", .speaker_id = 2, .speaker_display_name = "n",
                              .updated_at = 1.0};
    EXPECT_EQ(wire_keys(utterance),
              (std::vector<std::string>{"id", "source", "started_at", "ended_at", "recognized_at", "language",
                                        "language_probability", "text", "duration_ms", "dialog_id",
                                        "device_name", "speaker_id", "speaker_display_name", "revision",
                                        "updated_at"}));
}

TEST(RecordCodec, MalformedValuesAreRefused) {
    RecordJson good;
    to_json(good, ProcessingProgress{.job_id = "j"});

    // Returns a copy of the valid object with one field replaced or erased, so the exception can
    // only be due to that field. The shared good object stays unchanged between rows.
    const auto broken = [&](const char* field, RecordJson replacement) {
        RecordJson copy = good;
        if (replacement.is_discarded()) {
            copy.erase(field);
        } else {
            copy[field] = replacement;
        }
        return copy;
    };
    // Serves as the sign to erase a field. null cannot do so, because null in a required field is
    // itself one of the rows.
    const RecordJson discarded(RecordJson::value_t::discarded);
    const RecordJson bad[] = {
        broken("job_id", discarded),           // a required field left out
        broken("job_id", nullptr),             // null for a required field
        broken("stage", "cancelled"),          // outside the enumeration
        broken("completed_units", 1.5),        // a fraction for an integer
        broken("completed_units", "3"),        // a text for an integer
        broken("total_units", true),           // a boolean for an optional integer
        broken("updated_at", "now"),
        RecordJson::array(),
    };
    for (const auto& value : bad) {
        ProcessingProgress out;
        EXPECT_THROW(from_json(value, out), RecordCodecError) << value.dump();
    }

    RecordJson batch;
    to_json(batch, AudioBatch{.sample_rate = 16000});
    batch["pcm_bytes"] = "AAEC";  // audio must travel as binary, not text
    EXPECT_THROW(batch.get<AudioBatch>(), RecordCodecError);
    // Puts a valid, empty binary value back first, so that the next failure is due to the sample
    // rate alone.
    batch["pcm_bytes"] = RecordJson::binary({});
    // 1099511627776 needs more than 32 bits; keeping only the low 32 would silently give 0.
    batch["sample_rate"] = 1LL << 40;
    EXPECT_THROW(batch.get<AudioBatch>(), RecordCodecError);

    // 0xFF is the CBOR break code and cannot begin a value. The failure to parse must reach the
    // caller as the same RecordCodecError as a wrong field.
    EXPECT_THROW(record_from_cbor<AudioBatch>({0xFF, 0x00}), RecordCodecError);
}

}  // namespace
}  // namespace tindrel::core

namespace tindrel::core {
namespace {

TEST(SpeakerTurnQualityCodec, WritesEveryKeyInItsOrderWithNullsForAbsentFacts) {
    // The two diarization fields are not set, and the expected text holds null for them, where
    // AudioBatch would leave the key out.
    const SpeakerTurnQuality quality{.duration_ms = 1500,
                                     .local_cluster_id = 2,
                                     .has_voiceprint = true,
                                     .voiceprint_window_count = 3,
                                     .speech_duration = 1.25,
                                     .merge_reason = "same_cluster",
                                     .is_confident_voiceprint = false,
                                     .authoritative_local_cluster = false};
    RecordJson map;
    to_json(map, quality);
    // Comparing the dumped text fixes the keys, their order and the form of the numbers at once.
    EXPECT_EQ(
        map.dump(),
        R"({"duration_ms":1500,"local_cluster_id":2,"has_voiceprint":true,"voiceprint_window_count":3,)"
        R"("speech_duration":1.25,"merge_reason":"same_cluster","is_confident_voiceprint":false,)"
        R"("diarization_backend":null,"diarization_model_revision":null,"authoritative_local_cluster":false})");
    EXPECT_EQ(map.get<SpeakerTurnQuality>(), quality);
}

TEST(SpeakerTurnQualityCodec, ReadsMapsOfOlderShapesLeniently) {
    // Parses a text and reads it as the quality record; an exception would fail the test, so odd
    // values must be absorbed. In the rows below 3.9 becomes 3, true becomes 1 as a count, and
    // 1e300, which fits no integer, leaves the default.
    const auto read = [](const char* text) { return RecordJson::parse(text).get<SpeakerTurnQuality>(); };
    // The two-key map stored for results without a quality map, and the migration marker.
    EXPECT_EQ(read(R"({"duration_ms":2500,"local_cluster_id":null})"),
              (SpeakerTurnQuality{.duration_ms = 2500}));
    EXPECT_EQ(read(R"({"source": "speaker_voiceprint_migration"})"), SpeakerTurnQuality{});
    // Whole numbers as fractions, texts and booleans; numbers as texts; flags by their truth.
    EXPECT_EQ(read(R"({"duration_ms":"1200","local_cluster_id":3.9,"voiceprint_window_count":true,)"
                   R"("speech_duration":" 2.5 ","has_voiceprint":1,"authoritative_local_cluster":"yes"})"),
              (SpeakerTurnQuality{.duration_ms = 1200,
                                  .local_cluster_id = 3,
                                  .has_voiceprint = true,
                                  .voiceprint_window_count = 1,
                                  .speech_duration = 2.5,
                                  .authoritative_local_cluster = true}));
    // What does not read keeps its default; the confidence counts only as a JSON boolean.
    EXPECT_EQ(read(R"({"duration_ms":"long","local_cluster_id":[1],"voiceprint_window_count":1e300,)"
                   R"("speech_duration":"2.5 s","merge_reason":7,"is_confident_voiceprint":"false",)"
                   R"("authoritative_local_cluster":0,"has_voiceprint":""})"),
              SpeakerTurnQuality{});
    // null leaves the confidence absent, which is not the same as false.
    EXPECT_EQ(read(R"({"is_confident_voiceprint":null})").is_confident_voiceprint, std::nullopt);
    EXPECT_EQ(read(R"({"is_confident_voiceprint":true})").is_confident_voiceprint, true);
    // A value that is no object at all gives a default record and not an error.
    EXPECT_EQ(read("[1, 2]"), SpeakerTurnQuality{});
    EXPECT_EQ(read("null"), SpeakerTurnQuality{});
}

TEST(RecognitionJobArgumentsCodec, CrossesWholeAndRefusesWhatDescribesNone) {
    const RecognitionJobArguments arguments{
        .model = {.model_size = "small", .device = "cuda", .compute_type = "float16", .device_index = 1},
        .job_id = "media-1",
        .dialog_id = 4,
        .model_path = "/models/small",
        .cancellable = true,
        .decode_threads = 2,
        .label = "a.wav",
        .duration_seconds = 301.5,
        .core_seconds = 20.0,
        .context_seconds = 0.5,
        .place = TurnJobPlace{.kind = ProcessingKind::live_batch,
                              .label = "t",
                              .file_index = 2,
                              .turn_index = 3,
                              .total_turns = 9},
        .download_route = "direct",
        .download_profile = "balanced"};
    EXPECT_EQ(record_from_cbor<RecognitionJobArguments>(record_to_cbor(arguments)), arguments);
    EXPECT_EQ(record_from_cbor<RecognitionJobArguments>(record_to_cbor(RecognitionJobArguments{})),
              RecognitionJobArguments{});
    RecordJson broken;
    to_json(broken, arguments);
    // device is required inside model, and the gap must fail the arguments as a whole.
    broken["model"].erase("device");
    RecognitionJobArguments read;
    EXPECT_THROW(from_json(broken, read), RecordCodecError);
    // Restores the erased device, so the next refusal is due to kind alone.
    to_json(broken, arguments);
    // A text outside the enumeration must be refused, even in a nested record, and not turned into
    // a default kind.
    broken["place"]["kind"] = "elsewhere";
    EXPECT_THROW(from_json(broken, read), RecordCodecError);
}

}  // namespace
}  // namespace tindrel::core
