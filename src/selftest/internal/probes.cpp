/*
 * Checks the local parts: Qt, SQLite, worker start, llama.cpp and command-line tools. Each probe
 * returns one line of detail on success and throws on failure, and failure_detail turns such an
 * exception into text. Checks that could crash or hang go through run_probe_worker, which sends a
 * job name with JSON arguments to a fresh worker and hands back its JSON answer. That answer is
 * passed on as it came, so the callers test its type before using it.
 */
#include "selftest/internal/probes.h"

#include <cerrno>
#include <cstdlib>
#include <cxxabi.h>
#include <memory>
#include <optional>
#include <system_error>
#include <typeinfo>
#include <utility>
#include <vector>

#include <dlfcn.h>

#include "core/build_capabilities.h"
#include "core/child_process.h"
#include "core/errors.h"
#include "core/llama_guard.h"
#include "core/worker/worker_process.h"
#include "selftest/internal/probe_worker.h"
#include "selftest/self_test_jobs.h"
#include "store/scratch_probe.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QIcon>
#include <QtGlobal>

namespace tindrel::selftest::internal {
namespace fs = std::filesystem;

namespace {

// The demangler returns a malloc'ed buffer, hence std::free as the deleter; when it fails, the raw
// mangled name is used.
std::string unqualified_type_name(const std::type_info& type) {
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> plain(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
    std::string name = status == 0 && plain ? std::string(plain.get()) : std::string(type.name());
    // "tindrel::selftest::SelfTestError" -> "SelfTestError"; template arguments are kept whole.
    const std::size_t bracket = name.find('<');
    // Searching backwards from the first '<' skips any "::" inside template arguments:
    // "std::vector<a::b>" gives "vector<a::b>". Without a '<', bracket is npos and the whole name
    // is searched.
    const std::size_t colon = name.rfind("::", bracket);
    return colon == std::string::npos ? name : name.substr(colon + 2);
}

std::string trimmed(const std::string& text) {
    const char* blanks = " \t\r\n\f\v";
    const std::size_t first = text.find_first_not_of(blanks);
    if (first == std::string::npos) return {};
    const std::size_t last = text.find_last_not_of(blanks);
    return text.substr(first, last - first + 1);
}

// Trimming first drops leading blank lines: "\nversion 6\nbuilt" gives "version 6", and text of
// blanks alone gives an empty string.
std::string first_line(const std::string& text) {
    const std::string body = trimmed(text);
    const std::size_t end = body.find_first_of("\r\n");
    return end == std::string::npos ? body : body.substr(0, end);
}

// A folder of one run's own inside `parent`, removed with everything in it however the probe ends.
class ScratchFolder {
public:
    // mkdtemp replaces the six X's in place, so it needs a writable string, and it creates the
    // folder under a name not yet in use. The parent must already exist. If this throws, no folder
    // was made and the destructor does not run.
    explicit ScratchFolder(const fs::path& parent) {
        std::string pattern = (parent / "self-test-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw fs::filesystem_error("cannot create a scratch folder", parent, std::error_code(errno, std::generic_category()));
        }
        path_ = pattern;
    }
    // The error_code form keeps a failed removal from throwing out of the destructor, which would
    // end the program; leftovers are then ignored.
    ~ScratchFolder() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// A fresh worker of the self-test's kind (this program, or `executable`), given the time to end by
// itself once its job is done. `events`, when given, receives what its job reports on the way.
core::worker::WorkerOptions probe_worker(const std::optional<fs::path>& executable,
                                         std::shared_ptr<core::worker::WorkerEventQueue> events = nullptr) {
    core::worker::WorkerOptions options;
    options.kind = SELF_TEST_WORKER_KIND;
    options.executable = executable;
    options.stop_grace = std::chrono::seconds(5);
    options.events = std::move(events);
    return options;
}

// The platform Qt starts with: QT_QPA_PLATFORM as set (also when empty), else "offscreen".
std::string qt_platform() {
    const char* variable = std::getenv("QT_QPA_PLATFORM");
    return variable != nullptr ? variable : "offscreen";
}

// A separator goes in only once out holds text, so {"a", "b"} with "; " gives "a; b" and an empty
// list gives an empty string.
std::string joined(const std::vector<std::string>& parts, const std::string& separator) {
    std::string out;
    for (const std::string& part : parts) out += (out.empty() ? "" : separator) + part;
    return out;
}

}  // namespace

// Rethrows the stored exception to get at its dynamic type, so error must not be null. A thrown
// SelfTestError("x") gives "SelfTestError: x"; a thrown int, which carries no message, gives "int:
// unknown error".
std::string failure_detail(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return unqualified_type_name(typeid(e)) + ": " + e.what();
    } catch (...) {
        const std::type_info* type = abi::__cxa_current_exception_type();
        return (type != nullptr ? unqualified_type_name(*type) : std::string("unknown")) + ": unknown error";
    }
}

std::string qt_probe(const fs::path& icon_path) {
    const std::string platform = qt_platform();
    setenv("QT_QPA_PLATFORM", platform.c_str(), 0);  // the default, for Qt to read; a set value stays
    std::unique_ptr<QGuiApplication> own_app;
    // Qt allows one application object per process, so an existing one is reused, and only one
    // made here is destroyed on return.
    if (QCoreApplication::instance() == nullptr) {
        // QGuiApplication keeps using argc and argv after its constructor, so they must outlive
        // it; static storage sees to that.
        static int argc = 1;
        static char name[] = "tindrel";
        static char* argv[] = {name, nullptr};
        own_app = std::make_unique<QGuiApplication>(argc, argv);
    }
    // An existing application may be a plain QCoreApplication, which has no GUI support, so its
    // type is tested too.
    if (qobject_cast<QGuiApplication*>(QCoreApplication::instance()) == nullptr) {
        throw SelfTestError("the Qt application object cannot show windows");
    }
    const QIcon icon(QString::fromStdString(icon_path.string()));
    // QIcon can put off reading its file, so a non-null icon alone does not show that an image was
    // found; the sizes are asked for as well.
    if (icon.isNull() || icon.availableSizes().isEmpty()) {
        throw SelfTestError("application icon is missing or invalid: " + icon_path.string());
    }
    QCoreApplication::processEvents();
    return std::string("Qt ") + qVersion() + ", platform=" + platform + ", icon=" + icon_path.string();
}

// 60000 ms gives "60 seconds" and 1500 ms gives "1500 ms", so a remainder is not rounded away.
std::string did_not_finish(const std::string& what, std::chrono::milliseconds limit) {
    const auto ms = limit.count();
    return what + " did not finish within " +
           (ms % 1000 == 0 ? std::to_string(ms / 1000) + " seconds" : std::to_string(ms) + " ms");
}

// The order of the catch clauses sorts the failures. The specific types come before
// std::runtime_error so that they are not flattened into SelfTestError: qt_check relies on seeing
// BrokenPoolError itself. An exception of none of these types passes through unchanged.
nlohmann::json run_probe_worker(const std::optional<fs::path>& executable, const std::string& job,
                                nlohmann::json args, std::chrono::milliseconds limit, const std::string& what,
                                std::shared_ptr<core::worker::WorkerEventQueue> events) {
    try {
        return core::worker::run_in_fresh_worker_within(probe_worker(executable, std::move(events)), job,
                                                        std::move(args), limit);
    } catch (const core::worker::WorkerTimeoutError&) {
        throw SelfTestError(did_not_finish(what, limit));
    } catch (const core::worker::WorkerStartError&) {
        throw;
    } catch (const core::BrokenPoolError&) {
        throw;
    } catch (const std::runtime_error& e) {
        // The probe's own failure, rebuilt on this side without its type.
        throw SelfTestError(e.what());
    }
}

// Qt gets a process of its own because it aborts when it finds no usable platform plugin. The
// queue is held here as well, so messages reported before such an end can still be read; on other
// outcomes they are not used.
std::string qt_check(const fs::path& icon_path, const std::optional<fs::path>& executable,
                     std::chrono::milliseconds limit) {
    const auto events = std::make_shared<core::worker::WorkerEventQueue>();
    nlohmann::json answer;
    try {
        answer = run_probe_worker(executable, QT_PROBE_JOB, nlohmann::json{{"icon", icon_path.string()}}, limit,
                                  "Qt start-up with platform=" + qt_platform(), events);
    } catch (const core::BrokenPoolError& e) {
        // Qt ended the worker: what it said before is why. The reader queues a job's events
        // before it fails the job, so they are all there.
        std::vector<std::string> messages;
        // Events without a text under QT_MESSAGE_EVENT are passed over; if no message is left, the
        // pool error's own text is the reason.
        for (const auto& reported : events->drain()) {
            const auto text = reported.event.find(QT_MESSAGE_EVENT);
            if (text != reported.event.end() && text->is_string()) messages.push_back(text->get<std::string>());
        }
        throw SelfTestError("Qt cannot start with platform=" + qt_platform() + ": " +
                            (messages.empty() ? std::string(e.what()) : joined(messages, "; ")));
    }
    if (!answer.is_string()) throw SelfTestError("unexpected Qt worker response: " + answer.dump());
    return answer.get<std::string>();
}

std::string sqlite_probe(const fs::path& data_dir) {
    // The scratch folder needs an existing parent, so this comes first. The result text is built
    // before folder is destroyed, which takes the database with it.
    fs::create_directories(data_dir);
    const ScratchFolder folder(data_dir);
    const fs::path scratch = folder.path() / "self-test.sqlite3";
    const store::ScratchProbe probe = store::probe_scratch_database(scratch);
    return "SQLite " + probe.sqlite_version + ": " + probe.value;
}

std::string spawn_probe(const std::optional<fs::path>& executable, std::chrono::milliseconds limit) {
    const nlohmann::json answer = run_probe_worker(executable, SPAWN_PROBE_JOB, nlohmann::json{{"argument", "ok"}},
                                                   limit, "the spawn probe worker");
    // A string is taken as it is, because dump() would add quotes and the comparison would fail;
    // other values are dumped for the message.
    const std::string text = answer.is_string() ? answer.get<std::string>() : answer.dump();
    if (text != "spawn:ok") throw SelfTestError("unexpected worker response: " + text);
    return text;
}

namespace {

// The names the ggml CUDA backend library has on the platform.
std::vector<std::string> cuda_backend_names(const std::string& platform) {
    // A prefix test, so "win32" matches and "darwin" does not.
    if (platform.starts_with("win")) return {"ggml-cuda.dll", "libggml-cuda.dll"};
    return {"libggml-cuda.so"};
}

// The backend in the library's folder, or in its "ggml/backends0" subfolder where Debian's ggml
// keeps its backends (as the accelerator detection looks).
std::optional<fs::path> cuda_backend_library(const fs::path& folder, const std::string& platform) {
    // The library's own folder wins over the subfolder. With the error_code form, a folder that
    // does not exist counts as no match instead of throwing.
    for (const fs::path& place : {folder, folder / "ggml" / "backends0"}) {
        for (const std::string& name : cuda_backend_names(platform)) {
            std::error_code ec;
            if (fs::is_regular_file(place / name, ec)) return place / name;
        }
    }
    return std::nullopt;
}

}  // namespace

// Stops at the first condition that fails. The guard is installed before the library folder is
// looked up, and the accelerator must match before the CUDA backend is tried. A given
// library_folder replaces the lookup and also changes how the accelerator is detected. Both
// function inputs must hold a callable.
std::string llama_probe(const LlamaProbeInputs& inputs) {
    if (inputs.frozen && inputs.distribution_available()) {
        throw SelfTestError("this release still carries llama.cpp's persistent disk-cache component");
    }
    core::install_llama_diskcache_guard();
    const std::optional<fs::path> folder = inputs.library_folder ? inputs.library_folder : core::llama_library_folder();
    if (!folder) throw SelfTestError("the llama.cpp library cannot be loaded");
    if (!inputs.guard_active()) throw SelfTestError("the llama.cpp persistent disk-cache guard is inactive");
    // Only reported: an unknown answer reads as "false" and fails nothing.
    const bool gpu_offload = core::llama_supports_gpu_offload().value_or(false);
    const std::string detected = inputs.library_folder ? core::accelerator_for_library_folder(*folder)
                                                       : core::probe_builtin_summary_accelerator();
    if (detected != inputs.declared_accelerator) {
        throw SelfTestError("llama.cpp accelerator mismatch: build declares " + inputs.declared_accelerator +
                            ", installed library supports " + detected);
    }
    // RTLD_NOW resolves the backend's undefined functions at load time, so a missing one shows up
    // here and not at its first use; RTLD_LOCAL keeps its symbols from serving libraries loaded
    // later.
    if (inputs.declared_accelerator == "cuda") {
        const std::optional<fs::path> backend = cuda_backend_library(*folder, inputs.platform);
        if (!backend) throw SelfTestError("llama.cpp CUDA backend library is missing");
        // Kept loaded: a backend that pulled in the CUDA runtime is not safely unloadable.
        if (dlopen(backend->c_str(), RTLD_NOW | RTLD_LOCAL) == nullptr) {
            const char* reason = dlerror();
            throw SelfTestError(std::string("llama.cpp CUDA backend cannot load its CUDA runtime: ") +
                                (reason != nullptr ? reason : "unknown error"));
        }
    }
    return std::string("llama.cpp loaded, gpu_offload=") + (gpu_offload ? "true" : "false") +
           ", accelerator=" + detected + ", disk_cache=disabled";
}

// Only plain values cross to the worker. The callables guard_active and distribution_available are
// not sent, so replacing them in inputs has no effect on this path.
std::string llama_worker_check(const LlamaProbeInputs& inputs, const std::optional<fs::path>& executable,
                               std::chrono::milliseconds limit) {
    nlohmann::json args{{"declared_accelerator", inputs.declared_accelerator},
                        {"frozen", inputs.frozen},
                        {"platform", inputs.platform}};
    if (inputs.library_folder) args["library_folder"] = inputs.library_folder->string();
    const nlohmann::json answer =
        run_probe_worker(executable, LLAMA_PROBE_JOB, std::move(args), limit, "the llama.cpp probe worker");
    if (!answer.is_string() || answer.get_ref<const std::string&>().empty()) {
        throw SelfTestError("unexpected llama.cpp worker response: " + answer.dump());
    }
    return answer.get<std::string>();
}

// A time-out is judged before the exit status, so a tool killed for being slow is reported as
// slow. For a failing run the message is the whole trimmed stderr, else stdout, else a status text
// such as "ffprobe -version exited with status 1".
std::string tool_probe(const std::string& name, const std::optional<fs::path>& tool, std::chrono::milliseconds timeout) {
    if (!tool) throw SelfTestError(name + " was not found");
    core::SpawnOptions spawn;
    spawn.argv = {tool->string(), "-version"};
    spawn.executable = *tool;  // the path as found, never looked up again
    core::RunOptions options;
    options.timeout = timeout;
    // Past the time-out the whole group (children holding the pipes included) is killed at once.
    options.kill_grace = std::chrono::milliseconds(0);
    const core::RunResult run = core::run_process(std::move(spawn), options);
    if (run.timed_out) throw SelfTestError(did_not_finish(name + " -version", timeout));
    if (!run.status.success()) {
        std::string text = trimmed(run.stderr_text);
        if (text.empty()) text = trimmed(run.stdout_text);
        if (text.empty()) {
            // Exit code, or minus the signal; -1 when the status was lost (reaped elsewhere).
            const int status = run.status.exit_code || run.status.signal ? run.status.returncode() : -1;
            text = name + " -version exited with status " + std::to_string(status);
        }
        throw SelfTestError(text);
    }
    // Here stdout comes first, the reverse of the failure case; stderr serves a tool that prints
    // its version there.
    std::string line = first_line(run.stdout_text);
    if (line.empty()) line = first_line(run.stderr_text);
    if (line.empty()) throw SelfTestError(name + " -version printed nothing");
    return tool->string() + ": " + line;
}

}  // namespace tindrel::selftest::internal
