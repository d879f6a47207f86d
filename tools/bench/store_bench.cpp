// Store benchmark: bulk inserts into one dialog, the dialog list over 5,000 dialogs, loading a
// 10,000-utterance dialog, and storing 4,000 results of one speaker with both kinds of
// voiceprint. Prints its figures; asserts nothing.
//
//   tindrel_store_bench [FOLDER]   (default: a fresh temporary folder, removed afterwards)

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "core/records.h"
#include "store/transcript_repository.h"
#include "sample_dialogs.h"

namespace {

using Clock = std::chrono::steady_clock;
using tindrel::core::TranscriptionResult;
using tindrel::store::TranscriptRepository;
using tindrel::bench::fill_dialog;
using tindrel::bench::sample_result;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// A unit-length vector of `dims` values near a speaker's direction, as a voiceprint model gives.
tindrel::core::Voiceprint voice_vector(std::mt19937& random, std::size_t dims) {
    std::normal_distribution<double> noise(0.0, 0.05);
    tindrel::core::Voiceprint vector(dims);
    double norm = 0.0;
    for (std::size_t i = 0; i < dims; ++i) {
        vector[i] = (i % 3 == 0 ? 0.2 : -0.1) + noise(random);
        norm += vector[i] * vector[i];
    }
    for (double& value : vector) value /= std::sqrt(norm);
    return vector;
}

// Results of one remote speaker (local cluster 1) with a hand-made and a neural voiceprint each.
std::vector<TranscriptionResult> speaker_results(int count, double start) {
    std::mt19937 random(7);
    std::vector<TranscriptionResult> results;
    for (int i = 0; i < count; ++i) {
        TranscriptionResult result = sample_result(start + i * 3.0, 2 * i + 1);
        result.local_cluster_id = 1;
        result.speaker_voiceprint = voice_vector(random, 64);
        result.clustering_voiceprint = voice_vector(random, 256);
        results.push_back(std::move(result));
    }
    return results;
}

struct Timing {
    double best = 0.0;
    double median = 0.0;
};

template <typename F>
Timing repeat(int times, F&& work) {
    std::vector<double> samples;
    for (int i = 0; i < times; ++i) {
        const auto start = Clock::now();
        work();
        samples.push_back(ms_since(start));
    }
    std::sort(samples.begin(), samples.end());
    return {samples.front(), samples[samples.size() / 2]};
}

}  // namespace

int main(int argc, char** argv) {
    std::filesystem::path folder;
    bool remove_after = false;
    if (argc > 1) {
        folder = argv[1];
    } else {
        std::string pattern = (std::filesystem::temp_directory_path() / "tindrel-bench-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) return 1;
        folder = pattern;
        remove_after = true;
    }
    const auto path = folder / "transcripts.sqlite3";
    std::filesystem::remove(path);
    std::printf("database: %s\n", path.string().c_str());
    {
        TranscriptRepository repo(path);

        // 1. 100,000 utterances into one dialog.
        const auto big = repo.create_dialog("Большой диалог").id;
        auto start = Clock::now();
        for (int i = 0; i < 1000; ++i) repo.insert(sample_result(1.0e9 + i * 3.0, i), big);
        const double single_ms = ms_since(start);
        std::printf("insert, one transaction each: 1,000 utterances in %.0f ms (%.2f ms each)\n", single_ms,
                    single_ms / 1000.0);
        start = Clock::now();
        fill_dialog(repo, big, 99000, 1.0e9 + 3000.0, 500);
        const double batch_ms = ms_since(start);
        std::printf(
            "insert_media_results, 500 per transaction: 99,000 utterances in %.0f ms (%.0f per second)\n",
            batch_ms, 99000.0 / (batch_ms / 1000.0));

        // 2. 5,000 dialogs in the list (one of them the 100,000-utterance dialog).
        start = Clock::now();
        for (int d = 1; d < 5000; ++d) {
            const auto id = repo.create_dialog("Созвон " + std::to_string(d)).id;
            fill_dialog(repo, id, 3, 1.1e9 + d * 100.0, 3);
        }
        std::printf("made 4,999 more dialogs of 3 utterances in %.0f ms\n", ms_since(start));
        std::size_t listed = 0;
        const Timing dialogs = repeat(10, [&] { listed = repo.list_dialogs().size(); });
        std::printf("list_dialogs over %zu dialogs: best %.1f ms, median %.1f ms\n", listed, dialogs.best,
                    dialogs.median);

        // 3. Loading a 10,000-utterance dialog.
        const auto ten = repo.create_dialog("10 000 реплик").id;
        fill_dialog(repo, ten, 10000, 1.2e9, 500);
        std::size_t loaded = 0;
        const Timing load = repeat(10, [&] { loaded = repo.list_utterances(ten).size(); });
        std::printf("list_utterances of a %zu-utterance dialog: best %.1f ms, median %.1f ms\n", loaded,
                    load.best, load.median);
        const Timing load_big = repeat(3, [&] { loaded = repo.list_utterances(big).size(); });
        std::printf("list_utterances of the %zu-utterance dialog: best %.1f ms, median %.1f ms\n", loaded,
                    load_big.best, load_big.median);

        // 4. 4,000 results of one speaker, each learned as that speaker's voiceprints: stored one
        //    by one with the speaker given (an import's turns), and as one clustered batch.
        const auto imported = repo.create_dialog("Импорт одного собеседника").id;
        const auto speaker = repo.create_speaker();
        const auto turns = speaker_results(4000, 1.3e9);
        start = Clock::now();
        for (const auto& turn : turns) repo.insert_assigned_result(turn, imported, speaker, false);
        const double assigned_ms = ms_since(start);
        std::printf("insert_assigned_result with a speaker: 4,000 results in %.0f ms (%.2f ms each)\n",
                    assigned_ms, assigned_ms / 4000.0);
        const auto batch_dialog = repo.create_dialog("Пачка одного собеседника").id;
        start = Clock::now();
        repo.insert_media_results(speaker_results(4000, 1.4e9), batch_dialog, true, true);
        std::printf("insert_media_results, one cluster of 4,000 results with repairs: %.0f ms\n",
                    ms_since(start));
        repo.close();
    }
    std::printf("database size: %.1f MiB\n",
                static_cast<double>(std::filesystem::file_size(path)) / 1048576.0);
    if (remove_after) std::filesystem::remove_all(folder);
    return 0;
}
