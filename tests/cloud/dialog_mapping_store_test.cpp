// The local-to-cloud dialog map: reservations that survive a crash, confirmation by id, one map
// per account (by hash), the file written byte for byte and never rewritten by a read.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "cloud/cloud_failure.h"
#include "cloud/dialog_mapping_store.h"
#include "core/digest.h"
#include "support/temp_dir.h"

namespace tindrel::cloud {
namespace {

namespace fs = std::filesystem;
using tindrel::testing::TempDir;

// Binary mode and a plain copy of every byte, so the comparisons also catch a change in line ends
// or the final newline.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Returns the message of a mapping error after checking what all of them share: the code, the
// local_state kind, and that a retry is not offered. A call that succeeds gives "no error", which
// matches none of the expected messages.
std::string mapping_message(const std::function<void()>& call) {
    try {
        call();
    } catch (const CloudProcessingError& error) {
        EXPECT_EQ(error.code(), "CLOUD_DIALOG_MAPPING_ERROR");
        EXPECT_EQ(error.kind(), CloudFailureKind::local_state);
        EXPECT_FALSE(error.retryable());
        return error.message();
    }
    return "no error";
}

TEST(DialogMapping, AReservationIsWrittenOnceAndReturnedAsStored) {
    TempDir dir;
    // The folder "map" does not exist yet, so the store has to create it; it also keeps the
    // listing at the end of the test free of other files.
    CloudDialogMappingStore store(dir / "map" / "cloud-dialog-mapping.json");
    // Key and title carry spaces and the time an offset, to show that the stored forms are
    // normalized: trimmed, and 12:00+02:00 turned into 10:00Z.
    const CloudDialogMapping first =
        store.reserve(" account-1 ", 5, "  Звонок с «Ромашкой»  ", "2024-05-01T12:00:00+02:00");
    EXPECT_EQ(first.local_dialog_id, 5);
    EXPECT_FALSE(first.confirmed);
    EXPECT_EQ(first.title, "Звонок с «Ромашкой»");
    EXPECT_EQ(first.started_at, "2024-05-01T10:00:00Z");
    // 32 hexadecimal digits and four hyphens.
    EXPECT_EQ(first.cloud_dialog_id.size(), 36u);
    // The hash is taken of the trimmed key, which is why the later call with "account-1" finds the
    // entry made with " account-1 ".
    const std::string hash = core::sha256_hex("account-1");
    // The exact layout is part of the check: sorted keys, an indent of two, letters outside ASCII
    // written as they are, and a newline at the end.
    const std::string expected =
        "{\n  \"accounts\": {\n    \"" + hash + "\": {\n      \"5\": {\n        \"cloud_dialog_id\": \"" +
        first.cloud_dialog_id +
        "\",\n        \"confirmed\": false,\n        \"started_at\": \"2024-05-01T10:00:00Z\",\n"
        "        \"title\": \"Звонок с «Ромашкой»\"\n      }\n    }\n  },\n  \"schema_version\": 1\n}\n";
    EXPECT_EQ(read_file(store.path()), expected);
    struct stat info {};
    ASSERT_EQ(::stat(store.path().c_str(), &info), 0);
    // The mask removes the file type bits; what is left must let the owner read and write and
    // nobody else do anything.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(read_file(store.path()).find("account-1"), std::string::npos);  // only its hash

    // Later reservations return the stored one, whatever title and time they bring.
    const CloudDialogMapping again = store.reserve("account-1", 5, "Другое", "2030-01-01T00:00:00Z");
    EXPECT_EQ(again, first);
    EXPECT_EQ(read_file(store.path()), expected);
    // A temporary file left over from the write would show up here.
    for (const auto& entry : fs::directory_iterator(dir / "map"))
        EXPECT_EQ(entry.path().filename(), "cloud-dialog-mapping.json");
}

TEST(DialogMapping, ConfirmChecksTheReservedIdInCanonicalForm) {
    TempDir dir;
    CloudDialogMappingStore store(dir / "m.json");
    const CloudDialogMapping reserved = store.reserve("acct", 3, "", "2024-05-01T10:00:00Z");
    EXPECT_EQ(reserved.title, "Dialog 3");
    std::string upper = reserved.cloud_dialog_id;
    // Going through unsigned char is required: toupper is undefined for negative values, which a
    // plain char can hold.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Braces and capitals stand for another spelling of the same id; the comparison must be made
    // on the canonical form, or this valid answer would be taken for a changed id.
    const CloudDialogMapping confirmed = store.confirm("acct", 3, "{" + upper + "}");
    EXPECT_TRUE(confirmed.confirmed);
    EXPECT_EQ(confirmed.cloud_dialog_id, reserved.cloud_dialog_id);
    // Confirmation is kept in the map: reserving the dialog again returns the confirmed entry and
    // does not start a new one.
    EXPECT_TRUE(store.reserve("acct", 3, "x", "2024-01-01T00:00:00Z").confirmed);

    // A well-formed id that differs from the reserved one is a conflict, even though the entry is
    // already confirmed.
    EXPECT_EQ(mapping_message([&] { store.confirm("acct", 3, "0b8c3c52-7e3f-4c8a-9a51-3d2f9d3c7a10"); }),
              "The cloud dialog mapping changed unexpectedly");
    EXPECT_EQ(mapping_message([&] { store.confirm("acct", 4, reserved.cloud_dialog_id); }),
              "The reserved cloud dialog mapping is missing");
    // The dialog number exists, but under another account, so it counts as missing.
    EXPECT_EQ(mapping_message([&] { store.confirm("other", 3, reserved.cloud_dialog_id); }),
              "The reserved cloud dialog mapping is missing");
    try {
        // A malformed id is reported as a bad response from the service, not as a damaged map. The
        // catch is written out because mapping_message would insist on the other code.
        store.confirm("acct", 3, "not-a-uuid");
        ADD_FAILURE();
    } catch (const CloudProcessingError& error) {
        EXPECT_EQ(error.code(), "INVALID_CLOUD_RESPONSE");
    }
}

TEST(DialogMapping, EachAccountHasAMapOfItsOwn) {
    TempDir dir;
    CloudDialogMappingStore store(dir / "m.json");
    // Both accounts use local dialog 1 with the same title and time, so the account key is the
    // only thing that can separate the ids.
    const auto first = store.reserve("alice", 1, "A", "2024-05-01T10:00:00Z");
    const auto second = store.reserve("bob", 1, "A", "2024-05-01T10:00:00Z");
    EXPECT_NE(first.cloud_dialog_id, second.cloud_dialog_id);
    // The key is trimmed before the check, so a blank one is empty; accepting it would put
    // different users into one map.
    EXPECT_EQ(mapping_message([&] { store.reserve("   ", 1, "A", "2024-05-01T10:00:00Z"); }),
              "The cloud account key cannot be empty");
    // A bad local id or a time without offset is an error of the caller and comes as
    // invalid_argument, outside the mapping errors.
    EXPECT_THROW(store.reserve("alice", 0, "A", "2024-05-01T10:00:00Z"), std::invalid_argument);
    EXPECT_THROW(store.reserve("alice", 2, "A", "2024-05-01T10:00:00"), std::invalid_argument);
}

TEST(DialogMapping, ADamagedFileFailsEveryCallAndIsNeverRewritten) {
    const std::string hash = core::sha256_hex("acct");
    // The cases go from the outside in: text that cannot be parsed, a wrong top level, an
    // unsupported or missing version, a wrong accounts section, a wrong account, and finally
    // single entries with a bad time, a bad id, no title or no object at all.
    const std::pair<std::string, const char*> damaged[] = {
        {"{", "The cloud dialog mapping file cannot be read"},
        {"\xff\xfe{}", "The cloud dialog mapping file cannot be read"},
        {"[]", "The cloud dialog mapping file has an invalid format"},
        {R"({"schema_version": 2, "accounts": {}})", "The cloud dialog mapping schema is not supported"},
        {R"({"accounts": {}})", "The cloud dialog mapping schema is not supported"},
        {R"({"schema_version": 1, "accounts": []})", "The cloud dialog mapping accounts section is invalid"},
        {R"({"schema_version": 1, "accounts": {")" + hash + R"(": 5}})",
         "The cloud dialog account mapping is invalid"},
        {R"({"schema_version": 1, "accounts": {")" + hash +
             R"(": {"7": {"cloud_dialog_id": "0b8c3c52-7e3f-4c8a-9a51-3d2f9d3c7a10", "title": "t", "started_at": "2024-05-01T10:00:00"}}}})",
         "A cloud dialog mapping entry is invalid"},
        {R"({"schema_version": 1, "accounts": {")" + hash +
             R"(": {"7": {"cloud_dialog_id": "x", "title": "t", "started_at": "2024-05-01T10:00:00Z"}}}})",
         "A cloud dialog mapping entry is invalid"},
        {R"({"schema_version": 1, "accounts": {")" + hash +
             R"(": {"7": {"cloud_dialog_id": "0b8c3c52-7e3f-4c8a-9a51-3d2f9d3c7a10", "started_at": "2024-05-01T10:00:00Z"}}}})",
         "A cloud dialog mapping entry is invalid"},
        {R"({"schema_version": 1, "accounts": {")" + hash + R"(": {"7": "entry"}}})",
         "A cloud dialog mapping entry is invalid"},
    };
    for (const auto& [text, message] : damaged) {
        TempDir dir;
        const fs::path path = dir / "m.json";
        // The temporary stream is closed at the end of the statement, so the store sees the whole
        // text.
        std::ofstream(path, std::ios::binary) << text;
        CloudDialogMappingStore store(path);
        // Dialog 7 of "acct" is the very entry the last cases damage, so the call cannot pass by
        // it.
        EXPECT_EQ(mapping_message([&] { store.reserve("acct", 7, "t", "2024-05-01T10:00:00Z"); }), message)
            << text;
        // Keeping the bytes matters: starting over with an empty map would lose reserved ids, and
        // the dialogs would be created in the cloud a second time.
        EXPECT_EQ(read_file(path), text);
    }
}

TEST(DialogMapping, AFailedWriteIsReportedAndLeavesNothingBehind) {
    TempDir dir;
    // A plain file where a folder is needed makes the write fail even for root, which missing
    // permissions would not.
    std::ofstream(dir / "not-a-folder") << "x";
    CloudDialogMappingStore store(dir / "not-a-folder" / "m.json");  // its folder cannot be made
    EXPECT_EQ(mapping_message([&] { store.reserve("acct", 1, "t", "2024-05-01T10:00:00Z"); }),
              "The cloud dialog mapping file cannot be saved");
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir.path()))
        names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"not-a-folder"});
}

}  // namespace
}  // namespace tindrel::cloud
