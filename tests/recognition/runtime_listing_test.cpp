/*
 * Follows device data from program output to the rows a user picks from. nvidia-smi's text becomes
 * CudaDeviceInfo records, CUDA's ordinals are mapped onto these records, and the result becomes
 * WhisperDeviceChoice rows; lspci's adapters join as disabled rows. The first tests call the
 * internal steps directly, the later ones go through list_nvidia_devices and list_whisper_devices.
 * Two numberings run through it: device_index normally counts as CUDA does, physical_index as
 * nvidia-smi does, and most cases reverse one against the other so that a mix-up shows.
 */
#include <gtest/gtest.h>

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/environment.h"
#include "recognition/internal/cuda_logical_devices.h"
#include "recognition/internal/cuda_tool_listing.h"
#include "recognition/runtime.h"
#include "runtime_fake_machine.h"
#include "support/files.h"
#include "support/processes.h"

namespace tindrel::recognition {
namespace {

using testing::CUDA_ACTION;
using testing::FakeCudaMachine;
using testing::smi_line;

// The build has to define the source directory, which makes the fixtures independent of the folder
// the tests are started in.
const std::filesystem::path FIXTURES =
    std::filesystem::path(TINDREL_TEST_SOURCE_DIR) / "recognition" / "fixtures";

// The two differ right after "GPU-", so "GPU-aaaa" names one adapter while "GPU-" fits both.
const std::string UUID_A = "GPU-aaaaaaaa-1111-2222-3333-444444444444";
const std::string UUID_B = "GPU-bbbbbbbb-1111-2222-3333-444444444444";

// Keeps the order of the rows, so comparing ids checks the order as well as the set.
std::vector<std::string> ids_of(const std::vector<WhisperDeviceChoice>& rows) {
    std::vector<std::string> ids;
    for (const auto& row : rows) ids.push_back(row.id);
    return ids;
}

TEST(NvidiaSmiListing, EveryWellFormedLineBecomesOneRecord) {
    FakeCudaMachine machine;
    machine.nvidia_smi(tindrel::testing::read_file(FIXTURES / "nvidia_smi_devices.csv"));
    // A record keeps the index that nvidia-smi printed, not its position in the output: 4 follows
    // 2. A missing part does not drop the record: the name falls back to "CUDA GPU " and the
    // index, and UUID or memory stay absent. At this stage index and physical_index are equal;
    // they part only once CUDA's ordinals are mapped.
    const std::vector<CudaDeviceInfo> expected{
        {.index = 0,
         .name = "NVIDIA GeForce RTX 3080",
         .memory_total_mb = 10240,
         .uuid = "GPU-5f1a7c2e-0b3d-4e8f-9a61-2c4d6e8f0a1b",
         .physical_index = 0,
         .memory_free_mb = 9216},
        {.index = 1,
         .name = "CUDA GPU 1",
         .memory_total_mb = std::nullopt,
         .uuid = "GPU-a0b1c2d3-e4f5-0617-2839-4a5b6c7d8e9f",
         .physical_index = 1,
         .memory_free_mb = std::nullopt},
        // The fifth field keeps the commas after the fourth: "1,5" is no number.
        {.index = 2,
         .name = "NVIDIA T4",
         .memory_total_mb = 15360,
         .uuid = std::nullopt,
         .physical_index = 2,
         .memory_free_mb = std::nullopt},
        {.index = 4,
         .name = "Tight",
         .memory_total_mb = 8188,
         .uuid = "GPU-0",
         .physical_index = 4,
         .memory_free_mb = 8000},
    };
    EXPECT_EQ(internal::query_cuda_devices(machine.seams()), expected);
}

// A listing that does not end well is no listing, whatever it printed first.
TEST(NvidiaSmiListing, AFailingOrHangingProgramListsNothing) {
    // Goes into the scripts below as a single-quoted printf format, so it must contain neither a
    // quote nor a percent sign.
    const std::string line = smi_line(0, UUID_A, "RTX 4090", "24564", "24000");
    {
        FakeCudaMachine machine;
        // A complete, valid line is printed before the failing exit, so only the exit status can
        // be what empties the result.
        machine.program("nvidia-smi", "printf '" + line + "'\nexit 3\n");
        EXPECT_EQ(internal::query_cuda_devices(machine.seams()), std::vector<CudaDeviceInfo>{})
            << "non-zero exit";
    }
    {
        // The machine's search path holds just its own folder, so an nvidia-smi installed on the
        // host is not found.
        FakeCudaMachine machine;
        EXPECT_EQ(internal::query_cuda_devices(machine.seams()), std::vector<CudaDeviceInfo>{})
            << "no nvidia-smi";
    }
    {
        FakeCudaMachine machine;
        const auto pid_file = machine.folder() / "pid";
        // The script writes its own process id and then replaces itself with sleep through exec,
        // which keeps that id. Without exec, sleep would be a child with another id and the check
        // below would watch the wrong process.
        machine.program("nvidia-smi", "echo $$ > '" + pid_file.string() + "'\nprintf '" + line +
                                          "'\nexec /bin/sleep 600\n");
        auto seams = machine.seams();
        // Far shorter than the 600 seconds of sleep, so the query can return only by giving up on
        // the program.
        seams.tool_timeout = std::chrono::milliseconds(300);
        EXPECT_EQ(internal::query_cuda_devices(seams), std::vector<CudaDeviceInfo>{}) << "past the time-out";
        // On a busy machine the time-out can stop the program before it wrote its id; then there is
        // nothing of it left to look for.
        const std::string written = std::filesystem::exists(pid_file) ? tindrel::testing::read_file(pid_file) : "";
        // The shell creates the file before echo fills it, so it can exist and still be empty;
        // std::stoi would throw on such a text.
        if (written.find_first_of("0123456789") != std::string::npos) {
            const auto pid = std::stoi(written);
            // An empty result is not enough: the timed-out program must also have ended, or each
            // query of a hanging nvidia-smi would leave a process behind.
            EXPECT_TRUE(tindrel::testing::wait_until_gone(static_cast<pid_t>(pid)))
                << "the hanging program was left running";
        }
    }
}

TEST(OtherDisplayAdapters, AmdRadeonAndIntelAdaptersOtherThanNvidiaAreListed) {
    FakeCudaMachine machine;
    machine.lspci(tindrel::testing::read_file(FIXTURES / "lspci_adapters.txt"));
    // Lines are passed on unchanged and in lspci's order. The one in capitals shows that matching
    // ignores case.
    const std::vector<std::string> expected{
        "00:02.0 VGA compatible controller: Intel Corporation Alder Lake-S GT1 [UHD Graphics 770] (rev 0c)",
        "03:00.0 VGA compatible controller: Advanced Micro Devices, Inc. [AMD/ATI] Navi 23 [Radeon RX "
        "6600/6600 XT/6600M] (rev c7)",
        "04:00.0 Display controller: Advanced Micro Devices, Inc. [AMD/ATI] Renoir",
        "0a:00.0 DISPLAY CONTROLLER: RADEON PRO W6800",
        "0b:00.0 3D controller: Intel Corporation Arc A770",
    };
    EXPECT_EQ(internal::unsupported_gpu_lines(machine.seams()), expected);
    // Five adapters are found, but the summary names only the first three; the list itself is not
    // shortened.
    EXPECT_EQ(internal::unsupported_gpu_summary(expected),
              expected[0] + "; " + expected[1] + "; " + expected[2]);
    // No adapters give no summary at all, which differs from an empty text.
    EXPECT_EQ(internal::unsupported_gpu_summary({}), std::nullopt);
}

// CUDA's ordinals mapped onto nvidia-smi's records: by the driver's UUIDs, else by UUID tokens of
// CUDA_VISIBLE_DEVICES, else only in the one unambiguous case.
TEST(LogicalCudaDevices, OrdinalsMapByUuidOrNotAtAll) {
    // The two records differ in each field, so a value taken from the wrong adapter cannot go
    // unnoticed.
    const std::vector<CudaDeviceInfo> two{
        {.index = 0,
         .name = "A",
         .memory_total_mb = 8192,
         .uuid = UUID_A,
         .physical_index = 0,
         .memory_free_mb = 8000},
        {.index = 1,
         .name = "B",
         .memory_total_mb = 16384,
         .uuid = UUID_B,
         .physical_index = 1,
         .memory_free_mb = 16000},
    };
    // Holds only B, whose physical index is 1. A correct match therefore gives 1 for ordinal 0,
    // which simply copying the ordinal would not.
    const std::vector<CudaDeviceInfo> one{two[1]};
    // Each ordinal is settled on its own. With mask "0,GPU-aaaa" and a driver that reports only B,
    // ordinal 0 takes B from the driver, and ordinal 1, which the driver does not cover, takes A
    // from the second token. An empty token still uses up its place: in ",GPU-bbbb" ordinal 0
    // stays unmapped and ordinal 1 is B. A prefix that fits two adapters, or a plain number, maps
    // nothing.
    const struct {
        const char* what;
        std::optional<std::string> mask;
        std::vector<CudaDeviceInfo> physical;
        std::vector<std::string> inventory;
        int count;
        std::vector<std::optional<int>> physical_of_ordinal;  // absent: unmapped
    } cases[] = {
        {"driver order reversed", std::nullopt, two, {UUID_B, UUID_A}, 2, {1, 0}},
        {"the driver wins over the mask", "0,1", two, {UUID_B, UUID_A}, 2, {1, 0}},
        {"an unknown driver UUID",
         std::nullopt,
         two,
         {UUID_A, "GPU-99999999-0000-0000-0000-000000000000"},
         2,
         {0, std::nullopt}},
        {"the inventory is cut to the count", std::nullopt, two, {UUID_B, UUID_A}, 1, {1}},
        {"numbers name nothing without the driver", "1,0", two, {}, 2, {std::nullopt, std::nullopt}},
        {"UUID prefixes", "GPU-bbbb, GPU-aaaaaaaa-1111", two, {}, 2, {1, 0}},
        {"whole UUIDs", UUID_B + "," + UUID_A, two, {}, 2, {1, 0}},
        {"a UUID that begins the token", UUID_A + "-extra", two, {}, 1, {0}},
        {"an ambiguous prefix", "GPU-", two, {}, 1, {std::nullopt}},
        {"an empty token", ",GPU-bbbb", two, {}, 2, {std::nullopt, 1}},
        {"the mask is shorter than the count", "GPU-bbbb", two, {}, 2, {1, std::nullopt}},
        {"the driver covers the first ordinal only", "0,GPU-aaaa", two, {UUID_B}, 2, {1, 0}},
        {"one device on one adapter", std::nullopt, one, {}, 1, {1}},
        {"one adapter but two devices", std::nullopt, one, {}, 2, {std::nullopt, std::nullopt}},
        {"one adapter behind a numeric mask", "0", one, {}, 1, {std::nullopt}},
        {"two adapters without the driver", std::nullopt, two, {}, 2, {std::nullopt, std::nullopt}},
    };
    for (const auto& c : cases) {
        core::MapEnvironment environment;
        // Without a mask the variable stays unset, which is not the same as setting it to an empty
        // text.
        if (c.mask) environment.set("CUDA_VISIBLE_DEVICES", *c.mask);
        // The inventory is passed as a function, so the mapping can decide whether to ask the
        // driver at all.
        const auto devices =
            internal::logical_cuda_devices(c.count, c.physical, environment, [&] { return c.inventory; });
        // Has to stop the test on a mismatch, since the loop indexes the expected list by the
        // ordinals returned.
        ASSERT_EQ(devices.size(), c.physical_of_ordinal.size()) << c.what;
        for (std::size_t ordinal = 0; ordinal < devices.size(); ++ordinal) {
            const auto& device = devices[ordinal];
            const auto physical = c.physical_of_ordinal[ordinal];
            // What an unmapped ordinal looks like: a generic name and no UUID, memory or physical
            // index, so no adapter's data is guessed.
            CudaDeviceInfo expected{.index = static_cast<int>(ordinal),
                                    .name = "CUDA GPU " + std::to_string(ordinal)};
            if (physical) {
                // Looked up in `two` even when the case passed `one`, because the table holds
                // physical indices: B is at position 1 here but at position 0 of `one`.
                const auto& source = two[static_cast<std::size_t>(*physical)];
                // Everything comes from the adapter except index, which stays CUDA's ordinal.
                expected = {.index = static_cast<int>(ordinal),
                            .name = source.name,
                            .memory_total_mb = source.memory_total_mb,
                            .uuid = source.uuid,
                            .physical_index = source.physical_index,
                            .memory_free_mb = source.memory_free_mb};
            }
            EXPECT_EQ(device, expected) << c.what << ", ordinal " << ordinal;
        }
    }

    // With one adapter, one device and no mask the driver is not even asked (its answer here
    // would unmap the device).
    int reads = 0;
    const auto devices = internal::logical_cuda_devices(1, one, core::MapEnvironment{}, [&] {
        ++reads;
        return std::vector<std::string>{UUID_A};
    });
    EXPECT_EQ(reads, 0);
    // The single adapter is B, so the device is mapped although the driver was never asked.
    EXPECT_EQ(devices.at(0).physical_index, 1);
}

TEST(NvidiaDeviceRows, TheCountComesFromTheDriverElseFromTheMaskElseFromNvidiaSmi) {
    const std::string listing =
        smi_line(0, UUID_A, "RTX 4060", "8188", "7000") + smi_line(1, UUID_B, "RTX 4090", "24564", "20000");
    // The driver's two UUIDs outweigh even a mask of "-1". Without them the mask's tokens are
    // counted up to the first unusable one: "0,abc,1" gives one row, and an empty mask gives none,
    // while an unset one falls back to nvidia-smi's two lines. The label shows total memory in
    // whole GB, rounded down: 24564 / 1024 is 23.99 and becomes 23. An unmapped device has no
    // memory to show.
    const struct {
        const char* what;
        std::optional<std::string> mask;
        std::vector<std::string> inventory;
        std::vector<std::string> labels;
    } cases[] = {
        {"no mask, no driver", std::nullopt, {}, {"CUDA 0: CUDA GPU 0", "CUDA 1: CUDA GPU 1"}},
        {"the driver",
         "-1",
         {UUID_B, UUID_A},
         {"CUDA 0: RTX 4090 · 23 GB VRAM", "CUDA 1: RTX 4060 · 7 GB VRAM"}},
        {"mask -1", "-1", {}, {}},
        {"an empty mask", "", {}, {}},
        {"counting stops at the first other token", "0,abc,1", {}, {"CUDA 0: CUDA GPU 0"}},
        {"counting stops at -1", "1,-1,0", {}, {"CUDA 0: CUDA GPU 0"}},
        {"UUID and MIG tokens count",
         "GPU-aaaa, MIG-bbbb ,3,",
         {},
         {"CUDA 0: RTX 4060 · 7 GB VRAM", "CUDA 1: CUDA GPU 1", "CUDA 2: CUDA GPU 2"}},
    };
    for (const auto& c : cases) {
        // The engine's device count stays 0 here and rows appear all the same: this listing does
        // not depend on the engine.
        FakeCudaMachine machine;
        machine.nvidia_smi(listing);
        machine.inventory = c.inventory;
        if (c.mask) machine.set_env("CUDA_VISIBLE_DEVICES", *c.mask);
        std::vector<std::string> labels;
        for (const auto& row : list_nvidia_devices(machine.seams())) labels.push_back(row.label);
        EXPECT_EQ(labels, c.labels) << c.what;
    }

    FakeCudaMachine machine;
    machine.nvidia_smi(listing);
    machine.inventory = {UUID_B, UUID_A};
    // Compares whole rows, since the id and device_index must follow CUDA's ordinal while
    // physical_index and the reason name nvidia-smi's.
    const std::vector<WhisperDeviceChoice> expected{
        {.id = "cuda:0",
         .label = "CUDA 0: RTX 4090 · 23 GB VRAM",
         .enabled = true,
         .device_mode = "cuda",
         .device_index = 0,
         .reason = "NVIDIA CUDA device; logical device 0 maps to physical NVIDIA GPU 1 by stable CUDA UUID",
         .physical_index = 1},
        {.id = "cuda:1",
         .label = "CUDA 1: RTX 4060 · 7 GB VRAM",
         .enabled = true,
         .device_mode = "cuda",
         .device_index = 1,
         .reason = "NVIDIA CUDA device; logical device 1 maps to physical NVIDIA GPU 0 by stable CUDA UUID",
         .physical_index = 0},
    };
    EXPECT_EQ(list_nvidia_devices(machine.seams()), expected);

    // With no driver, mask or nvidia-smi there is nothing to count, and the result is an empty
    // list, not an error.
    FakeCudaMachine nothing;
    EXPECT_EQ(list_nvidia_devices(nothing.seams()), std::vector<WhisperDeviceChoice>{});
}

// This row and the next open both full listings below and stay enabled whatever the hardware. They
// carry no device or physical index of their own; the texts are shown to the user and compared
// literally.
const WhisperDeviceChoice AUTO_ROW{.id = "auto",
                                   .label = "Авто",
                                   .enabled = true,
                                   .device_mode = "auto",
                                   .reason = "Выбрать лучший CUDA GPU, иначе CPU"};
const WhisperDeviceChoice CPU_ROW{.id = "cpu",
                                  .label = "CPU",
                                  .enabled = true,
                                  .device_mode = "cpu",
                                  .reason = "Принудительно использовать CPU/int8"};

TEST(WhisperDeviceRows, UsableDevicesAreEnabledWithTheirComputeTypeAndMapping) {
    FakeCudaMachine machine;
    machine.cuda_devices(2);
    // Without float16 the preferred type of device 1 becomes int8, which its reason has to show,
    // while device 0 keeps the full set and float16.
    machine.engine.compute_types[1] = {"int8", "float32"};
    // Reversed against nvidia-smi's lines, so ordinal 0 is physical GPU 1 and the other way round.
    machine.inventory = {UUID_B, UUID_A};
    machine.nvidia_smi(smi_line(0, UUID_A, "RTX 4060", "8188", "7000") +
                       smi_line(1, UUID_B, "RTX 4090", "24564", "20000"));
    machine.lspci(tindrel::testing::read_file(FIXTURES / "lspci_adapters.txt"));
    const auto rows = list_whisper_devices(machine.seams());
    // The order is fixed: auto, cpu, CUDA devices by ordinal, then other adapters as lspci lists
    // them. All five adapters get a row; the limit of three applies only to the summary text. The
    // assertion must stop the test here because rows are read by position below.
    ASSERT_EQ(ids_of(rows),
              (std::vector<std::string>{"auto", "cpu", "cuda:0", "cuda:1", "unsupported:0", "unsupported:1",
                                        "unsupported:2", "unsupported:3", "unsupported:4"}));
    EXPECT_EQ(rows[0], AUTO_ROW);
    EXPECT_EQ(rows[1], CPU_ROW);
    // The extra parentheses keep the commas of the braces from being read as separate macro
    // arguments.
    EXPECT_EQ(rows[2],
              (WhisperDeviceChoice{.id = "cuda:0",
                                   .label = "CUDA 0: RTX 4090 · 23 GB VRAM",
                                   .enabled = true,
                                   .device_mode = "cuda",
                                   .device_index = 0,
                                   .reason = "whisper.cpp CUDA backend · float16; logical device 0 maps to "
                                             "physical NVIDIA GPU 1 by stable CUDA UUID",
                                   .physical_index = 1}));
    EXPECT_EQ(rows[3].reason,
              "whisper.cpp CUDA backend · int8; logical device 1 maps to physical NVIDIA GPU 0 by stable "
              "CUDA UUID");
    // Row 6 is the third adapter, after two fixed rows and two CUDA devices. Its label is the
    // lspci line with a remark added, and it cannot be selected.
    EXPECT_EQ(rows[6],
              (WhisperDeviceChoice{.id = "unsupported:2",
                                   .label = "04:00.0 Display controller: Advanced Micro Devices, Inc. "
                                            "[AMD/ATI] Renoir · не поддерживается",
                                   .enabled = false,
                                   .device_mode = "unsupported",
                                   .reason = "Whisper/whisper.cpp в этом шаге поддерживает CPU и CUDA"}));
}

// Without the engine's CUDA support the rows are nvidia-smi's adapters, all disabled with the cause.
TEST(WhisperDeviceRows, WithoutCudaSupportThePhysicalAdaptersAreListedDisabled) {
    const std::string radeon =
        "03:00.0 VGA compatible controller: Advanced Micro Devices, Inc. [AMD/ATI] Navi 23";
    FakeCudaMachine machine;
    machine.set_env("CUDA_VISIBLE_DEVICES", "");
    // The index is 3 on purpose: with no logical devices, the row takes its id, label and
    // device_index from nvidia-smi's number, where a simple row counter would give 0.
    machine.nvidia_smi(smi_line(3, UUID_A, "Tesla T4", "15360", "15000"));
    machine.lspci(radeon + "\n");
    // The cause quotes the empty mask but says nothing of the Radeon, which gets a row of its own
    // instead.
    const std::string cause =
        "NVIDIA GPU was detected, but the whisper.cpp CUDA runtime is unavailable: whisper.cpp "
        "reports no visible CUDA devices. CUDA_VISIBLE_DEVICES=''. " +
        CUDA_ACTION + ".";
    const std::vector<WhisperDeviceChoice> expected{
        AUTO_ROW,
        CPU_ROW,
        {.id = "cuda:3",
         .label = "CUDA 3: Tesla T4 · 15 GB VRAM",
         .enabled = false,
         .device_mode = "cuda",
         .device_index = 3,
         .reason = cause,
         .physical_index = 3},
        {.id = "unsupported:0",
         .label = radeon + " · не поддерживается",
         .enabled = false,
         .device_mode = "unsupported",
         .reason = "Whisper/whisper.cpp в этом шаге поддерживает CPU и CUDA"},
    };
    EXPECT_EQ(list_whisper_devices(machine.seams()), expected);

    FakeCudaMachine bare;
    // With no programs to ask and no CUDA devices, only the two fixed rows are left, so a user can
    // still choose the CPU.
    EXPECT_EQ(list_whisper_devices(bare.seams()), (std::vector<WhisperDeviceChoice>{AUTO_ROW, CPU_ROW}));
}

}  // namespace
}  // namespace tindrel::recognition
