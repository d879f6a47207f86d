// Where the built-in backend finds its GGUF file (a checked one, the user's, the model folder, the
// hub cache over every revision) and how it downloads one from a loopback hub through the model
// download service's real worker: progress, a Stop that keeps the partial file, and the resume.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>

#include "acquisition/ranged_download.h"
#include "core/byte_format.h"
#include "core/environment.h"
#include "llm_test_support.h"
#include "summaries/builtin_model_files.h"
#include "summaries/builtin_service.h"
#include "support/error_text.h"
#include "support/fake_hub.h"
#include "support/files.h"
#include "support/hub_environment.h"
#include "support/temp_dir.h"

namespace tindrel::summaries {
namespace {

namespace fs = std::filesystem;
using tindrel::testing::error_text;
using tindrel::testing::FakeHub;
using tindrel::testing::TempDir;
using tindrel::testing::write_file;

// Follows a model file from its name, through the places where it may already lie, to a download.
// The first tests call plain functions on names and progress values, the lookup tests build small
// folder trees in a temporary directory, and the GgufDownload tests drive ensure_model of a real
// service against a fake hub. Results are read from the progress reports a callback collects, from
// error texts and from the files left on disk. Within a test the steps build on files written by
// earlier ones, so their order matters.
constexpr const char* QWEN3_4B = "qwen3:4b-instruct-2507-q4_K_M";
// The expected download address contains this commit, and the tests register the fake hub's Qwen
// files under it, so the two must change together.
constexpr const char* QWEN3_4B_REVISION = "a9a60d009fa7ff9606305047c2bf77ac25dbec49";
constexpr const char* PHI4 = "phi4-mini:3.8b-q4_K_M";

TEST(GgufFileNames, PatternsExtensionsAndPreference) {
    // The patterns come from the catalogue entry, so an edit to that entry can change the outcome
    // of the checks below.
    const std::vector<std::string> patterns = settings::summary_model_by_name(PHI4).gguf_file_patterns;
    EXPECT_TRUE(_filename_matches_gguf_patterns("Phi-4-mini-instruct-Q4_K_M.gguf", patterns));
    // Case is ignored in both the name and the extension, and hyphens may stand where the usual
    // name has underscores.
    EXPECT_TRUE(_filename_matches_gguf_patterns("phi-4-q4-k-m.GGUF", patterns));
    EXPECT_FALSE(_filename_matches_gguf_patterns("Phi-4-mini-instruct-Q8_0.gguf", patterns));
    // The name carries the wanted quantization, yet the mmproj prefix rules it out: such a file
    // holds a projector, not the language model.
    EXPECT_FALSE(_filename_matches_gguf_patterns("mmproj-Phi-4-Q4_K_M.gguf", patterns));
    EXPECT_FALSE(_filename_matches_gguf_patterns("Phi-4-Q4_K_M.bin", patterns));
    EXPECT_FALSE(_filename_matches_gguf_patterns("model.Q4_K_M.gguf", {"Q4"}));  // from the beginning
    // A pattern that is not a valid regular expression counts as no match and must not throw.
    EXPECT_FALSE(_filename_matches_gguf_patterns("model.Q4_K_M.gguf", {"(unclosed"}));

    EXPECT_EQ(_choose_preferred_gguf({}), std::nullopt);
    // Being whole outranks the quantization: the Q4_K_M file is only part 1 of 2, so the Q5_K_M
    // file wins.
    EXPECT_EQ(_choose_preferred_gguf({"/m/x-Q4_K_M-00001-of-00002.gguf", "/m/y-Q5_K_M.gguf"}),
              "/m/y-Q5_K_M.gguf");
    // Among whole files Q4_K_M comes first in either case, although two other candidates sort
    // ahead of it by name.
    EXPECT_EQ(_choose_preferred_gguf({"/m/b-Q8_0.gguf", "/m/c-q4_k_m.gguf", "/m/a-Q6_K.gguf"}),
              "/m/c-q4_k_m.gguf");
    // With no Q4_K_M left, a plain byte comparison would put "B" before "a"; the expected answer
    // rules that out.
    EXPECT_EQ(_choose_preferred_gguf({"/m/B-Q8_0.gguf", "/m/a-Q6_K.gguf"}), "/m/a-Q6_K.gguf");
}

TEST(GgufFileNames, HandDownloadAddresses) {
    // This entry leads straight to one file at a fixed commit, whereas the next one gives only the
    // repository page, where the user has to pick a file.
    EXPECT_EQ(summary_model_manual_download_url(QWEN3_4B),
              std::string("https://huggingface.co/Qwen/Qwen3-4B-GGUF/resolve/") + QWEN3_4B_REVISION +
                  "/Qwen3-4B-Q4_K_M.gguf?download=true");
    EXPECT_EQ(summary_model_manual_download_url(PHI4),
              "https://huggingface.co/tensorblock/Phi-4-mini-instruct-GGUF");
    EXPECT_EQ(summary_model_repository_url(QWEN3_4B), "https://huggingface.co/Qwen/Qwen3-4B-GGUF");
}

TEST(GgufDownloadProgress, DetailJoinsWhatTheDownloadKnows) {
    acquisition::ModelDownloadProgress step;
    step.stage = "downloading";
    step.downloaded_bytes = 512;
    step.total_bytes = 1024;
    // Units are binary: 1.5 × 1048576 bytes per second prints as 1.5 MB/s. Likewise 75 seconds
    // print as 1:15, and 512 of 1024 bytes give 50 percent.
    step.speed_bps = 1.5 * 1048576;
    step.eta_seconds = 75;
    SummaryProgress report = summary_download_progress(step, "Qwen3 4B");
    EXPECT_EQ(report, (SummaryProgress{.stage = "скачивание модели",
                                       .completed_units = 512,
                                       .total_units = 1024,
                                       .percent = 50,
                                       .label = "Qwen3 4B",
                                       .detail = "1.5 MB/s · осталось ~1:15"}));
    // The same step is reused, so speed and remaining time carry over. The step's own detail goes
    // in front and the resumed size, 2048 bytes as 2.0 KB, goes last.
    step.detail = "Маршрут: direct";
    step.resumed_bytes = 2048;
    step.stage = "downloaded";
    report = summary_download_progress(step, "Qwen3 4B");
    EXPECT_EQ(report.stage, "модель готова");
    EXPECT_EQ(report.detail, "Маршрут: direct · 1.5 MB/s · осталось ~1:15 · продолжено с 2.0 KB");
    acquisition::ModelDownloadProgress bare;
    bare.stage = "checking";
    // With nothing to join, the detail is absent rather than an empty string.
    EXPECT_EQ(summary_download_progress(bare, "x").detail, std::nullopt);
}

// A catalogue entry with pinned checks, as no entry of the catalogue has yet.
settings::SummaryModelSpec pinned(std::optional<long long> size, std::optional<std::string> sha256) {
    // Works on a copy of the Phi entry, so its slug still leads to the same folder and the
    // catalogue keeps its values.
    settings::SummaryModelSpec spec = settings::summary_model_by_name(PHI4);
    spec.gguf_size_bytes = size;
    spec.gguf_sha256 = std::move(sha256);
    return spec;
}

TEST(GgufLookup, TheModelFolderKeepsOnlyIntactFilesAndPrefersWholeOnes) {
    TempDir root;
    const settings::SummaryModelSpec spec = settings::summary_model_by_name(PHI4);
    const fs::path folder = root / spec.slug();
    EXPECT_EQ(_find_model_in_folder(spec, root.path()), std::nullopt) << "no folder, no file";
    // The contents matter for their lengths: "part" is 4 bytes and "whole" is 5. A pinned size of
    // 4 therefore leaves only the split file, which is then accepted for want of a whole one, and
    // a pinned size of 3 leaves none.
    write_file(folder / "x-Q4_K_M-00001-of-00002.gguf", "part");
    write_file(folder / "y-Q5_K_M.gguf", "whole");
    // From here on come entries the lookup has to pass over: an empty file, another extension and
    // a directory whose name ends in .gguf.
    write_file(folder / "empty.gguf", "");
    write_file(folder / "notes.txt", "text");
    fs::create_directories(folder / "dir.gguf");
    EXPECT_EQ(_find_model_in_folder(spec, root.path()), (folder / "y-Q5_K_M.gguf").string());
    // A file of another size than the pinned one does not count; the digest is compared in any case.
    EXPECT_EQ(_find_model_in_folder(pinned(4, std::nullopt), root.path()),
              (folder / "x-Q4_K_M-00001-of-00002.gguf").string());
    EXPECT_EQ(_find_model_in_folder(pinned(3, std::nullopt), root.path()), std::nullopt);
    const std::string digest = FakeHub::sha256_hex("whole");
    std::string upper = digest;
    // The cast is needed because toupper is undefined for negative values, which a plain char may
    // hold.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(_find_model_in_folder(pinned(std::nullopt, upper), root.path()),
              (folder / "y-Q5_K_M.gguf").string());
}

TEST(GgufLookup, TheHubCacheOverEveryRevisionByPinnedNameOrPattern) {
    TempDir root;
    const fs::path cache = root / "hub";
    core::MapEnvironment environment({{"HF_HUB_CACHE", cache.string()}});
    // Builds the hub cache layout: "someone/Other-GGUF" becomes
    // models--someone--Other-GGUF/snapshots/<commit>. The name must contain a slash; without one,
    // find returns npos and replace throws.
    const auto snapshot = [&](const std::string& repo, const std::string& commit) {
        std::string folder = "models--" + repo;
        folder.replace(folder.find('/'), 1, "--");
        return cache / folder / "snapshots" / commit;
    };
    const settings::SummaryModelSpec phi = settings::summary_model_by_name(PHI4);
    // The cache folder does not exist yet, which has to read as "not found" and not as an error.
    EXPECT_EQ(_find_model_in_huggingface_cache(phi, environment), std::nullopt);
    // The second repository, an old revision, a file behind a link; a dangling link and an mmproj
    // file beside it.
    const fs::path old = snapshot(phi.gguf_repos[1], "1111111111111111111111111111111111111111");
    // The links below are relative to the snapshot folder, so ../../blobs is the blobs folder of
    // that repository. The name spelled out here must therefore stay the same as the second
    // repository of the catalogue entry, or the good link would dangle too.
    write_file(cache / ("models--" + std::string("unsloth--Phi-4-mini-instruct-GGUF")) / "blobs" / "abc",
               "weights");
    // create_symlink does not make parent folders, so the snapshot folder has to exist first.
    fs::create_directories(old);
    fs::create_symlink("../../blobs/abc", old / "Phi-4-mini-instruct-Q4_K_M.gguf");
    fs::create_symlink("../../blobs/gone", old / "Phi-4-mini-instruct-q4_k_m-b.gguf");
    write_file(old / "mmproj-Phi-4-Q4_K_M.gguf", "projector");
    // The name has the right quantization but sits in another repository; the path expected next
    // shows that it is not chosen.
    write_file(
        snapshot("someone/Other-GGUF", "2222222222222222222222222222222222222222") / "Other-Q4_K_M.gguf",
        "x");
    EXPECT_EQ(_find_model_in_huggingface_cache(phi, environment),
              (old / "Phi-4-mini-instruct-Q4_K_M.gguf").string());

    // The Gemma 3 4B entry pins a name without Q4_K_M: found by that name.
    const settings::SummaryModelSpec gemma = settings::summary_model_by_name("gemma3:4b-it-q4_K_M");
    // The dereference relies on this entry having a pinned file name; an entry without one cannot
    // be used here.
    write_file(snapshot(gemma.gguf_repos[0], "3333333333333333333333333333333333333333") /
                   *gemma.manual_download_filename,
               "g");
    EXPECT_NE(_find_model_in_huggingface_cache(gemma, environment), std::nullopt);
}

// Gives each test its own fake hub, temporary folder and environment. Both environments point the
// hub cache at a folder that nothing here creates, so a model can come only from the llm folder, a
// local file or the fake hub.
class GgufDownload : public ::testing::Test {
protected:
    GgufDownload() {
        // The members are already constructed when this body runs, so the hub can tell its
        // endpoint here, before a test builds a backend.
        hub_environment_.set("HF_ENDPOINT", hub_.endpoint());
        hub_environment_.set("HF_HUB_CACHE", (root_ / "no-cache").string());
        environment_.set("HF_HUB_CACHE", (root_ / "no-cache").string());
        environment_.set("PATH", "/usr/bin:/bin");
    }

