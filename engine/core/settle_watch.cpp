#include "engine/core/settle_watch.hpp"

#include <malloc.h>
#include <sys/stat.h>

#include <algorithm>
#include <iterator>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "base/log.hpp"

namespace quarrin::engine {

namespace fs = std::filesystem;
using Verdict = readiness::SettleState::Verdict;

namespace {

// How long a file that left under its run is looked for before the rename
// that took it is given up on: the watcher may report it a little late.
constexpr auto kFollowFor = std::chrono::seconds(10);
// After this many files waited at once, the watch hands the heap back when
// it ends, as the processor does after a storm.
constexpr std::size_t kTrimAfterWaiting = 1'000;

std::pair<WaitKey, WaitingFile> to_waiting(WaitingJob job) {
    if (auto* e = std::get_if<waiting::Event>(&job)) {
        WaitKey key{std::move(e->path).native(), "e"};
        WaitingFile w;
        w.kinds.push_back(e->kind);
        return {std::move(key), std::move(w)};
    }
    auto& c = std::get<waiting::RuleCandidate>(job);
    WaitKey key{std::move(c.path).native(), "r" + c.rule->id};
    c.path.clear();  // the key holds it
    WaitingFile w;
    w.candidate = std::make_unique<waiting::RuleCandidate>(std::move(c));
    return {std::move(key), std::move(w)};
}

std::vector<WaitingJob> to_jobs(const WaitKey& key, WaitingFile& w) {
    std::vector<WaitingJob> jobs;
    if (!w.candidate) {
        jobs.reserve(w.kinds.size());
        for (const auto kind : w.kinds)
            jobs.emplace_back(waiting::Event{fs::path(key.path), kind});
        return jobs;
    }
    waiting::RuleCandidate c = std::move(*w.candidate);
    c.path = key.path;
    jobs.emplace_back(std::move(c));
    return jobs;
}

}  // namespace

const fs::path& job_path(const WaitingJob& job) {
    return std::visit([](const auto& j) -> const fs::path& { return j.path; }, job);
}

// ---------------------------------------------------------- a waiting file

void WaitingFile::hear(const WriteNews& news) {
    if (news.sliced) sliced = true;
    if (news.wrote) {
        closed = news.closed;
        moved_in = news.moved_in;
        return;
    }
    if (news.closed) closed = true;
    if (news.moved_in) moved_in = true;
}

readiness::LookAt WaitingFile::look_at(const std::string& path, const SettleTimes& times) const {
    // Only a rename into place ends a save: a file written where it lies may
    // be opened again by its writer (a PDF saved again with an update, an
    // archive added to), whatever its bytes say now.
    return times.look_at(fs::path(path), sliced, moved_in);
}

// ------------------------------------------------------- the waiting files

WaitingFiles::Added WaitingFiles::add(WaitingJob job, WhenGone gone, time_point now, time_point due,
                                      const WriteNews& news) {
    auto [key, file] = to_waiting(std::move(job));
    auto [it, fresh] = files_.try_emplace(std::move(key));
    Entry& entry = it->second;
    if (fresh) {
        entry.file = std::move(file);
        entry.file.hear(news);
        entry.file.since = now;
        entry.file.gone = gone;
        entry.due = due;
        by_due_.emplace(due, &it->first);
        return {&it->first, true, due};
    }
    // Already waiting: no second waiter, but another trigger is handled
    // with the first, and the file is looked at again when this news says.
    auto& have = entry.file.kinds;
    for (const auto kind : file.kinds)
        if (std::find(have.begin(), have.end(), kind) == have.end()) have.push_back(kind);
    entry.file.heard_at = now;
    entry.file.hear(news);
    reindex(it, std::min(entry.due, due));
    return {&it->first, false, entry.due};
}

bool WaitingFiles::bring_forward(const std::string& p, time_point due, time_point now, const WriteNews* news) {
    bool any = false;
    for (auto it = files_.lower_bound(WaitKey{p, {}}); it != files_.end() && it->first.path == p; ++it) {
        if (news != nullptr) it->second.file.hear(*news);
        it->second.file.heard_at = now;
        reindex(it, std::min(it->second.due, due));
        any = true;
    }
    return any;
}

std::vector<std::string> WaitingFiles::paths() const {
    std::vector<std::string> out;
    for (const auto& [key, entry] : files_) {
        if (out.empty() || out.back() != key.path) out.push_back(key.path);
    }
    return out;
}

bool WaitingFiles::closed_since_written(const std::string& p) const {
    for (auto it = files_.lower_bound(WaitKey{p, {}}); it != files_.end() && it->first.path == p; ++it)
        if (it->second.file.closed) return true;
    return false;
}

const WaitingFile* WaitingFiles::find(const WaitKey& key) const {
    auto it = files_.find(key);
    return it == files_.end() ? nullptr : &it->second.file;
}

std::optional<WaitingFiles::time_point> WaitingFiles::due_of(const WaitKey& key) const {
    auto it = files_.find(key);
    if (it == files_.end()) return std::nullopt;
    return it->second.due;
}

std::optional<WaitingFiles::time_point> WaitingFiles::first_due() const {
    if (by_due_.empty()) return std::nullopt;
    return by_due_.begin()->first;
}

std::optional<WaitingFiles::time_point> WaitingFiles::nth_due(std::size_t n) const {
    if (n == 0 || n > by_due_.size()) return std::nullopt;
    return std::next(by_due_.begin(), static_cast<std::ptrdiff_t>(n - 1))->first;
}

std::vector<WaitKey> WaitingFiles::due_at(time_point now) const {
    std::vector<WaitKey> keys;
    for (auto it = by_due_.begin(); it != by_due_.end() && it->first <= now; ++it)
        keys.push_back(*it->second);
    return keys;
}

void WaitingFiles::set_due(const WaitKey& key, time_point due) {
    if (auto it = files_.find(key); it != files_.end()) reindex(it, due);
}

void WaitingFiles::mark_warned(const WaitKey& key) {
    if (auto it = files_.find(key); it != files_.end()) it->second.file.warned = true;
}

std::vector<WaitingJob> WaitingFiles::release(const WaitKey& key) {
    auto it = files_.find(key);
    if (it == files_.end()) return {};
    auto jobs = to_jobs(it->first, it->second.file);
    by_due_.erase({it->second.due, &it->first});
    files_.erase(it);
    return jobs;
}

void WaitingFiles::erase(const WaitKey& key) {
    auto it = files_.find(key);
    if (it == files_.end()) return;
    by_due_.erase({it->second.due, &it->first});
    files_.erase(it);
}

void WaitingFiles::move(const WaitKey& key, std::string to, time_point now, time_point due) {
    auto it = files_.find(key);
    if (it == files_.end()) return;
    WaitKey moved{std::move(to), it->first.tag};
    Entry entry = std::move(it->second);
    erase(it->first);
    erase(moved);  // one already waiting there is this file's newer turn
    entry.file.since = now;
    entry.due = due;
    auto [at, fresh] = files_.try_emplace(std::move(moved), std::move(entry));
    (void)fresh;
    by_due_.emplace(due, &at->first);
}

void WaitingFiles::reindex(std::map<WaitKey, Entry>::iterator it, time_point due) {
    if (it->second.due == due) return;
    by_due_.erase({it->second.due, &it->first});
    it->second.due = due;
    by_due_.emplace(due, &it->first);
}

// ------------------------------------------------------------- planning

std::optional<std::chrono::system_clock::time_point> plan_next_look(const WaitingFiles& files,
                                                                    std::chrono::system_clock::time_point last_look,
                                                                    const LookSpacing& spacing) {
    const auto first = files.first_due();
    if (!first) return std::nullopt;
    auto next = std::max(*first, last_look + spacing.apart);
    // In a burst, files fall due faster than the looks come: a look is due
    // as soon as enough of them are, so the workers never stand idle until
    // the spacing ends.
    if (const auto crowd = files.nth_due(spacing.crowd))
        next = std::min(next, std::max(*crowd, last_look + spacing.crowd_apart));
    return next;
}

LookOutcome judge_look(WaitingFiles& files, const std::vector<WaitKey>& looked,
                       const std::vector<readiness::SettleState>& found, std::chrono::system_clock::time_point now,
                       const SettleTimes& times) {
    LookOutcome out;
    out.released.reserve(looked.size());
    for (std::size_t i = 0; i < looked.size() && i < found.size(); ++i) {
        const WaitKey& key = looked[i];
        const WaitingFile* w = files.find(key);
        if (w == nullptr) continue;
        // News of the file since the look (it changed, or its folder did):
        // what the look read may be out of date, so the file is looked at
        // again rather than let go.
        if (w->heard_at > now) continue;
        const auto& state = found[i];
        switch (state.verdict) {
            case Verdict::Settled:
                for (auto& job : files.release(key))
                    out.released.emplace_back(std::move(job), state.st);
                continue;
            case Verdict::Changing:
                // Due when its quiet period ends; given up when it never
                // stops changing.
                if (now - w->since > times.give_up_after) {
                    out.given_up.push_back(key.path);
                    files.erase(key);
                    continue;
                }
                files.set_due(key, state.recheck_at.value_or(now + times.quiet));
                break;
            case Verdict::Sibling:
                // Until the download beside it has stood still for the
                // bound, or a folder event says it moved on.
                files.set_due(key, state.recheck_at.value_or(now + times.writer_poll_most));
                break;
            case Verdict::Writer: {
                // For as long as the writer needs: looked at again soon
                // while it writes, rarely while it only holds the file open.
                // Its close is heard at once.
                const auto idle = state.st ? now - readiness::changed_at(*state.st, now)
                                           : std::chrono::system_clock::duration::zero();
                files.set_due(key, now + std::clamp<std::chrono::system_clock::duration>(idle / 2, times.writer_poll,
                                                                                         times.writer_poll_most));
                break;
            }
        }
        // A file held this long is still not taken while something writes
        // it, but the user hears of it once.
        if (!w->warned && now - w->since > times.give_up_after) {
            files.mark_warned(key);
            out.overdue.push_back({key.path, state.verdict, now - w->since});
        }
    }
    return out;
}

// -------------------------------------------------------------- the watch

void SettleWatch::start(asio::any_io_executor ex, Hooks hooks) {
    {
        auto state = state_.lock();
        ex_ = std::move(ex);
        hooks_ = std::move(hooks);
    }
    spawn_if_idle();
}

bool SettleWatch::stop() {
    bool dropped = false;
    {
        auto state = state_.lock();
        state->stopped = true;
        if (!state->files.empty()) state->dropped = true;
        state->files = WaitingFiles();
        dropped = state->dropped;
    }
    bell_->ring();
    return dropped;
}

void SettleWatch::add(WaitingJob job, WhenGone gone, std::optional<time_point> due, WriteNews news) {
    const auto now = std::chrono::system_clock::now();
    {
        auto state = state_.lock();
        if (state->stopped) {
            state->dropped = true;
            return;
        }
        const auto added = state->files.add(std::move(job), gone, now, due.value_or(now), news);
        if (added.fresh) log::debug("engine", "waiting for {} to settle", added.key->path);
        if (state->running) {
            ring_if_sooner(*state, added.due);
            return;
        }
    }
    spawn_if_idle();
}

void SettleWatch::recheck(const fs::path& p) {
    const auto now = std::chrono::system_clock::now();
    auto state = state_.lock();
    if (state->files.bring_forward(p.native(), now, now)) ring_if_sooner(*state, now);
}

void SettleWatch::hear_closed(const fs::path& p) {
    const auto now = std::chrono::system_clock::now();
    const WriteNews closed{.closed = true};
    auto state = state_.lock();
    if (state->files.bring_forward(p.native(), now + readiness::kWholeGrace, now, &closed)) ring_if_sooner(*state, now);
}

bool SettleWatch::closed_since_written(const std::string& p) const {
    return state_.read()->files.closed_since_written(p);
}

void SettleWatch::ring_if_sooner(const State& state, time_point due) {
    if (state.running && state.wake_at && due < *state.wake_at) bell_->ring();
}

void SettleWatch::spawn_if_idle() {
    std::optional<asio::any_io_executor> ex;
    {
        auto state = state_.lock();
        if (state->running || state->stopped || state->files.empty() || !ex_) return;
        state->running = true;
        ex = ex_;
    }
    // Outside the lock: called on one of the runtime's threads, the spawn
    // may start the task at once, and the task takes the lock itself.
    asio::co_spawn(*ex, run(shared_from_this()), asio::detached);
}

void SettleWatch::follow_gone(time_point now) {
    auto state = state_.lock();
    for (const WaitKey& key : state->files.due_at(now)) {
        const WaitingFile* w = state->files.find(key);
        struct stat st{};
        if (w == nullptr || w->gone != WhenGone::Follow || ::lstat(key.path.c_str(), &st) == 0) continue;
        // Renames from a little before it began waiting: its run, which
        // found it still in place, started shortly before that.
        if (auto found = hooks_.follow(fs::path(key.path), w->since - kFollowFor)) {
            log::debug("engine", "following {} to where its folder went", found->first.native());
            state->files.move(key, std::move(found->first).native(), now, std::max(now, found->second + times_.quiet));
            continue;
        }
        if (now - w->since > kFollowFor) {
            log::debug("engine", "lost track of {}", key.path);
            state->files.erase(key);
            continue;
        }
        state->files.set_due(key, now + times_.writer_poll);
    }
}

asio::awaitable<void> SettleWatch::run(std::shared_ptr<SettleWatch> self) {
    using clock = std::chrono::system_clock;
    using Finished = asio::experimental::concurrent_channel<void(asio::error_code, bool)>;
    const LookSpacing spacing;
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex);
    // Rung when news of a waiting file brings its look forward.
    WakeBell::Listener bell(self->bell_, ex);
    std::size_t most_waiting = 0;
    auto last_look = clock::now() - spacing.apart;
    // The files of the last look, handled while the next look reads the
    // disk. A look lets its files go only once those before are done, so
    // no file is ever handled twice at once; and none has news the look
    // did not see.
    std::shared_ptr<Finished> handling;
    auto finish_handling = [&]() -> asio::awaitable<void> {
        if (!handling) co_return;
        co_await handling->async_receive(asio::use_awaitable);
        handling.reset();
    };
    auto end = [&] {
        // Many files waited: what they took goes back to the system.
        if (most_waiting >= kTrimAfterWaiting) ::malloc_trim(0);
    };
    while (true) {
        // Sleep until the first file is due, however far off: a file waiting
        // on a download beside it, or on its quiet period, costs nothing
        // meanwhile.
        auto now = clock::now();
        std::optional<clock::time_point> next;
        {
            // Under the lock that adds files: one added after this plan
            // rings the bell when it is due before the planned wake.
            auto state = self->state_.lock();
            most_waiting = std::max(most_waiting, state->files.size());
            if (state->stopped) {
                state->running = false;
                state->wake_at.reset();
                end();
                co_return;
            }
            next = plan_next_look(state->files, last_look, spacing);
            state->wake_at = next;
            if (!next && !handling) {
                // Nothing left: the task ends; a file added later starts it
                // again.
                state->running = false;
                end();
                co_return;
            }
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
            self->wakeups_.fetch_add(1);
            if (order[0] == 0) continue;  // brought forward, or stopped: plan again
        }
        self->state_.lock()->wake_at.reset();

        now = clock::now();
        last_look = now;
        self->follow_gone(now);
        std::vector<WaitKey> keys;
        std::vector<readiness::LookAt> files;
        {
            const auto state = self->state_.read();
            keys = state->files.due_at(now);
            files.reserve(keys.size());
            for (const WaitKey& key : keys)
                files.push_back(state->files.find(key)->look_at(key.path, self->times_));
        }
        // One metadata read a file and one pass over the open files for
        // every due file, off the runtime's thread.
        auto found = co_await self->hooks_.look(std::move(files), now);
        co_await finish_handling();
        if (!found) {
            // The engine is gone: nothing is handled any more.
            auto state = self->state_.lock();
            state->running = false;
            co_return;
        }
        LookOutcome outcome;
        {
            auto state = self->state_.lock();
            outcome = judge_look(state->files, keys, *found, now, self->times_);
        }
        for (const std::string& p : outcome.given_up)
            log::warn("engine", "giving up on a file that never stopped changing: {}", p);
        for (const auto& late : outcome.overdue)
            log::warn("engine", "still waiting after {} minutes for {}: {}",
                      std::chrono::duration_cast<std::chrono::minutes>(late.waited).count(), late.path,
                      late.verdict == Verdict::Writer ? "a program holds it open for writing"
                                                      : "a download beside it is still under way");
        if (outcome.released.empty()) continue;
        // Counted until their handling is done: handling the end of the
        // runtime abandons leaves them unfinished.
        const std::size_t released = outcome.released.size();
        self->state_.lock()->in_hand += released;
        handling = std::make_shared<Finished>(ex, 1);
        asio::co_spawn(ex, self->hooks_.handle(std::make_shared<Released>(std::move(outcome.released))),
                       [self, released, done = handling](const std::exception_ptr&) {
                           self->state_.lock()->in_hand -= released;
                           (void)done->try_send(asio::error_code{}, true);
                       });
    }
}

}  // namespace quarrin::engine
