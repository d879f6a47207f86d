#include "exports/internal/pdf_document.h"

#include <QAbstractTextDocumentLayout>
#include <QBuffer>
#include <QByteArray>
#include <QGuiApplication>
#include <QPageLayout>
#include <QPageSize>
#include <QPainter>
#include <QPdfWriter>
#include <QTextBlock>
#include <QTextBlockFormat>
#include <QTextCharFormat>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextLayout>
#include <QTextOption>

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "core/text.h"
#include "exports/internal/pdf_font_registry.h"
#include "exports/internal/text_markup.h"

namespace tindrel::exports::internal {

namespace {

constexpr double PAGE_MARGIN_POINTS = 72.0;

// Qt's text layout scales fixed lengths (margins, fixed line heights) from 96 dots per inch to
// the device; fonts it takes in points.
double layout_units(double points) {
    return points * 96.0 / 72.0;
}

QString qt_text(std::string_view text) {
    const std::string repaired = core::repair_utf8(text);
    return QString::fromUtf8(repaired.data(), static_cast<qsizetype>(repaired.size()));
}

// The pieces of `line` of at most `limit` code points each (one empty piece for an empty line).
std::vector<std::string_view> pieces_of(std::string_view line, std::size_t limit) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    std::size_t count = 0;
    for (std::size_t pos = 0; pos < line.size();) {
        std::size_t length = 0;
        core::decode_code_point(line, pos, length);
        if (count == limit) {
            pieces.push_back(line.substr(start, pos - start));
            start = pos;
            count = 0;
        }
        pos += length;
        ++count;
    }
    pieces.push_back(line.substr(start));
    return pieces;
}

// Builds the document's blocks inside one edit block, so that the layout runs once over the whole
// story at the end instead of after every insertion (and the cursor never measures where it
// stands), and keeps each block's shaped glyphs, which the layout would otherwise drop and the
// drawing shape once more.
class StoryLayout {
public:
    StoryLayout(QTextDocument& document, QString family) : cursor_(&document), family_(std::move(family)) {}

    void add_all(const std::vector<PdfParagraph>& paragraphs) {
        cursor_.beginEditBlock();
        for (const PdfParagraph& paragraph : paragraphs) add(paragraph);
        cursor_.endEditBlock();
    }

private:
    void add(const PdfParagraph& paragraph) {
        if (paragraph.kind == PdfParagraph::Kind::space) {
            pending_space_ += paragraph.line_points;
            return;
        }
        QTextBlockFormat block;
        block.setLineHeight(layout_units(paragraph.line_points), QTextBlockFormat::FixedHeight);
        block.setTopMargin(layout_units(pending_space_));
        block.setBottomMargin(0);
        block.setAlignment(paragraph.kind == PdfParagraph::Kind::title ? Qt::AlignHCenter : Qt::AlignLeft);
        pending_space_ = 0.0;
        QTextCharFormat characters;
        characters.setFontFamilies({family_});
        characters.setFontPointSize(paragraph.font_points);
        if (first_) {
            cursor_.setBlockFormat(block);
            cursor_.setBlockCharFormat(characters);
            first_ = false;
        } else {
            cursor_.insertBlock(block, characters);
        }
        cursor_.block().layout()->setCacheEnabled(true);
        // Inserted as plain text: nothing in it is read as markup.
        cursor_.insertText(qt_text(paragraph.text), characters);
    }

    QTextCursor cursor_;
    QString family_;
    double pending_space_ = 0.0;
    bool first_ = true;
};

[[noreturn]] void throw_writer_error(const char* step) {
    throw std::runtime_error(std::string("The PDF writer failed ") + step + ".");
}

// Draws every laid-out line on the page it was laid out for. Drawing each page as a clipped view
// of the whole document would also put the lines next to the page's edges into the file, hidden
// by the clip but found by text extraction, search and copying as doubled lines.
void draw_pages(const QTextDocument& document, QPainter& painter, QPdfWriter& writer, double page_height) {
    int page = 0;
    for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
        const QTextLayout* layout = block.layout();
        for (int i = 0; i < layout->lineCount(); ++i) {
            const QTextLine line = layout->lineAt(i);
            const double top = layout->position().y() + line.y();
            // The layout moves a line that would cross a page's end to the next page.
            const int line_page = std::max(page, static_cast<int>(std::floor((top + 0.5) / page_height)));
            for (; page < line_page; ++page) {
                if (!writer.newPage()) throw_writer_error("to add a page");
            }
            line.draw(&painter, QPointF(layout->position().x(), layout->position().y() - page * page_height));
        }
    }
    for (; page + 1 < document.pageCount(); ++page) {
        if (!writer.newPage()) throw_writer_error("to add a page");
    }
}

}  // namespace

void PdfStory::add_title(std::string_view text, double font_points, double line_points) {
    paragraphs_.push_back({PdfParagraph::Kind::title, std::string(text), font_points, line_points});
}

void PdfStory::add_body(std::string_view text, double font_points, double line_points) {
    paragraphs_.push_back({PdfParagraph::Kind::body, std::string(text), font_points, line_points});
}

void PdfStory::add_space(double points) {
    paragraphs_.push_back({PdfParagraph::Kind::space, {}, 0.0, points});
}

void PdfStory::add_preformatted(std::string_view text, double font_points, double line_points,
                                std::size_t max_line_characters) {
    const std::string repaired = core::repair_utf8(text);
    for (const std::string_view line : split_lines(repaired)) {
        for (const std::string_view piece : pieces_of(line, max_line_characters)) {
            paragraphs_.push_back(
                {PdfParagraph::Kind::preformatted, std::string(piece), font_points, line_points});
        }
    }
}

std::string pdf_bytes(const PdfStory& story, std::string_view document_title, const PdfFontFiles& fonts) {
    if (qobject_cast<QGuiApplication*>(QCoreApplication::instance()) == nullptr) {
        throw std::runtime_error(
            "The PDF writer is not available: it needs the program's Qt GUI, which is not running. "
            "Install the program's dependencies and start it as a desktop program.");
    }
    // Written into memory first, so that the file's own write reports a full disk as it is.
    QByteArray bytes;
    QBuffer device(&bytes);
    if (!device.open(QIODevice::WriteOnly)) throw_writer_error("to open its buffer");
    {
        QPdfWriter writer(&device);
        writer.setPageLayout(QPageLayout(
            QPageSize(QPageSize::A4), QPageLayout::Portrait,
            QMarginsF(PAGE_MARGIN_POINTS, PAGE_MARGIN_POINTS, PAGE_MARGIN_POINTS, PAGE_MARGIN_POINTS),
            QPageLayout::Point));
        writer.setTitle(qt_text(document_title));
        writer.setCreator(QStringLiteral("Tindrel"));

        QTextDocument document;
        document.setUndoRedoEnabled(false);
        document.documentLayout()->setPaintDevice(&writer);
        const QRect body = writer.pageLayout().paintRectPixels(writer.resolution());
        document.setPageSize(QSizeF(body.size()));
        document.setDocumentMargin(0);
        QTextOption option = document.defaultTextOption();
        // A word longer than the line (a long link, a run of digits) breaks instead of running
        // off the page.
        option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
        document.setDefaultTextOption(option);

        StoryLayout(document, register_pdf_font(fonts)).add_all(story.paragraphs());

        QPainter painter;
        if (!painter.begin(&writer)) throw_writer_error("to start");
        draw_pages(document, painter, writer, body.height());
        if (!painter.end()) throw_writer_error("to finish");
    }
    return bytes.toStdString();
}

}  // namespace tindrel::exports::internal
