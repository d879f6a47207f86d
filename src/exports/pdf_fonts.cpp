/*
 * Returns fixed absolute paths of several platforms without looking at the disk, so the list is
 * the same everywhere and its order is the preference.
 */
#include "exports/pdf_fonts.h"

namespace tindrel::exports {

PdfFontFiles default_pdf_font_files() {
    return {
        "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
        "/usr/share/fonts/truetype/noto/NotoSans-Regular.ttf",
        "C:/Windows/Fonts/arial.ttf",
        "C:/Windows/Fonts/calibri.ttf",
        "/System/Library/Fonts/Supplemental/Arial.ttf",
        "/Library/Fonts/Arial.ttf",
    };
}

}  // namespace tindrel::exports
