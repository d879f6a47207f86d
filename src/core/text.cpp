/*
 * Walks UTF-8 byte strings and builds trimming, counting, cutting, repair and case mapping on that
 * walk. One decoder judges the bytes at a position and reports either a sequence length or the
 * size of the ill-formed part to step over, so validation, repair and counting agree on where
 * characters begin. Functions that cut, map case or split into runs repair their input first and
 * can then rely on well-formed bytes. Trimming and blank collapsing leave ill-formed bytes in
 * place. ICU supplies the case mappings and character categories.
 */
#include "core/text.h"

#include <unicode/uchar.h>
#include <unicode/ucasemap.h>
#include <unicode/utypes.h>

#include <memory>
#include <stdexcept>

namespace tindrel::core {

namespace {

// Length of the well-formed UTF-8 sequence at text[pos], or 0 when the bytes there are
// ill-formed; for an ill-formed start, `subpart` receives the length of the maximal subpart
// (at least 1) that one replacement character stands for.
std::size_t sequence_length_at(std::string_view text, std::size_t pos, std::size_t& subpart) {
    // The unsigned cast matters: where char is signed, bytes from 0x80 up would be negative and
    // fail the range tests. The caller must pass pos below text.size().
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(pos);
    subpart = 1;
    if (lead < 0x80) return 1;
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;       // no overlong forms
        if (lead == 0xED) high = 0x9F;      // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;       // no overlong forms
        if (lead == 0xF4) high = 0x8F;      // nothing above U+10FFFF
    } else {
        return 0;
    }
    for (std::size_t i = 1; i < length; ++i) {
        if (pos + i >= text.size()) return 0;
        const unsigned char next = byte(pos + i);
        // Only the second byte has a narrowed range; later ones may be anything from 0x80 to 0xBF.
        const unsigned char lo = i == 1 ? low : 0x80;
        const unsigned char hi = i == 1 ? high : 0xBF;
        if (next < lo || next > hi) return 0;
        // Counts the bytes accepted so far. For E2 82 41 the byte 82 fits and 41 does not, so the
        // result is 0 with subpart 2, and the walk resumes at 41.
        subpart = i + 1;
    }
    return length;
}

// The code point of the well-formed sequence of `length` bytes at text[pos].
char32_t code_point_at(std::string_view text, std::size_t pos, std::size_t length) {
    // Indexed by sequence length: the mask keeps the payload bits of the lead byte. E2 82 AC gives
    // 2, then 0x82, then 0x20AC.
    static constexpr unsigned char LEAD_BITS[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
    char32_t cp = static_cast<unsigned char>(text[pos]) & LEAD_BITS[length];
    for (std::size_t i = 1; i < length; ++i) cp = (cp << 6) | (static_cast<unsigned char>(text[pos + i]) & 0x3F);
    return cp;
}

// Length of the UTF-8 sequence starting at text[pos] when it is a well-formed blank, else 0.
std::size_t blank_length_at(std::string_view text, std::size_t pos) {
    std::size_t subpart = 0;
    const std::size_t length = sequence_length_at(text, pos, subpart);
    return length != 0 && is_blank_code_point(code_point_at(text, pos, length)) ? length : 0;
}

// Start of the UTF-8 sequence that ends just before `end`, or `end` when none can.
std::size_t sequence_start_before(std::string_view text, std::size_t end) {
    // Needs end above 0, or the subtraction wraps. At most three steps back are taken because a
    // sequence has no more than four bytes. The result is only a candidate; strip_blanks() checks
    // that a blank there really reaches end.
    std::size_t start = end - 1;
    int steps = 0;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 && steps < 3) {
        --start;
        ++steps;
    }
    return start;
}

constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";

struct CaseMapCloser {
    void operator()(UCaseMap* map) const { ucasemap_close(map); }
};

// Runs one of ICU's UTF-8 case mappings over well-formed text.
template <typename Mapping>
std::string map_case(std::string_view text, Mapping mapping) {
    const std::string valid = repair_utf8(text);
    if (valid.empty()) return {};
    UErrorCode status = U_ZERO_ERROR;
    // The root locale: no language-specific rules (no Turkish dotless i), as for ids.
    std::unique_ptr<UCaseMap, CaseMapCloser> map(ucasemap_open("", 0, &status));
    if (U_FAILURE(status)) throw std::runtime_error(std::string("case mapping unavailable: ") + u_errorName(status));
    // A mapping can lengthen the text: lower-casing U+0130 turns two bytes into three. The spare
    // room often avoids a second attempt.
    std::string out(valid.size() + 16, '\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        // ICU functions do nothing when handed a failing status, so the overflow of the first
        // attempt has to be cleared.
        status = U_ZERO_ERROR;
        const int32_t length = mapping(map.get(), out.data(), static_cast<int32_t>(out.size()), valid.data(),
                                       static_cast<int32_t>(valid.size()), &status);
        if (status == U_BUFFER_OVERFLOW_ERROR) {
            // On overflow ICU reports the full length needed, so the second attempt gets a buffer
            // of exactly that size. The missing room for a terminator is only a warning, which
            // U_FAILURE ignores.
            out.assign(static_cast<std::size_t>(length), '\0');
            continue;
        }
        if (U_FAILURE(status))
            throw std::runtime_error(std::string("case mapping failed: ") + u_errorName(status));
        out.resize(static_cast<std::size_t>(length));
        return out;
    }
    throw std::runtime_error("case mapping failed: the result kept growing");
}

}  // namespace

