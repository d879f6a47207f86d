/*
 * Turns file names from a hub listing into local paths and picks names by wildcard pattern. A name
 * is split at "/" and each component is checked before it is appended to the target folder; a
 * refused name goes into the error message in escaped form. For matching, pattern and name are
 * both decoded to code points, so "?" and bracket ranges work on characters rather than bytes.
 * Selecting a name does not check it: that happens when repo_path_inside builds the path. The
 * functions keep no state between calls.
 */
#include <cstdint>
#include <cstdio>
#include <vector>

#include "acquisition/hub_client.h"
#include "acquisition/internal/hub_names.h"
#include "core/text.h"

namespace tindrel::acquisition {

namespace fs = std::filesystem;

namespace internal {

bool is_safe_repo_path(std::string_view repo_path) {
    if (repo_path.empty() || repo_path.front() == '/') return false;
    if (repo_path.find('\\') != std::string_view::npos || repo_path.find('\0') != std::string_view::npos) {
        return false;
    }
    // Walks the components one by one. "a//b" fails on its empty middle component and "a/" on the
    // empty one after the last slash, so a name ending in "/" is refused too.
    std::size_t start = 0;
    while (true) {
        const std::size_t slash = repo_path.find('/', start);
        // For the last component slash is npos; the huge count that results is cut by substr to
        // what is left of the text.
        const std::string_view component = repo_path.substr(start, slash - start);
        if (component.empty() || component == "." || component == "..") return false;
        const fs::path as_path{std::string(component)};
        // Asks the platform's own path rules, since a component such as "C:" is an ordinary name
        // on one system and a drive on another. Appending a rooted path with "/=" would replace
        // the folder instead of extending it.
        if (as_path.has_root_name() || as_path.has_root_directory()) return false;
        if (slash == std::string_view::npos) return true;
        start = slash + 1;
    }
}

std::string quoted_name(std::string_view name) {
    std::string escaped = "\"";
    for (const char c : name) {
        // Compared as unsigned, because a plain char may be signed and bytes from 0x80 up would
        // then count as below 0x20 and be escaped as control bytes.
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            escaped += '\\';
            escaped += c;
        } else if (byte < 0x20 || byte == 0x7F) {
            // Room for the backslash, "x", two hex digits and the closing NUL: byte 0x0A becomes
            // \x0A.
            char code[5];
            std::snprintf(code, sizeof code, "\\x%02X", byte);
            escaped += code;
        } else {
            escaped += c;
        }
    }
    escaped += '"';
    // Bytes from 0x80 up were copied unchanged, so ill-formed sequences are still in the text and
    // are repaired here in one pass.
    return core::repair_utf8(escaped);
}

}  // namespace internal

namespace {

// Code points of a UTF-8 text; a byte that starts no well-formed sequence stands for itself as
// 0xDC00 + byte, so that any bytes compare and every name matches as the same characters.
std::vector<std::uint32_t> code_points(std::string_view text) {
    std::vector<std::uint32_t> points;
    // Each point uses up at least one byte, so the byte count is an upper bound.
    points.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        // Length stays 0 for a byte that cannot start a sequence: a continuation byte (0x80 to
        // 0xBF), 0xC0, 0xC1, or 0xF5 and above. The minimum is the smallest value that needs this
        // length.
        int length = 0;
        std::uint32_t value = 0;
        std::uint32_t minimum = 0;
        if (lead < 0x80) {
            length = 1, value = lead;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2, value = lead & 0x1F, minimum = 0x80;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3, value = lead & 0x0F, minimum = 0x800;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4, value = lead & 0x07, minimum = 0x10000;
        }
        bool well_formed = length > 0 && i + static_cast<std::size_t>(length) <= text.size();
        for (int k = 1; well_formed && k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + static_cast<std::size_t>(k)]);
            if ((next & 0xC0) != 0x80) well_formed = false;
            // Each continuation byte adds six bits: C3 A9 starts as 3 and becomes (3 << 6) | 0x29
            // = 0xE9.
            value = (value << 6) | (next & 0x3F);
        }
        // Refuses overlong forms (E0 80 80 gives 0, below 0x800), values past the Unicode range
        // and surrogates. Because surrogates are refused, a decoded character cannot equal the
        // 0xDC80 to 0xDCFF used for stray bytes.
        if (well_formed && length > 1 && (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))) {
            well_formed = false;
        }
        if (!well_formed) {
            // Moves on by one byte, not by the expected length, so the bytes after it get their
            // own chance: E2 82 41 becomes 0xDCE2, 0xDC82, 0x41.
            points.push_back(0xDC00 + lead);
            ++i;
        } else {
            points.push_back(value);
            i += static_cast<std::size_t>(length);
        }
    }
    return points;
}

using Points = std::vector<std::uint32_t>;

