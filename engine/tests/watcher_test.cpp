/*
 * Runs the recursive inotify watcher against real temporary folders and checks the events, watch
 * counts and errors that ordinary file system calls lead to. A Collector's callback stores events
 * as the watcher's reader thread delivers them, while the test thread waits on the same list
 * through a condition variable. To show that something was not reported, most tests first create a
 * marker file and wait for its event, then look at the list. Whatever the callbacks capture is
 * declared before the watcher, so the watcher is destroyed first and no callback reaches a dead
 * object. Watches that no event announces are counted from /proc and polled for.
 */
#include "engine/desktop/watcher.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include "base/log.hpp"

namespace fs = std::filesystem;
using quarrin::engine::RecursiveWatcher;
using quarrin::engine::WatchChange;
using quarrin::engine::WatcherOptions;
using quarrin::engine::WatchEvent;
using quarrin::engine::WatchMode;
using quarrin::engine::WatchOrigin;
using quarrin::engine::WhenMissing;

namespace {

// An upper bound only: the waits return as soon as their condition holds, so the length is paid
// just by a failing test.
constexpr auto kPatience = std::chrono::seconds(30);

// Owns a fresh folder and deletes it with its contents at the end of the scope. Tests declare it
// before the watcher, so the watcher is gone before the cleanup starts deleting files.
struct TempDir {
    fs::path path;
    TempDir() {
        std::string templ = (fs::temp_directory_path() / "quarrin-watch-XXXXXX").string();
        // mkdtemp writes the final name over the X characters in place, which is why it needs the
        // string's own writable buffer.
        path = ::mkdtemp(templ.data());
    }
    ~TempDir() {
        // The error_code overload keeps a failed cleanup from throwing out of the destructor,
        // which would end the whole test process.
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

// Opens and closes the file without writing a byte, so the tests can count on a single Created for
// a new file. The ASSERT returns from this helper only; the calling test carries on.
void touch(const fs::path& p) {
    const int fd = ::open(p.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << p;
    ::close(fd);
}

// Leaves out O_CREAT, so the file must exist already. One write of one byte stands behind the
// single Modified that the "write" case expects.
void append(const fs::path& p) {
    const int fd = ::open(p.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(fd, 0) << p;
    ASSERT_EQ(::write(fd, "x", 1), 1);
    ::close(fd);
}

// An event cut down to what most tests compare. The origin and the old path of a rename are
// dropped; tests that care about those compare whole WatchEvents.
struct Seen {
    std::string path;
    WatchChange kind;
    bool operator==(const Seen&) const = default;
};

// Lets gtest print readable failures. The name is picked by the enum's numeric value, so this
// table has to follow the order in which WatchChange declares its values.
std::ostream& operator<<(std::ostream& os, const Seen& s) {
    static const char* names[] = {"Created", "Modified", "Deleted", "Renamed"};
    return os << "(" << s.path << ", " << names[static_cast<int>(s.kind)] << ")";
}

// Collects events from the reader thread; tests wait on it with a generous limit.
class Collector {
public:
    // The returned function holds a plain pointer to this Collector, so the Collector must stay
    // where it is and outlive the watcher that calls it.
    quarrin::engine::WatchCallback callback() {
        return [this](WatchEvent e) {
            std::lock_guard lock(mutex_);
            threads_.insert(std::this_thread::get_id());
            events_.push_back(std::move(e));
            cv_.notify_all();
        };
    }

    // The predicate runs with mutex_ held, so it must not call events() or seen() on this
    // Collector, which would lock again. Some tests ask the watcher for watch_count() in here;
    // that relies on the watcher not holding its own lock during a callback. After the first
    // check, the predicate is looked at again when an event arrives and at the time limit.
    bool wait_for(const std::function<bool(const std::vector<WatchEvent>&)>& done) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, kPatience, [&] { return done(events_); });
    }

    // Searches everything collected so far, so an event that came before the call counts too.
    // Waiting for a second event of the same path and kind would return at once.
    bool wait_for_event(const fs::path& p, WatchChange kind) {
        return wait_for([&](const std::vector<WatchEvent>& all) {
            return std::any_of(all.begin(), all.end(),
                               [&](const WatchEvent& e) { return e.path == p && e.kind == kind; });
        });
    }

    // Creates a marker file and waits for it: the kernel keeps notices in
    // order, so whatever came before the marker has arrived by then.
    bool settle(const fs::path& marker) {
        // The marker must be a new file in a watched folder: touching an existing one raises no
        // Created, and an older event for it would end the wait too early.
        touch(marker);
        return wait_for_event(marker, WatchChange::Created);
    }

    std::vector<WatchEvent> events() {
        std::lock_guard lock(mutex_);
        // Hands out a copy, so callers can loop over it without the lock while the reader thread
        // keeps adding.
        return events_;
    }

    // Events as (path relative to base, kind), leaving out the markers.
    std::vector<Seen> seen(const fs::path& base) {
        std::vector<Seen> out;
        for (const WatchEvent& e : events()) {
            std::string rel = e.path.lexically_relative(base).string();
            // Matches the text anywhere in the relative path, so a test file with "marker" in its
            // name would silently vanish from the result.
            if (rel.find("marker") != std::string::npos) continue;
            out.push_back({rel, e.kind});
        }
        return out;
    }

    std::set<std::thread::id> threads() {
        std::lock_guard lock(mutex_);
        return threads_;
    }

    void clear() {
        std::lock_guard lock(mutex_);
        events_.clear();
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<WatchEvent> events_;
    std::set<std::thread::id> threads_;
};

std::unique_ptr<RecursiveWatcher> make_watcher(Collector& c, WatcherOptions options = {}) {
    auto w = RecursiveWatcher::create(c.callback(), std::move(options));
    // The error is read only when the check fails, because gtest evaluates the streamed message
    // only then.
    EXPECT_TRUE(w.has_value()) << w.error().message;
    return w ? std::move(*w) : nullptr;
}

// The listing holds a descriptor of its own while it runs, so the result contains one number that
// is closed again by the time the caller looks at it.
std::set<int> open_fds() {
    std::set<int> fds;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        fds.insert(std::stoi(entry.path().filename().string()));
    }
    return fds;
}

// Captures warnings of the watcher, whichever logger it writes to.
class LogCapture {
public:
    // Adds a sink that keeps the last 64 lines to the "engine" logger. The logger's sink list has
    // no lock of its own, so build this before the watcher starts its thread and let it outlive
    // the watcher.
    LogCapture()
        : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64)), logger_(&quarrin::log::target("engine")) {
        logger_->sinks().push_back(sink_);
    }
    ~LogCapture() {
        auto& sinks = logger_->sinks();
        // Takes out only the sink added here; the logger is shared and its other sinks stay.
        sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
    }
    bool contains(const std::string& text) {
        for (const auto& line : sink_->last_formatted()) {
            if (line.find(text) != std::string::npos) return true;
        }
        return false;
    }

private:
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
    spdlog::logger* logger_;
};

// ---- basic changes ----

struct ChangeCase {
    const char* name;
    // Runs before the watch exists, so what it creates raises no events; only the changes made by
    // act are expected.
    std::function<void(const fs::path& root, const fs::path& outside)> setup;
    std::function<void(const fs::path& root, const fs::path& outside)> act;
    std::vector<Seen> expected;
};

// Each case gets its own folders, Collector and watcher, and the ordered list must match exactly,
// so an extra event fails as much as a missing one. A rename inside the tree gives two events,
// Deleted for the old path and then Renamed for the new one. A move across the edge of the tree
// gives one: Deleted going out, Created coming in.
TEST(WatcherEvents, MapsEachChangeToItsKind) {
    const std::vector<ChangeCase> cases = {
        {"create", [](auto&, auto&) {}, [](auto& r, auto&) { touch(r / "a"); }, {{"a", WatchChange::Created}}},
        {"write",
         [](auto& r, auto&) { touch(r / "a"); },
         [](auto& r, auto&) { append(r / "a"); },
         {{"a", WatchChange::Modified}}},
        {"chmod",
         [](auto& r, auto&) { touch(r / "a"); },
         [](auto& r, auto&) { fs::permissions(r / "a", fs::perms::owner_read); },
         {{"a", WatchChange::Modified}}},
        {"delete",
         [](auto& r, auto&) { touch(r / "a"); },
         [](auto& r, auto&) { fs::remove(r / "a"); },
         {{"a", WatchChange::Deleted}}},
        {"rename",
         [](auto& r, auto&) { touch(r / "a.pdf"); },
         [](auto& r, auto&) { fs::rename(r / "a.pdf", r / "b.pdf"); },
         {{"a.pdf", WatchChange::Deleted}, {"b.pdf", WatchChange::Renamed}}},
        {"rename between subfolders",
         [](auto& r, auto&) {
             // Both folders exist before the watch starts, so each has its own watch and the two
             // halves of the move come from different ones. They still have to be paired.
             fs::create_directories(r / "s1");
             fs::create_directories(r / "s2");
             touch(r / "s1" / "a");
         },
         [](auto& r, auto&) { fs::rename(r / "s1" / "a", r / "s2" / "a"); },
         {{"s1/a", WatchChange::Deleted}, {"s2/a", WatchChange::Renamed}}},
        {"move out",
         [](auto& r, auto&) { touch(r / "a"); },
         [](auto& r, auto& o) { fs::rename(r / "a", o / "a"); },
         {{"a", WatchChange::Deleted}}},
        {"move in",
         [](auto&, auto& o) { touch(o / "a"); },
         [](auto& r, auto& o) { fs::rename(o / "a", r / "a"); },
         {{"a", WatchChange::Created}}},
        {"make folder",
         [](auto&, auto&) {},
         [](auto& r, auto&) { fs::create_directory(r / "d"); },
         {{"d", WatchChange::Created}}},
    };
    for (const ChangeCase& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir root, outside;
        c.setup(root.path, outside.path);
        Collector events;
        auto w = make_watcher(events);
        ASSERT_TRUE(w->watch(root.path, WatchMode::Recursive));
        c.act(root.path, outside.path);
        // Waits until everything act caused has been delivered; without it the comparison could
        // run before the last events arrive.
        ASSERT_TRUE(events.settle(root.path / "marker"));
        EXPECT_EQ(events.seen(root.path), c.expected);
    }
}

// Three moves cover the possible pairings: a to b has both halves inside, "in" shows only its
// arrival, and b leaving shows only its departure. The fourth field is filled just for the paired
// one.
TEST(WatcherEvents, PairedMoveCarriesOldPathAndUnpairedHalvesSayMoved) {
    TempDir root, outside;
    touch(root.path / "a");
    touch(outside.path / "in");
    Collector events;
    auto w = make_watcher(events);
    ASSERT_TRUE(w->watch(root.path, WatchMode::NonRecursive));
    fs::rename(root.path / "a", root.path / "b");
    fs::rename(outside.path / "in", root.path / "in");
    // b was itself the target of the first rename. Its departure must be reported as a plain
    // Deleted, not joined to the earlier move.
    fs::rename(root.path / "b", outside.path / "b");
    ASSERT_TRUE(events.settle(root.path / "marker"));

    // The marker is part of the comparison, so the unpaired departure of b has to be reported
    // before the event that follows it, not held back to the end.
    const std::vector<WatchEvent> expected = {
        {root.path / "a", WatchChange::Deleted, WatchOrigin::Moved, {}},
        {root.path / "b", WatchChange::Renamed, WatchOrigin::Moved, root.path / "a"},
        {root.path / "in", WatchChange::Created, WatchOrigin::Moved, {}},
        {root.path / "b", WatchChange::Deleted, WatchOrigin::Moved, {}},
        {root.path / "marker", WatchChange::Created, WatchOrigin::Direct, {}},
    };
    EXPECT_EQ(events.events(), expected);
}

TEST(WatcherEvents, WatchedFolderThatGoesAwayIsReportedAndDropped) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& root, const fs::path& elsewhere)> act;
        // Tells the two ways of going apart: a removed folder is reported with Direct, a renamed
        // one with Moved.
        WatchOrigin origin;
    };
    const std::vector<Case> cases = {
        {"removed", [](auto& r, auto&) { fs::remove_all(r); }, WatchOrigin::Direct},
        {"moved away", [](auto& r, auto& e) { fs::rename(r, e / "moved"); }, WatchOrigin::Moved},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir parent, elsewhere;
        // The watched folder lies one level below the temporary one, so it can vanish while its
        // parent stays for the cleanup.
        const fs::path root = parent.path / "watched";
        fs::create_directories(root / "sub");
        touch(root / "f");
        Collector events;
        auto w = make_watcher(events);
        ASSERT_TRUE(w->watch(root, WatchMode::Recursive));
        c.act(root, elsewhere.path);
        ASSERT_TRUE(events.wait_for_event(root, WatchChange::Deleted));
        // The count must fall to zero, which means the watch on "sub" is given up along with the
        // one on the folder itself. It is waited for because the Deleted event alone does not
        // promise that this has happened yet.
        EXPECT_TRUE(events.wait_for([&](auto&) { return w->watch_count() == 0; }));
        for (const WatchEvent& e : events.events()) {
            if (e.path == root) {
                EXPECT_EQ(e.origin, c.origin);
            }
        }
    }
}

