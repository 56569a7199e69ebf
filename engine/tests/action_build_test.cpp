// Every configured action becomes the object of its kind.
#include <gtest/gtest.h>

#include <filesystem>

#include "engine/action/action.hpp"

using namespace quarrin;
using namespace quarrin::engine::action;
namespace a = quarrin::protocol::action;

// Place covers three kinds, told apart by its fields: empty it builds a Rename, with a folder a
// Move, and with the third field true a Copy. Copy is the one of the three that does not rebase
// the path, and Delete is the only terminal action in the table.
TEST(ActionBuild, KindsAndPlanningQuestions) {
    struct Case {
        protocol::ActionSpec spec;
        const char* kind;
        bool rebases;
        bool terminal;
    };
    const Case cases[] = {
        {a::Place{}, "Rename", true, false},
        {a::Place{"dst", std::nullopt, false, {}, protocol::ConflictPolicy::Rename}, "Move", true, false},
        {a::Place{std::nullopt, std::nullopt, true, {}, protocol::ConflictPolicy::Rename}, "Copy", false, false},
        {a::Delete{}, "Delete", false, true},
        {a::MakeDir{"x"}, "MakeDir", false, false},
        {a::Extract{}, "Extract", false, false},
        {a::Convert{"png"}, "Convert", true, false},
        {a::RunScript{"true", {}, false}, "RunScript", false, false},
        {a::RemoveEmptyDirs{"x"}, "RemoveEmptyDirs", false, false},
        {a::Tag{{"t"}}, "Tag", false, false},
        {a::CopyToClipboard{}, "CopyToClipboard", false, false},
        {a::Notify{"t", "b"}, "Notify", false, false},
        {a::Link{}, "Link", false, false},
        {a::Unknown{}, "Unknown", false, false},
    };
    for (const auto& c : cases) {
        auto act = build(c.spec);
        // Names the variant on failure, since the kind itself is what is in doubt here.
        EXPECT_EQ(act->kind(), c.kind) << json::variant_name(c.spec);
        EXPECT_EQ(act->rebases_path(), c.rebases) << c.kind;
        EXPECT_EQ(act->terminal(), c.terminal) << c.kind;
    }
}

TEST(ActionBuild, UnknownActionIsSkippedInPlansAndNeverApplies) {
    auto act = build(a::Unknown{});
    EXPECT_FALSE(act->applies_to("/x/a.txt"));
    auto s = act->plan("/x/a.txt", protocol::ConflictPolicy::Rename, {});
    // Stops the test when planning fails, because the lines below dereference the result.
    ASSERT_TRUE(s);
    EXPECT_EQ(s->action, "Unknown");
    EXPECT_EQ(s->description, "unsupported action (newer version)");
    EXPECT_EQ(s->from, "/x/a.txt");
    EXPECT_FALSE(s->to);
    EXPECT_TRUE(s->skipped);
}

// The file's extension is compared without regard to case and starts at the last dot, so
// "c.tar.gz" is not a zip. A bare "zip" has no dot and hence no extension, although the name
// equals the list entry.
TEST(ActionBuild, ExtensionLists) {
    EXPECT_TRUE(ext_in("a.ZIP", {"zip"}));
    EXPECT_TRUE(ext_in("b.zip", {"zip"}));
    EXPECT_FALSE(ext_in("c.tar.gz", {"zip"}));
    EXPECT_FALSE(ext_in("zip", {"zip"}));
    EXPECT_TRUE(ext_in("x.JPEG", {"jpg", "jpeg"}));
    EXPECT_FALSE(ext_in("x.svg", {"jpg", "jpeg"}));
}

// An undo operation names the very path acted on, whole: a relative one is
// the path in the working folder of that moment, which a later start need
// not share.
TEST(ActionBuild, UndoPathsAreAbsolute) {
    // Read at run time, so the expected paths hold wherever the test is started; the absolute path
    // must come back unchanged.
    const std::filesystem::path here = std::filesystem::current_path();
    EXPECT_EQ(undo_path("/x/a.txt"), "/x/a.txt");
    EXPECT_EQ(undo_path("in/a.txt"), (here / "in/a.txt").string());
    EXPECT_EQ(undo_path("a.txt"), (here / "a.txt").string());
}
