#pragma once

// Which cloud dialog a local dialog belongs to, per account, across restarts: a JSON file of its
// own in the data directory. The cloud dialog's UUID is chosen here and reserved in the file
// before the service is asked to create it, and confirmed once the service answered with that
// same id; a crash or failed request between the two leaves a reservation the next attempt
// reuses, so the service sees the same id again instead of a second dialog. The file holds the
// account's SHA-256, never the account key itself.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tindrel::cloud {

inline constexpr const char* MAPPING_FILENAME = "cloud-dialog-mapping.json";
inline constexpr int MAPPING_SCHEMA_VERSION = 1;

struct CloudDialogMapping {
    std::int64_t local_dialog_id = 0;
    std::string cloud_dialog_id{};  // canonical UUID
    bool confirmed = false;
    std::string title{};
    std::string started_at{};  // timestamp text

    bool operator==(const CloudDialogMapping&) const = default;
};

// Every failure is a CloudProcessingError CLOUD_DIALOG_MAPPING_ERROR (local_state), except bad
// arguments (std::invalid_argument) and a malformed id given to confirm (INVALID_CLOUD_RESPONSE).
// A damaged file is never rewritten by reading: only a successful reserve or confirm writes.
class CloudDialogMappingStore {
public:
    // The data directory's file when no path is given. Nothing is read or created until used.
    explicit CloudDialogMappingStore(std::optional<std::filesystem::path> path = std::nullopt);

    const std::filesystem::path& path() const { return path_; }

    // The stored mapping of the dialog as it stands (confirmed or not; the given title and time
    // are then ignored), or a new unconfirmed reservation with a random UUID.
    CloudDialogMapping reserve(std::string_view account_key, std::int64_t local_dialog_id,
                               std::string_view title, std::string_view started_at);
    // Marks the reservation confirmed once the service created the dialog under that id.
    CloudDialogMapping confirm(std::string_view account_key, std::int64_t local_dialog_id,
                               std::string_view cloud_dialog_id);

private:
    nlohmann::json read() const;
    void write(const nlohmann::json& document) const;

    std::filesystem::path path_;
    std::recursive_mutex mutex_;  // held across each read-change-write
};

}  // namespace tindrel::cloud
