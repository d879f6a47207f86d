#pragma once

// Available physical memory now, in MB, probed afresh on every call. Every failure gives absent;
// a result is never negative.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tindrel::core {

// The probe of the platform this program was built for.
std::optional<std::int64_t> available_memory_mb();

// Linux and other systems: the "MemAvailable:" line of /proc/meminfo (kibibytes).
std::optional<std::int64_t> parse_meminfo_available_mb(std::string_view meminfo_text);
std::optional<std::int64_t> meminfo_available_mb(
    const std::filesystem::path& meminfo_path = "/proc/meminfo");

// macOS: output of the vm_stat program. Absent without a "page size of N bytes" text.
std::optional<std::int64_t> parse_vm_stat_available_mb(std::string_view vm_stat_output);

inline constexpr std::chrono::milliseconds VM_STAT_TIMEOUT{5000};

// Runs vm_stat (an argument vector, no shell). Absent when it cannot start, outlives the
// time-out (it is then stopped) or exits with a non-zero status.
std::optional<std::int64_t> vm_stat_available_mb(
    const std::vector<std::string>& vm_stat_argv = {"vm_stat"},
    std::chrono::milliseconds timeout = VM_STAT_TIMEOUT);

// Windows: GlobalMemoryStatusEx behind a small interface, so the arithmetic is the same
// everywhere and the system call exists only in Windows builds.
struct MemoryStatus {
    std::uint64_t available_physical_bytes = 0;
};

class MemoryStatusApi {
public:
    virtual ~MemoryStatusApi() = default;
    // False when the system call fails. The Windows form passes a MEMORYSTATUSEX whose length
    // field is set to the structure's size, as the call demands.
    virtual bool global_memory_status(MemoryStatus& status) const = 0;
};

// The system's own call on Windows; elsewhere a stand-in whose call always fails.
const MemoryStatusApi& system_memory_status_api();

std::optional<std::int64_t> windows_available_memory_mb(const MemoryStatusApi& api);

}  // namespace tindrel::core
