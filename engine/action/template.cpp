/*
 * Fills "{token}" templates with values drawn from one file and its surroundings, and turns the
 * results into destination paths. The expansion loop asks the rule's captures first and then the
 * built-in tokens, which pull their data through a per-expansion cache, so metadata is read only
 * when a token needs it. A token that yields no value stays in the text as written. Most text from
 * outside passes through a cleaning step before it is inserted. The network state is the one
 * answer kept between expansions, in a global cache behind a mutex.
 */
#include "engine/action/template.hpp"

#include <netdb.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "base/fd.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "engine/desktop/clipboard.hpp"
#include "engine/facts/meta.hpp"
#include "engine/fs/fileops.hpp"
#include "engine/fs/path.hpp"
#include "engine/state/config.hpp"

namespace quarrin::engine::action {

namespace {

// Used when QUARRIN_ONLINE_PROBE is unset or not valid UTF-8. It has to be a numeric address,
// since the probe does no name lookup.
constexpr std::string_view kDefaultProbe = "1.1.1.1:53";
constexpr int kProbeTimeoutMs = 800;
constexpr std::size_t kMaxSeqWidth = 32;

// Empty or Unicode white space only.
bool is_blank(std::string_view s) {
    std::int32_t i = 0;
    const auto n = static_cast<std::int32_t>(s.size());
    while (i < n) {
        UChar32 c = 0;
        U8_NEXT(s.data(), i, n, c);
        // U8_NEXT sets c negative on ill-formed UTF-8, so broken bytes count as content and the
        // text is not blank.
        if (c < 0 || !u_isUWhiteSpace(c)) return false;
    }
    return true;
}

// Plain range checks do not depend on the locale, and no byte of a multi-byte UTF-8 character can
// match them.
bool is_ascii_alnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
char ascii_lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
char ascii_upper(char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

// The last plain name of a path, as bytes; none for the root, an empty path
// or a path that ends in "..".
std::optional<std::string> last_name(const fs::path& p) {
    std::optional<std::string> last;
    for (const fs::path& part : p) {
        const std::string& s = part.native();
        // Iterating a path that ends in a slash yields an empty last element. Skipping it and "."
        // makes "/a/b/" and "/a/b/." both give "b".
        if (s.empty() || s == ".") continue;
        last = s;
    }
    if (!last || *last == "/" || *last == "..") return std::nullopt;
    return last;
}

// Stem and extension of a name: the extension is the text after the last
// dot, unless the only dot is the first character.
struct NameParts {
    std::string stem;
    std::optional<std::string> ext;
};
NameParts split_name(const std::string& name) {
    const std::size_t dot = name.rfind('.');
    // A last dot at position 0 is also the only dot, so ".profile" is all stem. "a.tar.gz" splits
    // into "a.tar" and "gz", and "a." has an extension that is present but empty.
    if (dot == std::string::npos || dot == 0) return {name, std::nullopt};
    return {name.substr(0, dot), name.substr(dot + 1)};
}

// A bare "a.txt" has an empty parent path; "." keeps the result usable as a folder.
fs::path parent_or_dot(const fs::path& file) {
    fs::path parent = file.parent_path();
    return parent.empty() ? fs::path(".") : parent;
}

const std::string_view kStrftimeSpecifiers = "aAbBcCdDeFgGhHIjklmMnpPrRsStTuUVwWxXyYzZ%";

// The date formatted by a strftime-style format; none when the format holds
// a specifier that is not known here.
std::optional<std::string> format_date(std::string_view format, const std::tm& tm) {
    for (std::size_t i = 0; i < format.size(); ++i) {
        if (format[i] != '%') continue;
        ++i;
        // One padding flag may stand before the specifier, so "%-d" passes. A width as in "%5d",
        // or a "%" at the very end, makes the whole format invalid.
        if (i < format.size() && (format[i] == '-' || format[i] == '_' || format[i] == '0')) ++i;
        if (i >= format.size() || kStrftimeSpecifiers.find(format[i]) == std::string_view::npos) {
            return std::nullopt;
        }
    }
    // A trailing blank tells an empty result apart from a buffer too small.
    std::string f(format);
    f += ' ';
    std::vector<char> buf(f.size() * 8 + 256);
    for (int attempt = 0; attempt < 6; ++attempt) {
        std::size_t n = std::strftime(buf.data(), buf.size(), f.c_str(), &tm);
        // strftime returns 0 when the buffer is too small, and the added blank rules out 0 for a
        // result that fits. The count includes that blank, so n - 1 drops it again.
        if (n > 0) return std::string(buf.data(), n - 1);
        buf.resize(buf.size() * 4);
    }
    return std::nullopt;
}

// "seq:N" width: trimmed, an optional "+", decimal digits, capped at 32.
std::optional<std::size_t> seq_width(std::string_view text) {
    text = base::trim(text);
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    // The number must fill the whole text: " +4 " gives 4, "4x" gives none. A value too large for
    // 64 bits is an error and gives none, while "100" parses and is then cut to 32.
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return static_cast<std::size_t>(std::min<std::uint64_t>(n, kMaxSeqWidth));
}

// The first number of a TRCK frame ("3/12" -> 3).
std::string track_number(std::string_view trck) {
    std::string_view first = trck.substr(0, trck.find('/'));
    first = base::trim(first);
    if (!first.empty() && first.front() == '+') first.remove_prefix(1);
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(first.data(), first.data() + first.size(), n);
    // Text without a clean leading number gives an empty string, which the "track" token then
    // shows as "unknown". Going through an integer also drops leading zeros: "03/12" becomes "3".
    if (first.empty() || ec != std::errc{} || end != first.data() + first.size()) return {};
    return std::to_string(n);
}

std::optional<std::string> env_text(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !base::utf8::is_valid(v)) return std::nullopt;
    return std::string(v);
}

// The facts of one file, each read at most once per expansion and only when
// a token asks for it.
class Facts {
public:
    // Stem and extension are checked for UTF-8 separately, so a bad one falls back to its default
    // without losing the other.
    explicit Facts(const fs::path& file) : file_(file) {
        if (auto n = last_name(file)) {
            NameParts parts = split_name(*n);
            if (base::utf8::is_valid(parts.stem)) name_ = parts.stem;
            if (parts.ext && base::utf8::is_valid(*parts.ext)) ext_ = *parts.ext;
        }
    }

