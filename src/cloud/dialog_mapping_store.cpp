/*
 * Keeps one JSON file that links each account's local dialog ids to cloud dialog UUIDs. reserve()
 * picks a UUID and saves it unconfirmed; confirm() later sets the flag if the caller names the
 * same UUID. Both hold mutex_ while they read the whole file, change the document in memory and
 * write it back, so threads sharing a store do not overwrite each other's changes. No copy is
 * cached between calls.
 */
#include "cloud/dialog_mapping_store.h"

#include <fstream>
#include <iterator>
#include <system_error>

#include "cloud/cloud_failure.h"
#include "cloud/cloud_values.h"
#include "core/atomic_file.h"
#include "core/digest.h"
#include "core/json_bounded.h"
#include "core/paths.h"
#include "core/text.h"
#include "core/uuid.h"

namespace tindrel::cloud {

namespace fs = std::filesystem;

namespace {

nlohmann::json empty_document() {
    return nlohmann::json{{"schema_version", MAPPING_SCHEMA_VERSION}, {"accounts", nlohmann::json::object()}};
}

// Accounts are filed under this digest, so the key itself is not written to the file. Blanks
// around a key do not change its account.
std::string account_hash(std::string_view account_key) {
    const std::string_view trimmed = core::strip_blanks(account_key);
    if (trimmed.empty()) throw mapping_error("The cloud account key cannot be empty");
    return core::sha256_hex(trimmed);
}

// The account's object in the document; created when missing and `create` is set, else null.
nlohmann::json* account(nlohmann::json& document, const std::string& hash, bool create) {
    // read() has already made sure that this is an object. The returned pointer leads into
    // `document`, which must outlive it; a created account reaches the file only through write().
    nlohmann::json& accounts = document["accounts"];
    auto entry = accounts.find(hash);
    if (entry == accounts.end()) {
        if (!create) return nullptr;
        return &(accounts[hash] = nlohmann::json::object());
    }
    // Thrown even when `create` is set, so a damaged account entry is not replaced by an empty
    // one.
    if (!entry->is_object()) throw mapping_error("The cloud dialog account mapping is invalid");
    return &*entry;
}

CloudDialogMapping record(const nlohmann::json& entry, std::int64_t local_id) {
    const auto invalid = [](const char* error_class) {
        return mapping_error("A cloud dialog mapping entry is invalid", error_class);
    };
    if (!entry.is_object()) throw invalid("not_an_object");
    const nlohmann::json& title = member(entry, "title");
    const nlohmann::json& started_at = member(entry, "started_at");
    if (title.is_null() || started_at.is_null()) throw invalid("missing_field");
    CloudDialogMapping mapping{.local_dialog_id = local_id};
    try {
        mapping.cloud_dialog_id = uuid_string(member(entry, "cloud_dialog_id"), "cloud dialog ID");
    } catch (const CloudProcessingError&) {
        // Bad stored data is reported as a mapping error, not as the invalid cloud response that
        // uuid_string() throws.
        throw invalid("invalid_uuid");
    }
    try {
        mapping.started_at = iso_timestamp(started_at);
    } catch (const std::invalid_argument&) {
        throw invalid("invalid_timestamp");
    }
    // Only the JSON value true counts; 1, the text "true" or a missing field reads as unconfirmed.
    mapping.confirmed = member(entry, "confirmed") == true;
    mapping.title = title.is_string() ? title.get<std::string>() : title.dump();
    return mapping;
}

}  // namespace

CloudDialogMappingStore::CloudDialogMappingStore(std::optional<fs::path> path)
    : path_(path ? std::move(*path) : core::data_dir() / MAPPING_FILENAME) {}

nlohmann::json CloudDialogMappingStore::read() const {
    std::error_code error;
    // Only a file known to be absent counts as empty. If the check itself fails, the code goes on
    // to open the file, because an empty document here could let write() replace existing
    // mappings.
    if (!fs::exists(path_, error) && !error) return empty_document();
    std::ifstream in(path_, std::ios::binary);
    if (!in) throw mapping_error("The cloud dialog mapping file cannot be read", "file_system");
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) throw mapping_error("The cloud dialog mapping file cannot be read", "file_system");
    if (!core::is_valid_utf8(text))
        throw mapping_error("The cloud dialog mapping file cannot be read", "invalid_utf8");
    auto document = core::parse_json_bounded(text);
    if (!document) throw mapping_error("The cloud dialog mapping file cannot be read", "invalid_json");
    if (!document->is_object()) throw mapping_error("The cloud dialog mapping file has an invalid format");
    // A missing version reads as null and is refused like a differing one.
    if (member(*document, "schema_version") != MAPPING_SCHEMA_VERSION) {
        throw mapping_error("The cloud dialog mapping schema is not supported");
    }
    if (!member(*document, "accounts").is_object()) {
        throw mapping_error("The cloud dialog mapping accounts section is invalid");
    }
    return std::move(*document);
}

