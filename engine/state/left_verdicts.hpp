// The last verdicts on what earlier undos left, for the history listing.
// Judging a made folder again means a walk through all of it, which a
// listing must not wait for at every load: the judgement runs in the
// background and the listing uses the last verdict. A verdict a witness
// stands behind (a changed file in the folder; see LeftWitness) holds
// without a walk for as long as the witness does; once it does not, or a
// verdict without one grows old, the entry is judged again. Only such
// folders are kept here; anything else takes a look or two and is judged
// afresh at each listing. Undo itself never looks here: it always judges
// afresh.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/state/reversal.hpp"
#include "protocol/history.hpp"

namespace quarrin::engine {

// What a listing does with one left entry, from what is known of it.
struct LeftLook {
    // The last verdict, or (none known yet) what the earlier undo said,
    // which was true when it was said.
    enum class Answer { Last, Said } answer = Answer::Said;
    // Judge it again in the background.
    bool judge = false;
    // Something in it could have changed since the last verdict: worth a
    // moment's wait for the new one.
    bool wait = false;
    bool operator==(const LeftLook&) const = default;
};
// `known`: a verdict is known, judged `age` ago; `witness`: none when no
// witness stands behind it, else whether it still holds; `judging`: a
// judgement of it is queued or running.
LeftLook left_look(bool known, std::optional<bool> witness, std::chrono::steady_clock::duration age,
                   std::chrono::steady_clock::duration refresh_after, bool judging);

struct LeftVerdictsOptions {
    // How long a listing waits for judgements worth waiting for.
    std::chrono::milliseconds fresh_wait{250};
    // A verdict no witness stands behind is judged again once this old.
    std::chrono::seconds refresh_after{30};
};

class LeftVerdicts {
public:
    using Judge = std::function<LeftJudgement(const protocol::undo::Remove&, const UndoEnv&, Removing)>;
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    using Options = LeftVerdictsOptions;
    explicit LeftVerdicts(Judge judge = judge_left_again, Clock clock = std::chrono::steady_clock::now,
                          Options options = {});
    ~LeftVerdicts();
    LeftVerdicts(const LeftVerdicts&) = delete;
    LeftVerdicts& operator=(const LeftVerdicts&) = delete;

    // The verdict a listing gives on the made entry of `op` of the run
    // `run_id`, whose earlier undos said `said`; asks for a judgement in
    // the background as left_look says, adding the entry's key to `waits`
    // when it is worth waiting for.
    std::optional<NeverPart> look(const std::string& run_id, const protocol::undo::Remove& op, const UndoEnv& env,
                                  Removing removing, const std::vector<protocol::UndoSnag>& said,
                                  std::vector<std::string>& waits);
    // Waits until the judgements of `waits` are done, at most fresh_wait.
    void wait_for(const std::vector<std::string>& waits);
    // What is known of the run goes (an undo of it changed what it left).
    void forget(const std::string& run_id);
    // Waits until nothing is queued or being judged (tests).
    void settle();

private:
    struct Known {
        LeftJudgement judgement;
        std::chrono::steady_clock::time_point at;
    };
    struct Job {
        std::string key;
        protocol::undo::Remove op;
        UndoEnv env;
        Removing removing;
        std::uint64_t generation;
    };
    void work();

    Judge judge_;
    Clock clock_;
    Options options_;
    std::mutex mu_;
    std::condition_variable changed_;
    std::map<std::string, Known> known_;
    std::set<std::string> judging_;
    std::deque<Job> queue_;
    // Moved on by forget: a judgement begun before it is not kept.
    std::uint64_t generation_ = 0;
    bool stopping_ = false;
    std::thread worker_;
};

}  // namespace quarrin::engine
