// Whether an update has put another program in place of the running one.
#include "ui/core/own_program.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "ui/tests/support.hpp"

namespace quarrin::ui {
namespace {

using namespace test;

base::FileId id_of(const fs::path& p) {
    struct stat st{};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return base::FileId::of(st);
}

// Another file renamed into place, as a package's update does it.
void put_in_place(const fs::path& program, const std::string& text, fs::perms mode) {
    const fs::path next = program.parent_path() / (program.filename().string() + ".new");
    write_file(next, text);
    fs::permissions(next, mode);
    fs::rename(next, program);
}

TEST(OwnProgram, ReplacedOnlyByAnotherProgramAtItsPath) {
    TempDir tmp;
    const fs::path program = tmp / "quarrin";
    struct Case {
        const char* what;
        std::function<void()> change;
        bool replaced;
    };
    const Case cases[] = {
        {"nothing changed", [] {}, false},
        {"another program renamed into place", [&] { put_in_place(program, "#!/bin/sh\nexit 0\n", fs::perms(0755)); },
         true},
        {"the package removed", [&] { fs::remove(program); }, false},
        {"a file that cannot run in its place", [&] { put_in_place(program, "not a program\n", fs::perms(0644)); },
         false},
        {"a folder in its place",
         [&] {
             fs::remove(program);
             fs::create_directory(program);
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(program);
        write_script(program, "exit 0");
        const base::FileId running = id_of(program);
        c.change();
        EXPECT_EQ(replaced_on_disk(program, running), c.replaced);
    }
}

// The running program itself, in a copy of this test program: its path is
// the one it was started from, with or without its file there, and another
// program renamed into place is seen as replacing it.
TEST(OwnProgram, TheRunningProgramIsReplacedWhenAnotherIsRenamedIntoItsPlace) {
    if (!inside_copy()) {
        TempDir tmp;
        fs::create_directories(tmp / "usr" / "bin");
        EXPECT_EQ(run_test_in_copy(tmp / "usr" / "bin" / "quarrin", {}), 0);
        return;
    }
    auto own = own_program();
    ASSERT_TRUE(own.has_value());
    EXPECT_EQ(own->path, self_path());
    EXPECT_EQ(own->running, id_of(own->path));
    EXPECT_FALSE(replaced_on_disk(own->path, own->running));

    put_in_place(own->path, "#!/bin/sh\nexit 0\n", fs::perms(0755));
    const auto after = own_program();
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(after->path, own->path) << "not the path it was started from";
    EXPECT_EQ(after->running, own->running);
    EXPECT_TRUE(replaced_on_disk(after->path, after->running));
    copy_finished();
}

}  // namespace
}  // namespace quarrin::ui
