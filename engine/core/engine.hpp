// The engine: the background program's one shared object. It owns the rule
// list, the history store, the folder watcher, the work queues, the ignore
// patterns, the trash limits and the paused flag, and turns file events into
// rule runs.
//
// Every piece of shared state here is a Guarded value, reachable only under
// its own lock: a plain blocking mutex or read-write lock held for a short
// copy, lookup, update or database statement, never across a timer, a queue
// wait or a rule's actions. The store and the in-flight set are never locked
// together. The settings lock alone guards no value: it orders the saves.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include <asio.hpp>
#include <asio/experimental/concurrent_channel.hpp>

#include "base/guarded.hpp"
#include "engine/action/events.hpp"
#include "engine/core/event_backlog.hpp"
#include "engine/core/history_recorder.hpp"
#include "engine/core/owed.hpp"
#include "engine/core/rule_holds.hpp"
#include "engine/core/settle_watch.hpp"
#include "engine/desktop/wake_bell.hpp"
#include "engine/desktop/watcher.hpp"
#include "engine/facts/readiness.hpp"
#include "engine/fs/name_watch.hpp"
#include "engine/fs/op_journal.hpp"
#include "engine/match/context.hpp"
#include "engine/match/glob.hpp"
#include "engine/state/config.hpp"
#include "engine/state/left_verdicts.hpp"
#include "engine/store/store.hpp"
#include "protocol/messages.hpp"

namespace quarrin::engine {

using base::Guarded;

namespace fs = std::filesystem;

// The journal of the file operations of runs and undos, in the data
// directory.
inline constexpr const char* kOpJournal = "operations.journal";

// Trash limits used when the settings file has none.
inline constexpr std::uint64_t kDefaultTrashAgeDays = 30;
inline constexpr std::uint64_t kDefaultTrashBytes = 5368709120ULL;

// ------------------------------------------------------------ work queues

// An unbounded multi-producer, single-consumer queue: send never waits, the
// one receiver awaits the next item on its executor.
template <class T>
class WorkQueue {
    using Doorbell = asio::experimental::concurrent_channel<void(asio::error_code, bool)>;

public:
    explicit WorkQueue(const asio::any_io_executor& ex) : bell_(ex, 1) {}

    // False once the queue is closed.
    bool send(T item) {
        {
            std::lock_guard lock(mu_);
            if (closed_) return false;
            items_.push_back(std::move(item));
        }
        bell_.try_send(asio::error_code{}, true);
        return true;
    }

    std::optional<T> try_receive() {
        std::lock_guard lock(mu_);
        if (items_.empty()) return std::nullopt;
        T item = std::move(items_.front());
        items_.pop_front();
        return item;
    }

    // The next item; none when the queue is closed and drained.
    asio::awaitable<std::optional<T>> receive() {
        while (true) {
            {
                std::lock_guard lock(mu_);
                if (!items_.empty()) {
                    T item = std::move(items_.front());
                    items_.pop_front();
                    co_return item;
                }
                if (closed_) co_return std::nullopt;
            }
            asio::error_code ec;
            co_await bell_.async_receive(asio::redirect_error(asio::use_awaitable, ec));
        }
    }

