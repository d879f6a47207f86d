#pragma once

// The built-in summary backend: a GGUF model run by llama.cpp in a disposable child process (the
// model process, model_worker.h), never in the application's own process. One child at a time,
// started for one (model file, device setting, device index, context size) and reused while those
// stay; a memory failure, crash or hang of the model ends only the child, with a Russian sentence
// for the user. The model file is found (a file already checked, the user's own file, the model
// folder, the hub cache) or downloaded through the model download service, resuming after a break.
//
// close() may come from any thread at any time and never waits: the child is detached under the
// lifecycle lock and stopped on a thread of its own ("stop", 3 s, terminate, 3 s, kill, 3 s); a new
// child starts only once a detached one has ended. Destroying the backend waits one forced stop
// step (1 s) for those stops, then kills what is still running.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "acquisition/download_service.h"
#include "core/environment.h"
#include "settings/summary_catalog.h"
#include "summaries/model_fit.h"
#include "summaries/model_worker.h"
#include "summaries/summary_backend.h"

namespace tindrel::summaries {

// Overrides the memory preflight when exactly "1".
inline constexpr const char* ALLOW_UNSAFE_SUMMARY_MEMORY_ENV = "TINDREL_ALLOW_UNSAFE_SUMMARY_MEMORY";

struct BuiltinModelOptions {
    // The model process: a worker of this program unless another program (a test's) is named,
    // running `job` with `worker_environment` set.
    std::optional<std::filesystem::path> executable{};
    std::string job = MODEL_WORKER_JOB;
    std::map<std::string, std::string> worker_environment{};
    // llama.cpp threads in the model process (0: its own choice).
    int threads = 0;
    // The longest silence of the model process during one operation.
    std::chrono::milliseconds response_timeout{600000};
    // One wait for an event; the grace for a last event of a process that has ended.
    std::chrono::milliseconds event_wait{200};
    std::chrono::milliseconds exit_grace{100};
    // Free RAM is read at most this often; streamed progress reported at most this often.
    std::chrono::milliseconds memory_check_interval{1000};
    std::chrono::milliseconds progress_interval{500};
    // Each step of a graceful stop ("stop", terminate, kill) and of a forced one.
    std::chrono::milliseconds graceful_stop_step{3000};
    std::chrono::milliseconds forced_stop_step{1000};
    // The download loop's poll.
    std::chrono::milliseconds download_poll{100};
    // What the memory preflight and the free-RAM check read of the machine.
    SummaryHardwareProbes hardware{};
    // The download service's worker.
    acquisition::DownloadWorkerOptions download{};
    // The hub token, proxy variables, hub cache, download mode and the memory override (null: the
    // process environment).
    core::Environment* environment = nullptr;
};

class BuiltinGgufSummaryService : public SummaryBackend {
public:
    // `model_root` absent: the folder "llm" under "models" in the data directory.
    explicit BuiltinGgufSummaryService(std::string device_mode = "auto",
                                       std::optional<int> device_index = std::nullopt,
                                       std::optional<std::string> model_root = std::nullopt,
                                       std::optional<std::string> local_model_path = std::nullopt,
                                       std::string download_route = "auto",
                                       std::string download_profile = "maximum",
                                       BuiltinModelOptions options = {});
    ~BuiltinGgufSummaryService() override;

    const std::string& device_mode() const { return device_mode_; }
    std::optional<int> device_index() const { return device_index_; }
    const std::filesystem::path& model_root() const { return model_root_; }
    const std::optional<std::string>& local_model_path() const { return local_model_path_; }

    void ensure_model(const std::string& model_name, const SummaryProgressCallback& progress) override;
    SummaryGenerationResult generate(const std::string& model_name, const std::string& prompt,
                                     const SummaryProgressCallback& progress,
                                     const GenerationOptions& options) override;
    // The exact count at the default context size.
    long long count_prompt_tokens(const std::string& model_name, const std::string& prompt) override;
    long long count_prompt_tokens_with_context(const std::string& model_name, const std::string& prompt,
                                               int context_tokens) override;
    void close() override;
    void reset_cancellation() override;
    bool offers(SummaryBackendOperation operation) const override;
    void cancel_download() override;

