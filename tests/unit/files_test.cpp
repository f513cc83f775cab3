#include "util/files.h"

#include "test_keys.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace {

TEST(FileReadable, OnlyFilesThatCanBeOpenedForReading) {
    quv_test::TempDir dir;
    const std::string file = dir.file("present.txt");
    quv_test::writeFile(file, std::string("x"));

    EXPECT_TRUE(quv::fileReadable(file));
    EXPECT_FALSE(quv::fileReadable(dir.file("missing.txt")));
    EXPECT_FALSE(std::filesystem::exists(dir.file("missing.txt")));  // nothing was created
    EXPECT_FALSE(quv::fileReadable(dir.path()));                      // a directory is not a file
    EXPECT_FALSE(quv::fileReadable(""));
    // The path ends at the first NUL.
    EXPECT_TRUE(quv::fileReadable(file + std::string("\0garbage", 8)));
}

}  // namespace
