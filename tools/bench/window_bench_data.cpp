// Makes the data directory of the window benchmark: 5,000 dialogs of three utterances and one
// dialog of 10,000, written through the store, and prints the long dialog's id. With
// --long-utterances the most recently active dialog, which the window opens at its start, ends
// in 20 utterances of 100,000 characters each (the longest text an edit may give a line).
//   tindrel_window_bench_data DATA_DIR [--long-utterances]
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

#include "bench_main.h"
#include "sample_dialogs.h"
#include "store/transcript_repository.h"

namespace {

constexpr int SHORT_DIALOGS = 5000;
constexpr int LONG_DIALOG_UTTERANCES = 10000;
constexpr std::size_t BATCH = 500;
constexpr int LONG_TEXT_DIALOG_UTTERANCES = 40;
constexpr int LONG_TEXTS = 20;
constexpr std::size_t LONG_TEXT_CHARACTERS = 100000;
constexpr const char* USAGE = "usage: tindrel_window_bench_data DATA_DIR [--long-utterances]";

// Lines of one to four lines of text, so that bubbles of different heights alternate.
void vary_length(tindrel::core::TranscriptionResult& result, int index) {
    for (int extra = 0; extra < index % 4; ++extra) {
        result.text += " Нужно ещё раз проверить объёмы, цены и порядок приёмки на складе заказчика.";
    }
}

// Words of a real call, repeated to exactly `characters` characters (Cyrillic ones included).
std::string long_text(std::size_t characters) {
    const std::u32string words =
        U"Нужно ещё раз проверить объёмы, цены и порядок приёмки на складе заказчика. ";
    std::u32string text;
    while (text.size() < characters) text += words;
    text.resize(characters);
    std::string utf8;
    for (const char32_t c : text) {
        if (c < 0x80) {
            utf8 += static_cast<char>(c);
        } else {  // every letter here lies below U+0800
            utf8 += static_cast<char>(0xC0 | (c >> 6));
            utf8 += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return utf8;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace tindrel::bench;
    return bench_main("tindrel_window_bench_data", USAGE, [&] {
        const bool long_utterances = argc == 3 && std::string_view(argv[2]) == "--long-utterances";
        if (argc != 2 && !long_utterances) throw UsageError("one data directory is needed");
        tindrel::store::TranscriptRepository repo(std::filesystem::path(argv[1]) / "transcripts.sqlite3");
        const double base = 1.7e9;
        const std::int64_t long_dialog = repo.create_dialog("10 000 реплик").id;
        fill_dialog(repo, long_dialog, LONG_DIALOG_UTTERANCES, base, BATCH, vary_length);
        for (int d = 1; d <= SHORT_DIALOGS; ++d) {
            const std::int64_t id = repo.create_dialog("Созвон " + std::to_string(d)).id;
            fill_dialog(repo, id, 3, base + 100000.0 + d * 20.0, BATCH);
        }
        if (long_utterances) {
            const std::string text = long_text(LONG_TEXT_CHARACTERS);
            const std::int64_t id = repo.create_dialog("20 реплик по 100 000 символов").id;
            fill_dialog(repo, id, LONG_TEXT_DIALOG_UTTERANCES, base + 300000.0, BATCH,
                        [&](tindrel::core::TranscriptionResult& result, int index) {
                            if (index >= LONG_TEXT_DIALOG_UTTERANCES - LONG_TEXTS) result.text = text;
                        });
        }
        std::printf("%lld\n", static_cast<long long>(long_dialog));
        return 0;
    });
}
