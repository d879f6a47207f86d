/*
 * Checks how a model id and the machine's CUDA state lead to a runtime, a reason text and a device
 * list. The text and number helpers are checked through tables of inputs and expected values.
 * Resolving and listing run either against a fake machine, whose marker file and counters show
 * what was probed, or against the real process environment with PATH redirected. Parakeet ids are
 * settled before any probing, while Whisper ids go through the probes and can end on the CPU.
 */
#include "recognition/runtime.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <stdexcept>
#include <string>

#include "recognition/internal/cuda_driver_inventory.h"
#include "recognition/internal/cuda_texts.h"
#include "runtime_fake_machine.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace tindrel::recognition {
namespace {

using testing::FakeCudaMachine;

// An id outside the table gets the largest figures, so a wrong guess asks for too much memory
// rather than too little; the empty id and "parakeet" land there too. " Turbo\t" must match
// "turbo", so case and outer white space don't count.
TEST(CudaMemoryFigures, FollowTheModelTableWithLargeForUnknownIds) {
    const struct {
        std::string model;
        std::int64_t needed;
        std::int64_t quantized;
    } cases[] = {
        {"tiny", 1924, 1582},     {"base", 2424, 1892},       {"small", 3824, 2760},
        {"medium", 6624, 4496},   {"turbo", 8024, 5364},      {"large", 10524, 6914},
        {" Turbo\t", 8024, 5364}, {"distil-xl", 10524, 6914}, {"parakeet", 10524, 6914},
        {"", 10524, 6914},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(cuda_memory_required_mb(c.model), c.needed) << c.model;
        EXPECT_EQ(cuda_quantized_memory_required_mb(c.model), c.quantized) << c.model;
    }
}

// Outer white space and case are ignored, but the rest must match whole: "parakeet-tdt" and "para
// keet" are not Parakeet.
TEST(ParakeetRuntime, OneTestNamesTheModelAndItsDescriptorIsFixed) {
    const struct {
        std::string id;
        bool parakeet;
    } cases[] = {
        {"parakeet", true},   {"Parakeet ", true}, {" \tPARAKEET\n", true}, {"parakeet-tdt", false},
        {"para keet", false}, {"", false},         {"tiny", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_parakeet_model(c.id), c.parakeet) << c.id;

    const WhisperRuntime expected{
        .model = {.model_size = "parakeet", .device = "cpu", .compute_type = "q8_0", .device_index = 0},
        .label = "CPU · Parakeet Q8",
        .reason = "NeMo-Speech offline backend; the pinned runtime is checked on use"};
    EXPECT_EQ(parakeet_runtime_descriptor(), expected);
    EXPECT_EQ(resolve_whisper_runtime(), expected) << "the default model is Parakeet";
}

// The descriptor comes without any probing: no engine, no driver, no program.
TEST(ParakeetRuntime, ResolvingParakeetStartsNoProgramAndLoadsNothing) {
    FakeCudaMachine machine;
    machine.cuda_devices(1);
    const auto marker = machine.folder() / "started";
    for (const std::string name : {"nvidia-smi", "lspci"}) {
        // The shell's no-op with an append redirection creates the marker without writing to it,
        // so its existence alone tells that either program started.
        machine.program(name, ": >> '" + marker.string() + "'\n");
    }
    for (const std::string id : {"parakeet", "Parakeet ", " PARAKEET"}) {
        for (const auto* preference : {"auto", "cuda", "cpu"}) {
            EXPECT_EQ(resolve_whisper_runtime(id, preference, 0, machine.seams()),
                      parakeet_runtime_descriptor())
                << id << " " << preference;
        }
    }
    // These checks have to stay ahead of the Whisper call below, which trips the same marker and
    // load counter.
    EXPECT_FALSE(std::filesystem::exists(marker)) << "a listing program ran";
    EXPECT_EQ(machine.engine_loads, 0);
    EXPECT_EQ(machine.inventory_reads, 0);

    // The same stand-ins do run for a Whisper model, so their silence above means something.
    resolve_whisper_runtime("tiny", "auto", std::nullopt, machine.seams());
    EXPECT_TRUE(std::filesystem::exists(marker));
    EXPECT_GT(machine.engine_loads, 0);
}

// The summary is the type's name without its namespace, then a colon and the message with each run
// of white space made one space and the ends trimmed. A message that is empty after trimming drops
// the colon as well.
TEST(CudaTexts, AnErrorSummaryNamesTheKindAndCollapsesWhiteSpace) {
    // Has no std::exception base, so there is no what() to read and the fixed text is expected.
    struct NotAStandardError {};
    const struct {
        std::exception_ptr error;
        std::string summary;
    } cases[] = {
        {std::make_exception_ptr(std::runtime_error("  CUDA driver\n\tversion is  insufficient \n")),
         "runtime_error: CUDA driver version is insufficient"},
        {std::make_exception_ptr(std::runtime_error("")), "runtime_error"},
        {std::make_exception_ptr(std::runtime_error(" \n\t ")), "runtime_error"},
        {std::make_exception_ptr(WhisperArgumentError("unknown option: beam")),
         "WhisperArgumentError: unknown option: beam"},
        {std::make_exception_ptr(std::out_of_range("device 7")), "out_of_range: device 7"},
        {std::make_exception_ptr(NotAStandardError{}), "unknown error"},
    };
    for (const auto& c : cases) EXPECT_EQ(internal::exception_summary(c.error), c.summary);
}

// Counting bytes 0 to 15 show both the byte order and the leading zeros, as in 0x0a printed as
// "0a".
TEST(CudaDriverInventory, UuidBytesAreWrittenAsNvidiaSmiPrintsThem) {
    std::array<unsigned char, 16> counting{};
    for (std::size_t i = 0; i < counting.size(); ++i) counting[i] = static_cast<unsigned char>(i);
    EXPECT_EQ(internal::format_cuda_uuid(counting), "GPU-00010203-0405-0607-0809-0a0b0c0d0e0f");
    const std::array<unsigned char, 16> high{0xFF, 0xEE, 0xDD, 0xCC, 0xBB, 0xAA, 0x99, 0x88,
                                             0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11, 0x00};
    // Bytes above 0x7F would come out too long if they were sign-extended, and their letters must
    // be lower case.
    EXPECT_EQ(internal::format_cuda_uuid(high), "GPU-ffeeddcc-bbaa-9988-7766-554433221100");

    // Without the driver library (as here) the inventory is empty; with one, each entry has the form.
    const std::regex form("GPU-[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");
    for (const auto& uuid : internal::query_cuda_driver_inventory())
        EXPECT_TRUE(std::regex_match(uuid, form)) << uuid;
}

// With nothing faked the real parts answer: the process environment, the program search path,
// the process's engine (which reports no CUDA device here, or cannot load at all).
TEST(WhisperRuntimeDefaults, TheRealPartsFallBackToTheCpuAndSayWhy) {
    // With PATH naming only an empty folder, no listing program can be found by its bare name,
    // whatever the host has installed.
    tindrel::testing::TempDir empty_bin;
    tindrel::testing::ScopedEnv path("PATH", empty_bin.path().string());
    tindrel::testing::ScopedEnv mask("CUDA_VISIBLE_DEVICES", std::nullopt);

    const auto runtime = resolve_whisper_runtime("tiny");
    EXPECT_EQ(runtime.model, (core::RecognitionModel{.model_size = "tiny"}));
    EXPECT_EQ(runtime.label, "CPU · int8");
    // The middle of the reason depends on whether the engine loads here, so only its fixed start
    // and end are compared.
    EXPECT_TRUE(runtime.reason.starts_with("whisper.cpp CUDA runtime is unavailable: whisper.cpp "))
        << runtime.reason;
    EXPECT_TRUE(runtime.reason.ends_with(". " + testing::CUDA_ACTION + ".")) << runtime.reason;

    EXPECT_EQ(list_nvidia_devices(), std::vector<WhisperDeviceChoice>{});
    const auto rows = list_whisper_devices();
    // Stops the test on a wrong size, since the lines below index into the rows.
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].id, "auto");
    EXPECT_EQ(rows[1].id, "cpu");
}

// The default program runner finds the stand-ins on the process's own search path.
TEST(WhisperRuntimeDefaults, ListingProgramsComeFromTheProcessSearchPath) {
    FakeCudaMachine machine;
    machine.nvidia_smi(
        testing::smi_line(0, "GPU-11111111-2222-3333-4444-555555555555", "NVIDIA L4", "23034", "22000"));
    tindrel::testing::ScopedEnv path("PATH", machine.folder().string());
    tindrel::testing::ScopedEnv mask("CUDA_VISIBLE_DEVICES", std::nullopt);
    CudaProbeSeams seams;
    seams.driver_inventory = [] { return std::vector<std::string>{}; };

    const auto rows = list_nvidia_devices(seams);
    ASSERT_EQ(rows.size(), 1u);
    // The label agrees with the first memory figure: 23034 / 1024 is about 22.5, shown as 22,
    // while 22000 / 1024 would give about 21.5.
    EXPECT_EQ(rows[0].label, "CUDA 0: NVIDIA L4 · 22 GB VRAM");
    EXPECT_EQ(rows[0].physical_index, 0);
}

}  // namespace
}  // namespace tindrel::recognition
