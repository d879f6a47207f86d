// The child program of tools/bench-export: each call does one thing in a fresh process, so that
// its time and peak memory belong to that one export.
//
//   tindrel_export_bench store --data-dir DIR --utterances N
//       stores a dialog of N utterances and one summary version of it through the store;
//       prints {"dialog_id": ID, "summary_id": ID}
//   tindrel_export_bench lines --data-dir DIR (--dialog-id ID | --summary-id ID) --out FILE
//       writes what an export must hold, one line each: the chat's lines as exported, or the
//       summary's title, metadata lines and text lines; prints {"lines": N, "title": T}
//   tindrel_export_bench export --data-dir DIR (--dialog-id ID | --summary-id ID) --format F
//                               --exported-at SECONDS --out DIR
//       reads the dialog (or summary version) from the store and exports it in one format;
//       prints {"format", "path", "read_s", "export_s", "rss_mb"}

#include <QGuiApplication>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_main.h"
#include "core/records.h"
#include "exports/chat_export.h"
#include "exports/export_rows.h"
#include "exports/summary_export.h"
#include "sample_dialogs.h"
#include "store/transcript_repository.h"

namespace {

using namespace tindrel;
using Clock = std::chrono::steady_clock;

// read_options matches these options by name, so a new one has to be added in both places.
constexpr const char* USAGE =
    "usage: tindrel_export_bench store --data-dir DIR --utterances N\n"
    "       tindrel_export_bench lines --data-dir DIR (--dialog-id ID | --summary-id ID) --out FILE\n"
    "       tindrel_export_bench export --data-dir DIR (--dialog-id ID | --summary-id ID) --format F "
    "--exported-at SECONDS --out DIR";

// One set of fields serves all three commands. read_options insists only on the data folder and,
// outside store, on one id; a field whose option is not given keeps the default here.
struct Options {
    std::string command;
    std::filesystem::path data_dir;
    // Optional, so that an id not given differs from every number that can be given.
    std::optional<std::int64_t> dialog_id;
    std::optional<std::int64_t> summary_id;
    int utterances = 10000;
    std::string format;
    double exported_at = 0.0;
    std::filesystem::path out;
};

// The whole text has to be the number. std::stoll stops at the first character it cannot use, so
// for "12x" it returns 12 with used at 2, the size is 3, and the call falls through to the throw.
// Empty text and numbers out of range make std::stoll throw, which ends in the same UsageError. A
// leading minus sign is accepted.
std::int64_t whole_number(const std::string& option, const std::string& value) {
    try {
        std::size_t used = 0;
        const long long number = std::stoll(value, &used);
        if (used == value.size()) return number;
    } catch (const std::exception&) {
    }
    throw bench::UsageError(option + " needs a whole number, not " + value);
}

// The first word is taken as the command without a check, since main compares it only after the
// options have been read. The options may come in any order, and a repeated one overwrites its
// earlier value.
Options read_options(bench::CommandLine& line) {
    Options options;
    if (!line.more()) throw bench::UsageError("a command is needed");
    options.command = line.next();
    while (line.more()) {
        const std::string option(line.next());
        if (option == "--data-dir") {
            options.data_dir = line.value_of(option);
        } else if (option == "--dialog-id") {
            options.dialog_id = whole_number(option, line.value_of(option));
        } else if (option == "--summary-id") {
            options.summary_id = whole_number(option, line.value_of(option));
        } else if (option == "--utterances") {
            options.utterances = static_cast<int>(whole_number(option, line.value_of(option)));
        } else if (option == "--format") {
            options.format = line.value_of(option);
        } else if (option == "--exported-at") {
            options.exported_at = std::stod(line.value_of(option));
        } else if (option == "--out") {
            options.out = line.value_of(option);
        } else {
            throw bench::UsageError("unknown option " + option);
        }
    }
    if (options.data_dir.empty()) throw bench::UsageError("--data-dir is needed");
    // Equal has_value() results mean that neither id or both were given, and both cases are
    // refused. store is exempt because it creates its ids itself. read_source relies on this
    // check.
    if (options.command != "store" && options.dialog_id.has_value() == options.summary_id.has_value())
        throw bench::UsageError("one of --dialog-id and --summary-id is needed");
    return options;
}

// The steady clock never goes backwards, so a change of the system time during a run cannot
// distort the result.
double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// What one export reads from the store.
struct Source {
    // Filled for a summary version too, because its title and its export are made from the dialog
    // as well.
    core::DialogSummary dialog;
    std::vector<core::Utterance> utterances;           // a chat's
    // Whether this holds a value decides between chat and summary in expected_lines and
    // export_once. Empty utterances do not decide it: a chat may have none.
    std::optional<core::DialogSummaryResult> summary;  // or a summary version
};

// Searches the dialogs one by one. Summary versions are listed per dialog, so finding one by its
// id means asking each dialog in turn, and the dialog that owns it is returned along with it.
Source read_source(store::TranscriptRepository& repository, const Options& options) {
    for (const core::DialogSummary& dialog : repository.list_dialogs()) {
        if (options.dialog_id && dialog.id == *options.dialog_id) {
            return {dialog, repository.list_utterances(dialog.id), std::nullopt};
        }
        if (options.summary_id) {
            for (const core::DialogSummaryResult& summary : repository.list_dialog_summaries(dialog.id)) {
                // The utterances stay empty here, so reading a summary does not load the chat and
                // read_s does not include it.
                if (summary.id == *options.summary_id) return {dialog, {}, summary};
            }
        }
    }
    // Reading summary_id without a check is valid only because read_options made sure that one of
    // the two ids is set.
    throw std::runtime_error(options.dialog_id ? "no dialog " + std::to_string(*options.dialog_id)
                                               : "no summary version " + std::to_string(*options.summary_id));
}

std::vector<std::string> expected_lines(const Source& source) {
    std::vector<std::string> lines;
    if (!source.summary) {
        // Default settings, as in export_once, which changes only the format, so both work from
        // the same choices.
        const settings::ChatExportSettings settings;
        for (const core::Utterance& utterance : source.utterances)
            lines.push_back(exports::format_export_row(utterance, settings).line());
        return lines;
    }
    lines.push_back(exports::summary_export_title(source.dialog));
    for (const std::string& line : exports::summary_export_metadata(*source.summary)) lines.push_back(line);
    std::string text = source.summary->summary_text;
    std::size_t start = 0;
    // The comparison is <= so that the piece after a final newline counts as well. For "a\n" (size
    // 2) the first pass adds "a" and moves start to 2, the second adds an empty line and moves
    // start to 3, which ends the loop. An empty text gives one empty line.
    while (start <= text.size()) {
        // Without another newline find returns npos, the largest value, and min turns it into the
        // end of the text.
        const std::size_t end = std::min(text.find('\n', start), text.size());
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// A summary as the engine renders it: the six headings, each with a run of facts.
std::string sample_summary_text() {
    // Six sections of one heading and 40 items, with five blank lines between them, make 251
    // lines. The text ends with a newline, so expected_lines splits it into 252, the last one
    // empty.
    std::string text;
    const char* headings[] = {"## Кратко", "## Основные темы",    "## Решения",
                              "## Задачи", "## Открытые вопросы", "## Риски/важные замечания"};
    for (const char* heading : headings) {
        // Each item already ends its line, so the extra newline leaves a blank line before every
        // heading but the first.
        text += std::string(text.empty() ? "" : "\n") + heading + "\n";
        for (int i = 1; i <= 40; ++i) {
            // The angle brackets and quotes are special characters in markup such as XML, so a
            // format built on it has to escape them. The number in brackets runs from 7 to 280 in
            // each section.
            text += "- Пункт " + std::to_string(i) +
                    ": обсуждали сроки поставки, цену <договора> и \"финальную\" версию сметы [" +
                    std::to_string(i * 7) + "]\n";
        }
    }
    return text;
}

int store_dialog(const Options& options) {
    // Has to come first, since SQLite creates a missing database file but not its folder.
    std::filesystem::create_directories(options.data_dir);
    store::TranscriptRepository repository(options.data_dir / "transcripts.sqlite3");
    // Only this command calls initialize. The other two open the same file without it, so they
    // count on an earlier store run in that folder.
    repository.initialize();
    const std::int64_t id = repository.create_dialog("Созвон с заказчиком: итоги квартала").id;
    bench::fill_dialog(repository, id, options.utterances, 1709642096.0, 500);
    const auto summary = repository.insert_dialog_summary(
        id, "bench", "Бенчмарк", "v1", sample_summary_text(), options.utterances, 1709650000.0, 1709650030.0);
    // These are the ids that later lines and export calls take as --dialog-id or --summary-id.
    std::cout << nlohmann::json{{"dialog_id", id}, {"summary_id", summary.id}}.dump() << '\n';
    return 0;
}

int write_lines(const Options& options) {
    store::TranscriptRepository repository(options.data_dir / "transcripts.sqlite3");
    const Source source = read_source(repository, options);
    const std::vector<std::string> lines = expected_lines(source);
    // Binary mode keeps each '\n' as one byte on every platform.
    std::ofstream out(options.out, std::ios::binary);
    for (const std::string& line : lines) out << line << '\n';
    // Flushing before the test brings out write errors that would otherwise stay hidden in the
    // buffer. A file that could not be opened fails here too, so the JSON line is printed only
    // after a complete write.
    if (!out.flush()) throw std::runtime_error("cannot write " + options.out.string());
    // The title is the dialog's own, also for a summary, whose first written line comes from
    // summary_export_title instead.
    std::cout << nlohmann::json{{"lines", lines.size()}, {"title", source.dialog.title}}.dump() << '\n';
    return 0;
}

int export_once(const Options& options, int argc, char** argv) {
    // Has to be set before the application object is built, because Qt chooses its platform plugin
    // there. The offscreen plugin needs no display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // Built before the first clock reading, so Qt's start-up is in neither time, though its memory
    // still counts towards the peak. It lives until the function returns and so outlasts the
    // exporters.
    const QGuiApplication application(argc, argv);
    const auto read_start = Clock::now();
    // Opening the database falls inside read_s, together with the search for the dialog or
    // summary.
    store::TranscriptRepository repository(options.data_dir / "transcripts.sqlite3");
    const Source source = read_source(repository, options);
    const double read_s = seconds_since(read_start);

    const auto export_start = Clock::now();
    std::filesystem::path path;
    if (source.summary) {
        settings::SummaryExportSettings settings;
        settings.export_format = options.format;
        path = exports::SummaryExporter().export_summary(source.dialog, *source.summary, settings,
                                                         options.out, options.exported_at);
    } else {
        settings::ChatExportSettings settings;
        settings.export_format = options.format;
        path = exports::ChatExporter().export_dialog(source.dialog, source.utterances, settings, options.out,
                                                     options.exported_at);
    }
    // Taken before the JSON is built, so that printing adds nothing to the export's time.
    const double export_s = seconds_since(export_start);
    std::cout << nlohmann::json{{"format", options.format},
                                {"path", path.string()},
                                {"read_s", read_s},
                                {"export_s", export_s},
                                {"rss_mb", bench::peak_rss_mb()}}
                     .dump()
              << '\n';
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Parsing happens inside the callback, so its UsageError passes through bench_main just like
    // one thrown by a command.
    return bench::bench_main("tindrel_export_bench", USAGE, [&] {
        bench::CommandLine line(argc, argv);
        const Options options = read_options(line);
        if (options.command == "store") return store_dialog(options);
        if (options.command == "lines") return write_lines(options);
        if (options.command == "export") return export_once(options, argc, argv);
        // Reached only once the options have passed their checks, so an unknown command without an
        // id is reported as a missing id instead.
        throw bench::UsageError("unknown command " + options.command);
    });
}
