// What a page that loads late is told of how things stand.
#include "ui/core/standing_events.hpp"

#include <gtest/gtest.h>

namespace quarrin::ui {
namespace {

using Said = StandingEvents::Said;

TEST(StandingEvents, ALatePageHearsTheLastWordOfEachStandingEventInOrder) {
    struct Case {
        const char* name;
        std::vector<Said> said;   // before the page was ready, oldest first
        std::deque<Said> queued;  // what is waiting for the page
        std::vector<Said> told;   // what the page is told before the queue
    };
    const Said down_a{"daemon-down", R"({"kind":"exited","message":"a"})"};
    const Said down_b{"daemon-down", R"({"kind":"exited","message":"b"})"};
    const Said off{"daemon-connection", "false"};
    const Said on{"daemon-connection", "true"};
    const Said run{"daemon-event", R"({"type":"RuleRan"})"};
    const Said outdated{"engine-outdated", R"({"ui":"2","daemon":"1"})"};
    const std::vector<Case> cases = {
        {"nothing said", {}, {}, {}},
        {"the stream is not replayed", {run, run}, {}, {}},
        {"down, said before a reload", {off, down_a}, {}, {off, down_a}},
        {"the last reason only", {off, down_a, down_b}, {}, {off, down_b}},
        {"back since: the newer word comes last", {down_a, off, on}, {}, {down_a, on}},
        {"what waits in the queue is not said twice", {off, down_a, on}, {on}, {down_a}},
        {"an outdated engine", {on, outdated}, {}, {on, outdated}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StandingEvents standing;
        for (const auto& [event, payload] : c.said)
            standing.said(event, payload);
        EXPECT_EQ(standing.for_new_page(c.queued), c.told);
    }
}

}  // namespace
}  // namespace quarrin::ui
