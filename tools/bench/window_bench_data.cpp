// Makes the data directory of the window benchmark: 5,000 dialogs of three utterances and one
// dialog of 10,000, written through the store, and prints the long dialog's id.
//   tindrel_window_bench_data DATA_DIR
#include <cstdio>
#include <string>
#include <vector>

#include "bench_main.h"
#include "core/records.h"
#include "store/transcript_repository.h"

namespace {

constexpr int SHORT_DIALOGS = 5000;
constexpr int LONG_DIALOG_UTTERANCES = 10000;
constexpr std::size_t BATCH = 500;

tindrel::core::TranscriptionResult utterance(double at, int index) {
    tindrel::core::TranscriptionResult result;
    result.source = index % 3 == 0 ? tindrel::core::Source::self : tindrel::core::Source::remote;
    result.started_at = at;
    result.ended_at = at + 2.5;
    result.recognized_at = at + 3.0;
    result.language = "ru";
    result.language_probability = 0.97;
    // Lines of different lengths, so that bubbles of one, two and three lines alternate.
    result.text = "Реплика " + std::to_string(index) + ": обсуждаем сроки поставки и договор.";
    for (int extra = 0; extra < index % 4; ++extra) {
        result.text += " Нужно ещё раз проверить объёмы, цены и порядок приёмки на складе заказчика.";
    }
    return result;
}

void fill(tindrel::store::TranscriptRepository& repo, std::int64_t dialog_id, int count, double start) {
    std::vector<tindrel::core::TranscriptionResult> results;
    for (int i = 0; i < count; ++i) {
        results.push_back(utterance(start + i * 4.0, i));
        if (results.size() == BATCH || i + 1 == count) {
            repo.insert_media_results(results, dialog_id, false, false);
            results.clear();
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    return tindrel::bench::bench_main("tindrel_window_bench_data", "usage: tindrel_window_bench_data DATA_DIR", [&] {
        if (argc != 2) throw tindrel::bench::UsageError("one data directory is needed");
        tindrel::store::TranscriptRepository repo(std::filesystem::path(argv[1]) / "transcripts.sqlite3");
        const double base = 1.7e9;
        const std::int64_t long_dialog = repo.create_dialog("10 000 реплик").id;
        fill(repo, long_dialog, LONG_DIALOG_UTTERANCES, base);
        for (int d = 1; d <= SHORT_DIALOGS; ++d) {
            const std::int64_t id = repo.create_dialog("Созвон " + std::to_string(d)).id;
            fill(repo, id, 3, base + 100000.0 + d * 20.0);
        }
        std::printf("%lld\n", static_cast<long long>(long_dialog));
        return 0;
    });
}
