// The outcome of a cloud call on the window's thread: a result goes to the slot that takes the
// local result of the same audio; a failure asks for a new sign-in or offers local processing
// (without a question once the location is local) and then waits for the local model.
#include <variant>
#include <vector>

#include "settings/settings_records.h"
#include "ui/cloud/cloud_failure_value.h"
#include "ui/cloud/cloud_router.h"
#include "ui/processing/live_controller.h"
#include "ui/processing/media_import_controller.h"

namespace tindrel::ui {

namespace {

constexpr const char* MEDIA_TURN = "media_turn";

std::vector<core::TranscriptionResult> results_of(const TranscriptionOutput& output) {
    if (const auto* one = std::get_if<core::TranscriptionResult>(&output)) return {*one};
    return std::get<std::vector<core::TranscriptionResult>>(output);
}

}  // namespace

void CloudRouter::on_cloud_transcription_ready(const std::string& context, const TranscriptionOutput& output,
                                               std::int64_t dialog_id, const std::string& job_id,
                                               const OptionalTurnKey& key) {
    if (work_is_over(context, job_id, key, "ignoring stale cloud media result")) return;
    if (context == MEDIA_TURN) forget_cloud_turn(key);
    // The remaining allowance follows use (at most one request every few seconds).
    if (account_ != nullptr) account_->load_cloud_profile(false);
    if (context == "live_self") {
        peers_.live.drop_live_batch(job_id);
        peers_.live.on_transcription_ready(output, dialog_id, job_id);
    } else if (context == "live_attributed") {
        peers_.live.on_live_attributed_ready(job_id, results_of(output), std::nullopt);
    } else if (context == MEDIA_TURN && key) {
        peers_.media_import.on_media_turn_ready(*key, current_generation(*key), output);
    }
}

void CloudRouter::on_cloud_transcription_failed(const std::string& context, const CloudFailure& error,
                                                std::int64_t dialog_id, const std::string& job_id,
                                                const CloudAudio& audio, const std::string& /*kind*/,
                                                const OptionalTurnKey& key) {
    if (work_is_over(context, job_id, key, "ignoring stale cloud media failure")) return;
    const bool media = context == MEDIA_TURN;
    if (media) forget_cloud_turn(key);
    if (error.fallback == "authenticate") {
        cloud_.cloud_operation_active = false;
        if (account_ != nullptr) account_->set_processing_location(std::string(settings::PROCESSING_LOCAL));
        context_.popups.show_warning(
            "Сессия авторизации истекла. Текущая операция продолжится локально. После её завершения войдите снова.");
    }
    // Within one operation the first failure asks; the calls still running go local after it.
    bool continue_locally = context_.settings.processing.location == settings::PROCESSING_LOCAL;
    if (!continue_locally && account_ != nullptr) {
        continue_locally = account_->offer_local_processing(error, media ? "распознавание файла" : "транскрибацию");
    }
    if (!continue_locally) {
        const std::string text = cloud_failure_text(error);
        if (!media) {
            peers_.live.fail_live_job(job_id, text);
        } else if (key) {
            peers_.media_import.on_media_turn_failed(*key, current_generation(*key), text, false, std::nullopt);
        }
        return;
    }
    const settings::TranscriptionSettings& transcription = context_.settings.transcription;
    queue_cloud_audio_local_fallback(context, dialog_id, job_id, audio, key,
                                     media ? transcription.model_size : transcription.live_model_size, !media);
}

}  // namespace tindrel::ui
