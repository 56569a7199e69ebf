// The road of a file event: the event processor, the retry worker and rule
// selection.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <malloc.h>
#include <sys/stat.h>
#include <climits>

#include <algorithm>

#include <exception>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "base/fd.hpp"
#include "base/log.hpp"
#include "base/uuid.hpp"
#include "engine/core/engine.hpp"
#include "engine/facts/readiness.hpp"
#include "engine/fs/path.hpp"
#include "engine/fs/tagstore.hpp"

namespace quarrin::engine {

using protocol::TriggerKind;

namespace {

constexpr auto kBatchPause = std::chrono::milliseconds(300);
constexpr auto kSettleTick = std::chrono::milliseconds(200);
// A rescanned folder is handled this many entries at a time, so a huge one
// never sits in memory whole.
constexpr std::size_t kRescanChunk = 4'096;

bool needs_settling(TriggerKind k) {
    return k == TriggerKind::Created || k == TriggerKind::Modified || k == TriggerKind::Renamed;
}

const fs::path& job_path(const RetryJob& job) {
    return std::visit([](const auto& j) -> const fs::path& { return j.path; }, job);
}

// The entries of one folder (not below it), a chunk at a time, each as a
// created file.
class FolderEntries {
public:
    explicit FolderEntries(fs::path folder) : folder_(std::move(folder)), dir_(::opendir(folder_.c_str())) {}

    std::vector<FileEvent> next(std::size_t most) {
        std::vector<FileEvent> out;
        while (dir_ != nullptr && out.size() < most) {
            const dirent* entry = ::readdir(dir_.get());
            if (entry == nullptr) {
                dir_.reset();
                break;
            }
            const std::string_view name = entry->d_name;
            if (name == "." || name == "..") continue;
            out.push_back({folder_ / name, TriggerKind::Created});
        }
        return out;
    }

private:
    fs::path folder_;
    base::UniqueDir dir_;
};

std::string failure_text(std::exception_ptr e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        return ex.what();
    } catch (...) {
        return "unknown failure";
    }
}

// Handling one file must never end the task that serves every file: the
// failure is logged and the next file goes on.
template <class F>
void guarded(const fs::path& p, F&& work) {
    try {
        work();
    } catch (...) {
        log::warn("engine", "handling {} failed: {}", path::display(p), failure_text(std::current_exception()));
    }
}

}  // namespace

// ------------------------------------------------------ event processor

std::vector<bool> settled_now(const std::vector<fs::path>& paths, std::chrono::system_clock::time_point now,
                              std::chrono::milliseconds quiet, std::chrono::milliseconds sibling_stale) {
    const auto states = readiness::check_settled(paths, now, {quiet, sibling_stale});
    std::vector<bool> settled(paths.size(), false);
    for (std::size_t i = 0; i < paths.size(); ++i)
        settled[i] = states[i].verdict == readiness::SettleState::Verdict::Settled;
    return settled;
}

namespace {

// How long the backlog must stay empty before a storm counts as passed.
constexpr auto kStormRest = std::chrono::seconds(2);

// Files handled side by side in a burst: at most one piece of work per
// core, and none for fewer than this many files (a piece costs a hand-off).
// The renames themselves queue for the same folders' locks in the kernel,
// but everything around them (the rules, the journal, the history's
// lookups) runs side by side; past eight pieces the waits outgrow it.
constexpr std::size_t kFilesPerPiece = 32;
constexpr std::size_t kMostPieces = 8;

}  // namespace

std::size_t Engine::pieces_for(std::size_t files) {
    static const std::size_t most = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, kMostPieces);
    return std::clamp<std::size_t>(files / kFilesPerPiece, 1, most);
}