    void close() {
        {
            std::lock_guard lock(mu_);
            closed_ = true;
        }
        bell_.try_send(asio::error_code{}, true);
    }

private:
    std::mutex mu_;
    std::deque<T> items_;
    bool closed_ = false;
    Doorbell bell_;
};

// A one-shot signal with one stored permit: a listener added after the
// signal is called at once.
class Notification {
public:
    void signal();
    bool signalled() const;
    // Called once, on the signalling thread (or here when already signalled).
    void on_signal(std::function<void()> fn);

private:
    mutable std::mutex mu_;
    bool signalled_ = false;
    std::vector<std::function<void()>> listeners_;
};

// ------------------------------------------------------------- job records

// A real run acts and can be undone; a shadow run only records what the
// rule would have done.
enum class RunMode { Acting, Shadow };

// A manual run handed to the run dispatcher.
// What a manual run does with the rule's switch when it ends.
enum class AfterRun { Leave, SwitchOn };

struct RunCommand {
    protocol::Rule rule;
    std::string run_id;
    std::shared_ptr<std::atomic<bool>> cancel;
    AfterRun after = AfterRun::Leave;
};

// ------------------------------------------------------- free operations

// The (path, trigger) pairs one watcher notice becomes.
std::vector<FileEvent> map_watch_event(const WatchEvent& event);
// Whether the watcher drops a change of this path before it is queued: our
// own temporaries, and names the ignore patterns match that are neither a
// download's partial file nor a tag sidecar (both still tell the processor
// something).
bool dropped_at_watch(const fs::path& p, const Guarded<GlobSet, std::shared_mutex>& ignore_set);

// The folders a rule watches, as every walk and the live watch take them: a
// relative one lies below the home folder, as an action's folder does, never
// below the working folder; blank ones, and relative ones with no home known,
// are none.
std::vector<fs::path> watched_folders(const protocol::Rule& rule);

bool rule_targets_dirs(const protocol::ConditionNode& node);
// Whether the window admits the given local time (weekday from `local`).
bool window_admits(const protocol::TimeWindow& window, const std::tm& local);

bool rule_uses_seq(const protocol::Rule& rule);
std::vector<std::string> rule_tags(const protocol::Rule& rule);
std::string run_key(const protocol::Rule& rule, const FileContext& ctx);
protocol::HistoryEntry build_history_entry(const protocol::Rule& rule, std::string file, std::string batch_id,
                                           std::int64_t at_unix, protocol::RunStatus status,
                                           std::optional<std::string> error, RunMode mode,
                                           std::vector<protocol::ActionRecord> records);

// The folders a rule's file operations may lie in: the trash, its watched
// folders and the fixed leading folders of its actions' destinations.
std::vector<fs::path> rule_folders(const protocol::Rule& rule, const fs::path& trash_dir);

// The enabled rules of `after` that watch anew compared with `before`: new,
// switched on, or watching other folders or for other triggers. Files that
// arrived before that are not theirs to take.
std::vector<std::string> rules_watching_anew(const std::vector<protocol::Rule>& before,
                                             const std::vector<protocol::Rule>& after);
// Whether a file that arrived at `arrived_ns` may be given to the rule, by
// since when each rule watches (a rule not listed watched all along).
bool admits_arrival(const std::map<std::string, std::int64_t>& rule_from, const std::string& rule_id,
                    std::int64_t arrived_ns);
// How far a file's time stamps may lag the clock rules are timed by.
std::int64_t file_stamp_lag_ns();

// Whether the settings file a start found (paused or not, with its
// pauses) holds an earlier state than the pause or resume asked at
// `asked_at_ns`, which it could not take: true when it says the other state
// and nothing in it is as late as that ask.
bool came_back_otherwise(bool paused, const std::vector<config::PauseSpan>& pauses, bool asked_paused,
                         std::int64_t asked_at_ns);

// Bytes below a path, links never followed.
std::uint64_t dir_size(const fs::path& p);

// Trash upkeep on a folder, with the present time given.
struct TrashEntry {
    fs::path path;
    std::uint64_t bytes = 0;
    std::int64_t at_unix = 0;
};
// The entries directly inside the folder, in listing order; none when it
// cannot be listed. An entry's time is when it entered the trash: the later
// of its modification and status-change times.
std::vector<TrashEntry> list_trash_entries(const fs::path& trash_dir);
void prune_trash_dir(const fs::path& trash_dir, const protocol::TrashConfig& limits, std::int64_t now_unix);
// Removes every entry of the folder, going on past what cannot be removed:
// for each entry that stayed, "{name} stayed in the trash: {cause}".
std::vector<std::string> empty_trash_dir(const fs::path& trash_dir);

// ------------------------------------------------------------------ engine

class Engine : public std::enable_shared_from_this<Engine> {
public:
    using Result = std::expected<std::shared_ptr<Engine>, std::string>;

    // The per-user data directory.
    static Result create(EventSender events);
    static Result with_data_dir(fs::path data_dir, EventSender events);

    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;
    ~Engine();

    // Installs the queues, watches the folders and spawns the background
    // tasks on `io`. Rule work of the event processor and the settle watch runs on
    // `blocking` when given, so the socket's threads never wait on actions.
    static void start(const std::shared_ptr<Engine>& self, asio::any_io_executor io,
                      std::optional<asio::any_io_executor> blocking = std::nullopt);

    void emit(protocol::Event event) const;
    protocol::DaemonStatus status() const;

    // Requests of the local socket. Never fails: failures are Error responses.
    // The answer of each request kind is in requests.cpp. `connection`
    // names the connection that asked (0: none that lasts).
    protocol::Response handle(const protocol::Request& request, std::uint64_t connection = 0);

    // Writes the statistics summaries the history holds back (after a batch
    // of runs, and before the process ends).
    void write_held_summaries();
    // The process is ending: writes what the history holds back, folds its
    // write-ahead log into `history.sqlite` (waiting a little for another
    // program's reading), so that the file alone holds every row (a user's
    // copy of it, a backup of the data folder), and closes it when no run
    // is under way, which removes the log.
    void end_history();

    // The process is ending: no rule run or undo starts from now on, and a
    // copy under way stops at its next chunk (its source stays, its
    // temporary goes).
    void begin_stop();
    bool stopping() const { return stopping_.load(); }
    // Takes a started engine out of service for good, from any thread: no
    // rule run or undo starts from now on (one under way finishes), its
    // folders are no longer watched (the watchers' descriptors and threads
    // are gone when this returns), the file events, manual runs and waiting
    // files not yet handled are dropped, and its background tasks end on
    // their runtime as soon as it runs them, letting go of the engine. Later
    // calls do nothing.
    void stop();
    bool stopped() const { return stopped_.load(); }
    // Waits until no rule run or undo is under way, up to `limit`; true
    // when none is. Then every history row handed in is committed.
    bool wait_idle(std::chrono::milliseconds limit);