// Both refusals carry the errno value: ENOENT for a path that is not there, ENOTDIR for a plain
// file. Neither may leave a watch behind.
TEST(WatcherEvents, RejectsWhatCannotBeWatched) {
    TempDir root;
    touch(root.path / "file");
    Collector events;
    auto w = make_watcher(events);
    auto missing = w->watch(root.path / "missing", WatchMode::Recursive);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code, ENOENT);
    auto file = w->watch(root.path / "file", WatchMode::NonRecursive);
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error().code, ENOTDIR);
    EXPECT_EQ(w->watch_count(), 0u);
}

// ---- recursion ----

TEST(WatcherRecursion, FoldersCreatedAfterStartAreWatchedWithTheirFiles) {
    TempDir root;
    Collector events;
    auto w = make_watcher(events);
    ASSERT_TRUE(w->watch(root.path, WatchMode::Recursive));

    // Files go in right after the folders, usually before the watches exist.
    fs::create_directories(root.path / "a" / "b" / "c");
    // Depending on timing, these files are found by a scan of the new folder or by a live notice.
    // The test therefore waits for each path and says nothing about order, origin or repeats.
    touch(root.path / "a" / "f1");
    touch(root.path / "a" / "b" / "f2");
    touch(root.path / "a" / "b" / "c" / "f3");
    for (const auto* rel : {"a", "a/b", "a/b/c", "a/f1", "a/b/f2", "a/b/c/f3"}) {
        EXPECT_TRUE(events.wait_for_event(root.path / rel, WatchChange::Created)) << rel;
    }
    // Four folders: the root, a, a/b and a/b/c.
    EXPECT_EQ(w->watch_count(), 4u);

    // By now every earlier entry has been reported and all four watches stand, so this file can
    // arrive through the live watch on the deepest folder.
    touch(root.path / "a" / "b" / "c" / "later");
    EXPECT_TRUE(events.wait_for_event(root.path / "a/b/c/later", WatchChange::Created));
}

