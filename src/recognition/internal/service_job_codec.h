#pragma once

// How the transcription service and its recognition workers put jobs, results and events into
// frames. A job's arguments are one object: the values every job is given (model id, device,
// compute type, device index, job id, dialog id, model path, whether it has a cancel event) beside
// its own. Audio records travel without their PCM in the header; the PCM goes into the frame's
// payload, and the record names its stretch of it, so audio is never copied into the header.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/records.h"
#include "core/worker/job_registry.h"
#include "recognition/recognition_jobs.h"
#include "recognition/runtime.h"

namespace tindrel::recognition::internal {

using core::worker::ByteView;
using core::worker::Message;
using core::worker::Parcel;
using core::worker::Payload;

// The PCM of the audio records of one frame, laid end to end.
class PcmPacker {
public:
    // The record without its PCM, and where its PCM lies in the payload.
    Message pack(const core::AudioBatch& batch);
    Message pack(const core::SpeakerTurn& turn);
    Message pack(const std::vector<core::SpeakerTurn>& turns);
    Payload take() { return std::move(payload_); }

private:
    Message slice(const core::PcmBytes& pcm);
    Payload payload_;
};

// The records back with their PCM; std::invalid_argument for a value that describes none, or a
// stretch outside the payload.
core::AudioBatch unpack_batch(const Message& value, ByteView payload);
core::SpeakerTurn unpack_turn(const Message& value, ByteView payload);
std::vector<core::SpeakerTurn> unpack_turns(const Message& value, ByteView payload);

// The values every job is given, from its context. The context's sink and check are not sent: the
// worker makes its own. `cancellable`: the service made a cancel event for the job.
core::RecognitionJobArguments job_arguments(const RecognitionJobContext& context, bool cancellable);
// The job frame's arguments: the record's fields, and beside them the audio records packed into
// `audio` ("batch", "turn", "turns").
Message job_message(const core::RecognitionJobArguments& arguments, const Message& audio = Message::object());
// The record in a job frame's arguments; std::invalid_argument for arguments that hold none.
core::RecognitionJobArguments job_arguments_of(const Message& args);
// The context the arguments describe, without sink and check.
RecognitionJobContext job_context_of(const core::RecognitionJobArguments& arguments);

// Reading a job's own arguments; each raises std::invalid_argument naming a missing or mistyped one.
const Message& required_arg(const Message& args, const char* name);
std::string text_arg(const Message& args, const char* name);
std::int64_t integer_arg(const Message& args, const char* name);
std::optional<std::int64_t> optional_integer_arg(const Message& args, const char* name);
double number_arg(const Message& args, const char* name);
std::optional<double> optional_number_arg(const Message& args, const char* name);

// The results of the jobs, and back (std::invalid_argument for a parcel that holds none).
Parcel encode_result(const BatchTranscription& result);
Parcel encode_result(const core::TranscriptionResult& result);
Parcel encode_result(const std::vector<core::TranscriptionResult>& results);
Parcel encode_result(const std::vector<core::SpeakerTurn>& turns);
Parcel encode_result(const WhisperRuntime& runtime);
void decode_result(const Parcel& parcel, BatchTranscription& out);
void decode_result(const Parcel& parcel, core::TranscriptionResult& out);
void decode_result(const Parcel& parcel, std::vector<core::TranscriptionResult>& out);
void decode_result(const Parcel& parcel, std::vector<core::SpeakerTurn>& out);
void decode_result(const Parcel& parcel, WhisperRuntime& out);

// The events a job puts on the service's queue, and back.
Message encode_event(const RecognitionEvent& event);
RecognitionEvent decode_event(const Message& event);

}  // namespace tindrel::recognition::internal
