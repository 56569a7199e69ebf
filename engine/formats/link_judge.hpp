// The link judge: whether links, once an archive is out, stay inside the
// folder it was extracted into, followed as the kernel follows them.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quarrin::engine::archive {

// The words every refusal of an archive starts with, shared by the reader
// and the judge.
namespace texts {
std::string invalid(std::string_view what);
std::string unsupported(std::string_view what);
std::string io_error(const std::filesystem::path& where, int err);
}  // namespace texts

// The longest link target read, and the links the kernel follows while
// resolving one name.
inline constexpr std::size_t kMaxLinkTarget = 4096;
inline constexpr int kMaxLinksPerWalk = 40;

// The parts of a link's target as the kernel walks them, one step each:
// empty parts (repeated slashes) dropped, "." kept.
std::vector<std::string> target_steps(std::string_view target);

// What judging the links of one archive (or of one folder an archive joins)
// may cost: links met, and steps (one per part of a path walked, "." as
// much as any, a link already resolved counting as one). No real archive comes near either; past
// them the archive is refused, so an extraction holds up the next run for a
// fraction of a second at most.
inline constexpr std::size_t kMaxJudgedLinks = 10'000;
inline constexpr std::uint64_t kMaxJudgeSteps = 1'000'000;
// What following each judged link once, afresh, costs the kernel (every
// part walked, "." included, the links on the way expanded): past it an accepted archive would
// make every later look at its tree slow (a settle check of its files, say).
inline constexpr std::uint64_t kMaxFollowSteps = 10'000'000;

enum class LinkVerdict {
    Inside,       // ends beneath the folder, or dangles with no ".." past what is missing
    Outside,      // leads out (or may, once what is missing appears)
    Loop,         // following it never ends
    Unjudgeable,  // passes through more links than the kernel follows in one name
};

// Judges links against a finished tree, never one by one as they are made:
// each link, followed as the kernel follows it beneath `root` (".." never
// above it, absolute targets out, at most 40 links in one name), must end
// beneath `root`. A target that does not exist is judged up to its first
// missing part, and no ".." may come after that. The walk is done by hand
// in-process, each folder entry and each link resolved once and remembered,
// so the cost is in proportion to the tree, whatever web the links make.
class LinkJudge {
public:
    explicit LinkJudge(int root);
    LinkJudge(const LinkJudge&) = delete;
    LinkJudge& operator=(const LinkJudge&) = delete;
    ~LinkJudge();

    // `rel`: a link's path below `root`, its folders real ones. Inside when
    // no link stands there (any more). Fails with an "i/o error: " text, or
    // "unsupported Zip archive: it has too many links to judge: " past the
    // budget.
    std::expected<LinkVerdict, std::string> verdict(const std::filesystem::path& rel);
    std::uint64_t steps() const;
    std::size_t links() const;
    // The target of the link the last verdict was about, as read then.
    const std::string& target() const;

private:
    struct State;
    std::unique_ptr<State> s_;
};

// Every link of `links` (relative to `root`) judged by one LinkJudge. Fails
// on the first that does not stay inside, in the order given: "invalid Zip
// archive: link {} points outside the destination once every entry is out:
// {target}", "… link {} is a loop: {target}", "… link {} cannot be judged:
// it passes through more than 40 links: {target}"; or as LinkJudge fails.
// `steps`, when given, receives the steps the judging took.
std::expected<void, std::string> judge_links(int root, const std::vector<std::filesystem::path>& links,
                                             std::uint64_t* steps = nullptr);

}  // namespace quarrin::engine::archive
