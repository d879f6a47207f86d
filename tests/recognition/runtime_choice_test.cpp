/*
 * Runs resolve_whisper_runtime against fake machines and compares the WhisperRuntime it returns: a
 * CUDA device with a compute type, or the CPU with a reason. A case first shapes a FakeCudaMachine
 * (the engine's device count and compute types, the driver's UUID order, the mask, the nvidia-smi
 * and lspci scripts), then passes its seams() to the resolver. The seams refer back to the
 * machine, so it has to outlive the call. Reasons are user-facing text and are compared literally,
 * so a changed word or full stop in the resolver fails here. The last test reads the same choice
 * from the log.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "recognition/runtime.h"
#include "runtime_fake_machine.h"
#include "support/test_log.h"

namespace tindrel::recognition {
namespace {

using testing::ALL_COMPUTE_TYPES;
using testing::cpu_runtime_because;
using testing::CUDA_ACTION;
using testing::FakeCudaMachine;
using testing::smi_line;

// The UUIDs join the two sources a machine offers: an nvidia-smi line carries one beside the name
// and memory, and the inventory lists them in CUDA's order.
const std::string UUID_A = "GPU-aaaaaaaa-1111-2222-3333-444444444444";
const std::string UUID_B = "GPU-bbbbbbbb-1111-2222-3333-444444444444";
const std::string UUID_C = "GPU-cccccccc-1111-2222-3333-444444444444";
// One lspci line without its line end, which the cases add. It serves as input and as expected
// text, so the resolver has to quote the line unchanged.
const std::string RADEON =
    "03:00.0 VGA compatible controller: Advanced Micro Devices, Inc. [AMD/ATI] Navi 23 [Radeon RX 6600] (rev "
    "c7)";

// Builds the expected result of a CUDA choice. The label is derived from name and type, so a wrong
// compute type shows up in two fields; fields not set here keep their defaults and are expected to
// do so in the resolver's result too.
WhisperRuntime cuda_runtime(const std::string& model, int index, const std::string& name,
                            const std::string& type, const std::string& reason) {
    return {.model = {.model_size = model, .device = "cuda", .compute_type = type, .device_index = index},
            .label = "CUDA: " + name + " · " + type,
            .reason = reason};
}

// When the engine sees no CUDA device, the reason says why and what to check.
TEST(CudaRuntimeChoice, WithoutCudaDevicesTheCpuRuntimeCarriesTheCause) {
    // The detail without a closing full stop; the cases add the stop and whatever follows it, such
    // as the quoted mask.
    const std::string no_devices = "whisper.cpp reports no visible CUDA devices";
    const std::string unavailable = "whisper.cpp CUDA runtime is unavailable: ";
    // Replaces the `unavailable` opening once nvidia-smi lists an adapter, even though the engine
    // still counts none.
    const std::string detected = "NVIDIA GPU was detected, but the whisper.cpp CUDA runtime is unavailable: ";
    // Each arrange step gets the machine and the seams: counts, variables and programs are changed
    // on the machine, while replacing the engine's loader needs the seams. Error texts are tidied
    // before they are quoted: a line break with its indentation becomes one space, and a message
    // that already ends in a full stop does not get a second one.
    const struct {
        const char* what;
        std::function<void(FakeCudaMachine&, CudaProbeSeams&)> arrange;
        const char* preference;
        std::string reason;
    } cases[] = {
        {"no device, no nvidia-smi", [](FakeCudaMachine&, CudaProbeSeams&) {}, "auto",
         unavailable + no_devices + ". " + CUDA_ACTION + "."},
        {"an empty mask is quoted",
         [](FakeCudaMachine& m, CudaProbeSeams&) { m.set_env("CUDA_VISIBLE_DEVICES", ""); }, "auto",
         unavailable + no_devices + ". CUDA_VISIBLE_DEVICES=''. " + CUDA_ACTION + "."},
        {"nvidia-smi sees a GPU the engine does not",
         [](FakeCudaMachine& m, CudaProbeSeams&) {
             // The mask keeps its inner space in the reason, which shows that the raw value is
             // quoted and not a parsed list.
             m.set_env("CUDA_VISIBLE_DEVICES", "2, 3");
             m.nvidia_smi(smi_line(0, UUID_A, "NVIDIA GeForce RTX 3060", "12288", "11000"));
         },
         "auto", detected + no_devices + ". CUDA_VISIBLE_DEVICES='2, 3'. " + CUDA_ACTION + "."},
        {"the engine cannot load",
         [](FakeCudaMachine&, CudaProbeSeams& s) {
             // The loader itself throws, so no engine exists to be asked for its count. That gives
             // "could not be imported", whereas a failing count gives "could not initialize CUDA".
             s.engine = []() -> WhisperEngine& {
                 throw std::runtime_error("libggml-cuda.so:\n  cannot open");
             };
         },
         "auto",
         unavailable + "whisper.cpp could not be imported: runtime_error: libggml-cuda.so: cannot open. " +
             CUDA_ACTION + "."},
        {"the engine cannot count its devices",
         [](FakeCudaMachine& m, CudaProbeSeams&) { m.engine.count_failure = "cudaErrorInsufficientDriver."; },
         "auto",
         unavailable + "whisper.cpp could not initialize CUDA: runtime_error: cudaErrorInsufficientDriver. " +
             CUDA_ACTION + "."},
        {"a negative count is none", [](FakeCudaMachine& m, CudaProbeSeams&) { m.engine.device_count = -2; },
         "auto", unavailable + no_devices + ". " + CUDA_ACTION + "."},
        {"another display adapter", [](FakeCudaMachine& m, CudaProbeSeams&) { m.lspci(RADEON + "\n"); },
         "auto",
         unavailable + no_devices + ". " + CUDA_ACTION + ". Unsupported GPU detected: " + RADEON + "."},
        {"at most three other adapters",
         [](FakeCudaMachine& m, CudaProbeSeams&) {
             // Four adapters go in and the first three come out, in lspci's order and joined by ";
             // ". The Arc A770 is the one left out.
             m.lspci("00:02.0 VGA compatible controller: Intel UHD 770\n" + RADEON +
                     "\n04:00.0 Display controller: AMD Renoir\n06:00.0 3D controller: Intel Arc A770\n");
         },
         "auto",
         unavailable + no_devices + ". " + CUDA_ACTION +
             ". Unsupported GPU detected: 00:02.0 VGA compatible controller: Intel UHD 770; " + RADEON +
             "; 04:00.0 Display controller: AMD Renoir."},
        {"a failing lspci is no adapter",
         [](FakeCudaMachine& m, CudaProbeSeams&) { m.program("lspci", "echo '" + RADEON + "'\nexit 1\n"); },
         "auto", unavailable + no_devices + ". " + CUDA_ACTION + "."},
        {"forced", [](FakeCudaMachine&, CudaProbeSeams&) {}, "cuda",
         "Selected CUDA device is not available; " + unavailable + no_devices + ". " + CUDA_ACTION + "."},
    };
    for (const auto& c : cases) {
        FakeCudaMachine machine;
        // Taken before arrange so that a case can replace a seam. Later changes to the machine
        // still count, because the seams point to its engine, inventory and environment and do not
        // copy them.
        auto seams = machine.seams();
        c.arrange(machine, seams);
        EXPECT_EQ(resolve_whisper_runtime("small", c.preference, 0, seams),
                  cpu_runtime_because("small", c.reason))
            << c.what;
    }
}

// Several usable devices: the most free memory wins, the lower ordinal among equals; without a
// free-memory figure the total stands in.
TEST(CudaRuntimeChoice, AutomaticChoiceTakesTheDeviceWithTheMostMemory) {
    // Memory figures are text because nvidia-smi may print "[N/A]". The figure compared is the
    // free memory, or the total where free is missing: with 5000 free on device 0 and only a total
    // of 8192 on device 1, 5000 loses to 8192 and device 1 is chosen. With no figures the first
    // device wins and the reason has no memory note.
    const struct {
        const char* what;
        std::string total_0, free_0, total_1, free_1;
        int chosen;
        std::string memory_note;
    } cases[] = {
        {"second has more free", "8192", "6000", "12288", "10000", 1, " with 10000 MB available VRAM"},
        {"first has more free", "12288", "10000", "8192", "6000", 0, " with 10000 MB available VRAM"},
        {"equal free memory", "8192", "7000", "24576", "7000", 0, " with 7000 MB available VRAM"},
        {"totals compete without free figures", "8192", "[N/A]", "16384", "[N/A]", 1,
         " with 16384 MB available VRAM"},
        {"free of one against total of the other", "24576", "5000", "8192", "[N/A]", 1,
         " with 8192 MB available VRAM"},
        {"no figures at all", "[N/A]", "[N/A]", "[N/A]", "[N/A]", 0, ""},
    };
    for (const auto& c : cases) {
        FakeCudaMachine machine;
        machine.cuda_devices(2);
        // Same order as the nvidia-smi lines, so ordinal and line agree. Without an inventory two
        // adapters could not be matched to two ordinals, and names and memory would be lost.
        machine.inventory = {UUID_A, UUID_B};
        machine.nvidia_smi(smi_line(0, UUID_A, "GPU Zero", c.total_0, c.free_0) +
                           smi_line(1, UUID_B, "GPU One", c.total_1, c.free_1));
        const std::string name = c.chosen == 0 ? "GPU Zero" : "GPU One";
        EXPECT_EQ(resolve_whisper_runtime("tiny", "auto", std::nullopt, machine.seams()),
                  cuda_runtime("tiny", c.chosen, name, "float16",
                               "selected logical CUDA device " + std::to_string(c.chosen) + c.memory_note))
            << c.what;
    }
}

// Three logical devices in CUDA's order (reversed against nvidia-smi's): 0 with 6000 MB free,
// 1 whose probe fails, 2 with 10000 MB free.
class ThreeDeviceMachine : public ::testing::Test {
protected:
    void SetUp() override {
        machine.cuda_devices(3);
        // The count stays 3, but asking device 1 for its types now throws "device 1 lost". It is
        // visible and yet unusable.
        machine.engine.compute_types.erase(1);
        machine.inventory = {UUID_C, UUID_B, UUID_A};
        machine.nvidia_smi(smi_line(0, UUID_A, "RTX A4500", "20470", "10000") +
                           smi_line(1, UUID_B, "RTX A2000", "6138", "12000") +
                           smi_line(2, UUID_C, "RTX A4000", "16376", "6000"));
    }
    // GoogleTest builds a new fixture object for each test, so a test may change the machine
    // without affecting the next one.
    FakeCudaMachine machine;
};

TEST_F(ThreeDeviceMachine, ForcedChoicesTakeTheirDeviceOrSayWhyNot) {
    // A forced device that fails its probe leads to the CPU with that device's own error, not to
    // another device that would work.
    const std::string lost =
        "Selected CUDA device 1 is unavailable; NVIDIA GPU was detected, but the whisper.cpp CUDA runtime is "
        "unavailable: whisper.cpp CUDA device 1 failed its runtime probe: runtime_error: device 1 lost. " +
        CUDA_ACTION + ".";
    const auto on_0 = cuda_runtime("small", 0, "RTX A4000", "float16",
                                   "selected logical CUDA device 0 with 6000 MB available VRAM");
    const auto on_2 = cuda_runtime("small", 2, "RTX A4500", "float16",
                                   "selected logical CUDA device 2 with 10000 MB available VRAM");
    // The index counts only together with "cuda"; "auto", an unknown word, an empty text and an
    // absent preference ignore it and take the best device, here 2. Preferences are matched
    // without regard to case or surrounding spaces. An index outside 0 to 2 is answered with the
    // CPU, while "cuda" without an index chooses like "auto".
    const struct {
        std::optional<std::string_view> preference;
        std::optional<int> index;
        WhisperRuntime expected;
    } cases[] = {
        {"cuda", 0, on_0},
        {" CUDA ", 2, on_2},
        {"cuda", 1, cpu_runtime_because("small", lost)},
        {"cuda", 3, cpu_runtime_because("small", "Selected CUDA device 3 is not available; using CPU")},
        {"cuda", -1, cpu_runtime_because("small", "Selected CUDA device -1 is not available; using CPU")},
        {"cuda", std::nullopt, on_2},
        {"auto", 0, on_2},
        {"metal", 0, on_2},
        {"something else", 1, on_2},
        {"", 0, on_2},
        {std::nullopt, 0, on_2},
        {"Cpu ", 2, cpu_runtime_because("small", "CPU selected in settings")},
    };
    for (const auto& c : cases) {
        // The -99 only marks an absent index in the failure message; it is never passed to the
        // resolver.
        EXPECT_EQ(resolve_whisper_runtime("small", c.preference, c.index, machine.seams()), c.expected)
            << (c.preference ? std::string(*c.preference) : "absent") << " " << c.index.value_or(-99);
    }
}

TEST_F(ThreeDeviceMachine, WithoutAnyUsableDeviceTheFirstProbeErrorIsTheDetail) {
    // The probe succeeds here but offers no type the resolver can use. The fake's std::set is
    // sorted, hence "bfloat16, int16" in the expected text.
    machine.engine.compute_types[0] = {"int16", "bfloat16"};
    // An empty set is a successful answer with no types, unlike the erased entry of device 1,
    // which throws.
    machine.engine.compute_types[2] = {};
    const std::string detail =
        "whisper.cpp CUDA device 0 has no supported Whisper compute type (reported: bfloat16, int16)";
    // This wording differs from the case without visible devices: the detail is followed by ";
    // using CPU", and the opening does not mention a detected GPU although nvidia-smi lists three.
    const auto expected = cpu_runtime_because(
        "small", "whisper.cpp CUDA runtime is unavailable: " + detail + "; using CPU. " + CUDA_ACTION);
    EXPECT_EQ(resolve_whisper_runtime("small", "auto", std::nullopt, machine.seams()), expected);
    EXPECT_EQ(resolve_whisper_runtime("small", "cuda", std::nullopt, machine.seams()), expected);

    machine.engine.compute_types[0] = {};
    // The listing gives each device its own cause, where the resolver reports only the first. The
    // five rows are auto, cpu and the three devices, so row 4 is device 2.
    const auto rows = list_whisper_devices(machine.seams());
    ASSERT_EQ(rows.size(), 5u);
    EXPECT_EQ(rows[4].reason,
              "NVIDIA GPU was detected, but the whisper.cpp CUDA runtime is unavailable: whisper.cpp "
              "CUDA device 2 has no supported Whisper compute type (reported: none). " +
                  CUDA_ACTION + ".");
}

// The preferred type when the model fits; a memory-saving type when only that fits; the CPU
// when nothing fits, unless the device was forced.
TEST(CudaRuntimeChoice, TheComputeTypeFitsTheModelIntoTheFreeMemory) {
    // Added after the memory note whenever free memory below the full estimate leads to a smaller
    // type.
    const std::string saving =
        "; selected memory-saving compute type because VRAM is below the ~8024 MB conservative estimate";
    const std::set<std::string> no_quantized{"float16", "float32"};
    // Has neither float16 nor int8_float16, so the second choices show. With enough memory int8 is
    // preferred; when memory is short int8_float32 comes first, so the two orders are not the
    // same.
    const std::set<std::string> int8_family{"int8", "int8_float32", "float32"};
    // For turbo the limits are 8024 MB for the preferred type and 5364 MB for the saving one. 9000
    // gives float16; 7500 is below 8024 but above 5364 and gives int8_float16; 5000 is below both
    // and gives the CPU. Forcing "cuda" skips that last step: the saving type is used if there is
    // one, otherwise the preferred type.
    const struct {
        const char* what;
        std::string total, free;
        std::set<std::string> types;
        const char* preference;
        WhisperRuntime expected;
    } cases[] = {
        {"fits", "12288", "9000", ALL_COMPUTE_TYPES, "auto",
         cuda_runtime("turbo", 0, "RTX 3070", "float16",
                      "selected logical CUDA device 0 with 9000 MB available VRAM")},
        {"only the saving type fits", "8192", "7500", ALL_COMPUTE_TYPES, "auto",
         cuda_runtime("turbo", 0, "RTX 3070", "int8_float16",
                      "selected logical CUDA device 0 with 7500 MB available VRAM" + saving)},
        {"nothing fits", "8192", "5000", ALL_COMPUTE_TYPES, "auto",
         cpu_runtime_because(
             "turbo",
             "CUDA device 0 has only 5000 MB available VRAM; even the memory-saving int8_float16 path needs "
             "about 5364 MB for turbo")},
        {"nothing fits, forced", "8192", "5000", ALL_COMPUTE_TYPES, "cuda",
         cuda_runtime("turbo", 0, "RTX 3070", "int8_float16",
                      "selected logical CUDA device 0 with 5000 MB available VRAM" + saving)},
        {"saving types in their own order", "8192", "7500", int8_family, "auto",
         cuda_runtime("turbo", 0, "RTX 3070", "int8_float32",
                      "selected logical CUDA device 0 with 7500 MB available VRAM" + saving)},
        {"enough for the preferred type of the int8 family", "12288", "9000", int8_family, "auto",
         cuda_runtime("turbo", 0, "RTX 3070", "int8",
                      "selected logical CUDA device 0 with 9000 MB available VRAM")},
        {"no saving type", "8192", "5000", no_quantized, "auto",
         cpu_runtime_because("turbo",
                             "CUDA device 0 has 5000 MB available VRAM, needs about 8024 MB for turbo")},
        {"no saving type, forced", "8192", "5000", no_quantized, "cuda",
         cuda_runtime("turbo", 0, "RTX 3070", "float16",
                      "selected logical CUDA device 0 with 5000 MB available VRAM")},
        {"the total stands in for free memory", "6144", "[N/A]", ALL_COMPUTE_TYPES, "auto",
         cuda_runtime("turbo", 0, "RTX 3070", "int8_float16",
                      "selected logical CUDA device 0 with 6144 MB available VRAM" + saving)},
        {"no memory figure skips the fitting", "[N/A]", "[N/A]", no_quantized, "auto",
         cuda_runtime("turbo", 0, "RTX 3070", "float16", "selected logical CUDA device 0")},
    };
    for (const auto& c : cases) {
        FakeCudaMachine machine;
        // One device, one adapter and no mask need no driver inventory to be matched, so the name
        // and memory from nvidia-smi reach the result.
        machine.cuda_devices(1, c.types);
        machine.nvidia_smi(smi_line(0, UUID_A, "RTX 3070", c.total, c.free));
        EXPECT_EQ(resolve_whisper_runtime("turbo", c.preference, 0, machine.seams()), c.expected) << c.what;
    }

    // Without nvidia-smi the device is known by its ordinal only.
    FakeCudaMachine bare;
    // No memory figure is known either, so the fitting is skipped and the reason ends after the
    // ordinal.
    bare.cuda_devices(1);
    EXPECT_EQ(resolve_whisper_runtime("turbo", "auto", std::nullopt, bare.seams()),
              cuda_runtime("turbo", 0, "CUDA GPU 0", "float16", "selected logical CUDA device 0"));
}

// At each model's two figures exactly: "below" the figure is what switches.
TEST(CudaRuntimeChoice, EachModelSwitchesExactlyBelowItsFigures) {
    for (const auto model : {"tiny", "base", "small", "medium", "turbo", "large"}) {
        // The limits are asked for and not written out, so changed estimates do not break the
        // test. It does need the saving figure to lie below the full one: for turbo the steps are
        // 8024, 8023, 5364 and 5363.
        const auto needed = cuda_memory_required_mb(model);
        const auto quantized = cuda_quantized_memory_required_mb(model);
        const struct {
            std::int64_t free;
            std::string type;  // empty: the CPU
        } steps[] = {{needed, "float16"},
                     {needed - 1, "int8_float16"},
                     {quantized, "int8_float16"},
                     {quantized - 1, ""}};
        for (const auto& step : steps) {
            FakeCudaMachine machine;
            machine.cuda_devices(1);
            // The total stays far above the free figure and does not change, so only free memory
            // can cause a switch.
            machine.nvidia_smi(smi_line(0, UUID_A, "GPU", "20000", std::to_string(step.free)));
            const auto runtime = resolve_whisper_runtime(model, "auto", std::nullopt, machine.seams());
            EXPECT_EQ(runtime.model.device, step.type.empty() ? "cpu" : "cuda")
                << model << " at " << step.free;
            // On the CPU step only the device is checked; its compute type is not a CUDA choice.
            if (!step.type.empty()) {
                EXPECT_EQ(runtime.model.compute_type, step.type) << model << " at " << step.free;
            }
        }
    }
}

TEST(CudaRuntimeChoice, TheChoiceIsLogged) {
    tindrel::testing::TestLog log;
    FakeCudaMachine machine;
    machine.cuda_devices(1);
    // 7500 MB is below turbo's 8024, so the logged reason has to carry the memory-saving remark as
    // well.
    machine.nvidia_smi(smi_line(0, UUID_A, "RTX 3070", "8192", "7500"));
    // The returned runtimes are dropped on purpose; only the log lines they leave are examined.
    resolve_whisper_runtime("turbo", "auto", std::nullopt, machine.seams());
    resolve_whisper_runtime("small", "cpu", std::nullopt, machine.seams());
    const std::string text = log.text();
    // The searched text stops inside the reason, so the rest of the memory-saving wording is left
    // to the tests above.
    EXPECT_NE(
        text.find(
            "resolved whisper runtime model=turbo runtime=WhisperRuntime(device='cuda', "
            "compute_type='int8_float16', device_index=0, label='CUDA: RTX 3070 · int8_float16', "
            "reason='selected logical CUDA device 0 with 7500 MB available VRAM; selected memory-saving"),
        std::string::npos)
        << text;
    // Here the closing bracket is included, which pins the whole CPU description, with int8 and
    // index 0 as its values.
    EXPECT_NE(
        text.find(
            "resolved whisper runtime model=small runtime=WhisperRuntime(device='cpu', "
            "compute_type='int8', device_index=0, label='CPU · int8', reason='CPU selected in settings')"),
        std::string::npos)
        << text;
}

}  // namespace
}  // namespace tindrel::recognition
