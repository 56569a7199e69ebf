/*
 * Answers listings from remembered verdicts and renews those on a single background thread. look
 * copies the state under mu_, lets left_look decide and may queue a job; work runs the judge
 * without the lock, stores the verdict and wakes whoever waits. A key stays in judging_ from
 * queueing until its job ends, which prevents double queueing and is what wait_for and settle
 * watch. After wait_for, another look picks up the new verdict. The worker and the waiters share
 * one condition variable, hence notify_all.
 */
#include "engine/state/left_verdicts.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <utility>

namespace quarrin::engine {

// Age counts only in the last case: with a refresh_after of 30 s, a verdict 29 s old is just
// returned, while one 30 s old is returned and judged again. A judgement already under way is not
// asked for twice, but may still be waited for.
LeftLook left_look(bool known, std::optional<bool> witness, std::chrono::steady_clock::duration age,
                   std::chrono::steady_clock::duration refresh_after, bool judging) {
    if (!known) return {LeftLook::Answer::Said, !judging, true};
    // A standing witness keeps the verdict true without a look at the rest.
    if (witness && *witness) return {LeftLook::Answer::Last, false, false};
    // Gone: what made the entry the user's may have been taken away.
    if (witness) return {LeftLook::Answer::Last, !judging, true};
    return {LeftLook::Answer::Last, !judging && age >= refresh_after, false};
}

namespace {

// The NUL ends the run id, so that forgetting "r1" does not touch "r12". The letter keeps the two
// ways of removing the same path apart.
std::string key_of(const std::string& run_id, const protocol::undo::Remove& op, Removing removing) {
    std::string key = run_id;
    key += '\0';
    key += removing == Removing::MadeFolder ? 'f' : 'c';
    key += op.path;
    return key;
}

// Turns a stored reason back into its enum by exact text, so a reason worded differently from
// never_reason is not recognised.
std::optional<NeverBack> why_of(const std::string& reason) {
    for (const auto why : {NeverBack::Changed, NeverBack::Link, NeverBack::TooLarge})
        if (reason == never_reason(why)) return why;
    return std::nullopt;
}

}  // namespace

LeftVerdicts::LeftVerdicts(Judge judge, Clock clock, Options options)
    : judge_(std::move(judge)), clock_(std::move(clock)), options_(options) {}

LeftVerdicts::~LeftVerdicts() {
    {
        std::lock_guard lock(mu_);
        stopping_ = true;
        queue_.clear();
    }
    changed_.notify_all();
    // The lock is released by now, as the worker needs it to finish. A judgement already running
    // is waited for, not cut short.
    if (worker_.joinable()) worker_.join();
}

std::optional<NeverPart> LeftVerdicts::look(const std::string& run_id, const protocol::undo::Remove& op,
                                            const UndoEnv& env, Removing removing,
                                            const std::vector<protocol::UndoSnag>& said,
                                            std::vector<std::string>& waits) {
    // Only a folder an action made takes a walk to judge: anything else (a
    // file, a folder MakeDir made, judged by whether it is empty) is judged
    // afresh, a look or two.
    struct stat st{};
    const std::string target = protocol::undo_path_bytes(op.path);
    if (removing == Removing::MadeFolder || ::lstat(target.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return judge_(op, env, removing).left;
    const std::string key = key_of(run_id, op, removing);
    std::optional<Known> known;
    bool judging = false;
    {
        std::lock_guard lock(mu_);
        // Copied, because the worker or forget may change the map once the lock is released.
        if (auto it = known_.find(key); it != known_.end()) known = it->second;
        judging = judging_.contains(key);
    }
    // The witness is looked at outside the lock: a few looks at the disk.
    std::optional<bool> witness;
    if (known && known->judgement.witness) witness = left_witness_holds(*known->judgement.witness);
    const auto now = clock_();
    const auto what =
        left_look(known.has_value(), witness, known ? now - known->at : std::chrono::steady_clock::duration{},
                  options_.refresh_after, judging);
    if (what.judge) {
        std::lock_guard lock(mu_);
        // The lock was released since judging was read, so another look may have queued the key;
        // insert tells which one came first.
        if (!stopping_ && judging_.insert(key).second) {
            queue_.push_back({key, op, env, removing, generation_});
            // The thread starts with the first job. It blocks on mu_ until this scope ends.
            if (!worker_.joinable()) worker_ = std::thread([this] { work(); });
            changed_.notify_all();
        }
    }
    if (what.wait) waits.push_back(key);
    // left_look gives Last only for a known verdict, so known holds a value here.
    if (what.answer == LeftLook::Answer::Last) return known->judgement.left;
    // What the earlier undo said of it, as it said it.
    const std::string file = made_file(op);
    for (const auto& snag : said)
        if (snag.file == file)
            if (auto why = why_of(snag.reason)) return NeverPart{*why, snag.file, {}};
    return std::nullopt;
}

void LeftVerdicts::wait_for(const std::vector<std::string>& waits) {
    if (waits.empty()) return;
    std::unique_lock lock(mu_);
    // Running out of time is not reported: a later look simply gives what is known by then.
    changed_.wait_for(lock, options_.fresh_wait, [&] {
        return stopping_ ||
               std::none_of(waits.begin(), waits.end(), [&](const std::string& k) { return judging_.contains(k); });
    });
}

void LeftVerdicts::forget(const std::string& run_id) {
    std::lock_guard lock(mu_);
    // A job queued at generation 4 is dropped once this makes it 5. The count is shared, so
    // pending judgements of other runs are dropped too.
    ++generation_;
    const std::string prefix = run_id + '\0';
    // The map is sorted, so the keys of one run lie side by side from the first match.
    for (auto it = known_.lower_bound(prefix); it != known_.end() && it->first.starts_with(prefix);)
        it = known_.erase(it);
}

void LeftVerdicts::settle() {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return stopping_ || judging_.empty(); });
}

void LeftVerdicts::work() {
    std::unique_lock lock(mu_);
    for (;;) {
        changed_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
        if (stopping_) return;
        Job job = std::move(queue_.front());
        queue_.pop_front();
        // The walk can be long; holding the lock through it would stall every look.
        lock.unlock();
        auto judgement = judge_(job.op, job.env, job.removing);
        const auto at = clock_();
        lock.lock();
        if (job.generation == generation_) known_[job.key] = Known{std::move(judgement), at};
        // Done even for a dropped verdict, or the key could never be queued again. It shares the
        // lock with the store above, so a waiter that sees the key gone finds any verdict that was
        // kept.
        judging_.erase(job.key);
        changed_.notify_all();
    }
}

}  // namespace quarrin::engine