    // Each call makes a new service over the same llm folder, so two backends share what is on
    // disk but nothing held in memory. The optional path stands for the user's own file.
    std::unique_ptr<BuiltinGgufSummaryService> backend(std::optional<std::string> local_path = std::nullopt) {
        BuiltinModelOptions options = testing::test_model_options();
        // Only a pointer is handed over, so the backend must not outlive the fixture. The tests
        // keep to this by holding it in a local or a temporary.
        options.environment = &environment_;
        return std::make_unique<BuiltinGgufSummaryService>("cpu", std::nullopt, (root_ / "llm").string(),
                                                           local_path, "direct", "maximum", options);
    }

    tindrel::testing::HubEnvironment hub_environment_;
    FakeHub hub_;
    TempDir root_;
    core::MapEnvironment environment_;
};

TEST_F(GgufDownload, APinnedFileIsDownloadedOnceAndThenFoundAsChecked) {
    hub_.add_file({.repo_id = "Qwen/Qwen3-4B-GGUF",
                   .path = "Qwen3-4B-Q4_K_M.gguf",
                   .revision = QWEN3_4B_REVISION,
                   .generated_size = 3 * 1048576});
    const auto service = backend();
    std::vector<SummaryProgress> reports;
    service->ensure_model(QWEN3_4B, [&](const SummaryProgress& p) { reports.push_back(p); });
    // The folder is the model name with its colon replaced by an underscore.
    const fs::path file = root_ / "llm" / "qwen3_4b-instruct-2507-q4_K_M" / "Qwen3-4B-Q4_K_M.gguf";
    EXPECT_EQ(tindrel::testing::read_file(file), FakeHub::generated_content(3 * 1048576));
    // Must be an ASSERT, since back() on an empty vector is undefined.
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back().stage, "модель готова");
    EXPECT_EQ(reports.back().label, "Qwen3 4B");
    reports.clear();
    // The same service answers from the file it has already checked. A single report means that no
    // download ran, and its wording differs from that of the fresh backend below, which has to
    // look in the folder.
    service->ensure_model(QWEN3_4B, [&](const SummaryProgress& p) { reports.push_back(p); });
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].detail, "GGUF уже проверен: Qwen3-4B-Q4_K_M.gguf");
    // A fresh backend finds the download in the model folder.
    reports.clear();
    backend()->ensure_model(QWEN3_4B, [&](const SummaryProgress& p) { reports.push_back(p); });
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].detail, "GGUF уже скачан: Qwen3-4B-Q4_K_M.gguf");
    // The user's file comes before the folder: a wrong one fails even though a copy is there.
    EXPECT_EQ(error_text([&] { backend("/tmp/model.bin")->ensure_model(QWEN3_4B, {}); }),
              "Выбранный локальный файл AI-модели должен иметь расширение .gguf.");
    // The upper-case extension is accepted, and the single report calls the file external, so it
    // is used where it lies instead of being downloaded.
    const fs::path own = root_ / "own.GGUF";
    write_file(own, "mine");
    reports.clear();
    backend(own.string())->ensure_model(PHI4, [&](const SummaryProgress& p) { reports.push_back(p); });
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].detail, "Внешний GGUF: own.GGUF");
}

