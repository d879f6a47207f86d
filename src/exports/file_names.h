#pragma once

// Names of exported files: the safe title, "_", the export time as "%Y%m%d_%H%M%S" and the
// format's extension, with "-2", "-3", ... before the extension while the name is taken.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tindrel::exports {

// The longest file name, in bytes, that the file systems the program writes to allow.
inline constexpr std::size_t MAX_FILE_NAME_BYTES = 255;

// The title made fit for a file name: trimmed; each run of characters other than letters and
// digits of any script, "_", "." and "-" one "_"; runs of "_" one "_"; no "." or "_" at either
// end; "dialog" when nothing is left. Ill-formed UTF-8 counts as a character to replace.
std::string safe_filename(std::string_view value);

// Creates the export file of the title in `output_dir` (which must exist) and returns its path:
// the first free name is created, empty, exclusively, so that no existing file is overwritten,
// no link is followed and a concurrent export cannot take the same name. A name longer than
// MAX_FILE_NAME_BYTES has its safe title cut at a character boundary. The export time is
// seconds since the epoch, shown in local time; absent means now. std::invalid_argument for a
// format outside FORMAT_EXTENSIONS; file system failures raise std::filesystem::filesystem_error.
std::filesystem::path export_file_path(const std::filesystem::path& output_dir, std::string_view dialog_title,
                                       std::string_view export_format,
                                       std::optional<double> exported_at = std::nullopt);

}  // namespace tindrel::exports
