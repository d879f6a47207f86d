/*
 * Supplies the fixed Parakeet descriptor and the wording of load failures. An exception becomes
 * one line by way of its demangled short type name and its repaired, blank-collapsed message. The
 * functions share no state.
 */
#include "recognition/internal/loading_runtime_stand_in.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <typeinfo>

#include "core/text.h"
#include "recognition/whisper_engine.h"

namespace tindrel::recognition {

namespace {

std::string short_type_name(const std::type_info& type) {
    int status = 0;
    // __cxa_demangle allocates with malloc, so the holder releases with free. On failure the raw
    // type name is used.
    const std::unique_ptr<char, decltype(&std::free)> demangled(
        abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), &std::free);
    std::string name = status == 0 && demangled ? demangled.get() : type.name();
    // Keeps what follows the last "::", so "std::runtime_error" becomes "runtime_error".
    if (const auto colon = name.rfind("::"); colon != std::string::npos) name.erase(0, colon + 2);
    return name;
}

std::string collapsed(std::string_view text) {
    std::string out;
    bool blank = false;
    for (const char c : core::strip_blanks(text)) {
        const bool is_blank = c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
        if (is_blank) {
            blank = true;
            continue;
        }
        // A run of blanks is written only when another character follows, as one space: "a \t\n b"
        // gives "a b".
        if (blank) out += ' ';
        blank = false;
        out += c;
    }
    return out;
}

}  // namespace

WhisperRuntime parakeet_runtime_descriptor() {
    return {.device = "cpu",
            .compute_type = "q8_0",
            .device_index = 0,
            .label = "CPU · Parakeet Q8",
            .reason = "NeMo-Speech offline backend; the pinned runtime is checked on use"};
}

bool is_parakeet_model(std::string_view model_id) {
    return core::case_fold(core::strip_blanks(model_id)) == "parakeet";
}

namespace internal {

// `error` must hold an exception, because rethrowing a null pointer is undefined.
std::string exception_summary(const std::exception_ptr& error) {
    std::string kind = "unknown error";
    std::string message;
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        // typeid on the reference gives the thrown type, not std::exception. Anything not derived
        // from std::exception keeps "unknown error" and no message.
        kind = short_type_name(typeid(e));
        message = collapsed(core::repair_utf8(e.what()));
    } catch (...) {
    }
    return message.empty() ? kind : kind + ": " + message;
}

std::string cuda_runtime_action() {
    return std::string("Check NVIDIA driver compatibility, CUDA_VISIBLE_DEVICES, and the matching "
                       "CUDA/cuBLAS/cuDNN runtime required by this ") +
           WHISPER_ENGINE_NAME + " build";
}

}  // namespace internal

}  // namespace tindrel::recognition
