// A write-ahead journal of the file operations that rule runs and undos
// make, kept in the data directory. A process killed half-way leaves in it
// what it was doing: which run or undo, the moves and copies it had begun
// and finished, the action records made so far, and the history row that
// was ready but perhaps not yet committed. The next start settles each open
// operation by looking at the disk and writes what the history lacks, so no
// file is moved without its row and no run is left half undone.
//
// Records are appended with write() (enough to survive a kill of the
// process), those that may wait together with the next that may not. Their
// format is op_journal_codec's. The file is never opened through a
// symbolic link.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "engine/fs/op_journal_codec.hpp"

namespace quarrin::engine::action::op_journal {

// What a new journal carries over from the one before it, when that one's
// process ended before every file that arrived got its turn: since when
// files are owed it, and since when each rule made or switched on then
// watched.
struct Carry {
    std::optional<std::int64_t> owed_since;
    std::map<std::string, std::int64_t> rule_from;
    // Files owed besides those that arrived since `owed_since`, each with
    // when it arrived.
    std::map<std::string, std::int64_t> owed_files;
    // The last pause or resume the settings file did not take, while the
    // file still says otherwise.
    std::optional<record::PauseAsked> pause_asked;
    bool operator==(const Carry&) const = default;
};
// Sets what the next open() carries over.
void carry_over(Carry carry);
// The rows of runs the journal before held that could not be written yet
// (a full disk): the next open() writes them into the new journal, where
// they stay open until finished() says they are committed. Written once: a
// later open carries none.
void carry_rows(std::vector<record::RowReady> rows);
// The same for undos the journal before held whose end could not be
// written yet: each goes into the new journal as the run it takes back and
// the steps of it that went through, open until finished() says its end is
// committed; the next settling reads it as it would have read the first.
void carry_undos(std::vector<Pending> undos);

// Keeps records in `file` from now on: it is replaced, in one rename, by a
// journal that notes a process began watching now, with what is carried
// over. (What the file held was read and settled before.) Fails, "what
// failed: cause", when the file cannot be written (a link there is
// refused, and left), or holds a journal that was not read (unread_there).
std::expected<void, std::string> open(const std::filesystem::path& file);
// How the keeping of a journal ends: with nothing left waiting (the next
// start owes no file a second look), or cut short.
enum class End { Clean, Cut };
// Stops keeping records in `file`, when it is the one in use; a clean end
// is noted in it.
void close(const std::filesystem::path& file, End end = End::Clean);

// What a journal left by an earlier process holds.
struct Contents {
    // Everything still open, in the order it was begun.
    std::vector<Pending> pending;
    // Since when files are owed their turn, if the process that kept it
    // did not end cleanly: its start, or earlier when it owed from before.
    std::optional<std::int64_t> unclean_since_ns;
    // The files owed besides those that arrived since then, each with when
    // it arrived: named by a process that took in what an earlier one owed.
    std::map<std::string, std::int64_t> owed_files;
    // Since when the rules made or switched on by then watched.
    std::map<std::string, std::int64_t> rule_from;
    // The last pause or resume the settings file could not take.
    std::optional<record::PauseAsked> pause_asked;
    // When not all of it could be read: why ("what failed: cause"), and
    // where what could not be read was kept (empty when nothing was kept:
    // the file was a link, or could not be opened).
    std::string problem;
    std::filesystem::path kept_aside;
    // The file is there but could not be read at all (no permission, an
    // I/O error): nothing of it is known, nothing was moved, and it must
    // not be replaced until it can be read.
    bool unreadable = false;
};

// Reads `file` up to the first record that cannot be decoded; whatever
// cannot be read (a cut-short or damaged tail, or the whole file when it
// is of another format or version) is first kept beside it as
// "<name>.damaged-<UTC time>". A link is neither read nor moved; nor is a
// file that cannot be opened or read (unreadable).
Contents read(const std::filesystem::path& file);

// Whether `file` now holds a journal read() has not read: a regular file
// other than the one read() last found there (or open() wrote), when that
// was `file`. A journal put back while rules held (a folder stood in its
// place when it was read) is one. False when nothing is known of `file`.
// open() refuses to replace such a journal: it is read and settled first.
bool unread_there(const std::filesystem::path& file);

// Whether the journal in use at `file` is no longer the file at that path
// (another was put in its place: a journal moved back, a folder): what is
// there has not been read, and nothing is written in it until it is. Also
// true when nothing is there any more.
bool replaced(const std::filesystem::path& file);

// Empties `file` (after its pending work is settled); a link is left.
void clear(const std::filesystem::path& file);

// Moves the whole of `file` aside, as "<name>.damaged-<UTC time>" beside
// it (a rename: nothing is copied); where it went, or why it could not.
std::expected<std::filesystem::path, std::string> keep_aside(const std::filesystem::path& file);

// Notes in the open journal that the rule watches from `at_ns` on.
void note_rule_from(const std::string& rule_id, std::int64_t at_ns);
// Notes in the open journal that the files owed a turn by earlier processes
// have had it: a process killed from now on owes only what arrived since
// its own start.
void note_caught_up();
// Notes in the open journal that of what earlier processes owed only
// `files` (each with when it arrived) still wait for their turn: a process
// killed from now on owes them and what arrived since its own start.
void note_still_owed(const std::map<std::string, std::int64_t>& files);

// Notes in the open journal that the user asked for rules paused (or
// running) at `at_ns` and the settings file could not take it. Kept by
// every rewrite of the journal; the latest says. False when it was not
// written.
bool note_pause_asked(bool paused, std::int64_t at_ns);
// Notes, when such a note stands in the open journal, that the user set
// rules paused (or running) at `at_ns` and the settings file took it: a
// start no longer says they came back otherwise than asked.
void note_pause_answered(bool paused, std::int64_t at_ns);

// Notes in the open journal what this process owes if it ends now: the
// files that arrived since `since_ns`, and `files` (each with when it
// arrived), which came before and have not had their turn. The latest note
// says. With nothing under way the journal is written whole with it (one
// rename), so notes never pile up; otherwise it is appended, up to a bound
// until the next whole write. False when it was not written (the caller
// tries again later; the note before still holds).
bool note_owed(std::int64_t since_ns, const std::map<std::string, std::int64_t>& files);

// When the process keeping the open journal began it (0: none is open).
std::int64_t session_at_ns();

// The size of the open journal while nothing is under way (its head and
// the note of this process's start): what it shrinks back to.
std::uint64_t idle_size();

// Decides an operation that was open when the process died, by the disk:
// Done when it went through (a cross-device move whose complete copy is in
// place has its source removed now, after checking the copy holds the same
// bytes), Failed when it had not (the source is where it was). A copy whose
// destination is not what the source holds is never taken for ours.
Pending::Step::State settle(const Pending::Step& step);

// Why a step left open may not be settled by the disk; none when it may:
// its paths are plain absolute ones naming different files, neither lies
// inside the other, each lies below one of `folders` (those of the rule it
// was made for), and no folder between that one and the path is a
// symbolic link. A damaged or planted record is thus never turned on files
// the rule had no business with.
std::optional<std::string> refuse_settling(const Pending::Step& step,
                                           const std::vector<std::filesystem::path>& folders);

// The file operations of one rule run or one undo on this thread are
// journaled under its id while it is in scope. The opening record is
// written just before the first operation, so runs that touch no file cost
// nothing until they have a row to write.
class Scope {
public:
    // A rule run: its history row as known now (JSON), the file's size and
    // the key the run is marked processed with when it succeeds.
    static Scope run(std::string id, std::string entry, std::uint64_t bytes, std::string processed_key);
    // An undo of the run `run_id`.
    static Scope undo(std::string id, std::string run_id);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

