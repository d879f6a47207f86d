#pragma once

// Regular expressions over UTF-8 text with the engine's Unicode rules, on ICU's engine (the
// standard library's matches bytes). In a pattern, \w is a letter of any script, a digit or the
// underscore, \b the boundary between such a character and any other (or the text's end), and
// \s Unicode white space as core::strip_blanks() counts it; inside a set, \w and \s add their
// characters. A pattern is compiled once; matching is safe from several threads.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tindrel::summaries::internal {

// Byte offsets of one match in the searched text, and of each capture group (absent when the
// group took no part).
struct PatternMatch {
    std::size_t begin = 0;
    std::size_t end = 0;
    std::vector<std::optional<std::pair<std::size_t, std::size_t>>> groups;
};

class Pattern {
public:
    enum Flags : unsigned { plain = 0, ignore_case = 1, dot_all = 2 };

    // Throws std::logic_error for a pattern ICU refuses (a fault of the program).
    explicit Pattern(std::string_view source, unsigned flags = plain);
    ~Pattern();
    Pattern(const Pattern&) = delete;
    Pattern& operator=(const Pattern&) = delete;

    // The leftmost match starting at or after byte `from`, in well-formed UTF-8 text.
    std::optional<PatternMatch> search(std::string_view text, std::size_t from = 0) const;
    bool found_in(std::string_view text) const { return search(text).has_value(); }
    // Every match from left to right, none overlapping (an empty match moves on by a character).
    std::vector<PatternMatch> find_all(std::string_view text) const;
    // The text with every match replaced by `replacement` (taken literally).
    std::string replace_all(std::string_view text, std::string_view replacement) const;
    // The pieces between matches, as re.split() gives them without groups.
    std::vector<std::string_view> split(std::string_view text) const;

private:
    struct Compiled;  // ICU's compiled pattern
    std::unique_ptr<Compiled> compiled_;
};

}  // namespace tindrel::summaries::internal