namespace {

// The entries (0 to n-1) of each piece: every entry of one path in the same
// piece, in their order, so no file is ever handled on two threads at once.
template <class PathOf>
std::vector<std::vector<std::size_t>> split_by_path(std::size_t n, std::size_t pieces, PathOf path_of) {
    std::vector<std::vector<std::size_t>> parts(pieces);
    for (auto& part : parts)
        part.reserve(n / pieces + 1);
    for (std::size_t i = 0; i < n; ++i)
        parts[pieces > 1 ? std::hash<std::string>{}(path_of(i).native()) % pieces : 0].push_back(i);
    return parts;
}

// The facts of a file from the metadata its settle check read.
FileContext facts_of(const fs::path& p, const struct stat& st) {
    FileContext ctx;
    ctx.path = p;
    ctx.size = static_cast<std::uint64_t>(st.st_size);
    ctx.is_dir = S_ISDIR(st.st_mode);
    ctx.mtime = st.st_mtim.tv_sec >= 0 ? static_cast<std::int64_t>(st.st_mtim.tv_sec) : 0;
    ctx.exists = true;
    return ctx;
}

// The file a download sibling stands beside ("X" for "X.part"); none for
// any other name.
std::optional<fs::path> sibling_of(const fs::path& p) {
    const std::string& text = p.native();
    for (const char* suffix : readiness::kDownloadSuffixes) {
        const std::string_view sfx(suffix);
        if (text.size() > sfx.size() && std::string_view(text).ends_with(sfx) &&
            text[text.size() - sfx.size() - 1] != '/')
            return fs::path(text.substr(0, text.size() - sfx.size()));
    }
    return std::nullopt;
}

}  // namespace

asio::awaitable<void> run_processor(std::shared_ptr<Engine> self, std::shared_ptr<EventBacklog> rx) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (true) {
        // A storm has passed (the backlog held many events and then stayed
        // empty a while): hand the heap it used back to the system, once.
        // Not each time a batch empties the backlog while the storm goes on:
        // a trim walks the whole heap.
        if (rx->storm_drained() && co_await rx->stays_empty_for(kStormRest) && rx->release_if_drained())
            ::malloc_trim(0);
        auto first = co_await rx->receive();
        if (!first) co_return;
        const auto since = rx->last_taken_sent();
        std::vector<FileEvent> batch;
        std::vector<fs::path> rescans;
        auto take = [&](BacklogItem& item) {
            if (auto* e = std::get_if<FileEvent>(&item)) {
                batch.push_back(std::move(*e));
            } else {
                rescans.push_back(std::move(std::get<FolderRescan>(item).folder));
            }
        };
        take(*first);
        while (auto more = rx->try_receive())
            take(*more);

        // A batch that fails as a whole (out of memory while settling, say)
        // is given up with a warning; the processor goes on with the next.
        const std::size_t count = batch.size();
        try {
            if (!batch.empty()) co_await handle_event_batch(self, timer, std::move(batch), since);
            for (const fs::path& folder : rescans) {
                FolderEntries entries(folder);
                for (auto chunk = entries.next(kRescanChunk); !chunk.empty(); chunk = entries.next(kRescanChunk)) {
                    co_await handle_event_batch(self, timer, std::move(chunk), std::chrono::steady_clock::now());
                }
            }
        } catch (...) {
            log::warn("engine", "a batch of {} file events failed: {}", count, failure_text(std::current_exception()));
        }
    }
}

