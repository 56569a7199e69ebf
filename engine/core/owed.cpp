#include "engine/core/owed.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>
#include <iterator>

#include "base/log.hpp"
#include "engine/core/engine.hpp"
#include "engine/fs/op_journal.hpp"
#include "engine/fs/path.hpp"

namespace quarrin::engine {

namespace journal = action::op_journal;

bool owed_note_due(const std::optional<OwedNoted>& last, std::size_t count, bool changed,
                   std::chrono::steady_clock::time_point now) {
    if (count > kOwedNamedMost) return false;
    if (!last) return true;
    if (!changed) return false;
    if (last->count > 0 && count * 2 <= last->count) return true;
    return now - last->at >= kOwedNoteEvery;
}

OwedFiles::Notes OwedFiles::journal_notes() {
    Notes n;
    n.owed = [](std::int64_t since, const Files& files) { return journal::note_owed(since, files); };
    n.still_owed = [](const Files& files) { journal::note_still_owed(files); };
    n.caught_up = [] { journal::note_caught_up(); };
    return n;
}

OwedFiles::OwedFiles(Notes notes, Clock clock) : notes_(std::move(notes)), clock_(std::move(clock)) {}

void OwedFiles::add_named(const Files& files) {
    std::lock_guard lock(mu_);
    named_.insert(files.begin(), files.end());
}

OwedFiles::Files OwedFiles::named() const {
    std::lock_guard lock(mu_);
    return named_;
}

bool OwedFiles::listed(const Files& found) {
    std::lock_guard lock(mu_);
    for (const auto& [p, at] : found)
        earlier_.emplace(p, at);
    named_.clear();
    listed_ = true;
    if (earlier_.empty()) {
        owing_.store(false);
        running_.reset();
        if (notes_.caught_up) notes_.caught_up();
        return true;
    }
    // A start killed from now on owes only these and what arrived since it
    // began, not all that arrived after the oldest of them.
    note_still_owed_locked(false);
    return false;
}

std::optional<std::int64_t> OwedFiles::arrival(const std::string& p) const {
    if (!owing_.load()) return std::nullopt;
    std::lock_guard lock(mu_);
    const auto it = earlier_.find(p);
    if (it == earlier_.end()) return std::nullopt;
    return it->second;
}

bool OwedFiles::had_turn(const std::string& p) {
    if (!owing_.load()) return false;
    std::lock_guard lock(mu_);
    if (earlier_.erase(p) == 0) return false;
    if (earlier_.empty() && listed_) {
        owing_.store(false);
        running_.reset();
        // Under the lock, so that a later note never lands before an earlier one.
        if (notes_.caught_up) notes_.caught_up();
        return true;
    }
    note_still_owed_locked(true);
    return false;
}

void OwedFiles::note_still_owed_locked(bool only_when_halved) {
    // Named only when few are left: the note is written whole, and a long
    // list costs the next start no less than the listing it stands for.
    if ((owing_.load() && !listed_) || earlier_.size() + own_.size() > kOwedNamedMost) return;
    // Each note at most half the one before while files are handled: a
    // handful of notes, however many files were owed.
    if (only_when_halved && noted_ && earlier_.size() * 2 > *noted_) return;
    noted_ = earlier_.size();
    running_.reset();
    Files files(earlier_.begin(), earlier_.end());
    for (const auto& [p, own] : own_)
        files.emplace(p, own.arrived_ns);
    if (notes_.still_owed) notes_.still_owed(files);
}

void OwedFiles::note_at_end() {
    std::lock_guard lock(mu_);
    if (!owing_.load() && own_.empty()) return;
    if (running_) {
        bool named = true;
        for (const auto& [p, own] : own_)
            named = named && running_files_.contains(p);
        if (owing_.load()) {
            for (const auto& [p, at] : earlier_)
                named = named && running_files_.contains(p);
        }
        if (named) return;
    }
    note_still_owed_locked(false);
}

void OwedFiles::owe(const std::filesystem::path& p, protocol::TriggerKind kind, std::int64_t arrived_ns, Reason why,
                    RoomNeed room) {
    {
        std::lock_guard lock(mu_);
        const std::uint64_t serial = owes_.fetch_add(1) + 1;
        auto [it, fresh] = own_.try_emplace(p.native(), Own{kind, arrived_ns, why, serial, room});
        if (!fresh) {
            it->second.why = why;
            it->second.arrived_ns = std::min(it->second.arrived_ns, arrived_ns);
            it->second.serial = serial;
            it->second.room = std::move(room);
        }
    }
    stir();
    if (why == Reason::NoRoom) room_bell_->ring();
}

bool OwedFiles::owes_by_name(const std::string& p) const {
    std::lock_guard lock(mu_);
    return own_.contains(p);
}

void OwedFiles::owe_unnamed(std::int64_t changed_ns) {
    {
        std::lock_guard lock(mu_);
        unnamed_since_ = std::min(unnamed_since_.value_or(changed_ns), changed_ns);
    }
    stir();
}

std::vector<FileEvent> OwedFiles::owed_for(Reason why) const {
    std::vector<FileEvent> out;
    std::lock_guard lock(mu_);
    for (const auto& [p, own] : own_) {
        if (own.why == why) out.push_back(FileEvent{std::filesystem::path(p), own.kind});
    }
    return out;
}

void OwedFiles::handled(const std::string& p, std::uint64_t since, std::optional<protocol::TriggerKind> kind) {
    std::lock_guard lock(mu_);
    const auto it = own_.find(p);
    if (it == own_.end() || it->second.serial > since) return;
    if (kind && *kind != it->second.kind && *kind != protocol::TriggerKind::Deleted) return;
    own_.erase(it);
}

bool OwedFiles::owes_own() const {
    std::lock_guard lock(mu_);
    return !own_.empty();
}

bool OwedFiles::no_room_turn_due() {
    std::lock_guard lock(mu_);
    if (!std::ranges::any_of(own_, [](const auto& o) { return o.second.why == Reason::NoRoom; })) return false;
    const auto now = clock_();
    if (now - no_room_turn_ < kNoRoomTurnEvery) return false;
    no_room_turn_ = now;
    return true;
}

std::vector<OwedFiles::RoomOwed> OwedFiles::owed_room() const {
    std::vector<RoomOwed> out;
    std::lock_guard lock(mu_);
    for (const auto& [p, own] : own_) {
        if (own.why == Reason::NoRoom) out.push_back(RoomOwed{FileEvent{std::filesystem::path(p), own.kind}, own.room});
    }
    return out;
}

bool OwedFiles::owes_for_room() const {
    std::lock_guard lock(mu_);
    return std::ranges::any_of(own_, [](const auto& o) { return o.second.why == Reason::NoRoom; });
}

OwedFiles::RoomWaits OwedFiles::room_waits() const {
    RoomWaits waits;
    std::lock_guard lock(mu_);
    for (const auto& [p, own] : own_) {
        if (own.why == Reason::NoRoom) ++waits[own.room.folder];
    }
    return waits;
}

std::vector<FileEvent> room_turns(const std::vector<OwedFiles::RoomOwed>& owed,
                                  const std::function<std::optional<Room>(const std::string& folder)>& room_of) {
    std::vector<FileEvent> out;
    // Asked once a folder; what is left of each file system's room as its
    // files are counted against it.
    std::map<std::string, std::optional<Room>> asked;
    std::map<std::uint64_t, std::uint64_t> left;
    for (const auto& file : owed) {
        if (file.need.folder.empty()) {
            out.push_back(file.event);
            continue;
        }
        auto [it, fresh] = asked.try_emplace(file.need.folder);
        if (fresh) it->second = room_of(file.need.folder);
        const auto& room = it->second;
        if (!room) {
            out.push_back(file.event);
            continue;
        }
        const std::uint64_t block = std::max<std::uint64_t>(room->block, 1);
        const std::uint64_t needed = (file.need.bytes + block - 1) / block * block + kRoomMarginBlocks * block;
        auto& room_left = left.try_emplace(room->device, room->free).first->second;
        if (needed > room_left) continue;
        room_left -= needed;
        out.push_back(file.event);
    }
    return out;
}

std::optional<Room> room_of(const std::string& folder) {
    // A folder the run would make is not there yet: its nearest one is on
    // the same file system, as far as can be told before it is made.
    std::filesystem::path at(folder);
    struct stat st{};
    while (::stat(at.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        if (!at.has_relative_path()) return std::nullopt;
        at = at.parent_path();
    }
    struct statvfs vfs{};
    if (::statvfs(at.c_str(), &vfs) != 0) return std::nullopt;
    // A file system that says nothing of its size tells nothing of its room.
    if (vfs.f_blocks == 0) return std::nullopt;
    const std::uint64_t unit = vfs.f_frsize != 0 ? vfs.f_frsize : vfs.f_bsize;
    return Room{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(vfs.f_bavail) * unit, unit};
}

void OwedFiles::await_rescan(std::int64_t asked_ns) {
    std::lock_guard lock(mu_);
    rescan_asked_ns_ = std::max(rescan_asked_ns_, asked_ns);
    marks_.clear();
    // The rescan finds what was owed unnamed.
    unnamed_since_.reset();
}

std::optional<std::int64_t> OwedFiles::since_locked(const Look& seen) {
    // A shed put events before a mark behind a rescan after it.
    std::erase_if(marks_, [&](const Mark& m) { return m.sheds != seen.sheds; });
    std::optional<std::size_t> best;
    for (std::size_t i = 0; i < marks_.size(); ++i) {
        if (marks_[i].next_seq <= seen.oldest_unfinished) best = i;
    }
    if (!best) return std::nullopt;
    marks_.erase(marks_.begin(), marks_.begin() + static_cast<std::ptrdiff_t>(*best));
    // A file stamped within a tick of that moment may have come just after.
    const std::int64_t since = marks_.front().heard_ns - file_stamp_lag_ns();
    // Nor later than a file owed and not named: the next start finds it by
    // its change time.
    if (unnamed_since_) return std::min(since, *unnamed_since_ - file_stamp_lag_ns());
    return since;
}

bool OwedFiles::look(const Look& seen) {
    std::lock_guard lock(mu_);
    return look_locked(seen, false);
}

void OwedFiles::look_at_end(const Look& seen) {
    std::lock_guard lock(mu_);
    (void)look_locked(seen, true);
}

bool OwedFiles::look_locked(const Look& seen, bool at_end) {
    if (!at_end) stirred_.store(false);
    // Files turned away (the end, a batch that failed as a whole) are owed
    // by what no note can name: until the end, the notes before stand.
    if (seen.blocked) return false;
    // Every change heard before the moment was handed to the backlog before
    // its place was read: once the events up to that place are finished,
    // each such file is handled, waits by name, or is owed by name.
    if (seen.heard_ns > rescan_asked_ns_ && (marks_.empty() || marks_.back().heard_ns != seen.heard_ns)) {
        constexpr std::size_t kMarksMost = 64;
        if (marks_.size() == kMarksMost) marks_.pop_front();
        marks_.push_back(Mark{seen.heard_ns, seen.next_seq, seen.sheds});
    }
    const Signature sig{seen.heard_ns,
                        seen.next_seq,
                        seen.oldest_unfinished,
                        seen.sheds,
                        seen.waiting ? seen.waiting->size() : SIZE_MAX,
                        own_.size(),
                        earlier_.size()};
    const bool same = last_look_ && *last_look_ == sig;
    last_look_ = sig;
    // Events in the processor's hands end without a word to this task:
    // looked at every so often until they are done. Anything else that
    // changes what is owed stirs it.
    const bool in_hand = seen.oldest_unfinished < seen.next_seq;
    const bool busy = in_hand || !seen.waiting || !seen.waiting->empty() || !own_.empty() || owing_.load();
    const auto since = since_locked(seen);
    // Nothing can be said yet: looked at again while anything moves.
    if (!since || !seen.waiting || (owing_.load() && !listed_)) return in_hand || (busy && !same);
    Files files = *seen.waiting;
    if (owing_.load()) {
        // What an earlier process owed, once all of it is listed.
        for (const auto& [p, at] : earlier_)
            files[p] = at;
    }
    for (const auto& [p, own] : own_)
        files.emplace(p, own.arrived_ns);
    const bool changed = !running_ || *since != running_since_ || files != running_files_;
    const auto now = clock_();
    const bool due =
        files.size() <= kOwedNamedMost && (at_end ? changed : owed_note_due(running_, files.size(), changed, now));
    bool pending = changed && files.size() <= kOwedNamedMost;
    if (due && notes_.owed && notes_.owed(*since, files)) {
        running_ = OwedNoted{files.size(), now};
        running_since_ = *since;
        running_files_ = std::move(files);
        pending = false;
    }
    return pending || in_hand || (busy && !same);
}

void OwedFiles::stir() {
    stirred_.store(true);
    if (!awake_.exchange(true)) bell_->ring();
}

bool OwedFiles::may_sleep() {
    awake_.store(false);
    if (stirred_.exchange(false)) {
        awake_.store(true);
        return false;
    }
    return true;
}

// ------------------------------------------------------------ the engine's side

namespace {

std::int64_t ns_of(const struct statx_timestamp& t) {
    return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

}  // namespace

std::int64_t arrival_ns(const std::filesystem::path& p) {
    struct statx sx{};
    if (::statx(AT_FDCWD, p.c_str(), AT_SYMLINK_NOFOLLOW, STATX_CTIME | STATX_BTIME, &sx) == 0) {
        if (sx.stx_mask & STATX_BTIME) return ns_of(sx.stx_btime);
        if (sx.stx_mask & STATX_CTIME) return ns_of(sx.stx_ctime);
    }
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

bool Engine::owing() const {
    return owed_->owing();
}

void Engine::owed_handled(const fs::path& p, std::uint64_t since, std::optional<protocol::TriggerKind> kind) {
    // A turn refused because the process is ending, or because rules are
    // held, is still owed.
    if (stopping_.load() || recorder_.holding()) return;
    // A file handled changes what is owed: looked at again.
    owed_->stir();
    owed_->handled(p.native(), since, kind);
    if (owed_->had_turn(p.native())) log::info("engine", "every file the last process left owed has had its turn");
}

bool Engine::owe_past_pause(const fs::path& p, protocol::TriggerKind kind) {
    const std::int64_t began = paused_since_ns_.load();
    if (began == 0 || kind == protocol::TriggerKind::Deleted) return false;
    struct statx sx{};
    if (::statx(AT_FDCWD, p.c_str(), AT_SYMLINK_NOFOLLOW, STATX_CTIME, &sx) != 0) return false;
    // Changed since the pause began: no rule runs on it, as on any change
    // made while paused. One stamped within a tick of the start may have
    // been there before it.
    const std::int64_t changed = ns_of(sx.stx_ctime);
    if (changed > began + file_stamp_lag_ns()) return false;
    owed_->owe(p, kind, arrival_ns(p), OwedFiles::Reason::Paused);
    return true;
}

bool Engine::changed_while_paused(const fs::path& p, protocol::TriggerKind kind) const {
    if (kind == protocol::TriggerKind::Deleted) return false;
    {
        const auto spans = pause_spans_.read();
        if (spans->empty()) return false;
    }
    struct statx sx{};
    if (::statx(AT_FDCWD, p.c_str(), AT_SYMLINK_NOFOLLOW, STATX_CTIME, &sx) != 0 || !(sx.stx_mask & STATX_CTIME))
        return false;
    const std::int64_t changed = ns_of(sx.stx_ctime);
    const std::int64_t lag = file_stamp_lag_ns();
    // Only a change surely made inside a pause: one stamped within a tick
    // of its start was owed its turn, and one after its end is stamped at
    // its end or later (the resume waits for the coarse clock to pass it).
    const auto spans = pause_spans_.read();
    return std::ranges::any_of(*spans,
                               [&](const PauseSpan& s) { return changed > s.began_ns + lag && changed < s.ended_ns; });
}

void Engine::give_turns(OwedFiles::Reason why) {
    const auto tx = event_tx_.copy();
    if (!tx) return;
    for (auto& e : owed_->owed_for(why))
        tx->send(std::move(e));
}

bool Engine::journal_replaced() {
    return recorder_.journal_replaced();
}

bool Engine::note_owed_running(bool at_end) {
    // A journal put back under the engine is read before anything is noted
    // in it.
    if (!at_end) (void)journal_replaced();
    OwedFiles::Look seen;
    seen.blocked = (!at_end && stopping_.load()) || turned_away_.load();
    // First the moment up to which every change was heard, then the
    // backlog's place: every change heard by then was handed to it before.
    {
        const auto w = watcher_.lock();
        if (*w) seen.heard_ns = (*w)->heard_up_to_ns();
    }
    const auto tx = event_tx_.copy();
    if (!tx) return false;
    const auto place = tx->place();
    seen.next_seq = place.next;
    seen.oldest_unfinished = place.oldest_unfinished;
    seen.sheds = place.sheds;
    if (const auto waiting = settle_->waiting_paths(); waiting && waiting->size() <= kOwedNamedMost) {
        OwedFiles::Files files;
        const std::int64_t start = action::op_journal::session_at_ns();
        bool all = true;
        for (const auto& p : *waiting) {
            struct statx sx{};
            // One gone from its path is being followed: named where it was,
            // it would not be found; the note waits until it is found again.
            // One its writer deleted (no rename took it) is owed nothing,
            // and must not keep the notes from following the others.
            if (::statx(AT_FDCWD, p.c_str(), AT_SYMLINK_NOFOLLOW, STATX_CTIME | STATX_BTIME, &sx) != 0) {
                if (errno == ENOENT && !follow_moves(p, std::chrono::system_clock::time_point{})) continue;
                all = false;
                break;
            }
            // When it arrived, as the next start tells a file made then from
            // one only changed.
            const bool made_here = (sx.stx_mask & STATX_BTIME) && ns_of(sx.stx_btime) > start;
            files.emplace(p, made_here ? ns_of(sx.stx_btime) : ns_of(sx.stx_ctime));
        }
        if (all) seen.waiting = std::move(files);
    }
    if (at_end) {
        owed_->look_at_end(seen);
        return false;
    }
    return owed_->look(seen);
}

void Engine::give_room_turns() {
    // Paused or held, a turn would only be owed again for that; the files
    // keep waiting for room meanwhile.
    if (stopping_.load() || paused_.load() || recorder_.holding() || !owed_->no_room_turn_due()) return;
    const auto tx = event_tx_.copy();
    if (!tx) return;
    // Only those there is room for now: a try that would stop short would
    // write (and read) as much as the disk takes, every time.
    for (auto& e : room_turns(owed_->owed_room(), &room_of))
        tx->send(std::move(e));
}

void Engine::room_rules_changed() {
    if (stopping_.load() || paused_.load() || recorder_.holding()) return;
    const auto tx = event_tx_.copy();
    if (!tx) return;
    // Where the rules may still write: a file whose waiting folder lies
    // below none of these is sent elsewhere now, and has its try; the
    // others wait for room where they waited, as the timed tries do.
    std::vector<fs::path> folders;
    // And where each would write a file it watches now: the fixed part of
    // its first destination (rule_folders lists the trash, then the watched
    // folders, then those).
    std::vector<std::pair<std::vector<fs::path>, fs::path>> writes_to;
    for (const auto& rule : rules()) {
        if (!rule.enabled) continue;
        auto all = rule_folders(rule, trash_dir_);
        const auto watched = watched_folders(rule);
        if (all.size() > 1 + watched.size())
            writes_to.emplace_back(std::vector<fs::path>(all.begin() + 1, all.begin() + 1 + watched.size()),
                                   all[1 + watched.size()]);
        std::ranges::move(all, std::back_inserter(folders));
    }
    const auto below = [](const fs::path& p, const fs::path& folder) {
        const auto rel = p.lexically_normal().lexically_relative(folder);
        return !rel.empty() && *rel.begin() != "..";
    };
    std::vector<OwedFiles::RoomOwed> still;
    for (auto& file : owed_->owed_room()) {
        const bool there = file.need.folder.empty() ||
                           std::ranges::any_of(folders, [&](const fs::path& f) { return below(file.need.folder, f); });
        if (!there) {
            // Sent elsewhere, perhaps to another folder of the same full
            // disk: tried only once there is room for it where the rules
            // that watch it write now (tried when that is not known).
            const auto rule = std::ranges::find_if(writes_to, [&](const auto& w) {
                return std::ranges::any_of(w.first, [&](const fs::path& f) { return below(file.event.path, f); });
            });
            file.need.folder = rule == writes_to.end() ? std::string() : rule->second.native();
        }
        still.push_back(std::move(file));
    }
    for (auto& e : room_turns(still, &room_of))
        tx->send(std::move(e));
}

std::vector<protocol::RoomWait> Engine::room_waits() const {
    std::vector<protocol::RoomWait> out;
    for (const auto& [folder, files] : owed_->room_waits()) {
        protocol::RoomWait w;
        if (!folder.empty()) w.folder = path::display(folder);
        w.files = files;
        out.push_back(std::move(w));
    }
    return out;
}

asio::awaitable<void> run_room_turns(std::weak_ptr<Engine> weak, std::shared_ptr<OwedFiles> owed) {
    const auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex);
    WakeBell::Listener listener(owed->room_bell(), ex);
    // What the status said of the files waiting for room when it last
    // changed: a change is told (the page learns of it no other way).
    OwedFiles::RoomWaits told;
    while (true) {
        {
            auto self = weak.lock();
            if (!self || self->stopping()) co_return;
            if (auto waits = owed->room_waits(); waits != told) {
                told = std::move(waits);
                self->emit(protocol::event::StatusChanged{});
            }
        }
        // Asleep while nothing waits for room; otherwise tried every
        // kNoRoomTurnEvery, whatever else comes or does not.
        if (!owed->owes_for_room()) {
            co_await listener.wait();
            if (listener.closed()) co_return;
            continue;
        }
        timer.expires_after(kNoRoomTurnEvery);
        co_await timer.async_wait(asio::use_awaitable);
        auto self = weak.lock();
        if (!self || self->stopping()) co_return;
        // On the blocking pool already (the room check may wait on a slow
        // disk): no hop between threads, one wake-up a try.
        self->give_room_turns();
    }
}

asio::awaitable<void> run_owed_notes(std::weak_ptr<Engine> weak, std::shared_ptr<OwedFiles> owed) {
    const auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex);
    // Asleep while nothing is owed or on its way: stirred by what comes in.
    WakeBell::Listener listener(owed->bell(), ex);
    bool soon = true;
    while (true) {
        if (!soon && owed->may_sleep()) {
            co_await listener.wait();
            if (listener.closed()) co_return;
        }
        timer.expires_after(kOwedLookEvery);
        co_await timer.async_wait(asio::use_awaitable);
        auto self = weak.lock();
        if (!self || self->stopping()) co_return;
        co_await self->run_blocking([&] { soon = self->note_owed_running(); });
    }
}

}  // namespace quarrin::engine