// Matches a bracket expression starting at pattern[start] ("[") against `c`. Sets `end` to the
// position after its "]"; returns false with end == start when the bracket is not closed (the
// "[" is then an ordinary character).
bool bracket_matches(const Points& pattern, std::size_t start, std::uint32_t c, std::size_t& end) {
    std::size_t i = start + 1;
    const bool negated = i < pattern.size() && pattern[i] == '!';
    if (negated) ++i;
    // A "]" in this first place, after any "!", is a member and not the end: "[]a]" matches "]" or
    // "a".
    const std::size_t first = i;
    bool matched = false;
    while (i < pattern.size() && (pattern[i] != ']' || i == first)) {
        const std::uint32_t low = pattern[i];
        // A "-" makes a range only with a character on both sides; in "[a-]" it is an ordinary
        // member. A range whose low end is above its high end, such as "[c-a]", matches nothing.
        if (i + 2 < pattern.size() && pattern[i + 1] == '-' && pattern[i + 2] != ']') {
            if (low <= c && c <= pattern[i + 2]) matched = true;
            i += 3;
        } else {
            if (low == c) matched = true;
            ++i;
        }
    }
    if (i >= pattern.size()) {
        end = start;
        return false;
    }
    end = i + 1;
    // Inverts the result for "[!...]": "[!a]" gives true for "b" and false for "a".
    return matched != negated;
}

bool wildcard_matches(const Points& pattern, const Points& name) {
    std::size_t p = 0;
    std::size_t n = 0;
    // Where the last "*" was and the name position it is tried against; since "*" matches any
    // run (including "/"), retrying only the last one is enough.
    std::size_t star = std::string::npos;
    // Example: "*.b" against "a.b.b" first matches ".b" at position 1, runs out of pattern with
    // name left over, goes back to the star and succeeds with ".b" at position 3.
    std::size_t star_name = 0;
    while (n < name.size()) {
        if (p < pattern.size()) {
            const std::uint32_t token = pattern[p];
            if (token == '*') {
                star = p++;
                star_name = n;
                continue;
            }
            if (token == '?') {
                ++p, ++n;
                continue;
            }
            if (token == '[') {
                std::size_t end = p;
                const bool matched = bracket_matches(pattern, p, name[n], end);
                // A closed bracket that does not match falls through to the star retry below; an
                // unclosed one is compared as a literal "[".
                if (end != p) {
                    if (matched) {
                        p = end, ++n;
                        continue;
                    }
                } else if (name[n] == '[') {
                    ++p, ++n;
                    continue;
                }
            } else if (token == name[n]) {
                ++p, ++n;
                continue;
            }
        }
        // Reached on a mismatch or when the pattern is used up before the name. Without an earlier
        // star there is nothing to retry; otherwise the star takes in one more character and
        // matching resumes just after it.
        if (star == std::string::npos) return false;
        p = star + 1;
        n = ++star_name;
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    // The whole pattern must be used up, so "a*" matches "a" but "a?" does not.
    return p == pattern.size();
}

}  // namespace

fs::path repo_path_inside(const fs::path& folder, std::string_view repo_path) {
    const auto refuse = [&] {
        return UnsafeRepoPathError("unsafe file name in repository listing: " + internal::quoted_name(repo_path));
    };
    if (!internal::is_safe_repo_path(repo_path)) throw refuse();
    fs::path result = folder;
    std::size_t start = 0;
    while (start <= repo_path.size()) {
        const std::size_t slash = repo_path.find('/', start);
        // Appends one component at a time, so the platform's own separator is put between them.
        result /= std::string(repo_path.substr(start, slash - start));
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    // The components are plain names, so this holds; checked once more on the path itself.
    const fs::path relative = result.lexically_normal().lexically_relative(folder.lexically_normal());
    // An empty result means that no relative path leads from the folder to the file; a leading
    // ".." means the file lies outside the folder.
    if (relative.empty() || *relative.begin() == ".." || relative.is_absolute()) throw refuse();
    return result;
}

bool repo_pattern_matches(std::string_view pattern, std::string_view repo_path) {
    std::string full(pattern);
    if (full.ends_with('/')) full += '*';
    return wildcard_matches(code_points(full), code_points(repo_path));
}

std::vector<std::string> filter_repo_paths(const std::vector<std::string>& paths,
                                           const std::vector<std::string>& patterns) {
    // No patterns means no restriction, so every path is returned.
    if (patterns.empty()) return paths;
    std::vector<std::string> selected;
    for (const auto& path : paths) {
        for (const auto& pattern : patterns) {
            if (repo_pattern_matches(pattern, path)) {
                selected.push_back(path);
                // Stops at the first pattern that matches, so a path that fits several is added
                // once; the order of the input is kept.
                break;
            }
        }
    }
    return selected;
}

}  // namespace tindrel::acquisition