// Both a folder that was there before and one made later are reported at most as entries
// themselves. What happens inside them stays unseen, and the count stays at one.
TEST(WatcherRecursion, NonRecursiveSeesOnlyDirectEntries) {
    TempDir root;
    fs::create_directory(root.path / "old");
    Collector events;
    auto w = make_watcher(events);
    ASSERT_TRUE(w->watch(root.path, WatchMode::NonRecursive));
    touch(root.path / "old" / "x");
    fs::create_directory(root.path / "new");
    touch(root.path / "new" / "y");
    touch(root.path / "z");
    ASSERT_TRUE(events.settle(root.path / "marker"));
    EXPECT_EQ(events.seen(root.path), (std::vector<Seen>{{"new", WatchChange::Created}, {"z", WatchChange::Created}}));
    EXPECT_EQ(w->watch_count(), 1u);
}

TEST(WatcherRecursion, MovedInFolderIsScannedAndWatched) {
    TempDir root, outside;
    fs::create_directories(outside.path / "tree" / "sub");
    touch(outside.path / "tree" / "f1");
    touch(outside.path / "tree" / "sub" / "f2");
    Collector events;
    auto w = make_watcher(events);
    ASSERT_TRUE(w->watch(root.path, WatchMode::Recursive));

    fs::rename(outside.path / "tree", root.path / "tree");
    // The marker is made after the move, so waiting for it also requires the scan of the moved-in
    // tree to have been delivered before it.
    ASSERT_TRUE(events.settle(root.path / "marker"));
    auto seen = events.seen(root.path);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.front(), (Seen{"tree", WatchChange::Created}));
    std::set<std::string> scanned;
    for (const WatchEvent& e : events.events()) {
        // Keeps only what the scan found. "tree" itself is checked separately above as the first
        // event, and does not belong in this set.
        if (e.origin == WatchOrigin::Scan && e.kind == WatchChange::Created) {
            scanned.insert(e.path.lexically_relative(root.path).string());
        }
    }
    EXPECT_EQ(scanned, (std::set<std::string>{"tree/f1", "tree/sub", "tree/sub/f2"}));

    // Shows that the scan also placed a watch on the nested folder, not just reported it.
    touch(root.path / "tree" / "sub" / "f3");
    EXPECT_TRUE(events.wait_for_event(root.path / "tree/sub/f3", WatchChange::Created));
}