void CloudDialogMappingStore::write(const nlohmann::json& document) const {
    // Invalid UTF-8, which a caller's title may contain, becomes U+FFFD; by default dump() would
    // throw nlohmann's own type error.
    const std::string text = document.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    try {
        core::write_file_atomically(path_, text, 0600);
    } catch (const core::AtomicWriteError&) {
        throw mapping_error("The cloud dialog mapping file cannot be saved", "file_system");
    } catch (const fs::filesystem_error&) {
        throw mapping_error("The cloud dialog mapping file cannot be saved", "file_system");
    }
}

CloudDialogMapping CloudDialogMappingStore::reserve(std::string_view account_key, std::int64_t local_id,
                                                    std::string_view title, std::string_view started_at) {
    // The id, title and time are checked before the lock and the read, so bad ones fail without
    // touching the file.
    local_dialog_id(local_id);
    const std::string clean_title = dialog_title(title, local_id);
    const std::string clean_time = iso_timestamp_text(started_at);
    std::lock_guard lock(mutex_);
    nlohmann::json document = read();
    const std::string key = std::to_string(local_id);
    nlohmann::json* entries = account(document, account_hash(account_key), true);
    // A stored entry wins: reserving again returns its UUID, title and time, ignores the new ones
    // and writes nothing. A retry thus keeps the same cloud dialog.
    if (const auto stored = entries->find(key); stored != entries->end()) return record(*stored, local_id);
    const std::string cloud_id = core::uuid_text(core::random_uuid_v4());
    (*entries)[key] = {{"cloud_dialog_id", cloud_id},
                       {"confirmed", false},
                       {"title", clean_title},
                       {"started_at", clean_time}};
    // Saved before the UUID is handed out; if this throws, the caller gets no id that was not
    // saved.
    write(document);
    return CloudDialogMapping{.local_dialog_id = local_id,
                              .cloud_dialog_id = cloud_id,
                              .confirmed = false,
                              .title = clean_title,
                              .started_at = clean_time};
}

CloudDialogMapping CloudDialogMappingStore::confirm(std::string_view account_key, std::int64_t local_id,
                                                    std::string_view cloud_dialog_id) {
    local_dialog_id(local_id);
    // Brought to the lower-case form that reserve() stores, since the comparison below is between
    // plain texts.
    const std::string wanted = uuid_string_text(cloud_dialog_id, "cloud dialog ID");
    std::lock_guard lock(mutex_);
    nlohmann::json document = read();
    const std::string key = std::to_string(local_id);
    nlohmann::json* entries = account(document, account_hash(account_key), false);
    nlohmann::json* stored = nullptr;
    if (entries != nullptr) {
        if (const auto found = entries->find(key); found != entries->end()) stored = &*found;
    }
    if (stored == nullptr || !stored->is_object())
        throw mapping_error("The reserved cloud dialog mapping is missing");
    const nlohmann::json& reserved = member(*stored, "cloud_dialog_id");
    // A stored value of another type is compared in its JSON form, such as null, which cannot
    // equal a UUID.
    if ((reserved.is_string() ? reserved.get<std::string>() : reserved.dump()) != wanted) {
        throw mapping_error("The cloud dialog mapping changed unexpectedly");
    }
    (*stored)["confirmed"] = true;
    // Confirming an already confirmed entry gets here as well and saves the file again.
    write(document);
    try {
        return record(*stored, local_id);
    } catch (const CloudProcessingError&) {
        throw mapping_error("The cloud dialog mapping could not be confirmed");
    }
}

}  // namespace tindrel::cloud
