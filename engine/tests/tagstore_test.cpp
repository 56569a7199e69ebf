/*
 * Tests the tag store from its text formats up to whole-file operations. Tags live in an extended
 * attribute on the file or in a hidden JSON sidecar beside it; the cases check where a write
 * lands, that a read merges both places, and that a failure is not mistaken for an empty list.
 * Fixture cases work in a fresh directory under /tmp, and those that need a particular errno pass
 * a backend built over an in-memory map with its own device cache. The last case runs this same
 * binary again in new user and mount namespaces, where a test that is otherwise skipped mounts a
 * ramfs.
 */
#include "engine/fs/tagstore.hpp"

#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>

#include <gtest/gtest.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>

#include "engine/tests/action_support.hpp"

namespace fs = std::filesystem;
namespace ts = quarrin::engine::tagstore;
using quarrin::test::read_file;
using ts::TagList;

// POSIX leaves this declaration to the program. It has to stay outside the unnamed namespace
// below, where it would name a different variable from the C library's.
extern char** environ;

namespace {

// Asks the kernel directly, so the checks do not lean on the store's own reading. Any error gives
// nullopt, whether the attribute is missing or its value is longer than the buffer.
std::optional<std::string> attr(const fs::path& p, const char* name) {
    char buf[4096];
    const ssize_t n = ::getxattr(p.c_str(), name, buf, sizeof buf);
    if (n < 0) return std::nullopt;
    // The value comes back without a terminating NUL, so its length has to be passed along.
    return std::string(buf, static_cast<std::size_t>(n));
}

struct TagStoreTest : ::testing::Test {
    fs::path dir;
    void SetUp() override {
        // mkdtemp overwrites the X's in place, which is why this is a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/quarrin-tags-XXXXXX";
        dir = ::mkdtemp(tmpl);
    }
    void TearDown() override { fs::remove_all(dir); }
    // The stream is a temporary that closes at the end of its statement, so the body is on disk
    // before the path is returned. A file already there is truncated.
    fs::path touch(const std::string& name, const std::string& body = "x") {
        std::ofstream(dir / name) << body;
        return dir / name;
    }
};

// Attributes kept in memory; `fail_with` makes every call fail with that errno.
struct FakeXattrs {
    std::map<std::pair<std::string, std::string>, std::string> values;
    int fail_with = 0;
    // Fails only reads, and is checked before `fail_with`. A test can store tags normally and then
    // make them unreadable.
    int fail_get_with = 0;
    // Counts attempts to set the probe attribute, including those that fail.
    int probes = 0;