// An inotify watch follows the folder, not its path. The watcher has to change the path it keeps
// for the renamed folder and for everything below it, or this file would be reported as old/sub/f.
// The exact list also shows that "sub" is not reported anew.
TEST(WatcherRecursion, RenamedFolderReportsUnderItsNewPath) {
    TempDir root;
    fs::create_directories(root.path / "old" / "sub");
    Collector events;
    auto w = make_watcher(events);
    ASSERT_TRUE(w->watch(root.path, WatchMode::Recursive));

    fs::rename(root.path / "old", root.path / "new");
    touch(root.path / "new" / "sub" / "f");
    ASSERT_TRUE(events.settle(root.path / "marker"));
    EXPECT_EQ(events.seen(root.path),
              (std::vector<Seen>{
                  {"old", WatchChange::Deleted}, {"new", WatchChange::Renamed}, {"new/sub/f", WatchChange::Created}}));
    // The root, new and new/sub: the same three folders as before the rename.
    EXPECT_EQ(w->watch_count(), 3u);
}

// The kernel's watches go along with a folder that is moved out, so the watcher must remove them
// for d and d/e. Otherwise the file made in the new place would still be reported under the old
// path.
TEST(WatcherRecursion, FolderMovedOutStopsReporting) {
    TempDir root, outside;
    fs::create_directories(root.path / "d" / "e");
    Collector events;
    auto w = make_watcher(events);
    ASSERT_TRUE(w->watch(root.path, WatchMode::Recursive));
    ASSERT_EQ(w->watch_count(), 3u);

    fs::rename(root.path / "d", outside.path / "d");
    touch(outside.path / "d" / "e" / "f");
    ASSERT_TRUE(events.settle(root.path / "marker"));
    EXPECT_EQ(events.seen(root.path), (std::vector<Seen>{{"d", WatchChange::Deleted}}));
    EXPECT_EQ(w->watch_count(), 1u);
}