    // Settles what a process killed half-way left open in the operation
    // journal: half-done moves finished or rolled back, missing history rows
    // written, half-done undos completed or released for another try. Done
    // by start() before any rule runs. Gives the start of the process that
    // left it when that process did not end cleanly.
    std::optional<std::int64_t> recover_interrupted();
    // The same, or why nothing could be settled: the journal is there but
    // cannot be read (rules hold until it can; it is left as it is).
    std::expected<std::optional<std::int64_t>, std::string> settle_journal();
    // Writes the rows the recovery could not write (a full disk); they stay
    // in the journal until they are. Fails with the first that cannot be.
    store::Result<void> write_owed_rows();
    // After a process that did not end cleanly (it began at `since_ns`):
    // the files in the folders of event-started rules that arrived (made
    // after that start) or changed (status changed after it) are handed to
    // the event road as created or modified; processed marks keep any that
    // was handled from being handled twice.
    void pick_up_arrivals(std::int64_t since_ns);
    // The process ends in order: the folders are no longer watched, and the
    // journal notes a clean end when no run is under way, every file taken
    // in was handled (none waits in the backlog, in the processor's hands
    // or to settle, none was turned away because the process was ending)
    // and no file an earlier process owed a turn still waits for it, so
    // that the next start looks again only after an end that left
    // something.
    void end_session();
    // Whether files an earlier process left owed still wait for their turn.
    bool owing() const;
    // The rules watch anew from `at_ns` (they were made or switched on):
    // remembered, and noted in the journal for a start after a kill.
    void note_rules_from(const std::vector<std::string>& ids, std::int64_t at_ns);

    // Folder watching and ignore rules.
    void reconcile_watch();
    bool ignored(const fs::path& path) const;

    // The road of a file event.
    // `found_in`: the folder the file was found in, where it is acted on
    // only (none: wherever its path leads).
    bool admit_rule_candidate(const protocol::Rule& rule, const fs::path& path, ProcessedFiles processed,
                              const std::string& batch_id, std::optional<base::FileId> found_in = std::nullopt);
    void process_rule_candidate(const protocol::Rule& rule, const fs::path& path, ProcessedFiles processed,
                                const std::string& batch_id, std::optional<base::FileId> found_in = std::nullopt);
    void process_event(const fs::path& path, protocol::TriggerKind kind);
    // How many pieces of work `files` independent files are handled in.
    static std::size_t pieces_for(std::size_t files);
    // What the events handled together share: the rules as they stood when
    // the handling began, and the real paths of the folders met, each
    // resolved once rather than once an event.
    struct EventShare {
        std::vector<protocol::Rule> rules;
        std::unordered_map<std::string, std::optional<fs::path>> real;
        const std::optional<fs::path>& real_path(const fs::path& folder);
    };
    EventShare event_share() const { return EventShare{rules(), {}}; }
    // Whether known facts still stand for the file on disk: as read by its
    // settle check (Fresh), or as an earlier trigger of the same file was
    // handled with (Earlier), when a run may have moved or changed it since.
    enum class KnownFacts { Fresh, Earlier };
    // The same with the file's facts already read (by its settle check), and
    // what it shares with the events handled with it.
    void process_event(const fs::path& path, protocol::TriggerKind kind, const FileContext* known,
                       EventShare* share = nullptr, KnownFacts facts = KnownFacts::Fresh);
    bool in_window(const protocol::Rule& rule) const;
    std::optional<protocol::Rule> find_rule(std::string_view id) const;
    // Never throws: a failure nobody foresaw (out of memory, a library's
    // exception) is logged and recorded as the run's error.
    bool try_run(const protocol::Rule& rule, const FileContext& ctx, ProcessedFiles processed,
                 const std::string& batch_id);

    // System triggers and scans; whole-folder mode unless single_file.
    enum class FireMode { WholeFolder, SingleFile };
    void fire_system(const std::vector<protocol::SystemTrigger>& triggers, std::optional<fs::path> path, FireMode mode);

    // Trash upkeep.
    std::vector<protocol::TrashItem> trash_list() const;
    protocol::TrashStats trash_stats() const;
    // Everything that can be removed goes; what stayed is the failure,
    // each entry named with why.
    std::expected<void, std::string> empty_trash() const;
    void prune_trash() const;

    // ---- Rule list edits and settings saving, undo, backups, suggestions
    // and tagged files (edits.cpp, undo_requests.cpp, suggestions.cpp).
    // Each change fails with "failed to save settings: {}", and is taken
    // back, when the settings file cannot be written.
    std::expected<void, std::string> create_rule(protocol::Rule rule);
    std::expected<void, std::string> install_gallery_rule(const std::string& gallery_id, protocol::Rule rule);
    std::expected<void, std::string> update_rule(protocol::Rule rule);
    std::expected<void, std::string> delete_rule(const std::string& id);
    std::expected<void, std::string> set_rule_enabled(const std::string& id, bool enabled);
    std::expected<void, std::string> reorder_rules(const std::vector<std::string>& ids);
    std::expected<void, std::string> set_paused(bool paused);
    std::expected<void, std::string> set_ignore_globs(std::vector<std::string> globs);
    // Fails, leaving the old limits in place, when they cannot be saved.
    std::expected<void, std::string> set_trash_config(protocol::TrashConfig config);
    // Logs once per rule identifier that a Run action hands a file's name or
    // path to a shell script, where the name would run as a command.
    void warn_shell_tokens(const protocol::Rule& rule);
    // Saves, rebuilds the watches, announces the new list.
    void after_rules_changed();
    // Writes the settings file from the current state; failures are logged.
    void persist();
    // An undo that was refused or fell short: the text for the log and the
    // command line, and (where files were concerned) what it did and what
    // it could not, for the page to say in the user's words.
    struct UndoShortfall {
        std::string message;
        std::optional<protocol::response::UndoReport> report;
        // Nothing of the run can be put back, as seen before anything was
        // touched: the run is left as it is, not undone.
        bool nothing_back = false;
        // Refused with nothing touched because the history cannot be
        // written now: why it cannot.
        std::optional<std::string> refused = std::nullopt;
    };
    // Fails also when a part of the run could never be put back: the rest
    // was, and the run is undone with what stayed remembered beside it. A
    // run of which nothing can come back is not undone; what stayed is
    // remembered all the same.
    std::expected<void, UndoShortfall> undo(const std::string& run_id);
    std::expected<void, UndoShortfall> undo_batch(const std::string& batch_id);
    // The number of runs undone; fails, naming the count and the runs that
    // could not be undone, when any could not.
    std::expected<std::uint64_t, UndoShortfall> undo_since(std::int64_t since_unix);
    std::expected<fs::path, std::string> backup_data(std::string_view label);
    std::vector<protocol::Suggestion> analyze_patterns() const;
    std::vector<protocol::TaggedFile> list_tagged_files();

