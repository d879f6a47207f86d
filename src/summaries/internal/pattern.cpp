/*
 * Rewrites a pattern into ICU's syntax, compiles it once in the constructor and answers every
 * other call through search(). find_all() repeats search() from a moving offset, and replace_all()
 * and split() walk its matches and copy what lies between them. The compiled pattern is only read
 * after construction, and each search has its own matcher, so const calls share no changing state.
 * Offsets are bytes of the caller's text throughout.
 */
#include "summaries/internal/pattern.h"

#include <unicode/regex.h>
#include <unicode/utext.h>

#include <stdexcept>

#include "core/text.h"

namespace tindrel::summaries::internal {

namespace {

// The set members of the engine's word characters and white space.
constexpr std::string_view WORD_MEMBERS = R"(\p{L}\p{N}_)";
constexpr std::string_view BLANK_MEMBERS =
    R"(\u0009-\u000D\u001C-\u0020\u0085\u00A0\u1680\u2000-\u200A\u2028\u2029\u202F\u205F\u3000)";

// The pattern with \w, \W, \s, \S and \b spelled out in ICU's syntax.
std::string expanded(std::string_view source) {
    // Outside a set the members need brackets of their own. Inside one the bare members are
    // appended, so "[\w-]" becomes "[\p{L}\p{N}_-]".
    const std::string word = "[" + std::string(WORD_MEMBERS) + "]";
    const std::string blank = "[" + std::string(BLANK_MEMBERS) + "]";
    std::string out;
    bool in_set = false;
    for (std::size_t i = 0; i < source.size(); ++i) {
        const char c = source[i];
        // An escape is consumed as a pair, so its second character never reaches the bracket
        // handling below: "\[" opens no set, and in "\\w" the w stays a plain letter. A lone
        // backslash at the end is copied for ICU to judge.
        if (c == '\\' && i + 1 < source.size()) {
            const char next = source[++i];
            if (next == 'w') {
                out += in_set ? std::string(WORD_MEMBERS) : word;
            } else if (next == 's') {
                out += in_set ? std::string(BLANK_MEMBERS) : blank;
            } else if ((next == 'W' || next == 'S' || next == 'b') && in_set) {
                // These three are not lists of members that could be added to an open set.
                throw std::logic_error("summary pattern: \\" + std::string(1, next) + " inside a set");
            } else if (next == 'W') {
                out += "[^" + std::string(WORD_MEMBERS) + "]";
            } else if (next == 'S') {
                out += "[^" + std::string(BLANK_MEMBERS) + "]";
            } else if (next == 'b') {
                // Either a word character behind and none ahead, or the reverse. The negative
                // lookarounds also hold at the ends of the text, so "ab" has boundaries at 0 and
                // 2. The outer group keeps the alternation from splitting the rest of the pattern,
                // and as it captures nothing the group numbers stay as written.
                out += "(?:(?<=" + word + ")(?!" + word + ")|(?<!" + word + ")(?=" + word + "))";
            } else {
                out += c;
                out += next;
            }
            continue;
        }
        if (c == '[' && !in_set) {
            in_set = true;
            out += c;
            // A "]" or "^]" right after the opening bracket is a member, not the end.
            if (i + 1 < source.size() && source[i + 1] == '^') out += source[++i];
            if (i + 1 < source.size() && source[i + 1] == ']') out += source[++i];
            continue;
        }
        if (c == ']' && in_set) in_set = false;
        out += c;
    }
    return out;
}

// Lets a unique_ptr close the UText on every way out of search(), exceptions included.
struct UTextCloser {
    void operator()(UText* text) const { utext_close(text); }
};

}  // namespace

struct Pattern::Compiled {
    std::unique_ptr<icu::RegexPattern> pattern;
};

Pattern::Pattern(std::string_view source, unsigned flags) {
    const std::string pattern = expanded(source);
    uint32_t icu_flags = 0;
    if ((flags & ignore_case) != 0) icu_flags |= UREGEX_CASE_INSENSITIVE;
    if ((flags & dot_all) != 0) icu_flags |= UREGEX_DOTALL;
    UParseError parse_error{};
    UErrorCode status = U_ZERO_ERROR;
    compiled_ = std::make_unique<Compiled>();
    compiled_->pattern.reset(
        icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(pattern), icu_flags, parse_error, status));
    // ICU reports failure through the status, not by throwing. The message quotes the source as
    // the caller wrote it, not the expanded form.
    if (U_FAILURE(status) || !compiled_->pattern) {
        throw std::logic_error("summary pattern does not compile (" + std::string(u_errorName(status)) +
                               "): " + std::string(source));
    }
}