// "up" points back to the root and "alias" to a folder that is already in the tree. Only the two
// real folders, the root and a, may count.
TEST(WatcherRecursion, SymbolicLinkLoopsAreWatchedOnce) {
    TempDir root;
    fs::create_directories(root.path / "a");
    fs::create_directory_symlink(root.path, root.path / "a" / "up");
    fs::create_directory_symlink(root.path / "a", root.path / "alias");
    Collector events;
    auto w = make_watcher(events);
    ASSERT_TRUE(w->watch(root.path, WatchMode::Recursive));
    EXPECT_EQ(w->watch_count(), 2u);

    // A loop made while watching is not followed either, and does not rename
    // the folders it points back to.
    fs::create_directory_symlink(root.path, root.path / "a" / "again");
    touch(root.path / "a" / "f");
    ASSERT_TRUE(events.settle(root.path / "marker"));
    const auto seen = events.seen(root.path);
    // Matches the file under any path, so a second report through one of the links would raise the
    // count above one.
    const auto f_events = std::count_if(seen.begin(), seen.end(), [](const Seen& s) { return s.path.ends_with("/f"); });
    EXPECT_EQ(f_events, 1);
    EXPECT_NE(std::find(seen.begin(), seen.end(), Seen{"a/f", WatchChange::Created}), seen.end());
    EXPECT_EQ(w->watch_count(), 2u);
}

TEST(WatcherRecursion, LinksOutOfTheTreeAreNeverFollowed) {
    TempDir root, outside;
    fs::create_directories(outside.path / "private");
    // In place before the watch starts, so this covers the first walk through the tree; the link
    // made further down covers the live notices.
    fs::create_directory_symlink(outside.path, root.path / "planted");
    Collector events;
    auto w = make_watcher(events);
    ASSERT_TRUE(w->watch(root.path, WatchMode::Recursive));
    EXPECT_EQ(w->watch_count(), 1u);

    // One planted while watching is not followed either.
    fs::create_directory_symlink(outside.path / "private", root.path / "later");
    touch(outside.path / "f");
    touch(outside.path / "private" / "g");
    touch(root.path / "mine");
    ASSERT_TRUE(events.settle(root.path / "marker"));
    const auto seen = events.seen(root.path);
    for (const auto& s : seen) {
        // A followed link would show up as planted/f, planted/private/g or later/g. The check for
        // "mine" below makes sure the watcher was still reporting at all.
        EXPECT_EQ(s.path.find("/f"), std::string::npos) << s.path;
        EXPECT_EQ(s.path.find("/g"), std::string::npos) << s.path;
    }
    EXPECT_NE(std::find(seen.begin(), seen.end(), Seen{"mine", WatchChange::Created}), seen.end());
    EXPECT_EQ(w->watch_count(), 1u);
}

// ---- overflow ----

TEST(WatcherOverflow, RescanReportsEveryFileAndKeepsWatching) {
    TempDir deep, flat;
    // Collects each entry the rescan must report: 20 times two folders and 100 files, which is
    // 2040, plus two from the flat folder, 2042 in all.
    std::set<fs::path> expected;
    for (int d = 0; d < 20; ++d) {
        const fs::path dir = deep.path / ("d" + std::to_string(d)) / "inner";
        fs::create_directories(dir);
        expected.insert(dir.parent_path());
        expected.insert(dir);
        for (int f = 0; f < 100; ++f) {
            const fs::path file = dir / ("f" + std::to_string(f));
            touch(file);
            expected.insert(file);
        }
    }
    // The subfolder is a direct entry and must be reported; "hidden" below it is left out of the
    // expected set on purpose.
    fs::create_directory(flat.path / "sub");
    touch(flat.path / "sub" / "hidden");
    touch(flat.path / "top");
    expected.insert(flat.path / "sub");
    expected.insert(flat.path / "top");

    Collector events;
    auto w = make_watcher(events);
    ASSERT_TRUE(w->watch(deep.path, WatchMode::Recursive));
    ASSERT_TRUE(w->watch(flat.path, WatchMode::NonRecursive));
    w->simulate_overflow();

    // Compares sets, so repeated reports do no harm, but a path that should not be there fails as
    // surely as a missing one. Live events are passed over because their origin is not Scan.
    auto all_reported = [&](const std::vector<WatchEvent>& all) {
        std::set<fs::path> got;
        for (const WatchEvent& e : all) {
            if (e.kind == WatchChange::Created && e.origin == WatchOrigin::Scan) got.insert(e.path);
        }
        return got == expected;
    };
    ASSERT_TRUE(events.wait_for(all_reported));

    // Made after the rescan to show that the watches survived it. It is not in the expected set,
    // so the last check also requires that it was not reported as a scan result.
    touch(deep.path / "d3" / "inner" / "after");
    EXPECT_TRUE(events.wait_for_event(deep.path / "d3/inner/after", WatchChange::Created));
    ASSERT_TRUE(events.settle(flat.path / "marker"));
    EXPECT_TRUE(all_reported(events.events()));  // nothing from below the non-recursive folder
}

// ---- watch limit ----

