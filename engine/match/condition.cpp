/*
 * Decides whether one file meets a rule's condition tree, and collects the text its patterns
 * captured on the way. eval_captures turns away a tree that holds an unknown test, then eval_node
 * visits the tree, recursing through All, Any and Not and handing the other tests to the eval_
 * functions. Those work from the facts in FileContext and go to the disk for what it does not
 * hold, such as contents, hashes and image data. One CaptureMap travels down by reference; Any and
 * Not work on copies, so that a branch that does not count leaves nothing in it. capture_into runs
 * a pattern outside any tree, through the same compile and store_groups as a text test.
 */
#include "engine/match/condition.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <memory>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "base/fd.hpp"
#include "base/file_id.hpp"
#include "base/utf8.hpp"
#include "engine/facts/readiness.hpp"
#include "engine/fs/path.hpp"
#include "engine/match/mediagroups.hpp"

namespace quarrin::engine::condition {

namespace fs = std::filesystem;
namespace pc = protocol::condition;

namespace {

// ------------------------------------------------------------------ text

// Removes Unicode white space at both ends.
std::string ascii_lower(std::string_view s) {
    // Only the bytes A to Z change. Every byte of a multi-byte UTF-8 character is 0x80 or above,
    // so such characters pass through whole.
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// Full Unicode lower-casing, independent of any locale.
std::string unicode_lower(std::string_view s) {
    // The result can differ in length from the input: U+0130 takes two bytes and becomes an i with
    // a combining dot, three bytes. Offsets into one are therefore no good in the other.
    auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<std::int32_t>(s.size())));
    u.toLower(icu::Locale::getRoot());
    std::string out;
    u.toUTF8String(out);
    return out;
}

// The last name component of a path as stored bytes; none for the root, an
// empty path or a path ending in "..". "." components and trailing slashes
// are not names.
std::optional<std::string_view> raw_last_name(const fs::path& p) {
    // Each round cuts one part off the front and remembers it if it is a name: "/a/b/./" gives "",
    // "a", "b" and ".", which leaves "b". The view returned points into `p`, so it must not
    // outlive the path.
    std::string_view s = p.native();
    std::optional<std::string_view> last;
    while (!s.empty()) {
        const auto slash = s.find('/');
        const auto part = s.substr(0, slash);
        if (!part.empty() && part != ".") last = part;
        if (slash == std::string_view::npos) break;
        s.remove_prefix(slash + 1);
    }
    // Only the final part is judged, as nothing is resolved here: "a/../b" gives "b", while
    // "a/b/.." gives none.
    if (last == "..") return std::nullopt;
    return last;
}

// The name as text; empty when there is none or it is not valid UTF-8.
std::string name_text(const fs::path& p) {
    const auto raw = raw_last_name(p);
    if (!raw || !base::utf8::is_valid(*raw)) return {};
    return std::string(*raw);
}

// Text after the last dot, lower-cased in ASCII; none without a dot, for a
// name whose only dot leads it, or when the extension is not valid UTF-8.
std::optional<std::string> extension_of(const fs::path& p) {
    const auto raw = raw_last_name(p);
    if (!raw) return std::nullopt;
    // The last dot decides: "a.tar.gz" gives "gz" and ".config.json" gives "json", but ".bashrc"
    // has its only dot at 0 and gives none.
    const auto dot = raw->rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    const auto ext = raw->substr(dot + 1);
    if (!base::utf8::is_valid(ext)) return std::nullopt;
    return ascii_lower(ext);
}

// ----------------------------------------------------------------- regex

std::optional<regex::Regex> compile(std::string_view pattern, CaseMode mode) {
    // Both eval_text and capture_into compile here, so a pattern means the same in either; both
    // take an empty result as no match.
    return regex::Regex::compile(pattern, regex::Dialect::Text, mode);
}

// Writes one capture per group under "name.number" and, for named groups, "name.group" as well:
// with the name "d", a first group called year lands in both "d.1" and "d.year". Counting starts
// at 1, so the whole match is not stored. A group that took no part in the match writes nothing,
// which leaves an older value under that key in place; one that did replaces it. Values go through
// path::safe_segment first, so they may differ from the matched text.
void store_groups(CaptureMap& captures, const regex::Match& match, std::string_view name) {
    const std::string prefix = std::string(name) + ".";
    for (std::uint32_t n = 1; n <= match.group_count(); ++n) {
        if (const auto text = match.group(n)) {
            captures.insert_or_assign(prefix + std::to_string(n), path::safe_segment(*text));
        }
    }
    for (const auto& [group_name, n] : match.named_groups()) {
        if (const auto text = match.group(n)) {
            captures.insert_or_assign(prefix + group_name, path::safe_segment(*text));
        }
    }
}

// ------------------------------------------------------------------ tests

// In use: another process of this user holds the file open, in any mode.
// A file that does not exist is not in use.
bool eval_in_use(const FileContext& ctx) {
    if (!ctx.exists) return false;
    // A file whose identity cannot be had counts as not in use, so the negated test in eval_node
    // holds for it.
    auto id = readiness::file_id(ctx.path);
    if (!id) return false;
    return !readiness::held_open({*id}, readiness::OpenMode::Any).empty();
}

bool eval_node(const protocol::ConditionNode& node, const FileContext& ctx, CaptureMap& captures);

// The plain comparisons fold both sides to lower case themselves when case does not matter; a
// pattern is left as written and the regex engine is given the case mode instead.
bool eval_text(const pc::Text& t, const FileContext& ctx, CaptureMap& captures) {
    std::string haystack;
    if (t.target == protocol::TextTarget::Contents) {
        // A missing file has no contents to match, so the plain result is false and the answer is
        // whatever `negate` makes of it.
        if (!ctx.exists) return t.negate;
        haystack = read_head(ctx.path);
    } else {
        haystack = name_text(ctx.path);
    }
    const CaseMode mode = t.case_sensitive ? CaseMode::Sensitive : CaseMode::Insensitive;

    // Patterns must stay out of the lower-casing below: it would turn \S into \s and \D into \d,
    // which mean the opposite.
    if (t.op != protocol::TextOp::Matches) {
        const std::string hay = t.case_sensitive ? haystack : unicode_lower(haystack);
        const std::string value = t.case_sensitive ? t.value : unicode_lower(t.value);
        bool result = false;
        // With an empty value StartsWith, EndsWith and Contains hold for any text, while Is holds
        // only for empty text, which name_text also gives for a name that is not valid UTF-8.
        switch (t.op) {
            case protocol::TextOp::Is:
                result = hay == value;
                break;
            case protocol::TextOp::StartsWith:
                result = hay.starts_with(value);
                break;
            case protocol::TextOp::EndsWith:
                result = hay.ends_with(value);
                break;
            case protocol::TextOp::Contains:
                result = hay.find(value) != std::string::npos;
                break;
            case protocol::TextOp::Matches:
                break;
        }
        return result != t.negate;
    }

    // A pattern that does not compile ends up as no match, the same as one that finds nothing.
    const auto code = compile(t.value, mode);
    const auto match = code ? code->search(haystack) : std::nullopt;
    const bool matched = match.has_value();
    // A negated test that found a match has failed, so it stores nothing. A name of white space
    // only is treated like no name.
    if (matched && !t.negate && t.capture_as) {
        const auto name = base::utf8::trim_white_space(*t.capture_as);
        // Groups of the match the test found, not of a second search.
        if (!name.empty()) store_groups(captures, *match, name);
    }
    return matched != t.negate;
}

struct Alias {
    std::string_view alias;
    std::string_view group;
};
// The lookup is exact, so aliases are kept in lower case and callers must trim and lower-case
// first. The right-hand names are compared with what mediagroups::group_for_mime returns, except
// "code", which GroupProbe settles itself.
constexpr std::array<Alias, 19> kAliases{{
    {"image", "images"},        {"images", "images"},       {"photos", "images"},  {"pics", "images"},
    {"pictures", "images"},     {"audio", "audio"},         {"music", "audio"},    {"sound", "audio"},
    {"video", "video"},         {"videos", "video"},        {"movies", "video"},   {"archive", "archives"},
    {"archives", "archives"},   {"compressed", "archives"}, {"docs", "documents"}, {"document", "documents"},
    {"documents", "documents"}, {"code", "code"},           {"source", "code"},
}};

std::optional<std::string_view> group_of_alias(std::string_view alias) {
    if (alias.empty()) return std::nullopt;
    for (const auto& a : kAliases) {
        if (a.alias == alias) return a.group;
    }
    return std::nullopt;
}

// Lower case and without the dot, as extension_of returns them. The size must equal the number of
// entries: a larger one would compile and leave empty names at the end, which an empty extension
// would equal.
constexpr std::array<std::string_view, 55> kCodeExtensions{
    "rs",  "ts",  "tsx",  "js",   "jsx",  "mjs", "cjs",    "py",    "go",   "java", "kt",    "kts", "c",   "h",
    "cc",  "cpp", "cxx",  "hpp",  "cs",   "rb",  "php",    "swift", "m",    "mm",   "scala", "clj", "ex",  "exs",
    "erl", "hs",  "ml",   "lua",  "pl",   "r",   "dart",   "sh",    "bash", "zsh",  "ps1",   "bat", "sql", "html",
    "htm", "css", "scss", "sass", "less", "vue", "svelte", "json",  "yaml", "yml",  "toml",  "xml", "ini",
};

// Media-group membership of one file; the magic-byte result is looked up at
// most once per test.
class GroupProbe {
public:
    explicit GroupProbe(const fs::path& p) : path_(p), ext_(extension_of(p)) {}

