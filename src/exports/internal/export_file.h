#pragma once

// A newly created export file, written through its descriptor and removed again unless the
// writer finishes it, so that a failed export leaves no partial file behind.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/child_process.h"

namespace tindrel::exports::internal {

// What an export file is named after: the title, a suffix the title keeps when its name is cut
// ("_Саммери" for a summary, empty for a chat), the format and the export time.
struct ExportFileName {
    std::string_view title;
    std::string_view suffix;
    std::string_view export_format;
    std::optional<double> exported_at;
};

class ExportFile {
public:
    // Creates the first free name exclusively (O_EXCL, never through a link) in `folder`.
    static ExportFile create(const std::filesystem::path& folder, const ExportFileName& name);

    ExportFile(ExportFile&& other) noexcept;
    ExportFile& operator=(ExportFile&&) = delete;
    ExportFile(const ExportFile&) = delete;
    ExportFile& operator=(const ExportFile&) = delete;
    // Removes the file unless finish() succeeded.
    ~ExportFile();

    const std::filesystem::path& path() const { return path_; }
    int descriptor() const { return fd_.get(); }

    // Writes all of the bytes; a short or failed write raises filesystem_error.
    void write(std::string_view bytes);
    // Closes the file (a failing close raises) and keeps it; returns its path.
    std::filesystem::path finish();

private:
    ExportFile(std::filesystem::path path, core::UniqueFd fd);
    // Unlinks the name when it still names the file this export made (it may have been replaced).
    void remove_own_file() const;

    std::filesystem::path path_;
    core::UniqueFd fd_;
    dev_t device_ = 0;
    ino_t inode_ = 0;
    bool kept_ = false;
};

// The name of `name` with the counter (1: none, else "-N"), cut to MAX_FILE_NAME_BYTES.
std::string export_file_name(const ExportFileName& name, int counter);

}  // namespace tindrel::exports::internal