asio::awaitable<void> handle_event_batch(std::shared_ptr<Engine> self, asio::steady_timer& timer,
                                         std::vector<FileEvent> notices, std::chrono::steady_clock::time_point since) {
    // What the batch says of each file's writing, in order: a close after
    // its last write, and a write after a close (a writer working in
    // slices). Closes are no triggers: they only tell the settle watch.
    std::unordered_map<std::string, WriteNews> news;
    std::vector<FileEvent> batch;
    batch.reserve(notices.size());
    for (auto& e : notices) {
        if (e.note == EventNote::Closed) {
            news[e.path.native()].closed = true;
            continue;
        }
        if (e.note == EventNote::Wrote) {
            auto& n = news[e.path.native()];
            if (n.closed) n.sliced = true;
            n.wrote = true;
            n.closed = false;
        }
        if (e.closed_after) news[e.path.native()].closed = true;
        batch.push_back(std::move(e));
    }
    notices = {};
    // Written again after a close heard in an earlier batch.
    for (auto& [p, n] : news)
        if (n.wrote && !n.sliced && self->closed_while_waiting(p)) n.sliced = true;
    {
        // A close with no trigger of its own here: the file, if it waits,
        // is looked at again now (its writer is done, or pausing).
        std::unordered_set<std::string> triggered;
        for (const auto& e : batch)
            if (news.contains(e.path.native())) triggered.insert(e.path.native());
        for (const auto& [p, n] : news)
            if (n.closed && !n.wrote && !triggered.contains(p)) self->note_closed(fs::path(p));
    }
    if (batch.empty()) co_return;
    auto news_of = [&](const FileEvent& e) {
        WriteNews n;
        if (auto it = news.find(e.path.native()); it != news.end()) n = it->second;
        n.moved_in = e.note == EventNote::MovedIn;
        return n;
    };

    bool fresh = false;
    for (const auto& e : batch) {
        if (e.kind == TriggerKind::Created || e.kind == TriggerKind::Modified) fresh = true;
        // A sidecar arriving: moves in its folder carry sidecars again from
        // now, not only once its own event has settled.
        if (e.kind != TriggerKind::Deleted && e.path.native().ends_with(tagstore::kSidecarSuffix) &&
            tagstore::sidecar::is_sidecar_name(path::file_name_of(e.path)))
            tagstore::process_census().note(e.path.parent_path());
    }
    // Counted from when the batch's first event came: events that waited
    // while the batch before was handled have had their pause.
    if (fresh && since + kBatchPause > std::chrono::steady_clock::now()) {
        timer.expires_at(since + kBatchPause);
        co_await timer.async_wait(asio::use_awaitable);
    }
    std::vector<readiness::LookAt> waiting;
    std::vector<std::size_t> waiting_index(batch.size(), SIZE_MAX);
    for (std::size_t i = 0; i < batch.size(); ++i) {
        // A download beside a waiting file changed, finished or went: the
        // file is looked at again now rather than when the download's bound
        // runs out.
        if (auto base = sibling_of(batch[i].path)) self->recheck_waiting(*base);
        if (!needs_settling(batch[i].kind)) {
            // A waiting file that went is let go at the next look, not when
            // its quiet period would have ended.
            if (batch[i].kind == TriggerKind::Deleted) self->recheck_waiting(batch[i].path);
            continue;
        }
        waiting_index[i] = waiting.size();
        // Its bytes may prove it whole once its writer closed it after its
        // last write here, or when it was renamed into place.
        const auto n = news_of(batch[i]);
        waiting.push_back(
            {batch[i].path, n.sliced ? self->sliced_quiet_ : self->quiet_period_, n.closed || n.moved_in});
    }
    // Files not settled yet wait in the settle watch, so that the next
    // batch is not held up behind them.
    // Off the runtime's thread: a look at many files (and at every
    // process's open files) would hold up everything else it serves.
    std::vector<readiness::SettleState> states;
    co_await self->run_blocking(
        [&] { states = readiness::check_settled(waiting, std::chrono::system_clock::now(), self->settle_rules()); });
    const std::size_t pieces = Engine::pieces_for(batch.size());
    const auto parts =
        split_by_path(batch.size(), pieces, [&](std::size_t i) -> const fs::path& { return batch[i].path; });
    co_await self->run_spread(pieces, [&](std::size_t piece) {
        Engine::EventShare share = self->event_share();
        // Paths an earlier event of this batch already handled: a run may
        // have moved or changed the file since its check, so it is read
        // again before any rule acts on it.
        std::unordered_set<std::string> handled;
        for (const std::size_t i : parts[piece]) {
            auto& e = batch[i];
            guarded(e.path, [&] {
                const bool first = handled.insert(e.path.native()).second;
                if (waiting_index[i] == SIZE_MAX) {
                    self->process_event(e.path, e.kind, nullptr, &share);
                    return;
                }
                const auto& state = states[waiting_index[i]];
                if (state.verdict != readiness::SettleState::Verdict::Settled) {
                    self->settle_later(retry::Event{e.path, e.kind, 0}, Engine::WhenGone::Settled, state.recheck_at,
                                       news_of(e));
                    return;
                }
                // The metadata the check read is the file's facts: not read
                // again, unless a rule may have to act after an earlier
                // trigger's run.
                if (state.st) {
                    const FileContext known = facts_of(e.path, *state.st);
                    self->process_event(e.path, e.kind, &known, &share,
                                        first ? Engine::KnownFacts::Fresh : Engine::KnownFacts::Earlier);
                } else {
                    self->process_event(e.path, e.kind, nullptr, &share);
                }
            });
        }
    });
}

// ----------------------------------------------------------- retry worker

namespace {

// How long a file that left under its run is looked for before the rename
// that took it is given up on: the watcher may report it a little late.
constexpr auto kFollowFor = std::chrono::seconds(10);
// Looks of the settle watch are at least this far apart, so that files
// falling due one after another in a burst share one look (and one /proc
// pass) rather than each having its own.
constexpr auto kLookApart = kSettleTick;
// Unless this many are due at once: their look is worth its /proc pass
// sooner, though never more often than this.
constexpr std::size_t kCrowd = 128;
constexpr auto kCrowdApart = std::chrono::milliseconds(10);
// After holding this many files, the watch hands the heap back when it
// ends, as the processor does after a storm.
constexpr std::size_t kTrimAfterHolding = 1'000;

}  // namespace

