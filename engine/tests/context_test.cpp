/*
 * Checks what FileContext records about a path, using real entries on disk. Each fixture test
 * builds files, folders or links in a fresh temporary folder, calls from_path and compares the
 * fields or the error code, and TearDown removes the folder again. set_mtime pins the modification
 * time first where a test expects exact seconds. The path_only test needs no folder, as it expects
 * just the given path with zeros and false.
 */
#include "engine/match/context.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;
using quarrin::engine::FileContext;

namespace {

struct ContextDir : ::testing::Test {
    fs::path dir;
    void SetUp() override {
        char tmpl[] = "/tmp/quarrin-context-XXXXXX";
        dir = ::mkdtemp(tmpl);
    }
    void TearDown() override { fs::remove_all(dir); }
    fs::path write(const std::string& name, const std::string& body) {
        std::ofstream(dir / name, std::ios::binary) << body;
        return dir / name;
    }
    // Sets access and modification time to the same whole second. A failed ASSERT_EQ here leaves
    // only this helper, so the calling test still runs on.
    static void set_mtime(const fs::path& p, std::int64_t secs) {
        timespec ts[2] = {{secs, 0}, {secs, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, 0), 0);
    }
};

TEST_F(ContextDir, FullFormOfAFile) {
    const auto p = write("a.txt", "hello");
    set_mtime(p, 1'700'000'000);
    const auto ctx = FileContext::from_path(p);
    ASSERT_TRUE(ctx);
    EXPECT_EQ(ctx->path, p);
    EXPECT_EQ(ctx->size, 5u);
    EXPECT_EQ(ctx->mtime, 1'700'000'000);
    EXPECT_TRUE(ctx->exists);
    EXPECT_FALSE(ctx->is_dir);
}

TEST_F(ContextDir, LinkToFolderIsAFolderWithTheTargetsSize) {
    fs::create_directory(dir / "sub");
    fs::create_directory_symlink(dir / "sub", dir / "link");
    const auto ctx = FileContext::from_path(dir / "link");
    ASSERT_TRUE(ctx);
    EXPECT_TRUE(ctx->is_dir);
    struct stat st{};
    ASSERT_EQ(::stat((dir / "sub").c_str(), &st), 0);
    // A folder's own size depends on the filesystem, so it is taken from stat on the target.
    EXPECT_EQ(ctx->size, static_cast<std::uint64_t>(st.st_size));
    EXPECT_EQ(ctx->path, dir / "link");  // links are not resolved in the path
}

TEST_F(ContextDir, DanglingLinkAndMissingFileFail) {
    fs::create_symlink(dir / "nowhere", dir / "dangling");
    for (const auto& p : {dir / "dangling", dir / "missing"}) {
        const auto ctx = FileContext::from_path(p);
        ASSERT_FALSE(ctx) << p;
        EXPECT_EQ(ctx.error(), std::errc::no_such_file_or_directory);
    }
}

TEST_F(ContextDir, TimeBeforeTheEpochIsZero) {
    const auto p = write("old", "x");
    // One day before 1970, a negative time on disk.
    set_mtime(p, -86400);
    const auto ctx = FileContext::from_path(p);
    ASSERT_TRUE(ctx);
    EXPECT_EQ(ctx->mtime, 0);
}

TEST_F(ContextDir, RelativePathIsKeptAsGiven) {
    write("rel.txt", "abc");
    const auto old = fs::current_path();
    fs::current_path(dir);
    const auto ctx = FileContext::from_path("rel.txt");
    // Restored before the first assertion, which could otherwise leave the process inside a folder
    // that TearDown removes.
    fs::current_path(old);
    ASSERT_TRUE(ctx);
    EXPECT_EQ(ctx->path, fs::path("rel.txt"));
}

TEST(ContextPathOnly, HasNoFacts) {
    const auto ctx = FileContext::path_only("/gone/file.txt");
    EXPECT_EQ(ctx.path, fs::path("/gone/file.txt"));
    EXPECT_EQ(ctx.size, 0u);
    EXPECT_EQ(ctx.mtime, 0);
    EXPECT_FALSE(ctx.exists);
    EXPECT_FALSE(ctx.is_dir);
}

}  // namespace
