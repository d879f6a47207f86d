/*
 * Converts records to and from RecordJson using one field list per record for both directions. The
 * macro at the end generates to_json and from_json, which pass a Writer or a Reader to the
 * record's fields function; these pick an encode or decode overload by the member's type, and
 * records held inside records come back through to_json and from_json. Reading is strict and
 * throws RecordCodecError at the first problem. SpeakerTurnQuality stands apart: its codec is
 * written by hand and reads leniently, putting defaults or absent in place of bad entries.
 */
#include "core/record_codec.h"

#include <cmath>
#include <concepts>
#include <cstdlib>
#include <limits>
#include <string>
#include <type_traits>

#include "core/lenient.h"
#include "core/numbers.h"
#include "core/text.h"

namespace tindrel::core {

namespace {

// Lets Writer and Reader tell at compile time which members may be absent.
template <typename T>
struct is_optional : std::false_type {};
template <typename T>
struct is_optional<std::optional<T>> : std::true_type {};

// --- writing -----------------------------------------------------------------------------

RecordJson encode(double value) { return value; }
// Without this overload a bool would promote to int and be written as 1 instead of true, which the
// bool decoder refuses.
RecordJson encode(bool value) { return value; }
RecordJson encode(int value) { return value; }
RecordJson encode(std::int64_t value) { return value; }
RecordJson encode(const std::string& value) { return value; }
// Enumerations travel as their text, not their number, so reordering the enumerators does not
// change what a written record means. decode_enum is the way back.
RecordJson encode(Source value) { return std::string(to_text(value)); }
RecordJson encode(ProcessingKind value) { return std::string(to_text(value)); }
RecordJson encode(ProcessingStage value) { return std::string(to_text(value)); }
// Binary values survive formats such as CBOR or MessagePack. JSON text has no such type: after a
// trip through it the value comes back as an object, which the PcmBytes decoder refuses.
RecordJson encode(const PcmBytes& value) { return RecordJson::binary(value); }
RecordJson encode(const Voiceprint& value) {
    // Starting from array() keeps an empty voiceprint as []. A default RecordJson is null, which
    // the decoder would refuse as not being a list.
    RecordJson array = RecordJson::array();
    for (double element : value) {
        array.push_back(element);
    }
    return array;
}
// Records held inside records.
template <typename Record>
RecordJson encode_record(const Record& value) {
    RecordJson out;
    to_json(out, value);
    return out;
}
// A record type that is held as a member needs an overload here and a matching decode below; the
// generated to_json and from_json alone are not found by Writer and Reader.
RecordJson encode(const TranscriptionResult& value) {
    return encode_record(value);
}
RecordJson encode(const RecognitionModel& value) {
    return encode_record(value);
}
RecordJson encode(const TurnJobPlace& value) {
    return encode_record(value);
}
// An empty vector gives [] and not null, so that a required list field can be read back.
template <typename Record>
RecordJson encode_records(const std::vector<Record>& value) {
    RecordJson array = RecordJson::array();
    for (const auto& element : value) {
        RecordJson out;
        to_json(out, element);
        array.push_back(std::move(out));
    }
    return array;
}
RecordJson encode(const std::vector<TranscriptionResult>& value) { return encode_records(value); }
RecordJson encode(const std::vector<SpeakerTurn>& value) { return encode_records(value); }
RecordJson encode(const std::vector<SpeakerActivity>& value) { return encode_records(value); }
RecordJson encode(const std::vector<std::string>& value) {
    RecordJson array = RecordJson::array();
    for (const auto& element : value) {
        array.push_back(element);
    }
    return array;
}
// Cluster ids are numbers, so the map travels as [cluster, speaker or null] pairs.
RecordJson encode(const std::map<std::int64_t, std::optional<std::int64_t>>& value) {
    RecordJson array = RecordJson::array();
    for (const auto& [cluster, speaker] : value) {
        // For example {3: 7, 4: absent} becomes [[3, 7], [4, null]]. The null has to be written,
        // because the decoder insists on exactly two elements in a pair.
        array.push_back(RecordJson::array({cluster, speaker ? RecordJson(*speaker) : RecordJson()}));
    }
    return array;
}
// std::set iterates in ascending order, so equal sets give equal lists however they were filled.
RecordJson encode(const std::set<std::int64_t>& value) {
    RecordJson array = RecordJson::array();
    for (std::int64_t element : value) {
        array.push_back(element);
    }
    return array;
}

// The visitor that fields calls once per member when writing. It holds a reference to the object
// being filled, so it must not outlive the to_json call.
struct Writer {
    RecordJson& out;

