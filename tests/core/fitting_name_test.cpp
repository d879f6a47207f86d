// Names beside a file within the file system's limit, tried on real files: a long valid name must
// still get its siblings (a temporary file before a rename, a partial copy).

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "core/atomic_file.h"
#include "core/fitting_name.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace tindrel::core {
namespace {

namespace fs = std::filesystem;

TEST(FittingFileName, ANameThatFitsIsKeptAndALongOneIsCutAtACharacterWithItsHash) {
    EXPECT_EQ(fitting_file_name(".", "model.bin", ".part"), ".model.bin.part");
    const std::string exact(250, 'a');
    EXPECT_EQ(fitting_file_name("", exact, ".part"), exact + ".part");  // 255 bytes: fits

    const std::string cyrillic_run = "модель";  // two bytes a letter
    const struct {
        const char* name;
        std::string prefix;
        std::string file;
        std::string suffix;
    } cases[] = {
        {"ASCII", ".", std::string(250, 'm'), ".0123456789ab.incomplete"},
        {"Cyrillic at the cut", "", std::string(221, 'x') + cyrillic_run + cyrillic_run + cyrillic_run + ".bin",
         ".part.json.tmp"},
        {"a suffix alone near the limit", ".", std::string(40, 'n'), std::string(230, 's')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string fitted = fitting_file_name(c.prefix, c.file, c.suffix);
        EXPECT_LE(fitted.size(), FILE_NAME_LIMIT);
        EXPECT_TRUE(fitted.starts_with(c.prefix));
        EXPECT_TRUE(fitted.ends_with(c.suffix));
        EXPECT_EQ(fitted, fitting_file_name(c.prefix, c.file, c.suffix)) << "the same parts, the same name";
        // A name that differs only past the cut gets another sibling.
        EXPECT_NE(fitted, fitting_file_name(c.prefix, c.file + "2", c.suffix));
        // The file system takes it, so no UTF-8 sequence was cut either way.
        const testing::TempDir dir;
        std::ofstream(dir / fitted) << "x";
        EXPECT_TRUE(fs::exists(dir / fitted)) << fitted;
        const std::string cut = fitted.substr(c.prefix.size(), fitted.size() - c.prefix.size() - c.suffix.size());
        for (std::size_t i = 0; i < cut.size(); ++i) {
            if ((static_cast<unsigned char>(cut[i]) & 0xC0) == 0xC0) {
                ASSERT_LT(i + 1, cut.size());
                EXPECT_EQ(static_cast<unsigned char>(cut[i + 1]) & 0xC0, 0x80) << "a lead byte without its follower";
            }
        }
    }
}

TEST(FittingFileName, AFileWithANameAtTheLimitIsStillWrittenAtomically) {
    const testing::TempDir dir;
    const fs::path target = dir / (std::string(251, 'w') + ".cfg");  // 255 bytes
    write_file_atomically(target, "first");
    write_file_atomically(target, "second");
    EXPECT_EQ(testing::read_file(target), "second");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1) << "no temporary file left";
}

}  // namespace
}  // namespace tindrel::core
