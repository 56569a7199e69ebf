// The Notify action: the event it sends and its record.
#include "engine/action/notify.hpp"

#include <vector>

#include <gtest/gtest.h>

namespace {

namespace qa = quarrin::engine::action;
namespace proto = quarrin::protocol;
using proto::ConflictPolicy;

TEST(NotifyAction, PlansTheExpandedBodyAndSendsTitleAndBody) {
    const std::filesystem::path file = "/nonexistent/inbox/report.pdf";
    // The key is the whole text between the braces, so {who.1} in the title becomes Alice, while
    // {name} gives the file's name without its extension: report.pdf becomes report.
    quarrin::engine::CaptureMap captures{{"who.1", "Alice"}};
    std::vector<proto::Event> sent;
    quarrin::engine::EventSender sender = [&](proto::Event e) { sent.push_back(std::move(e)); };
    qa::ActionEnv env;
    // The environment holds plain pointers, so the captures and the sender must outlive both calls
    // below.
    env.captures = &captures;
    env.events = &sender;

    qa::Notify action("{who.1} filed it", "{name} arrived");
    EXPECT_EQ(action.kind(), "Notify");
    auto planned = action.plan(file, ConflictPolicy::Rename, env);
    ASSERT_TRUE(planned);
    // The step's text shows only the expanded body, not the title, and the file's path stands as
    // both source and destination.
    EXPECT_EQ(*planned,
              (proto::PlanStep{file.string(), "Notify", "notify: report arrived", file.string(), std::nullopt, false}));
    EXPECT_TRUE(sent.empty()) << "planning sent an event";

    auto done = action.execute(file, ConflictPolicy::Rename, env);
    ASSERT_TRUE(done);
    // Nothing was moved, so the record has no destination and no undo, and the resulting path is
    // the one passed in.
    EXPECT_EQ(done->record, (proto::ActionRecord{"Notify", file.string(), std::nullopt, proto::undo::None{}}));
    EXPECT_EQ(done->path, file);
    // Stops the test here if nothing was sent, as sent[0] is read next.
    ASSERT_EQ(sent.size(), 1u);
    const auto* notify = std::get_if<proto::event::Notify>(&sent[0]);
    ASSERT_NE(notify, nullptr);
    EXPECT_EQ(*notify, (proto::event::Notify{"Alice filed it", "report arrived"}));
}

TEST(NotifyAction, WithoutAnyoneListeningItStillSucceeds) {
    const std::filesystem::path file = "/nonexistent/a.txt";
    quarrin::engine::EventSender empty;
    // Nobody listening takes two forms, a null pointer and a pointer to a sender with nothing in
    // it, and execute must check for both. The casts give the list's elements one type, which the
    // loop needs to deduce it.
    for (const quarrin::engine::EventSender* sender : {static_cast<const quarrin::engine::EventSender*>(nullptr),
                                                       static_cast<const quarrin::engine::EventSender*>(&empty)}) {
        qa::ActionEnv env;
        env.events = sender;
        auto done = qa::Notify("t", "b").execute(file, ConflictPolicy::Rename, env);
        ASSERT_TRUE(done);
        EXPECT_EQ(done->record, (proto::ActionRecord{"Notify", file.string(), std::nullopt, proto::undo::None{}}));
    }
}

}  // namespace
