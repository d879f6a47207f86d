#pragma once

// The shared records as JSON values, for frames between processes (sent as CBOR). Every field
// arrives unchanged: an absent optional field is left out of the object, doubles stay doubles
// (CBOR keeps them exactly), PCM travels as a binary value and enumerations as their texts.
// Objects keep the declared field order and the voiceprint quality map its producer's order,
// which is why the codec works on nlohmann::ordered_json.

#include <cstdint>
#include <stdexcept>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/records.h"

namespace tindrel::core {

using RecordJson = nlohmann::ordered_json;

// A value that does not describe a record: a missing field, a wrong type, a text outside an
// enumeration, a number out of range.
class RecordCodecError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// Every record the codec knows, for declaring and defining its pair of functions.
#define TINDREL_FOR_EACH_CODEC_RECORD(X) \
    X(AudioBatch)                        \
    X(SpeakerTurn)                       \
    X(SpeakerActivity)                   \
    X(TranscriptionResult)               \
    X(Utterance)                         \
    X(DialogSummary)                     \
    X(DialogSummaryResult)               \
    X(SpeakerSummary)                    \
    X(SpeakerProfile)                    \
    X(SpeakerClusterPlan)                \
    X(ActivityUpdate)                    \
    X(ProcessingProgress)                \
    X(ModelLoadProgress)                 \
    X(SpeakerAssignmentPlan)             \
    X(TranscribedTurnResult)             \
    X(AudioExtractionPlan)               \
    X(MediaFileAnalysis)                 \
    X(RecognitionModel)                  \
    X(TurnJobPlace)                      \
    X(RecognitionJobArguments)

#define TINDREL_DECLARE_RECORD_CODEC(Record)            \
    void to_json(RecordJson& out, const Record& value); \
    void from_json(const RecordJson& in, Record& value);
TINDREL_FOR_EACH_CODEC_RECORD(TINDREL_DECLARE_RECORD_CODEC)
#undef TINDREL_DECLARE_RECORD_CODEC

// The voiceprint quality map of a speaker turn (keys and nulls as SpeakerTurnQuality says), and the
// lenient reading of any such map. Unlike the records above, reading never throws: a value that
// is no object reads as an empty map, and every entry that does not read is left at its default.
void to_json(RecordJson& out, const SpeakerTurnQuality& quality);
void from_json(const RecordJson& in, SpeakerTurnQuality& quality);

// A record as CBOR bytes, and back. Decoding throws RecordCodecError for bytes that are no CBOR
// or do not describe the record.
template <typename Record>
std::vector<std::uint8_t> record_to_cbor(const Record& record) {
    RecordJson value;
    to_json(value, record);
    return RecordJson::to_cbor(value);
}

template <typename Record>
Record record_from_cbor(const std::vector<std::uint8_t>& bytes) {
    RecordJson value;
    try {
        value = RecordJson::from_cbor(bytes);
    } catch (const nlohmann::json::exception& error) {
        throw RecordCodecError(std::string("not a CBOR record: ") + error.what());
    }
    Record record;
    from_json(value, record);
    return record;
}

}  // namespace tindrel::core
