/*
 * Fills a real store with the lines of one dialog and reads exported files back through outside
 * programs. Constructing a StoredDialog creates the database and the dialog; lines and summaries
 * then go in under that dialog's id and come back as the records an exporter takes. The readers
 * share one launcher that throws when a program fails, and they turn its output into JSON, fields
 * or font rows. Running them needs python3, pdftotext, pdfinfo and pdffonts.
 */
#include "export_test_support.h"

#include <memory>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "core/child_process.h"
#include "support/files.h"

namespace tindrel::testing {

namespace {

std::string run_reader(std::vector<std::string> argv) {
    // Copied before argv is moved away, because the error message below still needs the name.
    const std::string program = argv.front();
    core::SpawnOptions spawn;
    spawn.argv = std::move(argv);
    core::RunOptions run;
    run.timeout = std::chrono::seconds(120);
    const auto result = core::run_process(std::move(spawn), run);
    // The exception carries the program's stderr, so a failing test shows the reader's own
    // complaint.
    if (!result.status.success())
        throw std::runtime_error(program + " failed (" + result.status.describe() +
                                 "): " + result.stderr_text);
    return result.stdout_text;
}

}  // namespace

// Members are built in declaration order: the zone, the folder, then the repository, whose path
// needs the folder. Destruction runs the other way, so the repository goes before the folder that
// holds its file.
StoredDialog::StoredDialog(std::string_view title) : repository_(folder_ / "transcripts.sqlite3") {
    repository_.initialize();
    dialog_id_ = repository_.create_dialog(title).id;
}

void StoredDialog::add(core::Source source, double started_at, std::string_view text,
                       std::optional<std::string> speaker_name) {
    core::TranscriptionResult result;
    result.source = source;
    result.started_at = started_at;
    result.ended_at = started_at + 2.0;
    result.recognized_at = started_at + 3.0;
    result.language = "ru";
    result.text = std::string(text);
    // Stays empty for a line without a name, which is then stored with no speaker.
    std::optional<std::int64_t> speaker;
    if (speaker_name) {
        // speakers_ maps each name to its id, so two lines by "Анна" share one speaker. A name not
        // met before takes two steps, as create_speaker gets no name and rename_speaker supplies
        // it.
        auto found = speakers_.find(*speaker_name);
        if (found == speakers_.end()) {
            const std::int64_t id = repository_.create_speaker();
            repository_.rename_speaker(id, *speaker_name);
            found = speakers_.emplace(*speaker_name, id).first;
        }
        speaker = found->second;
    }
    // Without the store's repairs, which would give a nameless remote line the dialog's one speaker.
    repository_.insert_assigned_result(result, dialog_id_, speaker, false);
}

core::DialogSummaryResult StoredDialog::add_summary(std::string_view text, std::string_view model_label,
                                                    std::int64_t source_count, double completed_at) {
    // The summary counts as begun 30 seconds before completed_at. The source_count is passed on as
    // given, whatever the number of lines stored.
    return repository_.insert_dialog_summary(dialog_id_, "qwen3:4b-instruct-2507-q4_K_M", model_label, "v1",
                                             text, source_count, completed_at - 30.0, completed_at);
}

// Reads the list afresh on each call, so the summary reflects what has been stored up to then;
// keep no old copy across an add.
core::DialogSummary StoredDialog::dialog() {
    for (const auto& dialog : repository_.list_dialogs()) {
        if (dialog.id == dialog_id_) return dialog;
    }
    throw std::logic_error("the dialog is gone");
}

std::vector<core::Utterance> StoredDialog::utterances() {
    return repository_.list_utterances(dialog_id_);
}

nlohmann::json read_export(std::string_view reader, const std::filesystem::path& path) {
    const std::string script = std::string(TINDREL_TEST_SOURCE_DIR) + "/exports/read_export.py";
    // Output that is not valid JSON makes parse throw, so a broken reader fails the test instead
    // of giving an empty value.
    return nlohmann::json::parse(run_reader({"python3", script, std::string(reader), path.string()}));
}

bool reads_back_completely(std::string_view export_format, const std::filesystem::path& path,
                           const std::vector<std::string>& lines) {
    // Appends to the full path, so chat.pdf gets chat.pdf.expected beside it and the export itself
    // is not touched.
    const std::filesystem::path expected = path.string() + ".expected";
    std::string text;
    for (const auto& line : lines) text += line + "\n";
    write_file(expected, text);
    const std::string script = std::string(TINDREL_TEST_SOURCE_DIR) + "/exports/read_export.py";
    const auto result = nlohmann::json::parse(run_reader(
        {"python3", script, "complete", std::string(export_format), path.string(), expected.string()}));
    // Removed so that later listings of the folder show the exports alone.
    std::filesystem::remove(expected);
    return result.at("complete").get<bool>();
}

std::string pdf_text(const std::filesystem::path& path) {
    // The final "-" sends the text to stdout, where run_reader collects it; the encoding is fixed
    // so that Cyrillic does not depend on the locale.
    return run_reader({"pdftotext", "-enc", "UTF-8", path.string(), "-"});
}

std::map<std::string, std::string> pdf_info(const std::filesystem::path& path) {
    std::map<std::string, std::string> fields;
    std::istringstream lines(run_reader({"pdfinfo", path.string()}));
    for (std::string line; std::getline(lines, line);) {
        // Splits at the first colon only, so a value with colons of its own, such as a time of
        // day, stays whole.
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        // Values are padded with blanks to line up; a field with nothing but blanks becomes an
        // empty string.
        const auto value = line.find_first_not_of(' ', colon + 1);
        fields[line.substr(0, colon)] = value == std::string::npos ? "" : line.substr(value);
    }
    return fields;
}

std::vector<PdfFont> pdf_fonts(const std::filesystem::path& path) {
    // name  type  encoding  emb  sub  uni  object ID: the table after two header lines.
    std::vector<PdfFont> fonts;
    std::istringstream lines(run_reader({"pdffonts", path.string()}));
    std::string line;
    std::getline(lines, line);
    std::getline(lines, line);
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::vector<std::string> cells;
        // A type such as "CID TrueType" splits into two cells, which shifts the columns counted
        // from the front. That is why the embedded flag is counted from the end: of nine cells it
        // is cell 4.
        for (std::string word; words >> word;) cells.push_back(word);
        if (cells.size() < 7) continue;
        std::string name = cells.front();
        // A subset prefix is six letters and a plus, so just a plus at index 6 is cut:
        // "ABCDEF+Sans" becomes "Sans", and a plus elsewhere stays part of the name.
        if (const auto plus = name.find('+'); plus == 6) name = name.substr(7);
        // The "emb" column is the fifth from the end (emb, sub, uni, object, ID).
        fonts.push_back({name, cells[cells.size() - 5] == "yes"});
    }
    return fonts;
}

std::vector<std::string> files_in(const std::filesystem::path& folder) {
    if (!std::filesystem::exists(folder)) return {};
    return names_in(folder);
}

}  // namespace tindrel::testing
