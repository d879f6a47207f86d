/*
 * Turns one stored summary into one export file. The export method checks its input, creates the
 * file, gathers the title, the metadata lines and the text in a SummaryDocument and passes that to
 * the builder of the chosen format. Each builder works in memory and touches no file; the result
 * goes out in a single write, and finishing the file yields the path. The separate path function
 * creates and finishes a file in the same way but writes no content.
 */
#include "exports/summary_export.h"

#include <stdexcept>

#include "core/local_time.h"
#include "core/text.h"
#include "exports/export_formats.h"
#include "exports/internal/docx_package.h"
#include "exports/internal/export_file.h"
#include "exports/internal/pdf_document.h"
#include "exports/internal/text_markup.h"

namespace tindrel::exports {

namespace {

using internal::TEXT_LINE_END;
using Metadata = std::array<std::string, 3>;

// The title of the summary's file name keeps this when a long name is cut.
const std::string FILE_NAME_SUFFIX = "_" + std::string(SUMMARY_EXPORT_TITLE);

// The longest line of the PDF's preformatted block, in characters.
constexpr std::size_t PDF_MAX_LINE_CHARACTERS = 100;

// What the builders share. By the time it is filled the text is stripped, repaired and known not
// to be empty, and the title and metadata are repaired too, so the builders check none of this
// again.
struct SummaryDocument {
    std::string title;
    Metadata metadata;
    std::string text;
};

// The blank line after the metadata marks where the summary begins. Only the line ends added here
// are the platform's; those inside the summary text stay as they are.
std::string txt_content(const SummaryDocument& document) {
    std::string out = document.title;
    out += TEXT_LINE_END;
    for (const std::string& line : document.metadata) {
        out += line;
        out += TEXT_LINE_END;
    }
    out += TEXT_LINE_END;
    out += document.text;
    out += TEXT_LINE_END;
    return out;
}

// The title becomes a heading, the metadata a bullet list, and a rule parts them from the summary.
// Nothing is escaped, so Markdown in the summary keeps its effect when the file is rendered.
std::string md_content(const SummaryDocument& document) {
    std::string out = "# " + document.title;
    out += TEXT_LINE_END;
    out += TEXT_LINE_END;
    for (const std::string& line : document.metadata) {
        out += "- " + line;
        out += TEXT_LINE_END;
    }
    out += TEXT_LINE_END;
    out += "---";
    out += TEXT_LINE_END;
    out += TEXT_LINE_END;
    out += document.text;
    out += TEXT_LINE_END;
    return out;
}

// The title, the metadata and the text each pass through html_escape before they are joined with
// the tags; a new piece of data needs the same, or a "<" in it would be read as markup. The title
// is escaped once and used twice.
std::string html_content(const SummaryDocument& document) {
    const std::string title = internal::html_escape(document.title);
    std::string out = "<!doctype html>";
    out += TEXT_LINE_END;
    // The style pre-wrap keeps the line breaks of the summary but lets long lines wrap, and the
    // inherited font replaces the fixed-width one that browsers give a pre element.
    out += R"(<html lang="ru"><head><meta charset="utf-8"><title>)" + title +
           "</title><style>.summary{white-space:pre-wrap;font:inherit}</style></head><body><h1>" + title +
           "</h1><ul>";
    // Line ends go between the items only: three items get two.
    for (std::size_t i = 0; i < document.metadata.size(); ++i) {
        if (i > 0) out += TEXT_LINE_END;
        out += "<li>" + internal::html_escape(document.metadata[i]) + "</li>";
    }
    // HTML parsers drop a line break that directly follows the opening pre tag. The text has been
    // stripped beforehand, so it has none there to lose.
    out += R"(</ul><pre class="summary">)" + internal::html_escape(document.text) + "</pre></body></html>";
    out += TEXT_LINE_END;
    return out;
}

// One column with a header record and one data record; the title and metadata are left out. A
// summary of several lines stays a single field, because csv_record quotes a field that holds line
// breaks.
std::string csv_content(const SummaryDocument& document) {
    return internal::csv_record({"summary"}) + internal::csv_record({document.text});
}

// The story is laid out in the order of the calls: title, metadata lines, then the summary as one
// preformatted block whose lines are limited to PDF_MAX_LINE_CHARACTERS.
internal::PdfStory pdf_story(const SummaryDocument& document) {
    internal::PdfStory story;
    story.add_title(document.title, 16.0, 20.0);
    story.add_space(8.0);
    for (const std::string& line : document.metadata) story.add_body(line, 9.0, 12.0);
    story.add_space(14.0);
    story.add_preformatted(document.text, 10.0, 14.0, PDF_MAX_LINE_CHARACTERS);
    return story;
}

internal::DocxContent docx_content(const SummaryDocument& document) {
    internal::DocxContent content{document.title, {document.metadata.begin(), document.metadata.end()}};
    // An empty paragraph stands between what comes before and the summary's lines.
    content.paragraphs.emplace_back();
    // Each line becomes a paragraph of its own, empty ones included, so "a\n\nb" gives three
    // paragraphs and the blank line survives.
    for (const std::string_view line : internal::split_lines(document.text))
        content.paragraphs.emplace_back(line);
    return content;
}

}  // namespace

// The dialog title is used as stored; export_summary repairs the joined result.
std::string summary_export_title(const core::DialogSummary& dialog) {
    return dialog.title + " — " + std::string(SUMMARY_EXPORT_TITLE);
}

std::filesystem::path summary_export_file_path(const std::filesystem::path& output_dir,
                                               std::string_view dialog_title, std::string_view export_format,
                                               std::optional<double> exported_at) {
    // The format is checked before anything is created, so an unsupported one leaves no file
    // behind.
    if (!is_export_format(export_format))
        throw std::invalid_argument("Unsupported summary export format: " + std::string(export_format));
    return internal::ExportFile::create(output_dir,
                                        {dialog_title, FILE_NAME_SUFFIX, export_format, exported_at})
        .finish();
}

// The builders print these lines in this order. The model label is taken as stored, and
// export_summary repairs every line afterwards.
Metadata summary_export_metadata(const core::DialogSummaryResult& summary) {
    return {
        "Версия: #" + std::to_string(summary.id) + " · " +
            core::local_time_text(summary.completed_at, "%d.%m.%Y %H:%M"),
        "Модель: " + summary.model_label,
        "Исходных фраз: " + std::to_string(summary.source_utterance_count),
    };
}

// The list is kept for the life of the exporter and read only when a PDF is written.
SummaryExporter::SummaryExporter(PdfFontFiles pdf_fonts) : pdf_fonts_(std::move(pdf_fonts)) {}

std::filesystem::path SummaryExporter::export_summary(const core::DialogSummary& dialog,
                                                      const core::DialogSummaryResult& summary,
                                                      const settings::SummaryExportSettings& settings,
                                                      const std::filesystem::path& output_dir,
                                                      std::optional<double> exported_at) const {
    // This check and the one for an empty text come before the folder is created, so a refused
    // call leaves the disk as it was.
    if (summary.dialog_id != dialog.id)
        throw std::invalid_argument("Summary does not belong to the selected dialog.");
    // Stripping comes before the test for emptiness, so a summary made only of white space is
    // refused as well.
    const std::string text = core::repair_utf8(core::strip_blanks(summary.summary_text));
    if (text.empty()) throw std::invalid_argument("Summary text cannot be empty.");
    // The folder has to exist before the file is created in it. A folder that is already there is
    // no error; a failure is thrown as std::filesystem::filesystem_error.
    std::filesystem::create_directories(output_dir);
    // The format below is a reference into this object, which therefore has to stay a named local
    // for the rest of the method.
    const settings::SummaryExportSettings normalized = settings.normalized();
    const std::string& format = normalized.export_format;

    // The file is created before the content is built, so an exception from a builder leaves this
    // method with the file object already open to its destructor.
    auto file =
        internal::ExportFile::create(output_dir, {dialog.title, FILE_NAME_SUFFIX, format, exported_at});
    Metadata metadata = summary_export_metadata(summary);
    for (std::string& line : metadata) line = core::repair_utf8(line);
    const SummaryDocument document{core::repair_utf8(summary_export_title(dialog)), std::move(metadata),
                                   text};
    // The last branch takes every format not named in the chain, so a new format without a branch
    // of its own would be written as plain text.
    if (format == "md") {
        file.write(md_content(document));
    } else if (format == "html") {
        file.write(html_content(document));
    } else if (format == "csv") {
        file.write(csv_content(document));
    } else if (format == "pdf") {
        // The title is passed a second time beside the story, which already shows it on the page.
        file.write(internal::pdf_bytes(pdf_story(document), document.title, pdf_fonts_));
    } else if (format == "docx") {
        file.write(internal::docx_package(docx_content(document)));
    } else {
        file.write(txt_content(document));
    }
    return file.finish();
}

}  // namespace tindrel::exports
