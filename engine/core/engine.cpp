#include "engine/core/engine.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <fmt/format.h>

#include "base/fd.hpp"
#include "base/log.hpp"
#include "base/os_error.hpp"
#include "base/version.hpp"
#include "engine/fs/fileops.hpp"
#include "engine/fs/op_journal_pause.hpp"
#include "engine/fs/path.hpp"
#include "engine/fs/tagstore.hpp"
#include "engine/fs/temp_journal.hpp"
#include "engine/state/config.hpp"
#include "engine/state/data_folder.hpp"
#include "engine/state/reversal.hpp"

namespace quarrin::engine {

namespace {
// Notes of the temporary copy files in the making, in the data directory.
constexpr const char* kTempJournal = "temp-files.journal";

std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Whether `copy` is still, byte for byte, a copy of `source` made by one
// run: a file of its own (one link, not the source), of the same content.
bool still_a_copy_of(int copy_fd, const fs::path& source) {
    const base::UniqueFd src(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!src) return false;
    struct stat a{};
    struct stat b{};
    if (::fstat(copy_fd, &a) != 0 || ::fstat(src.get(), &b) != 0) return false;
    if (!S_ISREG(a.st_mode) || !S_ISREG(b.st_mode) || a.st_nlink != 1 || a.st_size != b.st_size) return false;
    if (a.st_dev == b.st_dev && a.st_ino == b.st_ino) return false;
    std::vector<char> x(64 * 1024), y(64 * 1024);
    for (off_t at = 0; at < a.st_size;) {
        const ssize_t n = ::pread(copy_fd, x.data(), x.size(), at);
        if (n <= 0) return false;
        std::size_t got = 0;
        while (got < static_cast<std::size_t>(n)) {
            const ssize_t m =
                ::pread(src.get(), y.data() + got, static_cast<std::size_t>(n) - got, at + static_cast<off_t>(got));
            if (m <= 0) return false;
            got += static_cast<std::size_t>(m);
        }
        if (std::memcmp(x.data(), y.data(), got) != 0) return false;
        at += n;
    }
    return true;
}

// Removes a copy a run made whose row cannot be written. It is only a copy
// (its source stays), so it goes for good: the trash it would otherwise go
// to may not be there to be made on the full disk that kept the row from
// being written, and a copy left there would be made again, beside itself.
// False when it is not the copy as made (it stays, for the trash).
bool remove_unrecorded_copy(const fs::path& copy, const fs::path& source) {
    const base::UniqueFd fd(::open(copy.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd || !still_a_copy_of(fd.get(), source)) return false;
    struct stat opened{};
    struct stat there{};
    if (::fstat(fd.get(), &opened) != 0 || ::lstat(copy.c_str(), &there) != 0) return false;
    if (opened.st_dev != there.st_dev || opened.st_ino != there.st_ino) return false;
    if (::unlink(copy.c_str()) != 0) return false;
    tagstore::sidecar::remove(copy);
    return true;
}

// The copies of an unrecorded run are removed here, each op that removed
// one dropped from what is left to take back.
void remove_unrecorded_copies(std::vector<protocol::ActionRecord>& records) {
    for (auto& record : records) {
        if (record.action != "Copy" || !record.from || !record.to) continue;
        const fs::path from = protocol::undo_path_bytes(*record.from);
        auto gone = [&](const protocol::UndoOp& op) {
            const auto* remove = std::get_if<protocol::undo::Remove>(&op);
            if (!remove) return false;
            const fs::path copy = protocol::undo_path_bytes(remove->path);
            // The file's own copy, or a companion's beside its source.
            const fs::path source = copy.filename() == fs::path(protocol::undo_path_bytes(*record.to)).filename()
                                        ? from
                                        : from.parent_path() / copy.filename();
            return remove_unrecorded_copy(copy, source);
        };
        if (gone(record.undo)) {
            record.undo = protocol::undo::None{};
        } else if (auto* batch = std::get_if<protocol::undo::Batch>(&record.undo)) {
            std::erase_if(batch->ops, gone);
        }
    }
}

}  // namespace

// ------------------------------------------------------------ notification

void Notification::signal() {
    std::vector<std::function<void()>> listeners;
    {
        std::lock_guard lock(mu_);
        if (signalled_) return;
        signalled_ = true;
        listeners.swap(listeners_);
    }
    for (auto& fn : listeners)
        fn();
}

bool Notification::signalled() const {
    std::lock_guard lock(mu_);
    return signalled_;
}

void Notification::on_signal(std::function<void()> fn) {
    {
        std::lock_guard lock(mu_);
        if (!signalled_) {
            listeners_.push_back(std::move(fn));
            return;
        }
    }
    fn();
}

// ------------------------------------------------------------ construction

Engine::Engine(fs::path data_dir, EventSender events, StartingStore store)
    : data_dir_(std::move(data_dir)),
      trash_dir_(data_dir_ / "trash"),
      recorder_(data_dir_, data_dir_ / kOpJournal, std::move(store), recorder_hooks()),
      events_(std::move(events)),
      started_(std::chrono::steady_clock::now()),
      trigger_demand_(std::make_shared<WakeBell>()) {}

Engine::~Engine() {
    (void)settle_->stop();
    // The rows still waiting are written while everything they use is here.
    recorder_.stop();
    action::temp_journal::close(data_dir_ / kTempJournal);
}

HistoryRecorder::Hooks Engine::recorder_hooks() {
    HistoryRecorder::Hooks hooks;
    hooks.emit = [this](protocol::Event event) { emit(std::move(event)); };
    hooks.take_back = [this](const protocol::HistoryEntry& entry) {
        auto records = entry.records;
        remove_unrecorded_copies(records);
        auto undone = undo_records(records, UndoEnv{trash_dir_, nullptr, made_until(entry.at_unix)});
        for (const auto& why : undone.failures)
            log::error("engine", "cannot take back the unrecorded run of '{}' on {}: {}", entry.rule_name, entry.file,
                       why);
        // Back where it was and not handled: owed its turn when rules act
        // again, and named as owed if the process ends first. Whatever else
        // could not be taken back, a file that is back is owed.
        struct stat st{};
        if (undone.failures.empty() || ::lstat(entry.file.c_str(), &st) == 0)
            owed_->owe(fs::path(entry.file), protocol::TriggerKind::Created, arrival_ns(fs::path(entry.file)),
                       OwedFiles::Reason::TakenBack);
    };
    hooks.recover = [this]() -> std::optional<std::string> {
        auto settled = settle_journal();
        if (!settled) return settled.error();
        // A second settling (a journal put back while rules held) owes from
        // the earlier of the two.
        auto since = unclean_since_.lock();
        if (*settled) *since = *since ? std::min(**since, **settled) : *settled;
        // Settled after the start took in what was owed: the rescan when
        // rules act gives those files their turn, and no running note may
        // claim they had it before.
        if (*settled) owed_->await_rescan(now_ns());
        // The pauses the settings file keeps for a start after a kill of this
        // process: those that ended after the earliest moment it may take
        // files in from.
        const std::int64_t from = *settled ? std::min(started_at_ns_, **settled) : started_at_ns_;
        auto kept_from = pauses_kept_from_ns_.load();
        while (!pauses_kept_from_ns_.compare_exchange_weak(
            kept_from, kept_from == std::numeric_limits<std::int64_t>::min() ? from : std::min(kept_from, from))) {
        }
        return std::nullopt;
    };
    hooks.write_owed = [this] { return write_owed_rows(); };
    // What arrived while rules were held raised its events then; a rescan
    // of the watched folders gives it its turn now.
    // Files turned away while held or put back for want of their row are
    // given their turn by name too.
    hooks.resumed = [this] {
        // Room again, perhaps: a pause or resume not saved yet is.
        (void)save_owed_settings();
        owed_->await_rescan(now_ns());
        simulate_watch_overflow();
        give_turns(OwedFiles::Reason::Held);
        give_turns(OwedFiles::Reason::TakenBack);
    };
    hooks.retry_soon = [this] {
        auto self = weak_from_this().lock();
        if (!self || !io_) return false;
        asio::co_spawn(*io_, run_history_probe(std::move(self)), asio::detached);
        return true;
    };
    return hooks;
}

void Engine::begin_stop() {
    stopping_.store(true);
    action::abandon_copies();
}

void Engine::stop() {
    if (stopped_.exchange(true)) return;
    stopping_.store(true);
    // The watchers go first, here and now rather than with the engine: no
    // further notice comes in, and their inotify instances and reader
    // threads are gone whether or not the runtime ever runs again.
    watcher_.exchange(nullptr).reset();
    screenshot_watcher_.exchange(nullptr).reset();
    journal_watch_.exchange(nullptr).reset();
    watchers_active_.store(0);
    // The processor and the run dispatcher end once their queues are closed
    // and empty; what waits in them would only be turned away.
    bool dropped = false;
    if (const auto tx = event_tx_.copy()) {
        tx->close();
        while (tx->try_receive())
            dropped = true;
    }
    if (const auto tx = run_tx_.copy()) {
        tx->close();
        while (tx->try_receive())
            dropped = true;
    }
    if (dropped) turned_away_.store(true);
    // The scheduler and the pollers sleep on the demand bell: closed, it
    // ends them.
    trigger_demand_->close();
    owed_->bell()->close();
    owed_->room_bell()->close();
    drop_waiting();
}

void Engine::drop_waiting() {
    // The watch ends at its next turn, and turns away files sent to wait
    // later (by a run already under way).
    if (settle_->stop()) turned_away_.store(true);
}

bool Engine::wait_idle(std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (busy_.load() > 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    recorder_.drain();
    return busy_.load() == 0;
}

void Engine::write_held_summaries() {
    auto db = store_.lock();
    if (auto r = db->flush_summaries(); !r) {
        log::warn("engine", "failed to write the statistics summaries: {}", r.error().message);
    }
}

namespace {

// Whether another process holds the history or its log open.
bool history_read_elsewhere(const fs::path& data_dir) {
    std::set<base::FileId> files;
    for (const char* name : {"history.sqlite", "history.sqlite-wal"}) {
        struct stat st{};
        if (::stat((data_dir / name).c_str(), &st) == 0) files.insert(base::FileId::of(st));
    }
    return !files.empty() && !readiness::held_open(files, readiness::OpenMode::Any).empty();
}

}  // namespace

void Engine::end_history() {
    // A pause or resume the settings file could not take yet gets its last
    // chance: the next start comes back as the user left it.
    (void)save_owed_settings();
    recorder_.close_readers();
    auto db = store_.lock();
    if (auto r = db->flush_summaries(); !r) {
        log::warn("engine", "failed to write the statistics summaries: {}", r.error().message);
    }
    // Another program reading the history (a backup, a viewer) holds the
    // log back for as long as it reads; it is given a few seconds.
    constexpr int kFoldTries = 8;
    constexpr auto kBetweenTries = std::chrono::milliseconds(250);
    if (auto r = db->fold_log(kFoldTries, [&] { std::this_thread::sleep_for(kBetweenTries); }); !r) {
        const bool other_reader = r.error().cause != store::Cause::DiskFull && history_read_elsewhere(data_dir_);
        log::warn("engine", "{}", store::unfolded_log_warning(r.error(), recorder_.held_reason(), other_reader));
    }
    // Closed here, not with the process: SQLite then removes the log, so
    // none is left for a history put back in this one's place. Not while a
    // run that a signal did not wait for may still hand in its row.
    if (busy_.load() == 0) db->close();
}

Engine::Result Engine::create(EventSender events) {
    return with_data_dir(config::data_dir(), std::move(events));
}

Engine::Result Engine::with_data_dir(fs::path data_dir, EventSender events) {
    // Creates the folder, loads (migrating) and saves the settings back.
    auto settings = config::load_at_start(data_dir);
    if (!settings) return std::unexpected(settings.error().message);
    // The trash holds the contents of what rules deleted, some of it out of
    // folders nobody else could read: one opened up is mended (it is made,
    // the user's alone, by the first action that needs it).
    if (fs::is_directory(fs::symlink_status(data_dir / "trash"))) {
        if (auto trash = data_folder::make_private(data_dir / "trash", data_folder::Entry::InDataFolder); !trash)
            log::warn("engine", "{}", trash.error());
    } else if (auto odd = data_folder::folder_in_data_folder_problem(data_dir / "trash")) {
        // Said once here, before a Delete run meets it: until it is moved
        // aside, nothing can go into the trash, so every Delete fails.
        log::warn("engine", "{}; until then nothing can be deleted", *odd);
    }
    auto opened = open_history(data_dir);
    if (!opened) return std::unexpected(opened.error());
    log::info("engine", "data dir: {}", data_dir.string());

    std::shared_ptr<Engine> engine(new Engine(std::move(data_dir), std::move(events), std::move(*opened)));
    if (settings->trash) {
        *engine->trash_.lock() = *settings->trash;
    } else {
        *engine->trash_.lock() = protocol::TrashConfig{kDefaultTrashAgeDays, kDefaultTrashBytes};
        engine->trash_is_default_.store(true);
    }
    *engine->ignore_set_->lock() = compile_globs(settings->ignore_globs);
    *engine->rules_.lock() = std::move(settings->rules);
    *engine->ignore_globs_.lock() = std::move(settings->ignore_globs);
    engine->paused_.store(settings->paused);
    engine->started_at_ns_ = now_ns();
    engine->start_pauses_ = settings->pauses.value_or(std::vector<config::PauseSpan>{});
    engine->take_up_pauses(engine->start_pauses_, settings->paused);
    for (const auto& rule : *engine->rules_.read())
        engine->warn_shell_tokens(rule);
    return engine;
}

// ---------------------------------------------------------------- start-up

void Engine::start(const std::shared_ptr<Engine>& self, asio::any_io_executor io,
                   std::optional<asio::any_io_executor> blocking) {
    self->io_ = io;
    self->blocking_ = std::move(blocking);

    // Temporaries of a copy that a killed process left half-made go first.
    const fs::path journal = self->data_dir_ / kTempJournal;
    const auto swept = action::temp_journal::sweep(journal);
    if (swept.removed > 0) log::info("engine", "removed {} unfinished temporary copies", swept.removed);
    if (!swept.problem.empty()) {
        if (swept.kept_aside.empty()) {
            log::warn("engine", "{}", swept.problem);
        } else {
            log::warn("engine", "{}; what cannot be read is kept in {}", swept.problem,
                      path::display(swept.kept_aside));
        }
    }
    action::temp_journal::open(journal);
    // Then what runs and undos left half-done, before any rule runs again,
    // and the operation journal; or rules hold, saying why, until they can.
    // Whether the last pause or resume was lost with the settings file:
    // read before the journal is settled, which on a full disk waits for
    // room, so that the user is told at once.
    if (const auto asked = action::op_journal::read_pause_asked(self->data_dir_ / kOpJournal);
        asked && came_back_otherwise(self->paused_.load(), self->start_pauses_, asked->paused, asked->at_ns)) {
        self->last_asked_paused_.store(asked->paused ? 1 : 0);
        log::warn("engine",
                  "rules came back {}, not as last set: the {} asked before the last process ended could not be "
                  "saved; {} them again to keep it",
                  asked->paused ? "running" : "paused", asked->paused ? "pause" : "resume",
                  asked->paused ? "pause" : "resume");
    }
    self->recorder_.start();

    auto events_rx = std::make_shared<EventBacklog>(io);
    *self->event_tx_.lock() = events_rx;
    self->reconcile_watch();
    // Watched from here on: what came while the last process ran and was
    // not handled is owed its turn.
    // (Settled later when rules are held at the start: the rescan when they
    // act again gives those files their turn.)
    if (const auto since = std::exchange(*self->unclean_since_.lock(), std::nullopt)) {
        // Owed from now: an end before the listing is done is no clean one.
        self->owed_->begin_owing();
        // A listing of every watched folder: off the socket's threads.
        asio::post(self->blocking_.value_or(io), [self, since = *since] { self->pick_up_arrivals(since); });
    }

    // Files deferred before the start (none, as a rule) are looked at now.
    self->settle_->start(io, self->settle_hooks());

    self->prune_trash();
    self->fire_system({protocol::SystemTrigger::OnLogin, protocol::SystemTrigger::OnAppLaunch}, std::nullopt,
                      FireMode::WholeFolder);

    // A batch the processor was handling when the engine stopped may have
    // sent files to wait after stop() let the waiting ones go: once the
    // processor is done they go too, so that the settle watch ends.
    asio::co_spawn(io, run_processor(self, events_rx), [weak = std::weak_ptr<Engine>(self)](std::exception_ptr) {
        if (auto engine = weak.lock(); engine && engine->stopped()) engine->drop_waiting();
    });

    // What is owed is kept current in the journal while the process runs.
    asio::co_spawn(io, run_owed_notes(self, self->owed_), asio::detached);
    // Files whose runs found no room are tried again until they are filed.
    // On the blocking pool, where its room checks run.
    asio::co_spawn(self->blocking_.value_or(io), run_room_turns(self, self->owed_), asio::detached);
    auto journal_watch = std::make_unique<action::NameWatch>(self->data_dir_, kOpJournal, [weak = std::weak_ptr(self)] {
        if (auto engine = weak.lock(); engine && !engine->stopping()) (void)engine->journal_replaced();
    });
    if (!journal_watch->problem().empty())
        log::warn("engine", "{} is not watched for its journal being put back: {}", self->data_dir_.string(),
                  journal_watch->problem());
    *self->journal_watch_.lock() = std::move(journal_watch);

    start_runs(self, io);
}

// ------------------------------------------------------------ status, emit

void Engine::emit(protocol::Event event) const {
    if (events_) events_(std::move(event));
}

protocol::DaemonStatus Engine::status() const {
    protocol::DaemonStatus s;
    s.version = std::string(base::kVersion);
    s.uptime_secs = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started_).count());
    s.watchers_active = watchers_active_.load();
    s.paused = paused_.load();
    s.held = recorder_.held_reason();
    if (auto waits = room_waits(); !waits.empty()) s.waiting_for_room = std::move(waits);
    if (const int asked = last_asked_paused_.load(); asked >= 0) s.last_asked_paused = asked == 1;
    if (holds_.any()) {
        std::vector<protocol::HeldRule> held;
        for (auto& [id, since] : holds_.held_since())
            held.push_back({std::move(id), since});
        if (!held.empty()) s.held_rules = std::move(held);
    }
    const auto rule_list = rules_.read();
    s.rules_total = rule_list->size();
    for (const auto& r : *rule_list) {
        if (r.enabled) ++s.rules_enabled;
    }
    return s;
}

protocol::TrashConfig Engine::trash_config() const {
    return trash_.copy();
}

std::vector<protocol::Rule> Engine::rules() const {
    return rules_.copy();
}

void Engine::set_rules_for_test(std::vector<protocol::Rule> rules) {
    *rules_.lock() = std::move(rules);
    triggers_changed();
}

std::size_t Engine::in_flight_count() const {
    return in_flight_.read()->size();
}

bool Engine::claim_in_flight(const std::string& key) {
    return in_flight_.lock()->insert(key).second;
}

void Engine::release_in_flight(const std::string& key) {
    in_flight_.lock()->erase(key);
}

std::optional<protocol::Rule> Engine::find_rule(std::string_view id) const {
    const auto rule_list = rules_.read();
    for (const auto& r : *rule_list) {
        if (r.id == id) return r;
    }
    return std::nullopt;
}

namespace {

asio::awaitable<void> spread_on(asio::any_io_executor where, std::size_t count,
                                std::shared_ptr<std::function<void(std::size_t)>> work) {
    using Done = asio::experimental::concurrent_channel<void(asio::error_code, bool)>;
    auto done = std::make_shared<Done>(co_await asio::this_coro::executor, count);
    for (std::size_t i = 0; i < count; ++i) {
        asio::post(where, [done, work, i] {
            // Each piece reports, however it ends: the awaiting task would
            // otherwise wait for ever.
            try {
                (*work)(i);
            } catch (...) {
                log::warn("engine", "a piece of shared work failed");
            }
            (void)done->try_send(asio::error_code{}, true);
        });
    }
    for (std::size_t i = 0; i < count; ++i)
        co_await done->async_receive(asio::use_awaitable);
}

}  // namespace

asio::awaitable<void> Engine::run_spread(std::size_t count, std::function<void(std::size_t)> work) {
    // Not a coroutine itself, for the reason given in run_blocking.
    auto where = blocking_ ? *blocking_ : *io_;
    return spread_on(where, count, std::make_shared<std::function<void(std::size_t)>>(std::move(work)));
}

void Engine::spread_here(std::size_t count, const std::function<void(std::size_t)>& work) {
    if (count <= 1 || !blocking_) {
        for (std::size_t i = 0; i < count; ++i)
            work(i);
        return;
    }
    struct Shared {
        std::function<void(std::size_t)> work;
        std::size_t count;
        std::mutex mu;
        std::condition_variable cv;
        std::size_t next = 0;
        std::size_t running = 0;
    };
    auto shared = std::make_shared<Shared>();
    shared->work = work;
    shared->count = count;
    auto take = [](Shared& sh) {
        while (true) {
            std::size_t i = 0;
            {
                // Taken and counted as under way in one step, so the waiter
                // never misses a piece about to start.
                std::lock_guard lock(sh.mu);
                if (sh.next >= sh.count) return;
                i = sh.next++;
                ++sh.running;
            }
            try {
                sh.work(i);
            } catch (...) {
                log::warn("engine", "a piece of shared work failed");
            }
            std::lock_guard lock(sh.mu);
            --sh.running;
            sh.cv.notify_all();
        }
    };
    for (std::size_t i = 1; i < count; ++i)
        asio::post(*blocking_, [shared, take] { take(*shared); });
    take(*shared);
    // Every piece is taken: what is left is under way on other threads.
    std::unique_lock lock(shared->mu);
    shared->cv.wait(lock, [&] { return shared->running == 0; });
}

asio::awaitable<void> Engine::run_blocking(std::function<void()> work) {
    // Not a coroutine itself: g++ 12 mishandles a by-value coroutine
    // parameter moved into a lambda capture (it ends up destroyed twice).
    auto where = blocking_ ? *blocking_ : *io_;
    return asio::co_spawn(
        where,
        [w = std::move(work)]() -> asio::awaitable<void> {
            w();
            co_return;
        },
        asio::use_awaitable);
}

}  // namespace quarrin::engine