    // The action now executing and the path it works on.
    void set_action(std::string kind, std::filesystem::path from);
    // The action finished with this record (JSON).
    void action_done(const std::string& record);
    // The complete history row (its id is the scope's); the id stays open
    // until finished().
    void ready(record::RowReady row);
    // Nothing more to do: closes the id now.
    void finish();
    // Something is left for the next start to settle: the id stays open.
    void leave_open();
    const std::string& id() const { return id_; }

    // Used by the file operations themselves (see Intent).
    struct State;

private:
    Scope(std::string id, Record begin);
    std::string id_;
    State* state_;
};

// Records that the run or undo `id` needs nothing more: its row is
// committed, its undo mark set, or it came to nothing. False when that
// could not be noted (a full disk): what the journal holds of the id stays
// whole, and the note goes with the next one written.
bool finished(const std::string& id);
// The same for many ids at once, in one write.
bool finished(const std::vector<std::string>& ids);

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

// Tests: reading a journal fails as if the system said `err` (0: it reads
// as it is), as for a file without read permission when run as root.
void fail_reads_for_test(int err);
// Tests: appends to the journal write all but their last byte and fail as
// if the system said `err` (0: they write as they are), as on a disk that fills.
void fail_writes_for_test(int err);

}  // namespace quarrin::engine::action::op_journal
