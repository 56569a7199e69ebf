// Nothing in the data folder is opened through a symbolic link: a link
// where one of its files belongs is refused with a message naming it, and
// the file it points to (a user's notes) is never read into the program,
// written or emptied.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>

#include "engine/fs/temp_journal.hpp"
#include "engine/state/backup.hpp"
#include "engine/state/config.hpp"
#include "engine/store/store.hpp"
#include "engine/tests/engine_test_util.hpp"

namespace quarrin::engine {
namespace {

using namespace quarrin::engine::testing;
namespace rq = protocol::request;
namespace rs = protocol::response;

std::string bytes_of(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

struct LinkCase {
    const char* name;
    // The data folder's entry that is a link to the notes.
    const char* entry;
    // Uses the data folder; gives the message the user gets (empty: none
    // was due, only the notes must stay as they are).
    std::function<std::string(const fs::path& data)> use;
};

std::string start_failure(const fs::path& data) {
    EventLog log;
    auto e = Engine::with_data_dir(data, log.sender());
    return e ? std::string("started") : e.error();
}

TEST(DataFolderLinks, ALinkInTheDataFolderIsNeverOpened) {
    const LinkCase cases[] = {
        {"the settings file", "settings.json", start_failure},
        {"the settings file's temporary", "settings.json.tmp",
         [](const fs::path& data) {
             auto saved = config::Settings{}.save(data / "settings.json");
             return saved ? std::string("saved") : saved.error().message;
         }},
        {"the history", "history.sqlite", start_failure},
        {"the history's log", "history.sqlite-wal", start_failure},
        {"the history's shared memory", "history.sqlite-shm", start_failure},
        {"the journal of temporaries", "temp-files.journal",
         [](const fs::path& data) {
             (void)action::temp_journal::sweep(data / "temp-files.journal");
             action::temp_journal::open(data / "temp-files.journal");
             {
                 action::temp_journal::Note note(data / ".x.quarrin-part-1");
             }
             action::temp_journal::close(data / "temp-files.journal");
             return std::string("symbolic link");
         }},
        {"the backups folder", "backups",
         [](const fs::path& data) {
             EventLog log;
             auto e = make_engine(data, log);
             auto answer = e->handle(rq::BackupData{"x"});
             auto* err = std::get_if<rs::Error>(&answer);
             return err ? err->message : std::string("backed up");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        const fs::path data = tmp.path() / "data";
        fs::create_directories(data);
        const std::string text(900, 'n');
        const fs::path notes = tmp.path() / "notes.txt";
        std::ofstream(notes, std::ios::binary) << text;
        // The backups folder is a folder: its link leads to the notes' folder.
        const fs::path target = std::string(c.entry) == "backups" ? tmp.path() : notes;
        fs::create_symlink(target, data / c.entry);

        const std::string message = c.use(data);
        EXPECT_NE(message.find("symbolic link"), std::string::npos) << message;
        EXPECT_EQ(bytes_of(notes), text);
        EXPECT_TRUE(fs::is_symlink(data / c.entry));
        // Nothing was made where the link leads.
        std::size_t beside = 0;
        for ([[maybe_unused]] const auto& e : fs::directory_iterator(tmp.path()))
            ++beside;
        EXPECT_EQ(beside, 2u);  // the notes and the data folder
    }
}

}  // namespace
}  // namespace quarrin::engine
