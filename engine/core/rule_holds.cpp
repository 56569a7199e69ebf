/*
 * Keeps, in memory and under one mutex, which holders keep which rules from running by themselves.
 * Every change to the holder sets ends in count_rules_locked, which brings the start times and the
 * atomic count into line before the lock is let go. That count lets held answer without the lock
 * when no rule is held. Manual runs are also listed apart from their holds, so a run stays known
 * after end_rule has ended its hold.
 */
#include "engine/core/rule_holds.hpp"

#include <chrono>
#include <utility>

#include <fmt/format.h>

namespace quarrin::engine {

std::string RuleHolds::of_connection(std::uint64_t connection) {
    return fmt::format("connection {}", connection);
}

std::string RuleHolds::of_run(std::string_view run_id) {
    return fmt::format("run {}", run_id);
}

// The caller must hold mu_. A rule still held keeps its first time; one that was let go loses it
// here, so a later hold starts afresh.
void RuleHolds::count_rules_locked() {
    std::erase_if(since_, [&](const auto& entry) { return !by_rule_.contains(entry.first); });
    for (const auto& [rule_id, holders] : by_rule_) {
        if (!since_.contains(rule_id))
            since_.emplace(rule_id, std::chrono::duration_cast<std::chrono::seconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
    }
    rules_held_.store(by_rule_.size(), std::memory_order_release);
}

bool RuleHolds::hold(const std::string& rule_id, const std::string& holder) {
    std::lock_guard lock(mu_);
    const bool added = by_rule_[rule_id].insert(holder).second;
    count_rules_locked();
    return added;
}

std::vector<std::pair<std::string, std::int64_t>> RuleHolds::held_since() const {
    std::lock_guard lock(mu_);
    return {since_.begin(), since_.end()};
}

RuleHolds::Released RuleHolds::release(const std::string& rule_id, const std::string& holder) {
    std::lock_guard lock(mu_);
    Released out;
    auto it = by_rule_.find(rule_id);
    if (it == by_rule_.end()) return out;
    out.was_held = it->second.erase(holder) > 0;
    // No empty set may stay in the map: held and the count take a rule's mere presence as being
    // held.
    if (it->second.empty()) {
        by_rule_.erase(it);
        out.free = out.was_held;
    }
    count_rules_locked();
    return out;
}

std::vector<std::string> RuleHolds::release_holder(const std::string& holder) {
    std::lock_guard lock(mu_);
    std::vector<std::string> freed;
    for (auto it = by_rule_.begin(); it != by_rule_.end();) {
        if (it->second.erase(holder) > 0 && it->second.empty()) {
            freed.push_back(it->first);
            it = by_rule_.erase(it);
        } else {
            ++it;
        }
    }
    count_rules_locked();
    return freed;
}

std::vector<std::string> RuleHolds::end_rule(const std::string& rule_id) {
    std::lock_guard lock(mu_);
    // Taken out whole, so the count already leaves the rule out while its holders are still there
    // to return.
    auto node = by_rule_.extract(rule_id);
    count_rules_locked();
    if (node.empty()) return {};
    return {node.mapped().begin(), node.mapped().end()};
}

void RuleHolds::run_started(const std::string& rule_id, const std::string& run_id) {
    std::lock_guard lock(mu_);
    runs_[rule_id].insert(run_id);
    by_rule_[rule_id].insert(of_run(run_id));
    count_rules_locked();
}

RuleHolds::Released RuleHolds::run_ended(const std::string& rule_id, const std::string& run_id) {
    {
        // The block lets go of mu_ before release locks it again; std::mutex is not recursive.
        std::lock_guard lock(mu_);
        if (auto it = runs_.find(rule_id); it != runs_.end()) {
            it->second.erase(run_id);
            if (it->second.empty()) runs_.erase(it);
        }
    }
    return release(rule_id, of_run(run_id));
}

std::vector<std::string> RuleHolds::runs_of(const std::string& rule_id) const {
    std::lock_guard lock(mu_);
    auto it = runs_.find(rule_id);
    if (it == runs_.end()) return {};
    return {it->second.begin(), it->second.end()};
}

bool RuleHolds::held(const std::string& rule_id, std::string_view except) const {
    if (!any()) return false;
    std::lock_guard lock(mu_);
    auto it = by_rule_.find(rule_id);
    if (it == by_rule_.end()) return false;
    if (except.empty()) return true;
    // With only "connection 7" holding, except "connection 7" gives false; once "run a" holds too,
    // the size of 2 gives true.
    return it->second.size() > 1 || !it->second.contains(std::string(except));
}

bool RuleHolds::note_passed(std::size_t most) {
    std::lock_guard lock(mu_);
    // With most = 2, two calls return true; the third returns false and sets the overflow mark.
    if (passed_ >= most) {
        overflow_ = true;
        return false;
    }
    ++passed_;
    return true;
}

bool RuleHolds::take_overflow() {
    std::lock_guard lock(mu_);
    // While a rule is held, count and mark stay untouched for a later call.
    if (!by_rule_.empty()) return false;
    passed_ = 0;
    return std::exchange(overflow_, false);
}

}  // namespace quarrin::engine
