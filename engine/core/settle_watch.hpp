// The settle watch: the files no rule may act on yet, and when each is
// looked at again.
//
// A waiting file changed less than its quiet period ago, is held open by a
// writer, or has a download under way beside it. Each waits once per path
// and job (its events, or one rule's deferred run), kept by path and by when
// it is due. One task looks at every due file together (one metadata read a
// file, one pass over the processes' open files for all of them), lets go of
// the settled ones and plans the next look.
//
// The planning is in pure functions of the waiting files, the clock and what
// a look found (`plan_next_look`, `judge_look`); the task around them only
// reads the disk and hands on what was let go.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "base/file_id.hpp"
#include "base/guarded.hpp"
#include "engine/desktop/wake_bell.hpp"
#include "engine/facts/readiness.hpp"
#include "protocol/rule.hpp"

namespace quarrin::engine {

// Whether a file the rule has already handled in its present version (its
// processed mark) is passed over: events and scans pass it over, a manual
// run acts on every file again.
enum class ProcessedFiles { Skip, Include };

namespace waiting {
// A watched file's event, raised while the file was still being written.
struct Event {
    std::filesystem::path path;
    protocol::TriggerKind kind = protocol::TriggerKind::Created;
};
// A file a scan, a system trigger or a manual run deferred; runs the rule
// as it stood then (a snapshot shared by every file it deferred).
struct RuleCandidate {
    std::shared_ptr<const protocol::Rule> rule;
    std::filesystem::path path;
    ProcessedFiles processed = ProcessedFiles::Skip;
    std::string batch_id;
    // The folder it was found in (a walk's listing, a watch), when known:
    // it is acted on there only.
    std::optional<base::FileId> found_in;
};
}  // namespace waiting
// What a waiting file is handled as once it settles.
using WaitingJob = std::variant<waiting::Event, waiting::RuleCandidate>;

const std::filesystem::path& job_path(const WaitingJob& job);

// What the events that sent a file to wait said of its writing.
struct WriteNews {
    bool wrote = false;     // its contents were written
    bool closed = false;    // its writer closed it after that
    bool moved_in = false;  // it was renamed into place
    bool sliced = false;    // it was closed and then written again
};

// What a waiting file that is gone from its path means.
enum class WhenGone {
    Settled,  // nothing to wait for: later steps deal with it
    // Its run failed because the file left under it, most likely with a
    // folder being moved: it is followed through the folder moves the
    // watcher saw and tried again where it comes to rest.
    Follow,
};

// The periods the watch plans with.
struct SettleTimes {
    std::chrono::milliseconds quiet = readiness::kQuietPeriod;
    // For a file seen written in slices (closed, then written again).
    std::chrono::milliseconds sliced_quiet = readiness::kSlicedQuietPeriod;
    // A file that keeps changing this long is given up; one held by a
    // writer or a download this long is named in a warning, once.
    std::chrono::milliseconds give_up_after = std::chrono::minutes(10);
    // How often a file a writer holds open is looked at: every second while
    // it is being written, less often the longer the writer holds it without
    // writing, so a file a program keeps open for ever costs a look every
    // half minute, not every second. Its writer's close brings the look
    // forward.
    std::chrono::milliseconds writer_poll = std::chrono::seconds(1);
    std::chrono::milliseconds writer_poll_most = std::chrono::seconds(30);
    std::chrono::milliseconds sibling_stale = readiness::kSiblingStaleAfter;
    // A file of another user waits as a sliced one does.
    readiness::SettleRules rules() const { return {quiet, sibling_stale, readiness::kWholeGrace, sliced_quiet}; }
    // What a look at a file asks of the disk: its quiet period, and whether
    // its bytes may prove it whole (renamed into place since its last
    // write).
    readiness::LookAt look_at(std::filesystem::path path, bool sliced, bool may_prove) const {
        return {std::move(path), sliced ? sliced_quiet : quiet, may_prove};
    }
};

// One waiting file and job, ordered by path so that every job of a path is
// one range. Kept small: thousands may wait at once.
struct WaitKey {
    std::string path;
    std::string tag;  // "e" for the file's events, or "r" and the rule id
    auto operator<=>(const WaitKey&) const = default;
};

struct WaitingFile {
    using time_point = std::chrono::system_clock::time_point;
    // Of an event job: the triggers the file raised while it waited, in
    // their order, each once; all are handled when it settles.
    std::vector<protocol::TriggerKind> kinds;
    // The deferred rule run; none for an event job.
    std::unique_ptr<waiting::RuleCandidate> candidate;
    // When the file was first found unsettled: a file that keeps changing
    // for very long is given up.
    time_point since;
    // The last news of the file while it waited (an event of its own or of
    // its folder): a look older than that is not trusted.
    time_point heard_at;
    WhenGone gone = WhenGone::Settled;
    // Closed by its writer since it was last written (a later write makes
    // it sliced).
    bool closed = false;
    // Renamed into place since it was last written: its bytes may prove it
    // whole. A file written in place never may, since its writer can open
    // it again.
    bool moved_in = false;
    // Seen written in slices: it waits the longer quiet period.
    bool sliced = false;
    // Still waiting past the give-up bound, and said so once.
    bool warned = false;

