// History recording: the one owner of the history store, the writer thread
// that commits the rows of rule runs in groups, the reading connections of
// the processed checks, the operation journal's lifetime, and the hold that
// keeps rules from acting while any of these cannot keep a run's way back.
//
// Rules hold, and say why, while
//   - the history cannot be set up for want of disk room (a start on a full
//     disk: the program serves requests, and retries),
//   - history rows cannot be written (the run that found out is taken back),
//   - the operation journal cannot be opened (a folder in its place, no
//     permission): without it a killed process would leave moves without
//     their rows,
//   - the journal the last process left cannot be read (no permission, an
//     I/O error): what it holds is settled once it can be, never replaced
//     unread,
//   - rows the last process left cannot be written yet: they stay in the
//     journal until they are,
//   - after a hold for want of room, there is not room enough for the next
//     step of runs (their rows, and the log until it is folded): runs act
//     again in steps the free room can take, rather than all that waited at
//     once, which would fill the disk again before their rows are written.
// Each is tried again every few seconds (by the injected clock); once all
// are mended, what the last process left in the journal is settled, the
// journal is opened and rules act again by themselves.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/guarded.hpp"
#include "engine/core/history_writer.hpp"
#include "engine/store/store.hpp"
#include "protocol/messages.hpp"

namespace quarrin::engine {

// The history store as a start finds it: set up, or (on a full disk)
// connected and to be set up once there is room.
struct StartingStore {
    store::Store store;
    // Why it could not be set up yet; none when it is.
    std::optional<store::Error> not_set_up;
};

// Opens `history.sqlite` in the (existing) data directory for a start. A
// full disk is not a failure here; any other failure is, with a text that
// names the file and says what to do: move the file aside only when it is
// damaged.
std::expected<StartingStore, std::string> open_history(const std::filesystem::path& data_dir);

class HistoryRecorder {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    // How often what holds rules is tried again.
    static constexpr std::chrono::milliseconds kRetryEvery{2000};
    // After a hold for want of room, runs act in steps of at most this many,
    // each once the free room, beyond what is kept aside, takes a run's
    // share for each: its row and marks, the log's copies of the pages they
    // change, its records in the operation journal, with room to spare.
    // The room is looked at again before each step, so what the steps
    // before really took counts.
    static constexpr std::size_t kRunsPerStep = 256;
    static constexpr std::uint64_t kRoomPerRun = 8u << 10;
    static constexpr std::uint64_t kRoomKept = 1u << 20;
    // Room enough that runs no longer go in steps.
    static constexpr std::uint64_t kRoomAtEase = 64u << 20;
    // The log is folded and cut back once the writer has nothing waiting
    // and it has grown past this.
    static constexpr std::uint64_t kFoldLogPast = 1u << 20;

    // What the recorder asks of its owner.
    struct Hooks {
        // Announces an event (a run recorded, rules held or acting again).
        std::function<void(protocol::Event)> emit;
        // Takes back the file operations of a run whose row cannot be
        // written: nobody could undo it otherwise.
        std::function<void(const protocol::HistoryEntry&)> take_back;
        // Settles what the last process left in the operation journal;
        // called once the history can be written, before the journal opens.
        // Gives why it cannot yet (the journal cannot be read): rules hold
        // and it is called again.
        std::function<std::optional<std::string>()> recover;
        // Writes the rows the settling could not (a full disk); called
        // once the journal is open, until they are all written.
        std::function<store::Result<void>()> write_owed;
        // Rules act again after a hold: what arrived meanwhile is looked at.
        std::function<void()> resumed;
        // Rules began to hold: retry() is to be called when it says, until
        // it returns none. False when that cannot be arranged (yet): the
        // next hold asks again.
        std::function<bool()> retry_soon;
        // The bytes free for the history where it is kept; none when it
        // cannot be told. Unset: the data folder's file system is asked.
        std::function<std::optional<std::uint64_t>()> free_room;
    };

    HistoryRecorder(std::filesystem::path data_dir, std::filesystem::path journal, StartingStore store, Hooks hooks,
                    Clock clock = &std::chrono::steady_clock::now);
    // Writes what still waits, then closes the journal.
    ~HistoryRecorder();
    HistoryRecorder(const HistoryRecorder&) = delete;
    HistoryRecorder& operator=(const HistoryRecorder&) = delete;

    // The history store behind its lock, which first waits for the rows
    // handed in before.
    base::Guarded<store::Store, StoreMutex>& store() { return store_; }

    // Brings recording up before any rule runs: sets the store up, settles
    // the journal's leftovers and opens it; or holds rules and says why.
    void start();
    // Tries again what holds rules, when it is due by the clock: how long
    // until the next try, none once rules may act.
    std::optional<std::chrono::milliseconds> retry();

    // Whether the journal in use was replaced under the recorder (a journal
    // put back in its place): it is let go and rules hold until what is
    // there is read and settled, as at a start. True when it was.
    bool journal_replaced();

    // Whether rules must hold now, and why (for Status).
    bool holding() const { return holding_.load(); }
    std::optional<std::string> held_reason() const;

