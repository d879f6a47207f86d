#pragma once

// The small pieces of markup the text formats share: line ends, HTML escaping, CSV records and
// the split of a text into its lines.

#include <string>
#include <string_view>
#include <vector>

namespace tindrel::exports::internal {

// Line end of the text formats (TXT, MD, HTML): the platform's own.
#ifdef _WIN32
inline constexpr std::string_view TEXT_LINE_END = "\r\n";
#else
inline constexpr std::string_view TEXT_LINE_END = "\n";
#endif

// "&", "<", ">", '"' and "'" as entity references.
std::string html_escape(std::string_view text);

// One CSV record of the spreadsheet dialect (RFC 4180): fields separated by commas, a field
// quoted only when it holds a comma, a double quote or a line break (inner quotes doubled), the
// record ended by CR LF. A record whose one field is empty is written as `""`, because readers
// skip a blank line.
std::string csv_record(const std::vector<std::string_view>& fields);

// The lines of a text, split at every line break (LF, CR LF, CR, and the other breaks of
// Unicode: VT, FF, FS, GS, RS, NEL, LS, PS); a final break ends the last line.
std::vector<std::string_view> split_lines(std::string_view text);

}  // namespace tindrel::exports::internal
