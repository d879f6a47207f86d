/*
 * Turns the three enumerations into their texts and back, and computes the values that the records
 * derive from their own fields. Each enumeration has one table that serves both directions, so a
 * text written by to_text is read back as the same value. The duration methods share one rounding
 * helper, and the progress methods first settle the cases that have no usable total, then share
 * one percentage helper. Nothing is cached, so derived values follow the current fields.
 */
#include "core/records.h"

#include <algorithm>
#include <array>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>

#include "core/numbers.h"

namespace tindrel::core {

namespace {

constexpr std::array<std::pair<Source, std::string_view>, 2> source_texts{{
    {Source::self, "self"},
    {Source::remote, "remote"},
}};

constexpr std::array<std::pair<ProcessingKind, std::string_view>, 2> kind_texts{{
    {ProcessingKind::media_import, "media_import"},
    {ProcessingKind::live_batch, "live_batch"},
}};

// The array size has to match the rows. With a larger size the spare slot would be
// value-initialised to extracting with an empty text, and value_of would then accept an empty
// text.
constexpr std::array<std::pair<ProcessingStage, std::string_view>, 8> stage_texts{{
    {ProcessingStage::extracting, "extracting"},
    {ProcessingStage::speech_scan, "speech_scan"},
    {ProcessingStage::voiceprint_windows, "voiceprint_windows"},
    {ProcessingStage::turn_cutting, "turn_cutting"},
    {ProcessingStage::transcribing, "transcribing"},
    {ProcessingStage::saving, "saving"},
    {ProcessingStage::done, "done"},
    {ProcessingStage::failed, "failed"},
}};

template <typename Enum, std::size_t N>
std::string_view text_of(const std::array<std::pair<Enum, std::string_view>, N>& table, Enum value) {
    for (const auto& [candidate, text] : table) {
        if (candidate == value) {
            return text;
        }
    }
    // Reached by an enumerator without a row in its table, or by a number cast to the enumeration.
    throw std::invalid_argument("value outside its enumeration");
}

// The match is exact, including case: "Self" throws while "self" gives Source::self.
template <typename Enum, std::size_t N>
Enum value_of(const std::array<std::pair<Enum, std::string_view>, N>& table, std::string_view text,
              const char* what) {
    for (const auto& [value, candidate] : table) {
        if (candidate == text) {
            return value;
        }
    }
    throw std::invalid_argument(std::string("'") + std::string(text) + "' is not a valid " + what);
}

// Seconds to whole milliseconds: 10.0 to 12.3456 gives 2346. An end before the start gives 0, not
// a negative duration.
std::int64_t duration_between(double started_at, double ended_at) {
    return std::max<long long>(0, round_half_even((ended_at - started_at) * 1000.0));
}

// Rounds a share to a percentage and clamps it to 0..100. Clamping first is equivalent for the
// result and keeps huge shares within range of the rounding.
int percent_of(double numerator, double denominator) {
    const double share = numerator / denominator * 100.0;
    return static_cast<int>(round_half_even(std::clamp(share, 0.0, 100.0)));
}

}  // namespace

std::string_view to_text(Source value) { return text_of(source_texts, value); }
std::string_view to_text(ProcessingKind value) { return text_of(kind_texts, value); }
std::string_view to_text(ProcessingStage value) { return text_of(stage_texts, value); }

Source source_from_text(std::string_view text) { return value_of(source_texts, text, "Source"); }
ProcessingKind processing_kind_from_text(std::string_view text) {
    return value_of(kind_texts, text, "ProcessingKind");
}
ProcessingStage processing_stage_from_text(std::string_view text) {
    return value_of(stage_texts, text, "ProcessingStage");
}

std::int64_t AudioBatch::duration_ms() const { return duration_between(started_at, ended_at); }
std::int64_t SpeakerTurn::duration_ms() const { return duration_between(started_at, ended_at); }
std::int64_t SpeakerActivity::duration_ms() const { return duration_between(started_at, ended_at); }
std::int64_t TranscriptionResult::duration_ms() const {
    return duration_between(started_at, ended_at);
}

namespace {

// nlohmann compares ordered objects entry by entry in order; the sorted form compares them as
// maps, at every depth.
bool same_quality(const std::optional<VoiceprintQuality>& a, const std::optional<VoiceprintQuality>& b) {
    // Past this check both are present or both absent, so testing a alone is enough before
    // dereferencing the two.
    if (a.has_value() != b.has_value()) {
        return false;
    }
    return !a || nlohmann::json(*a) == nlohmann::json(*b);
}

// The tuple holds references into r, so it must not outlive the record.
auto fields_besides_quality(const TranscriptionResult& r) {
    return std::tie(r.source, r.started_at, r.ended_at, r.recognized_at, r.language,
                    r.language_probability, r.text, r.device_name, r.speaker_voiceprint,
                    r.clustering_voiceprint, r.local_cluster_id, r.assigned_speaker_id,
                    r.allow_context_speaker_assignment);
}

}  // namespace

bool TranscriptionResult::operator==(const TranscriptionResult& other) const {
    // The plain fields go first, so the JSON copies are made only when those agree.
    return fields_besides_quality(*this) == fields_besides_quality(other) &&
           same_quality(voiceprint_quality, other.voiceprint_quality);
}

bool SpeakerProfile::is_stable() const {
    // A speaker still under a default name needs three utterances or three voiceprints.
    return !is_default_name || utterance_count >= 3 || voiceprint_count >= 3;
}

int ActivityUpdate::progress_percent() const {
    if (!recording || is_voice) {
        return 0;
    }
    if (silence_limit_ms <= 0) {
        return 100;
    }
    return percent_of(static_cast<double>(silence_elapsed_ms), static_cast<double>(silence_limit_ms));
}

int ProcessingProgress::progress_percent() const {
    if (percent) {
        // Clamped while still 64 bits wide, so the narrowing cannot overflow.
        return static_cast<int>(std::clamp<std::int64_t>(*percent, 0, 100));
    }
    if (!total_units || *total_units == 0) {
        return 0;
    }
    return percent_of(static_cast<double>(completed_units), static_cast<double>(*total_units));
}

std::optional<int> ModelLoadProgress::percent() const {
    // Absent keeps an unknown size apart from a real 0 percent.
    if (!downloaded_bytes || !total_bytes || *total_bytes == 0) {
        return std::nullopt;
    }
    return percent_of(static_cast<double>(*downloaded_bytes), static_cast<double>(*total_bytes));
}

}  // namespace tindrel::core
