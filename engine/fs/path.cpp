#include "engine/fs/path.hpp"

#include <sys/stat.h>

#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "base/utf8.hpp"

namespace quarrin::engine::path {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kNameMax = 255;
constexpr int kMaxRenameNumber = 99999;

// Code points of UTF-8 text, each invalid sequence as U+FFFD.
std::vector<UChar32> decode(std::string_view s) {
    std::vector<UChar32> cps;
    cps.reserve(s.size());
    const auto* p = reinterpret_cast<const uint8_t*>(s.data());
    const auto n = static_cast<int32_t>(s.size());
    int32_t i = 0;
    while (i < n) {
        UChar32 c = 0;
        U8_NEXT(p, i, n, c);
        cps.push_back(c < 0 ? 0xFFFD : c);
    }
    return cps;
}

bool is_replaced_char(UChar32 c) {
    switch (c) {
        case '/':
        case '?':
        case '<':
        case '>':
        case '\\':
        case ':':
        case '*':
        case '|':
        case '"':
            return true;
        default:
            return (c >= 0x00 && c <= 0x1F) || (c >= 0x80 && c <= 0x9F);
    }
}

char ascii_lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// CON, PRN, AUX, NUL, COM0-9, LPT0-9, alone or followed by a dot and anything.
bool is_reserved_name(std::string_view s) {
    std::string_view base = s.substr(0, s.find('.'));
    std::string lower;
    for (char c : base)
        lower += ascii_lower(c);
    if (lower == "con" || lower == "prn" || lower == "aux" || lower == "nul") return true;
    return lower.size() == 4 && (lower.starts_with("com") || lower.starts_with("lpt")) && lower[3] >= '0' &&
           lower[3] <= '9';
}

// Longest prefix of at most `max` bytes that ends on a character boundary.
std::string_view utf8_prefix(std::string_view s, std::size_t max) {
    if (s.size() <= max) return s;
    std::size_t cut = max;
    while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80)
        --cut;
    return s.substr(0, cut);
}

// A name cut to the length limit: the stem gives way so that a short
// extension survives, and a file keeps what says what it is.
std::string cut_keeping_extension(const std::string& name) {
    constexpr std::size_t kLongestKeptExtension = 32;  // with its dot
    const std::size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0 || name.size() - dot > kLongestKeptExtension) {
        return std::string(utf8_prefix(name, kNameMax));
    }
    const std::string_view ext = std::string_view(name).substr(dot);
    return std::string(utf8_prefix(std::string_view(name).substr(0, dot), kNameMax - ext.size())) + std::string(ext);
}

}  // namespace

std::vector<std::string_view> Components::all() const {
    std::vector<std::string_view> out;
    out.reserve(parts.size() + 1);
    if (root) out.emplace_back("/");
    if (leading_cur) out.emplace_back(".");
    out.insert(out.end(), parts.begin(), parts.end());
    return out;
}

Components components_of(std::string_view v) {
    Components c;
    c.root = v.starts_with('/');
    c.leading_cur = !c.root && (v == "." || v.starts_with("./"));
    std::size_t i = 0;
    while (i <= v.size()) {
        std::size_t j = v.find('/', i);
        if (j == std::string_view::npos) j = v.size();
        std::string_view part = v.substr(i, j - i);
        if (!part.empty() && part != ".") c.parts.push_back(part);
        i = j + 1;
    }
    return c;
}

namespace {

// The last plain name of a path, if it ends in one.
std::optional<std::string_view> last_name(const Components& c) {
    if (c.parts.empty() || c.parts.back() == "..") return std::nullopt;
    return c.parts.back();
}

}  // namespace

std::string lossy_utf8(std::string_view bytes) {
    return base::utf8::lossy(bytes);
}

std::string display(const fs::path& p) {
    return lossy_utf8(p.native());
}

std::string sanitize_filename(std::string_view text) {
    std::vector<UChar32> cps = decode(text);

    // Leading and trailing Unicode white space.
    std::size_t begin = 0;
    std::size_t end = cps.size();
    while (begin < end && u_isUWhiteSpace(cps[begin]))
        ++begin;
    while (end > begin && u_isUWhiteSpace(cps[end - 1]))
        --end;

    // Characters that are illegal in names somewhere, and control characters.
    std::string s;
    s.reserve(text.size());
    for (std::size_t i = begin; i < end; ++i) {
        UChar32 c = cps[i];
        base::utf8::append(s, static_cast<char32_t>(is_replaced_char(c) ? UChar32{'_'} : c));
    }

    // assign(1, c), not = "c": g++ 12 warns of an overlapping copy
    // (-Wrestrict) for a one-letter literal assigned in the Release build.
    if (!s.empty() && s.find_first_not_of('.') == std::string::npos) s.assign(1, '_');
    if (is_reserved_name(s)) s.assign(1, '_');

    std::size_t keep = s.find_last_not_of(". ");
    if (keep == std::string::npos) {
        if (!s.empty()) s = "_";
    } else if (keep + 1 < s.size()) {
        s.resize(keep + 1);
        s += '_';
    }

    if (s.size() > kNameMax) s = cut_keeping_extension(s);
    if (s.empty()) s = "file";
    return s;
}

