#include "engine/formats/link_judge.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <optional>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "base/fd.hpp"
#include "base/os_error.hpp"
#include "engine/fs/path.hpp"

namespace quarrin::engine::archive {

namespace fs = std::filesystem;

namespace texts {

std::string invalid(std::string_view what) {
    return fmt::format("invalid Zip archive: {}", what);
}
std::string unsupported(std::string_view what) {
    return fmt::format("unsupported Zip archive: {}", what);
}
std::string io_error(const fs::path& where, int err) {
    return fmt::format("i/o error: {}: {}", where.string(), base::os_error_text(err));
}

}  // namespace texts

namespace {

using texts::invalid;
using texts::io_error;
using texts::unsupported;

// Splits on '/', dropping empty and "." parts.
std::vector<std::string> split_components(std::string_view s) {
    const auto parts = path::components_of(s).parts;
    return {parts.begin(), parts.end()};
}

}  // namespace

std::vector<std::string> target_steps(std::string_view target) {
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at <= target.size()) {
        std::size_t slash = target.find('/', at);
        if (slash == std::string_view::npos) slash = target.size();
        if (slash > at) out.emplace_back(target.substr(at, slash - at));
        at = slash + 1;
    }
    return out;
}

// The walk of the link judge. Folders are known by the way they were
// reached from the root (so ".." goes back the way the kernel's would), each
// entry of a folder is looked at once, and each link resolved once from the
// folder it stands in: a web of links costs what its links and their targets
// hold, never what following them again and again would.
struct LinkJudge::State {
    // Where a walk (or a link followed) ended.
    enum class End : std::uint8_t {
        Folder,   // a folder beneath the root: `node`
        Other,    // something else beneath it (a file), with nothing after
        Missing,  // the part `at` does not exist, or its folder is no folder
        Out,      // above the root, or an absolute target
        Loop,     // a link met again while it is being followed
        TooMany,  // more than the kernel's links in one name
        Deep,     // links nested past the kernel's limit (then TooMany at the top)
        Failed,   // `err` from the system
        Spent,    // over the budget
    };
    struct Res {
        End end = End::Folder;
        int node = 0;
        int err = 0;
        int cost = 0;        // links followed, as the kernel counts them
        std::size_t at = 0;  // the part that is missing
        // Parts the kernel walks to follow it afresh, links expanded (what
        // anyone who looks at it pays, each time).
        std::uint64_t walked = 0;
    };
    enum class Kind : std::uint8_t { Missing, Folder, Link, Other, Failed };
    struct Name {
        Kind kind = Kind::Missing;
        int child = -1;
        int err = 0;
        std::string target;
        bool following = false;
        std::optional<Res> followed;
    };
    struct Node {
        int parent = -1;
        std::string name;
        dev_t dev = 0;
        ino_t ino = 0;
        base::UniqueFd fd;  // may be closed again; reopened from above
        std::unordered_map<std::string, Name> names;
    };

    // Folders held open at once; the others are reopened from the nearest
    // one held, and must still be the folder they were.
    static constexpr std::size_t kMostOpen = 64;
    // Where counting what following a link costs stops.
    static constexpr std::uint64_t kMostWalked = std::uint64_t{1} << 40;

    std::deque<Node> nodes;
    std::deque<int> open;  // nodes holding an fd, oldest first (not the root)
    std::uint64_t steps = 0;
    std::size_t links = 0;
    bool spent_links = false;
    std::uint64_t followed = 0;  // `walked` of the links judged, together
    std::string target;          // of the link last judged

    explicit State(int root) {
        Node r;
        r.fd = base::UniqueFd(::fcntl(root, F_DUPFD_CLOEXEC, 0));
        struct stat st{};
        if (r.fd && ::fstat(r.fd.get(), &st) == 0) {
            r.dev = st.st_dev;
            r.ino = st.st_ino;
        }
        nodes.push_back(std::move(r));
    }

    fs::path path_of(int n) const {
        std::vector<const std::string*> names;
        for (; n > 0; n = nodes[static_cast<std::size_t>(n)].parent)
            names.push_back(&nodes[static_cast<std::size_t>(n)].name);
        fs::path p;
        for (auto it = names.rbegin(); it != names.rend(); ++it)
            p /= **it;
        return p;
    }

    void keep(int n, base::UniqueFd fd) {
        nodes[static_cast<std::size_t>(n)].fd = std::move(fd);
        open.push_back(n);
        if (open.size() > kMostOpen) {
            nodes[static_cast<std::size_t>(open.front())].fd.reset();
            open.pop_front();
        }
    }