    // The operations capture this object and the result points at `cache`, so both must outlive
    // the backend. Because the failure fields are read at each call, changing them affects a
    // backend that already exists.
    ts::Backend backend(ts::DeviceCache& cache) {
        ts::XattrOps ops;
        ops.get = [this](const fs::path& p, const char* name) -> std::expected<std::string, int> {
            if (fail_get_with) return std::unexpected(fail_get_with);
            if (fail_with) return std::unexpected(fail_with);
            const auto it = values.find({p.string(), name});
            // ENODATA is what Linux reports for a missing attribute, so the store sees the same
            // answer as from a real file.
            if (it == values.end()) return std::unexpected(ENODATA);
            return it->second;
        };
        ops.set = [this](const fs::path& p, const char* name, std::string_view v) -> std::expected<void, int> {
            // Counted ahead of the failure check, since the tests are about probes that get
            // refused.
            if (std::string_view(name) == ts::kProbeAttr) ++probes;
            if (fail_with) return std::unexpected(fail_with);
            values[{p.string(), name}] = std::string(v);
            return {};
        };
        ops.remove = [this](const fs::path& p, const char* name) -> std::expected<void, int> {
            if (fail_with) return std::unexpected(fail_with);
            if (values.erase({p.string(), name}) == 0) return std::unexpected(ENODATA);
            return {};
        };
        return ts::Backend{std::move(ops), &cache};
    }
};

TEST(TagStoreEncoding, AttributeText) {
    // The pieces are "a", " ", "b " and "". Each is trimmed, and those left empty are dropped.
    EXPECT_EQ(ts::native::decode("a, ,b ,"), (TagList{"a", "b"}));
    // Trimming also covers the no-break space U+00A0 and the ideographic space U+3000. Repeated
    // tags are kept at this level.
    EXPECT_EQ(ts::native::decode("x,x,\u00a0y\u3000"), (TagList{"x", "x", "y"}));
    // The byte ff cannot occur in UTF-8, so it turns into U+FFFD, encoded as ef bf bd, and the
    // rest of the tag survives.
    EXPECT_EQ(ts::native::decode("bad\xff"), (TagList{"bad\xef\xbf\xbd"}));
    EXPECT_EQ(ts::native::decode(""), TagList{});
    EXPECT_EQ(ts::native::encode({"work", "2024"}), "work,2024");
}

TEST(TagStoreEncoding, SidecarJson) {
    EXPECT_EQ(ts::json::bytes({"work", "say \"hi\"", "caf\xc3\xa9"}),
              "{\n  \"tags\": [\n    \"work\",\n    \"say \\\"hi\\\"\",\n    \"caf\xc3\xa9\"\n  ]\n}");
    struct Case {
        const char* text;
        TagList tags;
    };
    // Parsing never fails outright: elements that are not strings are skipped, and text of the
    // wrong shape yields no tags.
    const Case cases[] = {
        {R"({"tags": ["x", 3, null, "y"]})", {"x", "y"}},
        {R"({"other": 1, "tags": ["a"]})", {"a"}},
        {R"(["a", "b"])", {}},
        {R"({"tags": "a"})", {}},
        {"not json", {}},
        {"", {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ts::json::parse(c.text), c.tags) << c.text;
}

TEST(TagStoreSidecarNames, RecognisesOnlyHiddenSidecars) {
    struct Case {
        const char* name;
        bool sidecar;
    };
    // A sidecar name is a dot, a base name of at least one character, then ".tags.json". In
    // "..tags.json" the base is empty, and in ".tags.json" the only leading dot belongs to the
    // suffix.
    const Case cases[] = {
        {".a.txt.tags.json", true}, {".x.tags.json", true},       {"..tags.json", false}, {".tags.json", false},
        {"a.txt.tags.json", false}, {".a.txt.tags.jsonx", false}, {"notes.json", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ts::sidecar::is_sidecar_name(c.name), c.sidecar) << c.name;
    EXPECT_EQ(ts::sidecar::canonical("/p/photo.jpg"), fs::path("/p/.photo.jpg.tags.json"));
    EXPECT_EQ(ts::sidecar::base_of("/p/.photo.jpg.tags.json"), fs::path("/p/photo.jpg"));
    // A bare name has no folder part, and none is added.
    EXPECT_EQ(ts::sidecar::base_of(".a.tags.json"), fs::path("a"));
    EXPECT_FALSE(ts::sidecar::base_of("/p/photo.jpg.tags.json"));
    EXPECT_FALSE(ts::sidecar::base_of("/"));
}

TEST_F(TagStoreTest, LooksLikeSidecarNeedsItsFile) {
    touch(".a.txt.tags.json", "{}");
    touch("..tags.json");
    touch(".tags.json");
    touch("a.txt.tags.json");
    // The name fits, but a.txt does not exist yet. Creating it below is all that changes the
    // answer.
    EXPECT_FALSE(ts::TagStore::looks_like_sidecar(dir / ".a.txt.tags.json"));
    touch("a.txt");
    EXPECT_TRUE(ts::TagStore::looks_like_sidecar(dir / ".a.txt.tags.json"));
    EXPECT_FALSE(ts::TagStore::looks_like_sidecar(dir / "..tags.json"));
    EXPECT_FALSE(ts::TagStore::looks_like_sidecar(dir / ".tags.json"));
    EXPECT_FALSE(ts::TagStore::looks_like_sidecar(dir / "a.txt.tags.json"));
}

// /tmp is ext4 here, which takes user attributes.
TEST_F(TagStoreTest, AttributeWriteReplacesSidecar) {
    const auto f = touch("a.txt");
    // Written through the sidecar layer directly, because the store would put these tags in the
    // attribute.
    ASSERT_TRUE(ts::sidecar::write(f, {"old"}));
    ASSERT_TRUE(fs::exists(dir / ".a.txt.tags.json"));
    ASSERT_TRUE(ts::imp::write(f, {"work", "2024"}));
    EXPECT_EQ(attr(f, ts::kTagsAttr), "work,2024");
    EXPECT_FALSE(fs::exists(dir / ".a.txt.tags.json"));
    // Finding out whether attributes work must leave no trace on the file.
    EXPECT_FALSE(attr(f, ts::kProbeAttr));
    EXPECT_EQ(ts::imp::read(f), (TagList{"work", "2024"}));
}

TEST_F(TagStoreTest, ReadIsTheUnionOfAttributeAndSidecar) {
    const auto f = touch("a.txt");
    // The length is the 7 characters of the text, without its NUL.
    ASSERT_EQ(::setxattr(f.c_str(), ts::kTagsAttr, "a, ,b ,", 7, 0), 0);
    ASSERT_TRUE(ts::sidecar::write(f, {"b", "c"}));
    // The attribute gives a and b, the sidecar b and c. The attribute's tags come first, and b is
    // listed once.
    EXPECT_EQ(ts::imp::read(f), (TagList{"a", "b", "c"}));
    EXPECT_EQ(ts::imp::try_read(f).value(), (TagList{"a", "b", "c"}));
}

TEST_F(TagStoreTest, EmptyWriteClearsBoth) {
    const auto f = touch("a.txt");
    EXPECT_TRUE(ts::imp::write(f, {}));  // nothing there yet
    ASSERT_EQ(::setxattr(f.c_str(), ts::kTagsAttr, "a", 1, 0), 0);
    ASSERT_TRUE(ts::sidecar::write(f, {"b"}));
    EXPECT_TRUE(ts::imp::write(f, {}));
    EXPECT_FALSE(attr(f, ts::kTagsAttr));
    EXPECT_FALSE(fs::exists(dir / ".a.txt.tags.json"));
    EXPECT_EQ(ts::imp::read(f), TagList{});
}

TEST_F(TagStoreTest, MissingFileGetsASidecar) {
    // There is no file to hold an attribute, yet the write succeeds, since a sidecar needs only
    // the folder.
    ASSERT_TRUE(ts::imp::write(dir / "ghost.txt", {"t"}));
    EXPECT_EQ(ts::sidecar::read(dir / "ghost.txt"), TagList{"t"});
}

TEST_F(TagStoreTest, UnsupportedDeviceProbesOnceThenUsesSidecars) {
    FakeXattrs fake;
    fake.fail_with = ENOTSUP;
    ts::DeviceCache cache;
    const auto backend = fake.backend(cache);
    // Both files are in one directory and so on one device, which lets the answer learned from the
    // first serve the second.
    const auto a = touch("a.txt"), b = touch("b.txt");
    ASSERT_TRUE(ts::imp::write(a, {"x", "y"}, backend));
    EXPECT_EQ(fake.probes, 1);
    EXPECT_EQ(read_file(dir / ".a.txt.tags.json"), "{\n  \"tags\": [\n    \"x\",\n    \"y\"\n  ]\n}");
    ASSERT_TRUE(ts::imp::write(b, {"z"}, backend));
    // The third write replaces the sidecar's list, so y is gone, and the probe count stays at 1.
    ASSERT_TRUE(ts::imp::write(a, {"x"}, backend));
    EXPECT_EQ(fake.probes, 1);
    EXPECT_EQ(ts::imp::read(a, backend), TagList{"x"});
    EXPECT_EQ(ts::imp::read(b, backend), TagList{"z"});
}

// Unlike ENOTSUP, EACCES may concern just this file, so it must not condemn the whole device. Each
// write probes again and still falls back to a sidecar.
TEST_F(TagStoreTest, RefusedProbeIsNotRemembered) {
    FakeXattrs fake;
    fake.fail_with = EACCES;
    ts::DeviceCache cache;
    const auto backend = fake.backend(cache);
    const auto a = touch("a.txt");
    ASSERT_TRUE(ts::imp::write(a, {"x"}, backend));
    ASSERT_TRUE(ts::imp::write(a, {"x"}, backend));
    EXPECT_EQ(fake.probes, 2);
    EXPECT_TRUE(fs::exists(dir / ".a.txt.tags.json"));
}

TEST_F(TagStoreTest, SidecarWriteFailureIsReported) {
    FakeXattrs fake;
    // Rules out the attribute, so the sidecar is the only place left and its error is the one the
    // caller gets.
    fake.fail_with = ENOTSUP;
    ts::DeviceCache cache;
    const auto a = touch("a.txt");
    fs::create_directory(dir / ".a.txt.tags.json");  // in the way
    const auto r = ts::imp::write(a, {"x"}, fake.backend(cache));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), std::errc::is_a_directory);
}

// Reading that failed must not look like "no tags", or a caller writing back
// read + added would wipe the tags it could not see.
TEST_F(TagStoreTest, UnreadableTagsAreAFailureAndCarryLeavesTheDestination) {
    FakeXattrs fake;
    ts::DeviceCache cache;
    const auto backend = fake.backend(cache);
    const auto src = touch("src.txt"), dst = touch("dst.txt");
    ASSERT_TRUE(ts::imp::write(dst, {"keep"}, backend));
    ASSERT_TRUE(ts::imp::write(src, {"s"}, backend));

    // Both files already have their tags in the map; from here only reading them fails.
    fake.fail_get_with = EIO;
    const auto read = ts::imp::try_read(src, backend);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), std::errc::io_error);
    EXPECT_EQ(ts::imp::read(src, backend), TagList{});  // the lenient form
    // The failed read of the source has to end the carry before the destination is written, or
    // "keep" would be replaced by an empty list.
    const auto carried = ts::imp::carry(src, dst, backend);
    ASSERT_FALSE(carried);
    fake.fail_get_with = 0;
    EXPECT_EQ(ts::imp::read(dst, backend), TagList{"keep"});

