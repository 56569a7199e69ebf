// Rules held back while the user looks at one or runs it by hand
// (rule_holds.hpp): taken and given back by connections and manual runs,
// ended by the user's own switch. What a held rule let pass gets its turn
// once no rule is held, as files owed for room get theirs.
#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>

#include <fmt/ranges.h>

#include "base/log.hpp"
#include "engine/core/engine.hpp"

namespace quarrin::engine {

namespace {

std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

std::expected<void, std::string> Engine::hold_rule(const std::string& id, std::uint64_t connection) {
    // A hold nobody could end would keep the rule from acting until the
    // engine ends: only a connection that lasts may take one.
    if (connection == 0) return std::unexpected(std::string("a hold needs a connection that stays open"));
    if (!find_rule(id)) return std::unexpected(std::string("rule not found"));
    if (holds_.hold(id, RuleHolds::of_connection(connection)))
        log::info("engine", "rule {} held by connection {}", id, connection);
    return {};
}

void Engine::release_rule(const std::string& id, std::uint64_t connection) {
    if (connection == 0) return;
    const auto released = holds_.release(id, RuleHolds::of_connection(connection));
    if (released.was_held)
        log::info("engine", "rule {} given back by connection {}{}", id, connection,
                  released.free ? "" : " (others still hold it)");
    holds_ended(released.free ? 1 : 0);
}

void Engine::connection_closed(std::uint64_t connection) {
    if (!holds_.any()) return;
    const auto freed = holds_.release_holder(RuleHolds::of_connection(connection));
    if (!freed.empty())
        log::info("engine", "connection {} ended: the rules it held are free ({})", connection, fmt::join(freed, ", "));
    holds_ended(freed.size());
}

std::expected<void, std::string> Engine::switch_rule(const std::string& id, bool enabled) {
    const auto holders = holds_.end_rule(id);
    if (!enabled) {
        // A rule switched off because it does the wrong thing stops doing it
        // by hand too.
        const auto runs = holds_.runs_of(id);
        auto cancels = cancels_.lock();
        for (const auto& run : runs) {
            if (auto it = cancels->find(run); it != cancels->end()) it->second->store(true);
        }
        if (!runs.empty()) log::info("engine", "rule {} switched off: its run by hand stops", id);
    }
    auto done = set_rule_enabled(id, enabled);
    if (!holders.empty()) log::info("engine", "rule {} switched by the user: its {} holds end", id, holders.size());
    holds_ended(holders.empty() ? 0 : 1);
    return done;
}

bool Engine::held_back(const protocol::Rule& rule, const fs::path& p, protocol::TriggerKind kind,
                       std::string_view except) {
    if (!holds_.held(rule.id, except)) return false;
    if (kind == protocol::TriggerKind::Deleted) return true;
    // Owed by name, so that a turn follows the hold's end and an end of the
    // process meanwhile leaves it owed to the next start; past the bound
    // (files, not events: a file saved the usual way is heard twice), the
    // watched folders are looked at again instead, and until then the
    // journal owes from no later than its change.
    if (owed_->owes_by_name(p.native()) || holds_.note_passed(kOwedNamedMost)) {
        owed_->owe(p, kind, arrival_ns(p), OwedFiles::Reason::RuleHeld);
    } else if (struct statx sx{}; ::statx(AT_FDCWD, p.c_str(), AT_SYMLINK_NOFOLLOW, STATX_CTIME, &sx) == 0 &&
                                  (sx.stx_mask & STATX_CTIME)) {
        owed_->owe_unnamed(static_cast<std::int64_t>(sx.stx_ctime.tv_sec) * 1'000'000'000 + sx.stx_ctime.tv_nsec);
    }
    log::debug("engine", "rule {} held: {} waits for its turn", rule.id, p.native());
    // A hold that ended since it was looked at above handed out its turns
    // perhaps before this file was owed: the file has its turn now.
    if (!holds_.held(rule.id, except)) {
        if (const auto tx = event_tx_.copy()) tx->send(FileEvent{p, kind});
    }
    return true;
}

void Engine::holds_ended(std::size_t freed) {
    if (freed == 0) return;
    // A schedule that came due while the rule was held runs now.
    trigger_demand_->ring();
    give_turns(OwedFiles::Reason::RuleHeld);
    if (holds_.take_overflow()) {
        // No note may say the files not named had their turn before the
        // rescan gives it to them.
        owed_->await_rescan(now_ns());
        simulate_watch_overflow();
    }
}

}  // namespace quarrin::engine