    // A write of the history outside the recorder (an undo's end) failed:
    // rules hold, and what is owed is written by the retries, as after a
    // row that could not be written.
    void note_write_failure(const store::Error& failure) { note_history_write(std::unexpected(failure)); }

    // Whether a run may act now as far as room for its row goes: always,
    // but after a hold for want of room, when runs go in steps that fit the
    // room there is. False when there is not room for one more: rules hold,
    // saying so, until a retry finds room for a step.
    bool room_for_run();

    // Hands in a run's row with its processed marks: `processed_key` (the
    // run's own) and `produced_keys` (what the run left behind). The row is
    // committed with others on the writer's thread; then the run is logged
    // and announced (Acted).
    void record(store::Store::RunRow row);
    // Whether the key is marked processed, counting marks still on their
    // way; does not wait for the writer.
    bool is_processed(const std::string& key);
    // Returns once every row handed in before is committed.
    void drain();
    // Writes what waits, ends the writer's thread and closes the journal;
    // rows handed in later are written on the caller's thread.
    void stop();

    // Closes the reading connections of the processed checks (a check then
    // asks the store's own): at the end, so that closing the store leaves
    // no log beside the history.
    void close_readers();

    // Gives the writer a job of a test's own, such as one that holds it
    // until the test lets go.
    void give_writer_for_test(HistoryWriter::Job job) { writer_.submit(std::move(job)); }

private:
    enum class Blocker { None, Store, History, Journal, JournalUnread, Room };
    struct Outcome {
        Blocker what = Blocker::None;
        std::string why;
    };
    // The steps of bringing recording up, from where it stands; the first
    // that fails says what holds rules. With `bring_mu_` held.
    Outcome bring_up();
    // Takes a step's outcome into the hold: announces a new hold or its end.
    void settle(Outcome outcome);
    void write_waiting_rows();
    // Logs and announces one row's run; writes it first unless the group
    // it came in was written.
    void finish_row(store::Store::RunRow& row, bool written);
    // A row could not be written: rules hold until one can.
    void note_history_write(const store::Result<void>& written);
    // A write failed for want of room: runs go in steps from now on.
    void note_room_failure(const store::Error& failure);
    // How many runs the free room takes now; with `room_mu_` held.
    struct RoomLook {
        std::size_t runs = 0;
        bool at_ease = false;
        std::string why;
    };
    RoomLook look_at_room() const;
    // The writer has nothing waiting: a log grown past kFoldLogPast is
    // folded and cut back, its room given back.
    void fold_grown_log();
    std::uintmax_t log_size() const;

    const std::filesystem::path data_dir_;
    const std::filesystem::path journal_;
    const Hooks hooks_;
    const Clock clock_;

    // One bring-up at a time (start, retries).
    std::mutex bring_mu_;
    // The hold; taken for short reads and updates only.
    mutable std::mutex hold_mu_;
    struct Hold {
        bool store_ready = false;
        bool history_failing = false;
        bool recovered = false;
        bool journal_open = false;
        Blocker what = Blocker::None;
        // What the desktop was last told: a hold found before the start is
        // told by the start.
        Blocker told = Blocker::None;
        std::string why;
        std::chrono::steady_clock::time_point next_try{};
        bool retrying = false;
        // Not room enough for the next step of runs.
        bool room_short = false;
    } hold_;
    std::atomic<bool> holding_{false};

    // Runs go in steps after a hold for want of room: how many more the
    // last look at the free room let in.
    std::atomic<bool> stepping_{false};
    std::mutex room_mu_;
    std::size_t runs_left_ = 0;

    // Rows handed in and not yet taken by the writer, which commits all of
    // them together (many rows per transaction).
    base::Guarded<std::vector<store::Store::RunRow>> rows_waiting_;
    // The processed marks of those rows (and of the rows being written), so
    // that a processed check need not wait for the writer.
    base::Guarded<std::unordered_multiset<std::string>, std::shared_mutex> marks_waiting_;
    // Marks whose rows were written while they could not be (a full disk):
    // they count as written, so a file a rule copied is not copied again,
    // and are written with the next rows.
    base::Guarded<std::set<std::string>, std::shared_mutex> marks_unwritten_;
    void write_unwritten_marks();
    std::atomic<bool> write_queued_{false};
    // The journal could not note the last rows committed (the writer's
    // thread only).
    bool finish_unnoted_ = false;
    // Reading connections of their own for processed checks, each opened
    // when first needed: they read while the writer commits, and the pieces
    // of a burst each find one free instead of queueing for a single one.
    struct ProcessedReader {
        std::mutex mu;
        std::optional<store::sqlite::Connection> conn;
    };
    static constexpr std::size_t kProcessedReaders = 4;
    std::array<ProcessedReader, kProcessedReaders> readers_;
    std::atomic<bool> readers_closed_{false};

    // The writer before the store: the store's lock waits for it. Its thread
    // ends in stop(), while everything its jobs use is still there.
    HistoryWriter writer_;
    base::Guarded<store::Store, StoreMutex> store_;
    std::atomic<bool> stopped_{false};
};

}  // namespace quarrin::engine
