/*
 * Turns one dialog into the content of one file. The exporter first formats the utterances into
 * rows with the normalised settings, then hands those rows to the builder of the chosen format and
 * writes the result in a single call. The txt, md, html, pdf and docx builders take each row as
 * its joined line, while csv keeps the parts in separate fields. The builders hold no state; the
 * PDF font list is the only data an exporter keeps between calls.
 */
#include "exports/chat_export.h"

#include "core/text.h"
#include "exports/export_rows.h"
#include "exports/internal/docx_package.h"
#include "exports/internal/export_file.h"
#include "exports/internal/pdf_document.h"
#include "exports/internal/text_markup.h"

namespace tindrel::exports {

namespace {

using internal::TEXT_LINE_END;

// Ends each row with a line end, the last one too, so no rows give an empty text. The Markdown
// builder reuses it for the part below its heading.
std::string txt_content(const std::vector<ExportRow>& rows) {
    std::string out;
    for (const ExportRow& row : rows) {
        out += row.line();
        out += TEXT_LINE_END;
    }
    return out;
}

std::string md_content(std::string_view title, const std::vector<ExportRow>& rows) {
    std::string out = "# ";
    out += title;
    out += TEXT_LINE_END;
    // The second line end leaves a blank line between the heading and the rows.
    out += TEXT_LINE_END;
    out += txt_content(rows);
    return out;
}

std::string html_content(std::string_view title, const std::vector<ExportRow>& rows) {
    // Escaped once and used twice, in the page title and in the heading.
    const std::string escaped_title = internal::html_escape(title);
    std::string out = "<!doctype html>";
    out += TEXT_LINE_END;
    out += R"(<html lang="ru"><head><meta charset="utf-8"><title>)" + escaped_title +
           "</title></head><body><h1>" + escaped_title + "</h1>";
    out += TEXT_LINE_END;
    // One paragraph per line; with no rows the block is one empty line.
    for (std::size_t i = 0; i < rows.size(); ++i) {
        // The separator goes before each paragraph except the first; the line end after the loop
        // closes the last one.
        if (i > 0) out += TEXT_LINE_END;
        out += "<p>" + internal::html_escape(rows[i].line()) + "</p>";
    }
    out += TEXT_LINE_END;
    out += "</body></html>";
    out += TEXT_LINE_END;
    return out;
}

// "datetime" only when some row has a time, "speaker" only when some row has a speaker, "text"
// always.
struct CsvColumns {
    bool datetime = false;
    bool speaker = false;
};

CsvColumns csv_columns(const std::vector<ExportRow>& rows) {
    CsvColumns columns;
    for (const ExportRow& row : rows) {
        // One row with a time is enough to keep the column; rows without a time then get an empty
        // field, so the fields stay aligned.
        columns.datetime = columns.datetime || !row.timestamp.empty();
        columns.speaker = columns.speaker || !row.speaker.empty();
    }
    return columns;
}

std::string csv_content(const std::vector<ExportRow>& rows) {
    const CsvColumns columns = csv_columns(rows);
    // The header and the rows pass through the same column choice, so their field counts always
    // match. With speakers but no times, the header becomes speaker and text, and each row leaves
    // out its timestamp in the same way.
    const auto record = [&](std::string_view datetime, std::string_view speaker, std::string_view text) {
        std::vector<std::string_view> fields;
        if (columns.datetime) fields.push_back(datetime);
        if (columns.speaker) fields.push_back(speaker);
        fields.push_back(text);
        return internal::csv_record(fields);
    };
    std::string out = record("datetime", "speaker", "text");
    for (const ExportRow& row : rows) out += record(row.timestamp, row.speaker, row.text);
    return out;
}

internal::PdfStory pdf_story(std::string_view title, const std::vector<ExportRow>& rows) {
    internal::PdfStory story;
    story.add_title(title, 16.0, 20.0);
    story.add_space(12.0);
    for (const ExportRow& row : rows) story.add_body(row.line(), 10.0, 14.0);
    return story;
}

internal::DocxContent docx_content(std::string_view title, const std::vector<ExportRow>& rows) {
    internal::DocxContent content{std::string(title), {}};
    content.paragraphs.reserve(rows.size());
    for (const ExportRow& row : rows) content.paragraphs.push_back(row.line());
    return content;
}

}  // namespace

ChatExporter::ChatExporter(PdfFontFiles pdf_fonts) : pdf_fonts_(std::move(pdf_fonts)) {}

std::filesystem::path ChatExporter::export_dialog(const core::DialogSummary& dialog,
                                                  const std::vector<core::Utterance>& utterances,
                                                  const settings::ChatExportSettings& settings,
                                                  const std::filesystem::path& output_dir,
                                                  std::optional<double> exported_at) const {
    std::filesystem::create_directories(output_dir);
    // Normalised before the first row is built, because the time format, the speaker mode and the
    // file format are all read from this copy.
    const settings::ChatExportSettings normalized = settings.normalized();
    std::vector<ExportRow> rows;
    rows.reserve(utterances.size());
    for (const core::Utterance& utterance : utterances)
        rows.push_back(format_export_row(utterance, normalized));
    const std::string title = core::repair_utf8(dialog.title);
    const std::string& format = normalized.export_format;

    auto file = internal::ExportFile::create(output_dir, {dialog.title, "", format, exported_at});
    if (format == "md") {
        file.write(md_content(title, rows));
    } else if (format == "html") {
        file.write(html_content(title, rows));
    } else if (format == "csv") {
        file.write(csv_content(rows));
    } else if (format == "pdf") {
        file.write(internal::pdf_bytes(pdf_story(title, rows), title, pdf_fonts_));
    } else if (format == "docx") {
        file.write(internal::docx_package(docx_content(title, rows)));
    } else {
        // Takes txt, and would take any id not matched above.
        file.write(txt_content(rows));
    }
    return file.finish();
}

}  // namespace tindrel::exports