bool is_blank_code_point(char32_t cp) {
    // Zero-width characters such as U+200B and U+FEFF are not in this set and so survive trimming.
    switch (cp) {
        case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D:
        case 0x1C: case 0x1D: case 0x1E: case 0x1F: case 0x20:
        case 0x85: case 0xA0: case 0x1680:
        case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return cp >= 0x2000 && cp <= 0x200A;
    }
}

char32_t decode_code_point(std::string_view text, std::size_t pos, std::size_t& length) {
    std::size_t subpart = 0;
    const std::size_t size = sequence_length_at(text, pos, subpart);
    if (size == 0) {
        // A genuine U+FFFD in the text returns the same value, so the result alone does not reveal
        // ill-formed input.
        length = subpart;
        return 0xFFFD;
    }
    length = size;
    return code_point_at(text, pos, size);
}

std::string blank_control_characters(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x20 || byte == 0x7F) {
            // A C2 byte is never a continuation byte, so this test cannot match inside another
            // well-formed sequence. The pair becomes one blank, which makes the output shorter
            // than the input.
            out.push_back(' ');
        } else if (byte == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
            out.push_back(' ');  // U+0080-U+009F, two bytes in UTF-8
            ++i;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

// The result is a view into the caller's bytes and must not outlive them.
std::string_view strip_blanks(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        const std::size_t length = blank_length_at(text, begin);
        if (length == 0) {
            break;
        }
        begin += length;
    }
    std::size_t end = text.size();
    while (end > begin) {
        const std::size_t start = sequence_start_before(text, end);
        // The blank must end exactly at end. In "a", space, stray 0x80, the step back lands on the
        // space, whose length 1 differs from the 2 bytes left, so trimming stops and both are
        // kept.
        if (start < begin || blank_length_at(text, start) != end - start) {
            break;
        }
        end = start;
    }
    return text.substr(begin, end - begin);
}

std::string collapse_blanks(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool blank_pending = false;
    for (std::size_t pos = 0; pos < text.size();) {
        if (const std::size_t blank = blank_length_at(text, pos); blank != 0) {
            // Leading blanks set nothing because out is still empty, and a trailing run stays
            // pending and is never written.
            blank_pending = !out.empty();
            pos += blank;
            continue;
        }
        if (blank_pending) out += ' ';
        blank_pending = false;
        // Copying single bytes is enough: a continuation byte is no valid start, so the next pass
        // cannot take the rest of a character for a blank.
        out += text[pos++];
    }
    return out;
}

