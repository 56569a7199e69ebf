/*
 * Pins down how text becomes a single usable file name and how a destination that is already taken
 * gets settled. The text helpers are run over tables of input and expected output and need no
 * files set up. The helpers that depend on what is on disk run in PathDisk, which gives each test
 * a fresh folder and deletes it afterwards; the exhaustion test makes and deletes a folder itself.
 */
#include "engine/fs/path.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
namespace qp = quarrin::engine::path;
using quarrin::protocol::ConflictPolicy;

// Holds std::string, not C strings, so that an input can carry a NUL byte: the "a\0b" row passes
// its length of 3 for that reason.
struct TextCase {
    std::string input;
    std::string expected;
};

// n counts copies, not bytes: 128 copies of a two-byte character give 256 bytes.
std::string repeat(std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i)
        out += s;
    return out;
}

// The limit is 255 bytes, extension included: 251 + ".pdf" is 255, and the dated name keeps 11 +
// 241 bytes before ".gz". A trailing run of dots and spaces turns into one underscore, and a
// device name such as con is replaced whole even with an extension, while com10 and console pass.
TEST(PathSanitize, Table) {
    const TextCase cases[] = {
        {"  a/b:c \t", "a_b_c"},
        {"", "file"},
        {" \t\u00a0 ", "file"},
        {".", "_"},
        {"..", "_"},
        {"....", "_"},
        {"nul", "_"},
        {"COM9.log", "_"},
        {"con.txt", "_"},
        {"Lpt1.tar.gz", "_"},
        {"com10", "com10"},
        {"console", "console"},
        {"name...", "name_"},
        {"report. .", "report_"},
        {"a\tb", "a_b"},
        {"a\u0085b", "a_b"},
        {std::string("a\0b", 3), "a_b"},
        {"x?y<z>w\\v*u|t\"s", "x_y_z_w_v_u_t_s"},
        {"../../etc/passwd", ".._.._etc_passwd"},
        {"caf\xc3\xa9", "caf\xc3\xa9"},
        {"bad\xff", "bad\xef\xbf\xbd"},
        // A long name gives way in its stem: the extension stays.
        {repeat("a", 300) + ".pdf", repeat("a", 251) + ".pdf"},
        {"2026-12-14_" + repeat("b", 300) + ".tar.gz", "2026-12-14_" + repeat("b", 241) + ".gz"},
        // An "extension" too long to be one is cut like the rest.
        {repeat("a", 100) + "." + repeat("e", 200), repeat("a", 100) + "." + repeat("e", 154)},
        {repeat("a", 300), repeat("a", 255)},
        // 128 two-byte characters: the one straddling byte 255 is dropped whole.
        {repeat("\xc3\xa9", 128), repeat("\xc3\xa9", 127)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(qp::sanitize_filename(c.input), c.expected) << "input: " << c.input;
    }
}

// In "../.." the slash becomes an underscore and the trailing dots become another, which gives
// "..__".
TEST(PathSanitize, SafeSegmentIsOnePlainComponent) {
    const TextCase cases[] = {
        {"x/y", "x_y"},    {"", "file"},     {"..", "_"},     {"/", "_"},
        {"../..", "..__"}, {"con.txt", "_"}, {"a\nb", "a_b"}, {"2024", "2024"},
    };
    for (const auto& c : cases) {
        std::string s = qp::safe_segment(c.input);
        // An unchanged ".." would clean to "/" and an unchanged "x/y" would land in /base/x, so
        // the parent check catches both.
        EXPECT_EQ(s, c.expected) << "input: " << c.input;
        // Joined below a folder it must stay directly inside that folder.
        fs::path joined = qp::lexical_clean(fs::path("/base") / s);
        EXPECT_EQ(joined.parent_path(), fs::path("/base")) << "input: " << c.input;
    }
}

// Each ".." cancels the component before it. In "a/../../b" the first one uses up a and the second
// has nothing left to cancel, so it stays; directly below the root it is dropped instead.
TEST(PathLexicalClean, Table) {
    const TextCase cases[] = {
        {"/a/b/../c/./d", "/a/c/d"},
        {"a/..", "."},
        {"/..", "/"},
        {"../x", "../x"},
        {"a/../../b", "../b"},
        {"", "."},
        {"../../x", "../../x"},
        {"/../x", "/x"},
        {"a//b/", "a/b"},
        {"./a/./b/.", "a/b"},
        {"/", "/"},
    };
    for (const auto& c : cases) {
        // Compared as text, because path equality would overlook doubled separators.
        EXPECT_EQ(qp::lexical_clean(c.input).native(), c.expected) << "input: " << c.input;
    }
}

// A path with no last name left, such as "a/..", falls back to "file".
TEST(PathFileNameOf, Table) {
    const TextCase cases[] = {
        {"/", "file"},   {"/tmp/a.txt", "a.txt"},    {"", "file"}, {"a/..", "file"}, {"a/.", "a"},
        {"dir/", "dir"}, {"x\xfe", "x\xef\xbf\xbd"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(qp::file_name_of(c.input), c.expected) << "input: " << c.input;
    }
}

TEST(PathSameComponents, IgnoresSeparatorNoise) {
    EXPECT_TRUE(qp::same_components("/a//b/", "/a/b"));
    EXPECT_TRUE(qp::same_components("/a/./b", "/a/b"));
    EXPECT_FALSE(qp::same_components("/a/b", "a/b"));
    // ".." is not folded away: if b is a symlink, the two paths can lead to different places.
    EXPECT_FALSE(qp::same_components("/a/b/../c", "/a/c"));
}

class PathDisk : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X's, so this must be a writable array.
        char tmpl[] = "/tmp/quarrin-path-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { fs::remove_all(dir_); }

    // The folder part of name must exist already, since ofstream creates no folders.
    fs::path touch(const std::string& name) {
        fs::path p = dir_ / name;
        std::ofstream(p) << "x";
        return p;
    }

    fs::path dir_;
};

TEST_F(PathDisk, FreeDestinationUnderEveryPolicy) {
    fs::path dest = dir_ / "free.txt";
    for (auto policy : {ConflictPolicy::Overwrite, ConflictPolicy::Rename, ConflictPolicy::Skip}) {
        auto r = qp::resolve_conflict(dest, policy);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->path, dest);
        // The flag reports an occupant, not the policy: it stays false on a free path even under
        // Overwrite.
        EXPECT_FALSE(r->overwrite);
    }
}

