// Rule list edits and setting changes, and the settings file they are saved
// to. Every change holds `settings_mu_` from its change in memory until the
// file is written, so two edits from different connections are saved one
// after the other and the later state is the one that stays on disk.
#include <algorithm>
#include <chrono>
#include <ctime>
#include <functional>
#include <iterator>
#include <limits>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>

#include <fmt/format.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "base/log.hpp"
#include "base/uuid.hpp"
#include "engine/action/shell_token.hpp"
#include "engine/core/engine.hpp"
#include "engine/state/config.hpp"

namespace quarrin::engine {

namespace req = protocol::request;
namespace resp = protocol::response;

namespace {

std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

void give_id(protocol::Rule& rule) {
    if (rule.id.empty()) rule.id = base::new_uuid_v4();
}

std::size_t unknown_conditions(const protocol::ConditionNode& node) {
    if (std::holds_alternative<protocol::condition::Unknown>(node)) return 1;
    std::size_t n = 0;
    if (const auto* all = std::get_if<protocol::condition::All>(&node)) {
        for (const auto& child : all->nodes)
            n += unknown_conditions(child);
    } else if (const auto* any = std::get_if<protocol::condition::Any>(&node)) {
        for (const auto& child : any->nodes)
            n += unknown_conditions(child);
    } else if (const auto* neg = std::get_if<protocol::condition::Not>(&node)) {
        n += unknown_conditions(*neg->node);
    }
    return n;
}

// A kind this version does not know is kept as "Unknown" (the name it had
// is lost): such a condition never matches and such an action never runs.
// Said when the rule is stored, so that a rule that quietly does less than
// its author wrote can be traced in the log.
void log_unknown_parts(const protocol::Rule& rule) {
    const std::size_t conditions = unknown_conditions(rule.condition);
    const auto actions =
        static_cast<std::size_t>(std::count_if(rule.actions.begin(), rule.actions.end(), [](const auto& a) {
            return std::holds_alternative<protocol::action::Unknown>(a);
        }));
    if (conditions > 0)
        log::warn("engine",
                  "rule \"{}\" ({}) was saved with {} condition(s) of a kind this version does not know; "
                  "they never match",
                  rule.name, rule.id, conditions);
    if (actions > 0)
        log::warn("engine",
                  "rule \"{}\" ({}) was saved with {} action(s) of a kind this version does not know; "
                  "they are skipped",
                  rule.name, rule.id, actions);
}

std::vector<std::string> capture_spaces(const protocol::ConditionNode& node) {
    std::vector<std::string> out;
    if (const auto* text = std::get_if<protocol::condition::Text>(&node)) {
        if (text->op == protocol::TextOp::Matches && text->capture_as) {
            std::string space = *text->capture_as;
            space.erase(0, space.find_first_not_of(" \t"));
            space.erase(space.find_last_not_of(" \t") + 1);
            if (!space.empty()) out.push_back(std::move(space));
        }
    } else if (const auto* all = std::get_if<protocol::condition::All>(&node)) {
        for (const auto& child : all->nodes)
            std::ranges::move(capture_spaces(child), std::back_inserter(out));
    } else if (const auto* any = std::get_if<protocol::condition::Any>(&node)) {
        for (const auto& child : any->nodes)
            std::ranges::move(capture_spaces(child), std::back_inserter(out));
    } else if (const auto* neg = std::get_if<protocol::condition::Not>(&node)) {
        std::ranges::move(capture_spaces(*neg->node), std::back_inserter(out));
    }
    return out;
}

// Rules as they arrive from a client: "~" written for the home folder is
// stored as the full path.
void expand_home(protocol::Rule& rule) {
    if (auto home = config::home_dir()) config::expand_home_folders(rule, *home);
}

// What follows a rule edit once the file holds it.
void rewatch_and_announce(Engine& engine) {
    engine.reconcile_watch();
    engine.triggers_changed();
    engine.room_rules_changed();
    engine.emit(protocol::event::RulesChanged{});
}

}  // namespace

void Engine::warn_shell_tokens(const protocol::Rule& rule) {
    const auto spaces = capture_spaces(rule.condition);
    for (const auto& spec : rule.actions) {
        const auto* script = std::get_if<protocol::action::RunScript>(&spec);
        if (!script) continue;
        auto warning = action::shell_token_warning(script->program, script->args, spaces);
        if (!warning) continue;
        if (!shell_warned_.lock()->insert(rule.id).second) return;
        switch (warning->kind) {
            case action::ShellTokenKind::Guess:
                log::warn("engine",
                          "rule \"{}\" ({}) hands {{{}}} to a program that may run it with a shell (a guess from "
                          "the command line): if it does, a file whose name holds shell syntax would run as a command",
                          rule.name, rule.id, warning->token);
                break;
            case action::ShellTokenKind::Hand:
                log::warn("engine",
                          "rule \"{}\" ({}) hands {{{}}} to something that may read it as code: a file whose name "
                          "holds shell syntax could run as a command; no safe form is known for this command, check "
                          "this script by hand",
                          rule.name, rule.id, warning->token);
                break;
            case action::ShellTokenKind::Script:
                log::warn("engine",
                          "rule \"{}\" ({}) puts {{{}}} inside a shell script: a file whose name holds shell syntax "
                          "would run as a command; pass it as an argument instead (sh -c '... \"$1\" ...' sh {{{}}})",
                          rule.name, rule.id, warning->token, warning->token);
                break;
        }
        return;
    }
}

// ------------------------------------------------------------ saving

std::expected<void, std::string> Engine::save_settings_locked(SaveLog said) {
    config::Settings settings;
    settings.schema_version = config::kSchemaVersion;
    {
        const auto rule_list = rules_.read();
        settings.rules = *rule_list;
        settings.paused = paused_.load();
        const auto globs_now = ignore_globs_.read();
        settings.ignore_globs = *globs_now;
        if (!trash_is_default_.load()) {
            const auto trash = trash_.read();
            settings.trash = *trash;
        }
    }
    settings.pauses = pauses_to_keep();
    if (before_save_for_test_) before_save_for_test_();
    auto saved = settings.save(data_dir_ / "settings.json");
    if (!saved) {
        if (said == SaveLog::Warn) log::warn("engine", "failed to save settings: {}", saved.error().message);
        return std::unexpected(saved.error().message);
    }
    // The whole state is on disk: a pause or resume owed is in it.
    if (settings_owed_.exchange(false))
        log::info("engine", "settings saved after all: the next start comes back {}",
                  settings.paused ? "paused" : "running");
    return {};
}

void Engine::persist() {
    std::lock_guard settings_lock(settings_mu_);
    (void)save_settings_locked();
}

std::optional<std::vector<config::PauseSpan>> Engine::pauses_to_keep() const {
    std::vector<config::PauseSpan> out;
    const std::int64_t from = pauses_kept_from_ns_.load();
    {
        const auto spans = pause_spans_.read();
        for (const auto& s : *spans) {
            if (s.ended_ns > from) out.push_back({s.began_ns, s.ended_ns});
        }
    }
    if (paused_.load()) out.push_back({paused_since_ns_.load(), std::nullopt});
    if (out.empty()) return std::nullopt;
    return out;
}

void Engine::take_up_pauses(const std::vector<config::PauseSpan>& spans, bool paused) {
    const std::int64_t now = now_ns();
    std::optional<std::int64_t> began;
    auto kept = pause_spans_.lock();
    for (const auto& s : spans) {
        // A time ahead of the clock (set back since) counts from now.
        const std::int64_t from = std::min(s.began_ns, now);
        if (!s.ended_ns) {
            began = began ? std::min(*began, from) : from;
        } else if (*s.ended_ns > from) {
            kept->push_back(PauseSpan{from, std::min(*s.ended_ns, now)});
        }
    }
    std::ranges::sort(*kept, {}, &PauseSpan::ended_ns);
    keep_pause_spans(*kept);
    // Paused from the start: what changed since the pause began is dropped,
    // also what changed while no process ran; what was there before it
    // waits for the resume. A file that does not say when (an older one)
    // has the pause begin now.
    if (paused) paused_since_ns_.store(began.value_or(now));
}

void Engine::keep_pause_spans(std::deque<PauseSpan>& spans) {
    // Oldest first (by their ends): the two oldest become one that covers both.
    while (spans.size() > kPauseSpansMost) {
        const PauseSpan first = spans.front();
        spans.pop_front();
        spans.front().began_ns = std::min(spans.front().began_ns, first.began_ns);
    }
}

bool came_back_otherwise(bool paused, const std::vector<config::PauseSpan>& pauses, bool asked_paused,
                         std::int64_t asked_at_ns) {
    if (paused == asked_paused) return false;
    if (paused) {
        // A resume asked after the pause the file holds began.
        const auto open = std::ranges::find_if(pauses, [](const config::PauseSpan& s) { return !s.ended_ns; });
        return open == pauses.end() || asked_at_ns > open->began_ns;
    }
    // A pause asked that the file holds no trace of: every pause it took
    // is among them, as it began.
    return std::ranges::none_of(pauses, [&](const config::PauseSpan& s) { return s.began_ns >= asked_at_ns; });
}

bool Engine::save_owed_settings() {
    std::lock_guard settings_lock(settings_mu_);
    if (!settings_owed_.load()) return true;
    return save_settings_locked(SaveLog::Quiet).has_value();
}

// How often a pause or resume the settings file could not take is tried
// again: the disk may have room by then.
constexpr std::chrono::seconds kSettingsRetryEvery{2};

asio::awaitable<void> run_settings_retry(std::weak_ptr<Engine> weak) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (true) {
        timer.expires_after(kSettingsRetryEvery);
        co_await timer.async_wait(asio::use_awaitable);
        auto self = weak.lock();
        if (!self || self->stopped()) co_return;
        bool done = false;
        co_await self->run_blocking([&] { done = self->save_owed_settings(); });
        if (!done) continue;
        // Owed again after the last look: this task goes on.
        self->settings_retrying_.store(false);
        if (!self->settings_owed_.load() || self->settings_retrying_.exchange(true)) co_return;
    }
}

