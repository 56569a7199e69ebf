// The data folder is the user's alone, whatever the umask and the mode of
// the home folder: the folder and its trash 0700, the history with its log
// files and the settings 0600, and a folder opened up since is mended at
// the next start. Nothing in it is waited on: a FIFO where one of its files
// belongs is refused, named, and never blocks a start.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <fcntl.h>
#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "engine/action/delete.hpp"
#include "engine/state/config.hpp"
#include "engine/tests/engine_test_util.hpp"

namespace quarrin::engine {
namespace {

using namespace quarrin::engine::testing;

mode_t mode_of(const fs::path& p) {
    struct stat st{};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

// Sets the umask for one test, as a session with the common 022 has it.
struct Umask {
    explicit Umask(mode_t m) : before(::umask(m)) {}
    ~Umask() { ::umask(before); }
    mode_t before;
};

// The files a start and a recorded run leave, with the modes they must have.
void expect_private(const fs::path& data) {
    EXPECT_EQ(mode_of(data), 0700u);
    // The trash is made by the first Delete that needs it.
    if (fs::exists(data / "trash")) {
        EXPECT_EQ(mode_of(data / "trash"), 0700u);
    }
    for (const char* file :
         {"settings.json", "history.sqlite", "history.sqlite-wal", "history.sqlite-shm", "history.sqlite-wal.owner"}) {
        SCOPED_TRACE(file);
        EXPECT_EQ(mode_of(data / file), 0600u);
    }
}

// A start: the history is set up (written), so its log and index are
// there while the engine lives.
void start_and_record(const fs::path& data) {
    EventLog log;
    auto e = make_engine(data, log);
    ASSERT_TRUE(e);
    expect_private(data);
}

TEST(DataFolderModes, ANewFolderIsTheUsersAloneUnderAnOpenUmask) {
    const Umask open(022);
    TempDir tmp;
    const fs::path home = tmp.path() / "home";
    fs::create_directories(home);
    fs::permissions(home, fs::perms(0755));
    start_and_record(home / ".local/share/quarrin");
}

TEST(DataFolderModes, AFolderOpenedUpIsMendedAtTheNextStart) {
    const Umask open(022);
    TempDir tmp;
    const fs::path data = tmp.path() / "data";
    start_and_record(data);
    // Opened up as a copy with the usual modes, or a chmod -R, leaves them;
    // the log files as SQLite makes them beside a database of mode 644.
    fs::permissions(data, fs::perms(0755));
    fs::create_directories(data / "trash");
    fs::permissions(data / "trash", fs::perms(0777));
    for (const char* file : {"settings.json", "history.sqlite", "history.sqlite-wal.owner"})
        fs::permissions(data / file, fs::perms(0644));
    for (const char* file : {"history.sqlite-wal", "history.sqlite-shm"}) {
        const base::UniqueFd fd(::open((data / file).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
        ASSERT_TRUE(fd);
        ASSERT_EQ(::fchmod(fd.get(), 0644), 0);
    }
    start_and_record(data);
}

TEST(DataFolderModes, TheTrashAnActionMakesIsTheUsersAlone) {
    const Umask open(022);
    TempDir tmp;
    const fs::path trash = tmp.path() / "data" / "trash";
    const fs::path file = tmp.path() / "f.txt";
    std::ofstream(file) << "x";
    action::ActionEnv env;
    env.trash_dir = trash;
    auto done = action::Delete{}.execute(file, protocol::ConflictPolicy::Rename, env);
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(mode_of(trash), 0700u);
}

// Each start runs on a thread of its own, so that one which waits on the
// FIFO fails the test instead of hanging it; a writer then lets it go.
std::string start_beside(const fs::path& data, const fs::path& fifo) {
    auto started = std::async(std::launch::async, [data] {
        EventLog log;
        auto e = Engine::with_data_dir(data, log.sender());
        return e ? std::string() : e.error();
    });
    if (started.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        ADD_FAILURE() << "the start waits on " << fifo;
        const int fd = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
        const auto got = started.get();
        if (fd >= 0) ::close(fd);
        return got;
    }
    return started.get();
}

TEST(DataFolderFifos, AFifoWhereAFileBelongsNeverBlocksTheStartAndIsNamed) {
    struct Case {
        const char* entry;
        // Whether the start fails on it (else it goes on, the entry set aside).
        bool refused;
    };
    const Case cases[] = {
        {"history.sqlite-wal", true},
        {"history.sqlite-shm", true},
        {"settings.json", true},
        // The owner stamp is the log's judge's: no stamp to trust, and the
        // start goes on with one of its own.
        {"history.sqlite-wal.owner", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.entry);
        TempDir tmp;
        const fs::path data = tmp.path() / "data";
        start_and_record(data);
        const fs::path fifo = data / c.entry;
        fs::remove(fifo);
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        const std::string failure = start_beside(data, fifo);
        if (c.refused) {
            EXPECT_NE(failure.find(fifo.string()), std::string::npos) << failure;
            EXPECT_NE(failure.find("a FIFO"), std::string::npos) << failure;
            struct stat st{};
            ASSERT_EQ(::lstat(fifo.c_str(), &st), 0);
            EXPECT_TRUE(S_ISFIFO(st.st_mode)) << "the FIFO was not left as it was";
        } else {
            EXPECT_EQ(failure, "");
            EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(fifo)));
        }
    }
}

// A FIFO at the settings' temporary name: a save fails rather than wait.
TEST(DataFolderFifos, ASaveDoesNotWaitOnAFifoAtItsTemporaryName) {
    TempDir tmp;
    const fs::path fifo = tmp.path() / "settings.json.tmp";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto saved = std::async(std::launch::async, [&] { return config::Settings{}.save(tmp.path() / "settings.json"); });
    if (saved.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        ADD_FAILURE() << "the save waits on the FIFO";
        const int fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        (void)saved.get();
        if (fd >= 0) ::close(fd);
        return;
    }
    EXPECT_FALSE(saved.get());
    EXPECT_FALSE(fs::exists(tmp.path() / "settings.json"));
}

// Records what the engine logs.
class EngineLogCapture {
public:
    EngineLogCapture() : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64)) {
        sink_->set_formatter(
            std::make_unique<spdlog::pattern_formatter>("%l %n: %v", spdlog::pattern_time_type::utc, ""));
        quarrin::log::target("engine").sinks().push_back(sink_);
    }
    ~EngineLogCapture() {
        auto& sinks = quarrin::log::target("engine").sinks();
        sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
    }
    std::vector<std::string> lines() { return sink_->last_formatted(); }

private:
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
};

// Something else where the trash folder belongs (a link, a FIFO, a file)
// is said once at the start, named, in words for a folder; a Delete then
// fails with the same words.
TEST(DataFolderTrash, SomethingElseAtTheTrashIsSaidAtTheStartAsAFolder) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& trash, const fs::path& beside)> make;
        std::string said;
    };
    const std::string anew = "(Quarrin then makes the folder anew), or put a folder of its own in its place";
    const Case cases[] = {
        {"a link", [](const fs::path& trash, const fs::path& beside) { fs::create_directory_symlink(beside, trash); },
         " is a symbolic link: nothing in the data folder is entered through a link \u2014 take the link away " + anew},
        {"a FIFO", [](const fs::path& trash, const fs::path&) { ASSERT_EQ(::mkfifo(trash.c_str(), 0600), 0); },
         " is a FIFO, not a folder \u2014 take it out of the data folder " + anew},
        {"a file", [](const fs::path& trash, const fs::path&) { std::ofstream(trash) << "x"; },
         " is a file, not a folder \u2014 take it out of the data folder " + anew},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        const fs::path data = tmp.path() / "data";
        const fs::path trash = data / "trash";
        fs::create_directories(data);
        fs::create_directories(tmp.path() / "elsewhere");
        c.make(trash, tmp.path() / "elsewhere");
        {
            EngineLogCapture log;
            EventLog events;
            auto e = Engine::with_data_dir(data, events.sender());
            ASSERT_TRUE(e) << e.error();
            std::size_t told = 0;
            for (const auto& line : log.lines())
                if (line.find(trash.string() + c.said) != std::string::npos) ++told;
            EXPECT_EQ(told, 1u);
        }
        const fs::path file = tmp.path() / "f.txt";
        std::ofstream(file) << "x";
        action::ActionEnv env;
        env.trash_dir = trash;
        auto done = action::Delete{}.execute(file, protocol::ConflictPolicy::Rename, env);
        ASSERT_FALSE(done);
        EXPECT_NE(done.error().find(trash.string() + c.said), std::string::npos) << done.error();
        EXPECT_TRUE(fs::exists(file));
    }
}

}  // namespace
}  // namespace quarrin::engine