    // The same news heard twice (a batch's events of one file) changes
    // nothing more: the news of a batch is about the file, not one event.
    void hear(const WriteNews& news);
    // What a look at it asks of the disk.
    readiness::LookAt look_at(const std::string& path, const SettleTimes& times) const;
};

// The waiting files, by key and by when each is due. Every change of a due
// time goes through here, so the order by due time is always exact: a look
// takes the due files from its front instead of walking every waiting file.
class WaitingFiles {
public:
    using time_point = std::chrono::system_clock::time_point;

    WaitingFiles() = default;
    // The order by due time points into the files: never copied.
    WaitingFiles(const WaitingFiles&) = delete;
    WaitingFiles& operator=(const WaitingFiles&) = delete;
    // Moved whole, its nodes stay where they are.
    WaitingFiles(WaitingFiles&&) = default;
    WaitingFiles& operator=(WaitingFiles&&) = default;

    // A new waiting file, due at `due`; or, when one waits under the same
    // key, its trigger added, its look brought forward to `due` at the
    // latest and the news heard.
    struct Added {
        const WaitKey* key;
        bool fresh;      // it did not wait before
        time_point due;  // when it is due now
    };
    Added add(WaitingJob job, WhenGone gone, time_point now, time_point due, const WriteNews& news);
    // Every waiting file at `p`: due at `due` at the latest, with news at
    // `now` (and `news`, if any). False when none waits there.
    bool bring_forward(const std::string& p, time_point due, time_point now, const WriteNews* news = nullptr);
    // Whether a waiting file at `p` was closed by its writer since it was
    // last written.
    bool closed_since_written(const std::string& p) const;

    std::size_t size() const { return files_.size(); }
    bool empty() const { return files_.empty(); }
    // The paths files wait at, each once, in order.
    std::vector<std::string> paths() const;
    const WaitingFile* find(const WaitKey& key) const;
    std::optional<time_point> due_of(const WaitKey& key) const;
    // When the first file falls due, and when the n-th does (n from 1); none
    // when fewer wait.
    std::optional<time_point> first_due() const;
    std::optional<time_point> nth_due(std::size_t n) const;
    // The keys of the files due at `now`, soonest first.
    std::vector<WaitKey> due_at(time_point now) const;

    // Changes of one file, by its key (nothing when it no longer waits).
    void set_due(const WaitKey& key, time_point due);
    void mark_warned(const WaitKey& key);
    // The file's jobs; it waits no more.
    std::vector<WaitingJob> release(const WaitKey& key);
    void erase(const WaitKey& key);
    // A followed file found at another path: it waits there from `now`,
    // due at `due`.
    void move(const WaitKey& key, std::string to, time_point now, time_point due);

private:
    struct ByDue {
        bool operator()(const std::pair<time_point, const WaitKey*>& a,
                        const std::pair<time_point, const WaitKey*>& b) const {
            return a.first != b.first ? a.first < b.first : *a.second < *b.second;
        }
    };
    struct Entry {
        WaitingFile file;
        time_point due;
    };
    void reindex(std::map<WaitKey, Entry>::iterator it, time_point due);