    // ---- Scheduler and system triggers, manual runs, previews, pollers
    // (scheduler.cpp, manual_runs.cpp, dry_runs.cpp, trigger_wiring.cpp; the free
    // parts are in run_tasks.hpp).
    // One rule over its watched folders and the extra paths.
    void scan_rule(const protocol::Rule& rule, const std::vector<fs::path>& extra_paths, ProcessedFiles processed);
    // One scheduler tick (`tick` counts from 1) at the given instants.
    void scheduler_tick(std::uint64_t tick, std::chrono::steady_clock::time_point now, const std::tm& local);
    struct RunProgressDesc {
        std::string run_id;
        const std::atomic<bool>* cancel = nullptr;
    };
    struct EntriesOutcome {
        std::uint64_t applied = 0;
        bool cancelled = false;
    };
    // `found_in`: the folder each entry was listed in, entry for entry (an
    // entry without one, or a list left empty, is taken as it is found).
    EntriesOutcome process_entries(const protocol::Rule& rule, std::vector<fs::path> entries, ProcessedFiles processed,
                                   const std::string& batch_id, const RunProgressDesc* progress,
                                   std::vector<base::FileId> found_in = {});
    // A manual run; its outcome is the RunFinished event.
    void run_manual(const protocol::Rule& rule, const std::string& run_id, std::shared_ptr<std::atomic<bool>> cancel,
                    AfterRun after = AfterRun::Leave);
    protocol::Response run_rule_now(std::string_view id, AfterRun after = AfterRun::Leave);
    // The end of a manual run, however it ends: its flag and hold go, the
    // rule is switched on when asked (and the user did not switch it
    // meanwhile), and RunFinished is announced.
    void finish_run(const std::string& run_id, const std::string& rule_id, AfterRun after, std::uint64_t applied,
                    bool cancelled);

    // ---- Holds (holds.cpp; rule_holds.hpp): a rule held back from what
    // acts by itself while the user looks at it or runs it by hand, in this
    // process only. A hold needs a connection that lasts (`connection` 0 is
    // refused): it ends with that connection.
    std::expected<void, std::string> hold_rule(const std::string& id, std::uint64_t connection);
    void release_rule(const std::string& id, std::uint64_t connection);
    void connection_closed(std::uint64_t connection);
    // The user's own switch: final. It ends every hold of the rule, and
    // switched off, the rule's manual runs stop (at the next file).
    std::expected<void, std::string> switch_rule(const std::string& id, bool enabled);
    bool rule_held(const std::string& id) const { return holds_.held(id); }
    protocol::Plan dry_run(const protocol::Rule& rule) const;
    std::vector<protocol::MatchCheck> check_matches(const protocol::Rule& rule,
                                                    const std::vector<std::string>& paths) const;
    // The planning chain for one file; no captures when `captures` is null.
    std::vector<protocol::PlanStep> plan_file(const protocol::Rule& rule, const fs::path& file,
                                              const CaptureMap* captures) const;
    protocol::Plan trace_rule(const protocol::Rule& rule, const std::string& sample) const;
    // Whether the engine is not paused and an enabled rule lists the trigger.
    bool wants_system_trigger(protocol::SystemTrigger trigger) const;
    // Rung when the rules or the pause change what the pollers are wanted
    // for: a poller no rule wants sleeps on it instead of ticking.
    const std::shared_ptr<WakeBell>& trigger_demand() const { return trigger_demand_; }
    void triggers_changed();
    // How many scheduler ticks of `period` from `now` until a rule woken by
    // time may come due (at least 1; UINT64_MAX when none can: none is
    // scheduled, or the engine is paused and its resume wakes the
    // scheduler).
    std::uint64_t ticks_until_due(std::chrono::steady_clock::time_point now, const std::tm& local,
                                  std::chrono::milliseconds period) const;
    void keep_screenshot_watcher(std::unique_ptr<RecursiveWatcher> watcher);
    // Where synchronous rule work of a task goes: the blocking pool if any.
    asio::any_io_executor work_executor() const;
    // The run dispatcher, the scheduler and the pollers; the end of start().
    static void start_runs(const std::shared_ptr<Engine>& self, asio::any_io_executor io);

