/*
 * Maps a repository id to a single folder name and places that folder under the data directory;
 * stt_model_folder relies on repo_slug replacing path separators, so the result stays one level
 * deep.
 */
#include "recognition/model_files.h"

#include <cstdint>
#include <stdexcept>
#include <string>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "core/paths.h"

namespace tindrel::recognition {

std::string repo_slug(std::string_view repo_id) {
    std::string slug;
    slug.reserve(repo_id.size());
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(repo_id.data());
    const auto length = static_cast<std::int32_t>(repo_id.size());
    std::int32_t offset = 0;
    while (offset < length) {
        const std::int32_t start = offset;
        UChar32 code_point = 0;
        // U8_NEXT moves offset past the whole sequence and gives a negative code point for
        // malformed bytes, hence the >= 0 test ahead of u_isalnum.
        U8_NEXT(bytes, offset, length, code_point);
        const bool kept = code_point == '.' || code_point == '_' || code_point == '-' ||
                          (code_point >= 0 && u_isalnum(code_point));
        if (kept)
            slug.append(
                repo_id.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(offset - start)));
        else
            slug.push_back('_');
    }
    // An id such as "//" becomes all underscores and gives an empty slug, while "_a/b_" becomes
    // "_a_b_" and then "a_b".
    const auto first = slug.find_first_not_of('_');
    if (first == std::string::npos) return {};
    return slug.substr(first, slug.find_last_not_of('_') - first + 1);
}

std::filesystem::path stt_model_folder(std::string_view repo_id) {
    // "" would be the models folder itself and "." or ".." a folder above it.
    const std::string slug = repo_slug(repo_id);
    if (slug.empty() || slug == "." || slug == "..") {
        throw std::invalid_argument("the repository '" + std::string(repo_id) + "' cannot name a model folder");
    }
    return core::data_dir() / "models" / "stt" / slug;
}

}  // namespace tindrel::recognition