    const std::string& name() const { return name_; }
    const std::string& ext() const { return ext_; }

    // The EXIF capture time wins. The file's modification time is used when there is none or when
    // it cannot be turned into a local time.
    const meta::LocalDateTime& date() {
        if (!date_) {
            const meta::ExifFields& e = exif();
            std::optional<meta::LocalDateTime> taken;
            if (e.taken) taken = meta::local_from_naive(*e.taken);
            date_ = taken ? *taken : meta::mtime_local(file_);
        }
        return *date_;
    }
    const meta::ExifFields& exif() {
        if (!exif_) exif_ = meta::exif_fields(file_);
        return *exif_;
    }
    const meta::Id3Text& id3() {
        if (!id3_) id3_ = meta::id3_text(file_);
        return *id3_;
    }
    // The clock is read once, so all time tokens of one expansion agree even if a second passes in
    // between.
    const std::optional<meta::LocalDateTime>& now() {
        if (!now_taken_) {
            now_taken_ = true;
            now_ = meta::local_from_unix(static_cast<std::int64_t>(std::time(nullptr)));
        }
        return now_;
    }
    // Not kept, unlike the other facts: each size token asks again.
    std::optional<std::uint64_t> size() const { return action::file_size(file_); }

private:
    // Held by reference, so the path must outlive this object.
    const fs::path& file_;
    std::string name_ = "file";
    std::string ext_;
    std::optional<meta::LocalDateTime> date_;
    std::optional<meta::ExifFields> exif_;
    std::optional<meta::Id3Text> id3_;
    // Needed beside now_, which stays empty when the conversion fails and so cannot tell "failed"
    // from "not tried yet".
    bool now_taken_ = false;
    std::optional<meta::LocalDateTime> now_;
};

std::string year_of(const meta::LocalDateTime& d) {
    return fmt::format("{:04}", d.local.year);
}
std::string two(unsigned v) {
    return fmt::format("{:02}", v);
}

std::string time_text(const std::optional<meta::LocalDateTime>& now) {
    // Keeps the six-digit shape when no local time is available.
    if (!now) return "000000";
    return fmt::format("{:02}{:02}{:02}", now->local.hour, now->local.minute, now->local.second);
}

// None covers both an unknown token and one that has no answer now, such as "seq" without a number
// or a bad date format; expand then leaves the token in the text. Names are compared exactly, so
// "{Name}" or "{ name }" is not a built-in token.
std::optional<std::string> builtin(std::string_view token, const fs::path& file, const ActionEnv& env, Facts& facts) {
    if (token == "seq") {
        if (!env.seq) return std::nullopt;
        return std::to_string(*env.seq);
    }
    if (token.starts_with("seq:")) {
        if (!env.seq) return std::nullopt;
        auto width = seq_width(token.substr(4));
        if (!width) return std::nullopt;
        // Pads with zeros but does not cut: 7 with "seq:3" gives "007", 1234 gives "1234".
        return fmt::format("{:0{}}", *env.seq, *width);
    }
    if (token == "name") return path::safe_segment(facts.name());
    if (token == "ext") {
        const std::string& e = facts.ext();
        // Only an extension that could act as a path part is cleaned; others pass unchanged, so a
        // file without one gives empty text.
        if (e.find('/') != std::string::npos || e.find('\\') != std::string::npos || e == "." || e == "..") {
            return path::safe_segment(e);
        }
        return e;
    }
    if (token == "ext_upper") {
        std::string e = facts.ext();
        for (char& c : e)
            c = ascii_upper(c);
        return e;
    }
    if (token == "name_slug") return slugify(facts.name());
    if (token == "first_letter") return first_letter(facts.name());
    if (token == "path") return path::display(file);
    if (token == "parent") {
        auto parent = last_name(file.parent_path());
        if (!parent || !base::utf8::is_valid(*parent)) return std::string("unknown");
        return path::safe_segment(*parent);
    }
    if (token == "year") return year_of(facts.date());
    if (token == "month") return two(facts.date().local.month);
    if (token == "day") return two(facts.date().local.day);
    if (token == "date") {
        const auto& d = facts.date();
        return fmt::format("{}-{}-{}", year_of(d), two(d.local.month), two(d.local.day));
    }
    if (token == "time") return time_text(facts.now());
    if (token == "datetime") {
        const auto& d = facts.date();
        // The date half belongs to the file, the time half is the clock at expansion.
        return fmt::format("{}-{}-{}_{}", year_of(d), two(d.local.month), two(d.local.day), time_text(facts.now()));
    }
    if (token.starts_with("date:")) {
        std::string_view format = token.substr(5);
        if (format.empty()) return std::nullopt;
        // The result is not cleaned as a path segment, so the slash in "date:%Y/%m" survives and a
        // folder template can build nested folders with it.
        return format_date(format, facts.date().to_tm());
    }
    if (token == "size_kb" || token == "size_mb" || token == "size_human") {
        auto size = facts.size();
        if (!size) return std::nullopt;
        // Whole units, rounded down: 1536 bytes give "1" here, where size_human gives "1.5 KB".
        if (token == "size_kb") return std::to_string(*size / 1024);
        if (token == "size_mb") return std::to_string(*size / 1048576);
        return human_size(*size);
    }
    if (token == "artist") return sanitize_token(facts.id3().artist);
    if (token == "album") return sanitize_token(facts.id3().album);
    if (token == "title") return sanitize_token(facts.id3().title);
    if (token == "genre") return sanitize_token(facts.id3().genre);
    if (token == "track") return sanitize_token(track_number(facts.id3().track));
    if (token == "camera") return sanitize_token(facts.exif().model);
    if (token == "username") return sanitize_token(username());
    if (token == "hostname") return sanitize_token(hostname());
    if (token == "network_state") return network_state();
    if (token == "clipboard_content") return sanitize_token(clipboard_text());
    return std::nullopt;
}

// --- network probe ----------------------------------------------------------

struct AddrInfo {
    addrinfo* list = nullptr;
    AddrInfo() = default;
    AddrInfo(const AddrInfo&) = delete;
    AddrInfo& operator=(const AddrInfo&) = delete;
    ~AddrInfo() {
        if (list) ::freeaddrinfo(list);
    }
};

// "host:port", "[v6]:port" or a bare host (port 53).
std::pair<std::string, std::string> split_address(std::string_view address) {
    address = base::trim(address);
    if (!address.empty() && address.front() == '[') {
        std::size_t close = address.find(']');
        if (close != std::string_view::npos) {
            std::string host(address.substr(1, close - 1));
            std::string_view rest = address.substr(close + 1);
            if (rest.starts_with(':') && rest.size() > 1) return {host, std::string(rest.substr(1))};
            return {host, "53"};
        }
    }
    std::size_t colon = address.rfind(':');
    if (colon == std::string_view::npos || address.find(':') != colon) return {std::string(address), "53"};
    return {std::string(address.substr(0, colon)), std::string(address.substr(colon + 1))};
}

// Tries a TCP connection to the first address found; true only when it is established within the
// time limit.
bool probe(std::string_view address) {
    auto [host, port] = split_address(address);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // Numeric only: a name lookup could wait on DNS far beyond the time limit.
    hints.ai_flags = AI_NUMERICSERV | AI_NUMERICHOST;
    AddrInfo found;
    // With the numeric flags a host name fails here, so a probe address such as "localhost:80"
    // counts as offline.
    if (host.empty() || ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found.list) != 0 || !found.list) {
        return false;
    }
    const addrinfo* ai = found.list;
    base::UniqueFd sock(::socket(ai->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol));
    if (sock.get() < 0) return false;
    if (::connect(sock.get(), ai->ai_addr, ai->ai_addrlen) == 0) return true;
    // A non-blocking connect normally reports EINPROGRESS and finishes later; any other error is
    // final.
    if (errno != EINPROGRESS) return false;

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kProbeTimeoutMs);
    for (;;) {
        // The remaining time is worked out anew on each round, so signals that interrupt poll
        // cannot stretch the limit.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{sock.get(), POLLOUT, 0};
        int rc = ::poll(&p, 1, static_cast<int>(left.count()));
        if (rc < 0 && errno == EINTR) continue;
        if (rc <= 0) return false;
        // A socket also becomes writable when the connection failed. SO_ERROR holds the real
        // outcome, 0 meaning connected.
        int err = 0;
        socklen_t len = sizeof err;
        if (::getsockopt(sock.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) return false;
        return err == 0;
    }
}

struct NetState {
    std::string address;
    std::chrono::steady_clock::time_point at;
    bool online = false;
};

// Guards g_net_cache, which is shared by all threads.
std::mutex g_net_mutex;
std::optional<NetState> g_net_cache;

}  // namespace

