#pragma once

#include <QString>

#include "exports/pdf_fonts.h"

namespace tindrel::exports::internal {

// The family of the first file of `fonts` that exists and that Qt's font database loads (each
// file is loaded once per process), or "Helvetica" when none does, which Qt's database answers
// with a font of the system. Needs a running Qt GUI application.
QString register_pdf_font(const PdfFontFiles& fonts);

}  // namespace tindrel::exports::internal
