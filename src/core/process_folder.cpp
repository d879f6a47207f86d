#include "core/process_folder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>

#include "core/worker_folder.h"

namespace tindrel::core {

namespace fs = std::filesystem;

namespace {

// The folders made so far, by kind and parent; removed at a normal exit of the process that made
// them (never of a child forked from it that exits without starting another program).
class ProcessFolders {
public:
    ~ProcessFolders() {
        if (::getpid() != owner_) return;
        for (const auto& [key, folder] : folders_) {
            std::error_code ignored;
            fs::remove_all(folder, ignored);
        }
    }

    fs::path folder(std::string_view kind, const std::optional<fs::path>& parent) {
        const std::lock_guard guard(mutex_);
        auto key = std::make_pair(std::string(kind), parent ? *parent : fs::temp_directory_path());
        const auto found = folders_.find(key);
        if (found != folders_.end() && is_own_folder(found->second)) return found->second;
        fs::path made = make_worker_folder(kind, key.second);
        folders_[std::move(key)] = made;
        return made;
    }

private:
    // Still there as the folder this process made, not replaced by a link or a file.
    static bool is_own_folder(const fs::path& folder) {
        struct stat st {};
        return ::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid();
    }

    const pid_t owner_ = ::getpid();
    std::mutex mutex_;
    std::map<std::pair<std::string, fs::path>, fs::path> folders_;
};

}  // namespace

fs::path process_temporary_folder(std::string_view kind, const std::optional<fs::path>& parent) {
    static ProcessFolders folders;
    return folders.folder(kind, parent);
}

}  // namespace tindrel::core