std::pair<Engine::WaitKey, Engine::Waiting> Engine::to_waiting(RetryJob job) {
    if (auto* e = std::get_if<retry::Event>(&job)) {
        WaitKey key{std::move(e->path).native(), "e"};
        Waiting w;
        w.kinds.push_back(e->kind);
        return {std::move(key), std::move(w)};
    }
    auto& c = std::get<retry::RuleCandidate>(job);
    WaitKey key{std::move(c.path).native(), "r" + c.rule->id};
    c.path.clear();  // the key holds it
    Waiting w;
    w.candidate = std::make_unique<retry::RuleCandidate>(std::move(c));
    return {std::move(key), std::move(w)};
}

void Engine::to_jobs(const WaitKey& key, Waiting& w, const std::function<void(RetryJob)>& take) {
    if (!w.candidate) {
        for (const auto kind : w.kinds)
            take(retry::Event{fs::path(key.path), kind, 0});
        return;
    }
    retry::RuleCandidate c = std::move(*w.candidate);
    c.path = key.path;
    take(std::move(c));
}

// The same news heard twice (a batch's events of one file) changes nothing
// more: the news of a batch is about the file, not one event.
void Engine::Waiting::hear(const WriteNews& news) {
    if (news.sliced) sliced = true;
    if (news.wrote) {
        closed = news.closed;
        moved_in = news.moved_in;
        return;
    }
    if (news.closed) closed = true;
    if (news.moved_in) moved_in = true;
}

bool Engine::closed_while_waiting(const std::string& p) const {
    const auto held = held_.read();
    for (auto it = held->jobs.lower_bound(WaitKey{p, {}}); it != held->jobs.end() && it->first.path == p; ++it)
        if (it->second.closed) return true;
    return false;
}

void Engine::settle_later(RetryJob job, WhenGone gone, std::optional<std::chrono::system_clock::time_point> due,
                          WriteNews news) {
    const auto now = std::chrono::system_clock::now();
    const auto when = due.value_or(now);
    auto [key, waiting] = to_waiting(std::move(job));
    {
        auto held = held_.lock();
        // An existing key leaves `waiting` as it was: its triggers are read below.
        auto [it, fresh] = held->jobs.try_emplace(std::move(key), std::move(waiting));
        if (!fresh) {
            // Already waiting: no second waiter, but another trigger is
            // handled with the first, and the file is looked at again when
            // this news says.
            auto& have = it->second.kinds;
            for (const auto kind : waiting.kinds)
                if (std::find(have.begin(), have.end(), kind) == have.end()) have.push_back(kind);
            it->second.next_check = std::min(it->second.next_check, when);
            it->second.heard_at = now;
            it->second.hear(news);
        } else {
            it->second.hear(news);
            it->second.next_check = when;
            it->second.since = now;
            it->second.gone = gone;
            log::debug("engine", "waiting for {} to settle", it->first.path);
        }
        if (held->watch_running) {
            if (held->wake_at && it->second.next_check < *held->wake_at) settle_bell_->ring();
            return;
        }
    }
    start_settle_watch();
}

void Engine::start_settle_watch() {
    {
        auto held = held_.lock();
        if (held->watch_running || held->jobs.empty() || !io_) return;
        held->watch_running = true;
    }
    // Outside the lock: called on one of the runtime's threads, the spawn
    // may start the watch at once, and the watch takes the lock itself.
    asio::co_spawn(*io_, run_settle_watch(shared_from_this()), asio::detached);
}

void Engine::recheck_waiting(const fs::path& p) {
    const auto now = std::chrono::system_clock::now();
    auto held = held_.lock();
    bool any = false;
    for (auto it = held->jobs.lower_bound(WaitKey{p.native(), {}});
         it != held->jobs.end() && it->first.path == p.native(); ++it) {
        it->second.next_check = std::min(it->second.next_check, now);
        it->second.heard_at = now;
        any = true;
    }
    if (any && held->watch_running && held->wake_at && now < *held->wake_at) settle_bell_->ring();
}

void Engine::note_closed(const fs::path& p) {
    const auto now = std::chrono::system_clock::now();
    auto held = held_.lock();
    bool any = false;
    for (auto it = held->jobs.lower_bound(WaitKey{p.native(), {}});
         it != held->jobs.end() && it->first.path == p.native(); ++it) {
        it->second.hear(WriteNews{.closed = true});
        // Not at the very moment of the close: a download client renames
        // its finished "X.part" right after closing it.
        it->second.next_check = std::min(it->second.next_check, now + readiness::kWholeGrace);
        it->second.heard_at = now;
        any = true;
    }
    if (any && held->watch_running && held->wake_at && now < *held->wake_at) settle_bell_->ring();
}