    // Read access for tests and the run mode.
    const fs::path& data_dir() const { return data_dir_; }
    const fs::path& trash_dir() const { return trash_dir_; }
    LeftVerdicts& left_verdicts() { return *left_verdicts_; }
    Notification& shutdown() { return shutdown_; }
    bool paused() const { return paused_.load(); }
    // Whether rules are held because a run's way back cannot be kept (the
    // history or the operation journal cannot be written).
    bool history_blocked() const { return recorder_.holding(); }
    bool trash_is_default() const { return trash_is_default_.load(); }
    protocol::TrashConfig trash_config() const;
    std::vector<protocol::Rule> rules() const;

    // How long a file must be left alone before it is taken.
    std::chrono::milliseconds quiet_period() const { return settle_->times().quiet; }
    // Stores the number of folders the installed watcher watches now.
    void refresh_watch_count();
    // Holds a run key in flight, as a run in progress would.
    bool claim_in_flight(const std::string& key);
    void release_in_flight(const std::string& key);

private:
    Engine(fs::path data_dir, EventSender events, StartingStore store);
    HistoryRecorder::Hooks recorder_hooks();

    // The engine's tests steer it directly through these, by way of the one
    // test-access struct (engine/tests/engine_test_util.hpp).
    friend struct EngineTestAccess;
    void set_rules_for_test(std::vector<protocol::Rule> rules);
    void set_paused_for_test(bool paused) {
        paused_.store(paused);
        triggers_changed();
    }
    // Called between building the settings record and writing it, so a test
    // can hold a save there while another edit comes in.
    void set_before_save_for_test(std::function<void()> hook) { before_save_for_test_ = std::move(hook); }
    std::size_t in_flight_count() const;
    // Makes the folder watcher act as on a lost kernel queue (a rescan).
    void simulate_watch_overflow();
    // The quiet period of files seen written in slices scales with it.
    void set_quiet_period_for_test(std::chrono::milliseconds quiet) {
        settle_->times().quiet = quiet;
        settle_->times().sliced_quiet = quiet * 10;
    }
    void set_give_up_for_test(std::chrono::milliseconds after) { settle_->times().give_up_after = after; }
    void set_writer_poll_for_test(std::chrono::milliseconds least, std::chrono::milliseconds most) {
        settle_->times().writer_poll = least;
        settle_->times().writer_poll_most = most;
    }
    void set_sibling_stale_for_test(std::chrono::milliseconds stale) { settle_->times().sibling_stale = stale; }
    std::size_t waiting_count() const { return settle_->size(); }
    std::uint64_t settle_wakeups() const { return settle_->wakeups(); }

    // The answers to the socket's requests, one per kind (requests.cpp).
    friend struct RequestAnswers;

    // Runs synchronous rule work on the blocking pool when there is one.
    asio::awaitable<void> run_blocking(std::function<void()> work);
    // Runs `count` pieces of work side by side on the blocking pool, the
    // piece numbered i as work(i), and returns once every piece is done.
    asio::awaitable<void> run_spread(std::size_t count, std::function<void(std::size_t)> work);
    // The same from a thread that may wait: this thread takes pieces too,
    // and waits only for pieces other threads have begun, so it never waits
    // on a pool that is busy waiting itself.
    void spread_here(std::size_t count, const std::function<void(std::size_t)>& work);

    friend asio::awaitable<void> run_processor(std::shared_ptr<Engine> self, std::shared_ptr<EventBacklog> rx);
    friend asio::awaitable<void> handle_event_batch(std::shared_ptr<Engine> self, asio::steady_timer& timer,
                                                    std::vector<FileEvent> batch,
                                                    std::chrono::steady_clock::time_point since);

