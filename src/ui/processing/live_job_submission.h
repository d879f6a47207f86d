#pragma once

// How the live controller hands a job to the transcription service, shared by its submissions: a
// submit that raises fails the job at once; a job that went through is remembered with its
// service and its outcome, so that a broken pool can be told from the job's own failure.

#include <exception>
#include <optional>
#include <stdexcept>
#include <string>

#include "core/exception_text.h"
#include "core/logging.h"
#include "recognition/transcription_service.h"
#include "ui/processing/live_controller.h"

namespace tindrel::ui {

template <typename Submit>
auto LiveController::submit_job(const std::string& job_id, const char* what, Submit submit)
    -> std::optional<std::invoke_result_t<Submit, recognition::TranscriptionService&>> {
    const std::shared_ptr<recognition::TranscriptionService> service = peers_.readiness.transcription_service();
    std::exception_ptr failure;
    try {
        if (!service) throw std::runtime_error(recognition::EXECUTOR_NOT_STARTED_MESSAGE);
        auto future = submit(*service);
        jobs_[job_id] = {service, [future] { return future.done() ? future.error() : nullptr; }};
        return future;
    } catch (const std::exception& error) {
        failure = std::current_exception();
        core::log_quietly(spdlog::level::err,
                          std::string("failed to submit ") + what + " job_id=" + job_id + ": " + error.what());
    }
    jobs_[job_id] = {service, [failure] { return failure; }};
    fail_live_job(job_id, core::exception_message(failure));
    return std::nullopt;
}

}  // namespace tindrel::ui