TEST(WatcherLimits, KeepsRunningAtTheWatchLimitAndWarns) {
    TempDir root;
    fs::create_directories(root.path / "sub1");
    fs::create_directories(root.path / "sub2");
    std::atomic<bool> limited{true};
    const std::string top = root.path.string();
    WatcherOptions options;
    // Stands in for the system call and fails the way it does, with -1 and errno set. The
    // comparison with top is by content, so only the watched folder itself gets a watch while the
    // limit is on. The flag is atomic because the test thread changes it while the watcher may be
    // calling from its reader thread.
    options.add_watch = [&](int fd, const char* path, std::uint32_t mask) {
        if (limited.load() && top != path) {
            errno = ENOSPC;
            return -1;
        }
        return ::inotify_add_watch(fd, path, mask);
    };
    LogCapture log;
    Collector events;
    auto w = make_watcher(events, options);

    ASSERT_TRUE(w->watch(root.path, WatchMode::Recursive));
    EXPECT_EQ(w->watch_count(), 1u);
    // The two folders are sub1 and sub2; the refusals are summed up in one warning that names the
    // folder they lie under.
    EXPECT_TRUE(log.contains("inotify watch limit reached: 2 folders at or below " + top));

    fs::create_directory(root.path / "new");
    touch(root.path / "f");
    EXPECT_TRUE(events.wait_for_event(root.path / "f", WatchChange::Created));
    EXPECT_TRUE(events.wait_for_event(root.path / "new", WatchChange::Created));
    // The warning is waited for rather than read once, since the Created event for the folder does
    // not promise that the log line is already written.
    EXPECT_TRUE(
        events.wait_for([&](auto&) { return log.contains("1 folders at or below " + (root.path / "new").string()); }));

    // Once watches are available again, a rescan brings the missed folders in.
    touch(root.path / "new" / "missed");
    // Must come before the overflow, or the rescan would run into the limit again.
    limited = false;
    w->simulate_overflow();
    // The folder had no watch when this file was made, so only the rescan can have found it.
    EXPECT_TRUE(events.wait_for_event(root.path / "new" / "missed", WatchChange::Created));
    // The root, sub1, sub2 and new: every folder refused earlier has its watch now.
    EXPECT_TRUE(events.wait_for([&](auto&) { return w->watch_count() == 4u; }));
    touch(root.path / "sub1" / "now");
    EXPECT_TRUE(events.wait_for_event(root.path / "sub1" / "now", WatchChange::Created));
}

// Here the hook refuses the watched folder too. With nothing left to watch, the call itself must
// fail with ENOSPC, unlike the test above, where refused subfolders lead only to a warning.
TEST(WatcherLimits, LimitOnTheFolderItselfIsAnError) {
    TempDir root;
    WatcherOptions options;
    options.add_watch = [](int, const char*, std::uint32_t) {
        errno = ENOSPC;
        return -1;
    };
    Collector events;
    auto w = make_watcher(events, options);
    auto result = w->watch(root.path, WatchMode::Recursive);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, ENOSPC);
    EXPECT_NE(result.error().message.find("inotify watch limit reached"), std::string::npos);
}

// ---- threads and descriptors ----

TEST(WatcherLifecycle, DescriptorsAreCloseOnExecAndClosedOnStop) {
    // Taken before the watcher exists, so the difference to the next listing shows the descriptors
    // it opened.
    const std::set<int> before = open_fds();
    Collector events;
    auto w = make_watcher(events);
    std::vector<int> added;
    for (const int fd : open_fds()) {
        if (!before.contains(fd)) added.push_back(fd);
    }
    EXPECT_FALSE(added.empty());
    for (const int fd : added) {
        const int flags = ::fcntl(fd, F_GETFD);
        if (flags < 0) continue;  // the directory listing's own descriptor
        // Without this flag a program started by the process would inherit the descriptor and keep
        // it open.
        EXPECT_TRUE(flags & FD_CLOEXEC) << fd;
    }
    w.reset();
    // The listing's own descriptor takes the lowest free number. Once the watcher has closed all
    // of its own, that is the same number as in the first listing, so the sets can be equal.
    EXPECT_EQ(open_fds(), before);
}

TEST(WatcherLifecycle, CallbackRunsOnReaderThreadWithoutHoldingTheWatcher) {
    TempDir root, other;
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> calls{0};
    std::atomic<bool> off_caller_thread{true};
    const auto caller = std::this_thread::get_id();
    auto created = RecursiveWatcher::create([&](WatchEvent) {
        if (std::this_thread::get_id() == caller) off_caller_thread = false;
        // Only the first call blocks. A second set_value on the same promise would throw.
        if (calls.fetch_add(1) == 0) {
            entered.set_value();
            released.wait();  // a slow consumer
        }
    });
    ASSERT_TRUE(created);
    // Refers to the pointer held inside the result, so the reset below destroys the watcher
    // itself.
    auto& w = *created;
    ASSERT_TRUE(w->watch(root.path, WatchMode::Recursive));
    touch(root.path / "a");
    entered.get_future().wait();

    // The watcher is usable while its callback is busy.
    EXPECT_TRUE(w->watch(other.path, WatchMode::NonRecursive));
    EXPECT_EQ(w->watch_count(), 2u);
    // Must come before the reset: joining the reader thread while its callback still waits would
    // hang forever.
    release.set_value();
    w.reset();  // joins the reader thread
    // Read after the join, so no callback can change it any more.
    EXPECT_TRUE(off_caller_thread);
    EXPECT_GE(calls.load(), 1);
}

// ---- folders that go and come back ----

