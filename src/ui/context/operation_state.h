#pragma once

// The window's one long operation at a time, named from the flags that the operation's owners set
// (the recognition model load, the summary jobs, live listening, the media import, the cloud
// sign-in). Everyone reads it; nobody writes it: it is recomputed from the flags each time, so it
// can never disagree with them. The owners' state stays out of the readers' reach.

#include <string>
#include <string_view>

namespace tindrel::ui {

struct ModelLoadState;
struct SummaryState;
struct LiveState;
struct MediaImportState;
struct CloudState;

namespace operation {
inline constexpr std::string_view MODEL_DOWNLOADING = "model_downloading";
inline constexpr std::string_view MODEL_LOADING = "model_loading";
inline constexpr std::string_view SUMMARY_MODEL_LOADING = "summary_model_loading";
inline constexpr std::string_view SUMMARY_RUNNING = "summary_running";
inline constexpr std::string_view LIVE_DRAINING = "live_draining";
inline constexpr std::string_view LISTENING = "listening";
inline constexpr std::string_view IMPORT_STOPPING = "import_stopping";
inline constexpr std::string_view IMPORT_PAUSED = "import_paused";
inline constexpr std::string_view IMPORT_RUNNING = "import_running";
inline constexpr std::string_view IDLE = "idle";
}  // namespace operation

class OperationState {
public:
    OperationState(const ModelLoadState& model_load, const SummaryState& summaries, const LiveState& live,
                   const MediaImportState& media_import, const CloudState& cloud)
        : model_load_(model_load), summaries_(summaries), live_(live), media_import_(media_import), cloud_(cloud) {}

    // The first row that holds, in the order of the constants above.
    std::string_view ui_state() const;
    bool idle() const { return ui_state() == operation::IDLE; }
    // Not idle, or a sign-in, restore or sign-out in progress.
    bool is_busy() const;
    bool auth_in_progress() const;
    bool listening() const;
    bool live_stopping() const;
    bool importing_media() const;
    bool model_loading() const;
    // Exports read the store only: they stay open during a speech or summary model download.
    bool allows_exports() const;

private:
    const ModelLoadState& model_load_;
    const SummaryState& summaries_;
    const LiveState& live_;
    const MediaImportState& media_import_;
    const CloudState& cloud_;
};

}  // namespace tindrel::ui