bool is_plain_name(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

std::string safe_segment(std::string_view text) {
    std::string s = sanitize_filename(text);
    // The sanitiser already yields one plain name; this guards its contract.
    if (!is_plain_name(s)) return "unknown";
    return s;
}

fs::path lexical_clean(const fs::path& p) {
    Components in = components_of(p.native());
    std::vector<std::string_view> out;
    for (std::string_view part : in.parts) {
        if (part == "..") {
            if (!out.empty() && out.back() != "..") {
                out.pop_back();
            } else if (!in.root) {
                out.push_back(part);
            }
            // Nothing goes above the root.
        } else {
            out.push_back(part);
        }
    }
    std::string s = in.root ? "/" : "";
    for (std::size_t i = 0; i < out.size(); ++i) {
        if (i) s += '/';
        s += out[i];
    }
    if (s.empty()) s.assign(1, '.');  // not = ".": g++ 12's false -Wrestrict
    return fs::path(s);
}

bool is_taken(const fs::path& p) {
    struct stat st{};
    return ::lstat(p.c_str(), &st) == 0;
}

std::optional<fs::path> next_free_name(const fs::path& dest) {
    Components c = components_of(dest.native());
    std::optional<std::string_view> name = last_name(c);

    fs::path parent = dest.parent_path();
    if (parent.empty()) parent = ".";

    std::string stem = "file";
    std::optional<std::string> ext;
    if (name) {
        std::string_view n = *name;
        std::size_t dot = n.rfind('.');
        std::string_view raw_stem = n;
        if (dot != std::string_view::npos && dot != 0) {
            raw_stem = n.substr(0, dot);
            std::string_view raw_ext = n.substr(dot + 1);
            if (base::utf8::is_valid(raw_ext)) ext = std::string(raw_ext);
        }
        if (base::utf8::is_valid(raw_stem)) stem = std::string(raw_stem);
    }
    // An extension longer than any usable name cannot be kept.
    if (ext && ext->size() > kNameMax - 16) ext.reset();

    for (int n = 1; n <= kMaxRenameNumber; ++n) {
        std::string suffix = ext ? fmt::format(" ({}).{}", n, *ext) : fmt::format(" ({})", n);
        // Shorten the stem so the candidate still fits in one name.
        std::string_view s = stem;
        if (s.size() + suffix.size() > kNameMax) s = utf8_prefix(s, kNameMax - suffix.size());
        fs::path candidate = parent / fmt::format("{}{}", s, suffix);
        if (!is_taken(candidate)) return candidate;
    }
    return std::nullopt;
}

std::optional<Resolution> resolve_conflict(const fs::path& dest, protocol::ConflictPolicy policy) {
    using protocol::ConflictPolicy;
    if (!is_taken(dest)) return Resolution{dest, false};
    switch (policy) {
        case ConflictPolicy::Overwrite:
            return Resolution{dest, true};
        case ConflictPolicy::Skip:
            return std::nullopt;
        case ConflictPolicy::Rename:
            break;
    }
    // Every number taken: behave like skip rather than hand out a taken path.
    if (auto free = next_free_name(dest)) return Resolution{*free, false};
    return std::nullopt;
}

std::string file_name_of(const fs::path& p) {
    Components c = components_of(p.native());
    if (auto name = last_name(c)) return lossy_utf8(*name);
    return "file";
}

bool same_components(const fs::path& a, const fs::path& b) {
    return components_of(a.native()) == components_of(b.native());
}

void remove_path(const fs::path& p) {
    std::error_code ec;
    fs::remove_all(p, ec);
}

bool comp_eq(std::string_view a, std::string_view b) {
    return lossy_utf8(a) == lossy_utf8(b);
}

bool folder_matches(const fs::path& folder, const fs::path& p, WatchMode mode) {
    const auto f = components_of(folder.native()).all();
    auto pc = components_of(p.native()).all();
    if (mode == WatchMode::Recursive) {
        if (pc.size() < f.size()) return false;
        for (std::size_t i = 0; i < f.size(); ++i) {
            if (!comp_eq(f[i], pc[i])) return false;
        }
        return true;
    }
    // The parent: everything but the last component; the root alone has none.
    if (pc.empty() || (pc.size() == 1 && pc[0] == "/")) return false;
    pc.pop_back();
    if (pc.empty() && !f.empty()) return false;
    if (pc.size() != f.size()) return false;
    for (std::size_t i = 0; i < f.size(); ++i) {
        if (!comp_eq(f[i], pc[i])) return false;
    }
    return true;
}

}  // namespace quarrin::engine::path
