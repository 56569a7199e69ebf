// The events that say how things stand (the engine's connection, why it is
// down, an engine older than the window), as opposed to the stream of
// what happened. A page that loads after one was said (a reload, or a page
// slow to start on a busy machine) is told the last word of each, or it
// would show the engine as it stood before, for as long as nothing changes.
#pragma once

#include <deque>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quarrin::ui {

class StandingEvents {
public:
    using Said = std::pair<std::string, std::string>;  // event, payload (JSON)

    static bool standing(std::string_view event);

    // Notes an event as said; only the standing ones are kept, the last of
    // each.
    void said(const std::string& event, const std::string& payload);
    // What a page that has just become ready is told before `queued` (what
    // was said while it loaded, delivered after): the last word of each
    // standing event not in `queued`, in the order they were said.
    std::vector<Said> for_new_page(const std::deque<Said>& queued) const;

private:
    std::vector<Said> last_;  // oldest first
};

}  // namespace quarrin::ui
