#pragma once

// The summary exporter: one stored summary version of a dialog into one file of one of the six
// export formats. The summary's Markdown is written as it is stored; no format interprets it.

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/records.h"
#include "exports/pdf_fonts.h"
#include "settings/settings_records.h"

namespace tindrel::exports {

inline constexpr std::string_view SUMMARY_EXPORT_TITLE = "Саммери";

// "<dialog title> — Саммери".
std::string summary_export_title(const core::DialogSummary& dialog);

// Creates the summary's export file as export_file_path() does for the title followed by
// "_Саммери" (a cut name keeps "_Саммери") and returns its path. std::invalid_argument
// ("Unsupported summary export format: ...") for a format outside FORMAT_EXTENSIONS.
std::filesystem::path summary_export_file_path(const std::filesystem::path& output_dir,
                                               std::string_view dialog_title, std::string_view export_format,
                                               std::optional<double> exported_at = std::nullopt);

// "Версия: #<id> · <completed, local, %d.%m.%Y %H:%M>", "Модель: <label>", "Исходных фраз: <n>".
std::array<std::string, 3> summary_export_metadata(const core::DialogSummaryResult& summary);

class SummaryExporter {
public:
    // `pdf_fonts`: the font files a PDF tries, in order.
    explicit SummaryExporter(PdfFontFiles pdf_fonts = default_pdf_font_files());

    // Writes the summary (its text without surrounding white space) into a new file of the
    // settings' format in `output_dir` and returns its path. Refused with std::invalid_argument,
    // in this order and before any folder is made: a summary of another dialog ("Summary does
    // not belong to the selected dialog."), an empty text ("Summary text cannot be empty.").
    // Other failures as ChatExporter::export_dialog.
    std::filesystem::path export_summary(const core::DialogSummary& dialog,
                                         const core::DialogSummaryResult& summary,
                                         const settings::SummaryExportSettings& settings,
                                         const std::filesystem::path& output_dir,
                                         std::optional<double> exported_at = std::nullopt) const;

private:
    PdfFontFiles pdf_fonts_;
};

}  // namespace tindrel::exports