// inotify watches held by this process, from /proc (the tree's and the guards').
std::size_t watches_held() {
    // Takes in every inotify descriptor of the process, so it counts guards on parent folders that
    // watch_count() leaves out. Tests compare the two numbers to show that no guard or old watch
    // is left over.
    std::size_t total = 0;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        // On failure the path comes back empty and the entry is skipped; the error_code keeps a
        // descriptor that closed meanwhile from throwing.
        if (fs::read_symlink(entry.path(), ec).string() != "anon_inode:inotify") continue;
        std::ifstream info("/proc/self/fdinfo/" + entry.path().filename().string());
        for (std::string line; std::getline(info, line);)
            total += line.starts_with("inotify wd:");
    }
    return total;
}

// Polls what no event announces (watches set up or dropped on the reader thread).
bool eventually(const std::function<bool()>& done) {
    // Unlike Collector::wait_for, this looks again every few milliseconds, so it suits conditions
    // that change without an event. The condition is tested before the time, so one that already
    // holds passes at once.
    const auto end = std::chrono::steady_clock::now() + kPatience;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// The count the watcher last reported through on_roots_changed.
struct ActiveCount {
    std::mutex mutex;
    std::condition_variable cv;
    // A start value that no real count reaches, so wait_for(0) cannot succeed before the watcher
    // has reported something.
    std::size_t value = SIZE_MAX;
    WatcherOptions options(WatcherOptions base = {}) {
        // Sets only this hook and leaves the other options of base as given. It holds a pointer to
        // this object, which must therefore outlive the watcher.
        base.on_roots_changed = [this](std::size_t n) {
            std::lock_guard lock(mutex);
            value = n;
            cv.notify_all();
        };
        return base;
    }
    // Looks at the latest count only; a value that was replaced before this thread woke up is
    // missed.
    bool wait_for(std::size_t n) {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, kPatience, [&] { return value == n; });
    }
};

