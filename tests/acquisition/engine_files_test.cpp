// Where the engine fetches a file from, whether a file on disk is the one expected, and which of
// several listed files a request means.

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "acquisition/download_engine.h"
#include "core/digest.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace tindrel::acquisition {
namespace {

TEST(HuggingfaceResolveUrl, EncodesEachPartAsTheHubExpects) {
    const struct {
        const char* repo_id;
        const char* revision;
        const char* filename;
        const char* expected;
    } cases[] = {
        {"owner/model", "main", "ggml-small.bin", "http://127.0.0.1:9/owner/model/resolve/main/ggml-small.bin"},
        {"/owner/model/", "main", "/sub/dir/model.gguf/", "http://127.0.0.1:9/owner/model/resolve/main/sub/dir/model.gguf"},
        {"owner/model", "refs/pr/1", "a.bin", "http://127.0.0.1:9/owner/model/resolve/refs%2Fpr%2F1/a.bin"},
        {"owner/model", "v1.0_rc-2~x", "A_b.c-d~e.bin", "http://127.0.0.1:9/owner/model/resolve/v1.0_rc-2~x/A_b.c-d~e.bin"},
        {"own er/mo#del", "main", "dir/имя файла+1.bin",
         "http://127.0.0.1:9/own%20er/mo%23del/resolve/main/dir/"
         "%D0%B8%D0%BC%D1%8F%20%D1%84%D0%B0%D0%B9%D0%BB%D0%B0%2B1.bin"},
        {"owner/model", "a b", "what?%&=.bin", "http://127.0.0.1:9/owner/model/resolve/a%20b/what%3F%25%26%3D.bin"},
    };
    for (const auto& c : cases) {
        ModelDownloadRequest request;
        request.repo_id = c.repo_id;
        request.revision = c.revision;
        request.endpoint = "http://127.0.0.1:9/";
        EXPECT_EQ(huggingface_resolve_url(request, c.filename), c.expected) << c.repo_id << " " << c.filename;
    }
}

class ModelFileIntegrity : public ::testing::Test {
protected:
    std::filesystem::path file(const std::string& name, const std::string& content) {
        const auto path = dir_ / name;
        testing::write_file(path, content);
        return path;
    }
    testing::TempDir dir_;
};

TEST_F(ModelFileIntegrity, GivesTheVerdictTheDigestAndTheReason) {
    const std::string content = "model weights";
    const std::string digest = core::sha256_hex(content);
    std::string upper_digest = digest;
    for (char& c : upper_digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const auto model = file("model.bin", content);
    const auto empty = file("empty.bin", "");
    const struct {
        const char* name;
        std::filesystem::path path;
        std::optional<std::int64_t> size;
        std::optional<std::string> sha256;
        bool ok;
        std::optional<std::string> computed;
        std::optional<std::string> reason;
    } cases[] = {
        {"no expectations", model, std::nullopt, std::nullopt, true, std::nullopt, std::nullopt},
        {"right size", model, 13, std::nullopt, true, std::nullopt, std::nullopt},
        {"right digest in capitals", model, 13, upper_digest, true, digest, std::nullopt},
        {"empty file", empty, std::nullopt, std::nullopt, false, std::nullopt, "файл пуст"},
        {"empty before size", empty, 13, digest, false, std::nullopt, "файл пуст"},
        {"shorter", model, 20, std::nullopt, false, std::nullopt, "размер 13 байт вместо 20"},
        {"size before digest", model, 12, std::string(64, '0'), false, std::nullopt, "размер 13 байт вместо 12"},
        {"wrong digest", model, std::nullopt, std::string(64, '0'), false, digest, "SHA-256 не совпадает"},
    };
    for (const auto& c : cases) {
        const IntegrityVerdict verdict = check_model_file_integrity(c.path, c.size, c.sha256);
        EXPECT_EQ(verdict.ok, c.ok) << c.name;
        EXPECT_EQ(verdict.sha256, c.computed) << c.name;
        EXPECT_EQ(verdict.reason, c.reason) << c.name;
        EXPECT_EQ(model_file_matches_integrity(c.path, c.size, c.sha256), c.ok) << c.name;
    }
}

TEST_F(ModelFileIntegrity, AFileThatCannotBeReadFailsWithTheReason) {
    const IntegrityVerdict missing = check_model_file_integrity(dir_ / "absent.bin", 10);
    EXPECT_FALSE(missing.ok);
    ASSERT_TRUE(missing.reason.has_value());
    EXPECT_TRUE(missing.reason->starts_with("не удалось прочитать файл: ")) << *missing.reason;
    EXPECT_GT(missing.reason->size(), std::string("не удалось прочитать файл: ").size());

    const IntegrityVerdict folder = check_model_file_integrity(dir_.path(), std::nullopt, std::string(64, '0'));
    EXPECT_FALSE(folder.ok);
    EXPECT_FALSE(model_file_matches_integrity(dir_.path()));
}

TEST(PreferredModelFile, PrefersWholeQ4KMFilesThenTheName) {
    EXPECT_EQ(preferred_model_file({"a-00001-of-00002.Q4_K_M.gguf", "b.Q8_0.gguf", "c.Q4_K_M.gguf"}, {R"(\.gguf$)"}),
              "c.Q4_K_M.gguf");
    const struct {
        const char* name;
        std::vector<std::string> paths;
        std::vector<std::string> expressions;
        std::optional<std::string> expected;
    } cases[] = {
        {"nothing matches", {"a.bin", "b.bin"}, {R"(\.gguf$)"}, std::nullopt},
        {"no expressions", {"a.gguf"}, {}, std::nullopt},
        {"a search, not a whole match", {"README.md", "b.Q8_0.gguf"}, {"Q8"}, "b.Q8_0.gguf"},
        {"any expression", {"x.txt", "y.bin"}, {"nomatch", R"(\.bin$)"}, "y.bin"},
        {"the whole path is searched", {"a.gguf", "sub/b.gguf"}, {"^sub/"}, "sub/b.gguf"},
        {"split parts only when nothing else", {"m-00002-of-00002.gguf", "m-00001-of-00002.gguf"}, {"gguf"},
         "m-00001-of-00002.gguf"},
        {"split marker in any case", {"m-00001-OF-00003.Q4_K_M.gguf", "n.Q8_0.gguf"}, {"gguf"}, "n.Q8_0.gguf"},
        {"q4-k-m spelled with hyphens", {"x.Q5_K_S.gguf", "y.q4-k-m.gguf"}, {"gguf"}, "y.q4-k-m.gguf"},
        {"only the base name ranks", {"Q4_K_M/z.gguf", "a.gguf"}, {"gguf"}, "a.gguf"},
        {"names compared lower-cased", {"B.gguf", "a.gguf"}, {"gguf"}, "a.gguf"},
        {"equal keys keep the listing's order", {"x/m.gguf", "y/m.gguf", "a/M.gguf"}, {"gguf"}, "x/m.gguf"},
        {"a leading (?i) matches any case", {"y.Q8_0.gguf", "x.Q4_K_M.GGUF"}, {R"((?i).*q4[_-]k[_-]m.*\.gguf$)"},
         "x.Q4_K_M.GGUF"},
        {"without it the case counts", {"x.Q4_K_M.GGUF"}, {R"(.*q4[_-]k[_-]m.*\.gguf$)"}, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(preferred_model_file(c.paths, c.expressions), c.expected) << c.name;
    }
}

TEST(PreferredModelFile, AnInvalidExpressionFailsNamingIt) {
    try {
        preferred_model_file({"a.gguf"}, {"(unclosed"});
        FAIL() << "no error";
    } catch (const std::runtime_error& error) {
        EXPECT_NE(std::string(error.what()).find("(unclosed"), std::string::npos) << error.what();
    }
}

}  // namespace
}  // namespace tindrel::acquisition
