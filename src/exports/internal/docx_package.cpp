/*
 * Builds a Word package in memory: the paragraphs become one XML part, which libzip packs with
 * four constant parts. Text is repaired, filtered and escaped on its way into the XML. libzip
 * borrows the part bytes and writes the package out when the archive is closed, so the bytes must
 * live until then and the result can be read back after that. Failures of libzip end in
 * throw_zip_error, while the handles release what is still owned.
 */
#include "exports/internal/docx_package.h"

#include <zip.h>

#include <memory>
#include <stdexcept>

#include "core/text.h"

namespace tindrel::exports::internal {

namespace {

// The part names here carry a leading slash, but must otherwise match the names docx_package gives
// to add_part. A new XML part without its own override would count as plain "application/xml".
constexpr std::string_view CONTENT_TYPES =
    R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
    "\n"
    R"(<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">)"
    R"(<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>)"
    R"(<Default Extension="xml" ContentType="application/xml"/>)"
    R"(<Override PartName="/word/document.xml" )"
    R"(ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/>)"
    R"(<Override PartName="/word/styles.xml" )"
    R"(ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.styles+xml"/>)"
    R"(</Types>)";

// Leads a reader from the package to its main document; the target is relative to the package
// root.
constexpr std::string_view PACKAGE_RELATIONSHIPS =
    R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
    "\n"
    R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
    R"(<Relationship Id="rId1" )"
    R"(Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" )"
    R"(Target="word/document.xml"/>)"
    R"(</Relationships>)";

// Ties the styles to the document. The target is relative to the "word" folder, and the id may
// repeat "rId1" because ids are unique within one relationships part only.
constexpr std::string_view DOCUMENT_RELATIONSHIPS =
    R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
    "\n"
    R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
    R"(<Relationship Id="rId1" )"
    R"(Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles" )"
    R"(Target="styles.xml"/>)"
    R"(</Relationships>)";

// "Heading 1" is stored under its built-in name "heading 1", which Word and LibreOffice show
// in the interface's language and other readers know as "Heading 1".
constexpr std::string_view STYLES =
    R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
    "\n"
    R"(<w:styles xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main">)"
    R"(<w:docDefaults><w:rPrDefault><w:rPr>)"
    R"(<w:rFonts w:ascii="Calibri" w:eastAsia="Calibri" w:hAnsi="Calibri" w:cs="Calibri"/>)"
    R"(<w:sz w:val="22"/><w:szCs w:val="22"/><w:lang w:val="ru-RU" w:eastAsia="en-US" w:bidi="ar-SA"/>)"
    R"(</w:rPr></w:rPrDefault>)"
    R"(<w:pPrDefault><w:pPr><w:spacing w:after="160" w:line="259" w:lineRule="auto"/></w:pPr></w:pPrDefault>)"
    R"(</w:docDefaults>)"
    R"(<w:style w:type="paragraph" w:default="1" w:styleId="Normal"><w:name w:val="Normal"/><w:qFormat/></w:style>)"
    R"(<w:style w:type="paragraph" w:styleId="Heading1"><w:name w:val="heading 1"/>)"
    R"(<w:basedOn w:val="Normal"/><w:next w:val="Normal"/><w:uiPriority w:val="9"/><w:qFormat/>)"
    R"(<w:pPr><w:keepNext/><w:keepLines/><w:spacing w:before="240" w:after="120"/><w:outlineLvl w:val="0"/></w:pPr>)"
    R"(<w:rPr><w:b/><w:bCs/><w:sz w:val="32"/><w:szCs w:val="32"/></w:rPr></w:style>)"
    R"(</w:styles>)";

constexpr std::string_view DOCUMENT_START =
    R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
    "\n"
    R"(<w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><w:body>)";

