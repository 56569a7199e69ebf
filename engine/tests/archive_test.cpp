#include "engine/formats/archive.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <bit>
#include <cstdlib>
#include <functional>
#include <memory>
#include <random>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/formats/deflate64.hpp"
#include "engine/tests/action_support.hpp"
#include "engine/tests/zip_writer.hpp"

extern char** environ;

namespace quarrin::engine::archive {
namespace {

namespace fs = std::filesystem;
using quarrin::test::make_zip;
using quarrin::test::read_file;
using quarrin::test::write_file;
using quarrin::test::ZipEntry;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Runs a program without a shell in `cwd`, its output discarded.
int run(const std::vector<std::string>& args, const fs::path& cwd) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv;
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class ArchiveTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "quarrin-archive-XXXXXX").string();
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        root_ = tmpl;
        dest_ = root_ / "dest";
        fs::create_directories(dest_);
    }
    void TearDown() override {
        std::error_code ec;
        // Folders extracted read-only must become writable again to be removed.
        for (auto it = fs::recursive_directory_iterator(root_, ec); it != fs::recursive_directory_iterator();
             it.increment(ec)) {
            if (it->is_directory(ec) && !it->is_symlink(ec))
                fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
        }
        fs::remove_all(root_, ec);
    }
    fs::path write_zip(const std::vector<ZipEntry>& items, const std::string& name = "t.zip") {
        fs::path p = root_ / name;
        write_file(p, make_zip(items));
        return p;
    }

    fs::path root_, dest_;
};

// Contents that make every method work: text, incompressible bytes repeated
// 40 KiB apart (beyond deflate's window, inside Deflate64's), an empty file.
std::string pattern_bytes() {
    std::mt19937 rng(7);
    std::string block(40 * 1024, '\0');
    for (auto& c : block)
        c = static_cast<char>(rng());
    return block + block + block;
}

struct MethodCase {
    const char* seven_zip_method;
    std::uint16_t zip_method;
};

class ArchiveMethods : public ArchiveTest, public ::testing::WithParamInterface<MethodCase> {};

TEST_P(ArchiveMethods, ExtractsEveryEntryOf7zArchive) {
    const auto& c = GetParam();
    fs::path src = root_ / "src";
    std::string text;
    for (int i = 0; i < 2000; ++i)
        text += "line " + std::to_string(i % 37) + " of the fixture\n";
    const std::string bin = pattern_bytes();
    write_file(src / "a.txt", text);
    write_file(src / "sub" / "b.bin", bin);
    write_file(src / "sub" / "empty", "");
    fs::create_directories(src / "emptydir");
    fs::permissions(src / "a.txt", fs::perms(0750));
    ASSERT_EQ(
        run({"7z", "a", "-tzip", std::string("-mm=") + c.seven_zip_method, "../t.zip", "a.txt", "sub", "emptydir"},
            src),
        0);

    auto zip = ZipArchive::open(root_ / "t.zip");
    ASSERT_TRUE(zip) << zip.error().message;
    bool saw_method = false;
    for (const auto& e : zip->entries())
        if (e.name == "a.txt") saw_method = e.method == c.zip_method;
    EXPECT_TRUE(saw_method) << "7z did not use method " << c.zip_method;

    auto report = zip->extract_to(dest_);
    ASSERT_TRUE(report) << report.error().message;
    EXPECT_EQ(read_file(dest_ / "a.txt"), text);
    EXPECT_EQ(read_file(dest_ / "sub" / "b.bin"), bin);
    EXPECT_TRUE(fs::is_regular_file(dest_ / "sub" / "empty"));
    EXPECT_EQ(fs::file_size(dest_ / "sub" / "empty"), 0u);
    EXPECT_TRUE(fs::is_directory(dest_ / "emptydir"));
    EXPECT_EQ(fs::status(dest_ / "a.txt").permissions(), fs::perms(0750));
    EXPECT_EQ(report->files, 3u);
    EXPECT_THAT(report->top_level, ::testing::UnorderedElementsAre("a.txt", "sub", "emptydir"));
}

INSTANTIATE_TEST_SUITE_P(ArchiveSevenZip, ArchiveMethods,
                         ::testing::Values(MethodCase{"Copy", 0}, MethodCase{"Deflate", 8}, MethodCase{"Deflate64", 9},
                                           MethodCase{"BZip2", 12}, MethodCase{"LZMA", 14}, MethodCase{"PPMd", 98}),
                         [](const auto& tp) { return std::string(tp.param.seven_zip_method); });

int zip_method(const fs::path& p, const std::string& name) {
    auto zip = ZipArchive::open(p);
    if (!zip) return -1;
    for (const auto& e : zip->entries())
        if (e.name == name) return e.method;
    return -1;
}

