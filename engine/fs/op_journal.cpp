#include "engine/fs/op_journal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string_view>
#include <system_error>
#include <utility>

#include "base/fd.hpp"
#include "base/files.hpp"
#include "base/os_error.hpp"
#include "engine/fs/path.hpp"
#include "engine/fs/tagstore.hpp"

namespace quarrin::engine::action::op_journal {

namespace fs = std::filesystem;

namespace {

// A record: its tag, the number of fields, then the fields, each ended by a
// NUL. Tags: B begin (id, kind, its fields), I operation begun (id, n, op,
// src, dst, action, action's path), C done (id, n), F failed (id, n), A
// action record (id, JSON), H history row ready (id, its fields), D nothing
// more to do (id).
// Appends share `mu` (each is one write with O_APPEND, whole however many
// threads append at once); opening, closing and emptying the file take it
// alone, so the file is never emptied under an append. `ids_mu` guards the
// set of open ids.
struct Journal {
    std::shared_mutex mu;
    fs::path file;
    base::UniqueFd fd;
    std::mutex ids_mu;
    std::set<std::string> open_ids;
};

Journal& journal() {
    static Journal j;
    return j;
}

std::string encode(std::string_view tag, const std::vector<std::string>& fields) {
    std::string rec(tag);
    rec.push_back('\0');
    rec += std::to_string(fields.size());
    rec.push_back('\0');
    for (const auto& f : fields) {
        rec += f;
        rec.push_back('\0');
    }
    return rec;
}

const char* op_name(Op op) {
    return op == Op::Move ? "move" : "copy";
}

// Whether `copy` holds the same bytes as `src` (a regular file each).
bool same_bytes(const fs::path& src, const fs::path& copy) {
    base::UniqueFd a(::open(src.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    base::UniqueFd b(::open(copy.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!a || !b) return false;
    struct stat sa {};
    struct stat sb {};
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
    struct stat s {};
    struct stat c {};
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
    std::string kind;
    std::vector<std::string> begin;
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

// Whether a record may wait for the next one that must be on disk first.
bool may_wait(std::string_view tag) {
    return tag == "C" || tag == "F" || tag == "A";
}

// Writes the opening record first when the id is not open yet, and the
// records held back, all in one write.
bool append_for(Scope::State& s, std::string_view tag, std::vector<std::string> fields) {
    auto& j = journal();
    std::shared_lock lock(j.mu);
    if (!j.fd) return false;
    fields.insert(fields.begin(), s.id);
    if (s.opened && may_wait(tag)) {
        s.held_back += encode(tag, fields);
        return true;
    }
    std::string out;
    if (!s.opened) {
        std::vector<std::string> b{s.id, s.kind};
        b.insert(b.end(), s.begin.begin(), s.begin.end());
        out = encode("B", b);
    }
    out += s.held_back;
    out += encode(tag, fields);
    if (base::write_all(j.fd.get(), out) != 0) return false;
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
    if (j.fd) (void)base::write_all(j.fd.get(), s.held_back);
    s.held_back.clear();
}

}  // namespace

std::expected<void, std::string> open(const fs::path& file) {
    auto& j = journal();
    std::lock_guard lock(j.mu);
    j.fd.reset(::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    const int err = errno;
    j.file = j.fd ? file : fs::path();
    {
        std::lock_guard ids(j.ids_mu);
        j.open_ids.clear();
    }
    if (!j.fd) return std::unexpected(file.string() + ": " + base::os_error_text(err));
    return {};
}

void close(const fs::path& file) {
    auto& j = journal();
    std::lock_guard lock(j.mu);
    if (j.file != file) return;
    j.fd.reset();
    j.file.clear();
    std::lock_guard ids(j.ids_mu);
    j.open_ids.clear();
}

void clear(const fs::path& file) {
    if (::truncate(file.c_str(), 0) != 0) {
        // Left: the next start settles the same records again, which finds
        // them done.
    }
}

std::size_t open_count() {
    auto& j = journal();
    std::lock_guard lock(j.ids_mu);
    return j.open_ids.size();
}

std::vector<Pending> read(const fs::path& file) {
    const auto read_text = base::read_all(file);
    if (!read_text) return {};
    const std::string& text = *read_text;
    std::vector<Pending> order;
    std::map<std::string, std::size_t> at_of;
    std::size_t at = 0;
    auto token = [&](std::string& out) {
        const std::size_t end = text.find('\0', at);
        if (end == std::string::npos) return false;
        out.assign(text, at, end - at);
        at = end + 1;
        return true;
    };
    while (at < text.size()) {
        std::string tag, count_text;
        if (!token(tag) || !token(count_text)) break;
        std::size_t count = 0;
        try {
            count = std::stoul(count_text);
        } catch (...) {
            break;  // not a record of ours: nothing after it can be trusted
        }
        std::vector<std::string> f(count);
        bool whole = true;
        for (auto& one : f)
            whole = whole && token(one);
        if (!whole || f.empty()) break;  // cut short by the kill
        const std::string& id = f[0];
        if (tag == "B") {
            if (f.size() < 2) continue;
            Pending p;
            p.id = id;
            p.kind = f[1];
            p.begin.assign(f.begin() + 2, f.end());
            at_of[id] = order.size();
            order.push_back(std::move(p));
            continue;
        }
        if (tag == "D") {
            if (auto it = at_of.find(id); it != at_of.end()) {
                order[it->second].id.clear();  // settled
                at_of.erase(it);
            }
            continue;
        }
        auto it = at_of.find(id);
        if (it == at_of.end()) {
            if (tag != "H") continue;
            // A row ready for a run that made no file operation.
            Pending p;
            p.id = id;
            p.kind = "R";
            at_of[id] = order.size();
            order.push_back(std::move(p));
            it = at_of.find(id);
        }
        Pending& p = order[it->second];
        if (tag == "I" && f.size() == 7) {
            Pending::Step s;
            try {
                s.n = std::stoull(f[1]);
            } catch (...) {
                continue;
            }
            s.op = f[2] == "copy" ? Op::Copy : Op::Move;
            s.src = f[3];
            s.dst = f[4];
            s.action = f[5];
            s.action_from = f[6];
            s.in_last_action = true;
            p.steps.push_back(std::move(s));
        } else if ((tag == "C" || tag == "F") && f.size() == 2) {
            for (auto& s : p.steps) {
                if (std::to_string(s.n) == f[1])
                    s.state = tag == "C" ? Pending::Step::State::Done : Pending::Step::State::Failed;
            }
        } else if (tag == "A" && f.size() == 2) {
            p.actions.push_back(f[1]);
            for (auto& s : p.steps)
                s.in_last_action = false;
        } else if (tag == "H") {
            p.ready = std::vector<std::string>(f.begin() + 1, f.end());
        }
    }
    std::vector<Pending> out;
    for (auto& p : order) {
        if (!p.id.empty()) out.push_back(std::move(p));
    }
    return out;
}

Pending::Step::State settle(const Pending::Step& step) {
    using State = Pending::Step::State;
    const bool src_there = path::is_taken(step.src);
    const bool dst_there = path::is_taken(step.dst);
    if (step.op == Op::Copy) return dst_there ? State::Done : State::Failed;
    if (!dst_there) return State::Failed;  // not begun, or its temporary was swept
    if (!src_there) return State::Done;
    // Both there: a move across file systems stopped between placing its
    // verified copy and removing the source. Finished only when the copy
    // holds everything the source still does.
    if (!tree_held_by(step.src, step.dst)) return State::Failed;
    struct stat st {};
    if (::lstat(step.src.c_str(), &st) != 0) return State::Done;
    std::error_code ec;
    if (S_ISDIR(st.st_mode)) {
        fs::remove_all(step.src, ec);
    } else if (::unlink(step.src.c_str()) != 0) {
        ec.assign(errno, std::system_category());
    }
    if (ec && path::is_taken(step.src)) return State::Failed;
    tagstore::sidecar::remove(step.src);
    return State::Done;
}

Scope::Scope(std::string id, std::string kind, std::vector<std::string> begin) : id_(id), state_(new State) {
    state_->id = std::move(id);
    state_->kind = std::move(kind);
    state_->begin = std::move(begin);
    state_->uncaught = std::uncaught_exceptions();
    state_->outer = tl_scope;
    tl_scope = state_;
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
    (void)append_for(*state_, "A", {record});
}

void Scope::ready(std::vector<std::string> fields) {
    state_->handed_over = true;
    (void)append_for(*state_, "H", std::move(fields));
}

void Scope::finish() {
    state_->handed_over = true;
    if (state_->opened) finished(id_);
}

void Scope::leave_open() {
    state_->handed_over = true;
    flush_held_back(*state_);
}

void finished(const std::string& id) {
    finished(std::vector<std::string>{id});
}

void finished(const std::vector<std::string>& ids) {
    if (ids.empty()) return;
    auto& j = journal();
    std::lock_guard lock(j.mu);
    if (!j.fd) return;
    bool none_open = false;
    {
        std::lock_guard held(j.ids_mu);
        for (const auto& id : ids)
            j.open_ids.erase(id);
        none_open = j.open_ids.empty();
    }
    if (none_open) {
        // Nothing under way: what the journal holds is all settled.
        if (::ftruncate(j.fd.get(), 0) == 0) return;
    }
    std::string out;
    for (const auto& id : ids)
        out += encode("D", {id});
    (void)base::write_all(j.fd.get(), out);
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
    if (append_for(*s, "I",
                   {std::to_string(n), op_name(op), a.native(), b.native(), s->action, s->action_from.native()}))
        n_ = n;
}

void Intent::done() {
    if (ended_) return;
    ended_ = true;
    if (scope_ && n_) (void)append_for(*scope_, "C", {std::to_string(*n_)});
}

Intent::~Intent() {
    Scope::State* s = scope_;
    if (s == nullptr) return;
    --s->depth;
    if (!ended_ && n_ && std::uncaught_exceptions() == 0) (void)append_for(*s, "F", {std::to_string(*n_)});
}

}  // namespace quarrin::engine::action::op_journal
