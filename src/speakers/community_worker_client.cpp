/*
 * Runs a worker child process and talks to it in lines of JSON over its pipes. diarize() makes
 * sure a ready worker exists, writes one request line and takes one reply, while a reader thread
 * turns the worker's output into queue entries that read_payload() pops. mutex_ is held for a
 * whole request; process_mutex_ is held just long enough to copy or swap the handles, so close()
 * can stop the worker while a request is still waiting.
 */
#include "speakers/community_worker_client.h"

#include <unistd.h>

#include <chrono>
#include <system_error>

#include "core/child_process.h"
#include "core/logging.h"
#include "speakers/internal/community_lines.h"

namespace tindrel::speakers {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

namespace {

// Used twice in close(): for the worker to leave by itself, then as the limit handed to
// terminate().
constexpr milliseconds CLOSE_WAIT{3000};
constexpr milliseconds READER_WAIT{1000};
// How long an ended output waits for the process's status, so the error can name it.
constexpr milliseconds EXIT_STATUS_WAIT{200};

// A string error is used as it is and other JSON is dumped, so {"code":3} still reaches the
// message; a missing, null or empty error gives the fallback.
std::string message_or(const nlohmann::json& payload, const char* fallback) {
    const auto error = payload.find("error");
    if (error == payload.end() || error->is_null()) return fallback;
    const std::string text = error->is_string() ? error->get<std::string>() : error->dump();
    return text.empty() ? fallback : text;
}

// Accepts nothing but a JSON true: 1, "true" or a missing key count as false and do not throw.
bool is_true(const nlohmann::json& payload, const char* key) {
    const auto found = payload.find(key);
    return found != payload.end() && found->is_boolean() && found->get<bool>();
}

fs::path resolved_audio_path(const fs::path& audio_path) {
    std::error_code error;
    fs::path resolved = fs::weakly_canonical(fs::absolute(audio_path), error);
    return error ? fs::absolute(audio_path) : resolved;
}

// A write failure of the request, in the words of the system.
class WorkerChannelError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The newline ends the message, so `line` must not contain one itself.
void write_line(core::ChildProcess& process, const std::string& line) {
    const std::string bytes = line + "\n";
    if (!process.stdin_pipe().valid()) throw WorkerChannelError("the worker's input is closed");
    if (!core::write_all_no_sigpipe(process.stdin_pipe().get(), bytes.data(), bytes.size()))
        throw WorkerChannelError("Broken pipe");
}

}  // namespace

CommunityWorkerClient::CommunityWorkerClient(CommunityRuntime runtime, double timeout_seconds)
    : runtime_(std::move(runtime)), timeout_seconds_(timeout_seconds) {}

// Destroying a thread that is still joinable ends the program, so close() must join or detach the
// reader first.
CommunityWorkerClient::~CommunityWorkerClient() { close(); }

std::optional<int> CommunityWorkerClient::worker_pid() {
    const std::lock_guard lock(process_mutex_);
    if (!process_ || !process_->running()) return std::nullopt;
    return process_->pid();
}

// The caller holds mutex_, which keeps two starts from overlapping.
void CommunityWorkerClient::ensure_started() {
    {
        const std::lock_guard lock(process_mutex_);
        if (process_ && process_->running()) return;
    }
    // close() locks process_mutex_ itself, so the lock above has to be released by now. It also
    // clears a dead worker's reader: assigning to reader_ while it is joinable would end the
    // program.
    close();
    core::SpawnOptions spawn;
    spawn.argv = acquisition::community_worker_command(runtime_.python, runtime_.worker_script, runtime_.model_path,
                                                       runtime_.revision, ::getpid());
    spawn.set_environment = acquisition::community_worker_environment();
    spawn.stdin_mode = core::StreamMode::pipe;
    spawn.stdout_mode = core::StreamMode::pipe;
    spawn.stderr_mode = core::StreamMode::null;
    auto process = std::make_shared<core::ChildProcess>(spawn);
    auto lines = std::make_shared<internal::LineQueue>();
    // The reader owns the output channel from here on; it closes it at the end.
    const int output = process->stdout_pipe().release();
    // The thread captures the queue and the descriptor but not `this`, so it can outlive the
    // client once it is detached.
    std::thread reader(core::logged_thread("community-diarization-output", [lines, output] {
        internal::read_lines(output, *lines);
        lines->finished.set_value();
    }));
    {
        // The handles are stored before the wait for the ready line, because read_payload() takes
        // them from the members and close() needs them to interrupt that wait.
        const std::lock_guard lock(process_mutex_);
        process_ = std::move(process);
        lines_ = std::move(lines);
        reader_ = std::move(reader);
    }

    nlohmann::json ready;
    try {
        ready = read_payload();
    } catch (const CommunityTimeoutError&) {
        // A worker that is merely slow could still send its ready line later, and the next request
        // would read it as its reply.
        close();
        throw;
    }
    if (ready.value("type", nlohmann::json()) != "ready" || !is_true(ready, "ok")) {
        close();
        throw CommunityDiarizationUnavailable("Community-1 runtime could not be loaded: " +
                                              message_or(ready, "worker initialization failed"));
    }
}

// Works on its own shares of the process and the queue, so no lock is held during the wait and
// both stay alive if close() empties the members.
nlohmann::json CommunityWorkerClient::read_payload() {
    std::shared_ptr<core::ChildProcess> process;
    std::shared_ptr<internal::LineQueue> lines;
    {
        const std::lock_guard lock(process_mutex_);
        process = process_;
        lines = lines_;
    }
    if (!process || !lines) throw CommunityDiarizationUnavailable("Community-1 worker is not running.");
    // One deadline covers the whole call: with a 10 s timeout, a skipped line after 4 s leaves 6 s
    // for the real one.
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                              std::chrono::duration<double>(timeout_seconds_));
    while (true) {
        std::string line;
        switch (lines->pop(deadline, line)) {
            case internal::LineQueue::Wait::timeout:
                throw CommunityTimeoutError("Community-1 inference timed out");
            case internal::LineQueue::Wait::end: {
                std::string text = "Community-1 worker exited unexpectedly";
                if (const auto status = process->wait_for(EXIT_STATUS_WAIT))
                    text += " (exit code " + std::to_string(status->returncode()) + ")";
                throw CommunityDiarizationUnavailable(text);
            }
            case internal::LineQueue::Wait::line:
                break;
        }
        nlohmann::json payload = nlohmann::json::parse(line, nullptr, false);
        if (payload.is_discarded()) {
            core::log_quietly(spdlog::level::warn, "ignoring non-JSON Community-1 worker output");
            continue;
        }
        // Other valid JSON, such as a bare number, is skipped, so callers can look up keys without
        // checking the type.
        if (payload.is_object()) return payload;
    }
}