bool is_valid_utf8(std::string_view text) {
    std::size_t subpart = 0;
    for (std::size_t pos = 0; pos < text.size();) {
        const std::size_t length = sequence_length_at(text, pos, subpart);
        if (length == 0) return false;
        pos += length;
    }
    return true;
}

std::string repair_utf8(std::string_view text) {
    if (is_valid_utf8(text)) return std::string(text);
    std::string out;
    out.reserve(text.size() + 8);
    std::size_t subpart = 0;
    for (std::size_t pos = 0; pos < text.size();) {
        const std::size_t length = sequence_length_at(text, pos, subpart);
        if (length == 0) {
            out += REPLACEMENT;
            // subpart is at least 1, so the loop always advances. E2 82 41 becomes one U+FFFD
            // followed by "A".
            pos += subpart;
        } else {
            out.append(text.substr(pos, length));
            pos += length;
        }
    }
    return out;
}

std::size_t code_point_count(std::string_view text) {
    std::size_t count = 0;
    std::size_t subpart = 0;
    for (std::size_t pos = 0; pos < text.size(); ++count) {
        const std::size_t length = sequence_length_at(text, pos, subpart);
        // Steps exactly as repair_utf8() does, which keeps the count equal to that of the repaired
        // text without building it.
        pos += length == 0 ? subpart : length;
    }
    return count;
}

std::string last_code_points(std::string_view text, std::size_t count) {
    const std::string repaired = repair_utf8(text);
    // Well-formed now: a code point starts at every byte that is not a continuation byte.
    std::size_t start = repaired.size();
    for (std::size_t seen = 0; start > 0 && seen < count;) {
        --start;
        // For "aéb" and count 2, the walk back counts b, passes the second byte of é, counts its
        // lead byte and stops, giving "éb". A count of 0 gives an empty string.
        if ((static_cast<unsigned char>(repaired[start]) & 0xC0) != 0x80) ++seen;
    }
    return repaired.substr(start);
}

std::string first_code_points(std::string_view text, std::size_t count) {
    const std::string repaired = repair_utf8(text);
    // Well-formed now: a code point starts at every byte that is not a continuation byte.
    std::size_t end = 0;
    for (std::size_t seen = 0; end < repaired.size(); ++end) {
        // The comparison uses the value before the increment, so the loop stops at the lead byte
        // of the code point after the last wanted one. For "aéb" and count 2 it stops at b,
        // leaving "aé".
        if ((static_cast<unsigned char>(repaired[end]) & 0xC0) != 0x80 && seen++ == count) break;
    }
    return repaired.substr(0, end);
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        // Bytes of multi-byte characters lie outside A to Z, so UTF-8 text stays intact.
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::string unicode_lower(std::string_view text) {
    return map_case(text, ucasemap_utf8ToLower);
}

std::string case_fold(std::string_view text) {
    return map_case(text, ucasemap_utf8FoldCase);
}

bool is_letter_or_digit(char32_t cp) {
    // The N mask takes in letter-like and other numbers too, so a Roman numeral sign or a
    // superscript two counts.
    return (U_GET_GC_MASK(static_cast<UChar32>(cp)) & (U_GC_L_MASK | U_GC_N_MASK)) != 0;
}

std::vector<std::string> letter_digit_runs(std::string_view text) {
    const std::string valid = repair_utf8(text);
    std::vector<std::string> runs;
    std::string run;
    std::size_t subpart = 0;
    for (std::size_t pos = 0; pos < valid.size();) {
        // Never 0, since the text was repaired; a zero length would stall this loop.
        const std::size_t length = sequence_length_at(valid, pos, subpart);
        const char32_t cp = code_point_at(valid, pos, length);
        if (is_letter_or_digit(cp)) {
            run.append(valid, pos, length);
        } else if (!run.empty()) {
            runs.push_back(std::move(run));
            // A moved-from string has unspecified contents, so it is emptied before the next run
            // is collected.
            run.clear();
        }
        pos += length;
    }
    // A run that reaches the end of the text meets no separator: in "ab_12" the loop stores "ab"
    // and this line stores "12".
    if (!run.empty()) runs.push_back(std::move(run));
    return runs;
}

}  // namespace tindrel::core
