// The Extract action on real archives and folders: destinations, policies,
// records and undo, and entries that try to land outside the destination.
#include "engine/action/extract.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/formats/archive.hpp"
#include "engine/fs/temp_journal.hpp"
#include "engine/state/reversal.hpp"
#include "engine/tests/action_support.hpp"
#include "engine/tests/zip_writer.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace qa = quarrin::engine::action;
namespace proto = quarrin::protocol;
using proto::ConflictPolicy;
using quarrin::test::read_file;
using quarrin::test::write_file;
using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace formats = quarrin::engine::archive;
namespace temp_journal = quarrin::engine::action::temp_journal;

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

// Every regular file below `dir` with its contents, by relative path.
std::map<std::string, std::string> contents(const fs::path& dir) {
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        if (it->is_regular_file() && !it->is_symlink())
            out[fs::relative(it->path(), dir).string()] = read_file(it->path());
    }
    return out;
}

// Names of our temporaries left anywhere below `dir`.
std::vector<std::string> temporaries(const fs::path& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        if (it->path().filename().string().find(".quarrin-part-") != std::string::npos)
            out.push_back(it->path().string());
    }
    return out;
}

// Small limits for one test, the previous ones back after.
class ScopedLimits {
public:
    explicit ScopedLimits(formats::Limits l) { formats::set_limits(l); }
    ~ScopedLimits() { formats::set_limits(saved_); }
    ScopedLimits(const ScopedLimits&) = delete;
    ScopedLimits& operator=(const ScopedLimits&) = delete;

private:
    formats::Limits saved_ = formats::limits();
};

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

// A relative destination lies below HOME, whatever folder the daemon was
// started in; a blank one is the folder beside the archive, as without
// `to`. The plan shows where it goes and the undo names it whole.
TEST_F(ExtractAction, RelativeDestinationLiesBelowHome) {
    const fs::path home = root_ / "home", work = root_ / "work";
    fs::create_directories(home);
    fs::create_directories(work);
    quarrin::test::ScopedEnv at_home("HOME", home.string());
    quarrin::test::ScopedCwd started_in(work);
    const fs::path zip = archive("photos.zip", {{"a.txt", "alpha"}});
    struct Case {
        std::optional<std::string> to;
        fs::path dest;
    };
    for (const auto& c :
         {Case{std::string("Unpacked/{name}"), home / "Unpacked" / "photos"},
          Case{std::string("./x/../Unpacked2"), home / "Unpacked2"}, Case{std::string(" "), root_ / "in" / "photos"},
          Case{std::string(), root_ / "in" / "photos"}}) {
        SCOPED_TRACE(c.to.value_or("(none)"));
        EXPECT_EQ(qa::Extract::dest(c.to, zip, env_), c.dest);
        qa::Extract action(c.to);
        auto planned = action.plan(zip, ConflictPolicy::Rename, env_);
        ASSERT_TRUE(planned);
        EXPECT_EQ(planned->description, "extract → " + c.dest.string());
        auto done = action.execute(zip, ConflictPolicy::Rename, env_);
        ASSERT_TRUE(done) << done.error();
        EXPECT_EQ(done->record, (proto::ActionRecord{"Extract", zip.string(), c.dest.string(),
                                                     proto::undo::Remove{c.dest.string()}}));
        EXPECT_EQ(read_file(c.dest / "a.txt"), "alpha");
        fs::remove_all(c.dest);
    }
    EXPECT_TRUE(tree(work).empty()) << "unpacked into the working folder";
}

