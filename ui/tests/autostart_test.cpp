// Login entries in a private XDG_CONFIG_HOME.
#include <sys/stat.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "ui/core/autostart.hpp"
#include "ui/tests/support.hpp"

namespace quarrin::ui::autostart {
namespace {

using namespace test;

struct AutostartFixture : ::testing::Test {
    TempDir tmp;
    ScopedEnv config{"XDG_CONFIG_HOME", tmp.path().string()};
    ScopedEnv appimage{"APPIMAGE", std::nullopt};
};

using Autostart = AutostartFixture;

TEST_F(Autostart, EntriesAreIndependentAndStartTheRightPrograms) {
    EXPECT_FALSE(*get_ui());
    EXPECT_FALSE(*get_engine());
    ASSERT_TRUE(apply(*ui_launcher(), true).has_value());
    EXPECT_TRUE(*get_ui());
    EXPECT_FALSE(*get_engine());

    auto self = self_path();
    auto text = read_file(tmp / "autostart" / "quarrin.desktop");
    EXPECT_NE(text.find("[Desktop Entry]\nType=Application\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nName=Quarrin\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nExec=" + self + " --hidden\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nTryExec=" + self + "\n"), std::string::npos) << text;

    // The engine's entry names quarrind beside us, whether or not it is there.
    ASSERT_TRUE(apply(*engine_launcher(), true).has_value());
    auto engine = read_file(tmp / "autostart" / "quarrin-engine.desktop");
    EXPECT_NE(engine.find("\nName=Quarrin Engine\n"), std::string::npos) << engine;
    EXPECT_NE(engine.find("\nExec=" + fs::path(self).parent_path().string() + "/quarrind\n"), std::string::npos)
        << engine;
    // With quarrind gone (a removed package), the session skips the entry.
    EXPECT_NE(engine.find("\nTryExec=" + fs::path(self).parent_path().string() + "/quarrind\n"), std::string::npos)
        << engine;

    ASSERT_TRUE(apply(*ui_launcher(), false).has_value());
    EXPECT_FALSE(*get_ui());
    EXPECT_TRUE(*get_engine());
    // Disabling what is not there is fine.
    EXPECT_TRUE(apply(*ui_launcher(), false).has_value());
}

TEST_F(Autostart, UnderAnAppImageTheEntriesPointAtTheAppImageFile) {
    if (!inside_copy()) {
        if (std::system("command -v mksquashfs >/dev/null 2>&1") != 0) GTEST_SKIP() << "mksquashfs is missing";
        // An AppImage of ours: a program with an image after it, and this
        // test program inside the folder our runtime unpacked it into. It
        // lies in a folder anyone can write.
        fs::create_directories(tmp / "image");
        write_file(tmp / "image" / "AppRun", "#!/bin/sh\n");
        const fs::path image = tmp / "Apps" / "Quarrin 0.7.3 (x86_64).AppImage";
        fs::create_directories(image.parent_path());
        ::chmod(image.parent_path().c_str(), 01777);
        ASSERT_EQ(std::system(("mksquashfs " + (tmp / "image").string() + " " + (tmp / "fs").string() +
                               " -quiet -no-progress -noappend >/dev/null 2>&1 && cat /usr/bin/true " +
                               (tmp / "fs").string() + " > '" + image.string() + "'")
                                  .c_str()),
                  0);
        const fs::path root = make_unpacked_appdir(tmp.path());
        EXPECT_EQ(run_test_in_copy(root / "usr" / "bin" / "quarrin",
                                   {{"QUARRIN_TEST_APPIMAGE", image.string()}, {"APPDIR", root.string()}}),
                  0);
        return;
    }
    const std::string image = std::getenv("QUARRIN_TEST_APPIMAGE");
    ScopedEnv app("APPIMAGE", image);
    auto ui = ui_launcher();
    ASSERT_TRUE(ui.has_value());
    EXPECT_EQ(exec_value(*ui), "\"" + image + "\" --hidden");
    auto engine = engine_launcher();
    ASSERT_TRUE(engine.has_value());
    EXPECT_EQ(exec_value(*engine), "\"" + image + "\" --engine");
    // TryExec is a plain path, not an Exec command line: no quotes.
    EXPECT_NE(desktop_file_text(*engine).find("\nTryExec=" + image + "\n"), std::string::npos)
        << desktop_file_text(*engine);

    // Anyone could put a program of their own at that path: no entry is
    // written, and the answer says why and where to move the file.
    for (auto* launcher : {&ui_launcher, &engine_launcher}) {
        auto refused = apply(*(*launcher)(), true);
        ASSERT_FALSE(refused.has_value());
        EXPECT_NE(refused.error().find(fs::path(image).parent_path().string() + " can be changed by other users"),
                  std::string::npos)
            << refused.error();
        EXPECT_NE(refused.error().find("~/Applications"), std::string::npos) << refused.error();
    }
    EXPECT_FALSE(*get_ui());
    EXPECT_FALSE(*get_engine());
    // From a safe place the entry is written; removing it always works.
    ASSERT_TRUE(apply(*engine_launcher(), true, [](const fs::path&) { return std::nullopt; }).has_value());
    EXPECT_TRUE(*get_engine());
    ASSERT_TRUE(apply(*engine_launcher(), false).has_value());
    EXPECT_FALSE(*get_engine());
    copy_finished();
}

TEST(ExecQuoting, FollowsTheDesktopEntryRules) {
    struct Case {
        const char* program;
        const char* exec;
    };
    const Case cases[] = {
        {"/opt/quarrin/quarrin", "/opt/quarrin/quarrin"},
        {"/opt/my apps/quarrin", R"("/opt/my apps/quarrin")"},
        {"/opt/100%/quarrin", "/opt/100%%/quarrin"},
        {"/opt/a\"b/quarrin", R"("/opt/a\\"b/quarrin")"},
        {"/opt/$HOME/quarrin", R"("/opt/\\$HOME/quarrin")"},
        {"/opt/a`id`/quarrin", R"("/opt/a\\`id\\`/quarrin")"},
        {"/opt/back\\slash/quarrin", R"("/opt/back\\\\slash/quarrin")"},
        {"/opt/semi;colon/quarrin", R"("/opt/semi;colon/quarrin")"},
        {"/opt/new\nline/quarrin", R"("/opt/new\nline/quarrin")"},
        {"/opt/it's/quarrin", R"("/opt/it's/quarrin")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.program);
        auto entry = launcher("Quarrin", c.program, {"--hidden"});
        ASSERT_TRUE(entry.has_value()) << entry.error();
        EXPECT_EQ(exec_value(*entry), std::string(c.exec) + " --hidden");
    }
}

TEST(ExecQuoting, RefusesPathsThatCannotBeWritten) {
    auto bad = launcher("Quarrin", "/opt/caf\xe9/quarrin", {});
    ASSERT_FALSE(bad.has_value());
    EXPECT_NE(bad.error().find("is not valid UTF-8"), std::string::npos) << bad.error();
    EXPECT_FALSE(launcher("Quarrin", "relative/quarrin", {}).has_value());
    EXPECT_TRUE(launcher("Quarrin", "/opt/café/quarrin", {}).has_value());
}

TEST_F(Autostart, AnUnwritableFolderIsAnError) {
    fs::create_directories(tmp / "autostart");
    // A file where the folder should be.
    ScopedEnv config2("XDG_CONFIG_HOME", (tmp / "file").string());
    write_file(tmp / "file", "x");
    auto r = apply(*ui_launcher(), true);
    EXPECT_FALSE(r.has_value());
    // The reason is known before anyone tries: the entries are off, and why.
    for (auto state : {get_ui(), get_engine()}) {
        ASSERT_FALSE(state.has_value());
        EXPECT_EQ(state.error(), (tmp / "file").string() + ": Not a directory");
    }
}

TEST(EngineArgument, OnlyTheExactSingleArgument) {
    const char* a0 = "quarrin";
    for (std::vector<const char*> args : std::vector<std::vector<const char*>>{
             {a0}, {a0, "--hidden"}, {a0, "--engine=1"}, {a0, "--ENGINE"}, {a0, "--engine", "x"}}) {
        std::vector<char*> argv;
        for (auto* a : args)
            argv.push_back(const_cast<char*>(a));
        EXPECT_FALSE(run_engine_if_asked(static_cast<int>(argv.size()), argv.data()).has_value());
    }
}

}  // namespace
}  // namespace quarrin::ui::autostart