// Files that left under their run: each one gone from its path is looked
// for through the renames seen since it began waiting, and waits again at
// its new place until it has rested there for the quiet period; one not
// found within a while is let go.
void Engine::follow_waiting(std::chrono::system_clock::time_point now) {
    auto held = held_.lock();
    std::vector<std::pair<WaitKey, Waiting>> moved;
    for (auto it = held->jobs.begin(); it != held->jobs.end();) {
        Waiting& w = it->second;
        const std::string& p = it->first.path;
        struct stat st {};
        if (w.gone != WhenGone::Follow || w.next_check > now || ::lstat(p.c_str(), &st) == 0) {
            ++it;
            continue;
        }
        // Renames from a little before it began waiting: its run, which
        // found it still in place, started shortly before that.
        if (auto found = follow_moves(fs::path(p), w.since - kFollowFor)) {
            WaitKey key{found->first.native(), it->first.tag};
            w.next_check = std::max(now, found->second + quiet_period_);
            w.since = now;
            moved.emplace_back(std::move(key), std::move(w));
            it = held->jobs.erase(it);
            continue;
        }
        if (now - w.since > kFollowFor) {
            log::debug("engine", "lost track of {}", p);
            it = held->jobs.erase(it);
            continue;
        }
        w.next_check = now + writer_poll_;
        ++it;
    }
    for (auto& [key, w] : moved) {
        log::debug("engine", "following {} to where its folder went", key.path);
        held->jobs.insert_or_assign(std::move(key), std::move(w));
    }
}

namespace {

// The files one look of the settle watch let go, each with the metadata its
// look read, handled in pieces on the blocking pool.
using Released = std::vector<std::pair<RetryJob, std::optional<struct stat>>>;

void handle_released(Engine& self, Released& released, const std::vector<std::size_t>& part) {
    Engine::EventShare share = self.event_share();
    // A path released for several triggers is read again after the first
    // before any rule acts on it: its run may have moved or changed the file.
    std::unordered_set<std::string> handled;
    for (const std::size_t i : part) {
        auto& [job, st] = released[i];
        guarded(job_path(job), [&] {
            const bool first = handled.insert(job_path(job).native()).second;
            if (auto* e = std::get_if<retry::Event>(&job)) {
                if (st && e->kind != TriggerKind::Deleted) {
                    const FileContext known = facts_of(e->path, *st);
                    self.process_event(e->path, e->kind, &known, &share,
                                       first ? Engine::KnownFacts::Fresh : Engine::KnownFacts::Earlier);
                } else {
                    self.process_event(e->path, e->kind, nullptr, &share);
                }
            } else {
                auto& c = std::get<retry::RuleCandidate>(job);
                self.process_rule_candidate(*c.rule, c.path, c.processed, c.batch_id);
            }
        });
    }
}

}  // namespace