    bool matches(std::string_view group) {
        // Source code is told by its extension alone; the file's content is not consulted, so a
        // script without an extension is not in this group.
        if (group == "code") {
            return ext_ && std::ranges::find(kCodeExtensions, *ext_) != kCodeExtensions.end();
        }
        if (ext_) {
            // An extension may stand for several types, and one of them in the group is enough.
            for (const auto candidate : meta::mime_types_for_extension(*ext_)) {
                const auto mime = mediagroups::parse_mime(candidate);
                if (!mime) continue;
                if (mediagroups::group_for_mime(*mime) == group) return true;
                // Any text type counts as a document too, whatever group group_for_mime puts it
                // in.
                if (group == "documents" && ascii_lower(mime->type) == "text") return true;
            }
        }
        // Reached also when the extension is known but did not fit, so content can still place a
        // misnamed file. The value is set to an empty string before detection: a failed detection
        // then reads as "looked, found nothing" and is not repeated for the next group.
        if (!magic_) {
            magic_.emplace();
            if (const auto detected = meta::magic_mime(path_)) {
                if (const auto mime = mediagroups::parse_mime(*detected)) {
                    if (const auto g = mediagroups::group_for_mime(*mime)) magic_->assign(*g);
                }
            }
        }
        return !magic_->empty() && *magic_ == group;
    }

private:
    // Held by reference, so the path must outlive the probe; eval_file_type keeps its probe local
    // for one test.
    const fs::path& path_;
    std::optional<std::string> ext_;
    // The group of the detected type; empty when none.
    std::optional<std::string> magic_;
};

// Sorts the entries into extensions and groups, then compares the name first, since a group may
// need the file's content read.
bool eval_file_type(const pc::FileType& t, const FileContext& ctx) {
    std::vector<std::string> extensions;
    std::vector<std::string_view> groups;
    for (const auto& raw : t.any_of) {
        const auto entry = base::utf8::trim_white_space(raw);
        // "{Pics}" becomes the group "images". Braces around a word that is no alias fall through,
        // and the entry is kept as an extension, braces included.
        if (entry.size() > 1 && entry.front() == '{' && entry.back() == '}') {
            if (const auto group =
                    group_of_alias(ascii_lower(base::utf8::trim_white_space(entry.substr(1, entry.size() - 2))))) {
                groups.push_back(*group);
                continue;
            }
        }
        auto ext = entry;
        // Leading dots are optional in an entry: ".tar.gz" and "tar.gz" ask for the same.
        while (!ext.empty() && ext.front() == '.')
            ext.remove_prefix(1);
        if (!ext.empty()) extensions.push_back(ascii_lower(ext));
    }
    // With no usable entry the test fails even when negated; otherwise a negated empty list would
    // match every file.
    if (extensions.empty() && groups.empty()) return false;

    const std::string name = ascii_lower(name_text(ctx.path));
    bool matched = std::ranges::any_of(extensions, [&](const std::string& ext) {
        // Compares the end of the whole name, so extensions with dots work: for "a.tar.gz" and
        // "tar.gz" the sizes are 8 and 6, and the character at 8 - 6 - 1 = 1 is the dot. Unlike
        // extension_of this lets ".gz" match "gz".
        return name.size() > ext.size() && name.ends_with(ext) && name[name.size() - ext.size() - 1] == '.';
    });
    if (!matched && !groups.empty()) {
        GroupProbe probe(ctx.path);
        matched = std::ranges::any_of(groups, [&](std::string_view g) { return probe.matches(g); });
    }
    return matched != t.negate;
}

bool eval_size(const pc::Size& t, const FileContext& ctx) {
    if (!ctx.exists) return false;
    // Both bounds are inclusive, and one that is not set does not limit.
    return (!t.min_bytes || ctx.size >= *t.min_bytes) && (!t.max_bytes || ctx.size <= *t.max_bytes);
}

bool eval_age(const pc::Age& t, const FileContext& ctx) {
    if (!ctx.exists) return false;
    const std::int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    // A modification time in the future gives age 0; the unsigned result would otherwise wrap to a
    // huge age.
    const std::uint64_t age = now > ctx.mtime ? static_cast<std::uint64_t>(now - ctx.mtime) : 0;
    // Both directions include the limit: at now 1000 and mtime 400 the age is 600, and a limit of
    // 600 seconds satisfies either.
    return t.op == protocol::DateOp::OlderThan ? age >= t.seconds : age <= t.seconds;
}

// "%Y-%m-%d": a year of digits, a month and a day of one or two digits, and
// nothing after; none unless it names a real day.
std::optional<std::tuple<std::int64_t, unsigned, unsigned>> parse_date(std::string_view s) {
    // Takes digits off the front of `s`, which it shares with `dash`, so the calls below must run
    // in the order of the text. In "2024-123-01" the month takes "12" and `dash` then meets "3",
    // so the date is refused.
    auto number = [&s](std::size_t max_digits) -> std::optional<std::int64_t> {
        std::size_t n = 0;
        std::int64_t v = 0;
        while (n < s.size() && n < max_digits && s[n] >= '0' && s[n] <= '9') {
            v = v * 10 + (s[n] - '0');
            ++n;
        }
        if (n == 0) return std::nullopt;
        s.remove_prefix(n);
        return v;
    };
    auto dash = [&s] {
        if (s.empty() || s.front() != '-') return false;
        s.remove_prefix(1);
        return true;
    };
    // Nine digits at most keep the value within an int for the cast below.
    const auto y = number(9);
    if (!y || !dash()) return std::nullopt;
    const auto m = number(2);
    if (!m || !dash()) return std::nullopt;
    const auto d = number(2);
    if (!d || !s.empty()) return std::nullopt;
    const std::chrono::year_month_day ymd{std::chrono::year(static_cast<int>(*y)),
                                          std::chrono::month(static_cast<unsigned>(*m)),
                                          std::chrono::day(static_cast<unsigned>(*d))};
    // The year is checked as the number read, because std::chrono::year need not hold more than 16
    // bits and could have changed it. ok() refuses days such as 2024-02-30.
    if (*y > 32767 || !ymd.ok()) return std::nullopt;
    return std::tuple{*y, static_cast<unsigned>(*m), static_cast<unsigned>(*d)};
}

bool eval_date(const pc::Date& t, const FileContext& ctx) {
    if (!ctx.exists) return false;
    const auto wanted = parse_date(base::utf8::trim_white_space(t.date));
    if (!wanted) return false;
    const auto local = meta::local_from_unix(ctx.mtime);
    if (!local) return false;
    // Tuples compare year first, then month, then day, which is calendar order. The time of day is
    // dropped, so a file changed late on the wanted day is On it and not After it.
    const std::tuple file{local->local.year, local->local.month, local->local.day};
    switch (t.op) {
        case protocol::DateBound::After:
            return file > *wanted;
        case protocol::DateBound::Before:
            return file < *wanted;
        case protocol::DateBound::On:
            return file == *wanted;
    }
    return false;
}

// Looks at the folder's direct entries only, and puts the cheap checks before the hash, which
// needs the content.
bool eval_duplicate(const pc::Duplicate& t, const FileContext& ctx) {
    if (!ctx.exists) return false;
    const fs::path folder(t.folder);
    // O_DIRECTORY refuses a FIFO before it could block the open.
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    base::UniqueDir dir(::fdopendir(fd));
    // fdopendir takes over the descriptor only when it succeeds; after a failure it is still ours
    // to close.
    if (!dir) {
        ::close(fd);
        return false;
    }
    const auto own = hash_file(ctx.path);
    // This return also guards the comparison in the loop: two empty results compare equal, so an
    // unreadable entry would pass for a duplicate of an unreadable file.
    if (!own) return false;
    // The file itself, however its path is spelled (another spelling of the
    // folder, a link to it, a hard link), is not its own duplicate.
    struct stat self{};
    const bool have_self = ::stat(ctx.path.c_str(), &self) == 0;

    while (const dirent* ent = ::readdir(dir.get())) {
        const std::string_view name = ent->d_name;
        if (name == "." || name == "..") continue;
        const fs::path entry = folder / name;
        struct stat st{};
        if (::stat(entry.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        // Still recognises the file by its path when the stat above failed and there is no
        // identity to compare.
        if (path::same_components(entry, ctx.path)) continue;
        if (have_self && base::FileId::of(st) == base::FileId::of(self)) continue;
        struct stat own_meta{};
        if (::lstat(entry.c_str(), &own_meta) != 0) continue;
        // Different sizes rule out equal contents, which spares the hash.
        if (static_cast<std::uint64_t>(own_meta.st_size) != ctx.size) continue;
        if (hash_file(entry) == own) return true;
    }
    return false;
}

bool eval_dimensions(const pc::Dimensions& t, const FileContext& ctx) {
    if (!ctx.exists) return false;
    const auto size = meta::image_dimensions(ctx.path);
    if (!size) return false;
    // Each limit is optional and inclusive: an image 1920 wide passes a minimum and a maximum of
    // 1920.
    return (!t.min_w || size->width >= *t.min_w) && (!t.max_w || size->width <= *t.max_w) &&
           (!t.min_h || size->height >= *t.min_h) && (!t.max_h || size->height <= *t.max_h);
}

bool eval_gps(const pc::Gps& t, const FileContext& ctx) {
    // A missing file counts as having no position, so a test for its absence holds.
    const bool has = ctx.exists && meta::has_gps(ctx.path);
    return has == t.present;
}

// Merges the lambdas into one object whose overloads std::visit chooses from by the node's type.
// In eval_node there is no catch-all, so a new node type fails to compile until it gets a case
// there.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};

bool eval_node(const protocol::ConditionNode& node, const FileContext& ctx, CaptureMap& captures) {
    return std::visit(Overloaded{
                          [](const pc::Always&) { return true; },
                          [&](const pc::All& n) {
                              // Children run in order and stop at the first failure. They share
                              // `captures`, so what earlier children stored stays there even when
                              // a later one fails; an empty list holds.
                              return std::ranges::all_of(
                                  n.nodes, [&](const auto& child) { return eval_node(child, ctx, captures); });
                          },
                          [&](const pc::Any& n) {
                              for (const auto& child : n.nodes) {
                                  // Each child starts from the captures as they were on entry. If
                                  // an All below stores a group and then fails, that group goes
                                  // with the copy; only the first child that holds hands its
                                  // captures on, and later ones are not run.
                                  CaptureMap attempt = captures;
                                  if (eval_node(child, ctx, attempt)) {
                                      captures = std::move(attempt);
                                      return true;
                                  }
                              }
                              return false;
                          },
                          [&](const pc::Not& n) {
                              // What was captured below a Not belongs to a match that makes it
                              // fail, so it is never passed up.
                              CaptureMap scratch = captures;
                              return !eval_node(*n.node, ctx, scratch);
                          },
                          [&](const pc::Text& n) { return eval_text(n, ctx, captures); },
                          [&](const pc::FileType& n) { return eval_file_type(n, ctx); },
                          [&](const pc::Size& n) { return eval_size(n, ctx); },
                          [&](const pc::Age& n) { return eval_age(n, ctx); },
                          [&](const pc::Date& n) { return eval_date(n, ctx); },
                          [&](const pc::Duplicate& n) { return eval_duplicate(n, ctx); },
                          [&](const pc::Kind& n) { return ctx.is_dir == n.is_dir; },
                          [&](const pc::Dimensions& n) { return eval_dimensions(n, ctx); },
                          [&](const pc::Gps& n) { return eval_gps(n, ctx); },
                          [&](const pc::InUse& n) { return eval_in_use(ctx) != n.negate; },
                          [](const pc::Unknown&) { return false; },
                      },
                      static_cast<const protocol::ConditionNode::variant&>(node));
}

}  // namespace

// The last case takes every type not named, so a new node type with children needs its own case
// here, or an unknown test below it would go unnoticed.
bool contains_unknown(const protocol::ConditionNode& node) {
    return std::visit(Overloaded{
                          [](const pc::Unknown&) { return true; },
                          [](const pc::All& n) { return std::ranges::any_of(n.nodes, contains_unknown); },
                          [](const pc::Any& n) { return std::ranges::any_of(n.nodes, contains_unknown); },
                          [](const pc::Not& n) { return contains_unknown(*n.node); },
                          [](const auto&) { return false; },
                      },
                      static_cast<const protocol::ConditionNode::variant&>(node));
}

bool eval_captures(const protocol::ConditionNode& node, const FileContext& ctx, CaptureMap& captures) {
    // Checked for the whole tree beforehand, because eval_node answers false for an unknown test
    // and a Not around it would turn that into true.
    if (contains_unknown(node)) return false;
    // On a false result `captures` may already hold groups from a part that matched, so the map is
    // meaningful only when this returns true.
    return eval_node(node, ctx, captures);
}

// Leaves `captures` as it was when the pattern does not compile or finds nothing, and does not
// report which. `name` is used as given, where eval_text trims it and skips an empty one.
void capture_into(CaptureMap& captures, std::string_view haystack, std::string_view pattern, CaseMode mode,
                  std::string_view name) {
    const auto code = compile(pattern, mode);
    if (!code) return;
    const auto match = code->search(haystack);
    if (!match) return;
    store_groups(captures, *match, name);
}

std::string read_head(const fs::path& path) {
    // A contents test sees only this head, so with a longer file EndsWith is about the end of the
    // head and not of the file.
    return base::utf8::lossy(meta::read_head(path, kHeadLimit));
}

std::optional<meta::Sha256> hash_file(const fs::path& path) {
    return meta::sha256_file(path);
}

}  // namespace quarrin::engine::condition