// Works in one pass from left to right and does not scan inserted values again, so a file named
// "{path}" cannot trigger a second expansion. "{{name}}" comes out as the literal "{name}".
std::string expand(std::string_view tmpl, const fs::path& file, const ActionEnv& env, CaptureUse use) {
    Facts facts(file);
    const bool have_captures = env.captures && !env.captures->empty();

    auto resolve = [&](std::string_view token) -> std::optional<std::string> {
        if (have_captures) {
            // Captures are looked up first, so one called "name" hides the built-in token. Its
            // value is cleaned only for use as a path component; other uses get the raw text.
            auto it = env.captures->find(std::string(token));
            if (it != env.captures->end()) {
                if (use == CaptureUse::PathComponent) return path::safe_segment(it->second);
                return it->second;
            }
        }
        return builtin(token, file, env, facts);
    };

    std::string out;
    out.reserve(tmpl.size());
    std::size_t i = 0;
    while (i < tmpl.size()) {
        const char c = tmpl[i];
        const bool doubled = i + 1 < tmpl.size() && tmpl[i + 1] == c;
        if (c == '{') {
            if (doubled) {
                out += '{';
                i += 2;
                continue;
            }
            const std::size_t close = tmpl.find('}', i + 1);
            if (close != std::string_view::npos) {
                if (auto value = resolve(tmpl.substr(i + 1, close - i - 1))) {
                    out += *value;
                    i = close + 1;
                    continue;
                }
            }
            // Unterminated or unknown: the brace stays and scanning goes on.
            out += '{';
            // Only the brace is passed over, so a later token still counts: in "{x {name}" the
            // token "x {name" is unknown, but "{name}" is then found on its own.
            ++i;
            continue;
        }
        if (c == '}' && doubled) {
            out += '}';
            i += 2;
            continue;
        }
        out += c;
        ++i;
    }
    return out;
}