asio::awaitable<void> run_settle_watch(std::shared_ptr<Engine> self) {
    using clock = std::chrono::system_clock;
    using Verdict = readiness::SettleState::Verdict;
    using Finished = asio::experimental::concurrent_channel<void(asio::error_code, bool)>;
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex);
    // Rung when a folder event brings a waiting file's look forward.
    WakeBell::Listener bell(self->settle_bell_, ex);
    std::size_t most_held = 0;
    auto last_look = clock::now() - kLookApart;
    // The files of the last look, handled while the next look reads the
    // disk. A look lets its files go only once those before are done, so
    // no file is ever handled twice at once; and none has news the look
    // did not see (below).
    std::shared_ptr<Finished> handling;
    auto finish_handling = [&]() -> asio::awaitable<void> {
        if (!handling) co_return;
        co_await handling->async_receive(asio::use_awaitable);
        handling.reset();
    };
    while (true) {
        // Sleep until the first file is due, however far off: a file waiting
        // on a download beside it, or on its quiet period, costs nothing
        // meanwhile. Folder events concerning a waiting file ring the bell.
        auto now = clock::now();
        std::optional<clock::time_point> next;
        bool ends = false;
        {
            // Under the lock that adds files: one added after this look at
            // them rings the bell when it is due before the planned wake.
            auto held = self->held_.lock();
            most_held = std::max(most_held, held->jobs.size());
            // In a burst, files fall due faster than the looks come: a look
            // is due as soon as enough of them are, so the workers never
            // stand idle until the spacing ends.
            const bool crowded = held->jobs.size() >= kCrowd;
            std::vector<clock::time_point> due;
            if (crowded) due.reserve(held->jobs.size());
            for (const auto& [key, w] : held->jobs) {
                next = next ? std::min(*next, w.next_check) : w.next_check;
                if (crowded) due.push_back(w.next_check);
            }
            std::optional<clock::time_point> crowd;
            if (crowded) {
                std::nth_element(due.begin(), due.begin() + (kCrowd - 1), due.end());
                crowd = std::max(due[kCrowd - 1], last_look + kCrowdApart);
            }
            if (!next) {
                // Nothing left (followed files let go of): the watch ends,
                // once the files it let go are handled; a file added
                // meanwhile is seen when it looks again.
                held->wake_at.reset();
                if (!handling) {
                    held->watch_running = false;
                    ends = true;
                }
            } else {
                next = std::max(*next, last_look + kLookApart);
                if (crowd) next = std::min(*next, *crowd);
                held->wake_at = next;
            }
        }
        if (ends) {
            // Many files waited: what they took goes back to the system.
            if (most_held >= kTrimAfterHolding) ::malloc_trim(0);
            co_return;
        }
        if (!next) {
            co_await finish_handling();
            continue;
        }
        if (*next > now) {
            timer.expires_after(std::chrono::duration_cast<std::chrono::milliseconds>(*next - now) +
                                std::chrono::milliseconds(1));
            auto [order, bell_ec, rung, timer_ec] =
                co_await asio::experimental::make_parallel_group(
                    bell.bell().async_receive(asio::experimental::deferred),
                    timer.async_wait(asio::experimental::deferred))
                    .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
            (void)bell_ec;
            (void)rung;
            (void)timer_ec;
            self->settle_wakeups_.fetch_add(1);
            if (order[0] == 0) continue;  // brought forward: plan again
        }
        self->held_.lock()->wake_at.reset();

        now = clock::now();
        last_look = now;
        self->follow_waiting(now);
        std::vector<Engine::WaitKey> keys;
        std::vector<readiness::LookAt> files;
        {
            const auto held = self->held_.read();
            for (const auto& [key, w] : held->jobs) {
                if (w.next_check > now) continue;
                keys.push_back(key);
                files.push_back(
                    {fs::path(key.path), w.sliced ? self->sliced_quiet_ : self->quiet_period_, w.closed || w.moved_in});
            }
        }
        // One stat a file and one /proc pass for every due file, off the
        // runtime's thread.
        std::vector<readiness::SettleState> states;
        co_await self->run_blocking([&] { states = readiness::check_settled(files, now, self->settle_rules()); });
        co_await finish_handling();
        auto released = std::make_shared<Released>();
        {
            auto held = self->held_.lock();
            // The keys were taken in the map's order: each is most likely
            // the one after the last, found without a search.
            auto next_at = held->jobs.end();
            for (std::size_t i = 0; i < keys.size(); ++i) {
                auto it = next_at != held->jobs.end() && next_at->first == keys[i] ? next_at : held->jobs.find(keys[i]);
                if (it == held->jobs.end()) continue;
                next_at = std::next(it);
                Engine::Waiting& w = it->second;
                // News of the file since the look (it changed, or its folder
                // did): what the look read may be out of date, so the file
                // is looked at again rather than let go.
                if (w.heard_at > now) continue;
                const auto& state = states[i];
                switch (state.verdict) {
                    case Verdict::Settled:
                        Engine::to_jobs(it->first, w,
                                        [&](RetryJob job) { released->emplace_back(std::move(job), state.st); });
                        held->jobs.erase(it);
                        continue;
                    case Verdict::Changing:
                        // Due when its quiet period ends; given up when it
                        // never stops changing.
                        if (now - w.since > self->give_up_after_) {
                            log::warn("engine", "giving up on unsettled file after retries: {}", it->first.path);
                            held->jobs.erase(it);
                            continue;
                        }
                        w.next_check = *state.recheck_at;
                        break;
                    case Verdict::Sibling:
                        // Until the download beside it has stood still for
                        // the bound, or a folder event says it moved on.
                        w.next_check = *state.recheck_at;
                        break;
                    case Verdict::Writer: {
                        // For as long as the writer needs: looked at again
                        // soon while it writes, rarely while it only holds
                        // the file open. Its close is heard at once.
                        const auto idle = now - readiness::changed_at(*state.st, now);
                        w.next_check = now + std::clamp<std::chrono::system_clock::duration>(
                                                 idle / 2, self->writer_poll_, self->writer_poll_most_);
                        break;
                    }
                }
                // A file held this long is still not taken while something
                // writes it, but the user hears of it once.
                if (!w.warned && now - w.since > self->give_up_after_) {
                    w.warned = true;
                    log::warn("engine", "still waiting after {} minutes for {}: {}",
                              std::chrono::duration_cast<std::chrono::minutes>(now - w.since).count(), it->first.path,
                              state.verdict == Verdict::Writer ? "a program holds it open for writing"
                                                               : "a download beside it is still under way");
                }
            }
        }
        if (released->empty()) continue;
        const std::size_t pieces = Engine::pieces_for(released->size());
        auto parts = std::make_shared<std::vector<std::vector<std::size_t>>>(
            split_by_path(released->size(), pieces,
                          [&](std::size_t i) -> const fs::path& { return job_path((*released)[i].first); }));
        handling = std::make_shared<Finished>(ex, 1);
        asio::co_spawn(
            ex,
            self->run_spread(pieces, [self, released, parts](
                                         std::size_t piece) { handle_released(*self, *released, (*parts)[piece]); }),
            [done = handling](const std::exception_ptr&) { (void)done->try_send(asio::error_code{}, true); });
    }
}

