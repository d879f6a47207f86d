// What a local summary model needs and where it runs: the memory figures, every row of the device
// table, the verdicts against free memory, the recommendation, the free-VRAM probes (a fake
// nvidia-smi, as a seam and as a real program on the search path) and the figures' texts.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "core/environment.h"
#include "summaries/model_fit.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace tindrel::summaries {
namespace {

namespace fs = std::filesystem;
using tindrel::testing::TempDir;

constexpr const char* QWEN3_4B = "qwen3:4b-instruct-2507-q4_K_M";
// The fake tool tells its two queries apart by comparing the whole argument, so a change to the
// probe's column list must be made here too; otherwise the fake answers as a failed tool.
const char* const LIST_QUERY = "--query-gpu=index,uuid,name,memory.total,memory.free";
const char* const FREE_QUERY = "--query-gpu=index,memory.free";

// A machine: free RAM, the build's accelerator, and nvidia-smi's two answers (absent: it fails).
struct FakeMachine {
    // An absent value means the amount of free RAM is unknown, which is not the same as zero.
    std::optional<std::int64_t> free_ram;
    std::string accelerator = "cpu";
    std::optional<std::string> device_list;
    std::optional<std::string> free_vram;
    std::vector<std::string> inventory;  // the CUDA driver's device UUIDs, in CUDA's order
    // The counter is shared because the probe lambda holds its own copy of the captures. Queries
    // made through the probes stay visible to the test, and copies of a machine count together.
    std::shared_ptr<std::atomic<int>> free_queries = std::make_shared<std::atomic<int>>(0);
    // It starts with no variables, so the test machine's own CUDA settings cannot reach the
    // probes.
    core::MapEnvironment environment;

