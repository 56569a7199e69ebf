/*
 * Remembers the latest payload of a few fixed events, so that a newly loaded page can be brought
 * up to date.
 */
#include "ui/core/standing_events.hpp"

#include <algorithm>
#include <array>

namespace quarrin::ui {

bool StandingEvents::standing(std::string_view event) {
    static constexpr std::array<std::string_view, 4> kStanding = {"daemon-connection", "daemon-down",
                                                                  "daemon-responding", "engine-outdated"};
    return std::find(kStanding.begin(), kStanding.end(), event) != kStanding.end();
}

void StandingEvents::said(const std::string& event, const std::string& payload) {
    if (!standing(event)) return;
    // Erasing before appending keeps one entry per event and moves a repeated one to the end: A,
    // B, then A again leaves B, A.
    std::erase_if(last_, [&](const Said& s) { return s.first == event; });
    last_.emplace_back(event, payload);
}

std::vector<StandingEvents::Said> StandingEvents::for_new_page(const std::deque<Said>& queued) const {
    std::vector<Said> out;
    for (const Said& s : last_) {
        // Matched by name alone: the queued payload is newer and will arrive anyway.
        const bool coming =
            std::any_of(queued.begin(), queued.end(), [&](const Said& q) { return q.first == s.first; });
        if (!coming) out.push_back(s);
    }
    return out;
}

}  // namespace quarrin::ui