TEST(WatcherComeback, FolderThatGoesIsWatchedAgainWhenItComesBack) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& root, const fs::path& elsewhere)> away;
        std::function<void(const fs::path& root, const fs::path& elsewhere)> back;
    };
    const std::vector<Case> cases = {
        {"removed, made again", [](auto& r, auto&) { fs::remove_all(r); },
         [](auto& r, auto&) { fs::create_directories(r / "sub"); }},
        {"renamed away and back", [](auto& r, auto& e) { fs::rename(r, e / "away"); },
         [](auto& r, auto& e) { fs::rename(e / "away", r); }},
        {"parent removed, path made again", [](auto& r, auto&) { fs::remove_all(r.parent_path()); },
         [](auto& r, auto&) { fs::create_directories(r / "sub"); }},
        {"replaced by a link to another folder", [](auto& r, auto& e) { fs::rename(r, e / "away"); },
         [](auto& r, auto& e) {
             fs::create_directories(e / "target" / "sub");
             // The watched path may itself be a link and is followed, unlike links found inside
             // the tree. The target has its own "sub", which the later touch needs.
             fs::create_directory_symlink(e / "target", r);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir top, elsewhere;
        // Two levels below the temporary folder, so that the case which removes the parent still
        // leaves an existing folder to wait on.
        const fs::path root = top.path / "parent" / "watched";
        fs::create_directories(root / "sub");
        Collector events;
        ActiveCount active;
        auto w = make_watcher(events, active.options());
        ASSERT_TRUE(w->watch(root, WatchMode::Recursive, WhenMissing::Wait));
        EXPECT_EQ(w->active_roots(), 1u);

        c.away(root, elsewhere.path);
        ASSERT_TRUE(active.wait_for(0));
        EXPECT_EQ(w->active_roots(), 0u);
        // The guard that waits for the return is not part of this count, which is zero while the
        // process still holds one watch.
        EXPECT_EQ(w->watch_count(), 0u);
        // Waiting costs one watch, on the nearest existing parent.
        EXPECT_TRUE(eventually([] { return watches_held() == 1; })) << watches_held();

        c.back(root, elsewhere.path);
        ASSERT_TRUE(active.wait_for(1));
        // New files, in the folder and below it, are reported again.
        touch(root / "sub" / "later");
        ASSERT_TRUE(events.wait_for_event(root / "sub" / "later", WatchChange::Created));
        // Equal numbers mean the guard was given up once the folder itself was watched again.
        EXPECT_TRUE(eventually([&] { return watches_held() == w->watch_count(); }));
    }
}

TEST(WatcherComeback, EntriesAlreadyInAFolderThatComesBackAreReported) {
    TempDir top, elsewhere;
    const fs::path root = top.path / "watched";
    fs::create_directories(root);
    Collector events;
    ActiveCount active;
    auto w = make_watcher(events, active.options());
    ASSERT_TRUE(w->watch(root, WatchMode::NonRecursive, WhenMissing::Wait));
    fs::rename(root, elsewhere.path / "away");
    ASSERT_TRUE(active.wait_for(0));
    // Made only after the loss was reported and while the folder lies outside the watched path, so
    // it must be found by looking into the folder on its return.
    touch(elsewhere.path / "away" / "written-while-away");
    fs::rename(elsewhere.path / "away", root);
    EXPECT_TRUE(events.wait_for_event(root / "written-while-away", WatchChange::Created));
}

TEST(WatcherComeback, FolderMissingAtFirstIsWatchedWhenItAppears) {
    TempDir top;
    const fs::path root = top.path / "not" / "yet" / "there";
    Collector events;
    ActiveCount active;
    auto w = make_watcher(events, active.options());
    auto r = w->watch(root, WatchMode::Recursive, WhenMissing::Wait);
    ASSERT_FALSE(r);  // still told, so the caller can say so
    EXPECT_EQ(r.error().code, ENOENT);
    EXPECT_EQ(w->active_roots(), 0u);
    // The wait is set up on the reader thread: one watch, on the top folder.
    ASSERT_TRUE(eventually([] { return watches_held() == 1; })) << watches_held();

    // Made one step at a time, as a person would.
    fs::create_directory(top.path / "not");
    // Each new folder becomes the nearest existing parent, so the guard has to move down step by
    // step. Several steps may already be done when the watcher looks, and it must not miss the
    // last one then.
    fs::create_directory(top.path / "not" / "yet");
    fs::create_directory(root);
    ASSERT_TRUE(active.wait_for(1));
    touch(root / "a");
    EXPECT_TRUE(events.wait_for_event(root / "a", WatchChange::Created));
    EXPECT_EQ(w->active_roots(), 1u);
}

TEST(WatcherComeback, PeriodicCheckFindsWhatTheParentCannotReport) {
    TempDir top;
    const fs::path root = top.path / "watched";
    // The parent cannot be watched: only the periodic check can find the folder.
    WatcherOptions base;
    const std::string parent = top.path.string();
    // Refuses just the parent; the watched folder itself still gets a real watch once the check
    // finds it.
    base.add_watch = [parent](int fd, const char* path, std::uint32_t mask) {
        if (parent == path) {
            errno = EACCES;
            return -1;
        }
        return ::inotify_add_watch(fd, path, mask);
    };
    // Short, so that the test does not have to wait long for the next check.
    base.wait_check = std::chrono::milliseconds(50);
    Collector events;
    ActiveCount active;
    auto w = make_watcher(events, active.options(base));
    // The folder is missing, so the call reports failure, yet the request stays in place and is
    // taken up later.
    ASSERT_FALSE(w->watch(root, WatchMode::NonRecursive, WhenMissing::Wait));
    fs::create_directory(root);
    ASSERT_TRUE(active.wait_for(1));
    touch(root / "a");
    EXPECT_TRUE(events.wait_for_event(root / "a", WatchChange::Created));
}

TEST(WatcherComeback, AFolderWhosePathLeadsElsewhereNowIsWatchedThere) {
    // The watched path is a link; pointing it at another folder raises no
    // notice, so only the periodic check can see it.
    TempDir top;
    const fs::path first = top.path / "first", second = top.path / "second", root = top.path / "watched";
    fs::create_directories(first);
    fs::create_directories(second / "sub");
    touch(second / "already");
    fs::create_directory_symlink(first, root);
    WatcherOptions base;
    base.wait_check = std::chrono::milliseconds(50);
    Collector events;
    ActiveCount active;
    auto w = make_watcher(events, active.options(base));
    ASSERT_TRUE(w->watch(root, WatchMode::Recursive, WhenMissing::Wait));
    touch(first / "a");
    // Events carry the path that was asked for, root/a, not the link's target. Waiting here also
    // proves that the first folder was being watched before the switch.
    ASSERT_TRUE(events.wait_for_event(root / "a", WatchChange::Created));

    fs::create_directory_symlink(second, top.path / "next");
    // Renaming over the old link swaps it in one step, so the path never stops leading to a folder
    // and the watcher sees no loss.
    fs::rename(top.path / "next", root);
    // What the new folder holds is reported, and what comes into it later.
    ASSERT_TRUE(events.wait_for_event(root / "already", WatchChange::Created));
    touch(second / "sub" / "b");
    EXPECT_TRUE(events.wait_for_event(root / "sub" / "b", WatchChange::Created));
    EXPECT_EQ(w->active_roots(), 1u);
    // The old folder is no longer watched.
    EXPECT_TRUE(eventually([&] { return watches_held() == w->watch_count(); }));
    // The second folder and its "sub"; a watch still kept for the first would make it three.
    EXPECT_EQ(w->watch_count(), 2u);
}

TEST(WatcherComeback, WithoutWaitAMissingFolderIsForgotten) {
    TempDir top;
    Collector events;
    auto w = make_watcher(events);
    ASSERT_FALSE(w->watch(top.path / "later", WatchMode::NonRecursive));
    fs::create_directory(top.path / "later");
    // An event that must not come cannot be waited for, so a fixed pause gives the watcher time to
    // pick the folder up wrongly.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(w->active_roots(), 0u);
    // Zero here means that not even a guard on the parent was set up.
    EXPECT_EQ(watches_held(), 0u);
}

}  // namespace
