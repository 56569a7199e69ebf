// The Extract action on real archives and folders: destinations, policies,
// records and undo, and entries that try to land outside the destination.
#include "engine/action/extract.hpp"

#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/tests/action_support.hpp"
#include "engine/tests/zip_writer.hpp"

namespace {

namespace fs = std::filesystem;
namespace qa = quarrin::engine::action;
namespace proto = quarrin::protocol;
using proto::ConflictPolicy;
using quarrin::test::read_file;
using quarrin::test::write_file;
using ::testing::StartsWith;

std::vector<std::string> tree(const fs::path& dir) {
    std::vector<std::string> out;
    if (!fs::exists(dir)) return out;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        out.push_back(fs::relative(e.path(), dir).string());
    std::sort(out.begin(), out.end());
    return out;
}

struct ZipItem {
    std::string name;
    std::string data;
    bool symlink = false;  // data is the link target
};

// A stored (uncompressed) ZIP, enough for names no archiver would write;
// every entry carries a Unix mode: a link, a folder (name ends in '/') or a file.
std::string make_zip(const std::vector<ZipItem>& items) {
    std::vector<quarrin::test::ZipEntry> entries;
    for (const auto& it : items) {
        const std::uint32_t mode = it.symlink ? 0120777 : it.name.ends_with('/') ? 040755 : 0100644;
        entries.push_back({it.name, it.data, 0, mode, 0});
    }
    return quarrin::test::make_zip(entries);
}

class ExtractAction : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = "/tmp/quarrin-extract-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        root_ = tmpl;
        env_.trash_dir = root_ / "data" / "trash";
    }
    void TearDown() override { fs::remove_all(root_); }

    fs::path archive(const std::string& name, const std::vector<ZipItem>& items) {
        const fs::path p = root_ / "in" / name;
        write_file(p, make_zip(items));
        return p;
    }

    fs::path root_;
    qa::ActionEnv env_;
};