// A4 with margins of one inch, as the PDF has.
constexpr std::string_view DOCUMENT_END =
    R"(<w:sectPr><w:pgSz w:w="11906" w:h="16838"/>)"
    R"(<w:pgMar w:top="1440" w:right="1440" w:bottom="1440" w:left="1440" w:header="708" w:footer="708" w:gutter="0"/>)"
    R"(</w:sectPr></w:body></w:document>)";

// Without the "preserve" attribute a reader may drop blanks at the start and end of the text.
constexpr std::string_view TEXT_OPEN = R"(<w:t xml:space="preserve">)";
constexpr std::string_view TEXT_CLOSE = "</w:t>";

// Surrogates need no test here, since append_run decodes text that has already been repaired.
bool xml_can_carry(char32_t cp) {
    if (cp < 0x20) return cp == U'\t' || cp == U'\n' || cp == U'\r';
    return cp != 0xFFFE && cp != 0xFFFF;
}

// One run of the text: escaped, with tabs as Word's tab elements.
void append_run(std::string& out, std::string_view raw) {
    const std::string text = core::repair_utf8(raw);
    out += "<w:r>";
    out += TEXT_OPEN;
    for (std::size_t pos = 0; pos < text.size();) {
        std::size_t length = 0;
        const char32_t cp = core::decode_code_point(text, pos, length);
        // The empty branch drops the character; the position still moves on below.
        if (!xml_can_carry(cp)) {
        } else if (cp == U'\t') {
            // A tab element cannot stand inside a text element, so the text is closed before it
            // and reopened after it within the same run: "a", tab, "b" gives text "a", a tab
            // element, text "b". A tab at the start leaves an empty text element in front, which
            // is harmless.
            out += TEXT_CLOSE;
            out += "<w:tab/>";
            out += TEXT_OPEN;
        } else if (cp == U'&') {
            // Quotes stay as they are, because the text lands in element content and not in an
            // attribute.
            out += "&amp;";
        } else if (cp == U'<') {
            out += "&lt;";
        } else if (cp == U'>') {
            out += "&gt;";
        } else {
            out.append(text, pos, length);
        }
        pos += length;
    }
    out += TEXT_CLOSE;
    out += "</w:r>";
}

void append_paragraph(std::string& out, std::string_view text, std::string_view style) {
    out += "<w:p>";
    if (!style.empty()) {
        // The style goes into the attribute unescaped, so it has to be a plain style id that
        // STYLES defines, such as "Heading1".
        out += R"(<w:pPr><w:pStyle w:val=")";
        out += style;
        out += R"("/></w:pPr>)";
    }
    if (!text.empty()) append_run(out, text);
    out += "</w:p>";
}

std::string document_xml(const DocxContent& content) {
    std::string out(DOCUMENT_START);
    append_paragraph(out, content.heading, "Heading1");
    for (const std::string& paragraph : content.paragraphs) append_paragraph(out, paragraph, "");
    out += DOCUMENT_END;
    return out;
}

// Copies libzip's text into the message before throwing, because the error belongs to an archive,
// source or holder that unwinding may free. A null error leaves the reason out.
[[noreturn]] void throw_zip_error(const char* what, zip_error_t* error) {
    std::string message = std::string("Cannot build the DOCX package: ") + what;
    if (error != nullptr) message += std::string(": ") + zip_error_strerror(error);
    throw std::runtime_error(message);
}

// Pairs zip_error_init with zip_error_fini on each way out. Copying is barred because two holders
// would both release the same error state.
struct ZipErrorHolder {
    zip_error_t error{};
    ZipErrorHolder() { zip_error_init(&error); }
    ~ZipErrorHolder() { zip_error_fini(&error); }
    ZipErrorHolder(const ZipErrorHolder&) = delete;
    ZipErrorHolder& operator=(const ZipErrorHolder&) = delete;
};

