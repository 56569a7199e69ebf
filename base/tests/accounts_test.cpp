// The user's own private group, as the window's AppImage check asks it.
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/accounts.hpp"

namespace quarrin::base::accounts {
namespace {

// The account lookups are replaced by lambdas, so the outcome does not depend on the users and
// groups of the machine running the test.
TEST(Accounts, ThePrivateGroupIsThePrimaryGroupHeldByTheUserAlone) {
    const uid_t me = ::geteuid();
    struct Case {
        const char* name;
        std::vector<std::string> members;
        std::vector<uid_t> primary_of;
        std::optional<gid_t> want;
    } cases[] = {
        {"no one else", {}, {me}, 1000},
        {"the user listed as its member", {"u"}, {me}, 1000},
        {"another member", {"u", "v"}, {me}, std::nullopt},
        {"another account's primary group too", {}, {me, me + 1}, std::nullopt},
        {"a group no source knows", {}, {}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Lookups lookups;
        // The user is named "u" with primary group 1000, so a member "u" is the user and "v" is
        // someone else.
        lookups.self = [&] { return std::optional<Self>(Self{me, "u", 1000}); };
        lookups.group = [&](gid_t gid) -> std::optional<GroupFacts> {
            // Both lists empty stands for a group that cannot be found, unlike the first case,
            // where the user still has it as primary group.
            if (gid != 1000 || (c.members.empty() && c.primary_of.empty())) return std::nullopt;
            return GroupFacts{c.members, c.primary_of};
        };
        Accounts accounts(lookups);
        // Only whether want is set matters here, not its number.
        EXPECT_EQ(accounts.private_group(1000), c.want.has_value());
        EXPECT_FALSE(accounts.private_group(1001));  // not the user's primary group
    }
}

}  // namespace
}  // namespace quarrin::base::accounts
