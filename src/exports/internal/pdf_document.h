#pragma once

// An A4 PDF of one flowing story: paragraphs of literal text (never read as markup), each in a
// size and a fixed line pitch given in points, vertical spaces, and preformatted blocks.

#include <string>
#include <string_view>
#include <vector>

#include "exports/pdf_fonts.h"

namespace tindrel::exports::internal {

struct PdfParagraph {
    enum class Kind { title, body, preformatted, space };
    Kind kind = Kind::body;
    std::string text{};
    double font_points = 10.0;
    double line_points = 14.0;  // for a space: its height
};

class PdfStory {
public:
    // The title style: centred.
    void add_title(std::string_view text, double font_points, double line_points);
    // The body-text style: left-aligned, long lines wrapped at the margin.
    void add_body(std::string_view text, double font_points, double line_points);
    void add_space(double points);
    // Line breaks and blanks kept; a line longer than `max_line_characters` code points goes on
    // over further lines (never inside a character).
    void add_preformatted(std::string_view text, double font_points, double line_points,
                          std::size_t max_line_characters);

    const std::vector<PdfParagraph>& paragraphs() const { return paragraphs_; }

private:
    std::vector<PdfParagraph> paragraphs_;
};

// The PDF of the story laid out on A4 pages, with `document_title` as the document's title. The
// font is the first usable file of `fonts`, else the font Qt gives for "Helvetica". Needs a
// running Qt GUI application; raises std::runtime_error without one.
std::string pdf_bytes(const PdfStory& story, std::string_view document_title, const PdfFontFiles& fonts);

}  // namespace tindrel::exports::internal