// Gives back one reference; the source itself goes when its last reference does.
struct SourceRelease {
    void operator()(zip_source_t* source) const { zip_source_free(source); }
};
// Drops the archive without writing it, which is what a failure halfway through needs.
struct ArchiveDiscard {
    void operator()(zip_t* archive) const { zip_discard(archive); }
};
using SourceHandle = std::unique_ptr<zip_source_t, SourceRelease>;
using ArchiveHandle = std::unique_ptr<zip_t, ArchiveDiscard>;

// Adds one part; the bytes must stay alive until the archive is closed.
void add_part(zip_t* archive, const char* name, std::string_view bytes) {
    // The final 0 tells libzip not to free the buffer: the bytes are borrowed, not copied.
    zip_source_t* source = zip_source_buffer(archive, bytes.data(), bytes.size(), 0);
    if (source == nullptr) throw_zip_error(name, zip_get_error(archive));
    const zip_int64_t index = zip_file_add(archive, name, source, ZIP_FL_ENC_UTF_8);
    // A successful add hands the source over to the archive, so it is freed here only when the add
    // failed; freeing it after success would release it twice.
    if (index < 0) {
        zip_source_free(source);
        throw_zip_error(name, zip_get_error(archive));
    }
    if (zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 0) != 0)
        throw_zip_error(name, zip_get_error(archive));
}

// The bytes the closed archive wrote into its memory source.
std::string read_source(zip_source_t* source) {
    if (zip_source_open(source) != 0) throw_zip_error("reading the package", zip_source_error(source));
    zip_stat_t stat;
    zip_stat_init(&stat);
    std::string bytes;
    // The size counts only if libzip marks it as valid; the buffer and the check of the read below
    // both depend on it.
    if (zip_source_stat(source, &stat) != 0 || (stat.valid & ZIP_STAT_SIZE) == 0) {
        zip_source_close(source);
        throw_zip_error("reading the package", zip_source_error(source));
    }
    bytes.resize(stat.size);
    const zip_int64_t read = zip_source_read(source, bytes.data(), stat.size);
    zip_source_close(source);
    // One read has to deliver the whole package. A short read sets no libzip error, hence the
    // null.
    if (read < 0 || static_cast<zip_uint64_t>(read) != stat.size)
        throw_zip_error("reading the package", nullptr);
    return bytes;
}

}  // namespace

// The order of the locals matters: they are destroyed in reverse, so on a failure the archive is
// discarded before its memory source, the error holder and the document text it borrows from.
std::string docx_package(const DocxContent& content) {
    const std::string document = document_xml(content);
    ZipErrorHolder error;
    SourceHandle memory(zip_source_buffer_create(nullptr, 0, 0, &error.error));
    if (!memory) throw_zip_error("memory", &error.error);
    // ZIP_TRUNCATE starts an empty archive whatever the source holds. On success the archive takes
    // over the caller's reference to the source, on failure it takes none, so the extra reference
    // is added only after the check.
    ArchiveHandle archive(zip_open_from_source(memory.get(), ZIP_TRUNCATE, &error.error));
    if (!archive) throw_zip_error("opening the package", &error.error);
    // The archive now holds a reference of its own to the memory source; closing it writes there.
    zip_source_keep(memory.get());
    add_part(archive.get(), "[Content_Types].xml", CONTENT_TYPES);
    add_part(archive.get(), "_rels/.rels", PACKAGE_RELATIONSHIPS);
    add_part(archive.get(), "word/document.xml", document);
    add_part(archive.get(), "word/_rels/document.xml.rels", DOCUMENT_RELATIONSHIPS);
    add_part(archive.get(), "word/styles.xml", STYLES);
    // The parts are compressed and written here, not in add_part. A failed close leaves the
    // archive allocated, and its handle then discards it.
    if (zip_close(archive.get()) != 0) throw_zip_error("writing the package", zip_get_error(archive.get()));
    // A successful close has already freed the archive, so the handle must let go of the pointer
    // without discarding it.
    archive.release();
    return read_source(memory.get());
}

}  // namespace tindrel::exports::internal
