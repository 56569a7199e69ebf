// Records of rule runs, their undo operations, the trash folder and tagged
// files, with their JSON form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "protocol/json/json.hpp"

namespace quarrin::protocol {

// ------------------------------------------------------------------ trash

// The trash limits in force; 0 means no limit of that kind.
struct TrashConfig {
    std::uint64_t max_age_days = 0;
    std::uint64_t max_bytes = 0;
    bool operator==(const TrashConfig&) const = default;
};
constexpr auto describe(std::type_identity<TrashConfig>) {
    return json::record<TrashConfig>("TrashConfig", json::required("max_age_days", &TrashConfig::max_age_days),
                                     json::required("max_bytes", &TrashConfig::max_bytes));
}

// The limits the engine works with while the settings file stores none.
inline constexpr TrashConfig kBuiltInTrashConfig{30, 5'368'709'120};

// One entry directly inside the trash folder.
struct TrashItem {
    std::string name;
    std::uint64_t bytes = 0;
    std::int64_t at_unix = 0;
    bool operator==(const TrashItem&) const = default;
};
constexpr auto describe(std::type_identity<TrashItem>) {
    return json::record<TrashItem>("TrashItem", json::required("name", &TrashItem::name),
                                   json::required("bytes", &TrashItem::bytes),
                                   json::required("at_unix", &TrashItem::at_unix));
}

// The trash folder as a whole.
struct TrashStats {
    std::uint64_t items = 0;
    std::uint64_t bytes = 0;
    std::string path;
    bool operator==(const TrashStats&) const = default;
};
constexpr auto describe(std::type_identity<TrashStats>) {
    return json::record<TrashStats>("TrashStats", json::required("items", &TrashStats::items),
                                    json::required("bytes", &TrashStats::bytes),
                                    json::required("path", &TrashStats::path));
}

// A file a rule tagged, with the tags it has now.
struct TaggedFile {
    std::string path;
    std::vector<std::string> tags;
    bool operator==(const TaggedFile&) const = default;
};
constexpr auto describe(std::type_identity<TaggedFile>) {
    return json::record<TaggedFile>("TaggedFile", json::required("path", &TaggedFile::path),
                                    json::required("tags", &TaggedFile::tags));
}

// The settings file's `trash` member: the key, then null (no stored limits)
// or the limits, in whatever layout the writer uses.
void write_trash_entry(json::Writer& w, const std::optional<TrashConfig>& trash);

// Reads the `trash` member of the settings object's value tree. A missing
// member or null gives no stored limits; anything else must read as limits,
// and an error fails the settings as a whole.
json::Result<std::optional<TrashConfig>> read_trash_entry(const json::Value& settings);

// ------------------------------------------------------------------- undo

struct UndoOp;

namespace undo {

// A file or folder as the kernel knows it: device and inode.
struct EntryId {
    std::uint64_t dev = 0;
    std::uint64_t ino = 0;
    bool operator==(const EntryId&) const = default;
};
constexpr auto describe(std::type_identity<EntryId>) {
    return json::record<EntryId>("EntryId", json::required("dev", &EntryId::dev), json::required("ino", &EntryId::ino));
}

// What a run moved, as it stood at `from` at the run's end, taken down with
// the Move that puts it back: by these an undo puts back only that very
// file, and follows a link on the way only to the very folders the run
// used. Rows written before hold none, and are judged by name as before.
struct Moved {
    // The clock at the run's end (or the file's status time, when the
    // disk's clock runs ahead): a link on the way no later than this was
    // there when the run ran.
    std::int64_t until_ns = 0;
    // The file itself: identity, size and modification time.
    std::uint64_t dev = 0;
    std::uint64_t ino = 0;
    std::int64_t size = 0;
    std::int64_t mtime_ns = 0;
    // The folders it was moved into (that of `from`) and out of (that of
    // `to`), as the run's end found them; none where neither was there.
    std::optional<EntryId> from_dir;
    std::optional<EntryId> to_dir;
    // On a disk that numbers its files anew at each mount, of a bounded
    // size: the SHA-256 of its bytes, as Made::content.
    std::optional<std::string> content = std::nullopt;
    bool operator==(const Moved&) const = default;
};
constexpr auto describe(std::type_identity<Moved>) {
    return json::record<Moved>("Moved", json::required("until_ns", &Moved::until_ns),
                               json::required("dev", &Moved::dev), json::required("ino", &Moved::ino),
                               json::required("size", &Moved::size), json::required("mtime_ns", &Moved::mtime_ns),
                               json::left_out_when_none(json::optional("from_dir", &Moved::from_dir)),
                               json::left_out_when_none(json::optional("to_dir", &Moved::to_dir)),
                               json::left_out_when_none(json::optional("content", &Moved::content)));
}

// Move what is now at `from` back to `to`.
struct Move {
    std::string from;
    std::string to;
    std::optional<Moved> moved = std::nullopt;
    bool operator==(const Move&) const = default;
};
constexpr auto describe(std::type_identity<Move>) {
    return json::record<Move>("Move", json::required("from", &Move::from), json::required("to", &Move::to),
                              json::object_only(json::left_out_when_none(json::optional("moved", &Move::moved))));
}

// What a run had made at its end, taken down with the Remove that takes it
// back: by these an undo tells the run's own entry from the user's later
// changes, also on disks whose change time can be set back (FAT, exFAT).
// Rows written before hold none, and are judged by the run's recorded
// second as before.
struct Made {
    // Nothing the run made changed after this, in nanoseconds since the
    // epoch: the clock at the run's end, or the latest status time found
    // in what it made, when the disk's clock runs ahead.
    std::int64_t until_ns = 0;
    // The entry's size and modification time then.
    std::int64_t size = 0;
    std::int64_t mtime_ns = 0;
    // Of a folder: a digest of the names, kinds, sizes and modification
    // times of everything in it (see engine::made_tree_digest).
    std::optional<std::string> tree;
    // Of a file on a disk that keeps no change time, of a bounded size: the
    // SHA-256 of its bytes, by which an edit of the same size within the
    // disk's time grain is told (see engine::made_content_digest).
    std::optional<std::string> content = std::nullopt;
    bool operator==(const Made&) const = default;
};
constexpr auto describe(std::type_identity<Made>) {
    return json::record<Made>("Made", json::required("until_ns", &Made::until_ns), json::required("size", &Made::size),
                              json::required("mtime_ns", &Made::mtime_ns),
                              json::left_out_when_none(json::optional("tree", &Made::tree)),
                              json::left_out_when_none(json::optional("content", &Made::content)));
}

// Delete what the action created at `path`.
struct Remove {
    std::string path;
    std::optional<Made> made = std::nullopt;
    bool operator==(const Remove&) const = default;
};
constexpr auto describe(std::type_identity<Remove>) {
    return json::record<Remove>("Remove", json::required("path", &Remove::path),
                                json::object_only(json::left_out_when_none(json::optional("made", &Remove::made))));
}

// Take exactly these tags off the file again.
struct Untag {
    std::string path;
    std::vector<std::string> tags;
    bool operator==(const Untag&) const = default;
};
constexpr auto describe(std::type_identity<Untag>) {
    return json::record<Untag>("Untag", json::required("path", &Untag::path), json::required("tags", &Untag::tags));
}

// Several reversals of one action, applied first to last.
struct Batch {
    std::vector<UndoOp> ops;
    bool operator==(const Batch&) const;
};
constexpr auto describe(std::type_identity<Batch>) {
    return json::record<Batch>("Batch", json::required("ops", &Batch::ops));
}

// Nothing to reverse.
struct None {
    bool operator==(const None&) const = default;
};
constexpr auto describe(std::type_identity<None>) {
    return json::unit<None>("None");
}

}  // namespace undo

// The text of a path inside an undo operation, which must find the very file
// again. A path that is valid UTF-8 is its own text, as in every row written
// before; in any other path each byte that is not part of a valid sequence
// becomes NUL and two lower-case hex digits. No path holds a NUL, so the two
// forms never meet and a stored text reads back to the same bytes.
std::string undo_path_text(std::string_view path_bytes);
// The path bytes of such a text; a text without NUL is the path itself.
std::string undo_path_bytes(std::string_view text);

// How to reverse one action; closed: an unknown "type" is an error.
struct UndoOp : std::variant<undo::Move, undo::Remove, undo::Untag, undo::Batch, undo::None> {
    using variant::variant;
    bool operator==(const UndoOp&) const = default;
};
constexpr auto describe(std::type_identity<UndoOp>) {
    return json::internally_tagged<UndoOp>("UndoOp");
}

inline bool undo::Batch::operator==(const Batch& o) const {
    return ops == o.ops;
}

// ---------------------------------------------------------------- history

// Written in lower case, unlike other named values.
enum class RunStatus { Ok, Error };
constexpr auto describe(std::type_identity<RunStatus>) {
    return json::enumeration<RunStatus>({"ok", "error"});
}

// A part of a run an undo did not put back, or would not as things stand
// now, for the page to word in the user's language: the run, the file as
// the user knew it, why, and whether the part is settled (trying again
// would not put it back: the undo leaves it where it is) or may go back on
// a later try. Whether the run counts as undone is the run's own `undone`:
// only once something of it came back. Reasons:
//   "gone"            the file is no longer where the run left it (settled)
//   "trash_emptied"   the trash no longer holds it (settled)
//   "unknown_folder"  recorded relative to a folder not known now (settled)
//   "changed"         something the run made was changed or added to since:
//                     it is the user's and stays (settled)
//   "link"            something the run made is reached through a link now,
//                     or a link stands where it made a folder (settled)
//   "too_large"       a folder the run made holds more than an undo looks
//                     through (settled)
//   "history"         the history cannot be written now: nothing was touched
//   "failed"          a passing failure (in use, no room, no permission)
//   "unreadable"      the run's records cannot be read: nothing was touched
struct UndoSnag {
    std::string run_id;
    std::string file;
    std::string reason;
    bool settled = false;
    bool operator==(const UndoSnag&) const = default;
};
constexpr auto describe(std::type_identity<UndoSnag>) {
    return json::record<UndoSnag>("UndoSnag", json::required("run_id", &UndoSnag::run_id),
                                  json::required("file", &UndoSnag::file), json::required("reason", &UndoSnag::reason),
                                  json::required("settled", &UndoSnag::settled));
}

// What one action of a run did.
struct ActionRecord {
    std::string action;
    std::optional<std::string> from;
    std::optional<std::string> to;
    UndoOp undo = undo::None{};
    bool operator==(const ActionRecord&) const = default;
};
constexpr auto describe(std::type_identity<ActionRecord>) {
    return json::record<ActionRecord>(
        "ActionRecord", json::required("action", &ActionRecord::action), json::optional("from", &ActionRecord::from),
        json::optional("to", &ActionRecord::to), json::required("undo", &ActionRecord::undo));
}

// One run of one rule on one file.
struct HistoryEntry {
    std::string run_id;
    std::string batch_id;
    std::string rule_id;
    std::string rule_name;
    std::string file;
    std::int64_t at_unix = 0;
    RunStatus status = RunStatus::Ok;
    std::optional<std::string> error;
    bool undone = false;
    bool simulated = false;
    std::vector<std::string> tags;
    std::vector<ActionRecord> records;
    // The keys below are only in an answer to the history that asked for
    // them (the page's), never stored, and left out when they say nothing.
    //
    // For a run not yet undone: what keeps its undo from going through
    // whole as things stand now, each part as an undo would report it.
    std::optional<std::vector<UndoSnag>> undo_snags = std::nullopt;
    // With undo_snags: the rest of the run would still go back (set when so).
    std::optional<bool> undo_partial = std::nullopt;
    // What an undo of the run left where it was, and why, as it said then.
    std::optional<std::vector<UndoSnag>> not_put_back = std::nullopt;
    // The file the run left at its destination is no longer there (set when so).
    std::optional<bool> destination_gone = std::nullopt;
    // For a run of a batch: how many runs the batch holds in the whole
    // history, which the answer's limit may cut.
    std::optional<std::uint64_t> batch_runs = std::nullopt;
    bool operator==(const HistoryEntry&) const = default;
};
constexpr auto describe(std::type_identity<HistoryEntry>) {
    using H = HistoryEntry;
    return json::record<H>(
        "HistoryEntry", json::required("run_id", &H::run_id), json::defaulted("batch_id", &H::batch_id),
        json::required("rule_id", &H::rule_id), json::required("rule_name", &H::rule_name),
        json::required("file", &H::file), json::required("at_unix", &H::at_unix), json::required("status", &H::status),
        json::optional("error", &H::error), json::required("undone", &H::undone),
        json::defaulted("simulated", &H::simulated), json::defaulted("tags", &H::tags),
        json::required("records", &H::records),
        json::object_only(json::left_out_when_none(json::defaulted("undo_snags", &H::undo_snags))),
        json::object_only(json::left_out_when_none(json::defaulted("undo_partial", &H::undo_partial))),
        json::object_only(json::left_out_when_none(json::defaulted("not_put_back", &H::not_put_back))),
        json::object_only(json::left_out_when_none(json::defaulted("destination_gone", &H::destination_gone))),
        json::object_only(json::left_out_when_none(json::defaulted("batch_runs", &H::batch_runs))));
}

// The history database keeps `records`, `tags` and `status` of an entry as
// text. A column that does not read back gives an empty list (records, tags)
// or error (status), so one damaged row never hides the rest of the history.
std::string records_column(const std::vector<ActionRecord>& records);
std::vector<ActionRecord> records_from_column(std::string_view text);
std::string tags_column(const std::vector<std::string>& tags);
// nullopt: the column is NULL.
std::vector<std::string> tags_from_column(std::optional<std::string_view> text);
std::string_view status_column(RunStatus status);
// What undos left of a run, as the history database keeps it beside the
// run: a compact JSON array of snags; text that does not read gives none.
std::string undo_left_column(const std::vector<UndoSnag>& parts);
std::vector<UndoSnag> undo_left_from_column(std::string_view text);
RunStatus status_from_column(std::string_view text);

}  // namespace quarrin::protocol
