// Reversing recorded runs on the file system and the tag store. The engine
// claims a run in the history database first, then hands its records here.
//
// Undo never destroys data: what an action created and undo takes away goes
// into the trash (an empty folder is simply removed), and a file put back
// never replaces anything that appeared at its old place meanwhile.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/fs/tagstore.hpp"
#include "engine/state/made.hpp"
#include "engine/store/runs.hpp"
#include "protocol/history.hpp"

namespace quarrin::engine {

struct UndoEnv {
    // The engine's trash folder; created when something goes into it.
    std::filesystem::path trash_dir;
    // Where tags live; none: the system's attribute calls. Tests stand in here.
    const tagstore::Backend* tags = nullptr;
    // What a run made is still what it made while its status time (which
    // every write, rename, link or change of mode moves on, and nobody can
    // set back) is no later than this, in nanoseconds since the epoch (see
    // made_until). None: not known, and nothing the run made is taken.
    // Rows that took down what the run made (protocol::undo::Made) are
    // judged by that instead, to the nanosecond.
    std::optional<std::int64_t> made_until_ns = std::nullopt;
    // Whether the disks keep a change time; none: as each disk says (see
    // change_time_of). Tests stand in here for disks they cannot mount.
    std::optional<ChangeTime> change_time = std::nullopt;
};

// Takes down, with each Remove of what the run made among `records` (not
// the folders MakeDir made or made on the way), the facts an undo judges
// it by (made_facts), the run having ended at `end_ns` (clock_now_ns). An
// entry that cannot be reached or looked at gets none, and is judged as
// rows written before are.
// `change_time` as UndoEnv's.
void stamp_made(std::vector<protocol::ActionRecord>& records, std::int64_t end_ns,
                std::optional<ChangeTime> change_time = std::nullopt);

// The latest status time an entry made by a run recorded at `at_unix` can
// carry: the run's time is taken after its last action, in whole seconds of
// a clock that may lag the file system's by a tick, so up to a second and a
// half later.
std::int64_t made_until(std::int64_t at_unix);

// How a Remove is carried out. Either way the entry is reached from the
// root folder by folder, never through a link others or the user could
// have put on its way since, and what is not what the run made is left
// where it is and said (a NeverPart in UndoApplied::stayed), which counts as
// done but puts nothing back: it is the user's.
// Created: what an action created (a copy, a link, a converted file, an
// extraction folder or an entry it merged into a folder) is taken only
// while it and, for a folder, everything in it is unchanged since the run
// (UndoEnv::made_until_ns); it goes into the trash, an empty folder is
// simply removed. MadeFolder: a folder MakeDir made is removed only while
// it is empty.
enum class Removing { Created, MadeFolder };

// Why a part of a run can never be put back.
enum class NeverBack {
    // The file is no longer where the run left it (moved or deleted since).
    Gone,
    // Its place in the trash was emptied or cleaned up.
    TrashEmptied,
    // An older version recorded it relative to a folder that is not known.
    UnknownFolder,
    // Something the run made was changed, replaced or added to since (a
    // folder MakeDir made that holds something now, too): it is the user's.
    Changed,
    // Something the run made is reached through a link now, or a link
    // stands where the run made a folder.
    Link,
    // A folder the run made holds more than an undo looks through.
    TooLarge,
};

// One part of a run its undo leaves where it is, and why: the one record
// every way of leaving a part is said through. The undo's answer names each
// once (protocol::UndoSnag, reason never_reason(why)) and the history keeps
// them with the run (its "not put back").
struct NeverPart {
    NeverBack why = NeverBack::Gone;
    // The file as the user knew it: where it stood before the run, or for
    // what the run made, where it made it.
    std::string file;
    // The same said in a sentence, for the log and the command line.
    std::string message;
    bool operator==(const NeverPart&) const = default;
};

// Carries out one undo operation (the failure is the operation's message),
// with what is left to do: None once the operation went through;
// after a failure the operation itself, or for a Batch the failed
// operation's rest followed by those not tried.
struct UndoApplied {
    std::expected<void, std::string> outcome;
    protocol::UndoOp left;
    // Parts the operation went through by leaving where they are (they
    // are not what the run made any more): said and remembered, not put back.
    std::vector<NeverPart> stayed = {};
    // How many of its single operations put something back or took away
    // what the run made (a part left in `stayed` does not count).
    std::size_t put_back = 0;
};
UndoApplied apply_undo_leaving(const protocol::UndoOp& op, const UndoEnv& env, Removing removing = Removing::Created);

// Applies the records' operations last first, a failure not stopping the
// walk: the failure messages in the order they happened, and the records
// with each operation replaced by what is left of it, so that a later try
// reverses only what this one could not. A MakeDir record's removes are of
// made folders.
struct RecordsUndone {
    std::vector<std::string> failures;
    std::vector<protocol::ActionRecord> left;
    // What the operations left where it is, and how many put something back
    // (see UndoApplied).
    std::vector<NeverPart> stayed = {};
    std::size_t put_back = 0;
};
RecordsUndone undo_records(const std::vector<protocol::ActionRecord>& records, const UndoEnv& env);

// What can never be put back, found before anything is touched: a path an
// older version recorded relative to a folder that is not known, a file to
// put back that is no longer where the run left it (gone from the trash for
// good, or moved or deleted since), a file to take tags off that is gone.
// Those operations are replaced by None in the records returned, so that
// the rest is undone and the run is not held up by them for good. The
// operations are followed in the order an undo applies them, so a file an
// earlier one puts back counts as there for a later one. What fails only
// while it is done (a file in use, a full disk) is left to undo_records.
struct NeverSetAside {
    std::vector<protocol::ActionRecord> records;
    std::vector<NeverPart> never;
};
NeverSetAside set_aside_never(const std::vector<protocol::ActionRecord>& records, const UndoEnv& env);

// The word an undo's report gives for why a part can never be put back
// (see protocol::UndoSnag).
const char* never_reason(NeverBack why);

// A settled snag of a run for a part its undo leaves where it is.
protocol::UndoSnag stayed_snag(const std::string& run_id, const NeverPart& part);

// How the undo of a run stands now, found as the undo itself finds it
// before it touches anything (set_aside_never): a settled snag for each
// part that can never be put back, and whether the rest would still go
// back. Nothing for a run that is undone, a simulation, or has nothing to
// undo. It only looks: a look or two at the disk per record. `left_before`:
// what an earlier undo of it left (its "not put back"); an entry the run
// made that it left as no longer the run's is judged again, as the undo
// would judge it.
struct UndoOutlook {
    std::vector<protocol::UndoSnag> snags;
    bool rest_goes_back = false;
};
// How a made entry an earlier undo left is judged for the outlook: what
// it would leave now, none when it would be taken. Unset: afresh
// (judge_left_again); the engine stands in with its last verdicts.
using LeftJudge = std::function<std::optional<NeverPart>(const protocol::undo::Remove&, const UndoEnv&, Removing)>;
UndoOutlook undo_outlook(const protocol::HistoryEntry& entry, const UndoEnv& env,
                         const std::vector<protocol::UndoSnag>& left_before = {}, const LeftJudge& judge = {});

// A made entry an earlier undo left, on a disk that keeps a change time,
// because an entry in it (not a folder) was changed after the run: that
// entry. While its change time stays later than the run's (nobody can set
// one back), the made entry is left whatever else happened in it, so a
// verdict it stands behind needs no walk of the rest.
struct LeftWitness {
    std::filesystem::path target;
    std::vector<std::string> below;
    std::int64_t until_ns = 0;
    bool operator==(const LeftWitness&) const = default;
};
// Whether the witness still stands: a few looks, never a walk.
bool left_witness_holds(const LeftWitness& witness);

// The undo's own judgement of a made entry an earlier undo left, touching
// nothing and saying nothing in the log: the part it would leave (none
// when it would be taken, or is gone), with a witness where one stands
// behind it.
struct LeftJudgement {
    std::optional<NeverPart> left;
    std::optional<LeftWitness> witness = std::nullopt;
};
LeftJudgement judge_left_again(const protocol::undo::Remove& op, const UndoEnv& env, Removing removing);
// The file a made entry is named by in what an undo says of it
// (NeverPart::file).
std::string made_file(const protocol::undo::Remove& op);
// The snags of undo_outlook alone.
std::vector<protocol::UndoSnag> undo_snags_now(const protocol::HistoryEntry& entry, const UndoEnv& env);

// The files an undo of `records` judges afresh, named as its parts are
// (NeverPart::file): what an earlier undo said of them is replaced by what
// this one finds, so a run's note says only what is true now.
std::vector<std::string> files_judged(const std::vector<protocol::ActionRecord>& records);

// The messages of what set_aside_never finds; empty when nothing known
// beforehand stands in the way.
std::vector<std::string> undo_blockers(const std::vector<protocol::ActionRecord>& records, const UndoEnv& env);

// "undo of run {} was refused, nothing was touched: {}" with the reasons
// joined by "; ".
std::string refused_undo_message(std::string_view run_id, const std::vector<std::string>& blockers);

// "undo of run {} partially failed: {}" with the messages joined by "; ".
std::string partial_undo_message(std::string_view run_id, const std::vector<std::string>& failures);

// Why a run read back from the history may not be undone: "run {} not found",
// "run {} already undone" or "run {} is a simulation — nothing to undo".
// None when it may.
std::optional<std::string> undo_refusal(std::string_view run_id, const std::optional<protocol::HistoryEntry>& entry);

// The same for a run as the store read it: records that could not be read
// are refused ("undo of run {} failed: its action records cannot be read"),
// never taken for a run that did nothing.
std::optional<std::string> undo_refusal(std::string_view run_id, const std::optional<store::runs::StoredRun>& run);

// Whether a run has anything to reverse: some record's operation is not None.
bool is_undoable(const protocol::HistoryEntry& entry);
bool has_undo(const std::vector<protocol::ActionRecord>& records);
// Unreadable records count as undoable, so that the undo itself refuses the
// run with a message instead of skipping it silently.
bool is_undoable(const store::runs::StoredRun& run);

// The failures of an undo of many runs, as one short text: the first few
// messages (each cut to a readable length) and how many more there were.
// Every failure is also logged; the answer only has to say what is left.
std::string undo_failures_summary(const std::vector<std::string>& failures);

// Labels for the warning of a failed run inside a batch or time-range undo.
std::string batch_undo_context(std::string_view batch_id);
std::string since_undo_context(std::int64_t since_unix);

// The n-th name beside `to` for a file whose old place is taken (n from 1):
// "stem (restored).ext", then "stem (restored 2).ext", 3, and so on.
std::filesystem::path restored_name(const std::filesystem::path& to, std::uint64_t n);

}  // namespace quarrin::engine
