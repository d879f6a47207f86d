#pragma once

// The chat exporter: one stored dialog into one file of one of the six formats, each line
// "time / speaker / text" (export_rows.h).

#include <filesystem>
#include <optional>
#include <vector>

#include "core/records.h"
#include "exports/pdf_fonts.h"
#include "settings/settings_records.h"

namespace tindrel::exports {

class ChatExporter {
public:
    // `pdf_fonts`: the font files a PDF tries, in order.
    explicit ChatExporter(PdfFontFiles pdf_fonts = default_pdf_font_files());

    // Writes the dialog's utterances, in the order given, into a new file of the settings'
    // format (the settings are normalised first) in `output_dir`, created with its parents when
    // missing, and returns its path. `exported_at` (seconds since the epoch; absent: now) names
    // the file. A failure raises and leaves no file of this call behind: file system errors as
    // std::filesystem::filesystem_error, a missing PDF writer as std::runtime_error.
    std::filesystem::path export_dialog(const core::DialogSummary& dialog,
                                        const std::vector<core::Utterance>& utterances,
                                        const settings::ChatExportSettings& settings,
                                        const std::filesystem::path& output_dir,
                                        std::optional<double> exported_at = std::nullopt) const;

private:
    PdfFontFiles pdf_fonts_;
};

}  // namespace tindrel::exports