TEST_F(ArchiveTest, ExtractsZstdEntries) {
    std::string text;
    for (int i = 0; i < 5000; ++i)
        text += "zstd " + std::to_string(i % 11) + "\n";
    auto p = write_zip({{"z/one.txt", text, 93, 0100644}, {"two.bin", pattern_bytes(), 93, {}}});
    auto report = extract_zip(p, dest_);
    ASSERT_TRUE(report) << report.error().message;
    EXPECT_EQ(zip_method(p, "two.bin"), 93);
    EXPECT_EQ(read_file(dest_ / "z" / "one.txt"), text);
    EXPECT_EQ(read_file(dest_ / "two.bin"), pattern_bytes());
    EXPECT_EQ(report->created, (std::vector<fs::path>{dest_ / "z", dest_ / "z" / "one.txt", dest_ / "two.bin"}));
}

TEST_F(ArchiveTest, ExtractZipCreatesTheDestinationWithAncestors) {
    auto p = write_zip({{"f.txt", "hello", 0, {}}});
    fs::path nested = root_ / "x" / "y" / "photos";
    auto report = extract_zip(p, nested);
    ASSERT_TRUE(report) << report.error().message;
    EXPECT_EQ(read_file(nested / "f.txt"), "hello");
}

struct EscapeCase {
    const char* label;
    std::vector<ZipEntry> items;
    const char* message_part;
};

class ArchiveEscapes : public ArchiveTest, public ::testing::WithParamInterface<EscapeCase> {};

TEST_P(ArchiveEscapes, RefusesAndWritesNothingOutside) {
    const auto& c = GetParam();
    // The first entry is harmless and stays; the hostile one stops the run.
    std::vector<ZipEntry> items{{"first.txt", "ok", 0, {}}};
    items.insert(items.end(), c.items.begin(), c.items.end());
    auto p = write_zip(items);
    // Everything under the test's root but outside the destination.
    auto outside = [&] {
        std::vector<fs::path> v;
        for (const auto& e : fs::recursive_directory_iterator(root_))
            if (!e.path().string().starts_with(dest_.string())) v.push_back(e.path());
        return v;
    };
    auto before = outside();

    std::error_code ec;
    auto report = extract_zip(p, dest_);
    ASSERT_FALSE(report);
    EXPECT_THAT(report.error().message, StartsWith("extract failed: invalid Zip archive: "));
    EXPECT_THAT(report.error().message, HasSubstr(c.message_part));
    EXPECT_EQ(read_file(dest_ / "first.txt"), "ok");
    EXPECT_EQ(outside(), before);
    EXPECT_FALSE(fs::exists(dest_ / "l", ec)) << "hostile link was created";
    EXPECT_FALSE(fs::exists(root_ / "x"));
    EXPECT_FALSE(fs::exists(root_ / "etc"));
}

INSTANTIATE_TEST_SUITE_P(
    ArchiveHostile, ArchiveEscapes,
    ::testing::Values(EscapeCase{"DotDot", {{"../x", "evil", 0, {}}}, "leads outside"},
                      EscapeCase{"DotDotDeep", {{"a/b/../../../x", "evil", 0, {}}}, "leads outside"},
                      EscapeCase{"Absolute", {{"/abs/x", "evil", 0, {}}}, "absolute"},
                      EscapeCase{"SymlinkOut", {{"l", "../../etc", 0, 0120777}}, "points outside"},
                      EscapeCase{"SymlinkAbsolute", {{"l", "/etc", 0, 0120777}}, "points outside"},
                      EscapeCase{"SymlinkInSubfolder", {{"s/l", "../../x", 0, 0120777}}, "points outside"}),
    [](const auto& tp) { return std::string(tp.param.label); });

TEST_F(ArchiveTest, NeverWritesThroughAnExistingLinkLeadingOutside) {
    fs::create_directories(root_ / "outside");
    fs::create_directory_symlink("../outside", dest_ / "out");
    auto p = write_zip({{"out/x", "evil", 0, {}}});
    auto report = extract_zip(p, dest_);
    ASSERT_FALSE(report);
    EXPECT_THAT(report.error().message, StartsWith("extract failed: invalid Zip archive: "));
    EXPECT_TRUE(fs::is_empty(root_ / "outside"));
}

TEST_F(ArchiveTest, LinksInsideTheDestinationAreMadeAndFollowed) {
    auto p = write_zip({{"real/", "", 0, 040755},
                        {"d", "real", 0, 0120777},
                        {"d/x.txt", "through link", 0, {}},
                        {"real/f", "target", 0, {}},
                        {"up/l", "../real/f", 0, 0120777},
                        {"a/../b.txt", "cleaned", 0, {}}});
    auto report = extract_zip(p, dest_);
    ASSERT_TRUE(report) << report.error().message;
    EXPECT_EQ(read_file(dest_ / "real" / "x.txt"), "through link");
    EXPECT_TRUE(fs::is_symlink(dest_ / "up" / "l"));
    EXPECT_EQ(fs::read_symlink(dest_ / "up" / "l"), "../real/f");
    EXPECT_EQ(read_file(dest_ / "up" / "l"), "target");
    EXPECT_EQ(read_file(dest_ / "b.txt"), "cleaned");
    EXPECT_EQ(report->links, 2u);
}

TEST_F(ArchiveTest, OpenFailures) {
    auto missing = ZipArchive::open(root_ / "nope.zip");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "No such file or directory (os error 2)");

    write_file(root_ / "fake.zip", "this is plain text, not an archive at all");
    auto fake = extract_zip(root_ / "fake.zip", dest_ / "never");
    ASSERT_FALSE(fake);
    EXPECT_THAT(fake.error().message, StartsWith("not a readable zip: invalid Zip archive: "));
    EXPECT_FALSE(fs::exists(dest_ / "never"));
}

