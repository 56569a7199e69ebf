/*
 * Walks folders into one flat list of files, groups the files by the signature of their stem plus
 * extension, and turns groups that dominate some folder into ranked suggestions. The walk fills a
 * shared list and a shared set of visited folders, so one file budget and one duplicate check span
 * all roots of a mine_roots call. Mining then works on indices into that list: token lists and
 * folder texts run parallel to it, and a group stores only the positions of its members. The rule
 * pattern is derived from the same tokens that formed the group, which is why the two steps must
 * agree on how a stem is split.
 */
#include "engine/suggest/insights.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "base/fd.hpp"
#include "base/file_id.hpp"
#include "base/utf8.hpp"
#include "engine/fs/path.hpp"

namespace quarrin::engine::insights {

namespace fs = std::filesystem;

namespace {

// A family needs this many members, and this many in its destination.
constexpr std::size_t kMinGroup = 4;
constexpr std::uint32_t kMinInDest = 4;
// Share of a folder's collected files that must belong to the family for the folder to count as a
// home. It is not the share of the family found there: 5 members among 10 files give 0.5 and pass,
// 5 among 11 do not.
constexpr float kHomeShare = 0.5f;
constexpr float kMinConfidence = 0.6f;
constexpr std::size_t kMaxSamples = 5;

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so a two-byte "é" counts
// once. The result is right only for valid UTF-8, which entry_for ensures for stems.
std::size_t code_points(std::string_view s) {
    return static_cast<std::size_t>(
        std::count_if(s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// Only ASCII digits become Digits, which is what lets is_year compute with c - '0'. Digits of
// other scripts end up in Other and stay literal in the signature.
TokenClass class_of(UChar32 c) {
    if (c >= '0' && c <= '9') return TokenClass::Digits;
    if (u_isUAlphabetic(c)) return TokenClass::Letters;
    return TokenClass::Other;
}

// ------------------------------------------------------------------ roots

// One path component in the order paths sort by: the root first, then ".",
// then "..", then names by their bytes.
struct Component {
    // 0 is the root, 1 a leading ".", 2 ".." and 3 an ordinary name; the numbers themselves give
    // the sort order.
    int kind = 3;
    std::string text;
    // Compares kind first and text second, so the order of the two members matters. Text decides
    // only between two names, since the other kinds leave it empty.
    auto operator<=>(const Component&) const = default;
};

std::vector<Component> components(const fs::path& p) {
    const auto split = path::components_of(p.native());
    std::vector<Component> out;
    out.reserve(split.parts.size() + 1);
    if (split.root) out.push_back({0, {}});
    if (split.leading_cur) out.push_back({1, {}});
    for (const auto part : split.parts) {
        if (part == "..") {
            out.push_back({2, {}});
        } else {
            out.push_back({3, std::string(part)});
        }
    }
    return out;
}

// Compares whole components, so /a/bc does not count as inside /a/b. An empty prefix matches any
// path.
bool starts_with(const std::vector<Component>& p, const std::vector<Component>& prefix) {
    return prefix.size() <= p.size() && std::equal(prefix.begin(), prefix.end(), p.begin());
}

// ------------------------------------------------------------------- walk

using DirHandle = base::UniqueDir;

// Folders already walked, by device and inode: a bind mount or a root given
// twice under different names is walked once.
using Visited = std::set<base::FileId>;

// Takes ownership of `fd`; none when it is a folder already walked or cannot
// be listed.
std::optional<DirHandle> open_listing(int fd, Visited& visited) {
    struct stat st{};
    // The checks run on the open descriptor, so they concern the very folder that will be listed.
    // The insert comes last, so only directories enter the set.
    if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || !visited.insert(base::FileId::of(st)).second) {
        ::close(fd);
        return std::nullopt;
    }
    // On success the stream owns the descriptor and closes it; only on failure must it be closed
    // here.
    DIR* d = ::fdopendir(fd);
    if (!d) {
        ::close(fd);
        return std::nullopt;
    }
    return DirHandle(d);
}

std::optional<FileEntry> entry_for(const fs::path& path, std::string_view name) {
    std::string_view stem = name;
    std::string_view ext;
    // The dot must not be the first character, or the stem would be empty. "a.tar.gz" splits into
    // "a.tar" and "gz", and "a." has an empty extension.
    if (auto dot = name.rfind('.'); dot != std::string_view::npos && dot > 0) {
        stem = name.substr(0, dot);
        ext = name.substr(dot + 1);
    }
    if (!base::utf8::is_valid(stem) || !path.has_parent_path()) return std::nullopt;
    FileEntry e;
    e.path = path;
    e.folder = path.parent_path();
    e.stem = std::string(stem);
    if (base::utf8::is_valid(ext)) {
        e.ext.reserve(ext.size());
        // Lowering only A to Z leaves multi-byte characters intact and does not depend on the
        // locale. "JPG" and "jpg" thus fall into one group.
        for (char c : ext)
            e.ext.push_back((c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c);
    }
    return e;
}

// Depth first in listing order, with an explicit stack so that a deep tree
// cannot exhaust the thread's stack. Symbolic links are never followed below
// the root, so the walk cannot loop through them.
void walk(const fs::path& folder, std::size_t max_files, std::vector<FileEntry>& files, Visited& visited) {
    if (files.size() >= max_files) return;
    // Opened without O_NOFOLLOW, unlike the folders below, so a root that is itself a symbolic
    // link is walked.
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    auto root = open_listing(fd, visited);
    if (!root) return;

    struct Frame {
        DirHandle dir;
        fs::path path;
    };
    // Each frame keeps its directory stream open, so reading a parent resumes where it stopped
    // once the child is popped. One descriptor is held per level of depth.
    std::vector<Frame> stack;
    stack.push_back({std::move(*root), folder});

    while (!stack.empty()) {
        // Ends the whole walk, not just this folder. The limit applies to the shared list, so
        // files from earlier roots count too.
        if (files.size() >= max_files) return;
        DIR* dir = stack.back().dir.get();
        const dirent* item = ::readdir(dir);
        // Null means the end of the listing or a read error; both finish this folder and return to
        // its parent.
        if (!item) {
            stack.pop_back();
            continue;
        }
        std::string_view name = item->d_name;
        if (name == "." || name == "..") continue;
        if (!name.empty() && name.front() == '.' && base::utf8::is_valid(name)) continue;

        unsigned char type = item->d_type;
        // Some file systems do not report the type in the listing. Asking without following links
        // keeps a link from passing as the folder or file it points to.
        if (type == DT_UNKNOWN) {
            struct stat st{};
            if (::fstatat(::dirfd(dir), item->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
            if (S_ISDIR(st.st_mode))
                type = DT_DIR;
            else if (S_ISREG(st.st_mode))
                type = DT_REG;
            else
                continue;
        }
        fs::path path = stack.back().path / fs::path(std::string(name));
        // Links, sockets and devices match neither branch and are passed over.
        if (type == DT_DIR) {
            // O_NOFOLLOW: the entry may have been swapped for a link since it
            // was listed.
            int sub = ::openat(::dirfd(dir), item->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub < 0) continue;
            auto listing = open_listing(sub, visited);
            if (!listing) continue;
            stack.push_back({std::move(*listing), std::move(path)});
        } else if (type == DT_REG) {
            if (auto e = entry_for(path, name)) files.push_back(std::move(*e));
        }
    }
}

// ----------------------------------------------------------------- mining

struct Group {
    std::string signature;
    std::string ext;
    std::vector<std::size_t> members;  // indices into the file list, in walk order
};

// Counts keyed by folder text, remembering first appearance so that ties are
// broken the same way on every run.
struct FolderCounts {
    // Both members hold views, not copies, so the folder texts must outlive the counter and stay
    // in place.
    std::unordered_map<std::string_view, std::size_t> index;
    std::vector<std::pair<std::string_view, std::uint32_t>> counts;

    void add(std::string_view folder) {
        // The slot offered is the current size, which is exactly where emplace_back puts a new
        // folder on the next line.
        auto [it, fresh] = index.try_emplace(folder, counts.size());
        if (fresh) counts.emplace_back(folder, 0);
        ++counts[it->second].second;
    }
    std::uint32_t of(std::string_view folder) const {
        auto it = index.find(folder);
        return it == index.end() ? 0 : counts[it->second].second;
    }
};

// Expects ASCII digits only, as in a Digits token. "2024" is a year; "1899" and "0042" are not.
bool is_year(std::string_view digits) {
    if (digits.size() != 4) return false;
    int v = 0;
    for (char c : digits)
        v = v * 10 + (c - '0');
    return v >= 1900 && v <= 2099;
}

// Needs a group with at least one member. Members share a signature, hence the same number and
// classes of tokens, so indexing another member's tokens by i stays in range. IMG_0012 and
// IMG_0034 with extension jpg give ^IMG_(\d+)\.jpg$.
std::string build_regex(const Group& g, const std::vector<std::vector<Token>>& tokens) {
    const auto& first = tokens[g.members.front()];
    std::string re = "^";
    for (std::size_t i = 0; i < first.size(); ++i) {
        const Token& t = first[i];
        if (t.cls != TokenClass::Digits) {
            re += regex_escape(t.text);
            continue;
        }
        bool constant =
            std::all_of(g.members.begin(), g.members.end(), [&](std::size_t m) { return tokens[m][i].text == t.text; });
        // A number shared by all members is part of the template: scan_300_1 and scan_300_2 give
        // ^scan_300_(\d+). A shared year is still generalised, or the rule would stop matching
        // when the year changes.
        re += (constant && !is_year(t.text)) ? t.text : std::string(R"((\d+))");
    }
    // The extension was lowered in entry_for, so the pattern fits "JPG" only because the rule
    // matches without regard to case.
    if (!g.ext.empty()) re += "\\." + regex_escape(g.ext);
    re += "$";
    return re;
}

protocol::Rule suggested_rule(const std::string& label, const std::string& regex, const std::string& source,
                              const std::string& dest) {
    protocol::Rule r;
    r.id = "";
    r.name = fmt::format("Sort {} files", label);
    r.enabled = true;
    r.watch.folders = {source};
    // The source is often the parent of the destination; a recursive watch would take in the files
    // already sorted there.
    r.watch.recursive = false;
    // A file is filed once it arrives; moving on every change could catch it mid-write.
    r.triggers = {protocol::TriggerKind::Created};
    protocol::condition::Text text;
    text.target = protocol::TextTarget::Name;
    text.op = protocol::TextOp::Matches;
    text.value = regex;
    text.case_sensitive = false;
    text.negate = false;
    text.capture_as = "m";
    r.condition = text;
    protocol::action::Place place;
    place.folder = dest;
    place.conflict = protocol::ConflictPolicy::Rename;
    r.actions = {protocol::ActionSpec(place)};
    r.continue_matching = false;
    r.shadow = false;
    return r;
}

}  // namespace

// ------------------------------------------------------------- interface

std::vector<Token> tokenize(std::string_view stem) {
    std::vector<Token> out;
    const auto* p = reinterpret_cast<const std::uint8_t*>(stem.data());
    const auto n = static_cast<std::int32_t>(stem.size());
    std::int32_t i = 0;
    while (i < n) {
        std::int32_t start = i;
        UChar32 c;
        // Moves i past the whole character and sets c negative on a malformed sequence.
        U8_NEXT(p, i, n, c);
        // Callers pass valid UTF-8; a stray byte counts as "other".
        TokenClass cls = c < 0 ? TokenClass::Other : class_of(c);
        std::string_view piece = stem.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start));
        // Merging into the previous token keeps runs maximal, so neighbours differ in class:
        // "IMG_0012" becomes "IMG", "_", "0012".
        if (!out.empty() && out.back().cls == cls)
            out.back().text += piece;
        else
            out.push_back({cls, std::string(piece)});
    }
    return out;
}

// Digits lose their text and length, so IMG_7 and IMG_0012 both give "L:IMG|S:_|D|". Letters keep
// their case, so img_7 forms another family.
std::string signature(const std::vector<Token>& tokens) {
    std::string s;
    for (const auto& t : tokens) {
        switch (t.cls) {
            case TokenClass::Letters:
                s += "L:" + t.text + "|";
                break;
            case TokenClass::Digits:
                s += "D|";
                break;
            case TokenClass::Other:
                s += "S:" + t.text + "|";
                break;
        }
    }
    return s;
}

// Working byte by byte is correct for UTF-8, because the special characters are ASCII and no byte
// of a multi-byte character is.
std::string regex_escape(std::string_view text) {
    constexpr std::string_view kMeta = "$()*+.?[\\]^{|}";
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (kMeta.find(c) != std::string_view::npos) out += '\\';
        out += c;
    }
    return out;
}

std::vector<fs::path> sanitize_roots(std::vector<fs::path> roots) {
    std::erase_if(roots, [](const fs::path& p) { return p.empty(); });
    std::vector<std::pair<std::vector<Component>, fs::path>> keyed;
    keyed.reserve(roots.size());
    for (auto& r : roots)
        keyed.emplace_back(components(r), std::move(r));
    // Sorting by components puts /a/b directly after /a, where plain byte order would let /a-x
    // come between them. Being stable, the sort keeps the first given of equal roots in front.
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

    std::vector<fs::path> out;
    std::vector<Component> last;
    // Without this flag the empty initial prefix would match the first root and drop it.
    bool have_last = false;
    for (auto& [comps, p] : keyed) {
        // A folder sorts right before everything inside it, so comparing with
        // the last kept root finds duplicates and nested roots alike.
        if (have_last && starts_with(comps, last)) continue;
        out.push_back(p);
        last = comps;
        have_last = true;
    }
    return out;
}

// The visited set lives for one call, so collecting the same folder twice appends its files twice.
void collect(const fs::path& folder, std::size_t max_files, std::vector<FileEntry>& files) {
    Visited visited;
    walk(folder, max_files, files, visited);
}

std::vector<protocol::Suggestion> mine(const std::vector<FileEntry>& files) {
    std::vector<std::string> folder_text;
    folder_text.reserve(files.size());
    for (const auto& f : files)
        folder_text.push_back(f.folder.native());

    // Counts all collected files per folder, whatever their family; this is the denominator of the
    // shares below.
    FolderCounts totals;
    for (const auto& t : folder_text)
        totals.add(t);

    std::vector<std::vector<Token>> tokens;
    tokens.reserve(files.size());
    std::vector<Group> groups;
    std::unordered_map<std::string, std::size_t> group_of;
    for (std::size_t i = 0; i < files.size(); ++i) {
        // Pushed for each file, even one whose group is dropped later, so that tokens[i] belongs
        // to files[i].
        tokens.push_back(tokenize(files[i].stem));
        std::string sig = signature(tokens.back());
        // NUL cannot occur in a file name, so it separates the two keys.
        std::string key = sig + '\0' + files[i].ext;
        auto [it, fresh] = group_of.try_emplace(std::move(key), groups.size());
        if (fresh) groups.push_back({std::move(sig), files[i].ext, {}});
        groups[it->second].members.push_back(i);
    }

    std::vector<protocol::Suggestion> out;
    for (const auto& g : groups) {
        if (g.members.size() < kMinGroup) continue;
        const auto& first = tokens[g.members.front()];
        // Letter runs are part of the signature, so the first member's label holds for the whole
        // group. "a_Report_1" is labelled "Report"; a family such as "x-12" has no label and gets
        // no suggestion.
        auto label_token = std::find_if(first.begin(), first.end(), [](const Token& t) {
            return t.cls == TokenClass::Letters && code_points(t.text) >= 2;
        });
        if (label_token == first.end()) continue;

        FolderCounts here;
        for (auto m : g.members)
            here.add(folder_text[m]);
        auto share_in = [&](std::string_view folder, std::uint32_t count) {
            return static_cast<float>(count) / static_cast<float>(std::max<std::uint32_t>(totals.of(folder), 1));
        };

        std::optional<std::size_t> dest;
        float dest_share = 0;
        // The highest share wins, not the highest count: 5 of 5 files beats 9 of 12. Equal shares
        // go to the larger count, then to the folder met first.
        for (std::size_t i = 0; i < here.counts.size(); ++i) {
            auto [folder, count] = here.counts[i];
            float share = share_in(folder, count);
            if (count < kMinInDest || share < kHomeShare) continue;
            if (!dest || share > dest_share || (share == dest_share && count > here.counts[*dest].second)) {
                dest = i;
                dest_share = share;
            }
        }
        if (!dest) continue;

        std::uint32_t support = 0;
        std::uint32_t miss_count = 0;
        FolderCounts loose;
        for (auto m : g.members) {
            std::string_view folder = folder_text[m];
            // Any home folder counts as support, not just the destination, and the minimum count
            // is not asked here. A member alone in its folder has share 1 and is therefore no
            // stray.
            if (share_in(folder, here.of(folder)) >= kHomeShare) {
                ++support;
            } else {
                ++miss_count;
                loose.add(folder);
            }
        }

        fs::path destination(std::string(here.counts[*dest].first));
        fs::path source;
        if (miss_count > 0) {
            // Picks the folder with the most strays; on a tie max_element returns the first, which
            // is the one met first in the walk.
            auto most = std::max_element(loose.counts.begin(), loose.counts.end(),
                                         [](const auto& a, const auto& b) { return a.second < b.second; });
            source = fs::path(std::string(most->first));
        } else {
            source = destination.has_parent_path() ? destination.parent_path() : destination;
        }

        std::string regex = build_regex(g, tokens);

        // What the card tells is what the suggested rule would do: it watches
        // the source folder only, so the files waiting are the stray ones
        // there, and the examples are those files (the filed ones when none
        // waits), never a mix of both.
        const std::string source_text = source.native();
        std::vector<std::size_t> waiting;
        // Without strays the source is the destination's parent, which may itself be a home of
        // this family. The condition keeps its settled files from being counted as waiting.
        if (miss_count > 0) {
            for (auto m : g.members)
                if (folder_text[m] == source_text) waiting.push_back(m);
        }
        std::vector<std::string> samples;
        // The first five such files, less the names that are not UTF-8.
        auto add_samples = [&](auto&& take) {
            std::size_t seen = 0;
            for (auto m : g.members) {
                if (seen >= kMaxSamples) break;
                if (!take(m)) continue;
                ++seen;
                std::string name = files[m].path.filename().native();
                if (base::utf8::is_valid(name)) samples.push_back(std::move(name));
            }
        };
        if (!waiting.empty()) {
            add_samples([&](std::size_t m) { return folder_text[m] == source_text; });
        } else {
            add_samples([&](std::size_t m) {
                std::string_view folder = folder_text[m];
                return share_in(folder, here.of(folder)) >= kHomeShare;
            });
        }
        // Narrows the count to the source folder: with 3 strays there and 2 elsewhere, 3 is
        // reported.
        miss_count = static_cast<std::uint32_t>(waiting.size());

        // Both parts are at most 1 before weighting, and support stops counting at 10. Share 1
        // with support 4 gives 0.6 + 0.16 = 0.76 and passes; share 0.5 with support 7 gives 0.3 +
        // 0.28 = 0.58 and is dropped.
        float confidence =
            0.6f * dest_share + 0.4f * (static_cast<float>(std::min<std::uint32_t>(support, 10)) / 10.0f);
        if (confidence < kMinConfidence) continue;

        protocol::Suggestion s;
        s.signature = g.signature;
        s.regex = regex;
        s.dest = path::display(destination);
        // Reads s.dest, so it must come after the line that sets it.
        s.rule = suggested_rule(label_token->text, regex, path::display(source), s.dest);
        s.support = support;
        s.miss_count = miss_count;
        s.samples = std::move(samples);
        s.confidence = confidence;
        out.push_back(std::move(s));
    }

    // The signature leaves out the extension, so groups that differ only there can tie completely;
    // the stable sort keeps them in order of first appearance.
    std::stable_sort(out.begin(), out.end(), [](const protocol::Suggestion& a, const protocol::Suggestion& b) {
        if (a.confidence != b.confidence) return a.confidence > b.confidence;
        if (a.support != b.support) return a.support > b.support;
        return a.signature < b.signature;
    });
    return out;
}

// A folder reached through two roots is listed only for the first, so overlapping roots do not
// inflate the counts. Early roots may use up the budget and leave later ones unwalked.
std::vector<protocol::Suggestion> mine_roots(const std::vector<fs::path>& roots, std::size_t max_files) {
    std::vector<FileEntry> files;
    Visited visited;
    for (const auto& root : roots) {
        if (files.size() >= max_files) break;
        walk(root, max_files, files, visited);
    }
    return mine(files);
}

std::vector<protocol::Suggestion> mine_root(const fs::path& root, std::size_t max_files) {
    return mine_roots({root}, max_files);
}

}  // namespace quarrin::engine::insights
