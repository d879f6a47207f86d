#pragma once

// What the built-in model's tests share: small generated GGUF models (tools/make-test-gguf-model,
// each made once per test program), the options of a backend whose model process is this test
// program, and the worker jobs this program serves.

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "summaries/builtin_service.h"

namespace tindrel::summaries::testing {

// A model made with the tool's arguments (none: width 64, 2 layers, ChatML), in a folder of the
// test program's own.
const std::filesystem::path& test_gguf_model(const std::vector<std::string>& arguments = {});

// The model process's jobs of this test program (the real one is MODEL_WORKER_JOB):
// a model process whose GPU loads fail ("CUDA error: device not ready"), then load on the CPU;
inline constexpr const char* FAILING_GPU_JOB = "serve_model_failing_gpu";
// one whose GPU loads fail for lack of memory;
inline constexpr const char* OUT_OF_MEMORY_GPU_JOB = "serve_model_gpu_out_of_memory";
// one that limits its own address space to 64 MiB before the model loads;
inline constexpr const char* SMALL_ADDRESS_SPACE_JOB = "serve_model_small_address_space";
// one that greets and then never answers a command.
inline constexpr const char* SILENT_JOB = "serve_model_silently";
// one that greets and then heeds neither a "stop", nor a cancel, nor SIGTERM (only a kill ends it);
inline constexpr const char* STUBBORN_JOB = "serve_model_stubbornly";
// the real model process whose prompt is decoded in slices of 32 tokens, each taking
// SLOW_PROMPT_SLICE longer (a large context on a slow CPU).
inline constexpr const char* SLOW_PROMPT_JOB = "serve_model_slow_prompt";
inline constexpr std::chrono::milliseconds SLOW_PROMPT_SLICE{1200};

// Options of a backend whose model process is this test program, on one thread, with free memory
// and a CPU-only build as the machine's (the real probes would let the test machine's load decide).
BuiltinModelOptions test_model_options(const std::string& job = MODEL_WORKER_JOB);

}  // namespace tindrel::summaries::testing
