/*
 * Checks SHA-256 over text, pieces and files against fixed digests, and the test for whether a
 * text looks like such a digest. One table of vectors feeds both the in-memory and the file test,
 * so the ways of hashing are held to the same answers. Unreadable paths must raise an error that
 * names the path, not yield a digest.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <vector>
#include <string>

#include "core/digest.h"
#include "support/temp_dir.h"

namespace tindrel::core {
namespace {

struct Vector {
    std::string text;
    const char* digest;
};

// The million-byte text is built on the first call and kept; known_vectors copies it into its
// table.
const Vector& million_a() {
    static const Vector vector{std::string(1'000'000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"};
    return vector;
}

std::vector<Vector> known_vectors() {
    return {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        million_a(),
    };
}

TEST(Sha256, KnownVectorsWholeAndInPieces) {
    for (const Vector& v : known_vectors()) {
        SCOPED_TRACE(v.text.substr(0, 20));
        EXPECT_EQ(sha256_hex(v.text), v.digest);
        // SHA-256 works on blocks of 64 bytes. Pieces of 63 straddle the block borders, 64 matches
        // them, and 4097 is 64 blocks plus one byte.
        for (const std::size_t piece : {std::size_t{1}, std::size_t{63}, std::size_t{64}, std::size_t{4097}}) {
            if (piece == 1 && v.text.size() > 1000) continue;
            Sha256 digest;
            // substr shortens the last piece to what is left. For the empty text the loop never
            // runs, so the digest is taken without an update.
            for (std::size_t at = 0; at < v.text.size(); at += piece) digest.update(std::string_view(v.text).substr(at, piece));
            EXPECT_EQ(digest.hex_digest(), v.digest) << "pieces of " << piece;
        }
    }
}

TEST(Sha256, OfAFileInAnyBlockSize) {
    tindrel::testing::TempDir dir;
    for (const Vector& v : known_vectors()) {
        SCOPED_TRACE(v.text.size());
        const auto path = dir / "model.bin";
        // The temporary stream closes at the end of this statement, so the bytes are written out
        // before the file is hashed. Truncation removes the previous vector.
        std::ofstream(path, std::ios::binary | std::ios::trunc) << v.text;
        // A block size of zero must also work and give the same digest.
        for (const std::size_t block : {std::size_t{0}, std::size_t{7}, std::size_t{65536}, std::size_t{4 * 1024 * 1024}})
            EXPECT_EQ(sha256_file_hex(path, block), v.digest) << "blocks of " << block;
    }
}

TEST(Sha256, AFileThatCannotBeReadIsAnErrorNamingIt) {
    tindrel::testing::TempDir dir;
    std::filesystem::create_directory(dir / "folder.bin");
    // The folder exists but has no bytes to read, so a check for existence alone would not catch
    // it.
    for (const auto& path : {dir / "missing.bin", dir / "folder.bin"}) {
        try {
            const std::string digest = sha256_file_hex(path);
            ADD_FAILURE() << path << " gave " << digest;
        } catch (const std::runtime_error& error) {
            EXPECT_NE(std::string(error.what()).find(path.string()), std::string::npos) << error.what();
        }
    }
}

TEST(Sha256, RecognisesSixtyFourHexDigits) {
    const std::string lower(sha256_hex("abc"));
    std::string upper = lower;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    struct Case {
        std::string text;
        bool hex;
    };
    // Two of the refused texts are 64 characters long, one ending in 'g' and one starting with a
    // space, so the length alone does not decide.
    const Case cases[] = {
        {lower, true},
        {upper, true},
        {lower.substr(1), false},
        {lower + "0", false},
        {lower.substr(1) + "g", false},
        {" " + lower.substr(1), false},
        {"\"" + lower + "\"", false},
        {"", false},
    };
    for (const Case& c : cases) EXPECT_EQ(is_sha256_hex(c.text), c.hex) << '"' << c.text << '"';
}

}  // namespace
}  // namespace tindrel::core
