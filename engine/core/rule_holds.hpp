// Rules held back from what acts by itself (file events, schedules, system
// triggers, files that settle) while the user looks at one in its preview or
// runs it by hand. A hold is a state of this process alone and is never
// saved: however the window or the engine ends, every rule stays as the user
// saved it. Each hold belongs to a holder, a connection (the hold ends with
// it) or a manual run (the hold ends with the run); a rule is held while any
// holder holds it.
//
//   RuleHolds holds;
//   holds.hold("r1", RuleHolds::of_connection(7));
//   holds.held("r1");                                  // true
//   holds.release_holder(RuleHolds::of_connection(7)); // {"r1"}: free again
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quarrin::engine {

class RuleHolds {
public:
    // The holder names of a connection and of a manual run.
    static std::string of_connection(std::uint64_t connection);
    static std::string of_run(std::string_view run_id);

    // False when the holder held the rule already.
    bool hold(const std::string& rule_id, const std::string& holder);

    struct Released {
        // The holder held the rule until now (false: it did not, or the
        // user's own switch ended that hold before).
        bool was_held = false;
        // No holder holds the rule any more.
        bool free = false;
    };
    Released release(const std::string& rule_id, const std::string& holder);
    // Ends every hold of `holder`; the rules no holder holds any more.
    std::vector<std::string> release_holder(const std::string& holder);
    // Ends every hold of the rule (the user switched it); the holders that
    // held it.
    std::vector<std::string> end_rule(const std::string& rule_id);

    // A manual run of the rule goes on: it holds the rule (until the user's
    // switch ends that hold) and is known as the rule's run until it ends.
    void run_started(const std::string& rule_id, const std::string& run_id);
    Released run_ended(const std::string& rule_id, const std::string& run_id);
    // The manual runs of the rule going on now.
    std::vector<std::string> runs_of(const std::string& rule_id) const;

    // Whether a holder other than `except` holds the rule.
    bool held(const std::string& rule_id, std::string_view except = {}) const;
    // The rules held now, each with when its hold began (Unix seconds; a
    // rule held on by one holder after another keeps its first time).
    std::vector<std::pair<std::string, std::int64_t>> held_since() const;
    // Whether any rule is held (cheap: no lock).
    bool any() const { return rules_held_.load(std::memory_order_acquire) != 0; }

    // A held rule let a file pass: true while it is to be owed its turn by
    // name; after `most` such files since no rule was held, false (the
    // watched folders are looked at again once no rule is held instead).
    bool note_passed(std::size_t most);
    // No rule is held any more: whether more files passed than were named
    // (the count starts again).
    bool take_overflow();

private:
    void count_rules_locked();

    mutable std::mutex mu_;
    std::map<std::string, std::set<std::string>, std::less<>> by_rule_;
    std::map<std::string, std::set<std::string>, std::less<>> runs_;
    std::map<std::string, std::int64_t, std::less<>> since_;
    std::atomic<std::size_t> rules_held_{0};
    std::size_t passed_ = 0;
    bool overflow_ = false;
};

}  // namespace quarrin::engine