void Engine::retry_owed_settings() {
    if (!io_ || settings_retrying_.exchange(true)) return;
    asio::co_spawn(*io_, run_settings_retry(weak_from_this()), asio::detached);
}

void Engine::after_rules_changed() {
    persist();
    rewatch_and_announce(*this);
}

// ------------------------------------------------------------ rule edits
//
// A change the settings file could not take is taken back in memory and
// answered with "failed to save settings: {}": the user is never told that
// an edit stands which would be gone at the next start.

namespace {

std::string save_failure(const std::string& cause) {
    return "failed to save settings: " + cause;
}

}  // namespace

std::expected<void, std::string> Engine::add_rule_locked(protocol::Rule& rule) {
    // Files that arrived before a rule existed are not its to take; taken
    // before the rule can act, so no file it was given came earlier.
    const std::int64_t at = now_ns();
    // Two rules with one identifier would make updates, deletes, schedules
    // and the history act on the wrong one.
    {
        auto rule_list = rules_.lock();
        if (!rule.id.empty() &&
            std::any_of(rule_list->begin(), rule_list->end(), [&](const auto& r) { return r.id == rule.id; }))
            return std::unexpected(fmt::format("a rule with the identifier {} already exists", rule.id));
        give_id(rule);
        rule_list->push_back(rule);
    }
    if (auto saved = save_settings_locked(); !saved) {
        auto rule_list = rules_.lock();
        auto it = std::find_if(rule_list->rbegin(), rule_list->rend(), [&](const auto& r) { return r.id == rule.id; });
        if (it != rule_list->rend()) rule_list->erase(std::next(it).base());
        return std::unexpected(save_failure(saved.error()));
    }
    if (rule.enabled) note_rules_from({rule.id}, at);
    return {};
}

