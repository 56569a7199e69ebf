// Undo of actions that made a file whose path is not valid UTF-8: the record
// keeps the exact bytes, read back through the history's column, so the undo
// takes away the very file the action made.
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/action/convert.hpp"
#include "engine/action/delete.hpp"
#include "engine/action/extract.hpp"
#include "engine/action/link.hpp"
#include "engine/fs/fileops.hpp"
#include "engine/state/reversal.hpp"
#include "engine/tests/action_support.hpp"
#include "engine/tests/zip_writer.hpp"
#include "protocol/history.hpp"

namespace {

namespace fs = std::filesystem;
namespace qa = quarrin::engine::action;
namespace proto = quarrin::protocol;
using quarrin::test::write_file;

// A 2×2 farbfeld image.
std::string farbfeld() {
    std::string out = "farbfeld";
    for (std::uint32_t v : {2u, 2u})
        for (int s = 24; s >= 0; s -= 8)
            out += static_cast<char>((v >> s) & 0xFF);
    out.append(2 * 2 * 8, '\x7f');
    return out;
}

std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec))
        out.push_back(e.path().filename().native());
    std::sort(out.begin(), out.end());
    return out;
}

class ExactNames : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = "/tmp/quarrin-exact-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        root_ = tmpl;
        env_.trash_dir = root_ / "trash";
    }
    void TearDown() override { fs::remove_all(root_); }

    fs::path root_;
    qa::ActionEnv env_;
};

TEST_F(ExactNames, UndoOfConvertExtractAndLinkFindsTheFileItMade) {
    struct Case {
        const char* label;
        // Makes the source in `dir` and returns it.
        std::function<fs::path(const fs::path& dir)> source;
        std::function<std::unique_ptr<qa::Action>()> action;
        // What the action makes, relative to `dir`.
        fs::path made;
    };
    const std::vector<Case> cases{
        {"Convert of caf\\xe9.ff",
         [](const fs::path& dir) {
             write_file(dir / "caf\xe9.ff", farbfeld());
             return dir / "caf\xe9.ff";
         },
         [] { return std::make_unique<qa::Convert>("png"); }, "caf\xe9.png"},
        {"Extract into a folder beside the archive",
         [](const fs::path& dir) {
             write_file(dir / "photos.zip", quarrin::test::make_zip({{"a.txt", "alpha", 0, {}, 0}}));
             return dir / "photos.zip";
         },
         [] { return std::make_unique<qa::Extract>(std::nullopt); }, "photos"},
        {"hard Link beside the file",
         [](const fs::path& dir) {
             write_file(dir / "photo.jpg", "jpeg bytes");
             return dir / "photo.jpg";
         },
         [] { return std::make_unique<qa::Link>(std::nullopt, std::string("{name} link.{ext}"), false); },
         "photo link.jpg"},
        {"symbolic Link beside the file",
         [](const fs::path& dir) {
             write_file(dir / "photo.jpg", "jpeg bytes");
             return dir / "photo.jpg";
         },
         [] { return std::make_unique<qa::Link>(std::nullopt, std::string("{name} link.{ext}"), true); },
         "photo link.jpg"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // The folder's name is Latin-1, as old file systems and archives leave them.
        const fs::path dir = root_ / "caf\xe9";
        fs::remove_all(dir);
        fs::remove_all(env_.trash_dir);
        fs::create_directories(dir);
        const fs::path source = c.source(dir);
        const auto before = names_in(dir);

        auto done = c.action()->execute(source, proto::ConflictPolicy::Rename, env_);
        ASSERT_TRUE(done) << done.error();
        ASSERT_TRUE(fs::exists(fs::symlink_status(dir / c.made)));

        // Stored and read back as the history keeps it.
        const auto stored = proto::records_from_column(proto::records_column({done->record}));
        ASSERT_EQ(stored.size(), 1u);
        auto undone = quarrin::engine::undo_records(stored, {env_.trash_dir, nullptr, INT64_MAX});
        EXPECT_TRUE(undone.failures.empty()) << undone.failures.front();

        EXPECT_EQ(names_in(dir), before) << "what the action made is still there, or more went";
        EXPECT_TRUE(fs::exists(source));
        // Taken away into the trash, where it can still be found.
        EXPECT_FALSE(names_in(env_.trash_dir).empty());
    }
}

// The other way round: what went into the trash comes back under its own
// name, not under a look-alike with the odd byte replaced.
TEST_F(ExactNames, UndoOfDeleteAndOfAClearedDestinationPutsBackTheExactName) {
    const fs::path dir = root_ / "caf\xe9";
    fs::create_directories(dir);
    const fs::path file = dir / "r\xe9sum\xe9.txt";
    write_file(file, "mine");

    auto done = qa::Delete().execute(file, proto::ConflictPolicy::Rename, env_);
    ASSERT_TRUE(done) << done.error();
    ASSERT_FALSE(fs::exists(file));
    auto stored = proto::records_from_column(proto::records_column({done->record}));
    auto undone = quarrin::engine::undo_records(stored, {env_.trash_dir, nullptr, INT64_MAX});
    EXPECT_TRUE(undone.failures.empty()) << undone.failures.front();
    EXPECT_EQ(names_in(dir), std::vector<std::string>{"r\xe9sum\xe9.txt"});

    auto cleared = qa::trash_occupant(file, env_.trash_dir);
    ASSERT_TRUE(cleared && *cleared);
    ASSERT_FALSE(fs::exists(file));
    proto::ActionRecord record;
    record.action = "Place";
    record.undo = **cleared;
    stored = proto::records_from_column(proto::records_column({record}));
    undone = quarrin::engine::undo_records(stored, {env_.trash_dir, nullptr, INT64_MAX});
    EXPECT_TRUE(undone.failures.empty()) << undone.failures.front();
    EXPECT_EQ(names_in(dir), std::vector<std::string>{"r\xe9sum\xe9.txt"});
}

}  // namespace