    std::map<WaitKey, Entry> files_;
    std::set<std::pair<time_point, const WaitKey*>, ByDue> by_due_;
};

// When the watch looks next, given when it last looked: when the first file
// falls due, but at least `apart` after the last look so that files falling
// due one after another share a look; sooner when `crowd` files are due at
// once (a burst), though never within `crowd_apart` of the last look. None
// when nothing waits.
struct LookSpacing {
    std::chrono::milliseconds apart{200};
    std::size_t crowd = 128;
    std::chrono::milliseconds crowd_apart{10};
};
std::optional<std::chrono::system_clock::time_point> plan_next_look(const WaitingFiles& files,
                                                                    std::chrono::system_clock::time_point last_look,
                                                                    const LookSpacing& spacing = {});

// What became of the files one look read.
struct LookOutcome {
    // Let go, each with the metadata its look read.
    std::vector<std::pair<WaitingJob, std::optional<struct ::stat>>> released;
    // Never stopped changing within the bound: dropped.
    std::vector<std::string> given_up;
    // Still waiting past the bound, on a writer or a download beside it: named
    // once.
    struct Overdue {
        std::string path;
        readiness::SettleState::Verdict verdict;
        std::chrono::system_clock::duration waited;
    };
    std::vector<Overdue> overdue;
};
// What a look at `now` found of the files `looked` (`found[i]` of
// `looked[i]`): the settled ones are let go, the others due again when their
// verdict says. A file with news since the look is left due, to be looked at
// again; one no longer waiting is passed over.
LookOutcome judge_look(WaitingFiles& files, const std::vector<WaitKey>& looked,
                       const std::vector<readiness::SettleState>& found, std::chrono::system_clock::time_point now,
                       const SettleTimes& times);

// The watch over the waiting files: the files, the task that looks at them,
// and the bell that brings a look forward.
class SettleWatch : public std::enable_shared_from_this<SettleWatch> {
public:
    using time_point = std::chrono::system_clock::time_point;
    using Released = std::vector<std::pair<WaitingJob, std::optional<struct ::stat>>>;

    // What the watch asks of the engine around it.
    struct Hooks {
        // Reads the files at `now` (off the runtime's thread); none when
        // the engine is gone.
        std::function<asio::awaitable<std::optional<std::vector<readiness::SettleState>>>(
            std::vector<readiness::LookAt>, time_point now)>
            look;
        // Handles what a look let go; done when it returns.
        std::function<asio::awaitable<void>(std::shared_ptr<Released>)> handle;
        // Where the folder moves the watcher saw since `since` took the file
        // at a path, and when the last of them happened; none when none did.
        std::function<std::optional<std::pair<std::filesystem::path, time_point>>(const std::filesystem::path&,
                                                                                  time_point since)>
            follow;
    };

    // The task runs once started, whenever files wait, until stopped.
    void start(asio::any_io_executor ex, Hooks hooks);
    // Lets go of every waiting file and ends the task at its next turn; no
    // file waits from then on. True when a file was let go or turned away
    // since the stop, now or at an earlier call.
    bool stop();

    // `due`: when to look at the file next (none: at once). A file already
    // waiting for the same job is looked at again then, not queued twice.
    void add(WaitingJob job, WhenGone gone = WhenGone::Settled, std::optional<time_point> due = std::nullopt,
             WriteNews news = {});
    // News of the waiting file at `p` (it changed, or its download sibling
    // did): it is looked at again at once.
    void recheck(const std::filesystem::path& p);
    // The writer of the waiting file at `p` closed it: a writer's hold is
    // over. Looked at after the grace, not at the very moment: a download
    // client renames its finished "X.part" right after closing it.
    void hear_closed(const std::filesystem::path& p);
    bool closed_since_written(const std::string& p) const;

    std::size_t size() const { return state_.read()->files.size(); }
    // Files waiting, or let go and not handled yet: what an end would leave.
    std::size_t unfinished() const {
        const auto state = state_.read();
        return state->files.size() + state->in_hand;
    }
    // The paths of the waiting files, each once, when none is let go and
    // not handled yet (the watch then names every file it has); none while
    // some are in hand.
    std::optional<std::vector<std::string>> waiting_paths() const {
        const auto state = state_.read();
        if (state->in_hand > 0) return std::nullopt;
        return state->files.paths();
    }
    std::uint64_t wakeups() const { return wakeups_.load(); }
    // Read by every look; set before the start (tests shorten them).
    SettleTimes& times() { return times_; }
    const SettleTimes& times() const { return times_; }

private:
    struct State {
        WaitingFiles files;
        bool running = false;
        bool stopped = false;
        // Files let go or turned away by the stop.
        bool dropped = false;
        // Files a look let go whose handling has not finished.
        std::size_t in_hand = 0;
        // When the sleeping task means to look next; none while it looks.
        std::optional<time_point> wake_at;
    };
    void ring_if_sooner(const State& state, time_point due);
    void spawn_if_idle();
    // Files that left under their run and are due: each one gone from its
    // path is looked for through the renames seen since it began waiting,
    // and waits again at its new place until it has rested there for the
    // quiet period; one not found within a while is let go.
    void follow_gone(time_point now);
    static asio::awaitable<void> run(std::shared_ptr<SettleWatch> self);

    base::Guarded<State> state_;
    std::optional<asio::any_io_executor> ex_;
    Hooks hooks_;
    SettleTimes times_;
    const std::shared_ptr<WakeBell> bell_ = std::make_shared<WakeBell>();
    // Times the task woke up; for tests.
    std::atomic<std::uint64_t> wakeups_{0};
};

}  // namespace quarrin::engine