    // The entry's intact file in the model folder, else in the hub cache.
    std::optional<std::string> _find_local_model(const settings::SummaryModelSpec& spec) const;
    // The user's file after its two checks (a ".gguf" name, an existing file); absent when none is
    // set. Raises the Russian error of the check that fails.
    std::optional<std::string> _external_model_path() const;

    // The model process's id while one runs.
    std::optional<pid_t> worker_pid() const;

private:
    struct WorkerLink;
    struct DetachedStop;
    using WorkerKey = std::tuple<std::string, std::string, std::optional<int>, int>;

    std::uint64_t current_generation() const;
    void raise_if_cancelled(std::optional<std::uint64_t> generation) const;
    bool still_wanted(std::uint64_t generation) const;
    void remember_path(const std::string& name, const std::string& path);
    std::optional<std::string> remembered_path(const std::string& name) const;
    std::string download_model(const settings::SummaryModelSpec& spec,
                               const SummaryProgressCallback& progress, std::uint64_t generation);
    std::string resolved_model(const settings::SummaryModelSpec& spec,
                               const SummaryProgressCallback& progress, std::uint64_t generation);

    std::shared_ptr<WorkerLink> ensure_worker(const settings::SummaryModelSpec& spec,
                                              const std::string& model_path, int context_tokens,
                                              std::uint64_t generation);
    std::shared_ptr<WorkerLink> start_worker_locked(const nlohmann::ordered_json& record,
                                                    const WorkerKey& key);
    void send_command(const std::shared_ptr<WorkerLink>& link, const nlohmann::ordered_json& command,
                      std::uint64_t generation);
    // The next event of the operation, or absent when none came in one wait; raises for a
    // cancelled operation and for a process that has ended.
    std::optional<nlohmann::ordered_json> next_worker_event(const std::shared_ptr<WorkerLink>& link,
                                                            const char* operation, std::uint64_t generation);
    [[noreturn]] void raise_worker_exit(const std::shared_ptr<WorkerLink>& link, const char* operation);
    // When an operation last heard from its process and last read the free RAM.
    struct WorkerWatch {
        std::chrono::steady_clock::time_point last_event = std::chrono::steady_clock::now();
        std::chrono::steady_clock::time_point last_memory_check = last_event;
    };
    // After each wait for an event: stops a process silent past the response time, and reads the
    // free RAM as often as the options say.
    void watch_worker(const std::shared_ptr<WorkerLink>& link, bool heard, WorkerWatch& watch);
    // Stops the process when free RAM is below the emergency floor (SummaryOutOfMemoryError).
    void check_free_memory(const std::shared_ptr<WorkerLink>& link);
    // The link taken out of the backend's state (the state cleared); null when it was not current.
    std::shared_ptr<WorkerLink> detach_locked(const std::shared_ptr<WorkerLink>& link = nullptr);
    void stop_now(const std::shared_ptr<WorkerLink>& link, bool graceful);
    // The link taken out of the state and its process stopped at once (no "stop" first).
    void stop_forced(const std::shared_ptr<WorkerLink>& link);
    void stop_later(std::shared_ptr<WorkerLink> link);
    void wait_for_detached_stops();
    // Waits up to `patience` for the detached stops, kills the processes of those still running,
    // and waits for their threads.
    void finish_detached_stops(std::chrono::milliseconds patience);
    bool detached_stops_running();
    core::Environment& environment() const;

    std::string device_mode_;
    std::optional<int> device_index_;
    std::filesystem::path model_root_;
    std::optional<std::string> local_model_path_;
    std::string download_route_;
    std::string download_profile_;
    BuiltinModelOptions options_;

    mutable std::recursive_mutex lifecycle_;
    std::shared_ptr<WorkerLink> worker_;
    std::optional<WorkerKey> worker_key_;
    std::uint64_t operation_generation_ = 0;

    mutable std::mutex paths_mutex_;
    std::map<std::string, std::string> model_paths_;

    std::mutex stops_mutex_;
    std::vector<std::shared_ptr<DetachedStop>> stops_;
};

}  // namespace tindrel::summaries
