// The road of a file event: the event processor, the settle watch's hooks
// into the engine, and rule selection.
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
#include "engine/fs/held_dir.hpp"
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
        // is given up with a warning; the processor goes on with the next,
        // and the end of this process is no clean one: its files are owed.
        const std::size_t count = batch.size();
        const std::size_t taken = count + rescans.size();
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
            self->turned_away_.store(true);
        }
        // Only now: a batch the end of the runtime abandons half-way stays
        // unfinished, and so does the end.
        rx->finished(taken);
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
            // Written where it lies after it came in: its writer is at it.
            n.moved_in = false;
        }
        if (e.note == EventNote::MovedIn) news[e.path.native()].moved_in = true;
        if (e.closed_after) news[e.path.native()].closed = true;
        batch.push_back(std::move(e));
    }
    notices = {};
    // Written again after a close heard in an earlier batch.
    for (auto& [p, n] : news)
        if (n.wrote && !n.sliced && self->settle_->closed_since_written(p)) n.sliced = true;
    {
        // A close with no trigger of its own here: the file, if it waits,
        // is looked at again now (its writer is done, or pausing).
        std::unordered_set<std::string> triggered;
        for (const auto& e : batch)
            if (news.contains(e.path.native())) triggered.insert(e.path.native());
        for (const auto& [p, n] : news)
            if (n.closed && !n.wrote && !triggered.contains(p)) self->settle_->hear_closed(fs::path(p));
    }
    if (batch.empty()) co_return;
    auto news_of = [&](const FileEvent& e) {
        WriteNews n;
        if (auto it = news.find(e.path.native()); it != news.end()) n = it->second;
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
        if (auto base = sibling_of(batch[i].path)) self->settle_->recheck(*base);
        if (!needs_settling(batch[i].kind)) {
            // A waiting file that went is let go at the next look, not when
            // its quiet period would have ended.
            if (batch[i].kind == TriggerKind::Deleted) self->settle_->recheck(batch[i].path);
            continue;
        }
        waiting_index[i] = waiting.size();
        // Its bytes may prove it whole only when it was renamed into place
        // after its last write: a writer that closed a file it wrote in
        // place may open it again.
        const auto n = news_of(batch[i]);
        waiting.push_back(self->settle_->times().look_at(batch[i].path, n.sliced, n.moved_in));
    }
    // Files not settled yet wait in the settle watch, so that the next
    // batch is not held up behind them.
    // Off the runtime's thread: a look at many files (and at every
    // process's open files) would hold up everything else it serves.
    std::vector<readiness::SettleState> states;
    co_await self->run_blocking([&] {
        states = readiness::check_settled(waiting, std::chrono::system_clock::now(), self->settle_->times().rules());
    });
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
                    self->settle_->add(waiting::Event{e.path, e.kind}, WhenGone::Settled, state.recheck_at, news_of(e));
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

// ------------------------------------------------------------ settle watch

namespace {

// The files one look of the settle watch let go, handled in pieces on the
// blocking pool.
void handle_released(Engine& self, SettleWatch::Released& released, const std::vector<std::size_t>& part) {
    Engine::EventShare share = self.event_share();
    // A path released for several triggers is read again after the first
    // before any rule acts on it: its run may have moved or changed the file.
    std::unordered_set<std::string> handled;
    for (const std::size_t i : part) {
        auto& [job, st] = released[i];
        guarded(job_path(job), [&] {
            const bool first = handled.insert(job_path(job).native()).second;
            if (auto* e = std::get_if<waiting::Event>(&job)) {
                if (st && e->kind != TriggerKind::Deleted) {
                    const FileContext known = facts_of(e->path, *st);
                    self.process_event(e->path, e->kind, &known, &share,
                                       first ? Engine::KnownFacts::Fresh : Engine::KnownFacts::Earlier);
                } else {
                    self.process_event(e->path, e->kind, nullptr, &share);
                }
            } else {
                auto& c = std::get<waiting::RuleCandidate>(job);
                self.process_rule_candidate(*c.rule, c.path, c.processed, c.batch_id, c.found_in);
            }
        });
    }
}

}  // namespace

asio::awaitable<std::optional<std::vector<readiness::SettleState>>> Engine::settle_look(
    std::weak_ptr<Engine> weak, std::vector<readiness::LookAt> files, std::chrono::system_clock::time_point now) {
    auto self = weak.lock();
    if (!self) co_return std::nullopt;
    std::vector<readiness::SettleState> states;
    const auto rules = self->settle_->times().rules();
    co_await self->run_blocking([&] { states = readiness::check_settled(files, now, rules); });
    co_return states;
}

asio::awaitable<void> Engine::settle_handle(std::weak_ptr<Engine> weak,
                                            std::shared_ptr<SettleWatch::Released> released) {
    auto self = weak.lock();
    if (!self) co_return;
    const std::size_t pieces = Engine::pieces_for(released->size());
    const auto parts = split_by_path(released->size(), pieces,
                                     [&](std::size_t i) -> const fs::path& { return job_path((*released)[i].first); });
    co_await self->run_spread(pieces, [&](std::size_t piece) { handle_released(*self, *released, parts[piece]); });
}