    // The folder of node `n`, open; -1 with errno set when it cannot be
    // reached any more or is another folder now.
    int fd_of(int n) {
        Node& node = nodes[static_cast<std::size_t>(n)];
        if (node.fd) return node.fd.get();
        std::vector<int> chain;
        int a = n;
        for (; !nodes[static_cast<std::size_t>(a)].fd; a = nodes[static_cast<std::size_t>(a)].parent)
            chain.push_back(a);
        base::UniqueFd cur;
        int at = nodes[static_cast<std::size_t>(a)].fd.get();
        for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
            const Node& step = nodes[static_cast<std::size_t>(*it)];
            base::UniqueFd next(::openat(at, step.name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!next) return -1;
            struct stat st{};
            if (::fstat(next.get(), &st) != 0) return -1;
            if (st.st_dev != step.dev || st.st_ino != step.ino) {
                errno = EAGAIN;  // changed while it was judged
                return -1;
            }
            cur = std::move(next);
            at = cur.get();
        }
        keep(n, std::move(cur));
        return node.fd.get();
    }

    // The entry `name` of folder `n`, looked at once.
    Name& lookup(int n, const std::string& name) {
        auto& names = nodes[static_cast<std::size_t>(n)].names;
        if (auto it = names.find(name); it != names.end()) return it->second;
        Name e;
        const int fd = fd_of(n);
        struct stat st{};
        if (fd < 0) {
            e.kind = Kind::Failed;
            e.err = errno;
        } else if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            e.kind = errno == ENOENT ? Kind::Missing : Kind::Failed;
            e.err = errno;
        } else if (S_ISDIR(st.st_mode)) {
            base::UniqueFd child(::openat(fd, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!child) {
                e.kind = Kind::Failed;
                e.err = errno;
            } else {
                Node c;
                c.parent = n;
                c.name = name;
                c.dev = st.st_dev;
                c.ino = st.st_ino;
                nodes.push_back(std::move(c));
                e.kind = Kind::Folder;
                e.child = static_cast<int>(nodes.size() - 1);
                keep(e.child, std::move(child));
            }
        } else if (S_ISLNK(st.st_mode)) {
            std::string target(kMaxLinkTarget, '\0');
            const ssize_t len = ::readlinkat(fd, name.c_str(), target.data(), target.size());
            if (len < 0) {
                e.kind = Kind::Failed;
                e.err = errno;
            } else {
                target.resize(static_cast<std::size_t>(len));
                e.kind = Kind::Link;
                e.target = std::move(target);
                if (++links > kMaxJudgedLinks) spent_links = true;
            }
        } else {
            e.kind = Kind::Other;
        }
        return names.emplace(name, std::move(e)).first->second;
    }

    // The link `name` in folder `n` followed, `depth` links deep.
    Res follow(int n, const std::string& name, int depth) {
        Name& e = lookup(n, name);
        if (e.followed) return *e.followed;
        if (e.following) return {.end = End::Loop};
        if (depth > kMaxLinksPerWalk) return {.end = End::Deep};
        e.following = true;
        Res r;
        if (e.target.starts_with('/')) {
            r.end = End::Out;
        } else if (e.target.empty()) {
            r.end = End::Missing;
        } else {
            r = walk(n, target_steps(e.target), depth);
        }
        // The lookups of the walk may have moved the map's buckets, never
        // its entries: `e` still stands.
        e.following = false;
        if (r.end == End::Spent || (r.end == End::Deep && depth > 1)) return r;
        if (r.end == End::Deep) r = {.end = End::TooMany};
        r.cost = r.cost + 1;
        if (r.cost > kMaxLinksPerWalk && r.end != End::Out && r.end != End::Loop && r.end != End::Failed)
            r = {.end = End::TooMany};
        e.followed = r;
        return r;
    }

    // Walks `parts` from folder `n`, every link followed (the last one too).
    Res walk(int n, const std::vector<std::string>& parts, int depth) {
        int cur = n;
        int cost = 0;
        std::uint64_t walked = 0;
        auto end = [&](End e, std::size_t at = 0) {
            Res r;
            r.end = e;
            r.cost = cost;
            r.at = at;
            r.walked = walked;
            return r;
        };
        for (std::size_t i = 0; i < parts.size(); ++i) {
            if (++steps > kMaxJudgeSteps || spent_links) return {.end = End::Spent};
            ++walked;
            const std::string& part = parts[i];
            const bool last = i + 1 == parts.size();
            // A "." costs the kernel a step like any other part.
            if (part == ".") continue;
            if (part == "..") {
                if (cur == 0) return end(End::Out);
                cur = nodes[static_cast<std::size_t>(cur)].parent;
                continue;
            }
            Name& e = lookup(cur, part);
            if (spent_links) return {.end = End::Spent};
            switch (e.kind) {
                case Kind::Missing:
                    return end(End::Missing, i);
                case Kind::Failed: {
                    Res r = end(End::Failed);
                    r.err = e.err;
                    return r;
                }
                case Kind::Folder:
                    cur = e.child;
                    continue;
                case Kind::Other:
                    return last ? end(End::Other) : end(End::Missing, i + 1);
                case Kind::Link:
                    break;
            }
            Res r = follow(cur, part, depth + 1);
            switch (r.end) {
                case End::Folder:
                case End::Other:
                case End::Missing:
                    cost += r.cost;
                    walked = std::min(walked + r.walked, kMostWalked);
                    if (cost > kMaxLinksPerWalk) return {.end = End::TooMany};
                    if (r.end == End::Missing) return end(End::Missing, i);
                    if (r.end == End::Other) return last ? end(End::Other) : end(End::Missing, i + 1);
                    cur = r.node;
                    continue;
                default:
                    return r;
            }
        }
        Res r = end(End::Folder);
        r.node = cur;
        return r;
    }

