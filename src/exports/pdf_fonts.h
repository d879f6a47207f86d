#pragma once

// The TrueType files the PDF exports try, in order: the first that exists and that the PDF
// writer accepts is embedded; a file that exists but does not load is skipped.

#include <filesystem>
#include <vector>

namespace tindrel::exports {

using PdfFontFiles = std::vector<std::filesystem::path>;

// DejaVu Sans and Noto Sans of Linux, then Arial and Calibri of Windows and Arial of macOS.
PdfFontFiles default_pdf_font_files();

}  // namespace tindrel::exports