    SummaryHardwareProbes probes() {
        SummaryHardwareProbes probes;
        // The lambdas copy the fields when probes() is called. A field changed afterwards has no
        // effect until probes() is called again.
        probes.available_memory_mb = [ram = free_ram] { return ram; };
        probes.accelerator = [accelerator = accelerator] { return accelerator; };
        probes.cuda.driver_inventory = [inventory = inventory] { return inventory; };
        // The environment is passed by pointer, so the machine must outlive its probes. A
        // temporary, as in two_gpus().probes(), lasts to the end of the full expression, which is
        // enough for one call.
        probes.cuda.environment = &environment;
        probes.cuda.run_tool = [list = device_list, free = free_vram, queries = free_queries](
                                   const std::vector<std::string>& argv) -> std::optional<std::string> {
            if (argv.size() > 1 && argv[1] == LIST_QUERY) return list;
            if (argv.size() > 1 && argv[1] == FREE_QUERY) {
                // Only the free-memory query is counted; listing the devices is not.
                ++*queries;
                return free;
            }
            return std::nullopt;
        };
        return probes;
    }
};

// Two GPUs: physical 0 with 12 GB (4000 free) and physical 1 with 24 GB (20000 free).
FakeMachine two_gpus(std::optional<std::string> free = "0, 4000\n1, 20000\n") {
    FakeMachine machine;
    machine.accelerator = "cuda";
    machine.device_list = "0, GPU-aaa, Small GPU, 12288, 4000\n1, GPU-bbb, Big GPU, 24576, 20000\n";
    machine.free_vram = std::move(free);
    // The driver lists the same UUIDs in the same order as nvidia-smi, so the CUDA index and the
    // physical index agree here.
    machine.inventory = {"GPU-aaa", "GPU-bbb"};
    return machine;
}

// The peak is the sum of the first three figures, 2532 + 1152 + 832 = 4516, and adding the reserve
// gives 6564. A fifth of this peak would be only 904, so the reserve of 2048 is not that share.
TEST(SummaryMemoryEstimate, FiguresFromTheCatalogueTheContextAndTheFile) {
    // Qwen3 4B at 8192: weights 3300 - 768, KV 8192 x 147456 bytes, runtime 256 + 8192 x 72 KiB.
    EXPECT_EQ(estimate_summary_memory(QWEN3_4B, 8192),
              (SummaryMemoryEstimate{.model_memory_mb = 2532,
                                     .kv_cache_memory_mb = 1152,
                                     .runtime_memory_mb = 832,
                                     .peak_memory_mb = 4516,
                                     .safety_reserve_mb = 2048,
                                     .required_available_mb = 6564}));
    // A context of 100 counts as 6144; one above 32768 as 32768.
    EXPECT_EQ(estimate_summary_memory(QWEN3_4B, 100), estimate_summary_memory(QWEN3_4B, 6144));
    // Clamping keeps the context within 6144 to 32768, so an extreme setting cannot produce an
    // absurd figure.
    EXPECT_EQ(estimate_summary_memory(QWEN3_4B, 100000), estimate_summary_memory(QWEN3_4B, 32768));
    // A name outside the catalogue is the default model.
    EXPECT_EQ(estimate_summary_memory("no-such-model", 8192), estimate_summary_memory(QWEN3_4B, 8192));
    // The largest model: a safety reserve of a fifth of the peak, KV of its own figure.
    const SummaryMemoryEstimate large = estimate_summary_memory("qwen3:14b-q4_K_M", 32768);
    // 5120 MiB over 32768 tokens is 160 KiB a token, against the 144 KiB of the 4B model.
    EXPECT_EQ(large.kv_cache_memory_mb, 5120);
    EXPECT_EQ(large.runtime_memory_mb, 2560);  // 256 + 32768 x 72 KiB beats 12 % of the weights
    // Adding 9 before the integer division by 10 rounds the fifth up: a peak of 4516 would give
    // 9041 / 10 = 904, where the exact share is 903.2.
    EXPECT_EQ(large.safety_reserve_mb, (large.peak_memory_mb * 2 + 9) / 10);

    // A real file's size counts (5 % over it), a missing one falls back to the catalogue.
    TempDir folder;
    const fs::path file = folder / "model.gguf";
    // Only the size matters, not the content. The temporary stream closes at the end of the
    // statement, so the bytes are on disk before the estimate reads the size.
    std::ofstream(file, std::ios::binary) << std::string(3 * 1048576, 'x');
    // 3 MiB plus 5 % is 3.15, rounded up to 4.
    EXPECT_EQ(estimate_summary_memory(QWEN3_4B, 8192, file.string()).model_memory_mb, 4);
    EXPECT_EQ(estimate_summary_memory(QWEN3_4B, 8192, (folder / "gone.gguf").string()).model_memory_mb, 2532);
    // A directory exists but is not a model file, so it falls back to the catalogue like a missing
    // path.
    EXPECT_EQ(estimate_summary_memory(QWEN3_4B, 8192, folder.path().string()).model_memory_mb, 2532);
}

TEST(SummaryHardwareEstimate, EveryRowOfTheDeviceTable) {
    // Device 1 is requested in every row, and index tells whether the result still names a device.
    // In "auto on cuda" it is 1 because that GPU has the most free memory; its label is 20000 /
    // 1024 = 19.5 GB.
    const struct Case {
        const char* name;
        std::string setting;
        std::string accelerator;
        std::string label;
        std::string device;
        std::optional<int> index;
        std::optional<std::string> first_warning;
    } cases[] = {
        {"metal setting", "metal", "cpu", "Apple Metal", "metal", std::nullopt, std::nullopt},
        {"cuda without CUDA", "cuda", "cpu", "CPU", "cpu", std::nullopt,
         "Эта сборка GGUF backend не содержит CUDA; будет использован CPU."},
        {"cuda chosen", "cuda", "cuda", "CUDA 1", "cuda", 1, std::nullopt},
        {"auto on metal", "auto", "metal", "Авто · Apple Metal", "metal", std::nullopt, std::nullopt},
        {"auto on cuda", "auto", "cuda", "Авто · CUDA 19.5 GB", "cuda", 1, std::nullopt},
        {"auto on cpu", "auto", "cpu", "Авто · CPU", "cpu", std::nullopt, std::nullopt},
        {"cpu", "cpu", "cuda", "CPU", "cpu", std::nullopt, std::nullopt},
        {"an unknown setting", "tpu", "cuda", "CPU", "cpu", std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeMachine machine = two_gpus();
        // nvidia-smi still reports both GPUs after this change, so the "cuda without CUDA" row
        // shows that the build's accelerator decides, not the hardware present.
        machine.accelerator = c.accelerator;
        // RAM is plentiful so that a row cannot be blocked for lack of it, and the table tests the
        // choice of device only.
        machine.free_ram = 64000;
        const SummaryHardwareEstimate estimate = estimate_summary_hardware(
            QWEN3_4B, c.setting, 1, std::nullopt, 8192, std::nullopt, machine.probes());
        EXPECT_EQ(estimate.label, c.label);
        EXPECT_EQ(estimate.effective_device_mode, c.device);
        EXPECT_EQ(estimate.effective_device_index, c.index);
        EXPECT_FALSE(estimate.blocked) << estimate.warning.value_or("");
        if (c.first_warning) {
            ASSERT_TRUE(estimate.warning.has_value());
            // Only the start is compared, since further warnings may be joined on behind the
            // first.
            EXPECT_TRUE(estimate.warning->starts_with(*c.first_warning)) << *estimate.warning;
        }
        // A second query could return another figure, and the label and the verdict would then
        // describe different moments.
        EXPECT_LE(machine.free_queries->load(), 1) << "one free-VRAM query per estimate";
    }
}

TEST(SummaryHardwareEstimate, AutoFallsBackToTheCpuWhenTheBestGpuIsTooSmall) {
    // The best device is now number 0 with 4000 MB, below the peak of 4516 that the model needs at
    // this context.
    FakeMachine machine = two_gpus("0, 4000\n1, 3000\n");
    machine.free_ram = 64000;
    const SummaryHardwareEstimate estimate = estimate_summary_hardware(
        QWEN3_4B, "auto", std::nullopt, std::nullopt, 8192, std::nullopt, machine.probes());
    EXPECT_EQ(estimate.label, "Авто · CPU");
    EXPECT_EQ(estimate.effective_device_mode, "cpu");
    // The index is cleared along with the mode, so the result cannot say "cpu" and still name a
    // GPU.
    EXPECT_EQ(estimate.effective_device_index, std::nullopt);
    EXPECT_EQ(estimate.selected_vram_mb, 4000) << "the probed VRAM is kept";
    EXPECT_EQ(estimate.warning,
              "Свободной VRAM недостаточно для пика; авторежим безопасно переключится на CPU.");
}

TEST(SummaryHardwareEstimate, VerdictsAgainstTheFreeMemoryOfTheDevice) {
    // Peak 4516, launch minimum 5028, required 6564, comfortable ceil(6564 x 1.15) = 7549.
    const struct Case {
        // The values sit on both sides of the limits: 5027 blocks and 5028 only warns, 7548 warns
        // and 7549 is silent. Unknown memory neither blocks nor warns. At 5027 the text shows 4.9
        // GB twice because both figures round to it; the comparison itself uses whole megabytes.
        std::optional<std::int64_t> free_ram;
        bool blocked;
        std::optional<std::string> warning;
    } cases[] = {
        {std::nullopt, false, std::nullopt},
        {5027, true,
         "Недостаточно RAM: для пика и аварийного резерва нужно минимум 4.9 GB, доступно 4.9 GB. Уменьшите "
         "контекст "
         "или выберите меньшую модель."},
        {5028, false,
         "Памяти может не хватить: для пика и безопасного запаса желательно 6.4 GB свободной RAM, сейчас 4.9 "
         "GB."},
        {6564, false, "Запас памяти невелик; закройте тяжёлые приложения перед саммеризацией."},
        {7548, false, "Запас памяти невелик; закройте тяжёлые приложения перед саммеризацией."},
        {7549, false, std::nullopt},
    };
    for (const Case& c : cases) {
        // -1 stands for unknown memory in the trace, a value no row uses.
        SCOPED_TRACE(c.free_ram.value_or(-1));
        FakeMachine machine;
        machine.free_ram = c.free_ram;
        const SummaryHardwareEstimate estimate = estimate_summary_hardware(
            QWEN3_4B, "cpu", std::nullopt, std::nullopt, 8192, std::nullopt, machine.probes());
        EXPECT_EQ(estimate.blocked, c.blocked);
        EXPECT_EQ(estimate.warning, c.warning);
        EXPECT_EQ(estimate.available_memory_mb, c.free_ram);
    }
}

TEST(SummaryHardwareEstimate, OnCudaTheHostStillNeedsRamAndASharedGpuIsWarnedAbout) {
    // 6000 MB of VRAM lies between the launch minimum of 5028 and the desired 6564, so the GPU
    // side only warns. The block comes from the 1200 MB of RAM set on the next line.
    FakeMachine machine = two_gpus("0, 6000\n1, 20000\n");
    machine.free_ram = 1200;
    const SummaryHardwareEstimate estimate = estimate_summary_hardware(QWEN3_4B, "cuda", 0, "CUDA · float16",
                                                                       8192, std::nullopt, machine.probes());
    EXPECT_EQ(estimate.selected_vram_mb, 6000);
    EXPECT_TRUE(estimate.blocked);
    // Three findings are joined with spaces in a fixed order: the device's memory, the host's RAM,
    // then the GPU shared with recognition. The last appears because the runtime label passed in
    // names CUDA.
    EXPECT_EQ(estimate.warning,
              "Памяти может не хватить: для пика и безопасного запаса желательно 6.4 GB свободной VRAM, "
              "сейчас 5.9 GB. "
              "Недостаточно RAM для host/runtime даже при загрузке модели в VRAM: нужно минимум 1.3 GB, "
              "доступно 1.2 GB. "
              "STT тоже использует GPU; запускайте саммеризацию, когда запись остановлена.");

    // On the CPU the recognition runtime's GPU does not matter.
    FakeMachine cpu;
    cpu.free_ram = 64000;
    EXPECT_EQ(estimate_summary_hardware(QWEN3_4B, "cpu", std::nullopt, "CUDA · float16", 8192, std::nullopt,
                                        cpu.probes())
                  .warning,
              std::nullopt);

    // A GPU whose free memory nvidia-smi does not give: its label's capacity stands in, and
    // without a device at all the VRAM is unknown.
    FakeMachine no_smi = two_gpus(std::nullopt);
    no_smi.free_ram = 64000;
    // The device list reports 12288 MB in total and 4000 free. The result is the capacity, so the
    // free column of the list is not used as a substitute.
    EXPECT_EQ(_selected_cuda_vram_mb("cuda", 0, no_smi.probes()), 12 * 1024);
    FakeMachine nothing;
    nothing.accelerator = "cuda";
    nothing.free_ram = 64000;
    // Device 3 is not known to the machine, but an explicit choice keeps its number in the label.
    // Unknown VRAM gives a warning, not a block.
    const SummaryHardwareEstimate unknown =
        estimate_summary_hardware(QWEN3_4B, "cuda", 3, std::nullopt, 8192, std::nullopt, nothing.probes());
    EXPECT_EQ(unknown.label, "CUDA 3");
    EXPECT_EQ(unknown.warning, "Свободную VRAM выбранной CUDA GPU определить не удалось.");
    EXPECT_FALSE(unknown.blocked);
}

TEST(SummaryModelRecommendation, ByVramThenByRam) {
    // The VRAM limits are 16000, 8000 and 6000 MB, round thousands and not multiples of 1024, so
    // 15999 picks the smaller model though both rows read 15.6 GB. Known VRAM outranks RAM: 1000
    // MB of RAM does not stop the largest model, and 64000 does not lift the 5999 row. With the
    // CPU chosen, the 20000 MB of VRAM is ignored and RAM decides.
    const struct Case {
        std::string setting;
        std::string accelerator;
        std::optional<std::string> free_vram;
        std::optional<std::int64_t> free_ram;
        std::string model;
        std::string reason;
        std::string hardware;
    } cases[] = {
        {"auto", "cuda", "0, 16000\n", 1000, "qwen3:14b-q4_K_M", "обнаружена GPU примерно на 16 GB+ VRAM",
         "Авто · CUDA 15.6 GB"},
        {"auto", "cuda", "0, 15999\n", 1000, "qwen3:8b-q4_K_M", "обнаружена GPU примерно на 8 GB+ VRAM",
         "Авто · CUDA 15.6 GB"},
        {"cuda", "cuda", "0, 6000\n", 1000, QWEN3_4B, "обнаружена GPU примерно на 6 GB+ VRAM", "CUDA 0"},
        {"cuda", "cuda", "0, 5999\n", 64000, "phi4-mini:3.8b-q4_K_M", "VRAM мало, выбран лёгкий вариант",
         "CUDA 0"},
        {"cpu", "cuda", "0, 20000\n", 20000, "qwen3:8b-q4_K_M",
         "CUDA GPU не найдена, но доступно 19.5 GB RAM", "CPU"},
        {"auto", "cpu", std::nullopt, 7999, "phi4-mini:3.8b-q4_K_M",
         "CUDA GPU не найдена, доступно только 7.8 GB RAM", "Авто · CPU"},
        {"auto", "cpu", std::nullopt, 8000, QWEN3_4B,
         "универсальный вариант для CPU/неизвестной конфигурации", "Авто · CPU"},
        {"metal", "metal", std::nullopt, std::nullopt, QWEN3_4B,
         "универсальный вариант для CPU/неизвестной конфигурации", "CPU"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.model + " " + c.reason);
        FakeMachine machine;
        machine.accelerator = c.accelerator;
        machine.free_ram = c.free_ram;
        // The list says 100 MB free while the separate query says otherwise, so a recommendation
        // based on the wrong column would show up at once.
        machine.device_list = "0, GPU-aaa, A GPU, 8192, 100\n";
        machine.free_vram = c.free_vram;
        const SummaryModelRecommendation recommendation =
            recommend_summary_model(c.setting, 0, machine.probes());
        EXPECT_EQ(recommendation.spec.name, c.model);
        EXPECT_EQ(recommendation.reason, c.reason);
        EXPECT_EQ(recommendation.hardware_label, c.hardware);
    }
    // Without nvidia-smi a 12 GB device counts by its label: 12 x 1024 MiB is enough for 8B.
    FakeMachine labels_only = two_gpus(std::nullopt);
    labels_only.device_list = "0, GPU-aaa, A GPU, 12288, 100\n";
    // The inventory is cut down together with the list, so the driver and nvidia-smi still
    // describe the same single device.
    labels_only.inventory = {"GPU-aaa"};
    // The device list itself comes from nvidia-smi: only its free column is unusable here.
    EXPECT_EQ(recommend_summary_model("auto", std::nullopt, labels_only.probes()).spec.name,
              "qwen3:8b-q4_K_M");
}

TEST(CudaFreeVram, ReadsNvidiaSmiLinesAndSkipsWhatIsMalformed) {
    FakeMachine machine;
    // Blanks around the fields are trimmed and a negative amount becomes 0, so device 1 stays in
    // the map. A word instead of a number, a third field, plain text and an empty line are skipped
    // without losing the lines after them. The last line needs neither a space nor a newline.
    machine.free_vram = "0, 4000\n 1 ,  -5 \n2, lots\n3, 100, 7\nnot a line\n\n4,9000";
    EXPECT_EQ(_cuda_free_vram_mb_by_index(machine.probes()),
              (std::map<int, std::int64_t>{{0, 4000}, {1, 0}, {4, 9000}}));
    // An absent answer stands for a tool that failed; the result is an empty map, not an error.
    machine.free_vram.reset();
    EXPECT_TRUE(_cuda_free_vram_mb_by_index(machine.probes()).empty());

    // The best device is one snapshot: a later one replaces the kept one only when strictly larger.
    FakeMachine equal = two_gpus("0, 8000\n1, 8000\n");
    // With 8000 MB on both devices the first one is kept, so a tie always resolves to the same
    // device.
    EXPECT_EQ(_best_cuda_device_snapshot(equal.probes()), (std::pair<int, std::int64_t>{0, 8000}));
    EXPECT_EQ(_best_cuda_device_index(equal.probes()), 0);
    EXPECT_EQ(_best_cuda_vram_mb(two_gpus().probes()), 20000);
    EXPECT_EQ(_best_cuda_device_snapshot(FakeMachine{}.probes()), std::nullopt);
}

// A real nvidia-smi on the search path that the probe must survive: failing, hanging, or writing
// nonsense.
TEST(CudaFreeVram, AFakeProgramThatFailsHangsOrLiesGivesAnEmptyMap) {
    TempDir folder;
    // The failing script prints a valid line before its exit code 3, so a good-looking output from
    // a failed run must be dropped. The hanging one uses exec, so sleep replaces the shell and
    // ending that one process leaves no child behind.
    const struct {
        const char* name;
        const char* script;
        std::map<int, std::int64_t> expected;
    } cases[] = {
        {"answers", "echo '0, 1234'", {{0, 1234}}},
        {"fails", "echo '0, 1234'; exit 3", {}},
        {"hangs", "exec sleep 30", {}},
        {"lies", "head -c 3000 /dev/urandom", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path bin = folder / c.name;
        fs::create_directories(bin);
        tindrel::testing::write_file(bin / "nvidia-smi", std::string("#!/bin/sh\n") + c.script + "\n");
        // Without the execute permission the script could not be started at all, and the failing
        // cases would pass for the wrong reason.
        fs::permissions(bin / "nvidia-smi", fs::perms::owner_all);
        core::MapEnvironment environment({{"PATH", bin.string()}});
        // The tool runner is left at its default here, so a real process is started, unlike with
        // FakeMachine.
        SummaryHardwareProbes probes;
        probes.cuda.environment = &environment;
        probes.cuda.tool_timeout = std::chrono::milliseconds(1500);
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(_cuda_free_vram_mb_by_index(probes), c.expected);
        // Ten seconds lies well above the 1.5 second timeout, to allow for a slow machine, and
        // well below the 30 seconds of sleep, so passing means the probe did not wait for the
        // program to finish.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    }
}

TEST(VramLabel, TheNumberBeforeGbTimes1024) {
    // The number directly before "GB" counts: the device index 0 and the 4070 of the card's name
    // are passed over.
    EXPECT_EQ(_parse_vram_from_label("CUDA 0: NVIDIA RTX 4070 · 12 GB VRAM"), 12288);
    // A decimal comma is read like a point: 7.5 x 1024 = 7680.
    EXPECT_EQ(_parse_vram_from_label("CUDA 1: Card · 7,5 GB VRAM"), 7680);
    // 23.9 x 1024 is 24473.6; the fraction is cut off, so the capacity is never overstated.
    EXPECT_EQ(_parse_vram_from_label("CUDA 1: Card · 23.9 GB"), 24473);
    EXPECT_EQ(_parse_vram_from_label("CUDA 0: Card"), std::nullopt);
    EXPECT_EQ(_parse_vram_from_label("CUDA 0: Card · many GB"), std::nullopt);
    EXPECT_EQ(_parse_vram_from_label("GB"), std::nullopt);
}

TEST(FigureTexts, MemoryAndDurations) {
    EXPECT_EQ(_format_memory(512), "512 MB");
    // The unit changes at exactly 1024. Below it the figure stays in whole megabytes, from it on
    // it has one decimal: 6997 / 1024 = 6.83 gives "6.8 GB".
    EXPECT_EQ(_format_memory(1023), "1023 MB");
    EXPECT_EQ(_format_memory(1024), "1.0 GB");
    EXPECT_EQ(_format_memory(6997), "6.8 GB");
    // Seconds are cut, not rounded, so 59.9 does not read as a full minute.
    EXPECT_EQ(_format_duration(59.9), "0:59");
    EXPECT_EQ(_format_duration(-3), "0:00");
    EXPECT_EQ(_format_duration(75), "1:15");
    // 3725 seconds are 1 hour, 2 minutes and 5 seconds. The hours appear only when there are some,
    // and the minutes are then padded to two digits.
    EXPECT_EQ(_format_duration(3725), "1:02:05");
    // A value that is not a number reads as zero, as a negative one does.
    EXPECT_EQ(_format_duration(std::nan("")), "0:00");
}

}  // namespace
}  // namespace tindrel::summaries