// Defined here because the unique_ptr can delete Compiled only where the type is complete.
Pattern::~Pattern() = default;

std::optional<PatternMatch> Pattern::search(std::string_view text, std::size_t from) const {
    // A start equal to the size is allowed, since an empty match can still be found at the very
    // end.
    if (from > text.size()) return std::nullopt;
    UErrorCode status = U_ZERO_ERROR;
    // UTF-8 input keeps the match offsets in bytes of the text itself.
    std::unique_ptr<UText, UTextCloser> input(
        utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status));
    // A matcher holds the state of one search, so it is made per call. It reads through `input`,
    // which is declared first and therefore destroyed after it.
    std::unique_ptr<icu::RegexMatcher> matcher(compiled_->pattern->matcher(status));
    if (U_FAILURE(status) || !matcher) throw std::runtime_error("summary pattern: no matcher");
    matcher->reset(input.get());
    // Starting at an offset, and not on a cut-off text, lets lookbehind and \b still see what
    // precedes `from`: \b searched in "ab" from 1 matches at 2, not at 1.
    if (!matcher->find(static_cast<int64_t>(from), status) || U_FAILURE(status)) return std::nullopt;
    PatternMatch match;
    match.begin = static_cast<std::size_t>(matcher->start64(status));
    match.end = static_cast<std::size_t>(matcher->end64(status));
    const int32_t groups = matcher->groupCount();
    for (int32_t group = 1; group <= groups; ++group) {
        const int64_t begin = matcher->start64(group, status);
        const int64_t end = matcher->end64(group, status);
        // ICU gives -1 for a group that took no part. An empty entry keeps the numbering, so
        // groups[k - 1] is group k: "(a)|(b)" on "b" gives an absent entry, then {0, 1}.
        if (begin < 0) {
            match.groups.emplace_back();
        } else {
            match.groups.emplace_back(std::in_place, static_cast<std::size_t>(begin),
                                      static_cast<std::size_t>(end));
        }
    }
    if (U_FAILURE(status)) throw std::runtime_error("summary pattern: match offsets unavailable");
    return match;
}

std::vector<PatternMatch> Pattern::find_all(std::string_view text) const {
    std::vector<PatternMatch> matches;
    std::size_t from = 0;
    while (from <= text.size()) {
        auto match = search(text, from);
        if (!match) break;
        // Searching again from the end of an empty match would find the same one for ever, so the
        // next search starts one whole code point later; a single byte could land inside a UTF-8
        // sequence. "x*" on "aé" matches at 0, 1 and 3, the last being the end of the text.
        if (match->end == match->begin) {
            if (match->end >= text.size()) {
                matches.push_back(std::move(*match));
                break;
            }
            std::size_t length = 0;
            core::decode_code_point(text, match->end, length);
            from = match->end + length;
        } else {
            from = match->end;
        }
        matches.push_back(std::move(*match));
    }
    return matches;
}

std::string Pattern::replace_all(std::string_view text, std::string_view replacement) const {
    std::string out;
    std::size_t kept = 0;
    // The matches come in order and do not overlap, so match.begin is never below `kept` and the
    // subtraction cannot wrap.
    for (const PatternMatch& match : find_all(text)) {
        out.append(text.substr(kept, match.begin - kept));
        out.append(replacement);
        kept = match.end;
    }
    out.append(text.substr(kept));
    return out;
}

// The pieces are views into `text`, which must outlive them. There is one more piece than there
// are matches: "a,b," split at "," gives "a", "b" and "", and a text without a match comes back
// whole.
std::vector<std::string_view> Pattern::split(std::string_view text) const {
    std::vector<std::string_view> pieces;
    std::size_t kept = 0;
    for (const PatternMatch& match : find_all(text)) {
        pieces.push_back(text.substr(kept, match.begin - kept));
        kept = match.end;
    }
    pieces.push_back(text.substr(kept));
    return pieces;
}

}  // namespace tindrel::summaries::internal