bool is_blank_folder(std::string_view expanded) {
    return base::trim(expanded).empty();
}

fs::path anchored_folder(const fs::path& folder, const fs::path& file) {
    if (folder.is_absolute()) return folder;
    if (auto home = config::home_dir()) return *home / folder;
    // Nowhere to anchor it: beside the file rather than in the working folder.
    return parent_or_dot(file) / folder;
}

fs::path resolve_folder(std::string_view expanded, const fs::path& file) {
    // A folder template that expands to nothing means the file's own folder, not the home folder a
    // relative path would be joined to.
    if (is_blank_folder(expanded)) return parent_or_dot(file);
    return anchored_folder(fs::path{std::string(expanded)}, file);
}

fs::path templated_dest(const std::optional<std::string>& folder, const std::optional<std::string>& name,
                        const fs::path& file, const ActionEnv& env) {
    // Without a folder template the file's own folder is used, without a name template its own
    // name. Only the name passes through sanitize_filename; slashes in the folder text are kept
    // because they separate subfolders.
    const fs::path dir = folder ? resolve_folder(expand(*folder, file, env), file) : parent_or_dot(file);
    const std::string leaf = name ? expand(*name, file, env) : path::file_name_of(file);
    return path::lexical_clean(dir / path::sanitize_filename(leaf));
}