TEST_F(ArchiveTest, CorruptAndUnsupportedEntriesStopTheExtraction) {
    // Data that does not match its CRC-32, however it is stored, says so in
    // our words whichever libarchive decodes it (3.7 on has its own check
    // and wording), and nothing after it is extracted.
    struct CrcCase {
        const char* what;
        std::uint16_t method;
        std::size_t at;  // the byte changed: of the data, or of the CRC in both headers
        bool in_crc;
    };
    const CrcCase crc_cases[] = {
        {"stored data changed", 0, 30 + 5 + 2, false},
        {"deflated, CRC changed", 8, 14, true},
    };
    for (const auto& c : crc_cases) {
        SCOPED_TRACE(c.what);
        fs::path out = root_ / (std::string("crc-") + std::to_string(c.method));
        fs::create_directories(out);
        std::string bad = make_zip({{"f.txt", "some text of the entry", c.method, {}}, {"g.txt", "after it", 0, {}}});
        bad[c.at] ^= 0x55;
        if (c.in_crc) bad[bad.find("PK\x01\x02") + 16] ^= 0x55;  // the central directory's copy
        write_file(root_ / "crc.zip", bad);
        auto crc = extract_zip(root_ / "crc.zip", out);
        ASSERT_FALSE(crc);
        EXPECT_EQ(crc.error().message, "extract failed: invalid Zip archive: f.txt: CRC-32 mismatch");
        EXPECT_FALSE(fs::exists(out / "g.txt"));
    }

    auto enc = extract_zip(write_zip({{"e.txt", "secret", 0, {}, 1}}, "enc.zip"), dest_);
    ASSERT_FALSE(enc);
    EXPECT_THAT(enc.error().message, StartsWith("extract failed: unsupported Zip archive: "));
    EXPECT_FALSE(fs::exists(dest_ / "e.txt"));

    auto xz = extract_zip(write_zip({{"m.txt", "x", 95, {}}}, "xz.zip"), dest_);
    ASSERT_FALSE(xz);
    EXPECT_EQ(xz.error().message, "extract failed: unsupported Zip archive: compression method 95 of m.txt");
}

TEST_F(ArchiveTest, ExistingFilesAreKeptOrHandedToMakeRoom) {
    write_file(dest_ / "f.txt", "old");
    auto p = write_zip({{"f.txt", "new", 0, {}}});

    auto refused = extract_zip(p, dest_);
    ASSERT_FALSE(refused);
    EXPECT_THAT(refused.error().message, HasSubstr("File exists (os error 17)"));
    EXPECT_EQ(read_file(dest_ / "f.txt"), "old");

    std::vector<fs::path> moved;
    ExtractOptions opts;
    opts.make_room = [&](const fs::path& occupant) -> std::expected<void, std::string> {
        fs::path aside = root_ / "aside" / occupant.filename();
        fs::create_directories(aside.parent_path());
        fs::rename(occupant, aside);
        moved.push_back(occupant);
        return {};
    };
    auto report = extract_zip(p, dest_, opts);
    ASSERT_TRUE(report) << report.error().message;
    EXPECT_EQ(read_file(dest_ / "f.txt"), "new");
    EXPECT_EQ(read_file(root_ / "aside" / "f.txt"), "old");
    EXPECT_EQ(moved, std::vector<fs::path>{dest_ / "f.txt"});
}

TEST_F(ArchiveTest, AppliesStoredPermissionsToFoldersLast) {
    auto p = write_zip({{"ro/", "", 0, 040555}, {"ro/f", "inside", 0, 0100600}});
    auto report = extract_zip(p, dest_);
    ASSERT_TRUE(report) << report.error().message;
    EXPECT_EQ(read_file(dest_ / "ro" / "f"), "inside");
    EXPECT_EQ(fs::status(dest_ / "ro").permissions(), fs::perms(0555));
    EXPECT_EQ(fs::status(dest_ / "ro" / "f").permissions(), fs::perms(0600));
}

// ---- hostile archives: links, bombs, deep names, odd inputs ----

// Everything below `dir`, as paths relative to it.
std::set<std::string> tree_of(const fs::path& dir) {
    std::set<std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::recursive_directory_iterator();
         it.increment(ec))
        out.insert(fs::relative(it->path(), dir).string());
    return out;
}

// The offsets of every central-directory record of an archive.
std::vector<std::size_t> central_records(const std::string& zip) {
    std::vector<std::size_t> out;
    for (std::size_t at = zip.find("PK\x01\x02"); at != std::string::npos; at = zip.find("PK\x01\x02", at + 4))
        out.push_back(at);
    return out;
}

