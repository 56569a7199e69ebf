// Previews: a dry run over a rule's folders, match checks of chosen paths
// and a trace of a rule's actions on one sample. They only plan: no history,
// no sequence number, no processed key, no event.
#include "engine/action/action.hpp"
#include "engine/core/run_tasks.hpp"
#include "engine/fs/path.hpp"
#include "engine/fs/walk.hpp"
#include "engine/match/condition.hpp"

namespace quarrin::engine {

namespace {

// Counts matching files, not steps: 100 files under a rule with three actions can give up to 300
// steps.
constexpr std::size_t kDryRunLimit = 100;

struct WalkState {
    const Engine& engine;
    const protocol::Rule& rule;
    bool wants_dirs = false;
    std::size_t planned = 0;
    protocol::Plan plan;
};

// Passes over what a run passes over (ignored names, our own temporaries,
// tag sidecars), so that the plan is what a run would do.
void visit(WalkState& st, const fs::path& p, bool is_dir) {
    if (st.engine.ignored(p)) return;
    if (is_dir && !st.wants_dirs) return;
    auto ctx = FileContext::from_path(p);
    if (!ctx) return;
    // Checked again on the context's own flag, which can differ from the one the walk passed in.
    if (ctx->is_dir && !st.wants_dirs) return;
    CaptureMap captures;
    if (!condition::eval_captures(st.rule.condition, *ctx, captures)) return;
    // Tested only after a match, so exactly 100 matches leave `capped` false; the 101st sets it
    // and adds no steps.
    if (st.planned >= kDryRunLimit) {
        st.plan.capped = true;
        return;
    }
    ++st.planned;
    auto steps = st.engine.plan_file(st.rule, p, &captures);
    st.plan.steps.insert(st.plan.steps.end(), std::make_move_iterator(steps.begin()),
                         std::make_move_iterator(steps.end()));
}

// Every previewed file gets 1 when the rule uses a sequence number, so no real number is taken.
std::optional<std::uint64_t> preview_seq(const protocol::Rule& rule) {
    if (rule_uses_seq(rule)) return 1;
    return std::nullopt;
}

}  // namespace

// Plans the actions in order, each from the path the earlier ones would leave. If the first moves
// a.txt into /x, the second is planned for /x/a.txt, though nothing has moved on disk. `captures`
// may be null.
std::vector<protocol::PlanStep> Engine::plan_file(const protocol::Rule& rule, const fs::path& file,
                                                  const CaptureMap* captures) const {
    action::ActionEnv env;
    env.seq = preview_seq(rule);
    env.trash_dir = trash_dir_;
    env.captures = captures;
    fs::path current = file;
    std::vector<protocol::PlanStep> steps;
    for (const auto& spec : rule.actions) {
        auto act = action::build(spec);
        auto planned = act->plan(current, action::conflict_policy_of(spec), env);
        // An action without a plan adds no step and does not end the chain, even if it is
        // terminal.
        if (!planned) continue;
        // A skipped step leaves the file where it was, so later actions still start from the old
        // path.
        if (planned->to && !planned->skipped && act->rebases_path()) current = fs::path(*planned->to);
        steps.push_back(std::move(*planned));
        if (act->terminal()) break;
    }
    return steps;
}

protocol::Plan Engine::dry_run(const protocol::Rule& rule) const {
    WalkState st{*this, rule, rule_targets_dirs(rule.condition), 0, {}};
    for (const auto& folder : watched_folders(rule)) {
        // Stops once the plan reached its limit.
        const auto next = walk::each_entry(folder, watch_mode(rule.watch.recursive), [&](const walk::Entry& e) {
            visit(st, e.path, e.is_dir);
            return st.plan.capped ? walk::Next::Stop : walk::Next::Continue;
        });
        // The limit spans all folders: a stop in one also ends the outer loop.
        if (next == walk::Next::Stop) break;
    }
    return std::move(st.plan);
}

// Gives one result per path, in the order asked, with duplicates kept. `exists` is filled in for
// ignored paths too, but their condition is not evaluated.
std::vector<protocol::MatchCheck> Engine::check_matches(const protocol::Rule& rule,
                                                        const std::vector<std::string>& paths) const {
    const auto ignore_set = ignore_set_->read();
    const bool wants_dirs = rule_targets_dirs(rule.condition);
    std::vector<protocol::MatchCheck> out;
    out.reserve(paths.size());
    for (const auto& text : paths) {
        const fs::path p(text);
        protocol::MatchCheck check;
        check.path = text;
        check.ignored = ignore_set->matches(path::file_name_of(p));
        auto ctx = FileContext::from_path(p);
        check.exists = ctx.has_value();
        if (!check.ignored && ctx && (!ctx->is_dir || wants_dirs)) {
            CaptureMap captures;
            if (condition::eval_captures(rule.condition, *ctx, captures)) {
                check.matched = true;
                check.steps = plan_file(rule, p, &captures);
            }
        }
        out.push_back(std::move(check));
    }
    return out;
}

// The condition is not evaluated, so the sample need not match, and actions are planned without
// captures.
protocol::Plan Engine::trace_rule(const protocol::Rule& rule, const std::string& sample) const {
    return protocol::Plan{plan_file(rule, fs::path(sample), nullptr), false};
}

}  // namespace quarrin::engine
