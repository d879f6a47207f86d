/*
 * Translates recognition jobs, results and events between typed records and JSON messages.
 * Decoding checks the shape of a message before handing it to the record codec, and the complaints
 * raised here go through refuse as std::invalid_argument. Audio is split in two: PcmPacker appends
 * the samples to one payload and leaves an offset and a length in the message, and unpack_audio
 * joins them again. A packed message therefore makes sense only beside its own payload, and take
 * must follow the last pack because it moves that payload out.
 */
#include "recognition/internal/service_job_codec.h"

#include <limits>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <variant>

#include "core/record_codec.h"

namespace tindrel::recognition::internal {

namespace {

// The event tags, one per record of RecognitionEvent.
constexpr const char* PROCESSING_PROGRESS = "processing_progress";
constexpr const char* SPEAKER_ASSIGNMENT_PLAN = "speaker_assignment_plan";
constexpr const char* TRANSCRIBED_TURN_RESULT = "transcribed_turn_result";
constexpr const char* MODEL_LOAD_PROGRESS = "model_load_progress";

// Being noreturn, it can end a function that has to return a value, as in decode_event.
[[noreturn]] void refuse(const std::string& what) {
    throw std::invalid_argument("recognition job message: " + what);
}

template <typename Record>
Message record_json(const Record& record) {
    Message out;
    core::to_json(out, record);
    return out;
}

// The shape check comes first so that the error names what was being read; the codec then fills a
// default-constructed record.
template <typename Record>
Record record_of(const Message& value, const char* what) {
    if (!value.is_object()) refuse(std::string(what) + " is not an object");
    Record record;
    core::from_json(value, record);
    return record;
}

// An audio record whose PCM lies in the payload: {"record": ..., "pcm": [offset, length]}.
template <typename Record>
Record unpack_audio(const Message& value, ByteView payload, const char* what) {
    if (!value.is_object() || !value.contains("record") || !value.contains("pcm")) {
        refuse(std::string(what) + " without its record and PCM");
    }
    const Message& stretch = value["pcm"];
    // Only unsigned numbers pass, so a negative or fractional offset cannot be converted into a
    // wrong position.
    if (!stretch.is_array() || stretch.size() != 2 || !stretch[0].is_number_unsigned() ||
        !stretch[1].is_number_unsigned()) {
        refuse(std::string(what) + " with a malformed PCM stretch");
    }
    const auto offset = stretch[0].get<std::uint64_t>();
    const auto length = stretch[1].get<std::uint64_t>();
    // Written as a subtraction because offset plus length could wrap around in 64 bits; the first
    // test keeps the subtraction from going below zero. In a payload of 100 bytes, offset 90 with
    // length 10 passes and length 11 is refused, while offset 100 with length 0 is a valid empty
    // stretch.
    if (offset > payload.size() || length > payload.size() - offset) {
        refuse(std::string(what) + " with PCM outside the payload");
    }
    Message without_pcm = value["record"];
    if (!without_pcm.is_object()) refuse(std::string(what) + " is not an object");
    // Puts back, empty, the field that pack_audio erased, so the codec is given a record with that
    // field present. The real samples follow from the payload below.
    without_pcm["pcm_bytes"] = Message::binary(std::vector<std::uint8_t>{});
    Record record = record_of<Record>(without_pcm, what);
    // The samples are copied, so the record stays valid after the payload is gone.
    const auto begin = payload.begin() + static_cast<std::ptrdiff_t>(offset);
    record.pcm_bytes.assign(begin, begin + static_cast<std::ptrdiff_t>(length));
    return record;
}

// The PCM is cleared before the record is encoded, so the samples never enter the JSON; the empty
// field left over is then erased, and the stretch takes its place.
template <typename Record>
Message pack_audio(const Record& record, Message stretch) {
    Record without_pcm = record;
    without_pcm.pcm_bytes.clear();
    Message value = record_json(without_pcm);
    value.erase("pcm_bytes");
    return Message{{"record", std::move(value)}, {"pcm", std::move(stretch)}};
}

Message results_json(const std::vector<core::TranscriptionResult>& results) {
    Message array = Message::array();
    for (const auto& result : results) array.push_back(record_json(result));
    return array;
}

// One malformed element refuses the whole list; no partial list is returned.
std::vector<core::TranscriptionResult> results_of(const Message& value) {
    if (!value.is_array()) refuse("results are not a list");
    std::vector<core::TranscriptionResult> results;
    results.reserve(value.size());
    for (const Message& element : value) results.push_back(record_of<core::TranscriptionResult>(element, "a result"));
    return results;
}

// Returns a reference into the parcel, which must outlive its use. The presence test has to come
// first, since the lookup on a const message cannot add a missing key.
const Message& parcel_field(const Parcel& parcel, const char* name) {
    if (!parcel.value.is_object() || !parcel.value.contains(name)) refuse(std::string("a result without ") + name);
    return parcel.value[name];
}

}  // namespace

// The offset is taken before the insertion, so it marks where this record's samples begin. Packing
// 6 bytes and then 4 gives [0, 6] and [6, 4] in a payload of 10 bytes.
Message PcmPacker::slice(const core::PcmBytes& pcm) {
    const std::size_t offset = payload_.size();
    payload_.insert(payload_.end(), pcm.begin(), pcm.end());
    return Message::array({offset, pcm.size()});
}

Message PcmPacker::pack(const core::AudioBatch& batch) {
    return pack_audio(batch, slice(batch.pcm_bytes));
}

Message PcmPacker::pack(const core::SpeakerTurn& turn) {
    return pack_audio(turn, slice(turn.pcm_bytes));
}

Message PcmPacker::pack(const std::vector<core::SpeakerTurn>& turns) {
    Message array = Message::array();
    for (const auto& turn : turns) array.push_back(pack(turn));
    return array;
}

core::AudioBatch unpack_batch(const Message& value, ByteView payload) {
    return unpack_audio<core::AudioBatch>(value, payload, "a batch");
}

core::SpeakerTurn unpack_turn(const Message& value, ByteView payload) {
    return unpack_audio<core::SpeakerTurn>(value, payload, "a turn");
}

// The turns share one payload; each finds its samples by its own stretch, whatever its place in
// the list.
std::vector<core::SpeakerTurn> unpack_turns(const Message& value, ByteView payload) {
    if (!value.is_array()) refuse("turns are not a list");
    std::vector<core::SpeakerTurn> turns;
    turns.reserve(value.size());
    for (const Message& element : value) turns.push_back(unpack_turn(element, payload));
    return turns;
}

// The path travels as text, and an absent path stays absent. job_context_of reverses this except
// for `cancellable`, which has no place in the context.
core::RecognitionJobArguments job_arguments(const RecognitionJobContext& context, bool cancellable) {
    return core::RecognitionJobArguments{
        .model = context.model,
        .job_id = context.job_id,
        .dialog_id = context.dialog_id,
        .model_path =
            context.model_path ? std::optional<std::string>(context.model_path->string()) : std::nullopt,
        .cancellable = cancellable,
        .decode_threads = context.decode_threads,
    };
}

Message job_message(const core::RecognitionJobArguments& arguments, const Message& audio) {
    Message message = record_json(arguments);
    // Audio entries land beside the record's fields in the same object, so an entry named like a
    // field would replace it. Anything but an object adds nothing.
    if (audio.is_object()) {
        for (const auto& [name, value] : audio.items()) message[name] = value;
    }
    return message;
}

core::RecognitionJobArguments job_arguments_of(const Message& args) {
    core::RecognitionJobArguments arguments = record_of<core::RecognitionJobArguments>(args, "the arguments");
    // An absent thread count is accepted and stays absent; 0 and negative counts are refused.
    if (arguments.decode_threads && *arguments.decode_threads < 1) refuse("decode_threads is below 1");
    return arguments;
}

RecognitionJobContext job_context_of(const core::RecognitionJobArguments& arguments) {
    RecognitionJobContext context{.model = arguments.model,
                                  .job_id = arguments.job_id,
                                  .dialog_id = arguments.dialog_id,
                                  .decode_threads = arguments.decode_threads};
    if (arguments.model_path) context.model_path = *arguments.model_path;
    return context;
}

// The reference points into `args`, so the caller must keep that message alive while using it.
const Message& required_arg(const Message& args, const char* name) {
    if (!args.is_object() || !args.contains(name)) refuse(std::string("the argument ") + name + " is missing");
    return args[name];
}

std::string text_arg(const Message& args, const char* name) {
    const Message& value = required_arg(args, name);
    if (!value.is_string()) refuse(std::string("the argument ") + name + " is not a text");
    return value.get<std::string>();
}

std::int64_t integer_arg(const Message& args, const char* name) {
    const Message& value = required_arg(args, name);
    // An unsigned value above the signed maximum would turn negative in the conversion:
    // 9223372036854775807 passes, 9223372036854775808 is refused. A fractional type is refused
    // too, even for a value such as 3.0.
    if (!value.is_number_integer() ||
        (value.is_number_unsigned() && value.get<std::uint64_t>() > std::numeric_limits<std::int64_t>::max())) {
        refuse(std::string("the argument ") + name + " is not a whole number");
    }
    return value.get<std::int64_t>();
}

std::optional<std::int64_t> optional_integer_arg(const Message& args, const char* name) {
    // A missing argument and an explicit null mean the same: no value. A value of another type is
    // still refused by integer_arg.
    if (!args.contains(name) || args[name].is_null()) return std::nullopt;
    return integer_arg(args, name);
}

// Whole numbers are accepted as well, so 5 is read as 5.0.
double number_arg(const Message& args, const char* name) {
    const Message& value = required_arg(args, name);
    if (!value.is_number()) refuse(std::string("the argument ") + name + " is not a number");
    return value.get<double>();
}

std::optional<double> optional_number_arg(const Message& args, const char* name) {
    if (!args.contains(name) || args[name].is_null()) return std::nullopt;
    return number_arg(args, name);
}

// The alternative held decides the key, "result" for one and "results" for a list; decode_result
// tells them apart by that key alone.
Parcel encode_result(const BatchTranscription& result) {
    if (const auto* one = std::get_if<core::TranscriptionResult>(&result)) return encode_result(*one);
    return encode_result(std::get<std::vector<core::TranscriptionResult>>(result));
}

Parcel encode_result(const core::TranscriptionResult& result) {
    return Parcel(Message{{"result", record_json(result)}});
}

Parcel encode_result(const std::vector<core::TranscriptionResult>& results) {
    return Parcel(Message{{"results", results_json(results)}});
}

Parcel encode_result(const std::vector<core::SpeakerTurn>& turns) {
    PcmPacker pcm;
    // Packing has to be finished before take moves the payload out, hence a statement of its own:
    // the order in which the arguments of one call are evaluated is not fixed.
    Message value{{"turns", pcm.pack(turns)}};
    return Parcel(std::move(value), pcm.take());
}

Parcel encode_result(const WhisperRuntime& runtime) {
    return Parcel(Message{
        {"runtime",
         {{"model", record_json(runtime.model)}, {"label", runtime.label}, {"reason", runtime.reason}}}});
}

void decode_result(const Parcel& parcel, BatchTranscription& out) {
    // A list is looked for first, and an empty one still decodes as a list. With neither key
    // present, parcel_field refuses the parcel.
    if (parcel.value.is_object() && parcel.value.contains("results")) {
        out = results_of(parcel.value["results"]);
    } else {
        out = record_of<core::TranscriptionResult>(parcel_field(parcel, "result"), "a result");
    }
}

void decode_result(const Parcel& parcel, core::TranscriptionResult& out) {
    out = record_of<core::TranscriptionResult>(parcel_field(parcel, "result"), "a result");
}

void decode_result(const Parcel& parcel, std::vector<core::TranscriptionResult>& out) {
    out = results_of(parcel_field(parcel, "results"));
}

// The stretches in the turns refer to the payload of this same parcel, so value and payload must
// stay together.
void decode_result(const Parcel& parcel, std::vector<core::SpeakerTurn>& out) {
    out = unpack_turns(parcel_field(parcel, "turns"), parcel.payload);
}

void decode_result(const Parcel& parcel, WhisperRuntime& out) {
    const Message& value = parcel_field(parcel, "runtime");
    if (!value.is_object() || !value.contains("model")) refuse("a runtime without its model");
    // Rebuilt from the three values encode_result writes; text_arg refuses a missing or non-text
    // label or reason.
    out = WhisperRuntime{.model = record_of<core::RecognitionModel>(value.at("model"), "a runtime's model"),
                         .label = text_arg(value, "label"),
                         .reason = text_arg(value, "reason")};
}

// The tag is chosen at compile time from the record's type. A new kind of event needs a branch
// here and a matching line in decode_event; without the branch, `type` would stay null.
Message encode_event(const RecognitionEvent& event) {
    return std::visit(
        [](const auto& record) {
            using Record = std::decay_t<decltype(record)>;
            const char* type = nullptr;
            if constexpr (std::is_same_v<Record, core::ProcessingProgress>) type = PROCESSING_PROGRESS;
            if constexpr (std::is_same_v<Record, core::SpeakerAssignmentPlan>) type = SPEAKER_ASSIGNMENT_PLAN;
            if constexpr (std::is_same_v<Record, core::TranscribedTurnResult>) type = TRANSCRIBED_TURN_RESULT;
            if constexpr (std::is_same_v<Record, core::ModelLoadProgress>) type = MODEL_LOAD_PROGRESS;
            return Message{{"type", type}, {"record", record_json(record)}};
        },
        event);
}

// The tag selects the record type to decode, so it is read first. An unknown tag is an error and
// is not skipped.
RecognitionEvent decode_event(const Message& event) {
    const std::string type = text_arg(event, "type");
    const Message& record = required_arg(event, "record");
    if (type == PROCESSING_PROGRESS) return record_of<core::ProcessingProgress>(record, "an event");
    if (type == SPEAKER_ASSIGNMENT_PLAN) return record_of<core::SpeakerAssignmentPlan>(record, "an event");
    if (type == TRANSCRIBED_TURN_RESULT) return record_of<core::TranscribedTurnResult>(record, "an event");
    if (type == MODEL_LOAD_PROGRESS) return record_of<core::ModelLoadProgress>(record, "an event");
    refuse("an event of the unknown type '" + type + "'");
}

}  // namespace tindrel::recognition::internal