void patch32(std::string& s, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        s[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

TEST_F(ArchiveTest, LinkChainsThatClimbOutOnDiskAreNotMade) {
    // Each link passes a check of its own text; on disk l1 is the parent.
    auto p = write_zip({{"l0", ".", 0, 0120777},
                        {"l1", "l0/..", 0, 0120777},
                        {"l2", "l1/..", 0, 0120777},
                        {"l2/.bashrc", "evil", 0, {}}});
    auto before = tree_of(root_);
    auto report = extract_zip(p, dest_);
    ASSERT_FALSE(report);
    EXPECT_THAT(report.error().message, HasSubstr("link l1 points outside the destination"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(dest_ / "l1")));
    EXPECT_FALSE(fs::exists(root_ / ".bashrc"));
    auto after = tree_of(root_);
    after.erase("dest/l0");
    EXPECT_EQ(after, before);

    // A link planted beforehand counts as much as one of the archive's own.
    fs::create_directories(root_ / "planted");
    fs::create_directory_symlink("..", root_ / "planted" / "up");
    auto q = write_zip({{"via", "up/x", 0, 0120777}}, "q.zip");
    auto planted = extract_zip(q, root_ / "planted");
    ASSERT_FALSE(planted);
    EXPECT_THAT(planted.error().message, HasSubstr("link via points outside the destination"));
    // Links that stay inside are still made.
    auto ok = extract_zip(write_zip({{"in/", "", 0, 040755}, {"k", "in/../in", 0, 0120777}}, "ok.zip"), root_ / "fine");
    ASSERT_TRUE(ok) << ok.error().message;
    EXPECT_TRUE(fs::is_symlink(root_ / "fine" / "k"));
}

// Links are judged where they all stand once every entry is out, whatever
// order the archive stores them in: the kernel's walk beneath the
// destination, and the same walk by hand (kernels without openat2).
TEST_F(ArchiveTest, LinksAreJudgedOnTheFinishedTree) {
    constexpr std::uint32_t kLink = 0120777;
    struct Case {
        const char* label;
        std::vector<ZipEntry> items;
        const char* leads_out;  // the link named in the refusal; none: made
    };
    const std::vector<Case> cases{
        // Each passes while the ones after it are missing; together y is
        // the destination and l the folder above it.
        {"reversed_chain",
         {{"dir", "m/.config/autostart", 0, kLink},
          {"m", "l/..", 0, kLink},
          {"l", "y/..", 0, kLink},
          {"y", ".", 0, kLink}},
         "dir"},
        {"reversed_chain_in_a_folder",
         {{"s/", "", 0, 040755}, {"s/a", "b/x", 0, kLink}, {"s/b", "c/..", 0, kLink}, {"s/c", "../s/..", 0, kLink}},
         "s/a"},
        {"file_then_up", {{"a", "f/..", 0, kLink}, {"f", "plain", 0, {}}}, "a"},
        {"missing_then_up", {{"d", "missing/x/../..", 0, kLink}}, "d"},
        {"missing_then_up_after_a_link", {{"d", "y/missing/..", 0, kLink}, {"y", ".", 0, kLink}}, "d"},
        {"inside_chain",
         {{"k", "l/x", 0, kLink}, {"l", "y/sub", 0, kLink}, {"y", ".", 0, kLink}, {"sub/x", "x", 0, {}}},
         nullptr},
        {"dangling_plain", {{"lib.so", "lib.so.1", 0, kLink}, {"a/b", "../nothere/x", 0, kLink}}, nullptr},
        {"up_and_down", {{"a/b", "../c", 0, kLink}, {"c/", "", 0, 040755}}, nullptr},
        // Its text climbs out, but p leads two folders down: it ends at the
        // destination itself, whether p is there when q is made or not.
        {"up_through_a_deep_link",
         {{"a/b/", "", 0, 040755}, {"p", "a/b", 0, kLink}, {"q", "p/../..", 0, kLink}},
         nullptr},
        {"up_through_a_deep_link_made_later",
         {{"q", "p/../..", 0, kLink}, {"p", "a/b", 0, kLink}, {"a/b/", "", 0, 040755}},
         nullptr},
        {"up_through_a_shallow_link", {{"q", "p/../..", 0, kLink}, {"p", "a", 0, kLink}, {"a/", "", 0, 040755}}, "q"},
    };
    for (const bool by_hand : {false, true}) {
        seam::resolve_links_by_hand(by_hand);
        for (const auto& c : cases) {
            SCOPED_TRACE(fmt::format("{}{}", c.label, by_hand ? " (by hand)" : ""));
            const fs::path dest = root_ / fmt::format("{}{}", c.label, by_hand ? "-hand" : "");
            const auto before = tree_of(root_);
            auto report = extract_zip(write_zip(c.items, "links.zip"), dest);
            if (c.leads_out != nullptr) {
                ASSERT_FALSE(report);
                EXPECT_THAT(report.error().message,
                            StartsWith(fmt::format("extract failed: invalid Zip archive: link {} points outside the "
                                                   "destination once every entry is out: ",
                                                   c.leads_out)));
                // Taken back whole: nothing of it stays.
                EXPECT_FALSE(fs::exists(fs::symlink_status(dest)));
                auto after = tree_of(root_);
                after.erase("links.zip");
                auto was = before;
                was.erase("links.zip");
                EXPECT_EQ(after, was);
            } else {
                ASSERT_TRUE(report) << report.error().message;
                for (const auto& it : c.items) {
                    if (it.mode == kLink) {
                        EXPECT_TRUE(fs::is_symlink(dest / it.name)) << it.name;
                    }
                }
            }
        }
    }
    seam::resolve_links_by_hand(false);
}

// How p walks in place: in and out of x ("x/.."), or standing ("."),
// which costs the kernel a step a part all the same.
enum class WebStyle { Climbs, Dots };

// Many links that all stay inside, each passing through a web of links
// stored after them (so each looks harmless while it is made): p climbs in
// and out of x `climbs` times (or stands on "." as often), q passes
// through p 38 times.
std::vector<ZipEntry> link_web(int links, int climbs, WebStyle style = WebStyle::Climbs) {
    constexpr std::uint32_t kLink = 0120777;
    std::vector<ZipEntry> items;
    for (int i = 0; i < links; ++i)
        items.push_back({fmt::format("l{:04}", i), fmt::format("q/m{:04}/z", i), 0, kLink});
    const char* step = style == WebStyle::Dots ? "." : "x/..";
    std::string climb, through;
    for (int i = 0; i < climbs; ++i)
        climb += fmt::format("{}{}", i ? "/" : "", step);
    for (int i = 0; i < 38; ++i)
        through += i ? "/p" : "p";
    items.push_back({"x/", "", 0, 040755});
    items.push_back({"p", climb, 0, kLink});
    items.push_back({"q", through, 0, kLink});
    return items;
}

// Judging costs in proportion to the archive, each folder and link resolved
// once, whether the kernel offers openat2 or not; a web whose links would
// cost every later look at them dearly is refused, quickly.
TEST_F(ArchiveTest, AWebOfLinksIsJudgedInProportionToTheArchive) {
    struct Case {
        int links;
        int climbs;
        bool by_hand;
        bool made;
        WebStyle style = WebStyle::Climbs;
    };
    // Followed afresh, each name through q walks 38 * 2 * climbs parts (38
    // * climbs with dots): the first and last are within the budget of
    // following them all, the others far beyond it.
    for (const Case c : {Case{9000, 12, false, true}, Case{9000, 800, false, false}, Case{300, 400, true, true},
                         Case{9000, 2000, false, false, WebStyle::Dots}, Case{9000, 2000, true, false, WebStyle::Dots},
                         Case{20, 2000, false, true, WebStyle::Dots}}) {
        const char* style = c.style == WebStyle::Dots ? "dots" : "climbs";
        SCOPED_TRACE(fmt::format("{} links, {} {}{}", c.links, c.climbs, style, c.by_hand ? " (by hand)" : ""));
        seam::resolve_links_by_hand(c.by_hand);
        const fs::path dest = root_ / fmt::format("web{}-{}-{}{}", c.links, c.climbs, style, c.by_hand ? "-hand" : "");
        auto report = extract_zip(write_zip(link_web(c.links, c.climbs, c.style), "web.zip"), dest);
        seam::resolve_links_by_hand(false);
        const std::uint64_t bound =
            4u * static_cast<std::uint64_t>(c.links) + 2u * static_cast<std::uint64_t>(c.climbs) + 100;
        if (!c.made) {
            ASSERT_FALSE(report);
            EXPECT_EQ(report.error().message,
                      fmt::format("extract failed: unsupported Zip archive: it has too many links to judge: following "
                                  "them takes more than {} steps",
                                  kMaxFollowSteps));
            EXPECT_FALSE(fs::exists(fs::symlink_status(dest))) << "a refused archive left a tree behind";
            // The same tree made by hand: the judge stops after a few steps.
            fs::create_directories(dest / "x");
            for (const auto& it : link_web(c.links, c.climbs, c.style))
                if (it.mode == 0120777u) fs::create_symlink(it.data, dest / it.name);
            base::UniqueFd root(::open(dest.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
            LinkJudge judge(root.get());
            std::expected<LinkVerdict, std::string> v = LinkVerdict::Inside;
            for (int i = 0; i < c.links && v; ++i)
                v = judge.verdict(fmt::format("l{:04}", i));
            ASSERT_FALSE(v);
            EXPECT_THAT(v.error(), HasSubstr("following them takes more than"));
            EXPECT_LE(judge.steps(), bound);
        } else {
            ASSERT_TRUE(report) << report.error().message;
            EXPECT_EQ(report->links, static_cast<std::size_t>(c.links) + 2);
            EXPECT_TRUE(fs::is_symlink(dest / fmt::format("l{:04}", c.links - 1)));
            // Each link's own few parts, and the web once.
            EXPECT_GT(report->judge_steps, 0u);
            EXPECT_LE(report->judge_steps, bound);
        }
        // Cheap to clear away once the web is gone.
        fs::remove(dest / "q");
    }
}

// Each top-level name is listed once at a cost of a few comparisons, however
// many an archive holds: thousands of names side by side (the links of a web
// refused only once it is complete, or plain files) cost in proportion.
TEST_F(ArchiveTest, TopLevelNamesCostInProportionToTheEntries) {
    std::vector<ZipEntry> flat;
    for (int i = 0; i < 9000; ++i)
        flat.push_back({fmt::format("f{:04}", i), "", 0, {}});
    flat.push_back({"d/a", "", 0, {}});
    flat.push_back({"d/b", "", 0, {}});
    flat.push_back({"f0007/", "", 0, 040755});
    struct Case {
        const char* label;
        std::vector<ZipEntry> items;
        bool made;
        const char* dest;
    };
    const std::vector<Case> cases{
        {"dots web", link_web(9000, 2000, WebStyle::Dots), false, "web"},
        {"flat", flat, false, "flat"},  // f0007 is a file and a folder
        {"flat, each once", std::vector<ZipEntry>(flat.begin(), flat.end() - 1), true, "once"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const fs::path dest = root_ / c.dest;
        const std::uint64_t before = seam::top_level_comparisons();
        auto report = extract_zip(write_zip(c.items, "top.zip"), dest);
        const std::uint64_t compared = seam::top_level_comparisons() - before;
        ASSERT_EQ(static_cast<bool>(report), c.made) << (report ? "" : report.error().message);
        if (report) {
            EXPECT_EQ(report->top_level.size(), 9001u);
            EXPECT_EQ(report->top_level.front(), "f0000");
            EXPECT_EQ(report->top_level.back(), "d");
        }
        // A balanced search: about log2 of the names so far, each.
        EXPECT_LE(compared, c.items.size() * 2 * std::bit_width(c.items.size()));
    }
}

// Past the budget of links or of steps an archive is refused, saying so, and
// nothing of it is left.
TEST_F(ArchiveTest, AnArchiveWithTooManyLinksToJudgeIsRefused) {
    constexpr std::uint32_t kLink = 0120777;
    std::vector<ZipEntry> many{{"d/", "", 0, 040755}};
    for (std::size_t i = 0; i <= kMaxJudgedLinks; ++i)
        many.push_back({fmt::format("l{}", i), "d", 0, kLink});
    // Cheap while made (the folder comes after them), 1,600 parts each once
    // out: 700 of them walk more than the budget of steps.
    std::vector<ZipEntry> costly;
    std::string climb;
    for (int i = 0; i < 800; ++i)
        climb += i ? "/d/.." : "d/..";
    for (int i = 0; i < 700; ++i)
        costly.push_back({fmt::format("c{}", i), fmt::format("{}/m{}", climb, i), 0, kLink});
    costly.push_back({"d/", "", 0, 040755});
    struct Case {
        const char* label;
        const std::vector<ZipEntry>& items;
        std::string message;
    };
    const std::vector<Case> cases{
        {"links", many, fmt::format("it has too many links to judge: more than {}", kMaxJudgedLinks)},
        {"steps", costly, fmt::format("it has too many links to judge: they take more than {} steps", kMaxJudgeSteps)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const auto before = tree_of(root_);
        const fs::path dest = root_ / c.label;
        auto report = extract_zip(write_zip(c.items, "budget.zip"), dest);
        ASSERT_FALSE(report);
        EXPECT_EQ(report.error().message, "extract failed: unsupported Zip archive: " + c.message);
        EXPECT_FALSE(fs::exists(fs::symlink_status(dest))) << "a refused archive left a tree behind";
        auto after = tree_of(root_);
        after.erase("budget.zip");
        auto was = before;
        was.erase("budget.zip");
        EXPECT_EQ(after, was);
    }
}

// A chain of links that stays inside is made even while folders are renamed
// elsewhere all the time (the kernel's walk beneath a folder gives up then);
// a loop is called a loop, and a chain longer than the kernel follows cannot
// be judged.
TEST_F(ArchiveTest, ChainsAndLoopsAreJudgedForWhatTheyAre) {
    constexpr std::uint32_t kLink = 0120777;
    auto chain = [](int n) {
        // Stored last first: c{n} -> s/../c{n-1} -> ... -> c0 -> d.
        std::vector<ZipEntry> items;
        for (int i = n; i > 0; --i)
            items.push_back({fmt::format("c{}", i), fmt::format("s/../c{}", i - 1), 0, kLink});
        items.push_back({"c0", "d", 0, kLink});
        items.push_back({"d/f", "inside", 0, {}});
        items.push_back({"s/", "", 0, 040755});
        return items;
    };
    // Renames a file back and forth beside the tests until the test ends,
    // however it ends: a failed assertion returns early, and a thread still
    // running then would end the whole test program.
    struct Busy {
        std::atomic<bool> stop{false};
        std::thread thread;
        ~Busy() {
            stop.store(true);
            if (thread.joinable()) thread.join();
            seam::resolve_links_by_hand(false);
        }
    } busy;
    write_file(root_ / "busy-a", "");
    busy.thread = std::thread([&busy, a = root_ / "busy-a", b = root_ / "busy-b"] {
        while (!busy.stop.load()) {
            (void)::rename(a.c_str(), b.c_str());
            (void)::rename(b.c_str(), a.c_str());
        }
    });
    struct Case {
        const char* label;
        std::vector<ZipEntry> items;
        const char* refusal;  // none: made
    };
    const std::vector<Case> cases{
        {"chain_of_21", chain(20), nullptr},
        {"loop", {{"a", "b", 0, kLink}, {"b", "a", 0, kLink}}, "link a is a loop: b"},
        {"loop_through_a_folder", {{"s/", "", 0, 040755}, {"a", "s/../a/x", 0, kLink}}, "link a is a loop: s/../a/x"},
        {"chain_of_41", chain(40), "link c40 cannot be judged: it passes through more than 40 links: s/../c39"},
    };
    for (const bool by_hand : {false, true}) {
        seam::resolve_links_by_hand(by_hand);
        for (const auto& c : cases) {
            SCOPED_TRACE(fmt::format("{}{}", c.label, by_hand ? " (by hand)" : ""));
            const fs::path dest = root_ / fmt::format("{}{}", c.label, by_hand ? "-hand" : "");
            for (int round = 0; round < 20; ++round) {
                auto report = extract_zip(write_zip(c.items, "chain.zip"), dest);
                if (c.refusal == nullptr) {
                    ASSERT_TRUE(report) << report.error().message;
                    EXPECT_EQ(read_file(dest / "c20" / "f"), "inside");
                    fs::remove_all(dest);
                } else {
                    ASSERT_FALSE(report);
                    EXPECT_EQ(report.error().message,
                              fmt::format("extract failed: invalid Zip archive: {}", c.refusal));
                    EXPECT_FALSE(fs::exists(fs::symlink_status(dest)));
                }
            }
        }
    }
}

TEST_F(ArchiveTest, ADestinationThatIsALinkIsRefused) {
    fs::create_directories(root_ / "home");
    fs::create_directory_symlink(root_ / "home", root_ / "b");
    auto p = write_zip({{".bashrc", "evil", 0, {}}});
    auto report = extract_zip(p, root_ / "b");
    ASSERT_FALSE(report);
    EXPECT_THAT(report.error().message, HasSubstr("the destination is a symbolic link"));
    EXPECT_TRUE(fs::is_empty(root_ / "home"));
}

TEST_F(ArchiveTest, WebsOfLinksCostLittle) {
    // Each link doubles the work of the one before: 2^30 steps without a
    // limit on the links one name may follow.
    std::vector<ZipEntry> web{{"l0", ".", 0, 0120777}};
    for (int i = 1; i <= 30; ++i)
        web.push_back({"l" + std::to_string(i), fmt::format("l{0}/l{0}", i - 1), 0, 0120777});
    web.push_back({"l30/x", "x", 0, {}});
    auto report = extract_zip(write_zip(web), dest_);
    ASSERT_FALSE(report);
    EXPECT_THAT(report.error().message, HasSubstr("Too many levels of symbolic links"));

    // Cheap links followed by many entries: the extraction's budget of steps
    // runs out, and what it made is taken back.
    std::string climb;
    for (int i = 0; i < 800; ++i)
        climb += i ? "/a/.." : "a/..";
    std::string chain;
    for (int i = 0; i < 39; ++i)
        chain += i ? "/s" : "s";
    std::vector<ZipEntry> costly{{"a/", "", 0, 040755}, {"s", climb, 0, 0120777}, {"t", chain, 0, 0120777}};
    for (int i = 0; i < 30; ++i)
        costly.push_back({"t/f" + std::to_string(i), "x", 0, {}});
    auto spent = extract_zip(write_zip(costly, "costly.zip"), root_ / "costly");
    ASSERT_FALSE(spent);
    EXPECT_THAT(spent.error().message, HasSubstr("its links take more than"));
    EXPECT_FALSE(fs::exists(root_ / "costly"));
}

TEST_F(ArchiveTest, BombsAreRefusedBeforeAnythingIsWritten) {
    struct Case {
        const char* label;
        std::function<std::string()> build;
        const char* message_part;
    };
    const std::vector<Case> cases{
        {"declared contents far beyond the archive's size",
         [] {
             std::string z = make_zip({{"first.txt", "ok", 0, {}}, {"big", "tiny", 0, {}}});
             patch32(z, central_records(z).at(1) + 24, 0xFFFFFFF0u);
             return z;
         },
         "far more than any real archive"},
        {"central records sharing one entry's data",
         [] {
             std::string z = make_zip({{"a", "payload", 0, {}}, {"b", "payload", 0, {}}});
             patch32(z, central_records(z).at(1) + 42, 0);
             return z;
         },
         "share their data"},
        {"a 32,000-level name",
         [] {
             std::string deep;
             for (int i = 0; i < 32000; ++i)
                 deep += "a/";
             return make_zip({{"first.txt", "ok", 0, {}}, {deep + "x", "x", 0, {}}});
         },
         "levels deep"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const fs::path target = root_ / "bomb";
        write_file(root_ / "bomb.zip", c.build());
        auto report = extract_zip(root_ / "bomb.zip", target);
        ASSERT_FALSE(report);
        EXPECT_THAT(report.error().message, StartsWith("extract failed: "));
        EXPECT_THAT(report.error().message, HasSubstr(c.message_part));
        EXPECT_FALSE(fs::exists(target)) << "a refused archive left a tree behind";
    }
    // An ordinary archive right after still extracts.
    auto fine = extract_zip(write_zip({{"n.txt", "next", 0, {}}}, "n.zip"), root_ / "next");
    ASSERT_TRUE(fine) << fine.error().message;
    EXPECT_EQ(read_file(root_ / "next" / "n.txt"), "next");
}

// A ZIP as every archiver writes it: one entry, plain Deflate.
std::string deflate_zip(const std::string& name, const std::string& chunk, std::size_t repeats) {
    std::unique_ptr<struct archive, decltype(&archive_write_free)> a(archive_write_new(), &archive_write_free);
    archive_write_set_format_zip(a.get());
    archive_write_zip_set_compression_deflate(a.get());
    std::vector<char> buf(chunk.size() * repeats + (1u << 20));
    std::size_t used = 0;
    EXPECT_EQ(archive_write_open_memory(a.get(), buf.data(), buf.size(), &used), ARCHIVE_OK);
    struct archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    archive_entry_set_size(e, static_cast<la_int64_t>(chunk.size() * repeats));
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0644);
    EXPECT_EQ(archive_write_header(a.get(), e), ARCHIVE_OK);
    for (std::size_t i = 0; i < repeats; ++i)
        archive_write_data(a.get(), chunk.data(), chunk.size());
    archive_entry_free(e);
    EXPECT_EQ(archive_write_close(a.get()), ARCHIVE_OK);
    return std::string(buf.data(), used);
}

// Deflate reaches about 1,030:1: beyond the allowance written at any ratio,
// the ratio cap must bind it as well as the formats that go far beyond.
TEST_F(ArchiveTest, TheRatioCapBindsPlainDeflate) {
    const Limits saved = limits();
    Limits small = saved;
    small.free_bytes = 1u << 20;
    set_limits(small);
    struct Restore {
        Limits l;
        ~Restore() { set_limits(l); }
    } restore{saved};

    // 8 MiB of zeros from about 8 KB.
    write_file(root_ / "zeros.zip", deflate_zip("zeros.bin", std::string(1u << 20, '\0'), 8));
    ASSERT_LT(fs::file_size(root_ / "zeros.zip"), 64u << 10);
    auto bomb = extract_zip(root_ / "zeros.zip", root_ / "zeros");
    ASSERT_FALSE(bomb);
    EXPECT_THAT(bomb.error().message, HasSubstr("far more than any real archive"));
    EXPECT_FALSE(fs::exists(root_ / "zeros"));

    // Text-like contents of the same size, at an ordinary ratio, are extracted.
    std::mt19937 rng(3);
    std::string text(1u << 20, ' ');
    for (auto& c : text)
        c = static_cast<char>('a' + rng() % 16);
    write_file(root_ / "text.zip", deflate_zip("text.txt", text, 8));
    auto fine = extract_zip(root_ / "text.zip", root_ / "text");
    ASSERT_TRUE(fine) << fine.error().message;
    EXPECT_EQ(fs::file_size(root_ / "text" / "text.txt"), 8u << 20);
}

TEST_F(ArchiveTest, OnlyRegularFilesAreOpenedAndNeverWaitedFor) {
    ASSERT_EQ(::mkfifo((root_ / "y.zip").c_str(), 0600), 0);
    fs::create_symlink("/dev/zero", root_ / "z.zip");
    for (const char* name : {"y.zip", "z.zip"}) {
        SCOPED_TRACE(name);
        auto report = extract_zip(root_ / name, root_ / "never");
        ASSERT_FALSE(report);
        EXPECT_EQ(report.error().message, "Invalid argument (os error 22)");
        EXPECT_FALSE(fs::exists(root_ / "never"));
    }
}

TEST_F(ArchiveTest, StoredModesAreNarrowedByTheUmask) {
    const mode_t old = ::umask(077);
    auto p = write_zip({{"open/", "", 0, 040777}, {"open/f", "x", 0, 0100666}, {"g", "x", 0, 0100755}});
    auto report = extract_zip(p, dest_);
    ::umask(old);
    ASSERT_TRUE(report) << report.error().message;
    EXPECT_EQ(fs::status(dest_ / "open").permissions(), fs::perms(0700));
    EXPECT_EQ(fs::status(dest_ / "open" / "f").permissions(), fs::perms(0600));
    EXPECT_EQ(fs::status(dest_ / "g").permissions(), fs::perms(0700));
}

TEST(ArchiveDeflate64, TruncatedOrOversizedStreamsFail) {
    // A fixed-Huffman block holding "a" then end of block, built bit by bit:
    // header 1,01 then literal 'a' (0x61 -> code 0x91, 8 bits) then 256 (7 zero bits).
    std::vector<std::uint8_t> ok = {0x4b, 0x04, 0x00};
    auto out = deflate64::inflate(ok, 10);
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(std::string(out->begin(), out->end()), "a");

    EXPECT_FALSE(deflate64::inflate(std::span(ok).first(1), 10));
    auto capped = deflate64::inflate(ok, 0);
    ASSERT_FALSE(capped);
    EXPECT_EQ(capped.error(), "more data than the entry's size");
    std::vector<std::uint8_t> bad_type = {0x07};
    EXPECT_EQ(deflate64::inflate(bad_type, 10).error(), "invalid block type");
}

}  // namespace
}  // namespace quarrin::engine::archive