    template <typename T>
    void operator()(const char* name, const T& value) {
        // This case has to come before the general optional one, which would match as well. The
        // quality is JSON already and goes out as it is, without an encode overload.
        if constexpr (std::is_same_v<T, std::optional<VoiceprintQuality>>) {
            if (value) {
                out[name] = *value;  // any JSON value, null included
            }
        } else if constexpr (is_optional<T>::value) {
            // An absent value leaves its key out altogether; Reader turns a missing key back into
            // absent.
            if (value) {
                out[name] = encode(*value);
            }
        } else {
            // A plain member is written even when it is zero or empty, because Reader treats a
            // missing key as an error.
            out[name] = encode(value);
        }
    }
};

// --- reading -----------------------------------------------------------------------------

[[noreturn]] void fail(const std::string& field, const std::string& problem) {
    // Since fail does not return, the decoders can read the value straight after their tests
    // without an else branch.
    throw RecordCodecError("record field '" + field + "': " + problem);
}

std::int64_t decode_int64(const RecordJson& in, const std::string& field) {
    // The unsigned case has to be tested first, since is_number_integer is true for it as well.
    // Read directly as std::int64_t, 9223372036854775808 would wrap to a negative number. A float
    // is refused even when it is whole, such as 3.0.
    if (in.is_number_unsigned()) {
        const auto value = in.get<std::uint64_t>();
        if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            fail(field, "integer out of range");
        }
        return static_cast<std::int64_t>(value);
    }
    if (!in.is_number_integer()) {
        fail(field, "expected an integer");
    }
    return in.get<std::int64_t>();
}

void decode(const RecordJson& in, double& out, const std::string& field) {
    if (in.is_number_float()) {
        out = in.get<double>();
    } else if (in.is_number_integer()) {
        // A whole number may have been written without a fraction, so 3 is taken as 3.0. It goes
        // through decode_int64 and thus shares its range limit. A boolean is neither kind of
        // number and is refused.
        out = static_cast<double>(decode_int64(in, field));
    } else {
        fail(field, "expected a number");
    }
}
void decode(const RecordJson& in, bool& out, const std::string& field) {
    if (!in.is_boolean()) {
        fail(field, "expected true or false");
    }
    out = in.get<bool>();
}
void decode(const RecordJson& in, std::int64_t& out, const std::string& field) {
    out = decode_int64(in, field);
}
void decode(const RecordJson& in, int& out, const std::string& field) {
    // Read at full width first, so that 3000000000 is reported as out of range instead of being
    // cut to a different int.
    const std::int64_t value = decode_int64(in, field);
    if (value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max()) {
        fail(field, "integer out of range");
    }
    out = static_cast<int>(value);
}
void decode(const RecordJson& in, std::string& out, const std::string& field) {
    if (!in.is_string()) {
        fail(field, "expected a text");
    }
    out = in.get<std::string>();
}
// Reads the text, then hands it to the given parser. A std::invalid_argument from the parser is
// turned into a RecordCodecError that names the field; other exceptions pass through. On failure
// out keeps its earlier value.
template <typename Enum, typename Parse>
void decode_enum(const RecordJson& in, Enum& out, const std::string& field, Parse parse) {
    std::string text;
    decode(in, text, field);
    try {
        out = parse(text);
    } catch (const std::invalid_argument& error) {
        fail(field, error.what());
    }
}
void decode(const RecordJson& in, Source& out, const std::string& field) {
    decode_enum(in, out, field, source_from_text);
}
void decode(const RecordJson& in, ProcessingKind& out, const std::string& field) {
    decode_enum(in, out, field, processing_kind_from_text);
}
void decode(const RecordJson& in, ProcessingStage& out, const std::string& field) {
    decode_enum(in, out, field, processing_stage_from_text);
}
void decode(const RecordJson& in, PcmBytes& out, const std::string& field) {
    if (!in.is_binary()) {
        fail(field, "expected a binary value");
    }
    const auto& bytes = in.get_binary();
    out.assign(bytes.begin(), bytes.end());
}
void decode(const RecordJson& in, Voiceprint& out, const std::string& field) {
    if (!in.is_array()) {
        fail(field, "expected a list of numbers");
    }
    // A bad element throws with out half filled. Callers of the generated from_json do not see
    // that, because the fields being read belong to its local record.
    out.clear();
    out.reserve(in.size());
    for (const auto& element : in) {
        double value = 0.0;
        decode(element, value, field);
        out.push_back(value);
    }
}
// The field name goes unused for nested records: from_json names the inner field itself. An error
// in a nested result therefore says 'text', for instance, and not the path that leads there.
void decode(const RecordJson& in, TranscriptionResult& out, const std::string&) {
    from_json(in, out);
}
void decode(const RecordJson& in, RecognitionModel& out, const std::string&) {
    from_json(in, out);
}
void decode(const RecordJson& in, TurnJobPlace& out, const std::string&) {
    from_json(in, out);
}
// One bad element makes the whole list fail; none is skipped. The field name serves only the test
// for a list, as element errors carry the names of their own fields.
template <typename Record>
void decode_records(const RecordJson& in, std::vector<Record>& out, const std::string& field) {
    if (!in.is_array()) {
        fail(field, "expected a list of records");
    }
    out.clear();
    for (const auto& element : in) {
        Record record;
        from_json(element, record);
        out.push_back(std::move(record));
    }
}
void decode(const RecordJson& in, std::vector<TranscriptionResult>& out, const std::string& field) {
    decode_records(in, out, field);
}
void decode(const RecordJson& in, std::vector<SpeakerTurn>& out, const std::string& field) {
    decode_records(in, out, field);
}
void decode(const RecordJson& in, std::vector<SpeakerActivity>& out, const std::string& field) {
    decode_records(in, out, field);
}
void decode(const RecordJson& in, std::vector<std::string>& out, const std::string& field) {
    if (!in.is_array()) {
        fail(field, "expected a list of texts");
    }
    out.clear();
    for (const auto& element : in) {
        std::string text;
        // Uses the string decoder for each element, so a number or null in the list is an error
        // and is not converted.
        decode(element, text, field);
        out.push_back(std::move(text));
    }
}
void decode(const RecordJson& in, std::map<std::int64_t, std::optional<std::int64_t>>& out,
            const std::string& field) {
    if (!in.is_array()) {
        fail(field, "expected a list of pairs");
    }
    out.clear();
    for (const auto& pair : in) {
        // The length is checked before indexing, since pair[0] and pair[1] need both elements to
        // exist.
        if (!pair.is_array() || pair.size() != 2) {
            fail(field, "expected a pair of cluster and speaker");
        }
        const std::int64_t cluster = decode_int64(pair[0], field);
        std::optional<std::int64_t> speaker;
        // A null speaker keeps the cluster in the map with an absent value, which is different
        // from the cluster not being listed.
        if (!pair[1].is_null()) {
            speaker = decode_int64(pair[1], field);
        }
        // emplace keeps the first entry for a key, so without this test [[3, 7], [3, 8]] would
        // quietly read as 3 -> 7.
        if (!out.emplace(cluster, speaker).second) {
            fail(field, "cluster listed twice");
        }
    }
}
void decode(const RecordJson& in, std::set<std::int64_t>& out, const std::string& field) {
    if (!in.is_array()) {
        fail(field, "expected a list of integers");
    }
    out.clear();
    for (const auto& element : in) {
        // Repeats collapse here without an error, unlike repeated clusters in the map: [2, 2, 5]
        // reads as {2, 5}.
        out.insert(decode_int64(element, field));
    }
}

// The visitor that fields calls once per member when reading. It looks up only the names in the
// field list, so further keys in the input are ignored and not reported.
struct Reader {
    const RecordJson& in;