    std::string spent() const {
        if (followed > kMaxFollowSteps)
            return unsupported(fmt::format("it has too many links to judge: following them takes more than {} steps",
                                           kMaxFollowSteps));
        if (spent_links)
            return unsupported(fmt::format("it has too many links to judge: more than {}", kMaxJudgedLinks));
        return unsupported(fmt::format("it has too many links to judge: they take more than {} steps", kMaxJudgeSteps));
    }
};

LinkJudge::LinkJudge(int root) : s_(std::make_unique<State>(root)) {}
LinkJudge::~LinkJudge() = default;
std::uint64_t LinkJudge::steps() const {
    return s_->steps;
}
std::size_t LinkJudge::links() const {
    return s_->links;
}
const std::string& LinkJudge::target() const {
    return s_->target;
}

std::expected<LinkVerdict, std::string> LinkJudge::verdict(const fs::path& rel) {
    using End = State::End;
    State& s = *s_;
    if (!s.nodes.front().fd) return std::unexpected(io_error(rel, EBADF));
    // The link's own folders are real ones: the extraction made them so.
    int at = 0;
    for (const auto& part : split_components(rel.parent_path().native())) {
        if (++s.steps > kMaxJudgeSteps) return std::unexpected(s.spent());
        if (part == "..") return std::unexpected(io_error(rel, EINVAL));
        State::Name& e = s.lookup(at, part);
        if (e.kind == State::Kind::Folder) {
            at = e.child;
            continue;
        }
        const int err = e.kind == State::Kind::Link      ? ELOOP
                        : e.kind == State::Kind::Other   ? ENOTDIR
                        : e.kind == State::Kind::Missing ? ENOENT
                                                         : e.err;
        return std::unexpected(io_error(rel, err));
    }
    const std::string leaf = rel.filename().native();
    if (leaf.empty() || leaf == "." || leaf == "..") return std::unexpected(io_error(rel, EINVAL));
    const State::Name& e = s.lookup(at, leaf);
    if (s.spent_links) return std::unexpected(s.spent());
    if (e.kind == State::Kind::Failed) return std::unexpected(io_error(rel, e.err));
    if (e.kind != State::Kind::Link) return LinkVerdict::Inside;  // no link there any more
    const std::string target = e.target;
    s.target = target;
    const State::Res r = s.follow(at, leaf, 1);
    // Links every later look at the tree would pay dearly for are refused
    // as much as links too many to judge.
    s.followed = std::min(s.followed + r.walked, State::kMostWalked);
    if (s.followed > kMaxFollowSteps) return std::unexpected(s.spent());
    switch (r.end) {
        case End::Folder:
        case End::Other:
            return LinkVerdict::Inside;
        case End::Missing: {
            // What comes to stand where the target is missing decides where a
            // ".." after it would lead.
            const auto parts = target_steps(target);
            const bool climbs = std::any_of(parts.begin() + static_cast<std::ptrdiff_t>(std::min(r.at, parts.size())),
                                            parts.end(), [](const std::string& p) { return p == ".."; });
            return climbs ? LinkVerdict::Outside : LinkVerdict::Inside;
        }
        case End::Out:
            return LinkVerdict::Outside;
        case End::Loop:
            return LinkVerdict::Loop;
        case End::TooMany:
        case End::Deep:
            return LinkVerdict::Unjudgeable;
        case End::Failed:
            return std::unexpected(io_error(rel, r.err));
        case End::Spent:
            break;
    }
    return std::unexpected(s.spent());
}

std::expected<void, std::string> judge_links(int root, const std::vector<fs::path>& links, std::uint64_t* steps) {
    LinkJudge judge(root);
    struct Tell {
        const LinkJudge& judge;
        std::uint64_t* steps;
        ~Tell() {
            if (steps) *steps = judge.steps();
        }
    } tell{judge, steps};
    if (links.size() > kMaxJudgedLinks)
        return std::unexpected(
            unsupported(fmt::format("it has too many links to judge: more than {}", kMaxJudgedLinks)));
    for (const fs::path& rel : links) {
        auto v = judge.verdict(rel);
        if (!v) return std::unexpected(v.error());
        if (*v == LinkVerdict::Inside) continue;
        // The target as the judge read it, for the message.
        const std::string& target = judge.target();
        switch (*v) {
            case LinkVerdict::Loop:
                return std::unexpected(invalid(fmt::format("link {} is a loop: {}", rel.string(), target)));
            case LinkVerdict::Unjudgeable:
                return std::unexpected(
                    invalid(fmt::format("link {} cannot be judged: it passes through more than {} links: {}",
                                        rel.string(), kMaxLinksPerWalk, target)));
            default:
                return std::unexpected(invalid(fmt::format(
                    "link {} points outside the destination once every entry is out: {}", rel.string(), target)));
        }
    }
    return {};
}

}  // namespace quarrin::engine::archive
