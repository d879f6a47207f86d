/*
 * Filters a JSON value's text by Unicode category, strips it and cuts it by code points. The order
 * matters: UTF-8 is repaired before the text is walked, and stripping follows filtering because
 * removed characters can expose blanks at the edges.
 */
#include "recognition/internal/media_metadata_text.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "core/lenient.h"
#include "core/text.h"

namespace tindrel::recognition::internal {

namespace {

bool printable(UChar32 code_point) {
    // The ordinary blank is itself a space separator, so it has to pass before the switch refuses
    // that category. A no-break space is dropped, which joins its neighbours.
    if (code_point == U' ') return true;
    switch (u_charType(code_point)) {
        case U_CONTROL_CHAR:
        case U_FORMAT_CHAR:
        case U_SURROGATE:
        case U_PRIVATE_USE_CHAR:
        case U_UNASSIGNED:
        case U_SPACE_SEPARATOR:
        case U_LINE_SEPARATOR:
        case U_PARAGRAPH_SEPARATOR:
            return false;
        default:
            return true;
    }
}

}  // namespace

std::optional<std::string> clean_metadata_text(const nlohmann::ordered_json& value) {
    // A value without text continues as an empty string and ends as absent.
    const std::string text = core::repair_utf8(core::text_or_none(value).value_or(std::string()));
    std::string kept;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    for (std::int32_t offset = 0; offset < length;) {
        const std::int32_t start = offset;
        UChar32 code_point = 0;
        U8_NEXT(bytes, offset, length, code_point);
        if (printable(code_point)) kept.append(text, static_cast<std::size_t>(start), static_cast<std::size_t>(offset - start));
    }
    // For example, a control character followed by " Title" leaves " Title" after filtering, and
    // "Title" here.
    const std::string_view stripped = core::strip_blanks(kept);
    std::string cut;
    std::size_t characters = 0;
    const auto* stripped_bytes = reinterpret_cast<const std::uint8_t*>(stripped.data());
    const auto stripped_length = static_cast<std::int32_t>(stripped.size());
    // Counts code points, not bytes: 200 two-byte letters are cut to 160 letters, which take 320
    // bytes, and no sequence is split.
    for (std::int32_t offset = 0; offset < stripped_length && characters < MEDIA_METADATA_MAX_CHARACTERS; ++characters) {
        const std::int32_t start = offset;
        U8_FWD_1(stripped_bytes, offset, stripped_length);
        cut.append(stripped, static_cast<std::size_t>(start), static_cast<std::size_t>(offset - start));
    }
    if (cut.empty()) return std::nullopt;
    return cut;
}

}  // namespace tindrel::recognition::internal
