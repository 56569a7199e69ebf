// Whether quarrind still answers while the window is connected to it. An
// open event subscription says nothing about that: a daemon stopped by a
// signal, or stuck on a stalled network or FUSE mount, keeps its socket and
// its connections open and answers nothing. So the pump probes it (a Ping
// with a limit of seconds) every `interval` while it is connected, and its
// check before a subscription counts as a probe too (the page may have had
// an answer of its own by then); a probe left unanswered makes it "not
// responding" until one is answered again.
//
// Requests the page made meanwhile are given up at once: each waiting one
// registers how to abandon it, and a new one is refused while the daemon
// does not respond. A request already written cannot be recalled; the page
// refreshes its views when the daemon answers again, so what it did shows.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>

#include "ui/core/exchange.hpp"
#include "ui/core/interfaces.hpp"

namespace quarrin::ui {

struct LivenessOptions {
    // Between the starts of two probes.
    std::chrono::milliseconds interval = std::chrono::seconds(2);
    // How long one probe waits for its answer.
    std::chrono::milliseconds limit = std::chrono::seconds(3);
};

class Liveness {
public:
    enum class State { Unknown, Responding, NotResponding };

    explicit Liveness(Clock& clock, LivenessOptions options = {});
    Liveness(const Liveness&) = delete;
    Liveness& operator=(const Liveness&) = delete;

    const LivenessOptions& options() const { return options_; }
    State state() const;

    // A new connection, made just after a check: nothing is known, and the
    // first probe comes one interval later.
    void reset();
    // How long until the next probe should start (zero: now).
    std::chrono::milliseconds until_next_probe() const;
    // A probe starts now.
    void probing();
    // A probe's outcome: answered (any response), timed out, or failed (the
    // daemon went away, which the subscription's end tells). Returns the new
    // state when it changed. Requests waiting are abandoned, on this thread,
    // when it changes to NotResponding.
    std::optional<State> probed(Outcome outcome);
    // The daemon is gone (nothing accepts on its socket): whether it was
    // silent or not is no longer known. True when it was not responding.
    bool forget();

    // A request begins waiting for the daemon: `abandon` runs once if the
    // daemon stops responding before unwatch(). None, and `abandon` is
    // dropped, when the daemon is not responding already.
    std::optional<std::uint64_t> watch(std::function<void()> abandon);
    void unwatch(std::uint64_t ticket);
    std::size_t watching() const;

private:
    Clock& clock_;
    LivenessOptions options_;
    mutable std::mutex mu_;
    State state_ = State::Unknown;
    std::optional<std::chrono::steady_clock::time_point> last_probe_;
    std::uint64_t next_ticket_ = 1;
    std::map<std::uint64_t, std::function<void()>> waiting_;
};

// The failure text of a request the daemon did not answer because it does
// not respond; the page tells it apart by its beginning.
inline constexpr std::string_view kNotRespondingText =
    "daemon is not responding; the request was given up (it may still take effect when the daemon answers again)";

}  // namespace quarrin::ui
