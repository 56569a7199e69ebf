// The file events waiting for the event processor.
//
// Sending never waits. A storm (a big folder moved in and out again and again,
// a program rewriting the same files) must not grow the daemon's memory
// without limit, so the backlog
// - keeps one waiting event where a path's newest waiting event already has
//   the same kind and note: the one waiting is handled later than the new one happened
//   and reads the file as it is then, so nothing is lost and each path keeps
//   the order of its changes;
// - carries a writer's close on the path's newest waiting change rather than
//   as an event of its own, so a burst of new files takes two places a file
//   (created, written) and not three;
// - holds at most `limit` events. Past that it drops the waiting events of the
//   folders with the most of them and queues one rescan of each such folder in
//   their place, as after a lost kernel queue: the processor lists the folder
//   then and handles every entry as created, and the processed keys keep a
//   rule from running twice on a file it already handled.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <variant>

#include <asio.hpp>
#include <asio/experimental/concurrent_channel.hpp>

#include "protocol/rule.hpp"

namespace quarrin::engine {

// What the watcher knew of a change besides its trigger.
enum class EventNote : std::uint8_t {
    None,
    // It arrived by a rename: whoever put it there finished it elsewhere.
    MovedIn,
    // Its contents were written (not only its attributes or times changed).
    Wrote,
    // Not a trigger: a writer closed the file after writing it. Said with
    // the kind Modified; it only tells the settle watch.
    Closed,
};

struct FileEvent {
    std::filesystem::path path;
    protocol::TriggerKind kind = protocol::TriggerKind::Created;
    EventNote note = EventNote::None;
    // A writer closed the file after this change (a close folded into it).
    bool closed_after = false;
    bool operator==(const FileEvent&) const = default;
};

// Every entry of the folder (not below it) is to be handled as created.
struct FolderRescan {
    std::filesystem::path folder;
    bool operator==(const FolderRescan&) const = default;
};

using BacklogItem = std::variant<FileEvent, FolderRescan>;

class EventBacklog {
public:
    static constexpr std::size_t kDefaultLimit = 50'000;

    explicit EventBacklog(const asio::any_io_executor& ex, std::size_t limit = kDefaultLimit);

    // False once the backlog is closed.
    bool send(FileEvent event);
    std::optional<BacklogItem> try_receive();
    // The next item; none when the backlog is closed and drained.
    asio::awaitable<std::optional<BacklogItem>> receive();
    void close();

    // When the item taken last was sent: how long it has waited already.
    std::chrono::steady_clock::time_point last_taken_sent() const;

    // Items waiting now (events and rescans).
    std::size_t size() const;
    // The taker is done with `n` items it took: each was handled, sent to
    // wait, or turned away where the engine counts it.
    void finished(std::size_t n);
    // Items waiting or taken and not finished: what an end would leave.
    std::size_t unfinished() const;
    // Where the backlog stands: the number the next item gets, the number
    // of the oldest item waiting or taken and not finished (`next` when
    // none), and how many times events were shed for rescans.
    struct Place {
        std::uint64_t next = 0;
        std::uint64_t oldest_unfinished = 0;
        std::uint64_t sheds = 0;
    };
    Place place() const;

    // Empty after holding many items: a storm may have passed.
    bool storm_drained() const;
    // True when nothing arrives for `rest` (a storm still blowing keeps
    // refilling the backlog between batches; it has passed only once the
    // backlog stays empty); false at once when something does, or when the
    // backlog is closed.
    asio::awaitable<bool> stays_empty_for(std::chrono::milliseconds rest);
    // When the backlog is empty after holding many items: gives the memory
    // of its bookkeeping back and says so, so that the caller can return
    // the freed heap to the system.
    bool release_if_drained();

    struct Counts {
        std::uint64_t coalesced = 0;  // events folded into one already waiting
        std::uint64_t dropped = 0;    // events dropped for a folder rescan
        std::uint64_t rescans = 0;    // folder rescans queued
    };
    Counts counts() const;

private:
    struct Slot {
        std::uint64_t seq = 0;
        BacklogItem item;
        std::chrono::steady_clock::time_point sent;
    };
    struct Newest {
        std::uint64_t seq = 0;
        protocol::TriggerKind kind = protocol::TriggerKind::Created;
        EventNote note = EventNote::None;
        bool closed_after = false;
    };
    // Folds a close into the path's newest waiting change; false when there
    // is none it can be carried on.
    bool fold_close_locked(Newest& newest);
    void shed_locked();
    void forget_locked(const Slot& slot);

    using Doorbell = asio::experimental::concurrent_channel<void(asio::error_code, bool)>;

    const std::size_t limit_;
    mutable std::mutex mu_;
    std::deque<Slot> items_;
    std::uint64_t next_seq_ = 0;
    std::size_t events_ = 0;   // file events among items_
    std::size_t in_hand_ = 0;  // taken and not finished
    // The numbers of the items taken and not finished, oldest first: the
    // taker finishes them in the order it took them.
    std::deque<std::uint64_t> in_hand_seqs_;
    std::size_t high_water_ = 0;  // most items held since the last release
    std::chrono::steady_clock::time_point last_taken_sent_;
    // The newest waiting event of each path.
    std::unordered_map<std::string, Newest> newest_;
    // Waiting events per folder, and the folders whose rescan is waiting.
    std::unordered_map<std::string, std::size_t> per_folder_;
    std::unordered_set<std::string> rescanning_;
    Counts counts_;
    bool closed_ = false;
    Doorbell bell_;
};

}  // namespace quarrin::engine