TEST_F(ExtractAction, DestinationFolder) {
    struct Case {
        std::optional<std::string> to;
        fs::path file;
        fs::path expected;
    };
    const std::vector<Case> cases{
        {std::nullopt, "/data/in/photos.zip", "/data/in/photos"},
        {std::nullopt, "/data/in/archive.tar.zip", "/data/in/archive.tar"},
        {std::nullopt, "photos.zip", "photos"},
        {std::string("/srv/unpacked/{name}"), "/data/in/photos.zip", "/srv/unpacked/photos"},
        {std::string("/srv/../x/./{name}/"), "/data/in/b.zip", "/x/b"},
        {std::nullopt, fs::path("/data/in/\xff\xfe.zip"), "/data/in/extracted"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(qa::Extract::dest(c.to, c.file, env_), c.expected) << c.file;
}

TEST_F(ExtractAction, AppliesOnlyToZipFilesAndPlansTheRestAsSkipped) {
    struct Case {
        const char* file;
        bool applies;
    };
    for (auto c : {Case{"a.ZIP", true}, Case{"b.zip", true}, Case{"c.tar.gz", false}, Case{"zip", false}}) {
        const fs::path file = root_ / c.file;
        qa::Extract action(std::nullopt);
        EXPECT_EQ(action.applies_to(file), c.applies) << c.file;
        auto planned = action.plan(file, ConflictPolicy::Rename, env_);
        ASSERT_TRUE(planned);
        const fs::path d = qa::Extract::dest(std::nullopt, file, env_);
        EXPECT_EQ(*planned, (proto::PlanStep{file.string(), "Extract", "extract → " + d.string(), file.string(),
                                             d.string(), !c.applies}))
            << c.file;
    }
    EXPECT_TRUE(tree(root_).empty()) << "planning wrote something";
}

TEST_F(ExtractAction, IntoANewFolderUndoRemovesIt) {
    const fs::path zip = archive("photos.zip", {{"a.txt", "alpha"}, {"sub/", ""}, {"sub/b.txt", "beta"}});
    const fs::path dest = root_ / "in" / "photos";
    qa::Extract action(std::nullopt);
    EXPECT_FALSE(action.rebases_path());
    EXPECT_FALSE(action.terminal());

    auto done = action.execute(zip, ConflictPolicy::Rename, env_);
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(done->record,
              (proto::ActionRecord{"Extract", zip.string(), dest.string(), proto::undo::Remove{dest.string()}}));
    EXPECT_EQ(done->path, zip);
    EXPECT_TRUE(done->captures.empty());
    EXPECT_EQ(tree(dest), (std::vector<std::string>{"a.txt", "sub", "sub/b.txt"}));
    EXPECT_EQ(read_file(dest / "sub" / "b.txt"), "beta");
    EXPECT_TRUE(fs::exists(zip));
}

TEST_F(ExtractAction, ExistingFolderByPolicy) {
    struct Case {
        ConflictPolicy policy;
        bool extracted;
    };
    for (auto c : {Case{ConflictPolicy::Rename, true}, Case{ConflictPolicy::Overwrite, true},
                   Case{ConflictPolicy::Skip, false}}) {
        const fs::path zip = archive("photos.zip", {{"new.txt", "n"}});
        const fs::path dest = root_ / "in" / "photos";
        fs::remove_all(dest);
        write_file(dest / "old.txt", "o");
        auto done = qa::Extract(std::nullopt).execute(zip, c.policy, env_);
        ASSERT_TRUE(done) << done.error();
        if (c.extracted) {
            EXPECT_EQ(done->record, (proto::ActionRecord{"Extract", zip.string(), dest.string(), proto::undo::None{}}));
            EXPECT_EQ(tree(dest), (std::vector<std::string>{"new.txt", "old.txt"}));
        } else {
            EXPECT_EQ(done->record, (proto::ActionRecord{"Extract", zip.string(), std::nullopt, proto::undo::None{}}));
            EXPECT_EQ(tree(dest), (std::vector<std::string>{"old.txt"}));
        }
        EXPECT_EQ(done->path, zip);
    }
}

// A file already holding an entry's name is not lost: it goes to the trash
// and the undo operation removes the extracted file and brings it back.
TEST_F(ExtractAction, FilesInTheWayGoToTheTrashAndComeBackOnUndo) {
    const fs::path zip = archive("photos.zip", {{"a.txt", "from the archive"}});
    const fs::path dest = root_ / "in" / "photos";
    write_file(dest / "a.txt", "the user's own");

    auto done = qa::Extract(std::nullopt).execute(zip, ConflictPolicy::Rename, env_);
    ASSERT_TRUE(done) << done.error();
    const fs::path entry = env_.trash_dir / "a.txt";
    EXPECT_EQ(done->record.undo,
              (proto::UndoOp{proto::undo::Batch{{proto::undo::Remove{(dest / "a.txt").string()},
                                                 proto::undo::Move{entry.string(), (dest / "a.txt").string()}}}}));
    EXPECT_EQ(read_file(dest / "a.txt"), "from the archive");
    EXPECT_EQ(read_file(entry), "the user's own");
}

TEST_F(ExtractAction, FailedExtractionPutsTrashedFilesBack) {
    const fs::path zip = archive("photos.zip", {{"a.txt", "from the archive"}, {"../evil.txt", "x"}});
    const fs::path dest = root_ / "in" / "photos";
    write_file(dest / "a.txt", "the user's own");

    auto done = qa::Extract(std::nullopt).execute(zip, ConflictPolicy::Rename, env_);
    ASSERT_FALSE(done);
    EXPECT_THAT(done.error(), StartsWith("extract failed: "));
    EXPECT_EQ(read_file(dest / "a.txt"), "the user's own");
    EXPECT_TRUE(tree(env_.trash_dir).empty());
    EXPECT_FALSE(fs::exists(root_ / "in" / "evil.txt"));
}

TEST_F(ExtractAction, NotAZipFails) {
    write_file(root_ / "in" / "fake.zip", "this is not an archive");
    auto done = qa::Extract(std::nullopt).execute(root_ / "in" / "fake.zip", ConflictPolicy::Rename, env_);
    ASSERT_FALSE(done);
    EXPECT_THAT(done.error(), StartsWith("not a readable zip: "));

    auto missing = qa::Extract(std::nullopt).execute(root_ / "in" / "missing.zip", ConflictPolicy::Rename, env_);
    ASSERT_FALSE(missing);
    EXPECT_THAT(missing.error(), StartsWith(std::make_error_code(std::errc::no_such_file_or_directory).message()));
}

// Entries that would land outside the destination stop the extraction and
// write nothing outside it, whichever way they try.
TEST_F(ExtractAction, RefusesEntriesThatWouldLandOutsideTheDestination) {
    const fs::path outside = root_ / "outside";
    struct Case {
        const char* name;
        std::vector<ZipItem> items;
        bool existing_link = false;  // the destination already holds l -> outside
    };
    const std::vector<Case> cases{
        {"climbing", {{"ok.txt", "fine"}, {"../outside/evil.txt", "x"}}},
        {"climbing_inside_a_folder", {{"sub/../../outside/evil.txt", "x"}}},
        {"absolute", {{(outside / "evil.txt").string(), "x"}}},
        {"link_then_file", {{"l", outside.string(), true}, {"l/evil.txt", "x"}}},
        {"relative_link_then_file", {{"l", "../../outside", true}, {"l/evil.txt", "x"}}},
        {"existing_link", {{"l/evil.txt", "x"}}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root_ / "in");
        fs::remove_all(outside);
        fs::create_directories(outside);
        const fs::path zip = archive("bad.zip", c.items);
        const fs::path dest = root_ / "in" / "bad";
        if (c.existing_link) {
            fs::create_directories(dest);
            fs::create_directory_symlink(outside, dest / "l");
        }
        auto done = qa::Extract(std::nullopt).execute(zip, ConflictPolicy::Rename, env_);
        ASSERT_FALSE(done);
        EXPECT_THAT(done.error(), StartsWith("extract failed: "));
        EXPECT_TRUE(tree(outside).empty());
        EXPECT_FALSE(fs::exists(root_ / "in" / "evil.txt"));
        EXPECT_FALSE(fs::exists(root_ / "evil.txt"));
    }
}

// The road of a planted link: a shared folder holds b -> the victim's home
// and an archive named b.zip; extracting it must not write through b.
TEST_F(ExtractAction, ANestedArchiveBesideAPlantedLinkIsNotWrittenThroughIt) {
    const fs::path home = root_ / "home";
    fs::create_directories(home);
    fs::create_directories(root_ / "in");
    fs::create_directory_symlink(home, root_ / "in" / "b");
    const fs::path zip = archive("b.zip", {{".bashrc", "evil"}, {"autostart/x.desktop", "evil"}});
    auto done = qa::Extract(std::nullopt).execute(zip, ConflictPolicy::Rename, env_);
    ASSERT_FALSE(done);
    EXPECT_THAT(done.error(), ::testing::HasSubstr("the destination is a symbolic link"));
    EXPECT_TRUE(tree(home).empty());

    // The next ordinary archive is extracted as usual.
    const fs::path next = archive("c.zip", {{"c.txt", "fine"}});
    auto ok = qa::Extract(std::nullopt).execute(next, ConflictPolicy::Rename, env_);
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(read_file(root_ / "in" / "c" / "c.txt"), "fine");
}

}  // namespace