// An archive named ".zip" has no stem of its own: it is unpacked into the
// fallback folder beside it, never onto itself.
TEST_F(ExtractAction, AnArchiveNamedDotZipGoesToTheFallbackFolder) {
    const fs::path zip = archive(".zip", {{"a.txt", "alpha"}});
    const fs::path dest = root_ / "in" / "extracted";
    EXPECT_EQ(qa::Extract::dest(std::nullopt, zip, env_), dest);
    auto done = qa::Extract(std::nullopt).execute(zip, ConflictPolicy::Rename, env_);
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(done->record,
              (proto::ActionRecord{"Extract", zip.string(), dest.string(), proto::undo::Remove{dest.string()}}));
    EXPECT_EQ(read_file(dest / "a.txt"), "alpha");
    EXPECT_TRUE(fs::is_regular_file(zip));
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
            // Undo takes away what the extraction made there, and only that.
            EXPECT_EQ(done->record, (proto::ActionRecord{"Extract", zip.string(), dest.string(),
                                                         proto::undo::Remove{(dest / "new.txt").string()}}));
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

// Undo takes away exactly what the extraction made, into the trash, and
// brings back what stood in the way; the user's own files stay as they were.
TEST_F(ExtractAction, UndoTakesExactlyWhatWasMadeIntoTheTrash) {
    struct Case {
        const char* label;
        std::vector<std::pair<std::string, std::string>> existing;  // in the destination before
    };
    const std::vector<Case> cases{
        {"a new folder", {}},
        {"an existing folder", {{"old.txt", "o"}, {"sub/mine.txt", "m"}, {"a.txt", "the user's own"}}},
    };
    const std::vector<ZipItem> items{
        {"a.txt", "alpha"}, {"sub/", ""}, {"sub/b.txt", "beta"}, {"deep/c/d.txt", "delta"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        fs::remove_all(root_ / "in");
        fs::remove_all(env_.trash_dir);
        const fs::path zip = archive("photos.zip", items);
        const fs::path dest = root_ / "in" / "photos";
        for (const auto& [name, data] : c.existing)
            write_file(dest / name, data);
        const auto before = contents(dest);
        const auto folders_before = tree(dest);

        auto done = qa::Extract(std::nullopt).execute(zip, ConflictPolicy::Rename, env_);
        ASSERT_TRUE(done) << done.error();
        EXPECT_EQ(read_file(dest / "a.txt"), "alpha");
        EXPECT_EQ(read_file(dest / "deep" / "c" / "d.txt"), "delta");

        const auto stored = proto::records_from_column(proto::records_column({done->record}));
        auto undone = quarrin::engine::undo_records(stored, {env_.trash_dir, nullptr, INT64_MAX});
        ASSERT_TRUE(undone.failures.empty()) << undone.failures.front();

        EXPECT_EQ(fs::exists(dest), !c.existing.empty());
        EXPECT_EQ(contents(dest), before);
        EXPECT_EQ(tree(dest), folders_before);
        std::multiset<std::string> trashed;
        for (const auto& [name, data] : contents(env_.trash_dir))
            trashed.insert(data);
        EXPECT_EQ(trashed, (std::multiset<std::string>{"alpha", "beta", "delta"}));
        EXPECT_TRUE(temporaries(root_).empty());
    }
}

// A file the archive brings where the folder holds a folder (or the other
// way round) stops the extraction before anything lands.
TEST_F(ExtractAction, AMergeThatCannotLandWholeLandsNothing) {
    const fs::path dest = root_ / "in" / "photos";
    write_file(dest / "keep.txt", "k");
    write_file(dest / "x" / "inside.txt", "i");
    const fs::path zip = archive("photos.zip", {{"a.txt", "alpha"}, {"x", "a file where a folder is"}});
    auto done = qa::Extract(std::nullopt).execute(zip, ConflictPolicy::Overwrite, env_);
    ASSERT_FALSE(done);
    EXPECT_THAT(done.error(), StartsWith("extract failed: i/o error: "));
    EXPECT_EQ(tree(dest), (std::vector<std::string>{"keep.txt", "x", "x/inside.txt"}));
    EXPECT_TRUE(tree(env_.trash_dir).empty());
    EXPECT_TRUE(temporaries(root_).empty());
}

// Archives inside archives are extracted in turn (as a rule does for every
// new archive in its folders), but together they write no more than the one
// allowance of the download they all came out of.
TEST_F(ExtractAction, ArchivesInArchivesShareTheOneAllowanceOfTheirDownload) {
    ScopedLimits limits({256u << 10, 10});
    const std::string inner = quarrin::test::make_zip({{"zeros.bin", std::string(200u << 10, '\0'), 93, {}, 0}});
    std::vector<quarrin::test::ZipEntry> middle_items, outer_items;
    for (int i = 0; i < 10; ++i)
        middle_items.push_back({fmt::format("inner{}.zip", i), inner, 0, {}, 0});
    const std::string middle = quarrin::test::make_zip(middle_items);
    for (int i = 0; i < 10; ++i)
        outer_items.push_back({fmt::format("middle{}.zip", i), middle, 0, {}, 0});
    const fs::path outer = root_ / "in" / "outer.zip";
    write_file(outer, quarrin::test::make_zip(outer_items));
    const std::uint64_t allowance = (256u << 10) + 10 * fs::file_size(outer);

    std::deque<fs::path> todo{outer};
    std::set<fs::path> seen{outer};
    int refused = 0;
    while (!todo.empty()) {
        const fs::path zip = todo.front();
        todo.pop_front();
        auto done = qa::Extract(std::nullopt).execute(zip, ConflictPolicy::Rename, env_);
        if (!done) {
            EXPECT_THAT(done.error(), HasSubstr("left to the download it came out of"));
            ++refused;
            continue;
        }
        for (const auto& e : fs::recursive_directory_iterator(qa::Extract::dest(std::nullopt, zip, env_)))
            if (e.path().extension() == ".zip" && seen.insert(e.path()).second) todo.push_back(e.path());
    }
    std::uint64_t written = 0;
    for (const auto& e : fs::recursive_directory_iterator(root_ / "in"))
        if (e.is_regular_file() && e.path() != outer) written += e.file_size();
    EXPECT_LE(written, allowance);
    EXPECT_GT(refused, 0);

    // Another download gets an allowance of its own.
    write_file(root_ / "in" / "next.zip", inner);
    auto next = qa::Extract(std::nullopt).execute(root_ / "in" / "next.zip", ConflictPolicy::Rename, env_);
    ASSERT_TRUE(next) << next.error();
    EXPECT_EQ(fs::file_size(root_ / "in" / "next" / "zeros.bin"), 200u << 10);
}

// An archive named "...zip" has the stem "..", "..zip" the stem ".": each
// unpacks into a new folder beside it, never into the folder above or the
// watched folder itself, also when it came out of another archive.
TEST_F(ExtractAction, ArchivesNamedWithDotsUnpackIntoANewFolderBesideThem) {
    const std::vector<ZipItem> hostile{{".bashrc", "evil"}, {".config/autostart/evil.desktop", "evil"}};
    for (const char* name : {"...zip", "..zip", "....zip"}) {
        SCOPED_TRACE(name);
        fs::remove_all(root_ / "in");
        fs::remove_all(env_.trash_dir);
        write_file(root_ / ".bashrc", "the user's own");
        write_file(root_ / "in" / "keep.txt", "k");
        const fs::path zip = archive(name, hostile);
        const fs::path dest = qa::Extract::dest(std::nullopt, zip, env_);
        EXPECT_EQ(dest.parent_path(), root_ / "in");

        auto done = qa::Extract(std::nullopt).execute(zip, ConflictPolicy::Rename, env_);
        ASSERT_TRUE(done) << done.error();
        EXPECT_EQ(done->record.to, dest.string());
        EXPECT_EQ(read_file(dest / ".bashrc"), "evil");
        EXPECT_EQ(read_file(root_ / ".bashrc"), "the user's own");
        EXPECT_FALSE(fs::exists(root_ / ".config"));
        EXPECT_FALSE(fs::exists(root_ / "in" / ".bashrc"));
        EXPECT_FALSE(fs::exists(root_ / "in" / ".config"));
        EXPECT_TRUE(tree(env_.trash_dir).empty());
    }

    // The same through an ordinary archive that holds one, taken in turn as
    // a recursive rule takes every archive in its folders.
    fs::remove_all(root_ / "in");
    const fs::path pack = archive("pack.zip", {{"...zip", make_zip(hostile)}, {"readme.txt", "r"}});
    auto outer = qa::Extract(std::nullopt).execute(pack, ConflictPolicy::Rename, env_);
    ASSERT_TRUE(outer) << outer.error();
    const fs::path inner = root_ / "in" / "pack" / "...zip";
    ASSERT_TRUE(fs::is_regular_file(inner));
    auto nested = qa::Extract(std::nullopt).execute(inner, ConflictPolicy::Rename, env_);
    ASSERT_TRUE(nested) << nested.error();
    EXPECT_EQ(read_file(root_ / "in" / "pack" / "extracted" / ".bashrc"), "evil");
    EXPECT_FALSE(fs::exists(root_ / "in" / ".bashrc"));
    EXPECT_FALSE(fs::exists(root_ / "in" / "pack" / ".bashrc"));
    EXPECT_EQ(read_file(root_ / ".bashrc"), "the user's own");
}

// A chain of links stored in reverse passes while it is incomplete; judged
// where it stands, it is refused and nothing of the archive stays: not in a
// new folder, not merged into an existing one, where the folder's own links
// count as well.
TEST_F(ExtractAction, LinksThatLeadOutOnceUnpackedTakeTheWholeArchiveBack) {
    const fs::path home = root_ / "home";
    write_file(home / ".config" / "autostart" / "keep.desktop", "k");
    struct Case {
        const char* label;
        std::vector<ZipItem> items;
        const char* link;  // named in the error
        bool existing = false;
    };
    const std::vector<ZipItem> reversed{{"a.txt", "alpha"},
                                        {"dir", "m/.config/autostart", true},
                                        {"m", "l/..", true},
                                        {"l", "y/..", true},
                                        {"y", ".", true}};
    const std::vector<Case> cases{
        {"reversed chain, new folder", reversed, "dir"},
        {"reversed chain, existing folder", reversed, "dir", true},
        // The folder holds the user's link "docs" to a folder outside.
        {"through the folder's own link", {{"a.txt", "alpha"}, {"x", "docs/.config", true}}, "x", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        fs::remove_all(root_ / "in");
        fs::remove_all(env_.trash_dir);
        const fs::path zip = archive("pack.zip", c.items);
        const fs::path dest = root_ / "in" / "pack";
        if (c.existing) {
            write_file(dest / "a.txt", "the user's own");
            write_file(dest / "old.txt", "o");
            fs::create_directory_symlink(home, dest / "docs");
        }
        const auto before = tree(root_ / "in");
        const auto home_before = tree(home);

        auto done = qa::Extract(std::nullopt).execute(zip, ConflictPolicy::Rename, env_);
        ASSERT_FALSE(done);
        EXPECT_THAT(done.error(), StartsWith(fmt::format("extract failed: invalid Zip archive: link {} points "
                                                         "outside the destination once every entry is out: ",
                                                         c.link)));
        EXPECT_EQ(tree(root_ / "in"), before);
        EXPECT_EQ(tree(home), home_before);
        if (c.existing) {
            EXPECT_EQ(read_file(dest / "a.txt"), "the user's own");
        }
        EXPECT_TRUE(tree(env_.trash_dir).empty());
        EXPECT_TRUE(temporaries(root_).empty());
    }
}

// Merged into a folder, an archive that replaces one of its links changes
// where the links passing through it lead: every link of the folder is
// judged again, except those that led out before (the user's own).
TEST_F(ExtractAction, ReplacingALinkJudgesEveryLinkOfTheFolderAgain) {
    const fs::path home = root_ / "home";
    fs::create_directories(home);
    const fs::path dest = root_ / "in" / "pack";
    auto prepare = [&] {
        fs::remove_all(root_ / "in");
        fs::remove_all(env_.trash_dir);
        // What an earlier archive left: a -> b/c/.. leads to sub.
        fs::create_directories(dest / "sub" / "c");
        fs::create_directory_symlink("sub", dest / "b");
        fs::create_directory_symlink("b/c/..", dest / "a");
        fs::create_directory_symlink("v1", dest / "cur");
        fs::create_directories(dest / "v1");
        // The user's own link out of the folder.
        fs::create_directory_symlink(home, dest / "docs");
    };

    // b -> sub2 and sub2/c -> .. each stay inside; with them a leads out.
    prepare();
    const fs::path bad = archive("pack.zip", {{"b", "sub2", true}, {"sub2/c", "..", true}});
    const auto before = tree(root_ / "in");
    auto refused = qa::Extract(std::nullopt).execute(bad, ConflictPolicy::Rename, env_);
    ASSERT_FALSE(refused);
    EXPECT_THAT(refused.error(), StartsWith("extract failed: invalid Zip archive: link a points outside the "
                                            "destination once every entry is out: "));
    EXPECT_EQ(tree(root_ / "in"), before);
    EXPECT_EQ(fs::read_symlink(dest / "b"), "sub");
    EXPECT_TRUE(tree(env_.trash_dir).empty());

    // A link replaced with nothing leading out lands, the user's link
    // beside it notwithstanding.
    prepare();
    const fs::path good = archive("pack.zip", {{"cur", "v2", true}, {"v2/f.txt", "f"}});
    auto done = qa::Extract(std::nullopt).execute(good, ConflictPolicy::Rename, env_);
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(fs::read_symlink(dest / "cur"), "v2");
    EXPECT_EQ(read_file(dest / "cur" / "f.txt"), "f");
}

// The child side of the kill test below: extracts as the daemon does, with
// the journal of temporaries kept, until it is killed.
TEST(ExtractKillChild, Run) {
    const char* zip = std::getenv("QUARRIN_TEST_KILL_ARCHIVE");
    if (zip == nullptr) GTEST_SKIP() << "run by ExtractAction.AKilledExtractionShowsNothingOrTheWholeResult";
    temp_journal::open(std::getenv("QUARRIN_TEST_KILL_JOURNAL"));
    qa::ActionEnv env;
    env.trash_dir = std::getenv("QUARRIN_TEST_KILL_TRASH");
    auto done = qa::Extract(std::nullopt).execute(zip, ConflictPolicy::Rename, env);
    temp_journal::close(std::getenv("QUARRIN_TEST_KILL_JOURNAL"));
    ASSERT_TRUE(done) << done.error();
}

// Killed at random points, an extraction shows either nothing or its whole
// result, into a new folder and into one that holds files already; what it
// left half-made is gone after the start-up sweep.
TEST_F(ExtractAction, AKilledExtractionShowsNothingOrTheWholeResult) {
    std::vector<ZipItem> items;
    std::map<std::string, std::string> expected;
    std::mt19937 fill(11);
    for (int i = 0; i < 48; ++i) {
        std::string data(512u << 10, '\0');
        for (auto& ch : data)
            ch = static_cast<char>(fill());
        const std::string name = fmt::format("pics/f{:02}.bin", i);
        expected[name] = data;
        items.push_back({name, std::move(data)});
    }
    const fs::path zip = archive("photos.zip", items);
    const fs::path dest = root_ / "in" / "photos";
    const fs::path journal = root_ / "data" / "temp-journal";
    fs::create_directories(journal.parent_path());
    quarrin::test::ScopedEnv e1("QUARRIN_TEST_KILL_ARCHIVE", zip.string());
    quarrin::test::ScopedEnv e2("QUARRIN_TEST_KILL_JOURNAL", journal.string());
    quarrin::test::ScopedEnv e3("QUARRIN_TEST_KILL_TRASH", env_.trash_dir.string());

    auto spawn_child = [&]() -> pid_t {
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        std::string exe = fs::read_symlink("/proc/self/exe").string();
        std::string filter = "--gtest_filter=ExtractKillChild.Run";
        char* argv[] = {exe.data(), filter.data(), nullptr};
        pid_t pid = 0;
        const int rc = posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&fa);
        return rc == 0 ? pid : -1;
    };
    auto whole = [&](bool with_old) {
        auto want = expected;
        if (with_old) want["old.txt"] = "the user's own";
        return contents(dest) == want;
    };

    // One run to its end first: how long one takes here, so that the kills
    // fall anywhere inside one.
    const auto t0 = std::chrono::steady_clock::now();
    const pid_t first = spawn_child();
    ASSERT_GT(first, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(first, &status, 0), first);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    const auto span = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0);
    ASSERT_TRUE(whole(false));

    const unsigned seed = std::random_device{}();
    SCOPED_TRACE(fmt::format("seed {}", seed));
    std::mt19937 rng(seed);
    std::uniform_int_distribution<long> at(0, span.count() * 6 / 5);
    int landed = 0, not_landed = 0;
    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE(fmt::format("round {}", round));
        const bool merge = round % 2 == 1;
        fs::remove_all(dest);
        if (merge) write_file(dest / "old.txt", "the user's own");
        const pid_t pid = spawn_child();
        ASSERT_GT(pid, 0);
        std::this_thread::sleep_for(std::chrono::microseconds(at(rng)));
        ::kill(pid, SIGKILL);
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);

        // What the next start does first.
        temp_journal::sweep(journal);
        EXPECT_TRUE(temporaries(root_).empty()) << temporaries(root_).front();
        const auto now = contents(dest);
        if (now.size() > (merge ? 1u : 0u)) {
            EXPECT_TRUE(whole(merge)) << "a part of the archive landed: " << now.size() << " files";
            ++landed;
        } else {
            EXPECT_EQ(fs::exists(dest), merge);
            if (merge) {
                EXPECT_EQ(read_file(dest / "old.txt"), "the user's own");
            }
            ++not_landed;
        }
    }
    std::cout << "kills: " << landed << " after landing, " << not_landed << " before\n";
}

}  // namespace
