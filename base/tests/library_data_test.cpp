/*
 * Builds a throwaway AppDir under /tmp and checks which library data paths follow from a program's
 * place in it. The first test looks at the returned value alone; the second goes through the
 * process environment. There the order matters: the user's values are set first, use_library_data
 * then replaces them, and only after that is the list for child programs built.
 */
#include "base/library_data.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>

// POSIX leaves this declaration to the program.
extern char** environ;

namespace quarrin::base {
namespace {

namespace fs = std::filesystem;

// An AppDir laid out as make-packages lays it out, in a folder of its own.
class AppDir {
public:
    AppDir() {
        // mkdtemp writes the final name over the X's, so this has to be a writable array.
        char tmpl[] = "/tmp/quarrin-appdir.XXXXXX";
        root_ = ::mkdtemp(tmpl);
        for (const char* dir : {"usr/bin", "usr/lib/ImageMagick/coders", "usr/lib/ImageMagick/filters",
                                "usr/lib/ImageMagick/config", "usr/share/file"}) {
            fs::create_directories(root_ / dir);
        }
        // The tests compare paths and never look at contents, so token files will do.
        std::ofstream(root_ / "usr/share/file/magic.mgc") << "db";
        std::ofstream(root_ / "usr/bin/quarrind") << "";
        // The link dangles, since usr/bin/quarrin is not created: the link itself has to mark the
        // AppDir, not its target.
        fs::create_symlink("usr/bin/quarrin", root_ / "AppRun");
    }
    ~AppDir() {
        // With an error_code, a failed removal does not throw out of the destructor.
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    const fs::path& root() const { return root_; }

private:
    fs::path root_;
};

TEST(LibraryData, OnlyAProgramInAnAppDirHasPlacesOfItsOwn) {
    AppDir app;
    const fs::path exe = app.root() / "usr/bin/quarrind";
    LibraryData data = library_data_beside(exe);
    EXPECT_EQ(data.magic_database, app.root() / "usr/share/file/magic.mgc");
    ASSERT_EQ(data.magick.size(), 3u);
    EXPECT_EQ(data.magick[0].first, "MAGICK_CODER_MODULE_PATH");
    EXPECT_EQ(data.magick[0].second, (app.root() / "usr/lib/ImageMagick/coders").string());
    EXPECT_EQ(data.magick[2].first, "MAGICK_CONFIGURE_PATH");

    // Installed, in a build tree, or beside an AppDir's programs without the
    // AppDir's mark: the system's libraries keep their own places.
    for (const fs::path& elsewhere : {fs::path("/usr/bin/quarrind"), fs::path("/usr/local/bin/quarrind"),
                                      app.root() / "usr/lib/quarrind", fs::path("usr/bin/quarrind")}) {
        LibraryData none = library_data_beside(elsewhere);
        EXPECT_TRUE(none.magic_database.empty()) << elsewhere;
        EXPECT_TRUE(none.magick.empty()) << elsewhere;
    }
    // The same path gave three entries above, so the mark has to be looked up again on each call.
    fs::remove(app.root() / "AppRun");
    EXPECT_TRUE(library_data_beside(exe).magick.empty());
}

// The programs we start see the user's values, or none, never the image's.
TEST(LibraryData, ProgramsWeStartGetTheValuesFromBefore) {
    AppDir app;
    ::setenv("MAGICK_CONFIGURE_PATH", "/home/u/magick", 1);
    ::unsetenv("MAGICK_CODER_MODULE_PATH");
    ::unsetenv("MAGICK_CODER_FILTER_PATH");
    ::setenv("MAGIC", "/home/u/magic.mgc", 1);
    // One ImageMagick variable had a value and two had none, which covers both putting a value
    // back and dropping a name.
    use_library_data(app.root() / "usr/bin/quarrind");

    EXPECT_EQ(std::string(std::getenv("MAGICK_CONFIGURE_PATH")), (app.root() / "usr/lib/ImageMagick/config").string());
    EXPECT_EQ(std::string(std::getenv("MAGICK_CODER_MODULE_PATH")),
              (app.root() / "usr/lib/ImageMagick/coders").string());
    ASSERT_NE(magic_database(), nullptr);
    EXPECT_EQ(fs::path(magic_database()), app.root() / "usr/share/file/magic.mgc");

    const std::vector<std::string> env = environment_for_programs(environ);
    auto has = [&](const std::string& entry) { return std::ranges::find(env, entry) != env.end(); };
    EXPECT_TRUE(has("MAGICK_CONFIGURE_PATH=/home/u/magick"));
    EXPECT_TRUE(has("MAGIC=/home/u/magic.mgc"));
    for (const auto& e : env) {
        EXPECT_FALSE(e.starts_with("MAGICK_CODER_MODULE_PATH=")) << e;
        EXPECT_FALSE(e.starts_with("MAGICK_CODER_FILTER_PATH=")) << e;
        // Whatever its name, no entry may mention the AppDir.
        EXPECT_EQ(e.find(app.root().string()), std::string::npos) << e;
    }
    // With the name listed twice, a program could pick up either value, so the old one must
    // replace the new one.
    EXPECT_EQ(std::ranges::count_if(env, [](const std::string& e) { return e.starts_with("MAGICK_CONFIGURE_PATH="); }),
              1);
}

}  // namespace
}  // namespace quarrin::base