    // Missing attribute and unsupported file systems are "no tags", not failures.
    fake.fail_get_with = ENOTSUP;
    // The map still holds "s" for this file, but ENOTSUP counts as a successful read of nothing.
    EXPECT_EQ(ts::imp::try_read(src, backend).value(), TagList{});
}

TEST_F(TagStoreTest, SidecarThatCannotBeReadIsAFailure) {
    const auto src = touch("src.txt"), dst = touch("dst.txt");
    ASSERT_TRUE(ts::imp::write(dst, {"keep"}));
    // The sidecar's name exists but cannot be read as a file, which is different from having no
    // sidecar.
    fs::create_directory(dir / ".src.txt.tags.json");
    EXPECT_FALSE(ts::imp::try_read(src));
    EXPECT_FALSE(ts::imp::carry(src, dst));
    EXPECT_EQ(ts::imp::read(dst), TagList{"keep"});

    // A FIFO under a sidecar's name is refused at once, not waited on.
    const auto other = touch("other.txt");
    // An ordinary open for reading waits until a writer appears, so a regression here would show
    // as a hang, not as a failed expectation.
    ASSERT_EQ(::mkfifo((dir / ".other.txt.tags.json").c_str(), 0600), 0);
    EXPECT_FALSE(ts::sidecar::try_read(other));
    EXPECT_EQ(ts::sidecar::read(other), TagList{});
    EXPECT_FALSE(ts::sidecar::write(other, {"t"}));
}

