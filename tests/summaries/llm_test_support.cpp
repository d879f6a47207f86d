/*
 * Makes small GGUF models on demand and lets the test program act as its own worker process. The
 * options name this very executable as the program to start; when it is started with the worker
 * marker, a static initialiser registers the jobs and serves them. The job name in the options
 * then picks the real model process or a variant whose loader, session or serving loop misbehaves
 * in one way. Generated models are cached by their tool arguments for the life of the program,
 * under one mutex.
 */
#include "llm_test_support.h"

#include <signal.h>
#include <sys/resource.h>

#include <map>
#include <mutex>
#include <thread>

#include "acquisition/download_service.h"
#include "core/errors.h"
#include "core/worker/worker_main.h"
#include "support/processes.h"
#include "support/temp_dir.h"
#include "support/worker_entry.h"

namespace tindrel::summaries::testing {

namespace fs = std::filesystem;

namespace {

// A function-local static is built on first use, so it is ready even if another file's static
// initialiser asks for a model.
std::mutex& models_mutex() {
    static std::mutex instance;
    return instance;
}

// The folder lasts until the program exits, so the cached model paths inside it stay usable for
// the whole run.
const tindrel::testing::TempDir& models_folder() {
    static const tindrel::testing::TempDir folder;
    return folder;
}

// The /proc link gives the real path of the running binary whatever the working directory or
// argv[0]; it exists on Linux only.
fs::path this_program() {
    return fs::read_symlink("/proc/self/exe");
}

// Loads on the CPU only: a load with GPU layers fails as `failure` says.
ModelLoader failing_gpu_loader(std::string failure) {
    // Only a load with GPU layers throws. A retry with zero layers reaches the real loader, which
    // lets tests follow the fallback to the CPU.
    return [failure = std::move(failure)](const ModelLoadRequest& request) -> std::unique_ptr<ModelSession> {
        if (request.n_gpu_layers != 0) throw ModelLoadError(failure);
        return load_llama_model(request);
    };
}

ModelLoader small_address_space_loader() {
    return [](const ModelLoadRequest& request) -> std::unique_ptr<ModelSession> {
        // The limit covers the whole process and is set just before the load, so start-up and
        // greeting still run without it. Lowering the hard limit as well means an unprivileged
        // process cannot raise it again, so this belongs only in a worker process.
        rlimit limit{.rlim_cur = 64L * 1024 * 1024, .rlim_max = 64L * 1024 * 1024};
        ::setrlimit(RLIMIT_AS, &limit);
        return load_llama_model(request);
    };
}

// The real session, its prompt decoded in small slices that each take longer.
class SlowPromptSession : public ModelSession {
public:
    explicit SlowPromptSession(std::unique_ptr<ModelSession> real) : real_(std::move(real)) {}
    int context_size() const override { return real_->context_size(); }
    PreparedPrompt prepare(std::string_view prompt) override { return real_->prepare(prompt); }
    std::string rendered_prompt(std::string_view prompt) override { return real_->rendered_prompt(prompt); }
    GenerationEnd generate(const PreparedPrompt& prompt, const SamplingRequest& sampling,
                           const GenerationHooks& hooks) override {
        GenerationHooks slow = hooks;
        // The copy keeps the caller's other hooks as they are and replaces only the progress one.
        // Capturing hooks by reference is fine because the real generate call returns before hooks
        // goes out of scope.
        slow.prompt_progress = [&hooks](std::size_t done, std::size_t total) {
            std::this_thread::sleep_for(SLOW_PROMPT_SLICE);
            // The caller may have set no progress hook, and calling an empty std::function throws.
            if (hooks.prompt_progress) hooks.prompt_progress(done, total);
        };
        return real_->generate(prompt, sampling, slow);
    }

private:
    std::unique_ptr<ModelSession> real_;
};

ModelLoader slow_prompt_loader() {
    return [](const ModelLoadRequest& request) -> std::unique_ptr<ModelSession> {
        ModelLoadRequest sliced = request;
        // The small batch is what makes the delay add up: a prompt of 100 tokens takes four slices
        // (32, 32, 32 and 4), about 4.8 seconds more at 1200 ms each.
        sliced.batch = 32;
        return std::make_unique<SlowPromptSession>(load_llama_model(sliced));
    };
}

// SIGTERM is ignored and the loop has no exit, so only SIGKILL, which a process cannot ignore,
// ends it.
core::worker::Parcel serve_stubbornly(const core::worker::Message&, core::worker::JobContext&) {
    ::signal(SIGTERM, SIG_IGN);
    while (true) std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

core::worker::Parcel serve_silently(const core::worker::Message&, core::worker::JobContext& context) {
    // It wakes every 100 ms and leaves once a cancel arrives, then answers with an empty object.
    // Unlike the stubborn job it can be ended politely.
    while (!context.wait_for_cancel(std::chrono::milliseconds(100))) {
    }
    return core::worker::Message::object();
}

// Started with the worker marker, this test program serves the model process's jobs (the real one
// and the variants above) and the model download.
const bool served = tindrel::testing::serve_if_started_as_worker([](core::worker::WorkerKindRegistry& kinds) {
    core::worker::JobRegistry& model = kinds.kind(MODEL_WORKER_KIND);
    // The real jobs and the variants share one registry, so a test switches between them by job
    // name alone.
    register_model_worker_jobs(model);
    model.add(FAILING_GPU_JOB, model_worker_job(failing_gpu_loader("CUDA error: device not ready")));
    model.add(OUT_OF_MEMORY_GPU_JOB, model_worker_job(failing_gpu_loader("CUDA error: out of memory")));
    model.add(SMALL_ADDRESS_SPACE_JOB, model_worker_job(small_address_space_loader()));
    model.add(SILENT_JOB, serve_silently);
    model.add(STUBBORN_JOB, serve_stubbornly);
    model.add(SLOW_PROMPT_JOB, model_worker_job(slow_prompt_loader()));
    acquisition::register_download_jobs(kinds.kind(acquisition::DOWNLOAD_WORKER_KIND));
});

}  // namespace

const fs::path& test_gguf_model(const std::vector<std::string>& arguments) {
    static std::map<std::vector<std::string>, fs::path> made;
    // The lock is held while the tool runs, so two threads asking for the same model cannot build
    // it twice.
    std::lock_guard lock(models_mutex());
    auto found = made.find(arguments);
    if (found == made.end()) {
        // The cache size serves as the file number: model-0, then model-1. Entries are never
        // erased, so a number is not reused.
        const fs::path out = models_folder() / ("model-" + std::to_string(made.size()) + ".gguf");
        const fs::path tool =
            fs::path(TINDREL_TEST_SOURCE_DIR).parent_path() / "tools" / "make-test-gguf-model";
        std::vector<std::string> command{"python3", tool.string(), out.string()};
        command.insert(command.end(), arguments.begin(), arguments.end());
        tindrel::testing::run_tool(command);
        // The entry is added only after the tool has returned, so an exception from it leaves
        // nothing cached. The returned reference stays valid because std::map does not move its
        // elements on later inserts.
        found = made.emplace(arguments, out).first;
    }
    return found->second;
}

BuiltinModelOptions test_model_options(const std::string& job) {
    BuiltinModelOptions options;
    options.executable = this_program();
    options.job = job;
    options.threads = 1;
    options.hardware.available_memory_mb = [] { return std::optional<std::int64_t>(16000); };
    options.hardware.accelerator = [] { return std::string("cpu"); };
    // An absent tool answer together with an empty driver inventory describes a machine without a
    // CUDA device, whatever the test machine has.
    options.hardware.cuda.run_tool = [](const std::vector<std::string>&) {
        return std::optional<std::string>();
    };
    options.hardware.cuda.driver_inventory = [] { return std::vector<std::string>(); };
    // Downloads are started from this program too, which is why the download jobs are registered
    // above.
    options.download.executable = this_program().string();
    return options;
}

}  // namespace tindrel::summaries::testing
