#include "base/accounts.hpp"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <utility>

namespace quarrin::base::accounts {

namespace {

std::mutex g_mu;
Lookups g_lookups;
// getpwent and getgrent walk one process-wide cursor each: one walk at a time.
std::mutex g_ent_mu;

// Buffers for the reentrant account calls.
constexpr std::size_t kBuffer = 16 * 1024;
constexpr std::size_t kMaxBuffer = 1024 * 1024;

std::optional<Self> system_self() {
    const uid_t uid = ::geteuid();
    std::vector<char> buf(kBuffer);
    for (;;) {
        passwd pw{};
        passwd* found = nullptr;
        const int rc = ::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found);
        if (rc == ERANGE && buf.size() < kMaxBuffer) {
            buf.resize(buf.size() * 2);
            continue;
        }
        if (rc != 0 || found == nullptr) return std::nullopt;
        return Self{uid, pw.pw_name, pw.pw_gid};
    }
}

// The group's first line by its number, from every source the system has
// (also those that list nothing).
std::optional<GroupEntry> system_group_by_id(gid_t gid) {
    std::vector<char> buf(kBuffer);
    for (;;) {
        group gr{};
        group* found = nullptr;
        const int rc = ::getgrgid_r(gid, &gr, buf.data(), buf.size(), &found);
        if (rc == ERANGE && buf.size() < kMaxBuffer) {
            buf.resize(buf.size() * 2);
            continue;
        }
        if (rc != 0 || found == nullptr) return std::nullopt;
        GroupEntry e{gr.gr_name != nullptr ? gr.gr_name : "", gr.gr_gid, {}};
        for (char** m = gr.gr_mem; m != nullptr && *m != nullptr; ++m)
            e.members.emplace_back(*m);
        return e;
    }
}

// Every entry of one account database (groups or users) through its
// reentrant walk, each turned into `Out`; none when the walk stopped early.
template <typename Ent, typename Out>
std::optional<std::vector<Out>> walk_database(void (*open)(), int (*next)(Ent*, char*, std::size_t, Ent**),
                                              void (*close)(), Out (*convert)(const Ent&)) {
    std::vector<Out> out;
    std::lock_guard lock(g_ent_mu);
    open();
    std::vector<char> buf(kBuffer);
    bool complete = false;
    for (;;) {
        Ent ent{};
        Ent* found = nullptr;
        const int rc = next(&ent, buf.data(), buf.size(), &found);
        if (rc == ERANGE && buf.size() < kMaxBuffer) {
            buf.resize(buf.size() * 2);
            continue;
        }
        if (rc == ENOENT || (rc == 0 && found == nullptr)) {
            complete = true;
            break;
        }
        if (rc != 0) break;
        out.push_back(convert(ent));
    }
    close();
    if (!complete) return std::nullopt;
    return out;
}

// Every line of every group source that lists its groups: getgrgid gives
// only the first line with a gid, and a later one may list other members.
std::optional<std::vector<GroupEntry>> system_groups() {
    return walk_database<group, GroupEntry>(::setgrent, ::getgrent_r, ::endgrent, [](const group& gr) {
        GroupEntry e{gr.gr_name != nullptr ? gr.gr_name : "", gr.gr_gid, {}};
        for (char** m = gr.gr_mem; m != nullptr && *m != nullptr; ++m)
            e.members.emplace_back(*m);
        return e;
    });
}

std::optional<std::vector<UserEntry>> system_users() {
    return walk_database<passwd, UserEntry>(::setpwent, ::getpwent_r, ::endpwent,
                                            [](const passwd& pw) { return UserEntry{pw.pw_uid, pw.pw_gid}; });
}

// The lookups in effect, taken once per question.
Lookups current_lookups() {
    std::lock_guard lock(g_mu);
    return g_lookups;
}

}  // namespace

Accounts::Accounts() : Accounts(current_lookups()) {}
Accounts::Accounts(Lookups lookups) : lookups_(std::move(lookups)) {}

bool Accounts::private_group(gid_t gid) {
    const std::optional<Self>& me = self();
    if (!me || me->uid != ::geteuid()) return false;
    // Asked only for the user's own group: no walk of every account for any other.
    if (gid != me->primary_gid) return false;
    if (!primary_is_private_) primary_is_private_ = accounts::private_group(*me, gid, facts(gid));
    return *primary_is_private_;
}

const std::optional<Self>& Accounts::self() {
    if (!self_) self_ = lookups_.self ? lookups_.self() : system_self();
    return *self_;
}

std::optional<GroupFacts> Accounts::facts(gid_t gid) {
    if (lookups_.group) return lookups_.group(gid);
    // By its number first: a directory service answers that even where
    // it lists nothing. A number no lookup knows is not the user's.
    auto first = lookups_.group_by_id ? lookups_.group_by_id(gid) : system_group_by_id(gid);
    if (!first || first->gid != gid) return std::nullopt;
    std::vector<GroupEntry> lines{std::move(*first)};
    // Further lines with the number, where the groups can be listed.
    if (auto listed = lookups_.groups ? lookups_.groups() : system_groups()) {
        for (GroupEntry& g : *listed)
            if (g.gid == gid) lines.push_back(std::move(g));
    }
    const auto users = lookups_.users ? lookups_.users() : system_users();
    if (!users) return std::nullopt;
    return facts_of(gid, lines, *users);
}

bool private_group(const Self& self, gid_t gid, const std::optional<GroupFacts>& group) {
    if (!group || gid != self.primary_gid) return false;
    // Every user whose primary group it is must be this one.
    if (std::any_of(group->primary_of.begin(), group->primary_of.end(), [&](uid_t u) { return u != self.uid; }))
        return false;
    // Listed members: none, or this user alone.
    return std::all_of(group->members.begin(), group->members.end(),
                       [&](const std::string& m) { return m == self.name; });
}

std::optional<GroupFacts> facts_of(gid_t gid, const std::vector<GroupEntry>& groups,
                                   const std::vector<UserEntry>& users) {
    bool known = false;
    GroupFacts facts;
    for (const GroupEntry& g : groups) {
        if (g.gid != gid) continue;
        known = true;
        facts.members.insert(facts.members.end(), g.members.begin(), g.members.end());
    }
    if (!known) return std::nullopt;
    for (const UserEntry& u : users) {
        if (u.gid == gid) facts.primary_of.push_back(u.uid);
    }
    return facts;
}

namespace seam {
void set_lookups(Lookups lookups) {
    std::lock_guard lock(g_mu);
    g_lookups = std::move(lookups);
}
}  // namespace seam

}  // namespace quarrin::base::accounts