// In a folder others can write, a link planted under a sidecar's name must
// not turn a tag write (or the sidecar moving along with a file) into a
// rewrite of one of our own files.
TEST_F(TagStoreTest, APlantedSidecarLinkIsNeverWrittenThrough) {
    const auto bashrc = touch("bashrc", "export PATH=/usr/bin\n");
    const auto a = touch("a.txt");
    fs::create_symlink(bashrc, dir / ".a.txt.tags.json");
    const auto r = ts::sidecar::write(a, {"x"});
    ASSERT_FALSE(r);
    // This is ELOOP, the error for a symbolic link that may not be followed.
    EXPECT_EQ(r.error(), std::errc::too_many_symbolic_link_levels);
    EXPECT_EQ(quarrin::test::read_file(bashrc), "export PATH=/usr/bin\n");

    // A move whose new name has a planted sidecar link beside it.
    const auto b = touch("b.txt");
    ASSERT_TRUE(ts::sidecar::write(b, {"t"}));
    fs::create_symlink(bashrc, dir / ".c.txt.tags.json");
    // The file is renamed first; relocate then deals with the sidecar alone.
    fs::rename(b, dir / "c.txt");
    EXPECT_FALSE(ts::imp::relocate(b, dir / "c.txt"));
    EXPECT_EQ(quarrin::test::read_file(bashrc), "export PATH=/usr/bin\n");

    // An ordinary sidecar is replaced whole, never truncated in place: a
    // reader holding the old one still sees all of it.
    const auto d = touch("d.txt");
    ASSERT_TRUE(ts::sidecar::write(d, {"old"}));
    // Opened before the second write but read after it. Truncating in place would leave this
    // stream with nothing of the old list.
    std::ifstream held(dir / ".d.txt.tags.json");
    ASSERT_TRUE(ts::sidecar::write(d, {"new"}));
    std::string old_text((std::istreambuf_iterator<char>(held)), std::istreambuf_iterator<char>());
    EXPECT_NE(old_text.find("old"), std::string::npos);
    EXPECT_EQ(ts::sidecar::read(d), TagList{"new"});
    // The replacement must not leave its temporary behind. Only entry names are searched, so the
    // similar name of the directory itself does not matter.
    for (const auto& e : fs::directory_iterator(dir))
        EXPECT_EQ(e.path().filename().string().find(".quarrin-tags-"), std::string::npos) << e.path();
}

