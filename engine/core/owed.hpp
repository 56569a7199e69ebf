// What the session still owes: the files it has heard of and not handled,
// kept named in the operation journal, so that a start after a kill takes in
// those and what arrived after the note, not everything since the last start.
//
// Three kinds of debt meet here:
//   - files an earlier process left owed a turn (named in its journal, or
//     found by the start's pick-up), each with when it arrived, until each
//     has had its turn;
//   - files this process owes by name: turned away while rules were held,
//     put back because their run's row could not be written, or waiting
//     when a pause began; each is taken again when rules act again (or the
//     pause ends), and stays owed until it is handled;
//   - files heard of and still on their way (waiting for the processor or
//     to settle): named, or covered by the moment the note owes from.
// The running note is kept current at most every kOwedNoteEvery while
// anything is owed, and nothing is looked at while nothing is.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/core/event_backlog.hpp"
#include "engine/desktop/wake_bell.hpp"

namespace quarrin::engine {

// The last note of what a running process owes, as the decision below
// needs it.
struct OwedNoted {
    std::size_t count = 0;
    std::chrono::steady_clock::time_point at{};
};
// How often what is owed is looked at while anything is, how often a
// changed list is written at most, and the most files it names.
inline constexpr std::chrono::seconds kOwedLookEvery{1};
inline constexpr std::chrono::seconds kOwedNoteEvery{5};
inline constexpr std::size_t kOwedNamedMost = 4'096;
inline constexpr std::chrono::seconds kNoRoomTurnEvery{5};
// Whether to note now what is owed (`count` files named): never when there
// are too many to name or nothing changed since the `last` note; at once
// when none was written yet or at most half as many are owed; otherwise
// once kOwedNoteEvery has passed since the last. A handful of writes,
// however many files come and go.
bool owed_note_due(const std::optional<OwedNoted>& last, std::size_t count, bool changed,
                   std::chrono::steady_clock::time_point now);

// The room a file system has for the files waiting for it: which one it
// is, the bytes it gives this user, and its block size.
struct Room {
    std::uint64_t device = 0;
    std::uint64_t free = 0;
    std::uint64_t block = 4096;
};
// The blocks a file is given beyond its own, for what the file system
// writes about it (its entry, its extents): asked of the room, so that a
// try that would stop short is not made.
inline constexpr std::uint64_t kRoomMarginBlocks = 16;
// The room of the file system `folder` is on (of its nearest folder that
// exists); none when it cannot be told.
std::optional<Room> room_of(const std::string& folder);

// When the file at `p` arrived, as a start that takes it in again tells a
// file made then from one only changed: when it was made, else its last
// status change; now when it cannot be looked at.
std::int64_t arrival_ns(const std::filesystem::path& p);

// Where a file owed for want of room waits for it: the folder it was to be
// written in (empty when not known) and how many bytes it has.
struct RoomNeed {
    std::string folder;
    std::uint64_t bytes = 0;
};

class OwedFiles {
public:
    using Files = std::map<std::string, std::int64_t>;
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    // Where the notes go: the operation journal, or a test's record.
    struct Notes {
        // What this process owes if it ends now: what arrived since
        // `since_ns` and `files`. False when it was not written.
        std::function<bool(std::int64_t since_ns, const Files& files)> owed;
        // Of what earlier processes owed only `files` still wait.
        std::function<void(const Files& files)> still_owed;
        // Everything earlier processes owed has had its turn.
        std::function<void()> caught_up;
    };
    static Notes journal_notes();

    explicit OwedFiles(Notes notes = journal_notes(), Clock clock = &std::chrono::steady_clock::now);

    // ---- What an earlier process owed.
    // From the start until every such file has had its turn.
    void begin_owing() { owing_.store(true); }
    bool owing() const { return owing_.load(); }
    // Named by the journal as owed whatever their change times: the
    // pick-up takes them in with the files it lists.
    void add_named(const Files& files);
    Files named() const;
    // The pick-up listed every owed file (each with when it arrived); true
    // when none is owed.
    bool listed(const Files& found);
    // When `p` arrived, if an earlier process owes it a turn.
    std::optional<std::int64_t> arrival(const std::string& p) const;
    // `p` had its turn; true when it was the last one owed.
    bool had_turn(const std::string& p);
    // The process ends: what an earlier process owed and what this one owes
    // by name are named as they stand, unless a running note stands that
    // names them all (what came later came after it).
    void note_at_end();

