#include "engine/fs/trust.hpp"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <utility>

namespace quarrin::engine::trust {

namespace {

std::mutex g_mu;
Lookups g_lookups;
// getpwent walks one process-wide cursor: one walk at a time.
std::mutex g_pwent_mu;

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

std::optional<GroupFacts> system_group(gid_t gid) {
    GroupFacts facts;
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
        for (char** m = gr.gr_mem; m != nullptr && *m != nullptr; ++m)
            facts.members.emplace_back(*m);
        break;
    }
    std::lock_guard lock(g_pwent_mu);
    ::setpwent();
    std::vector<char> pbuf(kBuffer);
    for (;;) {
        passwd pw{};
        passwd* found = nullptr;
        const int rc = ::getpwent_r(&pw, pbuf.data(), pbuf.size(), &found);
        if (rc == ERANGE && pbuf.size() < kMaxBuffer) {
            pbuf.resize(pbuf.size() * 2);
            continue;
        }
        if (rc != 0 || found == nullptr) break;
        if (pw.pw_gid == gid) facts.primary_of.push_back(pw.pw_uid);
    }
    ::endpwent();
    return facts;
}

}  // namespace

bool private_group(const Self& self, gid_t gid, const std::optional<GroupFacts>& group) {
    if (!group || gid != self.primary_gid) return false;
    // Every user whose primary group it is must be this one.
    if (std::any_of(group->primary_of.begin(), group->primary_of.end(), [&](uid_t u) { return u != self.uid; }))
        return false;
    // Listed members: none, or this user alone.
    return std::all_of(group->members.begin(), group->members.end(),
                       [&](const std::string& m) { return m == self.name; });
}

bool folder_is_own(const struct stat& st) {
    const uid_t me = ::geteuid();
    if (st.st_uid != me && st.st_uid != 0) return false;
    if ((st.st_mode & S_IWOTH) != 0) return false;
    if ((st.st_mode & S_IWGRP) == 0) return true;
    Lookups lookups;
    {
        std::lock_guard lock(g_mu);
        lookups = g_lookups;
    }
    const std::optional<Self> self = lookups.self ? lookups.self() : system_self();
    if (!self || self->uid != me) return false;
    // Asked only for the user's own group: no walk of every account for any other.
    if (st.st_gid != self->primary_gid) return false;
    return private_group(*self, st.st_gid, lookups.group ? lookups.group(st.st_gid) : system_group(st.st_gid));
}

namespace seam {
void set_lookups(Lookups lookups) {
    std::lock_guard lock(g_mu);
    g_lookups = std::move(lookups);
}
}  // namespace seam

}  // namespace quarrin::engine::trust
