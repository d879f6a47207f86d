/*
 * Extracts the audio of one media file into a WAV file and cuts it into speaker turns placed on
 * the dialog's timeline. Community-1 or the built-in analyzer fills the same Diarization record,
 * so the steps after it do not depend on the backend. The WAV file has one owner and is let go
 * only with a finished analysis that has turns. A std::runtime_error that no fallback absorbs ends
 * in one handler that builds a failed analysis, while a cancellation passes through.
 */
#include "recognition/media/media_analysis.h"

#include <sndfile.h>

#include <algorithm>
#include <bit>
#include <exception>
#include <utility>

#include "core/constants.h"
#include "core/environment.h"
#include "core/errors.h"
#include "core/logging.h"
#include "core/text.h"
#include "recognition/internal/media_turns.h"
#include "recognition/internal/media_wav_view.h"
#include "recognition/internal/sndfile_handle.h"
#include "recognition/job_events.h"
#include "recognition/media/audio_extraction.h"
#include "recognition/media/extraction_check.h"
#include "speakers/community_client.h"
#include "speakers/speaker_turn_analyzer.h"
#include "speakers/speech_regions.h"

namespace tindrel::recognition {

namespace fs = std::filesystem;
using core::ProcessingStage;

namespace {

// Where the analysis bands begin.
constexpr int EXTRACTED_PERCENT = 10;

// What the analysis of the audio gives, before the turns are made references.
struct Diarization {
    std::vector<core::SpeakerTurn> turns{};
    std::vector<core::SpeakerActivity> activities{};
    std::string backend = LEGACY_DIARIZATION_BACKEND;
    std::optional<std::string> revision{};
};

std::string normalized_word(std::string_view text) {
    return core::unicode_lower(core::strip_blanks(text));
}

// A non-empty request wins over the environment variable, and "auto" stands when neither gives a
// name. Both are stripped and lower-cased, so " Legacy " compares equal to "legacy" later.
std::string requested_backend(const std::optional<std::string>& argument) {
    if (argument && !argument->empty()) return normalized_word(*argument);
    return normalized_word(core::process_environment().get(DIARIZATION_BACKEND_VARIABLE).value_or("auto"));
}

// Only the four listed words, after stripping and lower-casing, turn strict mode on; an unset
// variable becomes an empty text and leaves the fallback allowed.
bool strict_mode() {
    const std::string value = normalized_word(core::process_environment().get(DIARIZATION_STRICT_VARIABLE).value_or(""));
    return value == "1" || value == "on" || value == "yes" || value == "true";
}

// An analysis stage in the bands after the extraction.
void report_analysis(const JobProgress& progress, ProcessingStage stage, std::int64_t completed,
                     std::optional<std::int64_t> total, const std::optional<std::string>& detail = std::nullopt) {
    progress.emit(stage, completed, total, analysis_percent(core::to_text(stage), completed, total, true), detail);
}

// Community-1 reads the WAV file by its path, while the conversion of its result into turns works
// on the PCM. The call is given no progress callback, so one event goes out before it and one
// after. Exceptions pass to the caller, which decides between falling back and failing.
Diarization community_diarization(const fs::path& wav, std::span<const std::uint8_t> pcm, double origin,
                                  const std::string& device_name, const JobProgress& progress) {
    report_analysis(progress, ProcessingStage::speech_scan, 0, 1, "Community-1 speaker diarization");
    const speakers::CommunityDiarizationResult result = speakers::diarize_with_community(wav);
    speakers::CommunityTurns converted =
        speakers::community_result_to_turns(result, pcm, origin, device_name);
    report_analysis(progress, ProcessingStage::speech_scan, 1, 1,
                    "Community-1: " + std::to_string(converted.turns.size()) + " exclusive turns");
    return {.turns = std::move(converted.turns),
            .activities = std::move(converted.activities),
            .backend = speakers::COMMUNITY_BACKEND,
            .revision = result.model_revision};
}

// Runs the built-in analyzer on the PCM. Its progress callback both forwards stages as job events
// and stops the work by throwing CancelledError.
Diarization built_in_diarization(std::span<const std::uint8_t> pcm, double origin, const std::string& device_name,
                                 const JobProgress& progress, const CancellationCheck& cancelled) {
    speakers::SpeakerTurnAnalyzerOptions options;
    options.speech_region_finder = [](std::span<const std::uint8_t> pcm, int sample_rate, int sample_width) {
        return speakers::find_media_speech_regions(pcm, sample_rate, sample_width);
    };
    // The turns are made references into the kept WAV file, so they need no copy of their audio.
    options.keep_turn_audio = false;
    const speakers::SpeakerTurnProgress analyzer_progress = [&](const std::string& stage, std::int64_t completed,
                                                                std::optional<std::int64_t> total,
                                                                const std::optional<std::string>& detail) {
        // Heard between windows, so a cancelled analysis ends within one window's work.
        if (cancelled && cancelled()) throw core::CancelledError("media analysis was cancelled");
        // The analyzer names its stages by text. An unknown name raises std::invalid_argument,
        // which is not a std::runtime_error and would pass the handler in analyze_media_file and
        // reach its caller, so it is dropped here.
        std::optional<ProcessingStage> known;
        try {
            known = core::processing_stage_from_text(stage);
        } catch (const std::invalid_argument&) {
            return;  // a stage this job does not report
        }
        report_analysis(progress, *known, completed, total, detail);
    };
    Diarization result{.backend = LEGACY_DIARIZATION_BACKEND, .revision = LEGACY_DIARIZATION_REVISION};
    result.turns = speakers::SpeakerTurnAnalyzer(std::move(options))
                       .analyze(pcm, core::SAMPLE_RATE, core::Source::remote, origin, device_name,
                                analyzer_progress);
    result.activities = internal::legacy_speaker_activities(result.turns);
    return result;
}

std::string log_job_id(const MediaAnalysisRequest& request) {
    return request.job_id.value_or("None");
}

}  // namespace

// The format check comes first because the buffer is sized for one 16-bit sample per frame; a
// second channel would make sf_readf_short write past its end. At 16 kHz, 48000 frames take 96000
// bytes and last 3.0 seconds.
WavPcm read_wav_pcm(const fs::path& wav_path) {
    internal::checked_wav_frames(wav_path);
    SF_INFO info{};
    const internal::SndfileHandle file(sf_open(wav_path.c_str(), SFM_READ, &info));
    if (!file) throw MediaWavError(std::string("Cannot read the extracted audio: ") + sf_strerror(nullptr));
    WavPcm audio;
    audio.pcm_bytes.resize(static_cast<std::size_t>(info.frames) * core::SAMPLE_WIDTH_BYTES);
    auto* samples = reinterpret_cast<short*>(audio.pcm_bytes.data());
    const sf_count_t read = sf_readf_short(file.get(), samples, info.frames);
    if (read < 0) throw MediaWavError(std::string("Cannot read the extracted audio: ") + sf_strerror(file.get()));
    // The header's frame count can exceed what is read, so the buffer is cut to the frames that
    // came, and the duration is computed from the same number.
    audio.pcm_bytes.resize(static_cast<std::size_t>(read) * core::SAMPLE_WIDTH_BYTES);
    // libsndfile delivers shorts in the machine's byte order; swapping each pair on a big-endian
    // machine keeps the bytes little-endian everywhere.
    if constexpr (std::endian::native == std::endian::big) {
        for (std::size_t i = 0; i + 1 < audio.pcm_bytes.size(); i += 2) std::swap(audio.pcm_bytes[i], audio.pcm_bytes[i + 1]);
    }
    audio.duration_seconds = static_cast<double>(read) / core::SAMPLE_RATE;
    return audio;
}

MediaFileAnalysis analyze_media_file(const MediaAnalysisRequest& request, const EventSink& sink,
                                     const CancellationCheck& cancelled) {
    const JobProgress progress{.events = sink,
                               .job_id = request.job_id,
                               .kind = core::ProcessingKind::media_import,
                               .label = request.relative_path};
    const core::AudioExtractionPlan plan = request.audio_plan.value_or(core::AudioExtractionPlan{});
    // With a start of 1000.0 and an offset of 30.0 the origin is 1030.0, so a turn at second 2 of
    // the file lies at 1032.0.
    const double origin = request.timeline_started_at + request.timeline_offset_seconds;
    const std::string device_name = "media:" + request.relative_path;
    core::log_quietly(spdlog::level::info,
                      "media analysis started job_id=" + log_job_id(request) + " file=" + request.relative_path);

    MediaFileAnalysis analysis{.media_path = request.media_path.string(),
                               .relative_path = request.relative_path,
                               .job_id = request.job_id};
    // Declared outside the try so that the failure handler can still remove the file, by which
    // time the MediaWavView inside the try has been destroyed.
    internal::OwnedTemporaryFile wav;
    try {
        progress.emit(ProcessingStage::extracting, 0, 1, 0);
        try {
            const AudioSource source{.stream_index = plan.stream_index, .audio_ordinal = plan.audio_ordinal,
                                     .channel_index = plan.channel_index};
            if (request.audio_file) {
                wav = internal::OwnedTemporaryFile(*request.audio_file);
                extract_audio_into(request.media_path, wav.path(), source, cancelled);
            } else {
                wav = extract_audio_to_owned_wav(request.media_path, source, cancelled);
            }
        } catch (const core::CancelledError&) {
            throw;
        } catch (const std::runtime_error& error) {
            throw std::runtime_error("не удалось извлечь " + plan.label + ": " + error.what());
        }
        progress.emit(ProcessingStage::extracting, 1, 1, EXTRACTED_PERCENT);

        const internal::MediaWavView audio(wav.path());
        // A short extraction only adds a warning and the analysis goes on. For a stated 100 s the
        // 2 % share decides, so more than 2 s must be missing; for a stated 30 s the share is 0.6
        // s and the 1 s limit decides.
        if (auto warning = truncated_extraction_warning(
                request.relative_path, audio.duration_seconds(),
                probe_planned_stream_duration_seconds(request.media_path, plan))) {
            core::log_quietly(spdlog::level::warn,
                              "media file extracted in part job_id=" + log_job_id(request) + " " + *warning);
            analysis.warnings.push_back(std::move(*warning));
        }
        const std::string backend = requested_backend(request.diarization_backend);
        if (backend != "auto" && backend != "legacy" && backend != "community") {
            throw std::runtime_error("Unknown diarization backend: " + backend);
        }

        // Stays empty when the built-in analysis was asked for or Community-1 failed without
        // strict mode; the test after this block then runs the built-in one.
        std::optional<Diarization> diarization;
        if (backend != "legacy") {
            const bool strict = strict_mode();
            try {
                diarization = community_diarization(wav.path(), audio.pcm(), origin, device_name, progress);
            } catch (const core::CancelledError&) {
                throw;
            } catch (const std::exception& error) {
                // The error may be of a kind that the outer handler does not catch; a
                // std::runtime_error with the same text turns a strict failure into a failed
                // analysis like the others.
                if (strict) throw std::runtime_error(error.what());
                core::log_quietly(spdlog::level::warn, "Community-1 unavailable; using legacy diarization file=" +
                                                           request.relative_path + ": " + error.what());
                analysis.warnings.push_back(request.relative_path +
                                            ": Community-1 недоступен, использован резервный алгоритм: " +
                                            error.what());
            }
        }
        if (!diarization) diarization = built_in_diarization(audio.pcm(), origin, device_name, progress, cancelled);

        internal::make_turn_references(diarization->turns, wav.path(), origin);
        emit_assignment_plan(sink, request.job_id, request.dialog_id, core::ProcessingKind::media_import,
                             diarization->turns);
        const auto count = static_cast<std::int64_t>(diarization->turns.size());
        report_analysis(progress, ProcessingStage::turn_cutting, count, count, std::to_string(count) + " turns");

        analysis.duration_seconds = audio.duration_seconds();
        analysis.turns = std::move(diarization->turns);
        analysis.speaker_activities = std::move(diarization->activities);
        analysis.diarization_backend = std::move(diarization->backend);
        analysis.diarization_model_revision = std::move(diarization->revision);
        // Releasing ends this function's duty to remove the file, and the path hands it to the
        // caller. It comes last, so an earlier exception still finds the file owned; without turns
        // nothing refers to it and its owner removes it on return.
        if (!analysis.turns.empty()) analysis.temporary_audio_path = wav.release().string();
        return analysis;
    } catch (const core::CancelledError&) {
        throw;
    } catch (const std::runtime_error& error) {
        core::log_quietly(spdlog::level::err, "media analysis failed job_id=" + log_job_id(request) +
                                                  " file=" + request.relative_path + "\n" +
                                                  core::exception_trace(std::current_exception()));
        wav.remove();
        const std::string message = error.what();
        // Warnings gathered before the failure, such as a short extraction or a fallback, are
        // kept, and the failure's own text comes last.
        std::vector<std::string> warnings = std::move(analysis.warnings);
        warnings.push_back(request.relative_path + ": " + message);
        progress.emit(ProcessingStage::failed, 1, 1, DONE_PERCENT, message);
        return MediaFileAnalysis{.media_path = request.media_path.string(),
                                 .relative_path = request.relative_path,
                                 .duration_seconds = 0.0,
                                 .warnings = std::move(warnings),
                                 .job_id = request.job_id,
                                 .diarization_backend = FAILED_DIARIZATION_BACKEND};
    }
}

}  // namespace tindrel::recognition