std::string sanitize_token(std::string_view text) {
    // A missing tag or field thus gives a readable word instead of an empty path part.
    if (is_blank(text)) return "unknown";
    return path::safe_segment(text);
}

std::string slugify(std::string_view text) {
    std::string out;
    bool separated = false;
    for (char c : text) {
        if (is_ascii_alnum(c)) {
            // The dash is written only when another letter or digit follows, so none leads, trails
            // or doubles: "My File (2)" becomes "my-file-2". Non-ASCII letters separate too, so
            // "Crème" becomes "cr-me".
            if (separated && !out.empty()) out += '-';
            separated = false;
            out += ascii_lower(c);
        } else if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) {
            // Every other character separates (once, at its first byte).
            separated = true;
        }
    }
    return out.empty() ? std::string("untitled") : out;
}

std::string first_letter(std::string_view text) {
    // Skips to the first ASCII letter or digit: "_notes" gives "N", "2024 trip" gives "2", and "#"
    // stands for a name with neither.
    for (char c : text) {
        if (is_ascii_alnum(c)) return std::string(1, ascii_upper(c));
    }
    return "#";
}

std::string human_size(std::uint64_t bytes) {
    if (bytes < 1024) return fmt::format("{} B", bytes);
    static constexpr std::string_view kUnits[] = {"KB", "MB", "GB", "TB"};
    double value = static_cast<double>(bytes) / 1024.0;
    std::size_t unit = 0;
    // Stops at the last unit, so very large sizes stay in TB: 5242880 bytes give "5.0 MB", 2048 TB
    // gives "2048.0 TB".
    while (value >= 1024.0 && unit + 1 < std::size(kUnits)) {
        value /= 1024.0;
        ++unit;
    }
    return fmt::format("{:.1f} {}", value, kUnits[unit]);
}

std::string username() {
    // USERNAME takes precedence over USER. With neither, the empty result becomes "unknown" in the
    // token.
    if (auto v = env_text("USERNAME")) return *v;
    return env_text("USER").value_or("");
}

std::string hostname() {
    if (auto v = env_text("COMPUTERNAME")) return *v;
    return env_text("HOSTNAME").value_or("");
}

std::string network_state() {
    const std::string address = env_text("QUARRIN_ONLINE_PROBE").value_or(std::string(kDefaultProbe));
    // Held during the probe as well, so threads that ask together wait for one result instead of
    // each opening a connection. That wait can last as long as the probe.
    std::lock_guard lock(g_net_mutex);
    const auto now = std::chrono::steady_clock::now();
    // A changed probe address is a new question, not a cached answer.
    if (!g_net_cache || g_net_cache->address != address ||
        std::chrono::duration_cast<std::chrono::seconds>(now - g_net_cache->at).count() > 4) {
        // Offline answers are cached too. The age is cut to whole seconds, so 4.9 seconds still
        // counts as 4 and a new probe starts from 5.
        g_net_cache = NetState{address, now, probe(address)};
    }
    return g_net_cache->online ? "online" : "offline";
}

std::string clipboard_text() {
    auto text = clipboard::get_text();
    // No clipboard text gives an empty string, which the token shows as "unknown".
    return text ? std::move(*text) : std::string();
}

}  // namespace quarrin::engine::action