std::expected<void, std::string> Engine::edit_rules_locked(
    const std::function<void(std::vector<protocol::Rule>&)>& edit) {
    const std::int64_t at = now_ns();
    std::vector<protocol::Rule> before;
    std::vector<std::string> anew;
    {
        auto rule_list = rules_.lock();
        before = *rule_list;
        edit(*rule_list);
        anew = rules_watching_anew(before, *rule_list);
    }
    if (auto saved = save_settings_locked(); !saved) {
        auto rule_list = rules_.lock();
        *rule_list = std::move(before);
        return std::unexpected(save_failure(saved.error()));
    }
    note_rules_from(anew, at);
    return {};
}

std::expected<void, std::string> Engine::create_rule(protocol::Rule rule) {
    expand_home(rule);
    {
        std::lock_guard settings_lock(settings_mu_);
        if (auto added = add_rule_locked(rule); !added) return added;
    }
    log_unknown_parts(rule);
    warn_shell_tokens(rule);
    rewatch_and_announce(*this);
    return {};
}

std::expected<void, std::string> Engine::install_gallery_rule(const std::string& gallery_id, protocol::Rule rule) {
    expand_home(rule);
    {
        std::lock_guard settings_lock(settings_mu_);
        if (auto added = add_rule_locked(rule); !added) return added;
    }
    {
        // The ledger only marks the gallery card as installed; the rule
        // stands without it. Taken outside the settings lock so that a long
        // database statement never holds up other edits.
        auto db = store_.lock();
        (void)db->record_gallery_install(gallery_id, rule.id, static_cast<std::int64_t>(std::time(nullptr)));
    }
    log_unknown_parts(rule);
    warn_shell_tokens(rule);
    rewatch_and_announce(*this);
    return {};
}