TEST_F(PathDisk, TakenDestinationPerPolicy) {
    fs::path dest = touch("x.txt");
    EXPECT_FALSE(qp::resolve_conflict(dest, ConflictPolicy::Skip));
    auto over = qp::resolve_conflict(dest, ConflictPolicy::Overwrite);
    ASSERT_TRUE(over);
    EXPECT_EQ(over->path, dest);
    EXPECT_TRUE(over->overwrite);
}

TEST_F(PathDisk, RenameNamesTable) {
    struct Case {
        std::vector<std::string> taken;
        std::string expected;
    };
    // The first taken name is also the destination asked for. The number goes before the last
    // extension only, and the leading dot of .bashrc does not start one.
    const Case cases[] = {
        {{"photo.jpg", "photo (1).jpg"}, "photo (2).jpg"},
        {{"archive.tar.gz"}, "archive.tar (1).gz"},
        {{".bashrc"}, ".bashrc (1)"},
        {{"README"}, "README (1)"},
        {{"a."}, "a (1)."},
    };
    for (const auto& c : cases) {
        for (const auto& t : c.taken)
            touch(t);
        auto r = qp::resolve_conflict(dir_ / c.taken.front(), ConflictPolicy::Rename);
        ASSERT_TRUE(r) << c.expected;
        EXPECT_EQ(r->path, dir_ / c.expected);
        EXPECT_FALSE(r->overwrite);
    }
}