    template <typename T>
    void operator()(const char* name, T& value) {
        const auto found = in.find(name);
        if constexpr (std::is_same_v<T, std::optional<VoiceprintQuality>>) {
            // Left out means absent; a present value is kept whatever it is, null included.
            value = found == in.end() ? std::nullopt : std::optional<VoiceprintQuality>(*found);
        } else if constexpr (is_optional<T>::value) {
            // Null and a missing key mean the same for an ordinary optional. The reset also clears
            // a default value the member may have started with.
            if (found == in.end() || found->is_null()) {
                value.reset();
            } else {
                // Decoded into a plain value first, because the decode overloads take the inner
                // type and not the optional. A present value of the wrong type still throws; it
                // does not become absent.
                typename T::value_type inner{};
                decode(*found, inner, name);
                value = std::move(inner);
            }
        } else {
            // A default in the record's declaration does not help here: every member that is not
            // optional must be present in the input.
            if (found == in.end()) {
                fail(name, "missing");
            }
            decode(*found, value, name);
        }
    }
};

// Called before the fields are read. Without it a list or a number would be reported as an object
// whose first required field is missing.
void require_object(const RecordJson& in, const char* record) {
    if (!in.is_object()) {
        throw RecordCodecError(std::string("a ") + record + " must be an object");
    }
}

// --- the fields of each record, in declared order ---------------------------------------

template <typename R, typename T>
concept RecordOf = std::same_as<std::remove_const_t<R>, T>;

// The leading fields an AudioBatch and a SpeakerTurn share, in their declared order.
template <typename V, typename R>
void audio_fields(V& v, R& r) {
    // These names are the keys of the written form. If one is renamed, older data fails with
    // "missing" for a plain member, but an optional member silently reads as absent.
    v("source", r.source);
    v("started_at", r.started_at);
    v("ended_at", r.ended_at);
    v("sample_rate", r.sample_rate);
    v("pcm_bytes", r.pcm_bytes);
    v("device_name", r.device_name);
    v("speaker_voiceprint", r.speaker_voiceprint);
}

// RecordOf ignores const, so one list serves the const record of to_json and the mutable one of
// from_json. It also keeps the fields overloads apart; unconstrained, they would all match any
// record.
template <typename V, RecordOf<AudioBatch> R>
void fields(V&& v, R& r) {
    audio_fields(v, r);
    v("local_cluster_id", r.local_cluster_id);
}

// Members are matched by name, so their order here does not affect the values read. It does decide
// which problem is reported when an input has several.
template <typename V, RecordOf<SpeakerTurn> R>
void fields(V&& v, R& r) {
    audio_fields(v, r);
    v("clustering_voiceprint", r.clustering_voiceprint);
    v("local_cluster_id", r.local_cluster_id);
    v("voiceprint_window_count", r.voiceprint_window_count);
    v("speech_duration", r.speech_duration);
    v("merge_reason", r.merge_reason);
    v("is_confident_voiceprint", r.is_confident_voiceprint);
    v("audio_path", r.audio_path);
    v("audio_start_seconds", r.audio_start_seconds);
    v("audio_end_seconds", r.audio_end_seconds);
    v("diarization_backend", r.diarization_backend);
    v("diarization_model_revision", r.diarization_model_revision);
}

// A member left out of its list is neither written nor read: it comes back with its default value
// and no error, so a new member has to be added here as well.
template <typename V, RecordOf<SpeakerActivity> R>
void fields(V&& v, R& r) {
    v("started_at", r.started_at);
    v("ended_at", r.ended_at);
    v("local_cluster_id", r.local_cluster_id);
    v("is_exclusive", r.is_exclusive);
    v("backend", r.backend);
    v("model_revision", r.model_revision);
}

// The recognised stretch a TranscriptionResult and an Utterance share, in their declared order.
template <typename V, typename R>
void recognition_fields(V& v, R& r) {
    v("source", r.source);
    v("started_at", r.started_at);
    v("ended_at", r.ended_at);
    v("recognized_at", r.recognized_at);
    v("language", r.language);
    v("language_probability", r.language_probability);
    v("text", r.text);
}

template <typename V, RecordOf<TranscriptionResult> R>
void fields(V&& v, R& r) {
    recognition_fields(v, r);
    v("device_name", r.device_name);
    v("speaker_voiceprint", r.speaker_voiceprint);
    v("clustering_voiceprint", r.clustering_voiceprint);
    v("local_cluster_id", r.local_cluster_id);
    v("assigned_speaker_id", r.assigned_speaker_id);
    v("voiceprint_quality", r.voiceprint_quality);
    v("allow_context_speaker_assignment", r.allow_context_speaker_assignment);
}

// The id comes ahead of the shared part, so a missing id is reported before a missing source or
// text.
template <typename V, RecordOf<Utterance> R>
void fields(V&& v, R& r) {
    v("id", r.id);
    recognition_fields(v, r);
    v("duration_ms", r.duration_ms);
    v("dialog_id", r.dialog_id);
    v("device_name", r.device_name);
    v("speaker_id", r.speaker_id);
    v("speaker_display_name", r.speaker_display_name);
    v("revision", r.revision);
    v("updated_at", r.updated_at);
}

template <typename V, RecordOf<DialogSummary> R>
void fields(V&& v, R& r) {
    v("id", r.id);
    v("title", r.title);
    v("created_at", r.created_at);
    v("updated_at", r.updated_at);
    v("utterance_count", r.utterance_count);
    v("last_utterance_at", r.last_utterance_at);
}

template <typename V, RecordOf<DialogSummaryResult> R>
void fields(V&& v, R& r) {
    v("id", r.id);
    v("dialog_id", r.dialog_id);
    v("model_name", r.model_name);
    v("model_label", r.model_label);
    v("prompt_version", r.prompt_version);
    v("summary_text", r.summary_text);
    v("source_utterance_count", r.source_utterance_count);
    v("created_at", r.created_at);
    v("completed_at", r.completed_at);
    v("revision", r.revision);
    v("updated_at", r.updated_at);
}

template <typename V, RecordOf<SpeakerSummary> R>
void fields(V&& v, R& r) {
    v("id", r.id);
    v("display_name", r.display_name);
    v("canonical_speaker_id", r.canonical_speaker_id);
    v("canonical_display_name", r.canonical_display_name);
    v("utterance_count", r.utterance_count);
    v("voiceprint_count", r.voiceprint_count);
    v("created_at", r.created_at);
    v("updated_at", r.updated_at);
}

template <typename V, RecordOf<SpeakerProfile> R>
void fields(V&& v, R& r) {
    v("speaker_id", r.speaker_id);
    v("display_name", r.display_name);
    v("utterance_count", r.utterance_count);
    v("voiceprint_count", r.voiceprint_count);
    v("centroid", r.centroid);
    v("is_default_name", r.is_default_name);
}

template <typename V, RecordOf<SpeakerClusterPlan> R>
void fields(V&& v, R& r) {
    v("assignments", r.assignments);
    v("provisional_cluster_ids", r.provisional_cluster_ids);
}

template <typename V, RecordOf<ActivityUpdate> R>
void fields(V&& v, R& r) {
    v("source", r.source);
    v("device_name", r.device_name);
    v("is_voice", r.is_voice);
    v("speech_probability", r.speech_probability);
    v("rms_level", r.rms_level);
    v("recording", r.recording);
    v("silence_elapsed_ms", r.silence_elapsed_ms);
    v("silence_limit_ms", r.silence_limit_ms);
    v("updated_at", r.updated_at);
}

template <typename V, RecordOf<ProcessingProgress> R>
void fields(V&& v, R& r) {
    v("job_id", r.job_id);
    v("kind", r.kind);
    v("stage", r.stage);
    v("completed_units", r.completed_units);
    v("total_units", r.total_units);
    v("percent", r.percent);
    v("label", r.label);
    v("detail", r.detail);
    v("updated_at", r.updated_at);
}

template <typename V, RecordOf<ModelLoadProgress> R>
void fields(V&& v, R& r) {
    v("model_size", r.model_size);
    v("stage", r.stage);
    v("downloaded_bytes", r.downloaded_bytes);
    v("total_bytes", r.total_bytes);
    v("detail", r.detail);
    v("updated_at", r.updated_at);
    v("speed_bps", r.speed_bps);
    v("eta_seconds", r.eta_seconds);
    v("route", r.route);
    v("engine", r.engine);
    v("retry_count", r.retry_count);
    v("resumed_bytes", r.resumed_bytes);
}

template <typename V, RecordOf<SpeakerAssignmentPlan> R>
void fields(V&& v, R& r) {
    v("job_id", r.job_id);
    v("dialog_id", r.dialog_id);
    v("kind", r.kind);
    v("cluster_results", r.cluster_results);
    v("unknown_results", r.unknown_results);
}

template <typename V, RecordOf<TranscribedTurnResult> R>
void fields(V&& v, R& r) {
    v("job_id", r.job_id);
    v("dialog_id", r.dialog_id);
    v("result", r.result);
    v("file_index", r.file_index);
    v("turn_index", r.turn_index);
    v("total_turns", r.total_turns);
}

template <typename V, RecordOf<AudioExtractionPlan> R>
void fields(V&& v, R& r) {
    v("stream_index", r.stream_index);
    v("audio_ordinal", r.audio_ordinal);
    v("channel_index", r.channel_index);
    v("label", r.label);
    v("reason", r.reason);
}

template <typename V, RecordOf<MediaFileAnalysis> R>
void fields(V&& v, R& r) {
    // Paths travel as text. decode takes its target by non-const reference and has no overload
    // here for a filesystem path, so a member of that type would not compile.
    v("media_path", r.media_path);
    v("relative_path", r.relative_path);
    v("duration_seconds", r.duration_seconds);
    v("turns", r.turns);
    v("warnings", r.warnings);
    v("job_id", r.job_id);
    v("temporary_audio_path", r.temporary_audio_path);
    v("speaker_activities", r.speaker_activities);
    v("diarization_backend", r.diarization_backend);
    v("diarization_model_revision", r.diarization_model_revision);
}

template <typename V, RecordOf<RecognitionModel> R>
void fields(V&& v, R& r) {
    v("model_size", r.model_size);
    v("device", r.device);
    v("compute_type", r.compute_type);
    v("device_index", r.device_index);
}

template <typename V, RecordOf<TurnJobPlace> R>
void fields(V&& v, R& r) {
    v("kind", r.kind);
    v("label", r.label);
    v("file_index", r.file_index);
    v("turn_index", r.turn_index);
    v("total_turns", r.total_turns);
}

template <typename V, RecordOf<RecognitionJobArguments> R>
void fields(V&& v, R& r) {
    v("model", r.model);
    v("job_id", r.job_id);
    v("dialog_id", r.dialog_id);
    v("model_path", r.model_path);
    v("cancellable", r.cancellable);
    v("decode_threads", r.decode_threads);
    v("label", r.label);
    v("duration_seconds", r.duration_seconds);
    v("core_seconds", r.core_seconds);
    v("context_seconds", r.context_seconds);
    // A record held as a member gets an object of its own under its key and is not flattened, so
    // the label of a TurnJobPlace does not collide with the label listed above.
    v("place", r.place);
    v("download_route", r.download_route);
    v("download_profile", r.download_profile);
}

// --- the voiceprint quality map ---------------------------------------------------------

template <typename Value>
RecordJson or_null(const std::optional<Value>& value) {
    return value ? RecordJson(*value) : RecordJson();
}

// Gives nullptr both for a missing key and for a map that is not an object, so the lenient readers
// need no test of their own. A null entry gives a pointer to a null value. The pointer refers into
// map and is valid only while map is unchanged.
const RecordJson* entry(const RecordJson& map, const char* key) {
    if (!map.is_object()) return nullptr;
    const auto found = map.find(key);
    return found == map.end() ? nullptr : &*found;
}

// A whole number: an integer as it is, a fraction cut toward zero, a boolean as 1 or 0, a text
// holding a whole number; absent for anything else and for what does not fit.
std::optional<std::int64_t> lenient_integer(const RecordJson& map, const char* key) {
    const RecordJson* value = entry(map, key);
    if (!value) return std::nullopt;
    if (value->is_boolean()) return value->get<bool>() ? 1 : 0;
    if (value->is_number_integer() && !value->is_number_unsigned()) return value->get<std::int64_t>();
    if (value->is_number_unsigned()) {
        const auto number = value->get<std::uint64_t>();
        // The same limit as in decode_int64, but here it gives absent instead of throwing.
        if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return std::nullopt;
        return static_cast<std::int64_t>(number);
    }
    if (value->is_number_float()) {
        // Cut toward zero, so 2.9 gives 2 and -2.9 gives -2.
        const double number = std::trunc(value->get<double>());
        // 9.2e18 lies a little below 2^63, about 9.223e18, which keeps the cast in range. Floats
        // between the two are given up as absent too.
        if (!std::isfinite(number) || std::fabs(number) >= 9.2e18) return std::nullopt;
        return static_cast<std::int64_t>(number);
    }
    // Text is held to whole digits: " 12 " gives 12 but "12.5" is absent, although the JSON number
    // 12.5 gives 12.
    if (value->is_string()) return parse_whole_number(value->get_ref<const std::string&>());
    return std::nullopt;
}

// A number: a JSON number, a boolean as 1 or 0, or a text that is one number as a whole.
std::optional<double> lenient_number(const RecordJson& map, const char* key) {
    const RecordJson* value = entry(map, key);
    if (!value) return std::nullopt;
    if (value->is_boolean()) return value->get<bool>() ? 1.0 : 0.0;
    if (value->is_number()) return value->get<double>();
    if (!value->is_string()) return std::nullopt;
    // Copied into a string because strtod needs a terminating zero, which a stripped view does not
    // promise.
    const std::string text(strip_blanks(value->get_ref<const std::string&>()));
    // For an empty text strtod would stop where it began, which is also the end, and the test
    // below would accept it as 0.
    if (text.empty()) return std::nullopt;
    char* end = nullptr;
    // strtod takes more forms than parse_decimal_number does: "0x10" gives 16 here.
    const double number = std::strtod(text.c_str(), &end);
    // Text left over after the number makes the whole entry absent, as in "2.5 s".
    if (end != text.c_str() + text.size()) return std::nullopt;
    return number;
}

// Nothing is converted: a number or a boolean under this key is absent, not its text.
std::optional<std::string> lenient_text(const RecordJson& map, const char* key) {
    const RecordJson* value = entry(map, key);
    if (!value || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

// The entry need not be a boolean: whatever is_blank_value does not count as blank sets the flag.
// A missing key gives false.
bool lenient_flag(const RecordJson& map, const char* key) {
    const RecordJson* value = entry(map, key);
    return value && !is_blank_value(*value);
}

}  // namespace

// Writes the same ten keys whatever is known, with null for an absent value, whereas Writer leaves
// absent fields out.
void to_json(RecordJson& map, const SpeakerTurnQuality& quality) {
    map = RecordJson::object();
    map["duration_ms"] = quality.duration_ms;
    map["local_cluster_id"] = or_null(quality.local_cluster_id);
    map["has_voiceprint"] = quality.has_voiceprint;
    map["voiceprint_window_count"] = quality.voiceprint_window_count;
    map["speech_duration"] = or_null(quality.speech_duration);
    map["merge_reason"] = or_null(quality.merge_reason);
    map["is_confident_voiceprint"] = or_null(quality.is_confident_voiceprint);
    map["diarization_backend"] = or_null(quality.diarization_backend);
    map["diarization_model_revision"] = or_null(quality.diarization_model_revision);
    map["authoritative_local_cluster"] = quality.authoritative_local_cluster;
}

// Bad entries do not raise RecordCodecError. {"duration_ms": "1500", "local_cluster_id": 2.7,
// "merge_reason": 5} gives 1500, 2 and an absent reason. A map that is not an object reads like
// one without keys. The result replaces read as a whole, so nothing of its former content remains.
void from_json(const RecordJson& map, SpeakerTurnQuality& read) {
    SpeakerTurnQuality quality;
    quality.duration_ms = lenient_integer(map, "duration_ms").value_or(0);
    quality.local_cluster_id = lenient_integer(map, "local_cluster_id");
    quality.has_voiceprint = lenient_flag(map, "has_voiceprint");
    quality.voiceprint_window_count = lenient_integer(map, "voiceprint_window_count").value_or(0);
    quality.speech_duration = lenient_number(map, "speech_duration");
    quality.merge_reason = lenient_text(map, "merge_reason");
    // Only a real boolean counts here, since this member has three states: lenient_flag would turn
    // a missing or null entry into false and lose the difference between "not confident" and "not
    // known".
    if (const RecordJson* confident = entry(map, "is_confident_voiceprint");
        confident && confident->is_boolean())
        quality.is_confident_voiceprint = confident->get<bool>();
    quality.diarization_backend = lenient_text(map, "diarization_backend");
    quality.diarization_model_revision = lenient_text(map, "diarization_model_revision");
    quality.authoritative_local_cluster = lenient_flag(map, "authoritative_local_cluster");
    read = std::move(quality);
}

// to_json starts from object() so that a record with only absent members gives {} and not null,
// which require_object would refuse. from_json reads into a local record and moves it over at the
// end, so when a field throws, value is as it was before. The record type must be
// default-constructible.
#define TINDREL_DEFINE_RECORD_CODEC(Record)               \
    void to_json(RecordJson& out, const Record& value) {   \
        out = RecordJson::object();                        \
        fields(Writer{out}, value);                        \
    }                                                      \
    void from_json(const RecordJson& in, Record& value) {  \
        require_object(in, #Record);                       \
        Record decoded;                                    \
        fields(Reader{in}, decoded);                       \
        value = std::move(decoded);                        \
    }
// Stays below the field lists and helpers it uses. A record type in the list without a fields
// overload fails to compile here.
TINDREL_FOR_EACH_CODEC_RECORD(TINDREL_DEFINE_RECORD_CODEC)
#undef TINDREL_DEFINE_RECORD_CODEC

}  // namespace tindrel::core