SettleWatch::Hooks Engine::settle_hooks() {
    SettleWatch::Hooks hooks;
    // The watch does not keep the engine: one that is gone ends it.
    hooks.look = [weak = weak_from_this()](std::vector<readiness::LookAt> files,
                                           std::chrono::system_clock::time_point now) {
        return settle_look(weak, std::move(files), now);
    };
    hooks.handle = [weak = weak_from_this()](std::shared_ptr<SettleWatch::Released> released) {
        return settle_handle(weak, std::move(released));
    };
    hooks.follow = [weak = weak_from_this()](const fs::path& p, std::chrono::system_clock::time_point since)
        -> std::optional<std::pair<fs::path, std::chrono::system_clock::time_point>> {
        auto self = weak.lock();
        if (!self) return std::nullopt;
        return self->follow_moves(p, since);
    };
    return hooks;
}

bool Engine::admit_rule_candidate(const protocol::Rule& rule, const fs::path& p, ProcessedFiles processed,
                                  const std::string& batch_id, std::optional<base::FileId> found_in) {
    if (!readiness::likely_in_progress(p)) return true;
    settle_->add(
        waiting::RuleCandidate{std::make_shared<const protocol::Rule>(rule), p, processed, batch_id, found_in});
    return false;
}

void Engine::process_rule_candidate(const protocol::Rule& rule, const fs::path& p, ProcessedFiles processed,
                                    const std::string& batch_id, std::optional<base::FileId> found_in) {
    if (paused_.load() || !in_window(rule) || ignored(p)) return;
    // A file a run by hand waited for is that run's own; any other waits
    // while the rule is held.
    if (held_back(rule, p, TriggerKind::Created, RuleHolds::of_run(batch_id))) return;
    auto ctx = FileContext::from_path(p);
    if (!ctx) return;
    if (ctx->is_dir && !rule_targets_dirs(rule.condition)) return;
    std::optional<action::FoundIn> found;
    if (found_in) found.emplace(p.parent_path(), *found_in);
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

// Whether the file lies in `folder` reached under another name (a link on
// the way): the watcher names each folder once, by the first name it was
// given, so a rule that watches the same folder under another name is told
// by where the file really is. Unlike the check above, both folders must
// exist to be compared.
static bool aliased_in_folder(const fs::path& folder, const fs::path& p, WatchMode mode, Engine::EventShare& share) {
    if (p.parent_path().empty()) return false;
    const auto& real_parent = share.real_path(p.parent_path());
    if (!real_parent) return false;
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
    if (paused_.load()) {
        // One heard of before the pause began is owed its turn after it. One
        // changed since is dropped: that was its turn, also when an earlier
        // process owed it one (the start took it in while paused).
        if (!owe_past_pause(p, kind) && owed_->arrival(p.native())) owed_handled(p);
        return;
    }
    // A file owed a turn (by an earlier process, or by this one by name):
    // it has had it once this ends; one an earlier process owed goes only
    // to rules that watched when it arrived.
    const auto arrived = owed_->arrival(p.native());
    const OwedTurn turn{*this, p, kind};
    if (ignored(p)) return;
    // Heard of while paused, and only now at rule selection: dropped as it
    // would have been then; resuming replays nothing. A file this process
    // owes by name (its run taken back, held, or short of room) is not
    // dropped: its last change may be its own taking back.
    if (changed_while_paused(p, kind)) {
        auto owed_by_name = [&] {
            for (const auto why : {OwedFiles::Reason::Held, OwedFiles::Reason::TakenBack, OwedFiles::Reason::NoRoom}) {
                for (const auto& e : owed_->owed_for(why))
                    if (e.path == p) return true;
            }
            return false;
        };
        if (!owed_by_name()) return;
    }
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

    // Acted on only in the folder it was heard in: the watch knows which
    // folder that is, so one swapped for a link (or another folder) since
    // gives nothing away. Looked up once, just before the first run.
    std::optional<action::FoundIn> heard_in;
    auto hold_heard_folder = [&] {
        if (heard_in) return;
        const auto watcher = watcher_.read();
        if (!*watcher) return;
        const fs::path folder = p.parent_path();
        auto id = (*watcher)->watched_folder(folder);
        // Found by a walk under another name than the watch's (one folder
        // under two names): the folder it names now, when that is one
        // watched. A swap from here on is still refused.
        if (!id) {
            struct stat st{};
            if (::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (*watcher)->watches(base::FileId::of(st)))
                id = base::FileId::of(st);
        }
        heard_in.emplace(folder, id);
    };
    std::optional<std::string> locked_group;
    for (const auto& rule : rules_copy) {
        if (!rule.enabled) continue;
        if (std::find(rule.triggers.begin(), rule.triggers.end(), kind) == rule.triggers.end()) continue;
        if (!in_window(rule)) continue;
        if (arrived && !rule_admits_arrival(rule.id, *arrived)) continue;
        bool in_folder = false;
        const WatchMode mode = watch_mode(rule.watch.recursive);
        for (const auto& folder : watched_folders(rule)) {
            const bool named = path::folder_matches(folder, p, mode);
            if (named ? really_in_folder(folder, p, mode, share) : aliased_in_folder(folder, p, mode, share)) {
                in_folder = true;
                break;
            }
        }
        if (!in_folder) continue;
        if (ctx.is_dir && !rule_targets_dirs(rule.condition)) continue;
        // Held while the user looks at it or runs it by hand: the file has
        // its turn with the rule once the hold ends.
        if (held_back(rule, p, kind)) continue;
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

        hold_heard_folder();
        if (!try_run(rule, ctx, processed, batch_id)) continue;
        if (!rule.continue_matching) break;
        if (rule.group) locked_group = *rule.group;
    }
}

}  // namespace quarrin::engine