TEST_F(GgufDownload, TheCataloguePatternsChooseTheFileOfTheFirstRepositoryThatHasOne) {
    const settings::SummaryModelSpec phi = settings::summary_model_by_name(PHI4);
    // The first repository can be listed but offers no GGUF file, so the search has to go on to
    // the second. There the patterns pick Q4_K_M although Q8_0 was added first.
    hub_.add_file({.repo_id = phi.gguf_repos[0], .path = "README.md", .content = "readme"});
    hub_.add_file({.repo_id = phi.gguf_repos[1], .path = "Phi-4-mini-instruct-Q8_0.gguf", .content = "q8"});
    hub_.add_file({.repo_id = phi.gguf_repos[1], .path = "Phi-4-mini-instruct-Q4_K_M.gguf", .content = "q4"});
    const auto service = backend();
    // An empty callback is allowed; progress then goes unreported.
    service->ensure_model(PHI4, {});
    EXPECT_EQ(tindrel::testing::read_file(root_ / "llm" / phi.slug() / "Phi-4-mini-instruct-Q4_K_M.gguf"),
              "q4");
}

TEST_F(GgufDownload, AFailedDownloadSaysSoAndKeepsNothingBroken) {
    const settings::SummaryModelSpec phi = settings::summary_model_by_name(PHI4);
    // Each repository of the entry has to fail, since one working listing could still supply a
    // file.
    for (const auto& repo : phi.gguf_repos) hub_.fail_listing(repo, 500);
    EXPECT_EQ(
        error_text([&] { backend()->ensure_model(PHI4, {}); }),
        "Не удалось скачать GGUF через Xet или возобновляемый HTTP. Прогресс сохранён; можно повторить позже "
        "или выбрать внешний .gguf.");
    // A body that does not match its digest is refused too.
    hub_.add_file({.repo_id = "Qwen/Qwen3-4B-GGUF",
                   .path = "Qwen3-4B-Q4_K_M.gguf",
                   .revision = QWEN3_4B_REVISION,
                   .content = std::string(100000, 'm'),
                   .etag = FakeHub::sha256_hex(std::string(100000, 'm'))});
    // The etag above is the digest of the right content, while the hub now sends other bytes, so
    // the mismatch shows only once the body is compared with it.
    hub_.set_fault("Qwen/Qwen3-4B-GGUF", "Qwen3-4B-Q4_K_M.gguf", {.wrong_bytes = true});
    EXPECT_TRUE(
        error_text([&] { backend()->ensure_model(QWEN3_4B, {}); }).starts_with("Не удалось скачать GGUF"));
    // Only the final name is checked. A file under that name would be found by the folder lookup
    // on the next start and be taken for a finished model.
    EXPECT_FALSE(fs::exists(root_ / "llm" / "qwen3_4b-instruct-2507-q4_K_M" / "Qwen3-4B-Q4_K_M.gguf"));
}

