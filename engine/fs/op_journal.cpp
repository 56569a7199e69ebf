#include "engine/fs/op_journal.hpp"
#include "engine/fs/op_journal_pause.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <exception>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string_view>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "base/fd.hpp"
#include "base/files.hpp"
#include "base/os_error.hpp"
#include "engine/fs/journal_file.hpp"
#include "engine/fs/path.hpp"
#include "engine/fs/tagstore.hpp"

namespace quarrin::engine::action::op_journal {

namespace fs = std::filesystem;

using journal_io::copy_tail_aside;
using journal_io::FileSource;
using journal_io::move_aside;

namespace {

// Appends share `mu` (each is one write with O_APPEND, whole however many
// threads append at once); opening, closing and emptying the file take it
// alone, so the file is never emptied under an append. `ids_mu` guards the
// set of open ids.
struct Journal {
    std::shared_mutex mu;
    fs::path file;
    base::UniqueFd fd;
    // Where everything before is settled or still to be kept (the head,
    // the notes of this process's start and what it owes): what the file
    // shrinks back to when nothing is under way.
    std::uint64_t idle_size = 0;
    // A note was written after idle_size while ids were open: the next
    // shrink keeps it by moving idle_size past it instead.
    bool note_after_idle = false;
    std::int64_t session_at_ns = 0;
    // The identity of the open file: one found at its path that is not it
    // has replaced it.
    dev_t dev = 0;
    ino_t ino = 0;
    // The rules' times noted in the open journal: a rewrite keeps them.
    std::map<std::string, std::int64_t> rule_notes;
    // The pause asked last that the settings file did not take: a rewrite
    // keeps it.
    std::optional<record::PauseAsked> pause_note;
    // The version the open file's head names: the plain one until a record
    // needs a later one.
    std::uint32_t version = kPlainVersion;
    // Bytes of notes of what is owed appended since the file was last
    // written whole: bounded, so a journal that runs for days stays small.
    std::uint64_t owed_appended = 0;
    // What the next open carries over.
    Carry carry;
    std::vector<record::RowReady> rows_to_carry;
    std::vector<Pending> undos_to_carry;
    std::mutex ids_mu;
    std::set<std::string> open_ids;
    // Ids finished whose note could not be written (a full disk): noted
    // with the next that is, or forgotten with everything once the file
    // shrinks back to its idle size. Their rows stay in the file until
    // then, and a start finds them committed.
    std::vector<std::string> finished_unnoted;
    // Tests: the error reading a journal fails with.
    std::atomic<int> read_fault{0};
    // Tests: the error appends fail with, after writing all but the last
    // byte (as a write does that finds the disk full part-way).
    std::atomic<int> write_fault{0};
    // What read() last found at a path (or open() wrote there): a journal
    // that is there now and is not that file has not been read, and is
    // never replaced unread.
    struct Seen {
        fs::path file;
        bool regular = false;
        dev_t dev = 0;
        ino_t ino = 0;
    };
    std::mutex seen_mu;
    std::optional<Seen> seen;
};

Journal& journal() {
    static Journal j;
    return j;
}

// Appends `data` to the open journal; 0, or the error. A full disk may take
// part of it.
int append_raw(Journal& j, std::string_view data) {
    if (const int fault = j.write_fault.load(); fault != 0 && !data.empty()) {
        (void)base::write_all(j.fd.get(), data.substr(0, data.size() - 1));
        return fault;
    }
    return base::write_all(j.fd.get(), data);
}

// Appends `data` whole or not at all, with `mu` held alone: a record cut
// short would make every record after it unreadable to the next start.
int append_whole(Journal& j, std::string_view data) {
    struct stat st{};
    const bool known = ::fstat(j.fd.get(), &st) == 0;
    const int err = append_raw(j, data);
    if (err != 0 && known && ::ftruncate(j.fd.get(), st.st_size) != 0) {
        // Left as cut: the next start keeps aside what it cannot read.
    }
    return err;
}

// Whether the file at the open journal's path is another than the one
// open (with `mu` held).
bool replaced_locked(const Journal& j) {
    if (!j.fd) return false;
    struct stat st{};
    if (::lstat(j.file.c_str(), &st) != 0) return true;
    return !S_ISREG(st.st_mode) || st.st_dev != j.dev || st.st_ino != j.ino;
}

// Notes what read() found at `file`, or open() put there: a regular file
// (`st`), or none (nothing there, or nothing that could be read).
void remember_seen(const fs::path& file, const struct stat* st) {
    auto& j = journal();
    Journal::Seen seen{file.lexically_normal(), st != nullptr && S_ISREG(st->st_mode), 0, 0};
    if (seen.regular) {
        seen.dev = st->st_dev;
        seen.ino = st->st_ino;
    }
    std::lock_guard lock(j.seen_mu);
    j.seen = std::move(seen);
}

// Whether `copy` holds the same bytes as `src` (a regular file each).
bool same_bytes(const fs::path& src, const fs::path& copy) {
    base::UniqueFd a(::open(src.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    base::UniqueFd b(::open(copy.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!a || !b) return false;
    struct stat sa{};
    struct stat sb{};
    if (::fstat(a.get(), &sa) != 0 || ::fstat(b.get(), &sb) != 0) return false;
    if (!S_ISREG(sa.st_mode) || !S_ISREG(sb.st_mode) || sa.st_size != sb.st_size) return false;
    std::vector<char> ba(1 << 16);
    std::vector<char> bb(1 << 16);
    off_t at = 0;
    while (at < sa.st_size) {
        const ssize_t na = ::pread(a.get(), ba.data(), ba.size(), at);
        if (na <= 0) return false;
        ssize_t got = 0;
        while (got < na) {
            const ssize_t nb = ::pread(b.get(), bb.data() + got, static_cast<std::size_t>(na - got), at + got);
            if (nb <= 0) return false;
            got += nb;
        }
        if (std::memcmp(ba.data(), bb.data(), static_cast<std::size_t>(na)) != 0) return false;
        at += na;
    }
    return true;
}

// Whether everything still in the source tree is in the copy with the same
// contents (the source may be partly removed already). Links are compared
// by their target text.
bool tree_held_by(const fs::path& src, const fs::path& copy) {
    struct stat s{};
    struct stat c{};
    if (::lstat(src.c_str(), &s) != 0) return errno == ENOENT;
    if (::lstat(copy.c_str(), &c) != 0) return false;
    if (S_ISLNK(s.st_mode)) {
        std::error_code e1, e2;
        const auto t1 = fs::read_symlink(src, e1);
        // A link in the source was copied as the file it points to inside
        // a folder copy; either is taken as held.
        if (S_ISLNK(c.st_mode)) return !e1 && t1 == fs::read_symlink(copy, e2) && !e2;
        return true;
    }
    if (S_ISREG(s.st_mode)) return S_ISREG(c.st_mode) && same_bytes(src, copy);
    if (!S_ISDIR(s.st_mode)) return false;
    if (!S_ISDIR(c.st_mode)) return false;
    std::error_code ec;
    for (fs::directory_iterator it(src, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().native();
        // Tag sidecars travel through the tag store, not as files.
        if (name.size() > 10 && name[0] == '.' && name.ends_with(".tags.json")) continue;
        if (!tree_held_by(it->path(), copy / it->path().filename())) return false;
    }
    return !ec;
}

}  // namespace

struct Scope::State {
    std::string id;
    // The record that opens the id.
    Record begin;
    bool opened = false;
    bool handed_over = false;
    // Records that only say how something already on the disk ended (an
    // operation done or failed, a finished action): written with the next
    // record that must precede a change, not on their own. A process killed
    // before that leaves the operation open, which the next start settles
    // by the disk just the same.
    std::string held_back;
    std::uint64_t next_n = 0;
    std::string action;
    fs::path action_from;
    int depth = 0;  // operations under way, nested ones included
    int uncaught = 0;
    State* outer = nullptr;
};

namespace {

thread_local Scope::State* tl_scope = nullptr;

enum class Wait { May, MayNot };

// Writes the opening record first when the id is not open yet, and the
// records held back, all in one write.
bool append_for(Scope::State& s, const Record& rec, Wait wait) {
    auto& j = journal();
    std::shared_lock lock(j.mu);
    if (!j.fd) return false;
    if (s.opened && wait == Wait::May) {
        s.held_back += encode(rec);
        return true;
    }
    // Never into a journal no longer at its path (one put back over it):
    // what is there is read and settled before anything more is written.
    if (replaced_locked(j)) return false;
    std::string out;
    if (!s.opened) out = encode(s.begin);
    out += s.held_back;
    out += encode(rec);
    if (append_raw(j, out) != 0) return false;
    s.held_back.clear();
    if (!s.opened) {
        s.opened = true;
        std::lock_guard ids(j.ids_mu);
        j.open_ids.insert(s.id);
    }
    return true;
}

// Writes what was held back, when the id is to stay open.
void flush_held_back(Scope::State& s) {
    if (s.held_back.empty()) return;
    auto& j = journal();
    std::shared_lock lock(j.mu);
    if (j.fd && !replaced_locked(j)) (void)append_raw(j, s.held_back);
    s.held_back.clear();
}

std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string cause_of(int err) {
    if (err == ELOOP) return "it is a symbolic link, and nothing in the data folder is opened through one";
    return base::os_error_text(err);
}

// Opens an existing journal to read or empty it, never through a link.
base::UniqueFd open_existing(const fs::path& file, int mode) {
    return base::UniqueFd(::open(file.c_str(), mode | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
}

}  // namespace

void carry_over(Carry carry) {
    auto& j = journal();
    std::lock_guard lock(j.mu);
    j.carry = std::move(carry);
}

void carry_rows(std::vector<record::RowReady> rows) {
    auto& j = journal();
    std::lock_guard lock(j.mu);
    j.rows_to_carry = std::move(rows);
}

void carry_undos(std::vector<Pending> undos) {
    auto& j = journal();
    std::lock_guard lock(j.mu);
    j.undos_to_carry = std::move(undos);
}

std::expected<void, std::string> open(const fs::path& file) {
    auto& j = journal();
    std::lock_guard lock(j.mu);
    {
        std::lock_guard ids(j.ids_mu);
        j.open_ids.clear();
    }
    j.fd.reset();
    j.file.clear();
    j.idle_size = 0;
    j.note_after_idle = false;
    j.finished_unnoted.clear();
    auto fail = [&](const std::string& cause) {
        return std::unexpected(fmt::format("{} cannot be opened for writing: {}", file.string(), cause));
    };
    struct stat st{};
    if (::lstat(file.c_str(), &st) == 0) {
        if (S_ISLNK(st.st_mode)) return fail(cause_of(ELOOP));
        if (!S_ISREG(st.st_mode)) return fail("it is not a regular file");
    } else if (errno != ENOENT) {
        return fail(cause_of(errno));
    }
    if (unread_there(file)) return fail("a journal is there that has not been read");
    const std::int64_t now = now_ns();
    std::map<std::string, std::int64_t> rule_notes;
    const std::uint32_t version = j.carry.pause_asked ? version_for(*j.carry.pause_asked) : kPlainVersion;
    std::string out = file_head(version);
    out += encode(record::SessionBegun{now});
    if (j.carry.owed_since) {
        std::int64_t oldest = *j.carry.owed_since;
        if (j.carry.owed_files.empty()) {
            out += encode(record::OwedSince{*j.carry.owed_since});
        } else {
            out += encode(record::OwedFiles{*j.carry.owed_since, j.carry.owed_files});
            for (const auto& [path, arrived] : j.carry.owed_files)
                oldest = std::min(oldest, arrived);
        }
        for (const auto& [rule, at] : j.carry.rule_from) {
            // A rule that watched before the owed files began to arrive
            // may have them all.
            if (at > oldest) {
                out += encode(record::RuleFrom{rule, at});
                rule_notes[rule] = at;
            }
        }
    }
    if (j.carry.pause_asked) out += encode(*j.carry.pause_asked);
    // The rows still to be written come after what the file shrinks back
    // to: once they are written it forgets them.
    const std::uint64_t idle = out.size();
    for (const auto& row : j.rows_to_carry)
        out += encode(row);
    for (const auto& undo : j.undos_to_carry) {
        out += encode(record::UndoBegun{undo.id, undo.run_id});
        for (const auto& s : undo.steps) {
            if (s.state != Pending::Step::State::Done) continue;
            out += encode(record::StepBegun{undo.id, s.n, s.op, s.src, s.dst, s.action, s.action_from});
            out += encode(record::StepEnded{undo.id, s.n, true});
        }
    }
    // Written whole beside it, then renamed over it: a process killed at
    // any moment leaves the old journal or the new one, never neither.
    const fs::path fresh = file.parent_path() / (file.filename().native() + ".new");
    (void)::unlink(fresh.c_str());
    base::UniqueFd fd(::open(fresh.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) return fail(cause_of(errno));
    if (const int err = base::write_all(fd.get(), out)) {
        (void)::unlink(fresh.c_str());
        return fail(base::os_error_text(err));
    }
    if (::rename(fresh.c_str(), file.c_str()) != 0) {
        const int err = errno;
        (void)::unlink(fresh.c_str());
        return fail(base::os_error_text(err));
    }
    if (struct stat made{}; ::fstat(fd.get(), &made) == 0) {
        remember_seen(file, &made);
        j.dev = made.st_dev;
        j.ino = made.st_ino;
    }
    j.idle_size = idle;
    j.session_at_ns = now;
    j.rule_notes = std::move(rule_notes);
    j.pause_note = j.carry.pause_asked;
    j.version = version;
    j.owed_appended = 0;
    j.fd = std::move(fd);
    j.file = file;
    {
        std::lock_guard ids(j.ids_mu);
        for (const auto& row : j.rows_to_carry)
            j.open_ids.insert(row.id);
        for (const auto& undo : j.undos_to_carry)
            j.open_ids.insert(undo.id);
    }
    j.rows_to_carry.clear();
    j.undos_to_carry.clear();
    return {};
}

void close(const fs::path& file, End end) {
    auto& j = journal();
    std::lock_guard lock(j.mu);
    if (j.file != file) return;
    if (j.fd && end == End::Clean) (void)append_whole(j, encode(record::SessionEnded{}));
    j.fd.reset();
    j.file.clear();
    j.idle_size = 0;
    j.note_after_idle = false;
    j.finished_unnoted.clear();
    std::lock_guard ids(j.ids_mu);
    j.open_ids.clear();
}

std::expected<fs::path, std::string> keep_aside(const fs::path& file) {
    return move_aside(file);
}

namespace {

// Names `version` in the head of the open file (with `mu` held alone),
// over the head in place: no block is added, and a record of that version
// may follow. The head is written through a descriptor of its own, as
// writes through the appending one land at the end.
bool raise_version(Journal& j, std::uint32_t version) {
    if (version <= j.version) return true;
    base::UniqueFd fd(::open(j.file.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    struct stat st{};
    if (!fd || ::fstat(fd.get(), &st) != 0 || st.st_dev != j.dev || st.st_ino != j.ino) return false;
    const std::string head = file_head(version);
    if (::pwrite(fd.get(), head.data(), head.size(), 0) != static_cast<ssize_t>(head.size())) return false;
    j.version = version;
    return true;
}

// Appends a note about the session (not about a run), with `mu` held
// alone: it must outlive the shrinking of the file when nothing is under
// way.
bool append_note_locked(Journal& j, const Record& note) {
    if (!j.fd || replaced_locked(j)) return false;
    if (!raise_version(j, version_for(note))) return false;
    if (append_whole(j, encode(note)) != 0) return false;
    if (const auto* asked = std::get_if<record::PauseAsked>(&note)) j.pause_note = *asked;
    bool none_open = false;
    {
        std::lock_guard ids(j.ids_mu);
        none_open = j.open_ids.empty();
    }
    struct stat st{};
    if (none_open && ::fstat(j.fd.get(), &st) == 0) {
        j.idle_size = static_cast<std::uint64_t>(st.st_size);
    } else {
        j.note_after_idle = true;
    }
    return true;
}

bool append_note(const Record& note) {
    auto& j = journal();
    std::lock_guard lock(j.mu);
    return append_note_locked(j, note);
}

}  // namespace

void note_rule_from(const std::string& rule_id, std::int64_t at_ns) {
    {
        auto& j = journal();
        std::lock_guard lock(j.mu);
        if (!j.fd) return;
        j.rule_notes[rule_id] = at_ns;
    }
    append_note(record::RuleFrom{rule_id, at_ns});
}

bool note_owed(std::int64_t since_ns, const std::map<std::string, std::int64_t>& files) {
    // Appended notes of what is owed, at most, before the file must be
    // written whole again (which waits until nothing is under way).
    constexpr std::uint64_t kAppendedMost = 1u << 20;
    auto& j = journal();
    std::lock_guard lock(j.mu);
    if (!j.fd) return false;
    // Never over a journal put back in its place: it is read first.
    if (replaced_locked(j)) return false;
    const std::string note = encode(record::OwedFiles{since_ns, files});
    bool none_open = false;
    {
        std::lock_guard ids(j.ids_mu);
        none_open = j.open_ids.empty();
    }
    if (!none_open) {
        if (j.owed_appended + note.size() > kAppendedMost) return false;
        if (append_whole(j, note) != 0) return false;
        j.owed_appended += note.size();
        j.note_after_idle = true;
        return true;
    }
    // Nothing under way: the file is written whole, with only what still
    // says something (this process's start, the rules' times, this note),
    // beside it and renamed over it, so the journal never grows with the
    // notes of a long run.
    const std::uint32_t version = j.pause_note ? version_for(*j.pause_note) : kPlainVersion;
    std::string out = file_head(version);
    out += encode(record::SessionBegun{j.session_at_ns});
    for (const auto& [rule, at] : j.rule_notes)
        out += encode(record::RuleFrom{rule, at});
    if (j.pause_note) out += encode(*j.pause_note);
    out += note;
    const fs::path fresh = j.file.parent_path() / (j.file.filename().native() + ".new");
    (void)::unlink(fresh.c_str());
    base::UniqueFd fd(::open(fresh.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) return false;
    if (base::write_all(fd.get(), out) != 0 || ::rename(fresh.c_str(), j.file.c_str()) != 0) {
        (void)::unlink(fresh.c_str());
        return false;
    }
    if (struct stat made{}; ::fstat(fd.get(), &made) == 0) {
        remember_seen(j.file, &made);
        j.dev = made.st_dev;
        j.ino = made.st_ino;
    }
    j.fd = std::move(fd);
    j.version = version;
    j.idle_size = out.size();
    j.note_after_idle = false;
    j.owed_appended = 0;
    return true;
}

bool note_pause_asked(bool paused, std::int64_t at_ns) {
    // Appended whole or not at all: a disk with no block free may still
    // take these few bytes in the file's last one.
    return append_note(record::PauseAsked{paused, at_ns});
}

void note_pause_answered(bool paused, std::int64_t at_ns) {
    auto& j = journal();
    std::lock_guard lock(j.mu);
    if (!j.pause_note) return;
    // The latest says: a start finds the state the file holds asked. Not
    // kept by the next rewrite, which then says nothing of pauses.
    if (append_note_locked(j, record::PauseAsked{paused, at_ns})) {
        j.pause_note.reset();
        j.carry.pause_asked.reset();
    }
}

void note_caught_up() {
    std::int64_t at = 0;
    {
        auto& j = journal();
        std::shared_lock lock(j.mu);
        if (!j.fd) return;
        at = j.session_at_ns;
    }
    append_note(record::OwedSince{at});
}

void note_still_owed(const std::map<std::string, std::int64_t>& files) {
    std::int64_t at = 0;
    {
        auto& j = journal();
        std::shared_lock lock(j.mu);
        if (!j.fd) return;
        at = j.session_at_ns;
    }
    append_note(record::OwedFiles{at, files});
}

void clear(const fs::path& file) {
    base::UniqueFd fd = open_existing(file, O_WRONLY);
    struct stat st{};
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return;
    if (::ftruncate(fd.get(), 0) != 0) {
        // Left: the next start settles the same records again, which finds
        // them done.
    }
}

bool replaced(const fs::path& file) {
    auto& j = journal();
    std::shared_lock lock(j.mu);
    return j.file == file && replaced_locked(j);
}

std::int64_t session_at_ns() {
    auto& j = journal();
    std::shared_lock lock(j.mu);
    return j.fd ? j.session_at_ns : 0;
}

std::uint64_t idle_size() {
    auto& j = journal();
    std::shared_lock lock(j.mu);
    return j.idle_size;
}

std::size_t open_count() {
    auto& j = journal();
    std::lock_guard lock(j.ids_mu);
    return j.open_ids.size();
}

void fail_reads_for_test(int err) {
    journal().read_fault.store(err);
}

void fail_writes_for_test(int err) {
    journal().write_fault.store(err);
}

bool unread_there(const fs::path& file) {
    auto& j = journal();
    std::optional<Journal::Seen> seen;
    {
        std::lock_guard lock(j.seen_mu);
        seen = j.seen;
    }
    if (!seen || seen->file != file.lexically_normal()) return false;
    struct stat st{};
    if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    return !seen->regular || seen->dev != st.st_dev || seen->ino != st.st_ino;
}

std::optional<record::PauseAsked> read_pause_asked(const fs::path& file) {
    base::UniqueFd fd = open_existing(file, O_RDONLY);
    struct stat st{};
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    FileSource src(fd.get(), static_cast<std::uint64_t>(st.st_size));
    Folder folder;
    (void)read_records(src, [&](Record&& r) { folder.add(std::move(r)); });
    return folder.pause_asked();
}

Contents read(const fs::path& file) {
    Contents c;
    // Nothing read unless a regular file is opened below.
    remember_seen(file, nullptr);
    base::UniqueFd fd = open_existing(file, O_RDONLY);
    if (const int fault = journal().read_fault.load(); fault != 0 && fd) {
        fd.reset();
        errno = fault;
    }
    if (!fd) {
        const int err = errno;
        if (err == ENOENT) return c;
        c.problem = fmt::format("{} cannot be read: {}", file.string(), cause_of(err));
        // A link is refused for what it is; anything else that keeps the
        // file from being opened says nothing of what it holds.
        c.unreadable = err != ELOOP;
        return c;
    }
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0) {
        c.problem = fmt::format("{} cannot be read: {}", file.string(), base::os_error_text(errno));
        c.unreadable = true;
        return c;
    }
    if (!S_ISREG(st.st_mode)) {
        c.problem = fmt::format("{} cannot be read: it is not a regular file", file.string());
        return c;
    }
    remember_seen(file, &st);
    const auto size = static_cast<std::uint64_t>(st.st_size);
    FileSource src(fd.get(), size);
    Folder folder;
    const ReadEnd end = read_records(src, [&](Record&& r) { folder.add(std::move(r)); });
    c.pending = folder.take_pending();
    c.unclean_since_ns = folder.unclean_session();
    if (c.unclean_since_ns) c.owed_files = folder.owed_files();
    c.rule_from = folder.rule_from();
    c.pause_asked = folder.pause_asked();
    if (!end.damaged) return c;
    if (const int err = src.error(); err != 0) {
        // The disk failed to give its bytes: nothing says they are damaged,
        // and what was read may lack what follows.
        c = Contents{};
        c.problem = fmt::format("{} cannot be read: {}", file.string(), base::os_error_text(err));
        c.unreadable = true;
        return c;
    }
    c.problem = fmt::format("{} cannot be read whole: {}", file.string(), end.why);
    auto kept =
        end.head == ReadEnd::Head::Ours ? copy_tail_aside(fd.get(), end.good_end, size, file) : move_aside(file);
    if (kept) {
        c.kept_aside = std::move(*kept);
    } else {
        c.problem += fmt::format("; what cannot be read could not be kept aside: {}", kept.error());
    }
    return c;
}

Pending::Step::State settle(const Pending::Step& step) {
    const fs::path src(step.src);
    const fs::path dst(step.dst);
    using State = Pending::Step::State;
    const bool src_there = path::is_taken(src);
    const bool dst_there = path::is_taken(dst);
    if (step.op == Op::Copy) return dst_there ? State::Done : State::Failed;
    if (!dst_there) return State::Failed;  // not begun, or its temporary was swept
    if (!src_there) return State::Done;
    // Both there: a move across file systems stopped between placing its
    // verified copy and removing the source. Finished only when the copy
    // holds everything the source still does.
    if (!tree_held_by(src, dst)) return State::Failed;
    struct stat st{};
    if (::lstat(src.c_str(), &st) != 0) return State::Done;
    std::error_code ec;
    if (S_ISDIR(st.st_mode)) {
        fs::remove_all(src, ec);
    } else if (::unlink(src.c_str()) != 0) {
        ec.assign(errno, std::system_category());
    }
    if (ec && path::is_taken(src)) return State::Failed;
    tagstore::sidecar::remove(src);
    return State::Done;
}

namespace {

// The components of an absolute path without "." or "..", or none.
std::optional<std::vector<std::string>> plain_parts(const fs::path& p) {
    if (!p.is_absolute()) return std::nullopt;
    std::vector<std::string> parts;
    for (const auto& part : p.relative_path()) {
        const std::string& n = part.native();
        if (n == "." || n == "..") return std::nullopt;
        if (!n.empty()) parts.push_back(n);
    }
    return parts;
}

bool starts_with(const std::vector<std::string>& whole, const std::vector<std::string>& head) {
    return head.size() <= whole.size() && std::equal(head.begin(), head.end(), whole.begin());
}

}  // namespace

std::optional<std::string> refuse_settling(const Pending::Step& step, const std::vector<fs::path>& folders) {
    const fs::path src(step.src);
    const fs::path dst(step.dst);
    const auto s = plain_parts(src);
    const auto d = plain_parts(dst);
    if (!s || s->empty()) return fmt::format("{} is not a plain absolute path", src.string());
    if (!d || d->empty()) return fmt::format("{} is not a plain absolute path", dst.string());
    if (*s == *d) return std::string("its source and destination are the same path");
    if (starts_with(*d, *s)) return std::string("its destination lies inside its source");
    if (starts_with(*s, *d)) return std::string("its source lies inside its destination");
    for (const auto* side : {&*s, &*d}) {
        // The deepest of the rule's folders the path lies below.
        std::optional<std::vector<std::string>> root;
        for (const auto& f : folders) {
            auto parts = plain_parts(f);
            if (!parts || parts->size() >= side->size() || !starts_with(*side, *parts)) continue;
            if (!root || parts->size() > root->size()) root = std::move(parts);
        }
        const fs::path& whole = side == &*s ? src : dst;
        if (!root) return fmt::format("{} lies outside the folders of its rule", whole.string());
        // A folder on the way that is a link could lead anywhere.
        fs::path at("/");
        for (std::size_t i = 0; i + 1 < side->size(); ++i) {
            at /= (*side)[i];
            if (i < root->size()) continue;
            struct stat st{};
            if (::lstat(at.c_str(), &st) != 0) break;  // nothing further exists
            if (S_ISLNK(st.st_mode)) return fmt::format("{} on its way is a symbolic link", at.string());
            if (!S_ISDIR(st.st_mode)) break;
        }
    }
    struct stat a{};
    struct stat b{};
    if (::lstat(src.c_str(), &a) == 0 && ::lstat(dst.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino)
        return std::string("its source and destination are one file");
    return std::nullopt;
}

Scope::Scope(std::string id, Record begin) : id_(id), state_(new State) {
    state_->id = std::move(id);
    state_->begin = std::move(begin);
    state_->uncaught = std::uncaught_exceptions();
    state_->outer = tl_scope;
    tl_scope = state_;
}

Scope Scope::run(std::string id, std::string entry, std::uint64_t bytes, std::string processed_key) {
    record::RunBegun begin{id, std::move(entry), bytes, std::move(processed_key)};
    return Scope(std::move(id), std::move(begin));
}

Scope Scope::undo(std::string id, std::string run_id) {
    record::UndoBegun begin{id, std::move(run_id)};
    return Scope(std::move(id), std::move(begin));
}

Scope::~Scope() {
    tl_scope = state_->outer;
    // Opened and never handed on: the run came to nothing. Unwinding from a
    // failure nobody foresaw leaves it open, so that the next start settles
    // what it did.
    if (state_->opened && !state_->handed_over && std::uncaught_exceptions() == state_->uncaught) {
        finished(id_);
    } else {
        flush_held_back(*state_);
    }
    delete state_;
}

void Scope::set_action(std::string kind, fs::path from) {
    state_->action = std::move(kind);
    state_->action_from = std::move(from);
}

void Scope::action_done(const std::string& record) {
    // Only what follows an operation needs saying: an action that moved
    // nothing is in the complete row.
    if (!state_->opened) return;
    (void)append_for(*state_, record::ActionDone{id_, record}, Wait::May);
}

void Scope::ready(record::RowReady row) {
    state_->handed_over = true;
    row.id = id_;
    (void)append_for(*state_, row, Wait::MayNot);
}

void Scope::finish() {
    state_->handed_over = true;
    if (state_->opened) finished(id_);
}

void Scope::leave_open() {
    state_->handed_over = true;
    flush_held_back(*state_);
}

bool finished(const std::string& id) {
    return finished(std::vector<std::string>{id});
}

bool finished(const std::vector<std::string>& ids) {
    if (ids.empty()) return true;
    auto& j = journal();
    std::lock_guard lock(j.mu);
    // No journal kept: none holds them open.
    if (!j.fd) return true;
    bool none_open = false;
    {
        std::lock_guard held(j.ids_mu);
        for (const auto& id : ids)
            j.open_ids.erase(id);
        none_open = j.open_ids.empty();
    }
    if (none_open && !j.note_after_idle) {
        // Nothing under way: what the journal holds is all settled.
        if (::ftruncate(j.fd.get(), static_cast<off_t>(j.idle_size)) == 0) {
            j.finished_unnoted.clear();
            return true;
        }
    }
    std::string out;
    for (const auto& id : j.finished_unnoted)
        out += encode(record::Finished{id});
    for (const auto& id : ids)
        out += encode(record::Finished{id});
    if (append_whole(j, out) != 0) {
        // Not noted: the rows stay in the file (a start finds them
        // committed and writes none again), and the note goes with the
        // next that can be written.
        j.finished_unnoted.insert(j.finished_unnoted.end(), ids.begin(), ids.end());
        return false;
    }
    j.finished_unnoted.clear();
    struct stat st{};
    if (none_open && ::fstat(j.fd.get(), &st) == 0) {
        // Settled up to here, with a note among the records: kept from now.
        j.idle_size = static_cast<std::uint64_t>(st.st_size);
        j.note_after_idle = false;
    }
    return true;
}

Intent::Intent(Op op, const fs::path& src, const fs::path& dst) : scope_(tl_scope) {
    Scope::State* s = scope_;
    if (s == nullptr) return;
    outer_ = s->depth++ == 0;
    if (!outer_) return;
    const std::uint64_t n = s->next_n++;
    std::error_code ec;
    const fs::path a = fs::absolute(src, ec);
    const fs::path b = fs::absolute(dst, ec);
    if (append_for(*s, record::StepBegun{s->id, n, op, a.native(), b.native(), s->action, s->action_from.native()},
                   Wait::MayNot))
        n_ = n;
}

void Intent::done() {
    if (ended_) return;
    ended_ = true;
    if (scope_ && n_) (void)append_for(*scope_, record::StepEnded{scope_->id, *n_, true}, Wait::May);
}

Intent::~Intent() {
    Scope::State* s = scope_;
    if (s == nullptr) return;
    --s->depth;
    if (!ended_ && n_ && std::uncaught_exceptions() == 0)
        (void)append_for(*s, record::StepEnded{s->id, *n_, false}, Wait::May);
}

}  // namespace quarrin::engine::action::op_journal
