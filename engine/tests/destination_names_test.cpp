// Names made of dots, and tokens that hold "..", "/" or nothing, against
// every action that builds a path from a file's name or a token: none may
// take its destination out of the folder it was meant for.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/action/convert.hpp"
#include "engine/action/extract.hpp"
#include "engine/action/link.hpp"
#include "engine/action/make_dir.hpp"
#include "engine/action/place.hpp"
#include "engine/fs/path.hpp"
#include "engine/tests/action_support.hpp"

namespace {

namespace fs = std::filesystem;
namespace qa = quarrin::engine::action;
namespace path = quarrin::engine::path;
using quarrin::protocol::ConflictPolicy;

// Stems of the files (each builder adds the extension it acts on): "" gives
// ".zip", "." gives "..zip", ".." gives "...zip".
const std::vector<std::string> kStems{"", ".", "..", "...", "....", ". ", ".. ", " ..", "a.", "a..", "a"};
// Values a capture (a token) may hold.
const std::vector<std::string> kTokens{"..", ".", "", "/", "a/..", "../..", "a/../../b", "...", " .. "};

// Whether `dest` names something strictly below `base`, once cleaned.
bool strictly_below(const fs::path& dest, const fs::path& base) {
    // The components point into these.
    const fs::path dc = path::lexical_clean(dest), bc = path::lexical_clean(base);
    // Comparing whole components avoids the trap of a text prefix: "/t/in2/a" begins with "/t/in"
    // but its second component is "in2", so it is not below.
    const auto d = path::components_of(dc.native()).all();
    const auto b = path::components_of(bc.native()).all();
    // An equal count is refused too, so a destination that cleans to `base` itself, such as
    // "in/a/..", does not pass as being inside it.
    if (d.size() <= b.size()) return false;
    for (std::size_t i = 0; i < b.size(); ++i)
        if (d[i] != b[i]) return false;
    return true;
}

// One way of building a destination. `dest` makes an action from its templates and returns the
// planned target, so the test can treat extracting, moving, linking and converting alike.
struct Builder {
    const char* label;
    const char* ext;  // of the file the action acts on
    // The destination the action plans for `file`; templates may name `base`.
    std::function<std::optional<std::string>(const fs::path& file, const std::string& base, const qa::ActionEnv& env)>
        dest;
    // Extract without `to`: a new folder directly inside the file's folder.
    bool beside = false;
};

// Gives the target of the planned step, or nothing when the plan fails. The caller asserts on a
// value, so an action that refuses an awkward name fails the test just as an escape does.
template <class A>
std::optional<std::string> planned(const A& action, const fs::path& file, const qa::ActionEnv& env) {
    auto step = action.plan(file, ConflictPolicy::Rename, env);
    if (!step) return std::nullopt;
    return step->to;
}

// Builders that ignore `base` leave the file in its own folder, and the test puts the file
// directly in `base`, so one check fits them all. A new action that builds a path from a name or
// token belongs in this list.
const std::vector<Builder>& builders() {
    static const std::vector<Builder> all{
        {"Extract without to", ".zip", [](auto& f, auto&, auto& e) { return planned(qa::Extract(std::nullopt), f, e); },
         true},
        {"Extract to {name}", ".zip",
         [](auto& f, auto& b, auto& e) { return planned(qa::Extract(b + "/{name}"), f, e); }},
        {"Extract to {x}", ".zip", [](auto& f, auto& b, auto& e) { return planned(qa::Extract(b + "/{x}"), f, e); }},
        {"Extract to {name}/{x}", ".zip",
         [](auto& f, auto& b, auto& e) { return planned(qa::Extract(b + "/{name}/{x}"), f, e); }},
        {"Move to {name}", ".txt",
         [](auto& f, auto& b, auto& e) { return planned(qa::Place(b + "/{name}", std::nullopt, false, {}), f, e); }},
        {"Move to {x}/{name}", ".txt",
         [](auto& f, auto& b, auto& e) {
             // Two templated components in a row matter because a ".." from {x} could cancel the
             // folder before it, and {name} would then land beside `base` instead of inside it.
             return planned(qa::Place(b + "/{x}/{name}", std::nullopt, false, {}), f, e);
         }},
        {"Rename to {name}", ".txt",
         [](auto& f, auto&, auto& e) { return planned(qa::Place(std::nullopt, "{name}", false, {}), f, e); }},
        {"Rename to {x}.{ext}", ".txt",
         [](auto& f, auto&, auto& e) { return planned(qa::Place(std::nullopt, "{x}.{ext}", false, {}), f, e); }},
        {"Copy to {x} as {name}", ".txt",
         [](auto& f, auto& b, auto& e) { return planned(qa::Place(b + "/{x}", "{name}", true, {}), f, e); }},
        {"Symlink in {name}", ".txt",
         [](auto& f, auto& b, auto& e) { return planned(qa::Link(b + "/{name}", std::nullopt, true), f, e); }},
        {"Hard link as {x}", ".txt",
         [](auto& f, auto&, auto& e) { return planned(qa::Link(std::nullopt, "{x}", false), f, e); }},
        {"MakeDir {name}", ".txt", [](auto& f, auto& b, auto& e) { return planned(qa::MakeDir(b + "/{name}"), f, e); }},
        {"MakeDir {x}/{name}", ".txt",
         [](auto& f, auto& b, auto& e) { return planned(qa::MakeDir(b + "/{x}/{name}"), f, e); }},
        {"Convert to jpg", ".png", [](auto& f, auto&, auto& e) { return planned(qa::Convert("jpg"), f, e); }},
        {"Convert without extension", ".png", [](auto& f, auto&, auto& e) { return planned(qa::Convert("."), f, e); }},
    };
    return all;
}

TEST(DestinationNames, NoNameOrTokenTakesADestinationOutOfItsFolder) {
    // `base` is a subfolder of the temporary folder, so a destination that climbs one level still
    // has a real parent to land in and is seen as outside `base`. The test plans without
    // executing, and does not create `base` or the files.
    const fs::path base = quarrin::test::make_temp_dir("/tmp", "names") / "in";
    qa::ActionEnv env;
    env.trash_dir = base.parent_path() / "trash";
    // Every builder meets every stem and every token: 15 builders, 11 stems and 9 tokens give 1485
    // plans. Builders without {x} simply repeat the same plan for each token.
    for (const Builder& b : builders()) {
        for (const std::string& stem : kStems) {
            const fs::path file = base / (stem + b.ext);
            for (const std::string& token : kTokens) {
                // The environment holds a pointer to this local map, so it must be set anew in
                // each round and may not be used once the round is over.
                const quarrin::engine::CaptureMap captures{{"x", token}};
                env.captures = &captures;
                // The names are quoted because several differ just by a space or are empty, which
                // a bare failure message would not show.
                SCOPED_TRACE(fmt::format("{}: file '{}', token '{}'", b.label, file.filename().string(), token));
                const auto dest = b.dest(file, base.string(), env);
                ASSERT_TRUE(dest);
                EXPECT_TRUE(strictly_below(*dest, base)) << *dest;
                if (b.beside) {
                    // Being below `base` is not enough here: extracting without a target must make
                    // one new folder directly in it. A result like "in/a/b" passes the check above
                    // and fails this one.
                    const fs::path d = path::lexical_clean(*dest);
                    EXPECT_EQ(d.parent_path(), base) << *dest;
                    EXPECT_TRUE(path::is_plain_name(d.filename().native())) << *dest;
                }
            }
        }
    }
    // The last map has gone out of scope, so the pointer is cleared before the environment could
    // be used again.
    env.captures = nullptr;
    fs::remove_all(base.parent_path());
}

// The fallback is for stems that cannot be a folder name. "...zip" without ".zip" leaves "..",
// which would mean the parent, so it becomes "extracted"; "....zip" leaves "...", an ordinary
// name, and keeps it.
TEST(DestinationNames, ADotStemGetsTheFallbackAndOthersKeepTheirName) {
    struct Case {
        const char* file;
        const char* dest;
    };
    // The rows also cover relative paths, where "...zip" gives a bare "extracted", and files that
    // are nothing but an extension: ".zip" and ".ZIP" leave an empty stem and get the fallback
    // too.
    for (auto c : {Case{"/d/in/...zip", "/d/in/extracted"}, Case{"/d/in/..zip", "/d/in/extracted"},
                   Case{"/d/in/....zip", "/d/in/..."}, Case{"/d/in/. .zip", "/d/in/. "},
                   Case{"/d/in/a..zip", "/d/in/a."}, Case{"in/...zip", "in/extracted"}, Case{"...zip", "extracted"},
                   Case{"/d/in/.zip", "/d/in/extracted"}, Case{"/d/in/.ZIP", "/d/in/extracted"}}) {
        EXPECT_EQ(qa::Extract::dest(std::nullopt, c.file, {}), fs::path(c.dest)) << c.file;
    }
    // With no extension to add, a stem of dots would stand alone as "." or "..", so "converted"
    // takes its place. With "jpg" the stem "." becomes "..jpg", which is a normal file name and
    // needs no fallback.
    EXPECT_EQ(qa::Convert::output_path("/d/in/...png", ""), fs::path("/d/in/converted"));
    EXPECT_EQ(qa::Convert::output_path("/d/in/..png", "."), fs::path("/d/in/converted"));
    EXPECT_EQ(qa::Convert::output_path("/d/in/..png", "jpg"), fs::path("/d/in/..jpg"));
}

// Dots are fine as long as the whole name is not "." or "..". What is refused is a name that is
// empty, is one of those two, or holds a "/" or a NUL byte.
TEST(DestinationNames, PlainNames) {
    for (const char* name : {"a", "...", ". ", "a.b", ".bashrc"})
        EXPECT_TRUE(path::is_plain_name(name)) << name;
    // These are built as std::string because of the last one: its length of 3 keeps the NUL
    // inside, while a plain C string would end there and become "a", which is a valid name.
    for (std::string name : {std::string(), std::string("."), std::string(".."), std::string("a/b"), std::string("/"),
                             std::string("a\0b", 3)})
        EXPECT_FALSE(path::is_plain_name(name)) << name;
}

}  // namespace
