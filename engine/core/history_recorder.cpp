#include "engine/core/history_recorder.hpp"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/os_error.hpp"
#include "engine/fs/op_journal.hpp"

namespace quarrin::engine {

namespace fs = std::filesystem;

namespace {

// Rows committed together: one commit for many files. The journal holds
// every row until it is committed, so waiting loses none.
constexpr std::size_t kRowsPerCommit = 500;
// Beyond this many waiting rows a run waits for the writer to catch up.
constexpr std::size_t kMostRowsWaiting = 2000;
// How long a commit waits for more rows while they keep coming, and how
// long a pause in their coming ends the wait.
constexpr auto kGatherFor = std::chrono::milliseconds(20);
constexpr auto kGatherStep = std::chrono::milliseconds(1);

// What the desktop is told when rules begin to hold, and when they act again.
struct Notice {
    const char* held;
    const char* resumed;
};
constexpr Notice kStoreNotice{"History cannot be opened: the disk is full; rules are held until there is room",
                              "History can be written again; rules act again"};
constexpr Notice kHistoryNotice{"History cannot be written; rules are held until it can",
                                "History can be written again; rules act again"};
constexpr Notice kJournalNotice{"The operation journal cannot be written; rules are held until it can",
                                "The operation journal can be written again; rules act again"};
constexpr Notice kRoomNotice{"The disk the history is kept on is nearly full; rules are held until there is room",
                             "There is room for the history again; rules act again, a step at a time"};
constexpr Notice kJournalUnreadNotice{"The operation journal cannot be read; rules are held until it can",
                                      "The operation journal can be read again; rules act again"};

// Why history rows cannot be written, for the status and the log.
std::string history_write_failure(const store::Error& e) {
    if (e.cause == store::Cause::DiskFull) return "history cannot be written: the disk is full";
    return "history cannot be written: " + e.message;
}

}  // namespace

std::expected<StartingStore, std::string> open_history(const fs::path& data_dir) {
    const fs::path db = data_dir / store::kDatabaseFile;
    auto failure = [&](const store::Error& e) -> std::string {
        // A link, a FIFO or a folder in the place of one of its files.
        if (e.cause == store::Cause::NotAFile) return e.message;
        if (e.cause == store::Cause::DiskFull) {
            return fmt::format("history.sqlite cannot be opened: the disk is full: {}: {} — make room on it",
                               db.string(), e.message);
        }
        if (e.cause == store::Cause::Damaged) {
            return fmt::format("history.sqlite is damaged: {}: {} — move it aside to start a new history", db.string(),
                               e.message);
        }
        if (::access(db.c_str(), F_OK) == 0 && ::access(db.c_str(), W_OK) != 0) {
            const int err = errno;
            return fmt::format(
                "history.sqlite is read-only: {} cannot be written ({}) — make it writable, or move it "
                "aside to start a new history",
                db.string(), base::os_error_text(err));
        }
        if (::access(data_dir.c_str(), W_OK) != 0) {
            const int err = errno;
            return fmt::format(
                "history.sqlite cannot be kept in {}: the folder cannot be written ({}) — make it "
                "writable",
                data_dir.string(), base::os_error_text(err));
        }
        return fmt::format("history.sqlite cannot be opened: {}: {}", db.string(), e.message);
    };
    auto connected = store::Store::connect(data_dir);
    if (!connected) return std::unexpected(failure(connected.error()));
    StartingStore out{std::move(*connected), std::nullopt};
    if (auto set = out.store.set_up(); !set) {
        // A full disk passes: the program starts, holds rules and tries again.
        if (set.error().cause != store::Cause::DiskFull) return std::unexpected(failure(set.error()));
        log::error("engine", "{}", failure(set.error()));
        out.not_set_up = set.error();
    }
    return out;
}

HistoryRecorder::HistoryRecorder(fs::path data_dir, fs::path journal, StartingStore store, Hooks hooks, Clock clock)
    : data_dir_(std::move(data_dir)),
      journal_(std::move(journal)),
      hooks_(std::move(hooks)),
      clock_(std::move(clock)),
      store_(std::piecewise_construct, writer_, std::move(store.store)) {
    hold_.store_ready = !store.not_set_up;
    if (store.not_set_up) {
        // Held from the first moment: nothing may act before the start has
        // settled what the last process left.
        hold_.what = Blocker::Store;
        hold_.why = "history cannot be opened: the disk is full: " + store.not_set_up->message;
        holding_.store(true);
        note_room_failure(*store.not_set_up);
    }
}

HistoryRecorder::~HistoryRecorder() {
    stop();
}

void HistoryRecorder::stop() {
    if (stopped_.exchange(true)) return;
    writer_.stop();
    bool journal_open = false;
    {
        std::lock_guard lock(hold_mu_);
        journal_open = std::exchange(hold_.journal_open, false);
    }
    if (journal_open) action::op_journal::close(journal_);
}

void HistoryRecorder::close_readers() {
    readers_closed_.store(true);
    for (auto& reader : readers_) {
        std::lock_guard lock(reader.mu);
        reader.conn.reset();
    }
}

void HistoryRecorder::drain() {
    writer_.drain();
}

std::optional<std::string> HistoryRecorder::held_reason() const {
    std::lock_guard lock(hold_mu_);
    if (hold_.what == Blocker::None) return std::nullopt;
    return hold_.why;
}

// ----------------------------------------------------------------- the hold

HistoryRecorder::Outcome HistoryRecorder::bring_up() {
    bool store_ready = false, history_failing = false, recovered = false, journal_open = false;
    {
        std::lock_guard lock(hold_mu_);
        store_ready = hold_.store_ready;
        history_failing = hold_.history_failing;
        recovered = hold_.recovered;
        journal_open = hold_.journal_open;
    }
    if (!store_ready) {
        auto set = store_.lock()->set_up();
        if (!set) {
            note_room_failure(set.error());
            if (set.error().cause == store::Cause::DiskFull)
                return {Blocker::Store, "history cannot be opened: the disk is full: " + set.error().message};
            return {Blocker::Store, "history cannot be opened: " + set.error().message};
        }
        std::lock_guard lock(hold_mu_);
        hold_.store_ready = true;
    }
    // A journal put back while rules held (a folder stood in its place when
    // the leftovers were looked at) is read and settled before the journal
    // opens: never replaced unread.
    if (recovered && !journal_open && action::op_journal::unread_there(journal_)) {
        log::info("engine", "{} is there again; what it holds is settled before rules act", journal_.string());
        recovered = false;
        std::lock_guard lock(hold_mu_);
        hold_.recovered = false;
    }
    // The leftovers of the last process are settled only once their rows
    // can be written: the journal is emptied after them.
    if (history_failing || !recovered) {
        auto probe = store_.lock()->probe_history_write();
        if (!probe) {
            note_room_failure(probe.error());
            return {Blocker::History, history_write_failure(probe.error())};
        }
        std::lock_guard lock(hold_mu_);
        hold_.history_failing = false;
    }
    if (!recovered) {
        if (hooks_.recover) {
            if (auto why = hooks_.recover()) return {Blocker::JournalUnread, std::move(*why)};
        }
        std::lock_guard lock(hold_mu_);
        hold_.recovered = true;
    }
    if (!journal_open) {
        auto opened = action::op_journal::open(journal_);
        if (!opened) return {Blocker::Journal, "the operation journal cannot be written: " + opened.error()};
        std::lock_guard lock(hold_mu_);
        hold_.journal_open = true;
    }
    // Rows the last process left that could not be written: rules act
    // again once they are, as after any row that could not be written.
    if (hooks_.write_owed) {
        if (auto written = hooks_.write_owed(); !written) {
            note_room_failure(written.error());
            std::lock_guard lock(hold_mu_);
            hold_.history_failing = true;
            return {Blocker::History, history_write_failure(written.error())};
        }
    }
    // After a hold for want of room, rules act again only once there is
    // room for a step of runs, the log folded first so that the room it
    // took is given back: a write that merely goes through again would let
    // every file that waited in at once, fill the disk and hold once more.
    if (stepping_.load()) {
        (void)store_.lock()->fold_log(1, {});
        std::lock_guard room(room_mu_);
        auto look = look_at_room();
        if (look.runs == 0) {
            std::lock_guard lock(hold_mu_);
            hold_.room_short = true;
            return {Blocker::Room, std::move(look.why)};
        }
        runs_left_ = look.runs;
        if (look.at_ease) stepping_.store(false);
        std::lock_guard lock(hold_mu_);
        hold_.room_short = false;
    }
    return {};
}

// ------------------------------------------------------------------ room

void HistoryRecorder::note_room_failure(const store::Error& failure) {
    if (failure.cause != store::Cause::DiskFull) return;
    std::lock_guard room(room_mu_);
    stepping_.store(true);
    runs_left_ = 0;
}

std::uintmax_t HistoryRecorder::log_size() const {
    std::error_code ec;
    const auto size = fs::file_size(data_dir_ / (std::string(store::kDatabaseFile) + "-wal"), ec);
    return ec ? 0 : size;
}

HistoryRecorder::RoomLook HistoryRecorder::look_at_room() const {
    std::optional<std::uint64_t> free;
    if (hooks_.free_room) {
        free = hooks_.free_room();
    } else if (struct statvfs st{}; ::statvfs(data_dir_.c_str(), &st) == 0) {
        free = static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
    }
    // Not known: a write that fails for want of room holds rules still.
    if (!free) return {kRunsPerStep, false, {}};
    if (*free >= kRoomAtEase) return {kRunsPerStep, true, {}};
    const std::uint64_t kept = kRoomKept;
    const std::uint64_t spare = *free > kept ? *free - kept : 0;
    const std::size_t runs = static_cast<std::size_t>(std::min<std::uint64_t>(kRunsPerStep, spare / kRoomPerRun));
    if (runs > 0) return {runs, false, {}};
    return {0, false,
            fmt::format("the disk is nearly full: {} KiB free where the history is kept, {} KiB needed for the next "
                        "runs",
                        *free >> 10, (kept + kRoomPerRun) >> 10)};
}

bool HistoryRecorder::room_for_run() {
    if (!stepping_.load()) return true;
    RoomLook look;
    {
        std::lock_guard room(room_mu_);
        if (!stepping_.load()) return true;
        if (runs_left_ > 0) {
            --runs_left_;
            return true;
        }
        {
            // Held for it already: the retries look at the room.
            std::lock_guard lock(hold_mu_);
            if (hold_.room_short) return false;
        }
        look = look_at_room();
        if (look.at_ease) stepping_.store(false);
        if (look.runs > 0) {
            runs_left_ = look.runs - 1;
            return true;
        }
    }
    {
        std::lock_guard lock(hold_mu_);
        // Said by the first run turned away.
        if (hold_.room_short) return false;
        hold_.room_short = true;
    }
    settle({Blocker::Room, std::move(look.why)});
    return false;
}

void HistoryRecorder::fold_grown_log() {
    if (log_size() < kFoldLogPast) return;
    // A reader keeping the log (another program, a long look at the
    // history) is waited for a moment only: the next burst's end tries
    // again.
    (void)store_.lock_raw()->fold_log(1, {});
}

void HistoryRecorder::settle(Outcome outcome) {
    Blocker before = Blocker::None;
    bool ask_retry = false;
    {
        std::lock_guard lock(hold_mu_);
        before = std::exchange(hold_.told, outcome.what);
        hold_.what = outcome.what;
        hold_.why = outcome.why;
        holding_.store(outcome.what != Blocker::None);
        if (outcome.what != Blocker::None) {
            hold_.next_try = clock_() + kRetryEvery;
            ask_retry = !std::exchange(hold_.retrying, true);
        }
    }
    auto notice_of = [](Blocker b) -> const Notice& {
        switch (b) {
            case Blocker::Store:
                return kStoreNotice;
            case Blocker::Journal:
                return kJournalNotice;
            case Blocker::JournalUnread:
                return kJournalUnreadNotice;
            case Blocker::Room:
                return kRoomNotice;
            default:
                return kHistoryNotice;
        }
    };
    if (outcome.what != before) {
        if (outcome.what != Blocker::None) {
            log::error("engine", "rules are held: {}", outcome.why);
            if (hooks_.emit) hooks_.emit(protocol::event::Notify{notice_of(outcome.what).held, outcome.why});
        } else {
            log::info("engine", "recording works again; rules act again");
            if (hooks_.emit) hooks_.emit(protocol::event::Notify{notice_of(before).resumed, ""});
        }
        if (hooks_.emit) hooks_.emit(protocol::event::StatusChanged{});
        if (outcome.what == Blocker::None && hooks_.resumed) hooks_.resumed();
    }
    if (ask_retry && !(hooks_.retry_soon && hooks_.retry_soon())) {
        std::lock_guard lock(hold_mu_);
        hold_.retrying = false;
    }
}

void HistoryRecorder::start() {
    std::lock_guard bring(bring_mu_);
    settle(bring_up());
}

std::optional<std::chrono::milliseconds> HistoryRecorder::retry() {
    auto wait_left = [&]() -> std::optional<std::chrono::milliseconds> {
        if (hold_.what == Blocker::None) {
            hold_.retrying = false;
            return std::nullopt;
        }
        const auto now = clock_();
        if (now >= hold_.next_try) return std::chrono::milliseconds(0);
        return std::chrono::ceil<std::chrono::milliseconds>(hold_.next_try - now);
    };
    {
        std::lock_guard lock(hold_mu_);
        auto left = wait_left();
        if (!left || left->count() > 0) return left;
    }
    std::lock_guard bring(bring_mu_);
    settle(bring_up());
    std::lock_guard lock(hold_mu_);
    return wait_left();
}

bool HistoryRecorder::journal_replaced() {
    if (!action::op_journal::replaced(journal_)) return false;
    std::lock_guard bring(bring_mu_);
    {
        std::lock_guard lock(hold_mu_);
        // Not opened by the recorder: not its to watch.
        if (!hold_.journal_open) return false;
        hold_.journal_open = false;
        hold_.recovered = false;
    }
    // Nothing more goes into the file that is no longer there.
    action::op_journal::close(journal_, action::op_journal::End::Cut);
    log::warn("engine", "{} was replaced while rules acted; what is there now is settled before they act again",
              journal_.string());
    settle({Blocker::JournalUnread,
            "the operation journal was replaced: what is there now is read and settled before rules act"});
    return true;
}

void HistoryRecorder::note_history_write(const store::Result<void>& written) {
    if (written) return;
    note_room_failure(written.error());
    {
        std::lock_guard lock(hold_mu_);
        hold_.history_failing = true;
    }
    // The body of the desktop's notice is the database's own message, but
    // for a full disk, which SQLite cannot tell from a size limit of its own.
    Outcome out{Blocker::History, history_write_failure(written.error())};
    Blocker before = Blocker::None;
    {
        std::lock_guard lock(hold_mu_);
        before = hold_.what;
    }
    // Said once a streak (the reason with the hold, by settle), not once
    // for every file in flight.
    if (before != Blocker::History)
        log::error("engine", "failed to record history; runs are taken back until it can be written");
    if (before == Blocker::History) {
        // The same streak: only the reason is brought up to date.
        std::lock_guard lock(hold_mu_);
        hold_.why = out.why;
        hold_.next_try = clock_() + kRetryEvery;
        return;
    }
    settle(std::move(out));
}

// ---------------------------------------------------------------- recording

bool HistoryRecorder::is_processed(const std::string& key) {
    // A mark still on its way to the store counts already; one that left
    // this set is committed. Neither look waits for the rows before it.
    if (marks_waiting_.read()->contains(key)) return true;
    if (marks_unwritten_.read()->contains(key)) return true;
    {
        // A thread starts at its own reader and takes the first one free;
        // only when all are busy does it wait, for its own.
        static std::atomic<std::size_t> next_home{0};
        thread_local const std::size_t home = next_home.fetch_add(1) % kProcessedReaders;
        std::unique_lock<std::mutex> held;
        ProcessedReader* reader = nullptr;
        for (std::size_t i = 0; i < kProcessedReaders && !reader; ++i) {
            auto& r = readers_[(home + i) % kProcessedReaders];
            held = std::unique_lock(r.mu, std::try_to_lock);
            if (held) reader = &r;
        }
        if (!reader) {
            reader = &readers_[home];
            held = std::unique_lock(reader->mu);
        }
        if (!reader->conn && !readers_closed_.load()) {
            if (auto opened = store::sqlite::Connection::open_read_only(data_dir_ / store::kDatabaseFile))
                reader->conn.emplace(std::move(*opened));
        }
        if (reader->conn) {
            auto seen = store::processed::ProcessedRepo(*reader->conn).is_processed(key);
            if (seen) return *seen;
        }
    }
    // No reader (or it failed): the writer's own connection answers.
    auto db = store_.lock_raw();
    auto seen = db->processed().is_processed(key);
    return seen && *seen;
}

void HistoryRecorder::record(store::Store::RunRow row) {
    std::size_t waiting = 0;
    {
        auto marks = marks_waiting_.lock();
        if (row.processed_key) marks->insert(*row.processed_key);
        marks->insert(row.produced_keys.begin(), row.produced_keys.end());
    }
    {
        auto rows = rows_waiting_.lock();
        rows->push_back(std::move(row));
        waiting = rows->size();
    }
    // Everything that waits goes in the next commit; one job at a time
    // waits for the writer.
    if (!write_queued_.exchange(true)) writer_.submit([this] { write_waiting_rows(); });
    if (waiting >= kMostRowsWaiting) writer_.drain();
}

void HistoryRecorder::write_waiting_rows() {
    // While rows keep coming (a burst), the commit waits a moment for more,
    // so that many files share it; a lone row waits one step at most.
    const auto gather_until = clock_() + kGatherFor;
    for (std::size_t seen = rows_waiting_.lock()->size(); seen < kRowsPerCommit && clock_() < gather_until;) {
        std::this_thread::sleep_for(kGatherStep);
        const std::size_t now_waiting = rows_waiting_.lock()->size();
        if (now_waiting == seen) break;
        seen = now_waiting;
    }
    // Cleared first: a row that comes after the take below queues a job.
    write_queued_.store(false);
    std::vector<store::Store::RunRow> all;
    all.swap(*rows_waiting_.lock());
    for (std::size_t at = 0; at < all.size(); at += kRowsPerCommit) {
        const std::size_t end = std::min(all.size(), at + kRowsPerCommit);
        std::vector<store::Store::RunRow> group(
            std::make_move_iterator(all.begin() + static_cast<std::ptrdiff_t>(at)),
            std::make_move_iterator(all.begin() + static_cast<std::ptrdiff_t>(end)));
        bool written = false;
        if (group.size() > 1) {
            auto db = store_.lock_raw();
            // All or none; when not, each row on its own below, so that a
            // row that cannot be written does not take the others with it.
            written = db->record_runs(group).has_value();
        }
        // The rows (or their taking back) are final: the journal may forget
        // them, all in one write.
        std::vector<std::string> settled;
        for (auto& row : group) {
            finish_row(row, written);
            if (!row.entry.simulated) settled.push_back(row.entry.run_id);
        }
        if (!action::op_journal::finished(settled)) {
            // Their rows stay in the journal, committed: a start writes
            // none of them again. Said once a streak.
            if (!std::exchange(finish_unnoted_, true))
                log::warn("engine",
                          "the operation journal cannot note that rows are committed; it keeps them until it can");
        } else {
            finish_unnoted_ = false;
        }
        // The store answers for the group's marks from now on.
        auto marks = marks_waiting_.lock();
        auto drop = [&](const std::string& k) {
            if (auto it = marks->find(k); it != marks->end()) marks->erase(it);
        };
        for (const auto& row : group) {
            if (row.processed_key) drop(*row.processed_key);
            for (const auto& made : row.produced_keys)
                drop(made);
        }
    }
    if (!all.empty()) write_unwritten_marks();
    // The burst is written: the room its log took is given back.
    if (!all.empty() && rows_waiting_.lock()->empty()) fold_grown_log();
}

void HistoryRecorder::write_unwritten_marks() {
    std::vector<std::string> keys;
    {
        const auto unwritten = marks_unwritten_.read();
        if (unwritten->empty()) return;
        keys.assign(unwritten->begin(), unwritten->end());
    }
    const std::int64_t at =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    auto db = store_.lock_raw();
    for (const auto& k : keys) {
        // Still no room: the rest wait for the next rows too.
        if (!db->processed().mark_processed(k, at)) break;
        marks_unwritten_.lock()->erase(k);
    }
}

void HistoryRecorder::finish_row(store::Store::RunRow& row, bool written) {
    const auto& entry = row.entry;
    const auto& key = row.processed_key;
    bool taken_back = false;
    if (!written) {
        auto db = store_.lock_raw();
        // Row and mark in one commit; a crash between files loses neither
        // for a file already acted on.
        auto recorded = db->record_run(entry, row.bytes, key ? std::optional<std::string_view>(*key) : std::nullopt);
        if (!entry.simulated) note_history_write(recorded.history);
        // A run without its row is taken back below, its mark with it:
        // the failure was said already.
        if (!recorded.processed && (entry.simulated || recorded.history)) {
            log::warn("engine", "failed to mark '{}' processed: {}", entry.file, recorded.processed.error().message);
            // Done and recorded: not done again (a second copy) while the
            // mark waits for room.
            if (!entry.simulated && key) marks_unwritten_.lock()->insert(*key);
        }
        if (!entry.simulated && !recorded.history) {
            // Nobody could undo this run, so it is undone now: no file
            // stays moved without its record.
            taken_back = true;
            if (key && recorded.processed) (void)db->processed().forget(*key);
            if (hooks_.take_back) hooks_.take_back(entry);
        }
        for (const auto& made : row.produced_keys) {
            if (taken_back) break;
            if (auto marked = db->processed().mark_processed(made, entry.at_unix); !marked) {
                log::warn("engine", "failed to mark '{}' processed: {}", made, marked.error().message);
                marks_unwritten_.lock()->insert(made);
            }
        }
    }
    const bool ok = entry.status == protocol::RunStatus::Ok && !taken_back;
    if (entry.simulated) {
        log::info("engine", "rule '{}' SHADOW on {}", entry.rule_name, entry.file);
    } else {
        log::info("engine", "rule '{}' on {} \u2192 ok={}", entry.rule_name, entry.file, ok);
    }
    if (hooks_.emit)
        hooks_.emit(protocol::event::Acted{entry.rule_name, entry.file, ok, entry.simulated, entry.batch_id});
}

}  // namespace quarrin::engine
