// A write-ahead journal of the file operations that rule runs and undos
// make, kept in the data directory. A process killed half-way leaves in it
// what it was doing: which run or undo, the moves and copies it had begun
// and finished, the action records made so far, and the history row that
// was ready but perhaps not yet committed. The next start settles each open
// operation by looking at the disk and writes what the history lacks, so no
// file is moved without its row and no run is left half undone.
//
// Records are appended with write() (enough to survive a kill of the
// process), those that may wait together with the next that may not, and
// hold exact path bytes: fields end with a NUL, and each record's tag fixes
// how many fields follow.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quarrin::engine::action::op_journal {

// Keeps records in `file` from now on (what it holds already is left).
// Fails, naming the file and the cause, when it cannot be opened for
// writing; no records are kept then.
std::expected<void, std::string> open(const std::filesystem::path& file);
// Stops keeping records in `file`, when it is the one in use.
void close(const std::filesystem::path& file);

enum class Op { Move, Copy };

// What one run or undo left in the journal without its closing record.
struct Pending {
    // One file operation begun on the run's behalf.
    struct Step {
        std::uint64_t n = 0;
        Op op = Op::Move;
        std::filesystem::path src;
        std::filesystem::path dst;
        // The action it was made for, and the path that action started from.
        std::string action;
        std::filesystem::path action_from;
        enum class State { Open, Done, Failed } state = State::Open;
        // Made after the last finished action record: part of the action
        // that was under way.
        bool in_last_action = false;
    };

    std::string id;
    // "R" for a rule run, "U" for an undo; the fields given at its start.
    std::string kind;
    std::vector<std::string> begin;
    std::vector<Step> steps;
    // The finished action records, as given (JSON).
    std::vector<std::string> actions;
    // The fields of the complete history row, when the run got that far.
    std::optional<std::vector<std::string>> ready;
};

// Everything open in `file`, in the order it was begun. A record cut short
// at the end (by a kill mid-write) is ignored.
std::vector<Pending> read(const std::filesystem::path& file);

// Empties `file` (after its pending work is settled).
void clear(const std::filesystem::path& file);

// Decides an operation that was open when the process died, by the disk:
// Done when it went through (a cross-device move whose complete copy is in
// place has its source removed now, after checking the copy holds the same
// bytes), Failed when it had not (the source is where it was). A copy whose
// destination is not what the source holds is never taken for ours.
Pending::Step::State settle(const Pending::Step& step);

// The file operations of one rule run or one undo on this thread are
// journaled under its id while it is in scope. The opening record is
// written just before the first operation, so runs that touch no file cost
// nothing until they have a row to write.
class Scope {
public:
    Scope(std::string id, std::string kind, std::vector<std::string> begin);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

    // The action now executing and the path it works on.
    void set_action(std::string kind, std::filesystem::path from);
    // The action finished with this record (JSON).
    void action_done(const std::string& record);
    // The complete history row's fields; the id stays open until finished().
    void ready(std::vector<std::string> fields);
    // Nothing more to do: closes the id now.
    void finish();
    // Something is left for the next start to settle: the id stays open.
    void leave_open();
    const std::string& id() const { return id_; }

    // Used by the file operations themselves (see Intent).
    struct State;

private:
    std::string id_;
    State* state_;
};

// Records that the run or undo `id` needs nothing more: its row is
// committed, its undo mark set, or it came to nothing.
void finished(const std::string& id);
// The same for many ids at once, in one write.
void finished(const std::vector<std::string>& ids);

// Notes one file operation of the thread's scope before it starts, and its
// outcome when it ends: done() once it went through; otherwise it is noted
// as failed when the Intent goes. Nested operations (a move that copies)
// are part of the outer one. Outside a scope it does nothing.
class Intent {
public:
    Intent(Op op, const std::filesystem::path& src, const std::filesystem::path& dst);
    ~Intent();
    Intent(const Intent&) = delete;
    Intent& operator=(const Intent&) = delete;
    void done();

private:
    Scope::State* scope_ = nullptr;
    std::optional<std::uint64_t> n_;
    bool outer_ = false;
    bool ended_ = false;
};

// How many ids are open now (tests).
std::size_t open_count();

}  // namespace quarrin::engine::action::op_journal