std::expected<void, std::string> Engine::update_rule(protocol::Rule rule) {
    expand_home(rule);
    {
        std::lock_guard settings_lock(settings_mu_);
        {
            const auto rule_list = rules_.read();
            if (std::none_of(rule_list->begin(), rule_list->end(), [&](const auto& r) { return r.id == rule.id; }))
                return std::unexpected(std::string("rule not found"));
        }
        auto saved = edit_rules_locked([&](std::vector<protocol::Rule>& rules) {
            auto it = std::find_if(rules.begin(), rules.end(), [&](const auto& r) { return r.id == rule.id; });
            if (it != rules.end()) *it = rule;
        });
        if (!saved) return saved;
    }
    log_unknown_parts(rule);
    warn_shell_tokens(rule);
    rewatch_and_announce(*this);
    return {};
}

std::expected<void, std::string> Engine::delete_rule(const std::string& id) {
    {
        std::lock_guard settings_lock(settings_mu_);
        std::optional<std::chrono::steady_clock::time_point> interval_run;
        std::optional<std::int64_t> daily_run;
        {
            auto interval_runs = last_interval_run_.lock();
            if (auto it = interval_runs->find(id); it != interval_runs->end()) {
                interval_run = it->second;
                interval_runs->erase(it);
            }
        }
        {
            auto daily_runs = last_daily_run_.lock();
            if (auto it = daily_runs->find(id); it != daily_runs->end()) {
                daily_run = it->second;
                daily_runs->erase(it);
            }
        }
        auto saved = edit_rules_locked([&](std::vector<protocol::Rule>& rules) {
            std::erase_if(rules, [&](const auto& r) { return r.id == id; });
        });
        if (!saved) {
            // The rule stays, and with it when it last ran.
            if (interval_run) {
                auto interval_runs = last_interval_run_.lock();
                interval_runs->emplace(id, *interval_run);
            }
            if (daily_run) {
                auto daily_runs = last_daily_run_.lock();
                daily_runs->emplace(id, *daily_run);
            }
            return saved;
        }
    }
    {
        auto db = store_.lock();
        (void)db->remove_gallery_install_by_rule(id);
    }
    // Its holds go with it: a rule made again with this id (an import,
    // another client) starts free, and what the holds let pass has its turn.
    const auto holders = holds_.end_rule(id);
    if (!holders.empty()) log::info("engine", "rule {} deleted: its {} holds end", id, holders.size());
    rewatch_and_announce(*this);
    holds_ended(holders.empty() ? 0 : 1);
    return {};
}

std::expected<void, std::string> Engine::set_rule_enabled(const std::string& id, bool enabled) {
    {
        std::lock_guard settings_lock(settings_mu_);
        auto saved = edit_rules_locked([&](std::vector<protocol::Rule>& rules) {
            auto it = std::find_if(rules.begin(), rules.end(), [&](const auto& r) { return r.id == id; });
            if (it != rules.end()) it->enabled = enabled;
        });
        if (!saved) return saved;
    }
    rewatch_and_announce(*this);
    return {};
}

std::expected<void, std::string> Engine::reorder_rules(const std::vector<std::string>& ids) {
    {
        std::lock_guard settings_lock(settings_mu_);
        auto saved = edit_rules_locked([&](std::vector<protocol::Rule>& rules) {
            // The first position of each identifier; rules not named follow
            // every named one, in their old order.
            const auto key = [&](const protocol::Rule& r) {
                auto it = std::find(ids.begin(), ids.end(), r.id);
                return static_cast<std::size_t>(it - ids.begin());
            };
            std::stable_sort(rules.begin(), rules.end(), [&](const auto& a, const auto& b) { return key(a) < key(b); });
        });
        if (!saved) return saved;
    }
    emit(protocol::event::RulesChanged{});
    return {};
}

