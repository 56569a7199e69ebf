/*
 * Queues file events and folder rescans between senders and a taker, with one mutex guarding the
 * queue and its bookkeeping. Sending either folds an event into a waiting one or appends a
 * numbered slot, and going over the limit trades whole folders of events for rescans. Taking pops
 * the front slot, undoes its bookkeeping and remembers its number until the taker reports it
 * finished. The bell only wakes a waiting coroutine and carries no data, so whoever wakes must
 * look at the queue again under the lock. The methods ending in _locked expect the caller to hold
 * that lock.
 */
#include "engine/core/event_backlog.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>

#include "base/log.hpp"

namespace quarrin::engine {

namespace {

// Below this many items a drained backlog keeps its memory: nothing to give back.
constexpr std::size_t kReleaseAbove = 1'000;

// Only the direct parent counts: /a/b/c.txt belongs to /a/b, not to /a. Counting, shedding and
// forgetting match folders by this text, so all must derive it here.
std::string folder_of(const std::filesystem::path& p) {
    return p.parent_path().string();
}

}  // namespace

// A limit of at least 2 keeps the half that shedding aims for at 1 or more. The bell holds one
// ring, which is enough because a ring means "look again", not "one item".
EventBacklog::EventBacklog(const asio::any_io_executor& ex, std::size_t limit)
    : limit_(std::max<std::size_t>(limit, 2)), bell_(ex, 1) {}

bool EventBacklog::send(FileEvent event) {
    {
        std::lock_guard lock(mu_);
        if (closed_) return false;
        // Worked out before the event is moved into its slot below.
        std::string folder = folder_of(event.path);
        if (rescanning_.contains(folder)) {
            // The folder's rescan waits behind it and will see the file as it is.
            ++counts_.dropped;
            return true;
        }
        auto [newest, fresh] = newest_.try_emplace(event.path.string());
        if (!fresh && event.note == EventNote::Closed && fold_close_locked(newest->second)) {
            // No ring on this path: the waiting item rang when it was queued.
            ++counts_.coalesced;
            return true;
        }
        // Not into a change a close followed: a write after a close is how a
        // writer working in slices shows itself.
        if (!fresh && newest->second.kind == event.kind && newest->second.note == event.note &&
            !newest->second.closed_after) {
            ++counts_.coalesced;
            return true;
        }
        // Fills the placeholder of a new path, or points a known path at its later event. The
        // earlier slot keeps waiting: after Created as 7 and Modified as 8, both are queued and
        // this entry says 8.
        newest->second = Newest{next_seq_, event.kind, event.note, event.closed_after};
        items_.push_back(Slot{next_seq_++, BacklogItem(std::move(event)), std::chrono::steady_clock::now()});
        ++events_;
        ++per_folder_[std::move(folder)];
        if (events_ > limit_) shed_locked();
        high_water_ = std::max(high_water_, items_.size());
    }
    // Rung after the lock is released, so the woken side need not wait for it. A failed try_send
    // on a full bell is harmless, as a ring is already pending.
    bell_.try_send(asio::error_code{}, true);
    return true;
}

bool EventBacklog::fold_close_locked(Newest& newest) {
    if (newest.closed_after || newest.note == EventNote::Closed) return true;
    if (newest.kind == protocol::TriggerKind::Deleted) return false;
    // The slots are in the order of their numbers, with gaps where events
    // were taken or dropped.
    auto it = std::lower_bound(items_.begin(), items_.end(), newest.seq,
                               [](const Slot& slot, std::uint64_t seq) { return slot.seq < seq; });
    // The search stops at the first number not below the one sought, so a missing slot would land
    // on a later one.
    if (it == items_.end() || it->seq != newest.seq) return false;
    auto* e = std::get_if<FileEvent>(&it->item);
    if (e == nullptr) return false;
    // Set in both places: the taker gets the slot, while send compares later events with the
    // entry.
    e->closed_after = true;
    newest.closed_after = true;
    return true;
}

// Drops the waiting events of the busiest folders, most first, until at most
// half the limit are left, and queues one rescan per folder dropped. Rare and
// amortised: each call frees at least half the limit.
void EventBacklog::shed_locked() {
    std::vector<std::pair<std::size_t, std::string>> folders;
    folders.reserve(per_folder_.size());
    for (const auto& [folder, n] : per_folder_)
        folders.emplace_back(n, folder);
    std::sort(folders.begin(), folders.end(), [](const auto& a, const auto& b) { return a.first > b.first; });

    std::unordered_set<std::string> chosen;
    std::size_t left = events_;
    for (const auto& [n, folder] : folders) {
        // With a limit of 10 and folders of 6, 3 and 2 events, 11 are waiting; choosing the first
        // leaves 5, which is half, and the loop stops.
        if (left <= limit_ / 2) break;
        chosen.insert(folder);
        left -= n;
    }
    std::size_t dropped = 0;
    std::deque<Slot> kept;
    for (Slot& slot : items_) {
        if (const auto* e = std::get_if<FileEvent>(&slot.item); e && chosen.contains(folder_of(e->path))) {
            // No check of the number is needed: all waiting events of this path share the folder
            // and go together.
            newest_.erase(e->path.string());
            ++dropped;
            continue;
        }
        kept.push_back(std::move(slot));
    }
    items_ = std::move(kept);
    events_ -= dropped;
    counts_.dropped += dropped;
    for (const std::string& folder : chosen) {
        per_folder_.erase(folder);
        rescanning_.insert(folder);
        // Queued at the back under a new number, which keeps the slots sorted for the binary
        // search in fold_close_locked.
        items_.push_back(Slot{next_seq_++, BacklogItem(FolderRescan{folder}), std::chrono::steady_clock::now()});
        ++counts_.rescans;
    }
    log::warn("engine", "too many file events waiting ({}); dropped {} of them and rescanning {} folders instead",
              events_ + dropped, dropped, chosen.size());
}

void EventBacklog::forget_locked(const Slot& slot) {
    if (const auto* e = std::get_if<FileEvent>(&slot.item)) {
        --events_;
        auto newest = newest_.find(e->path.string());
        // Taking an older event must not erase the entry of a later one still waiting: taking 7
        // leaves an entry that says 8.
        if (newest != newest_.end() && newest->second.seq == slot.seq) newest_.erase(newest);
        auto folder = per_folder_.find(folder_of(e->path));
        if (folder != per_folder_.end() && --folder->second == 0) per_folder_.erase(folder);
    } else {
        // From here on the folder's events are queued again, since the listing may already be past
        // a file that changes now.
        rescanning_.erase(std::get<FolderRescan>(slot.item).folder.string());
    }
}

std::optional<BacklogItem> EventBacklog::try_receive() {
    std::lock_guard lock(mu_);
    if (items_.empty()) return std::nullopt;
    Slot slot = std::move(items_.front());
    items_.pop_front();
    // Must run before the item is moved out below, as it reads the path or folder from it.
    forget_locked(slot);
    ++in_hand_;
    in_hand_seqs_.push_back(slot.seq);
    last_taken_sent_ = slot.sent;
    return std::move(slot.item);
}

std::chrono::steady_clock::time_point EventBacklog::last_taken_sent() const {
    std::lock_guard lock(mu_);
    return last_taken_sent_;
}

asio::awaitable<std::optional<BacklogItem>> EventBacklog::receive() {
    while (true) {
        // Looks at the queue before waiting on the bell, because one ring may stand for several
        // items or have been used up by stays_empty_for.
        if (auto item = try_receive()) co_return item;
        {
            std::lock_guard lock(mu_);
            if (closed_ && items_.empty()) co_return std::nullopt;
        }
        asio::error_code ec;
        co_await bell_.async_receive(asio::redirect_error(asio::use_awaitable, ec));
    }
}

void EventBacklog::close() {
    {
        std::lock_guard lock(mu_);
        closed_ = true;
    }
    bell_.try_send(asio::error_code{}, true);
}

std::size_t EventBacklog::size() const {
    std::lock_guard lock(mu_);
    return items_.size();
}

void EventBacklog::finished(std::size_t n) {
    std::lock_guard lock(mu_);
    // Clamped so that too large an `n` cannot wrap the unsigned count.
    in_hand_ -= std::min(n, in_hand_);
    in_hand_seqs_.erase(in_hand_seqs_.begin(),
                        in_hand_seqs_.begin() + static_cast<std::ptrdiff_t>(std::min(n, in_hand_seqs_.size())));
}

EventBacklog::Place EventBacklog::place() const {
    std::lock_guard lock(mu_);
    Place p{next_seq_, next_seq_, counts_.rescans};
    if (!in_hand_seqs_.empty()) p.oldest_unfinished = in_hand_seqs_.front();
    // With 4 and 5 in hand, 7 waiting and 10 next, the oldest unfinished is 4.
    if (!items_.empty()) p.oldest_unfinished = std::min(p.oldest_unfinished, items_.front().seq);
    return p;
}

std::size_t EventBacklog::unfinished() const {
    std::lock_guard lock(mu_);
    return items_.size() + in_hand_;
}

bool EventBacklog::storm_drained() const {
    std::lock_guard lock(mu_);
    return items_.empty() && high_water_ >= kReleaseAbove;
}

asio::awaitable<bool> EventBacklog::stays_empty_for(std::chrono::milliseconds rest) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    // Set once, outside the loop: a leftover ring does not start the rest anew.
    timer.expires_after(rest);
    while (true) {
        {
            std::lock_guard lock(mu_);
            if (!items_.empty() || closed_) co_return false;
        }
        auto [order, bell_ec, rung, timer_ec] =
            co_await asio::experimental::make_parallel_group(bell_.async_receive(asio::experimental::deferred),
                                                             timer.async_wait(asio::experimental::deferred))
                .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
        (void)bell_ec;
        (void)rung;
        (void)timer_ec;
        // Index 1 is the timer finishing first. The queue is checked once more, as an item may
        // have come in just as the time ran out.
        if (order[0] == 1) {
            std::lock_guard lock(mu_);
            co_return items_.empty() && !closed_;
        }
        // A ring left by items already taken: look again.
    }
}

bool EventBacklog::release_if_drained() {
    std::lock_guard lock(mu_);
    if (!items_.empty() || high_water_ < kReleaseAbove) return false;
    high_water_ = 0;
    // Hash tables keep their bucket arrays and a deque its spare blocks.
    std::deque<Slot>().swap(items_);
    // With no items waiting these tables have no entries left, so only memory goes. The numbers of
    // items in hand are not touched.
    decltype(newest_)().swap(newest_);
    decltype(per_folder_)().swap(per_folder_);
    decltype(rescanning_)().swap(rescanning_);
    return true;
}

EventBacklog::Counts EventBacklog::counts() const {
    std::lock_guard lock(mu_);
    return counts_;
}

}  // namespace quarrin::engine