    // The files no rule may act on yet, and the task that looks at them.
    const std::shared_ptr<SettleWatch> settle_ = std::make_shared<SettleWatch>();
    // What the settle watch asks of the engine: the looks, the handling of
    // the files it lets go, and the folder moves it follows files through.
    SettleWatch::Hooks settle_hooks();
    static asio::awaitable<std::optional<std::vector<readiness::SettleState>>> settle_look(
        std::weak_ptr<Engine> weak, std::vector<readiness::LookAt> files, std::chrono::system_clock::time_point now);
    static asio::awaitable<void> settle_handle(std::weak_ptr<Engine> weak,
                                               std::shared_ptr<SettleWatch::Released> released);
    // When the last process began, if it did not end cleanly: set by the
    // recovery at the start, taken once the folders are watched.
    Guarded<std::optional<std::int64_t>> unclean_since_;
    const fs::path data_dir_;
    const fs::path trash_dir_;
    Guarded<std::vector<protocol::Rule>, std::shared_mutex> rules_;
    // History recording: the store, the writer, the processed readers, the
    // operation journal and the hold. Its writer is stopped first thing in
    // the destructor, while everything its hooks use is still there.
    HistoryRecorder recorder_;
    Guarded<store::Store, StoreMutex>& store_ = recorder_.store();
    Guarded<std::unique_ptr<RecursiveWatcher>> watcher_;
    Guarded<std::unique_ptr<RecursiveWatcher>> screenshot_watcher_;
    // Looks at the journal whenever an entry of its name in the data folder
    // comes or goes: one put back while the engine sits idle is noticed
    // then, not when the next file comes.
    Guarded<std::unique_ptr<action::NameWatch>> journal_watch_;
    Guarded<std::shared_ptr<EventBacklog>> event_tx_;
    // Shared with the watcher's callback, which filters by it without
    // keeping the engine.
    const std::shared_ptr<Guarded<GlobSet, std::shared_mutex>> ignore_set_ =
        std::make_shared<Guarded<GlobSet, std::shared_mutex>>();
    Guarded<std::vector<std::string>, std::shared_mutex> ignore_globs_;
    const EventSender events_;
    Guarded<std::map<std::string, std::chrono::steady_clock::time_point>> last_interval_run_;
    Guarded<std::map<std::string, std::int64_t>> last_daily_run_;  // local date as days since the epoch
    Guarded<std::unordered_set<std::string>> in_flight_;
    // Run keys of file versions whose run failed, newest last: events for
    // the same version do not try again (a full disk would otherwise give
    // one failed run per write notice). Bounded; oldest forgotten first.
    struct FailedRuns {
        std::unordered_set<std::string> keys;
        std::deque<std::string> order;
    };
    Guarded<FailedRuns> failed_;
    // Files an undo put back, as they were put back (size and modification
    // time by identity): no rule takes such a file on its own again until it
    // changes. Bounded; oldest forgotten first.
    struct PutBack {
        std::map<base::FileId, std::pair<std::uint64_t, std::int64_t>> files;
        std::deque<base::FileId> order;
    };
    Guarded<PutBack> put_back_;
    // Renames the watcher saw with both names, newest last, for a while:
    // where a file whose folder was moving has gone.
    struct Move {
        fs::path from;
        fs::path to;
        std::chrono::system_clock::time_point at;
    };
    Guarded<std::deque<Move>> moves_;
    void note_move(const fs::path& from, const fs::path& to);
    // Where p is now by the renames seen since `since` (none: no rename
    // covers it), and when the last of them happened.
    std::optional<std::pair<fs::path, std::chrono::system_clock::time_point>> follow_moves(
        fs::path p, std::chrono::system_clock::time_point since) const;
    void remember_put_back(const std::vector<protocol::ActionRecord>& records, bool before);
    bool was_put_back(const FileContext& ctx);
    void remember_failure(const std::string& key);
    bool failed_before(const std::string& key) const;
    Guarded<std::shared_ptr<WorkQueue<RunCommand>>> run_tx_;
    using CancelFlags = std::unordered_map<std::string, std::shared_ptr<std::atomic<bool>>>;
    Guarded<CancelFlags> cancels_;
    RuleHolds holds_;
    // Whether a held rule keeps `p` from itself (a holder other than
    // `except` holds it): the file is then owed its turn, by name while
    // not too many are, for when no rule is held.
    bool held_back(const protocol::Rule& rule, const fs::path& p, protocol::TriggerKind kind,
                   std::string_view except = {});
    // `freed` rules are held no more: what they let pass gets its turn.
    void holds_ended(std::size_t freed);
    Notification shutdown_;

    const std::chrono::steady_clock::time_point started_;
    std::atomic<std::uint64_t> watchers_active_{0};
    Guarded<protocol::TrashConfig, std::shared_mutex> trash_;
    std::atomic<bool> paused_{false};
    std::atomic<bool> trash_is_default_{false};
    const std::shared_ptr<WakeBell> trigger_demand_;

    // ---- Rule list edits and settings saving (edits.cpp, undo_requests.cpp).
    // Held by every settings change from its change in memory until the
    // file holds it, so saves never overlap and the newest state is the one
    // left on disk. Taken before `rules`, `ignore_globs` and `trash`.
    std::mutex settings_mu_;
    std::function<void()> before_save_for_test_;
    // Whether a failed save is said in the log (the retries of a save owed
    // say only that it went through).
    enum class SaveLog { Warn, Quiet };
    std::expected<void, std::string> save_settings_locked(SaveLog said = SaveLog::Warn);
    // A pause or resume stands that the settings file could not take yet
    // (a full disk): saved as soon as it can be, by any later save, by the
    // retry below on its schedule, when rules act again after a hold, and
    // at the end, so that the next start comes back in the state the user
    // last set.
    std::atomic<bool> settings_owed_{false};
    std::atomic<bool> settings_retrying_{false};
    // Saves now what is owed; true when nothing is owed any more.
    bool save_owed_settings();
    // Has the retry task try every kSettingsRetryEvery while a save is owed.
    void retry_owed_settings();
    friend asio::awaitable<void> run_settings_retry(std::weak_ptr<Engine> weak);
    // The pauses the settings file keeps for a later start: the one under
    // way, and those that ended after `pauses_kept_from_ns_`, the earliest
    // moment a start after a kill of this process may take files in from
    // (this process's start, or the last one's when it owes from then).
    std::optional<std::vector<config::PauseSpan>> pauses_to_keep() const;
    // The pauses the settings file held at the start, as it held them.
    std::vector<config::PauseSpan> start_pauses_;
    // The rules came back otherwise than the user last set them (the
    // settings file could not take it): 1 paused, 0 running was asked;
    // -1 when not so, or once the user set it again.
    std::atomic<int> last_asked_paused_{-1};
    std::atomic<std::int64_t> pauses_kept_from_ns_{std::numeric_limits<std::int64_t>::min()};
    // When this process began, by the wall clock.
    std::int64_t started_at_ns_ = 0;
    // With `settings_mu_` held: appends a rule (refusing an identifier in
    // use), or changes the list, and saves; taken back when the save fails.
    std::expected<void, std::string> add_rule_locked(protocol::Rule& rule);
    std::expected<void, std::string> edit_rules_locked(const std::function<void(std::vector<protocol::Rule>&)>& edit);
    // Undoes the runs in order; the count undone and the failures, one text
    // per run that could not be undone.
    struct UndoRunsOutcome {
        std::uint64_t count = 0;
        std::vector<std::string> failures;
        // What the page is told; the first few hundred.
        std::vector<protocol::response::UndoSnag> snags;
        // The walk was refused before anything moved: the history cannot
        // be written now (why).
        std::optional<std::string> refused = std::nullopt;
    };
    // How an undo treats a run of which nothing can be put back: one asked
    // for by itself is tried and tells so; an undo of many runs leaves it
    // as it is, neither undone nor failed.
    enum class NothingBack { Tell, Leave };
    std::expected<void, UndoShortfall> undo_run(const std::string& run_id, NothingBack nothing_back);
    // Why nothing may move for an undo now: rules are held, or a history
    // row cannot be written (which holds rules from then on).
    std::optional<std::string> history_unwritable();
    UndoRunsOutcome undo_runs(const std::vector<std::string>& run_ids, const std::string& context);

