#pragma once

// The window-thread side of the recognition traffic: job ids, the 150 ms drain of the services'
// event queues, the per-job records, the saving of transcribed turns strictly in turn order once
// a job's speaker plan is known, the processing bar, and the end, clearing or failure of jobs.
// Finished jobs are remembered so that their late events, results and failures are dropped.
// Every controller that runs recognition jobs works through it.
//
// A failed save shows a warning popup, whose nested event loop runs the timers: a drain started
// inside it returns at once, a flush of the job being flushed too, and everything is looked up
// afresh after each popup.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <QObject>

#include "core/records.h"
#include "recognition/recognition_jobs.h"
#include "ui/context/operation_state.h"
#include "ui/context/window_context.h"
#include "ui/context/window_reload.h"
#include "ui/processing/job_owners.h"
#include "ui/processing/processing_jobs_state.h"
#include "ui/processing/processing_sources.h"
#include "ui/processing/transcript_sink.h"
#include "ui/window_widgets.h"

class QTimer;

namespace tindrel::ui {

class ProcessingPipeline : public QObject {
    Q_OBJECT

public:
    // Drains on every tick of `processing_timer` (which the window runs for its whole life).
    ProcessingPipeline(WindowContext& context, const OperationState& operation, const WindowWidgets& widgets,
                       WindowReload& reload, TranscriptSink& sink, ProcessingSources& sources, JobOwners& owners,
                       QTimer* processing_timer, QObject* parent = nullptr);

    // `prefix`, a hyphen and the 32 hexadecimal digits of a fresh random UUID.
    static std::string new_job_id(std::string_view prefix);

    // Terminal jobs.
    void remember_terminal_processing_job(const std::string& job_id);
    // While the window closes every job is; otherwise a non-empty id that was discarded or finished.
    bool ignore_terminal_job(const std::optional<std::string>& job_id) const;
    // A live job whose late results are dropped: discarded, remembered as finished and forgotten
    // by the pipeline's records (the owner drops its own).
    void discard_live_job(const std::string& job_id);

    // The dialog that receives the job's utterances; recorded by the job's controller.
    void record_job_dialog(const std::string& job_id, std::int64_t dialog_id);

    // Events.
    void drain_processing_events();
    void handle_processing_event(const recognition::RecognitionEvent& event);
    void handle_transcribed_turn(const core::TranscribedTurnResult& event);
    // A turn that will never bring a result.
    void mark_turn_terminal(const std::string& job_id, std::int64_t turn_index, std::int64_t total_turns);
    void flush_ordered_turn_results(const std::string& job_id);

    // Ends of jobs.
    void finish_processing_job(const std::string& job_id);
    void mark_job_failed(const std::string& job_id, const std::string& message);
    // Forgets the jobs whose progress is of `kind` (every job without one), without ending them.
    void clear_processing_jobs(std::optional<core::ProcessingKind> kind = std::nullopt);

    void refresh_processing_progress();
    // Records a job's progress and redraws the bar.
    void show_job_progress(const core::ProcessingProgress& progress);

    // The turns of a job to recognise: its speaker plan made when it has none yet, weak turns and
    // neighbours of one identity merged, long turns cut.
    std::vector<core::SpeakerTurn> coalesce_speaker_turns(const std::string& job_id,
                                                          const std::vector<core::SpeakerTurn>& turns,
                                                          bool allow_short_neural_clusters);

    // For the result slots of the controllers, and for tests.
    const ProcessingJobsState& jobs() const { return jobs_; }

private:
    bool insert_transcribed_turn(const core::TranscribedTurnResult& event);
    void handle_speaker_plan(const core::SpeakerAssignmentPlan& plan);
    void set_job_progress(const core::ProcessingProgress& progress);
    // Drops the job from every record of the pipeline.
    void forget_job(const std::string& job_id);
    bool known_job(const std::string& job_id) const;

    WindowContext& context_;
    const OperationState& operation_;
    const WindowWidgets& widgets_;
    WindowReload& reload_;
    TranscriptSink& sink_;
    ProcessingSources& sources_;
    JobOwners& owners_;
    ProcessingJobsState jobs_;
    bool draining_ = false;
    std::set<std::string> flushing_jobs_;
    // Jobs finished or cleared while a flush of theirs waited in a popup: that flush stops.
    std::set<std::string> forgotten_while_flushing_;
};

}  // namespace tindrel::ui