TEST_F(TagStoreTest, CarryCopiesTheWholeList) {
    const auto src = touch("src.txt"), dst = touch("dst.txt");
    ASSERT_TRUE(ts::imp::write(dst, {"old"}));
    ASSERT_TRUE(ts::imp::write(src, {"a", "b"}));
    // A carry replaces and does not merge: "old" is gone from the destination afterwards.
    ASSERT_TRUE(ts::imp::carry(src, dst));
    EXPECT_EQ(ts::imp::read(dst), (TagList{"a", "b"}));
    ASSERT_TRUE(ts::imp::write(src, {}));
    ASSERT_TRUE(ts::imp::carry(src, dst));  // no tags clear the destination's
    EXPECT_EQ(ts::imp::read(dst), TagList{});
}

TEST_F(TagStoreTest, RelocateMovesTheSidecar) {
    touch("a.txt");
    ASSERT_TRUE(ts::sidecar::write(dir / "a.txt", {"t1", "t2"}));
    fs::rename(dir / "a.txt", dir / "b.txt");
    ASSERT_TRUE(ts::imp::relocate(dir / "a.txt", dir / "b.txt"));
    EXPECT_FALSE(fs::exists(dir / ".a.txt.tags.json"));
    EXPECT_EQ(ts::sidecar::read(dir / "b.txt"), (TagList{"t1", "t2"}));
    // Without a sidecar any stale one at the new path goes.
    touch("c.txt");
    // d.txt itself is never created; only its sidecar exists.
    ASSERT_TRUE(ts::sidecar::write(dir / "d.txt", {"stale"}));
    ASSERT_TRUE(ts::imp::relocate(dir / "c.txt", dir / "d.txt"));
    EXPECT_FALSE(fs::exists(dir / ".d.txt.tags.json"));
    // A sidecar holding no tags is still a sidecar, and goes with the move.
    std::ofstream(dir / ".e.txt.tags.json") << "[]";
    // Neither name may have a sidecar afterwards: the old one is removed, and no empty one is made
    // for f.txt.
    ASSERT_TRUE(ts::imp::relocate(dir / "e.txt", dir / "f.txt"));
    EXPECT_FALSE(fs::exists(dir / ".e.txt.tags.json"));
    EXPECT_FALSE(fs::exists(dir / ".f.txt.tags.json"));
}

TEST_F(TagStoreTest, TheCensusTellsFoldersWithoutSidecarsAndHearsOfNewOnes) {
    const fs::path in = dir / "in", out = dir / "out", held = dir / "held";
    for (const auto& f : {in, out, held})
        fs::create_directories(f);
    std::ofstream(held / ".a.txt.tags.json") << "{}";
    ts::SidecarCensus census;
    EXPECT_FALSE(census.may_hold(in));
    EXPECT_FALSE(census.may_hold(out));
    EXPECT_TRUE(census.may_hold(held));
    // What the process notes counts from then on.
    census.note(out);
    // Nothing was created in this folder, so the note alone turns the answer from false to true.
    EXPECT_TRUE(census.may_hold(out));
    // Another folder made under a listed name is listed again.
    fs::rename(in, dir / "old-in");
    // The path is the same but the directory is a new one, so the earlier "no sidecars" answer
    // must not be reused for it.
    fs::create_directories(in);
    std::ofstream(in / ".b.txt.tags.json") << "{}";
    EXPECT_TRUE(census.may_hold(in));
    // A folder that cannot be looked at may hold anything.
    EXPECT_TRUE(census.may_hold(dir / "missing"));
}