    // Set by start(); immutable afterwards.
    std::optional<asio::any_io_executor> io_;
    std::optional<asio::any_io_executor> blocking_;

    // Hands a run's row to the recorder, which commits it, then logs the run
    // and announces it (Acted), on its writer's thread.
    // `produced_keys`: run keys of what the run left behind (a renamed,
    // moved or copied file), marked processed for the same rule so that a
    // rule never runs again on its own output.
    void record_run(protocol::HistoryEntry entry, std::uint64_t bytes, std::optional<std::string> processed_key,
                    std::vector<std::string> produced_keys = {}) {
        recorder_.record({std::move(entry), bytes, std::move(processed_key), std::move(produced_keys)});
    }
    bool is_processed(const std::string& key) { return recorder_.is_processed(key); }
    // Set when the process is told to end.
    std::atomic<bool> stopping_{false};
    // Set by stop(); from then on no watcher is installed.
    std::atomic<bool> stopped_{false};
    // Work taken in and not done: dropped by stop(), turned away because
    // the process is ending, or failed as a whole. The session did not end
    // with nothing left, and the next start takes its files in again.
    std::atomic<bool> turned_away_{false};
    // Lets go of the files waiting to settle, so that the settle watch ends.
    void drop_waiting();
    // Rule runs and undos under way.
    std::atomic<int> busy_{0};
    // Runs being undone now: one undo of a run at a time. The run is marked
    // undone in the history only once its files are back.
    Guarded<std::set<std::string>> undoing_;
    // Rules already warned about for a file's name in a shell script.
    Guarded<std::set<std::string>> shell_warned_;
    // Whether this process marked `processed_key` processed (a file it
    // took, after the last process ended).
    bool handled_since_start(const std::string& processed_key);
    // False when what it left cannot all be decoded. A row that cannot be
    // written is added to `owed` (the first failure to `failure`).
    bool recover_run(action::op_journal::Pending& p, std::vector<action::op_journal::record::RowReady>& owed,
                     std::optional<store::Error>& failure);
    // Writes a row the last process left with its processed marks: true
    // when written now, false when it was there already.
    store::Result<bool> write_recovered(const action::op_journal::record::RowReady& row);
    // Rows of the last process's runs still to be written.
    Guarded<std::vector<action::op_journal::record::RowReady>> rows_owed_;
    // What the journal was settled to carry over, and whether it was settled
    // before (the recorder's hold, which settles, runs one step at a time).
    action::op_journal::Carry carried_;
    bool settled_once_ = false;
    // What this session still owes, and its notes in the journal.
    const std::shared_ptr<OwedFiles> owed_ = std::make_shared<OwedFiles>();
    // Looks at what is owed and notes it in the journal when it is due
    // (at the end whatever the time); whether to look again soon.
    bool note_owed_running(bool at_end = false);
    friend asio::awaitable<void> run_owed_notes(std::weak_ptr<Engine> weak, std::shared_ptr<OwedFiles> owed);
    // When the pause began (0: not paused since the start): files heard of
    // before are owed their turn when it ends.
    std::atomic<std::int64_t> paused_since_ns_{0};
    // Owes `p` its turn when it was there before the pause began; true when
    // it does.
    bool owe_past_pause(const fs::path& p, protocol::TriggerKind kind);
    // The last pauses that ended, each when it began and ended: a file
    // changed within one was first heard of while paused, and is dropped
    // even when its event reaches rule selection after the resume (it may
    // have waited to settle meanwhile).
    struct PauseSpan {
        std::int64_t began_ns = 0;
        std::int64_t ended_ns = 0;
    };
    Guarded<std::deque<PauseSpan>> pause_spans_;
    // Kept for the events still on their way that were heard while paused,
    // and for what a start after a kill takes in: every one, since a start
    // takes in from the last process's start however many pauses it had.
    // Beyond kPauseSpansMost the two oldest are joined into one (a start
    // then leaves alone a file changed between them, never takes one a
    // pause dropped), so the settings file stays small.
    static constexpr std::size_t kPauseSpansMost = 256;
    static void keep_pause_spans(std::deque<PauseSpan>& spans);
    // The pauses a settings file keeps: the one under way (when `paused`)
    // is taken up, the others remembered as those this process had.
    void take_up_pauses(const std::vector<config::PauseSpan>& spans, bool paused);
    bool changed_while_paused(const fs::path& p, protocol::TriggerKind kind) const;
    // Hands the files owed for `why` to the event road again.
    void give_turns(OwedFiles::Reason why);

public:
    // A rule edit may send files waiting for room elsewhere: each that no
    // rule's folder leads to where it waited any more has one more try;
    // the others only where there is room for them now.
    void room_rules_changed();

private:
    // Hands the files owed for want of room to the event road again, each
    // once there is room for it, while rules act; every kNoRoomTurnEvery
    // while any is owed, by a task of its own.
    void give_room_turns();
    friend asio::awaitable<void> run_room_turns(std::weak_ptr<Engine> weak, std::shared_ptr<OwedFiles> owed);
    // The files waiting for room, by folder, as the status says it.
    std::vector<protocol::RoomWait> room_waits() const;
    // The journal was replaced under the engine: rules hold until what is
    // there is read and settled. True when it was.
    bool journal_replaced();
    // Since when each rule made or switched on lately watches.
    Guarded<std::map<std::string, std::int64_t>> rule_from_;
    bool rule_admits_arrival(const std::string& rule_id, std::int64_t arrived_ns) const;
    // `p` had its turn (unless the process is ending or rules are held).
    void owed_handled(const fs::path& p, std::uint64_t since = UINT64_MAX,
                      std::optional<protocol::TriggerKind> kind = std::nullopt);
    // Marks an owed file's turn as had however process_event leaves.
    struct OwedTurn {
        Engine& engine;
        const fs::path& path;
        protocol::TriggerKind kind;
        // Owed again during the turn (its run found no room): still owed.
        std::uint64_t since;
        OwedTurn(Engine& e, const fs::path& p, protocol::TriggerKind k)
            : engine(e), path(p), kind(k), since(e.owed_->owes()) {}
        OwedTurn(const OwedTurn&) = delete;
        OwedTurn& operator=(const OwedTurn&) = delete;
        ~OwedTurn() { engine.owed_handled(path, since, kind); }
    };
    // An undo settled at the start whose end (its run marked undone, or
    // given back with what is left) could not be written yet: carried in
    // the journal like a row until it is.
    struct OwedUndo {
        action::op_journal::Pending pending;
        protocol::HistoryEntry entry;
        // What is left to undo; none: every file is back (marked undone).
        std::optional<std::vector<protocol::ActionRecord>> left;
        // What the undo left where it was, remembered with the run.
        std::vector<protocol::UndoSnag> stayed;
        // The files it judged afresh (files_judged): their earlier notes go.
        std::vector<std::string> rejudged = {};
    };
    // An undo `p` left: completed or given back. One whose end cannot be
    // written is added to `owed` (the first failure to `failure`).
    void recover_undo(action::op_journal::Pending& p, std::vector<OwedUndo>& owed,
                      std::optional<store::Error>& failure);
    // Writes the end of an undo settled at the start.
    store::Result<void> write_undo_end(const OwedUndo& undo);
    Guarded<std::vector<OwedUndo>> undos_owed_;
    // The last verdicts on what earlier undos left, for the history listing.
    std::unique_ptr<LeftVerdicts> left_verdicts_ = std::make_unique<LeftVerdicts>();
    // Calls the recorder's retry whenever it is due while rules are held;
    // ends once they act again.
    friend asio::awaitable<void> run_history_probe(std::shared_ptr<Engine> self);
    bool try_run_unguarded(const protocol::Rule& rule, const FileContext& ctx, ProcessedFiles processed,
                           const std::string& batch_id);
};

// Test seam: called with the current path before each action of a real run
// executes. A hook that throws stands for any failure nobody foresaw inside
// an action (an image library's exception, running out of memory).
namespace run_seam {
using Hook = std::function<void(const fs::path&)>;
void set_hook(Hook hook);
}  // namespace run_seam

// Test seam: asked before the start-up repair writes a history row; an
// error it gives stands for the write failing (a full disk).
namespace recovery_seam {
using Hook = std::function<std::optional<store::Error>(const protocol::HistoryEntry&)>;
void set_hook(Hook hook);
}  // namespace recovery_seam

asio::awaitable<void> run_processor(std::shared_ptr<Engine> self, std::shared_ptr<EventBacklog> rx);
// One batch of the processor: the pause for fresh files (counted from
// `since`, when its first event came), the settle wait, then each pair in
// arrival order.
asio::awaitable<void> handle_event_batch(std::shared_ptr<Engine> self, asio::steady_timer& timer,
                                         std::vector<FileEvent> batch, std::chrono::steady_clock::time_point since);

// Which of the files may be taken at `now`: gone (later steps deal with
// it), or left alone for the quiet period with no writer holding it and no
// live download beside it. One /proc pass for all of them.
std::vector<bool> settled_now(const std::vector<fs::path>& paths, std::chrono::system_clock::time_point now,
                              std::chrono::milliseconds quiet,
                              std::chrono::milliseconds sibling_stale = readiness::kSiblingStaleAfter);

}  // namespace quarrin::engine