    // ---- What this process owes by name.
    // NoRoom: its run failed for want of room before it did anything.
    // RuleHeld: a rule the user is looking at or running by hand let it
    // pass (rule_holds.hpp).
    enum class Reason { Held, TakenBack, Paused, NoRoom, RuleHeld };
    void owe(const std::filesystem::path& p, protocol::TriggerKind kind, std::int64_t arrived_ns, Reason why,
             RoomNeed room = {});
    // Whether `p` is owed by name now.
    bool owes_by_name(const std::string& p) const;
    // A file changed at `changed_ns` is owed and too many are named to name
    // it too: until a rescan of every watched folder is asked for
    // (await_rescan), the notes owe no later than then, so that an end of
    // the process meanwhile leaves the next start to find it.
    void owe_unnamed(std::int64_t changed_ns);
    // The files owed for `why`, to be given their turn again; they stay
    // owed until handled.
    std::vector<FileEvent> owed_for(Reason why) const;
    // How many times a file was owed so far: a turn taken when it stood at
    // `n` leaves owed a file owed again during the turn.
    std::uint64_t owes() const { return owes_.load(); }
    // `p` was handled by an event of `kind`: no longer owed by this process,
    // unless it was owed again after owes() stood at `since`, or is owed an
    // event of another kind (a write heard after a file arrived is no turn
    // for the rules that take arrivals), unless the event says it is gone.
    void handled(const std::string& p, std::uint64_t since = UINT64_MAX,
                 std::optional<protocol::TriggerKind> kind = std::nullopt);
    bool owes_own() const;
    // Whether files owed for want of room are to be tried again now: every
    // kNoRoomTurnEvery while any is owed.
    bool no_room_turn_due();
    // The files owed for want of room, each with where it waits.
    struct RoomOwed {
        FileEvent event;
        RoomNeed need;
    };
    std::vector<RoomOwed> owed_room() const;
    bool owes_for_room() const;
    // How many files wait for room in each folder ("": not known).
    using RoomWaits = std::map<std::string, std::uint64_t>;
    RoomWaits room_waits() const;
    // Rung when a file comes to be owed for want of room: the task that
    // tries such files again sleeps on it while none is.
    const std::shared_ptr<WakeBell>& room_bell() const { return room_bell_; }

    // ---- The running note.
    // What the engine saw at one look.
    struct Look {
        // Every change before this moment was heard (0: not known).
        std::int64_t heard_ns = 0;
        // The backlog: the number the next event gets, the oldest not
        // finished (the next number when none), and how many times it shed
        // events for rescans.
        std::uint64_t next_seq = 0;
        std::uint64_t oldest_unfinished = 0;
        std::uint64_t sheds = 0;
        // The files waiting to settle, each with when it arrived; none while
        // some are let go and not handled yet.
        std::optional<Files> waiting;
        // Something no note can name was turned away, or the process ends.
        bool blocked = false;
    };
    // Looks, and notes what is owed when owed_note_due says so. Whether to
    // look again soon: false once there is nothing new to say.
    bool look(const Look& seen);
    // The same at the end: noted whatever the time since the last note.
    void look_at_end(const Look& seen);
    // Notes made before a rescan of every watched folder (after a hold)
    // would claim too little: none is written until the changes heard
    // cover it.
    void await_rescan(std::int64_t asked_ns);

    // Wakes the looking task: something came in. Cheap when it is awake.
    void stir();
    // The task's bell; it is rung by stir() when the task sleeps.
    const std::shared_ptr<WakeBell>& bell() const { return bell_; }
    // The task goes to sleep: false when it was stirred meanwhile.
    bool may_sleep();

private:
    struct Mark {
        std::int64_t heard_ns = 0;
        std::uint64_t next_seq = 0;
        std::uint64_t sheds = 0;
    };
    // What a look saw, told apart from the look before: nothing moved, and
    // nothing is to be said, lets the task sleep until stirred.
    struct Signature {
        std::int64_t heard_ns;
        std::uint64_t next_seq;
        std::uint64_t oldest_unfinished;
        std::uint64_t sheds;
        std::size_t waiting;
        std::size_t own;
        std::size_t earlier;
        bool operator==(const Signature&) const = default;
    };
    bool look_locked(const Look& seen, bool at_end);
    void note_still_owed_locked(bool only_when_halved);
    std::optional<std::int64_t> since_locked(const Look& seen);

    const Notes notes_;
    const Clock clock_;
    mutable std::mutex mu_;
    std::atomic<bool> owing_{false};
    // Earlier processes' files, each with when it arrived.
    std::unordered_map<std::string, std::int64_t> earlier_;
    bool listed_ = false;
    Files named_;
    // How many were still owed at the last note of them.
    std::optional<std::size_t> noted_;
    struct Own {
        protocol::TriggerKind kind;
        std::int64_t arrived_ns;
        Reason why;
        std::uint64_t serial = 0;
        RoomNeed room;
    };
    std::atomic<std::uint64_t> owes_{0};
    std::map<std::string, Own> own_;
    std::chrono::steady_clock::time_point no_room_turn_{};
    // Moments with the backlog's place then: once every event before the
    // place is finished, every change before the moment is handled or named.
    std::deque<Mark> marks_;
    std::int64_t rescan_asked_ns_ = 0;
    // The earliest change owed and not named since the last rescan asked.
    std::optional<std::int64_t> unnamed_since_;
    std::optional<Signature> last_look_;
    // The last running note and what it said; none when another note came
    // after it.
    std::optional<OwedNoted> running_;
    std::int64_t running_since_ = 0;
    Files running_files_;
    const std::shared_ptr<WakeBell> bell_ = std::make_shared<WakeBell>();
    const std::shared_ptr<WakeBell> room_bell_ = std::make_shared<WakeBell>();
    std::atomic<bool> awake_{true};
    std::atomic<bool> stirred_{false};
};

// Of the files owed for want of room, those to try again now: each whose
// folder's file system has room for it (its bytes rounded up to blocks and
// the margin), the room of one file system shared among its files in
// turn; and each whose folder is not known, or whose room cannot be told
// (`room_of` gives none).
std::vector<FileEvent> room_turns(const std::vector<OwedFiles::RoomOwed>& owed,
                                  const std::function<std::optional<Room>(const std::string& folder)>& room_of);

}  // namespace quarrin::engine
