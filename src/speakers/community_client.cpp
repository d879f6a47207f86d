// Finding the runtime, and the process-wide workers: one client per runtime, kept for the life of
// the process and closed at its exit.
#include "speakers/community_client.h"

#include <memory>
#include <mutex>
#include <system_error>

#include "acquisition/community_install.h"
#include "core/environment.h"
#include "core/paths.h"
#include "core/text.h"
#include "speakers/community_worker_client.h"

namespace tindrel::speakers {

namespace fs = std::filesystem;

namespace {

// An unset variable and one holding only blanks both come back as an empty string, so callers need
// a single empty() test to tell whether a setting was given.
std::string trimmed_variable(const char* name) {
    return std::string(core::strip_blanks(core::process_environment().get(name).value_or("")));
}

// The error_code overload reports a missing path or a failed lookup as false instead of throwing,
// so the caller can raise its own message naming the path.
bool is_file(const fs::path& path) {
    std::error_code ignored;
    return fs::is_regular_file(path, ignored);
}

// Has the installation under root verified and returns the revision its results should carry. A
// report without "ready" counts as not ready. The reasons are joined into one message, so "a" and
// "b" read "a; b", and an empty list falls back to a general text.
std::string managed_revision(const fs::path& root) {
    const nlohmann::ordered_json report = acquisition::verify_community_install(root);
    if (!report.value("ready", false)) {
        std::string reasons;
        for (const auto& reason : report.value("reasons", nlohmann::ordered_json::array()))
            reasons += (reasons.empty() ? "" : "; ") + reason.get<std::string>();
        throw CommunityDiarizationUnavailable("Community-1 managed installation is invalid: " +
                                              (reasons.empty() ? std::string("integrity verification failed") : reasons));
    }
    // A report that is ready but has no usable revision string falls back to the pinned revision.
    const auto revision = report.find("model_revision");
    if (revision != report.end() && revision->is_string() && !revision->get<std::string>().empty())
        return revision->get<std::string>();
    return COMMUNITY_REVISION;
}

// The clients of this process; closing them is the exit's last word to the workers.
struct ClientMap {
    // Guards the map only. It is held for looking up, creating or copying clients, not while a
    // client works or closes.
    std::mutex mutex;
    // The key is the whole runtime, revision included, so a change to any path or to the revision
    // leads to a separate client. Entries are not erased, even after closing.
    std::map<CommunityRuntime, std::shared_ptr<CommunityWorkerClient>> clients;

    ~ClientMap() { close_all(); }
    void close_all() {
        std::map<CommunityRuntime, std::shared_ptr<CommunityWorkerClient>> taken;
        {
            // The shared pointers are copied under the lock and closed after it is released, so a
            // slow close does not block lookups in diarize_with_community.
            const std::lock_guard lock(mutex);
            taken = clients;
        }
        for (const auto& [runtime, client] : taken) client->close();
    }
};

ClientMap& client_map() {
    // Built on first use, with thread-safe initialization, and destroyed at normal process exit,
    // which runs close_all through the destructor.
    static ClientMap map;
    return map;
}

}  // namespace

CommunityRuntime resolve_community_runtime() {
    const std::string python_variable = trimmed_variable(COMMUNITY_RUNTIME_PYTHON_ENV);
    const std::string model_variable = trimmed_variable(COMMUNITY_MODEL_PATH_ENV);
    // Setting either variable is enough to make the runtime external. With only the model path
    // set, the interpreter still comes from the installation folder, but the revision is taken
    // from the variable or the external default and no verification runs.
    const bool managed = python_variable.empty() && model_variable.empty();
    const fs::path root = acquisition::community_install_root();

    CommunityRuntime runtime;
    runtime.model_path = model_variable.empty() ? acquisition::community_model_folder(root)
                                                : core::expand_user_absolute(model_variable);
    if (!python_variable.empty()) {
        runtime.python = core::expand_user_absolute(python_variable);
    } else if (const auto found =
                   acquisition::existing_community_runtime_python(acquisition::community_runtime_folder(root))) {
        runtime.python = *found;
    } else {
        throw CommunityDiarizationUnavailable(
            "Community-1 runtime is not installed. Run `tindrel --install-community-diarization` after accepting the "
            "model conditions on Hugging Face.");
    }
    // The plain file checks come before the verification, so a missing interpreter or model is
    // reported by its path rather than as a failed integrity check.
    if (!is_file(runtime.python))
        throw CommunityDiarizationUnavailable("Community-1 Python runtime was not found: " + runtime.python.string());
    if (!is_file(runtime.model_path / "config.yaml"))
        throw CommunityDiarizationUnavailable("Community-1 model snapshot was not found: " +
                                              runtime.model_path.string());
    if (managed) {
        runtime.revision = managed_revision(root);
    } else {
        const std::string revision = trimmed_variable(COMMUNITY_MODEL_REVISION_ENV);
        runtime.revision = revision.empty() ? COMMUNITY_EXTERNAL_REVISION : revision;
    }
    runtime.worker_script = acquisition::community_worker_script();
    if (!is_file(runtime.worker_script))
        throw CommunityDiarizationUnavailable("Community-1 worker script was not found: " +
                                              runtime.worker_script.string());
    return runtime;
}

CommunityDiarizationResult diarize_with_community(const fs::path& audio_path) {
    // Resolved on every call, so a managed installation is verified every time.
    const CommunityRuntime runtime = resolve_community_runtime();
    std::shared_ptr<CommunityWorkerClient> client;
    {
        // The lock covers finding or creating the client and ends before diarize, so a long
        // request does not keep other callers from the map. The shared pointer keeps the client
        // alive meanwhile.
        ClientMap& map = client_map();
        const std::lock_guard lock(map.mutex);
        auto& slot = map.clients[runtime];
        // Looking up a new runtime leaves a null slot, which marks first use. If construction
        // throws, the slot stays null and the next call tries again.
        if (!slot) slot = std::make_shared<CommunityWorkerClient>(runtime);
        client = slot;
    }
    return client->diarize(audio_path);
}

void close_community_workers() { client_map().close_all(); }

}  // namespace tindrel::speakers
