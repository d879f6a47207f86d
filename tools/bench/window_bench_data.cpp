// Makes the data directory of the window benchmark: 5,000 dialogs of three utterances and one
// dialog of 10,000, written through the store, and prints the long dialog's id.
//   tindrel_window_bench_data DATA_DIR
#include <cstdio>
#include <filesystem>
#include <string>

#include "bench_main.h"
#include "sample_dialogs.h"
#include "store/transcript_repository.h"

namespace {

constexpr int SHORT_DIALOGS = 5000;
constexpr int LONG_DIALOG_UTTERANCES = 10000;
constexpr std::size_t BATCH = 500;

// Lines of one to four lines of text, so that bubbles of different heights alternate.
void vary_length(tindrel::core::TranscriptionResult& result, int index) {
    for (int extra = 0; extra < index % 4; ++extra) {
        result.text += " Нужно ещё раз проверить объёмы, цены и порядок приёмки на складе заказчика.";
    }
}

}  // namespace

int main(int argc, char** argv) {
    using namespace tindrel::bench;
    return bench_main("tindrel_window_bench_data", "usage: tindrel_window_bench_data DATA_DIR", [&] {
        if (argc != 2) throw UsageError("one data directory is needed");
        tindrel::store::TranscriptRepository repo(std::filesystem::path(argv[1]) / "transcripts.sqlite3");
        const double base = 1.7e9;
        const std::int64_t long_dialog = repo.create_dialog("10 000 реплик").id;
        fill_dialog(repo, long_dialog, LONG_DIALOG_UTTERANCES, base, BATCH, vary_length);
        for (int d = 1; d <= SHORT_DIALOGS; ++d) {
            const std::int64_t id = repo.create_dialog("Созвон " + std::to_string(d)).id;
            fill_dialog(repo, id, 3, base + 100000.0 + d * 20.0, BATCH);
        }
        std::printf("%lld\n", static_cast<long long>(long_dialog));
        return 0;
    });
}
