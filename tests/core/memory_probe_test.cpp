/*
 * Checks how available memory is read as whole megabytes from meminfo text, from vm_stat output
 * and from a Windows status call. The parsers are given fixed text; the same samples also pass
 * through a real file and a real child process and must again give 16000 and 2000. Throughout, an
 * empty optional means that no reading was possible, while 0 is a valid reading.
 */
#include "core/memory_probe.h"

#include <gtest/gtest.h>

#include <fstream>

#include "support/temp_dir.h"

namespace tindrel::core {
namespace {

// 16384000 kB / 1024 = 16000 MB. The second MemAvailable line would give 0, so a parser that takes
// the last match is caught.
constexpr std::string_view MEMINFO = R"(MemTotal:       24567892 kB
MemFree:         1234567 kB
MemAvailable:   16384000 kB
Buffers:          123456 kB
MemAvailable:          5 kB
)";

// As printed by vm_stat on a machine with 16 KiB pages.
constexpr std::string_view VM_STAT = R"(Mach Virtual Memory Statistics: (page size of 16384 bytes)
Pages free:                                5000.
Pages active:                            400000.
Pages inactive:                          120000.
Pages speculative:                         3000.
Pages throttled:                              0.
Pages wired down:                        150000.
"Translation faults":                 987654321.
Swapins:                                      0.
)";

TEST(MeminfoProbe, ReadsTheFirstMemAvailableLine) {
    EXPECT_EQ(parse_meminfo_available_mb(MEMINFO), 16000);
    EXPECT_EQ(parse_meminfo_available_mb("MemAvailable: 2047 kB\n"), 1);  // rounded down
    // A tab serves as the gap, and the final line break may be missing: 1048576 / 1024 = 1024.
    EXPECT_EQ(parse_meminfo_available_mb("MemAvailable:\t1048576 kB"), 1024);
}

TEST(MeminfoProbe, FailuresGiveAbsent) {
    const std::string_view bad[] = {
        "",
        "MemTotal: 1000 kB\nMemFree: 500 kB\n",
        "MemAvailable: lots kB\n",
        "MemAvailable:\n",
        " MemAvailable: 1000 kB\n",  // the line must begin with the name
        "MemAvailable: 1.5 kB\n",
    };
    for (auto text : bad) {
        EXPECT_FALSE(parse_meminfo_available_mb(text).has_value()) << text;
    }
    EXPECT_EQ(parse_meminfo_available_mb("MemAvailable: -5000 kB\n"), 0);  // never negative
}

TEST(MeminfoProbe, ReadsAFileAndRefusesAMissingOne) {
    testing::TempDir dir;
    const auto path = dir.path() / "meminfo";
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before it is read.
    std::ofstream(path) << MEMINFO;
    EXPECT_EQ(meminfo_available_mb(path), 16000);
    EXPECT_FALSE(meminfo_available_mb(dir.path() / "absent").has_value());
}

TEST(MeminfoProbe, ThisMachineReportsSomeMemory) {
    const auto mb = available_memory_mb();
    ASSERT_TRUE(mb.has_value());
    EXPECT_GT(*mb, 0);
}

TEST(VmStatProbe, SumsFreeInactiveAndSpeculativePages) {
    // (5000 + 120000 + 3000) * 16384 / 1048576 = 2000
    EXPECT_EQ(parse_vm_stat_available_mb(VM_STAT), 2000);
}

TEST(VmStatProbe, MissingCountsAreZero) {
    // 512 * 4096 / 1048576 = 2, with the missing inactive and speculative counts adding nothing.
    EXPECT_EQ(parse_vm_stat_available_mb("(page size of 4096 bytes)\nPages free: 512.\n"), 2);
    EXPECT_EQ(parse_vm_stat_available_mb("page size of 4096 bytes\n"), 0);
    // Lines that do not end in digits and a full stop count for nothing.
    EXPECT_EQ(parse_vm_stat_available_mb("page size of 4096 bytes\nPages free: 512\n"
                                         "Pages inactive 512.\nPages speculative: x512.\n"),
              0);
    EXPECT_EQ(parse_vm_stat_available_mb("page size of 4096 bytes\r\n  Pages free:\t512.  \r\n"), 2);
}

TEST(VmStatProbe, WithoutPageSizeGivesAbsent) {
    // Page counts cannot become bytes without the page size, so the result is absent here and not
    // 0.
    EXPECT_FALSE(parse_vm_stat_available_mb("Pages free: 5000.\nPages inactive: 120000.\n"));
    EXPECT_FALSE(parse_vm_stat_available_mb("page size of bytes\nPages free: 5000.\n"));
    EXPECT_FALSE(parse_vm_stat_available_mb(""));
}

TEST(VmStatProbe, RunsTheProgramAndReadsItsOutput) {
    // Single quotes keep the sample's line breaks and double quotes as they are in the shell, so
    // the sample itself must hold no single quote.
    const std::string script = "printf '%s' '" + std::string(VM_STAT) + "'";
    EXPECT_EQ(vm_stat_available_mb({"sh", "-c", script}), 2000);
    // Non-zero exit, a program that cannot start, and the time-out give absent.
    EXPECT_FALSE(vm_stat_available_mb({"sh", "-c", script + "; exit 3"}));
    EXPECT_FALSE(vm_stat_available_mb({"/nonexistent/vm_stat"}));
    EXPECT_FALSE(vm_stat_available_mb({"sleep", "30"}, std::chrono::milliseconds(200)));
    // Diagnostics on standard error do not disturb the reading.
    EXPECT_EQ(vm_stat_available_mb({"sh", "-c", script + "; echo warning >&2"}), 2000);
}

// Stands in for the system call with a chosen result. It writes the byte count even when it
// reports failure, so a probe that overlooks the result would be caught.
class FakeMemoryStatus final : public MemoryStatusApi {
public:
    FakeMemoryStatus(bool succeeds, std::uint64_t bytes) : succeeds_(succeeds), bytes_(bytes) {}
    bool global_memory_status(MemoryStatus& status) const override {
        status.available_physical_bytes = bytes_;
        return succeeds_;
    }

private:
    bool succeeds_;
    std::uint64_t bytes_;
};

TEST(WindowsProbe, DividesAvailableBytesRoundingDown) {
    // 3145727 / 1048576 is just under 3, which gives 2.
    EXPECT_EQ(windows_available_memory_mb(FakeMemoryStatus(true, 3 * 1048576ull - 1)), 2);
    EXPECT_EQ(windows_available_memory_mb(FakeMemoryStatus(true, 0)), 0);
    // A failed call gives absent although the status holds 1048576 MB.
    EXPECT_FALSE(windows_available_memory_mb(FakeMemoryStatus(false, 1ull << 40)));
#if !defined(_WIN32)
    EXPECT_FALSE(windows_available_memory_mb(system_memory_status_api()));
#endif
}

}  // namespace
}  // namespace tindrel::core