bool Engine::admit_rule_candidate(const protocol::Rule& rule, const fs::path& p, ProcessedFiles processed,
                                  const std::string& batch_id) {
    if (!readiness::likely_in_progress(p)) return true;
    settle_later(retry::RuleCandidate{std::make_shared<const protocol::Rule>(rule), p, processed, batch_id, 0});
    return false;
}

void Engine::process_rule_candidate(const protocol::Rule& rule, const fs::path& p, ProcessedFiles processed,
                                    const std::string& batch_id) {
    if (paused_.load() || !in_window(rule) || ignored(p)) return;
    auto ctx = FileContext::from_path(p);
    if (!ctx) return;
    if (ctx->is_dir && !rule_targets_dirs(rule.condition)) return;
    try_run(rule, *ctx, processed, batch_id);
}

// ------------------------------------------------------- rule selection

bool rule_targets_dirs(const protocol::ConditionNode& node) {
    using namespace protocol::condition;
    return std::visit(
        [](const auto& n) -> bool {
            using T = std::decay_t<decltype(n)>;
            if constexpr (std::is_same_v<T, Kind>) {
                return n.is_dir;
            } else if constexpr (std::is_same_v<T, All> || std::is_same_v<T, Any>) {
                for (const auto& child : n.nodes) {
                    if (rule_targets_dirs(child)) return true;
                }
                return false;
            } else if constexpr (std::is_same_v<T, Not>) {
                return rule_targets_dirs(*n.node);
            } else {
                return false;
            }
        },
        static_cast<const protocol::ConditionNode::variant&>(node));
}

bool window_admits(const protocol::TimeWindow& w, const std::tm& local) {
    if (!w.days.empty()) {
        bool found = false;
        for (auto d : w.days) {
            if (d == local.tm_wday) found = true;
        }
        if (!found) return false;
    }
    const int m = local.tm_hour * 60 + local.tm_min;
    if (w.start_min <= w.end_min) return w.start_min <= m && m < w.end_min;
    return m >= w.start_min || m < w.end_min;
}

bool Engine::in_window(const protocol::Rule& rule) const {
    if (!rule.active_window) return true;
    std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    return window_admits(*rule.active_window, local);
}

// Whether the file really lies in `folder` (directly, or anywhere below it
// when recursive), links on the way resolved: a path that only names the
// folder through a link planted inside it leads somewhere else. The file
// itself may be a link; it is acted on as one. A parent that no longer
// exists (a deleted folder) leaves only the path to judge.
static bool really_in_folder(const fs::path& folder, const fs::path& p, WatchMode mode, Engine::EventShare& share) {
    const auto& real_parent = share.real_path(p.parent_path().empty() ? fs::path(".") : p.parent_path());
    if (!real_parent) return true;
    const auto& real_folder = share.real_path(folder);
    if (!real_folder) return false;
    if (mode == WatchMode::NonRecursive) return *real_parent == *real_folder;
    auto [f, q] = std::mismatch(real_folder->begin(), real_folder->end(), real_parent->begin(), real_parent->end());
    return f == real_folder->end();
}

