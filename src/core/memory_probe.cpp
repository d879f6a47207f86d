/*
 * Finds how much memory the system can still give out, in units of 1048576 bytes, and returns no
 * value when it cannot tell. available_memory_mb picks the source at compile time: a system call
 * on Windows, the output of vm_stat on macOS, the meminfo file elsewhere. Fetching is kept apart
 * from parsing, so the parsers work on plain text and the Windows path takes its API as an
 * argument.
 */
#include "core/memory_probe.h"

#include <fstream>
#include <limits>
#include <map>
#include <sstream>

#include "core/child_process.h"
#include "core/numbers.h"
#include "core/text.h"

#if defined(_WIN32)
#define NOMINMAX
#include <windows.h>
#endif

namespace tindrel::core {

namespace {

constexpr std::int64_t BYTES_PER_MB = 1048576;

// Written out so that the result does not depend on the locale and a negative char is no problem.
bool is_ascii_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

bool all_digits(std::string_view text) {
    if (text.empty()) {
        return false;
    }
    for (char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
    }
    return true;
}

// Digits only; absent when empty or too large.
std::optional<std::int64_t> read_digits(std::string_view text) {
    // The digit check comes first, so a sign or a blank is refused whatever parse_whole_number
    // accepts.
    return all_digits(text) ? parse_whole_number(text) : std::nullopt;
}

// The lines are views into text and are valid only as long as it is. "a\n" gives "a" and an empty
// last line.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// "page size of " digits " bytes", the first such text anywhere in the output.
std::optional<std::int64_t> vm_stat_page_size(std::string_view output) {
    constexpr std::string_view prefix = "page size of ";
    constexpr std::string_view suffix = " bytes";
    // A match without digits or without the suffix does not end the search; it goes on one
    // character further.
    for (std::size_t at = output.find(prefix); at != std::string_view::npos;
         at = output.find(prefix, at + 1)) {
        const std::size_t digits_start = at + prefix.size();
        std::size_t digits_end = digits_start;
        while (digits_end < output.size() && output[digits_end] >= '0' && output[digits_end] <= '9') {
            ++digits_end;
        }
        if (digits_end > digits_start && output.substr(digits_end, suffix.size()) == suffix) {
            return read_digits(output.substr(digits_start, digits_end - digits_start));
        }
    }
    return std::nullopt;
}

// A stripped line of the form name, colon, blanks, digits, full stop.
std::optional<std::pair<std::string_view, std::int64_t>> vm_stat_count(std::string_view line) {
    const std::string_view stripped = strip_blanks(line);
    if (stripped.size() < 4 || stripped.back() != '.') {
        return std::nullopt;
    }
    // Reads from the right. For "Pages free:   1234." it steps over the full stop, back across
    // 1234 and the blanks to the colon, and returns "Pages free" with 1234.
    std::size_t pos = stripped.size() - 1;
    const std::size_t digits_end = pos;
    while (pos > 0 && stripped[pos - 1] >= '0' && stripped[pos - 1] <= '9') {
        --pos;
    }
    const std::size_t digits_start = pos;
    if (digits_start == digits_end) {
        return std::nullopt;
    }
    while (pos > 0 && is_ascii_blank(stripped[pos - 1])) {
        --pos;
    }
    // Refuses a line with no blank between colon and digits, with no colon there, or with nothing
    // before the colon.
    if (pos == digits_start || pos < 2 || stripped[pos - 1] != ':') {
        return std::nullopt;
    }
    const auto count = read_digits(stripped.substr(digits_start, digits_end - digits_start));
    if (!count) {
        return std::nullopt;
    }
    return std::make_pair(stripped.substr(0, pos - 1), *count);
}

}  // namespace

std::optional<std::int64_t> parse_meminfo_available_mb(std::string_view meminfo_text) {
    for (std::string_view line : split_lines(meminfo_text)) {
        // A line shorter than 13 characters gives a shorter piece, which cannot match.
        if (line.substr(0, 13) != "MemAvailable:") {
            continue;
        }
        // The second blank-separated field holds kibibytes.
        std::vector<std::string_view> fields;
        std::size_t pos = 0;
        while (pos < line.size() && fields.size() < 2) {
            while (pos < line.size() && is_ascii_blank(line[pos])) {
                ++pos;
            }
            const std::size_t start = pos;
            while (pos < line.size() && !is_ascii_blank(line[pos])) {
                ++pos;
            }
            if (pos > start) {
                fields.push_back(line.substr(start, pos - start));
            }
        }
        // A MemAvailable line without a value ends the search with no answer.
        if (fields.size() < 2) {
            return std::nullopt;
        }
        const auto kib = parse_whole_number(fields[1]);
        if (!kib) {
            return std::nullopt;
        }
        // Rounds down: 2097151 KiB gives 2047. A negative value becomes 0.
        return std::max<std::int64_t>(0, floor_div(*kib, 1024));
    }
    return std::nullopt;
}

std::optional<std::int64_t> meminfo_available_mb(const std::filesystem::path& meminfo_path) {
    std::ifstream in(meminfo_path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::ostringstream text;
    // An empty file leaves text empty, and the parser then finds no MemAvailable line.
    text << in.rdbuf();
    if (in.bad()) {
        return std::nullopt;
    }
    return parse_meminfo_available_mb(text.str());
}

std::optional<std::int64_t> parse_vm_stat_available_mb(std::string_view vm_stat_output) {
    const auto page_size = vm_stat_page_size(vm_stat_output);
    if (!page_size) {
        return std::nullopt;
    }
    // The keys are views into vm_stat_output, which outlives the map.
    std::map<std::string_view, std::int64_t> counts;
    for (std::string_view line : split_lines(vm_stat_output)) {
        if (const auto count = vm_stat_count(line)) {
            // When a name occurs twice, the later line wins.
            counts[count->first] = count->second;
        }
    }
    std::int64_t pages = 0;
    for (std::string_view name : {"Pages free", "Pages inactive", "Pages speculative"}) {
        const auto found = counts.find(name);
        // A missing count is taken as 0, so output that has a page size but none of the three
        // names gives 0, not an absent value.
        const std::int64_t value = found == counts.end() ? 0 : found->second;
        // Checked before adding, because signed overflow is undefined. The counts come from digits
        // alone and are not negative.
        if (value > std::numeric_limits<std::int64_t>::max() - pages) {
            return std::nullopt;
        }
        pages += value;
    }
    // The same check for the product, with the zero test keeping the division valid. 100000 pages
    // of 16384 bytes come to 1562 after rounding down.
    if (*page_size != 0 && pages > std::numeric_limits<std::int64_t>::max() / *page_size) {
        return std::nullopt;
    }
    return pages * *page_size / BYTES_PER_MB;
}

std::optional<std::int64_t> vm_stat_available_mb(const std::vector<std::string>& vm_stat_argv,
                                                 std::chrono::milliseconds timeout) {
    SpawnOptions spawn;
    spawn.argv = vm_stat_argv;
    RunOptions run;
    run.capture_stderr = true;  // read and dropped, so it never reaches the user's terminal
    run.timeout = timeout;
    try {
        const RunResult result = run_process(spawn, run);
        // Output cut short by the timeout or a failed run could lack some counts, which the parser
        // would take as 0, so it is not parsed.
        if (result.timed_out || !result.status.success()) {
            return std::nullopt;
        }
        return parse_vm_stat_available_mb(result.stdout_text);
    } catch (const std::exception&) {
        return std::nullopt;  // could not start
    }
}

namespace {

#if defined(_WIN32)
class SystemMemoryStatusApi final : public MemoryStatusApi {
public:
    bool global_memory_status(MemoryStatus& status) const override {
        MEMORYSTATUSEX system_status{};
        // GlobalMemoryStatusEx fails unless the structure's size is filled in before the call.
        system_status.dwLength = sizeof(system_status);
        if (!::GlobalMemoryStatusEx(&system_status)) {
            return false;
        }
        status.available_physical_bytes = system_status.ullAvailPhys;
        return true;
    }
};
#else
// No such call outside Windows.
class SystemMemoryStatusApi final : public MemoryStatusApi {
public:
    bool global_memory_status(MemoryStatus&) const override { return false; }
};
#endif

}  // namespace

// Built on the first call, once even with several threads, and valid until the program ends, so
// callers may keep the reference.
const MemoryStatusApi& system_memory_status_api() {
    static const SystemMemoryStatusApi api;
    return api;
}

std::optional<std::int64_t> windows_available_memory_mb(const MemoryStatusApi& api) {
    MemoryStatus status;
    if (!api.global_memory_status(status)) {
        return std::nullopt;
    }
    // Divided while still unsigned: the quotient of a 64-bit count is at most 2^44, so the cast to
    // a signed type cannot overflow.
    return static_cast<std::int64_t>(status.available_physical_bytes /
                                     static_cast<std::uint64_t>(BYTES_PER_MB));
}

std::optional<std::int64_t> available_memory_mb() {
#if defined(_WIN32)
    return windows_available_memory_mb(system_memory_status_api());
#elif defined(__APPLE__)
    return vm_stat_available_mb();
#else
    return meminfo_available_mb();
#endif
}

}  // namespace tindrel::core