// The folders of a move were listed without a sidecar; one the tag store
// writes there afterwards still goes with its file.
TEST_F(TagStoreTest, ASidecarWrittenAfterTheFolderWasListedStillMoves) {
    const fs::path in = dir / "in", out = dir / "out";
    fs::create_directories(in);
    fs::create_directories(out);
    std::ofstream(in / "a.txt") << "a";
    std::ofstream(in / "b.txt") << "b";
    std::ofstream(in / "c.txt") << "c";
    fs::rename(in / "a.txt", out / "a.txt");
    // Looks at both folders while neither holds a sidecar, which sets up the moves that follow.
    ASSERT_TRUE(ts::imp::relocate(in / "a.txt", out / "a.txt"));
    EXPECT_EQ(fs::directory_iterator(out)->path().filename(), "a.txt");

    // Goes through the store, which must correct what is remembered about this folder. Otherwise
    // the move would leave the sidecar behind.
    ASSERT_TRUE(ts::sidecar::write(in / "b.txt", {"t"}));
    fs::rename(in / "b.txt", out / "b.txt");
    ASSERT_TRUE(ts::imp::relocate(in / "b.txt", out / "b.txt"));
    EXPECT_EQ(ts::sidecar::read(out / "b.txt"), TagList{"t"});
    EXPECT_FALSE(fs::exists(in / ".b.txt.tags.json"));

    // A stale one the store left at a destination is cleared by the move.
    ASSERT_TRUE(ts::sidecar::write(out / "c.txt", {"stale"}));
    fs::rename(in / "c.txt", out / "c.txt");
    ASSERT_TRUE(ts::imp::relocate(in / "c.txt", out / "c.txt"));
    EXPECT_FALSE(fs::exists(out / ".c.txt.tags.json"));
}

// A real file system without user attributes: ramfs, mounted inside a user
// and mount namespace by a child run of this binary.
constexpr const char* kRamfsEnv = "QUARRIN_TAGSTORE_RAMFS_DIR";

TEST(TagStoreRamfsChild, WritesGoToSidecars) {
    const char* where = std::getenv(kRamfsEnv);
    // An ordinary run of the binary lacks the variable, so the mount is never tried outside the
    // namespaces.
    if (where == nullptr) GTEST_SKIP() << "runs only inside TagStoreRamfs";
    // Mounting takes root inside the user namespace. The mount belongs to the child's own mount
    // namespace, so the parent's directory is not covered by it.
    ASSERT_EQ(::mount("none", where, "ramfs", 0, nullptr), 0) << std::strerror(errno);
    const fs::path dir = where;
    std::ofstream(dir / "a.txt") << "x";
    std::ofstream(dir / "b.txt") << "y";
    ASSERT_TRUE(ts::imp::write(dir / "a.txt", {"one", "two"}));
    ASSERT_TRUE(ts::imp::write(dir / "b.txt", {"three"}));
    EXPECT_FALSE(attr(dir / "a.txt", ts::kTagsAttr));
    EXPECT_EQ(ts::imp::read(dir / "a.txt"), (TagList{"one", "two"}));
    EXPECT_TRUE(ts::TagStore::looks_like_sidecar(dir / ".a.txt.tags.json"));
    ASSERT_TRUE(ts::imp::write(dir / "a.txt", {}));
    EXPECT_FALSE(fs::exists(dir / ".a.txt.tags.json"));
    // Taken after the mount, so st_dev is the ramfs device and not that of /tmp.
    const struct stat st = [&] {
        struct stat s{};
        ::stat(where, &s);
        return s;
    }();
    // The writes above passed no backend, so what they learned about this device is in the
    // process-wide cache.
    EXPECT_EQ(ts::process_device_cache().lookup(st.st_dev), false);
}

// Runs a program found through PATH and returns its exit code, or -1 if it could not be started or
// was ended by a signal. The arguments are taken by value because argv needs writable strings.
int run(std::vector<std::string> args, const std::vector<std::string>& extra_env = {}) {
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    // The extra variables go ahead of the inherited ones, so a lookup that takes the first match
    // finds them.
    std::vector<std::string> env_strings = extra_env;
    for (char** e = environ; *e; ++e)
        env_strings.emplace_back(*e);
    // Pointers are collected only once `env_strings` is complete, since growing that vector could
    // move the strings they point to.
    std::vector<char*> envp;
    for (auto& e : env_strings)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = 0;
    if (::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(TagStoreTest, RamfsWithoutAttributes) {
    // A trial run with the same flags: -r maps the user to root in a new user namespace, -m adds a
    // mount namespace. If unshare is missing or refused, the test is skipped.
    if (run({"unshare", "-rm", "true"}) != 0) GTEST_SKIP() << "no user namespaces here";
    // Resolved here, because in the child /proc/self/exe would name unshare until this binary
    // takes over.
    const std::string self = fs::read_symlink("/proc/self/exe");
    // The filter picks only the child test, and the variable hands it the directory to mount over.
    // The variable has to reach it, because a skipped test also exits with 0.
    EXPECT_EQ(run({"unshare", "-rm", self, "--gtest_filter=TagStoreRamfsChild.*"},
                  {std::string(kRamfsEnv) + "=" + dir.string()}),
              0);
}

}  // namespace
