/*
 * Builds the wording for CUDA failures, advice and device details. exception_summary boils a
 * caught exception down to its class name and a cleaned message, which the runtime probe stores as
 * its error. cuda_unavailable_reason then puts that error between a lead sentence and the advice
 * from cuda_runtime_action. The functions keep no state between calls.
 */
#include "recognition/internal/cuda_texts.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <typeinfo>

#include "core/numbers.h"
#include "core/text.h"

namespace tindrel::recognition::internal {

namespace {

// The class name as written in code, without namespaces: what a user can look up.
std::string short_type_name(const std::type_info& type) {
    int status = 0;
    // The demangled name is allocated with malloc, so it has to be released with free and not
    // delete.
    std::unique_ptr<char, void (*)(void*)> plain(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status),
                                                 std::free);
    std::string name = status == 0 && plain ? std::string(plain.get()) : std::string(type.name());
    const auto template_start = name.find('<');
    // Searching back from the first "<" ignores scopes inside template arguments: "a::Box<b::C>"
    // becomes "Box<b::C>". Without a "<" the search covers the whole name.
    const auto last_scope = name.rfind("::", template_start);
    if (last_scope != std::string::npos) name.erase(0, last_scope + 2);
    return name;
}

}  // namespace

std::string exception_summary(const std::exception_ptr& error) {
    std::string kind = "unknown error";
    std::string message;
    try {
        // An exception_ptr can only be examined by throwing it again. It must not be null, because
        // rethrowing a null one is undefined.
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        // Through the reference typeid gives the class that was thrown, not std::exception.
        kind = short_type_name(typeid(e));
        message = core::collapse_blanks(core::repair_utf8(e.what()));
    } catch (...) {
    }
    return message.empty() ? kind : kind + ": " + message;
}

std::string cuda_runtime_action() {
    return std::string(
               "Check NVIDIA driver compatibility, CUDA_VISIBLE_DEVICES, and the matching "
               "CUDA/cuBLAS/cuDNN runtime required by this ") +
           WHISPER_ENGINE_NAME + " build";
}

std::string cuda_unavailable_reason(const CudaRuntimeProbe& probe, bool nvidia_detected) {
    const std::string engine = WHISPER_ENGINE_NAME;
    const std::string prefix =
        nvidia_detected ? "NVIDIA GPU was detected, but the " + engine + " CUDA runtime is unavailable"
                        : engine + " CUDA runtime is unavailable";
    std::string detail = probe.error.value_or("the runtime probe did not return a compatible compute type");
    // The sentence is closed with its own full stop below, so one that ends the error ("no visible
    // CUDA devices.") is cut off first. An error made only of these characters is erased entirely.
    const auto kept = detail.find_last_not_of(" .;");
    detail.erase(kept == std::string::npos ? 0 : kept + 1);
    return prefix + ": " + detail + ". " + cuda_runtime_action() + ".";
}

std::string memory_text(const std::optional<std::int64_t>& memory_total_mb) {
    if (!memory_total_mb) return {};
    // Rounded down: 24564 MB is shown as 23 GB.
    return " · " + std::to_string(core::floor_div(*memory_total_mb, 1024)) + " GB VRAM";
}

std::optional<std::string> cuda_device_mapping_reason(const CudaDeviceInfo& device) {
    if (!device.physical_index || *device.physical_index == device.index) return std::nullopt;
    return "logical device " + std::to_string(device.index) + " maps to physical NVIDIA GPU " +
           std::to_string(*device.physical_index) + " by stable CUDA UUID";
}

}  // namespace tindrel::recognition::internal