CommunityDiarizationResult CommunityWorkerClient::diarize(const fs::path& audio_path) {
    const std::lock_guard lock(mutex_);
    ensure_started();
    std::shared_ptr<core::ChildProcess> process;
    {
        const std::lock_guard process_lock(process_mutex_);
        process = process_;
    }
    // Another thread's close() may have taken the process since ensure_started() returned.
    if (!process || !process->stdin_pipe().valid())
        throw CommunityDiarizationUnavailable("Community-1 worker did not start.");

    const long long request_id = ++last_request_id_;
    nlohmann::json reply;
    try {
        // Resolving the path can throw a filesystem error, which is a std::system_error and is
        // handled below like a failed write.
        write_line(*process, acquisition::community_request_line(request_id, resolved_audio_path(audio_path).string()));
        reply = read_payload();
    } catch (const WorkerChannelError& error) {
        close();
        throw CommunityDiarizationUnavailable(std::string("Community-1 worker failed: ") + error.what());
    } catch (const std::system_error& error) {
        close();
        throw CommunityDiarizationUnavailable(std::string("Community-1 worker failed: ") + error.what());
    } catch (const CommunityTimeoutError& error) {
        close();
        throw CommunityDiarizationUnavailable(std::string("Community-1 worker failed: ") + error.what());
    }
    // The reply must repeat the id as a JSON integer. After a mismatch the worker is stopped,
    // since a reply left over in its output would be taken for the answer to the next request.
    const auto answered = reply.find("request_id");
    if (answered == reply.end() || !answered->is_number_integer() || answered->get<long long>() != request_id) {
        close();
        throw CommunityDiarizationUnavailable("Community-1 worker returned an out-of-order response.");
    }
    if (!is_true(reply, "ok")) {
        close();
        throw std::runtime_error("Community-1 diarization failed: " + message_or(reply, "unknown inference error"));
    }
    return community_result_from_reply(reply, runtime_.revision);
}

// Takes the handles out under the lock and does the slow work without it, so a second call finds
// nothing to do. It must not lock mutex_, which diarize() already holds when it calls here.
void CommunityWorkerClient::close() {
    std::shared_ptr<core::ChildProcess> process;
    std::thread reader;
    std::shared_ptr<internal::LineQueue> lines;
    {
        const std::lock_guard lock(process_mutex_);
        process = std::move(process_);
        reader = std::move(reader_);
        lines = std::move(lines_);
    }
    if (process) {
        if (process->running()) {
            bool asked = false;
            try {
                write_line(*process, acquisition::COMMUNITY_SHUTDOWN_LINE);
                asked = true;
            } catch (const std::exception&) {
            }
            // If the shutdown line could not be written, waiting for a voluntary exit is pointless
            // and the worker is terminated at once.
            if (!asked || !process->wait_for(CLOSE_WAIT)) process->terminate(CLOSE_WAIT);
        }
        process->close_stdin();
    }
    if (reader.joinable()) {
        // A thread cannot join itself.
        if (reader.get_id() == std::this_thread::get_id()) {
            reader.detach();
        } else if (lines && lines->finished.get_future().wait_for(READER_WAIT) == std::future_status::ready) {
            reader.join();
        } else {
            reader.detach();  // it holds its own share of the queue
        }
    }
}

}  // namespace tindrel::speakers