// The folder's path with every link on the way resolved. Asked of the
// kernel in one walk (the open folder's name), not a component at a time:
// in a tree thousands of levels deep, resolving each level's folder by its
// components would cost the square of the depth for every folder.
static std::optional<fs::path> resolve_folder(const fs::path& folder) {
    const base::UniqueFd fd(::open(folder.c_str(), O_PATH | O_CLOEXEC));
    if (fd) {
        std::string target(PATH_MAX, '\0');
        const std::string link = "/proc/self/fd/" + std::to_string(fd.get());
        const ssize_t n = ::readlink(link.c_str(), target.data(), target.size());
        if (n > 0 && static_cast<std::size_t>(n) < target.size() && target[0] == '/') {
            target.resize(static_cast<std::size_t>(n));
            // A folder removed meanwhile reads back with a mark after it.
            if (!target.ends_with(" (deleted)")) return fs::path(std::move(target));
        }
    }
    std::error_code ec;
    fs::path resolved = fs::canonical(folder, ec);
    if (ec) return std::nullopt;
    return resolved;
}

const std::optional<fs::path>& Engine::EventShare::real_path(const fs::path& folder) {
    auto [it, fresh] = real.try_emplace(folder.native());
    if (fresh) it->second = resolve_folder(folder);
    return it->second;
}

void Engine::process_event(const fs::path& p, TriggerKind kind) {
    process_event(p, kind, nullptr);
}

void Engine::process_event(const fs::path& p, TriggerKind kind, const FileContext* known, EventShare* given,
                           KnownFacts facts) {
    if (paused_.load() || ignored(p)) return;
    // On its own, an event shares nothing: its rules and folders are read now.
    std::optional<EventShare> own;
    EventShare& share = given != nullptr ? *given : own.emplace(event_share());
    FileContext ctx;
    // The file as it is now; false when it is gone and nothing is left to do.
    auto read_now = [&] {
        if (auto read = FileContext::from_path(p)) {
            ctx = std::move(*read);
        } else if (kind == TriggerKind::Renamed) {
            ctx = FileContext::path_only(p);
        } else {
            return false;
        }
        return true;
    };
    bool earlier = false;
    if (kind == TriggerKind::Deleted) {
        ctx = FileContext::path_only(p);
    } else if (known != nullptr) {
        ctx = *known;
        earlier = facts == KnownFacts::Earlier;
    } else if (!read_now()) {
        return;
    }
    const std::string batch_id = base::new_uuid_v4();
    const auto& rules_copy = share.rules;
    const ProcessedFiles processed =
        kind == TriggerKind::Created || kind == TriggerKind::Modified || kind == TriggerKind::Renamed
            ? ProcessedFiles::Skip
            : ProcessedFiles::Include;

    std::optional<std::string> locked_group;
    for (const auto& rule : rules_copy) {
        if (!rule.enabled) continue;
        if (std::find(rule.triggers.begin(), rule.triggers.end(), kind) == rule.triggers.end()) continue;
        if (!in_window(rule)) continue;
        bool in_folder = false;
        const WatchMode mode = watch_mode(rule.watch.recursive);
        for (const auto& folder : rule.watch.folders) {
            if (path::folder_matches(fs::path(folder), p, mode) && really_in_folder(fs::path(folder), p, mode, share)) {
                in_folder = true;
                break;
            }
        }
        if (!in_folder) continue;
        if (ctx.is_dir && !rule_targets_dirs(rule.condition)) continue;
        if (locked_group && (!rule.group || *rule.group != *locked_group)) continue;
        if (earlier) {
            // A rule that handled this version already needs no look at the
            // disk: most often the file's first trigger ran it and moved the
            // file away, and a look for a name just gone waits on every
            // other rename in its folder. Any other rule reads the file
            // afresh first.
            if (processed == ProcessedFiles::Skip && is_processed(run_key(rule, ctx))) continue;
            if (!read_now()) return;
            earlier = false;
            if (ctx.is_dir && !rule_targets_dirs(rule.condition)) continue;
        }
        // A version whose run failed is not tried again on every notice it
        // raises; a new version (another size or time) is.
        if (processed == ProcessedFiles::Skip && failed_before(run_key(rule, ctx))) continue;

        if (!try_run(rule, ctx, processed, batch_id)) continue;
        if (!rule.continue_matching) break;
        if (rule.group) locked_group = *rule.group;
    }
}

}  // namespace quarrin::engine