// ------------------------------------------------------------ settings

namespace {

// Waits (a few milliseconds) until the kernel's coarse clock, which file
// times are stamped from and which lags the clock `ns` was read from by up
// to a tick, has passed `ns`: a change made from then on is stamped later.
void wait_for_file_clock(std::int64_t ns) {
    auto coarse = [] {
        struct timespec t{};
        ::clock_gettime(CLOCK_REALTIME_COARSE, &t);
        return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
    };
    for (int i = 0; i < 200 && coarse() <= ns; ++i)
        std::this_thread::sleep_for(std::chrono::microseconds(500));
}

}  // namespace

std::expected<void, std::string> Engine::set_paused(bool paused) {
    // The brake works at once, whatever the settings file does: it is not
    // taken back when the save fails, only said to be unsaved, and saved
    // as soon as the file can take it.
    const std::int64_t now = now_ns();
    // A file changed before the resume is stamped before `now`; a change
    // after the resume is stamped `now` or later once the file clock has
    // passed it.
    if (!paused && paused_.load()) wait_for_file_clock(now - 1);
    const bool was = paused_.exchange(paused);
    if (paused && !was) paused_since_ns_.store(now);
    if (!paused && was) {
        auto spans = pause_spans_.lock();
        spans->push_back(PauseSpan{paused_since_ns_.load(), now});
        keep_pause_spans(*spans);
    }
    triggers_changed();
    // Files heard of before the pause began and not handled then have their
    // turn now.
    if (!paused && was) give_turns(OwedFiles::Reason::Paused);
    // The user set it again: what the start said of the last process's
    // state stands no more.
    last_asked_paused_.store(-1);
    std::expected<void, std::string> outcome;
    {
        std::lock_guard settings_lock(settings_mu_);
        if (auto saved = save_settings_locked(); !saved) {
            settings_owed_.store(true);
            // Where the file cannot take it, the journal may (a few bytes in
            // its last block): a start after a kill then knows it came back
            // otherwise than asked, and says so.
            (void)action::op_journal::note_pause_asked(paused, now);
            outcome = std::unexpected(
                fmt::format("{} for now, but {}", paused ? "paused" : "resumed", save_failure(saved.error())));
        } else {
            // Kept as the file has it: that answers a note of a pause or
            // resume lost before, for good.
            action::op_journal::note_pause_answered(paused, now);
        }
    }
    if (!outcome) retry_owed_settings();
    // A change stamped within a tick or two of the pause's start may have
    // come before it, and is taken after the resume; the answer waits until
    // the file clock is past that, so that every file changed after the
    // user was told the rules are paused is dropped.
    if (paused && !was) wait_for_file_clock(now + file_stamp_lag_ns());
    emit(protocol::event::StatusChanged{});
    return outcome;
}

std::expected<void, std::string> Engine::set_ignore_globs(std::vector<std::string> globs) {
    GlobSet compiled = compile_globs(globs);
    std::lock_guard settings_lock(settings_mu_);
    GlobSet set_before;
    std::vector<std::string> globs_before;
    {
        auto ignore_set = ignore_set_->lock();
        set_before = std::exchange(*ignore_set, std::move(compiled));
    }
    {
        auto globs_now = ignore_globs_.lock();
        globs_before = std::exchange(*globs_now, std::move(globs));
    }
    if (auto saved = save_settings_locked(); !saved) {
        {
            auto ignore_set = ignore_set_->lock();
            *ignore_set = std::move(set_before);
        }
        {
            auto globs_now = ignore_globs_.lock();
            *globs_now = std::move(globs_before);
        }
        return std::unexpected(save_failure(saved.error()));
    }
    return {};
}

std::expected<void, std::string> Engine::set_trash_config(protocol::TrashConfig config) {
    {
        std::lock_guard settings_lock(settings_mu_);
        protocol::TrashConfig before;
        {
            auto trash = trash_.lock();
            before = *trash;
            *trash = config;
        }
        const bool was_default = trash_is_default_.exchange(false);
        if (auto saved = save_settings_locked(); !saved) {
            // Limits the user was told failed must not prune the trash.
            {
                auto trash = trash_.lock();
                *trash = before;
            }
            trash_is_default_.store(was_default);
            return std::unexpected(save_failure(saved.error()));
        }
    }
    prune_trash();
    return {};
}

}  // namespace quarrin::engine