TEST_F(GgufDownload, StopDuringTheDownloadKeepsTheProgressAndTheNextAttemptResumes) {
    constexpr std::int64_t SIZE = 40 * 1048576;
    constexpr std::int64_t STALL = 4 * 1048576;
    // The hub names a large file by its digest, which is what lets a later attempt trust the bytes
    // of an earlier one.
    hub_.add_file({.repo_id = "Qwen/Qwen3-4B-GGUF",
                   .path = "Qwen3-4B-Q4_K_M.gguf",
                   .revision = QWEN3_4B_REVISION,
                   .generated_size = SIZE,
                   .etag = FakeHub::generated_sha256_hex(SIZE),
                   .linked_etag = true});
    // Every range the download asks for stalls after its first bytes, so the Stop always finds the
    // download cut off mid-way, whichever ranges run at once.
    hub_.set_fault("Qwen/Qwen3-4B-GGUF", "Qwen3-4B-Q4_K_M.gguf", {.stall_after_bytes = STALL});
    // The number of bytes reported once each range has delivered its first 4 MiB: five ranges, for
    // example, would give 20 MiB. This needs each range, the last one included, to be at least 4
    // MiB long; a shorter one would keep the sum below the mark and the wait below would time out.
    const std::int64_t cut_off = acquisition::chunk_count(SIZE, acquisition::DEFAULT_CHUNK_SIZE) * STALL;
    const auto service = backend();
    // Declared before the future on purpose: the future's destructor waits for the task, so the
    // promise and the service are still alive while the task uses them.
    std::promise<void> moving;
    // std::launch::async forces a separate thread. A deferred task would not start before get(),
    // and the wait for the first bytes would run out.
    auto downloaded = std::async(std::launch::async, [&] {
        return error_text([&] {
            // The flag lives inside the lambda, which is why it is mutable. Reports go on after
            // the mark is reached, and a second set_value on the same promise would throw.
            service->ensure_model(QWEN3_4B, [&, once = false](const SummaryProgress& p) mutable {
                if (!once && p.completed_units >= cut_off) {
                    once = true;
                    moving.set_value();
                }
            });
        });
    });
    ASSERT_EQ(moving.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready)
        << "every range stalled with its first bytes reported";
    // Both limits below count from this moment: 200 ms for the call to return and 5 s for the
    // download thread to finish.
    const auto stopping = std::chrono::steady_clock::now();
    service->cancel_download();
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, std::chrono::milliseconds(200))
        << "the window never waits";
    // get() waits for the download thread, so the folder is inspected only after the download has
    // ended.
    EXPECT_EQ(downloaded.get(), "Загрузка AI-модели остановлена; прогресс сохранён.");
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, std::chrono::seconds(5));
    const fs::path folder = root_ / "llm" / "qwen3_4b-instruct-2507-q4_K_M";
    // Collected only for the failure message, to show which files were there instead of the
    // expected one.
    std::string listing;
    for (const auto& entry : fs::recursive_directory_iterator(root_ / "llm"))
        listing += entry.path().string() + "\n";
    EXPECT_TRUE(fs::exists(folder / "Qwen3-4B-Q4_K_M.gguf.part")) << listing;

    // The fault is cleared before the stalled responses are released, so that new requests are
    // served in full. The cancellation is then reset before the same service is asked again.
    hub_.clear_fault("Qwen/Qwen3-4B-GGUF", "Qwen3-4B-Q4_K_M.gguf");
    hub_.release_stalls();
    service->reset_cancellation();
    std::vector<SummaryProgress> reports;
    service->ensure_model(QWEN3_4B, [&](const SummaryProgress& p) { reports.push_back(p); });
    // The final name with the full 40 MiB shows that the download was completed; the content
    // itself is not compared here.
    EXPECT_EQ(fs::file_size(folder / "Qwen3-4B-Q4_K_M.gguf"), static_cast<std::uintmax_t>(SIZE));
    // Every byte that arrived before the Stop is taken up.
    const std::string resumed_from = "продолжено с " + core::format_bytes(cut_off);
    // Searches through the reports because it is not fixed which of them carries the note. The
    // detail is optional and is tested before it is read.
    const bool resumed = std::any_of(reports.begin(), reports.end(), [&](const SummaryProgress& p) {
        return p.detail && p.detail->find(resumed_from) != std::string::npos;
    });
    std::string seen;
    for (const SummaryProgress& p : reports) seen += p.stage + " · " + p.detail.value_or("") + "\n";
    EXPECT_TRUE(resumed) << "the next attempt took up the partial file (" << resumed_from
                         << "); its reports:\n"
                         << seen;
}

}  // namespace
}  // namespace tindrel::summaries
