#pragma once

// A Word document of the program's own minimal template (content types, relationships, the
// styles "Normal" and "Heading 1"): one level-1 heading, then plain paragraphs.

#include <string>
#include <string_view>
#include <vector>

namespace tindrel::exports::internal {

struct DocxContent {
    std::string heading;
    // "Normal" paragraphs in order; an empty one stays an empty paragraph.
    std::vector<std::string> paragraphs;
};

// The bytes of the .docx package. Texts are UTF-8 (ill-formed parts become U+FFFD); characters
// that XML cannot carry (C0 controls but tab and line ends, U+FFFE, U+FFFF) are left out.
// Raises std::runtime_error when the package cannot be built.
std::string docx_package(const DocxContent& content);

}  // namespace tindrel::exports::internal