TEST_F(PathDisk, RelativeDestinationWithoutParentRenamesInCurrentFolder) {
    touch("solo.txt");
    fs::path old = fs::current_path();
    fs::current_path(dir_);
    auto r = qp::resolve_conflict("solo.txt", ConflictPolicy::Rename);
    // Restored before the assertions, so a failure cannot leave the process in a folder that
    // TearDown deletes.
    fs::current_path(old);
    ASSERT_TRUE(r);
    // Path equality counts the leading "." as a component, so the "./" is part of what is checked.
    EXPECT_EQ(r->path, fs::path("./solo (1).txt"));
}

// Writing "into" a dangling link would replace the link, so it is an occupant.
TEST_F(PathDisk, DanglingSymlinkIsTaken) {
    fs::path link = dir_ / "gone.txt";
    fs::create_symlink(dir_ / "nowhere", link);
    auto renamed = qp::resolve_conflict(link, ConflictPolicy::Rename);
    ASSERT_TRUE(renamed);
    EXPECT_EQ(renamed->path, dir_ / "gone (1).txt");
    auto over = qp::resolve_conflict(link, ConflictPolicy::Overwrite);
    ASSERT_TRUE(over);
    EXPECT_TRUE(over->overwrite);
}

// A numbered candidate must still be a name the file system accepts.
TEST_F(PathDisk, RenameOfLongNameStaysWithinNameLimit) {
    std::string name = repeat("n", 251) + ".txt";
    ASSERT_EQ(name.size(), 255u);
    touch(name);
    auto r = qp::resolve_conflict(dir_ / name, ConflictPolicy::Rename);
    ASSERT_TRUE(r);
    // " (1)" adds 4 bytes to a name already at 255, so the stem has to shrink to 247 or less.
    EXPECT_LE(r->path.filename().native().size(), 255u);
    EXPECT_TRUE(r->path.filename().native().ends_with(" (1).txt"));
    std::ofstream(r->path) << "y";
    EXPECT_TRUE(fs::exists(r->path));
}

TEST(PathResolveExhausted, NeverReturnsATakenPath) {
    char tmpl[] = "/dev/shm/quarrin-path-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    fs::path dir = tmpl;
    auto make = [&](const std::string& n) {
        int fd = ::open((dir / n).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        ::close(fd);
    };
    make("f");
    // Together with f itself this takes each number up to 99999, so the search has to end with no
    // result.
    for (int n = 1; n <= 99999; ++n)
        make(fmt::format("f ({})", n));
    EXPECT_FALSE(qp::resolve_conflict(dir / "f", ConflictPolicy::Rename));
    EXPECT_FALSE(qp::next_free_name(dir / "f"));
    fs::remove_all(dir);
}

TEST_F(PathDisk, RemovePath) {
    qp::remove_path(dir_ / "missing");  // nothing happens, nothing reported

    fs::path keep = dir_ / "keep";
    fs::create_directories(keep);
    touch("keep/inner.txt");
    fs::path tree = dir_ / "tree";
    fs::create_directories(tree / "sub");
    touch("tree/sub/f.txt");
    fs::create_symlink(keep, tree / "sub" / "to_keep");
    fs::create_symlink(keep, dir_ / "link_to_keep");

    qp::remove_path(dir_ / "link_to_keep");
    // symlink_status looks at the link itself; a plain exists would follow it to keep, which is
    // still there.
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ / "link_to_keep")));
    EXPECT_TRUE(fs::exists(keep / "inner.txt"));

    qp::remove_path(tree);
    EXPECT_FALSE(fs::exists(tree));
    // The tree held a link to keep, so removal must delete the link without descending through it.
    EXPECT_TRUE(fs::exists(keep / "inner.txt"));

    qp::remove_path(touch("plain.txt"));
    EXPECT_FALSE(fs::exists(dir_ / "plain.txt"));
}

}  // namespace
