/*
 * Decides from a manifest's text whether a newer version is on offer, and does the string work
 * around that decision: version parsing and ordering, endpoint templates, package file names, the
 * machine's architecture name and the address policy. read_manifest parses the offered and the
 * running version with parse_version, compares them through operator<=> and only then picks the
 * address and signature for the platform. Nothing here fetches a package or checks a signature;
 * the caller passes the returned address to allowed_address itself. The functions share no state,
 * and those that can refuse their input return the reason as text.
 */
#include "ui/core/update_manifest.hpp"

#include <sys/utsname.h>

#include <arpa/inet.h>
#include <charconv>

#include <glib.h>

#include "protocol/json/json.hpp"

namespace quarrin::ui::update {

namespace {

// False for empty text, so a missing part such as the middle of "1..2" fails in number() too.
bool all_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

std::optional<unsigned long long> number(std::string_view s) {
    // No leading zeros, as semantic versions say.
    if (!all_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
    // from_chars reports overflow instead of wrapping, so a part too large for the type gives
    // nullopt rather than a small, wrong version.
    unsigned long long v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

// Empty pieces are kept: "1..2" gives "1", "" and "2", and empty text gives one empty piece.
// parse_version relies on this to refuse doubled or trailing separators. The pieces are views into
// `s` and must not outlive its text.
std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    for (;;) {
        auto at = s.find(sep, start);
        out.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
        if (at == std::string_view::npos) return out;
        start = at + 1;
    }
}

void replace_all(std::string& s, std::string_view what, std::string_view with) {
    // The search resumes behind the inserted text, so a value that contains `what` is not expanded
    // again and the loop ends.
    for (std::size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + with.size()))
        s.replace(at, what.size(), with);
}

// A field of another type counts as missing. The pointer refers into `obj`, so it is good only
// while the parsed tree lives.
const std::string* string_field(const json::Value& obj, const char* key) {
    const json::Value* v = obj.find(key);
    return v && v->is_string() ? &v->as_string() : nullptr;
}

}  // namespace

std::strong_ordering operator<=>(const Version& a, const Version& b) {
    if (auto c = a.major <=> b.major; c != 0) return c;
    if (auto c = a.minor <=> b.minor; c != 0) return c;
    if (auto c = a.patch <=> b.patch; c != 0) return c;
    // A pre-release sorts before its release.
    if (a.pre.empty() && b.pre.empty()) return std::strong_ordering::equal;
    if (a.pre.empty()) return std::strong_ordering::greater;
    if (b.pre.empty()) return std::strong_ordering::less;
    // The first differing identifier decides; "beta.2" against "beta.10" is settled at the second
    // one.
    for (std::size_t i = 0; i < a.pre.size() && i < b.pre.size(); ++i) {
        const bool an = all_digits(a.pre[i]), bn = all_digits(b.pre[i]);
        if (an && bn) {
            // With no leading zeros, more digits means a larger number: "9" sorts before "10",
            // which a text comparison would reverse. Nothing is converted, so identifiers of any
            // length compare without overflow. This depends on parse_version refusing leading
            // zeros.
            if (a.pre[i].size() != b.pre[i].size()) return a.pre[i].size() <=> b.pre[i].size();
            if (auto c = a.pre[i].compare(b.pre[i]) <=> 0; c != 0) return c;
        } else if (an != bn) {
            // A numeric identifier sorts before one with letters or hyphens: 1.0.0-1 comes before
            // 1.0.0-alpha.
            return an ? std::strong_ordering::less : std::strong_ordering::greater;
        } else if (auto c = a.pre[i].compare(b.pre[i]) <=> 0; c != 0) {
            return c;
        }
    }
    // With all shared identifiers equal, the longer list is the later version: alpha comes before
    // alpha.1.
    return a.pre.size() <=> b.pre.size();
}

std::expected<Version, std::string> parse_version(std::string_view text) {
    const std::string bad = "invalid version \"" + std::string(text) + "\"";
    std::string_view s = text;
    if (!s.empty() && (s[0] == 'v' || s[0] == 'V')) s.remove_prefix(1);
    // Build metadata is cut off before the hyphen is looked for, because it may hold hyphens
    // itself: "1.2.3+a-b" has no pre-release.
    if (auto plus = s.find('+'); plus != std::string_view::npos) {
        for (auto id : split(s.substr(plus + 1), '.'))
            if (id.empty()) return std::unexpected(bad);
        s = s.substr(0, plus);
    }
    std::string_view pre;
    // Only the first hyphen separates; later ones belong to the identifiers, so "1.2.3-rc-1" gives
    // the single identifier "rc-1".
    if (auto dash = s.find('-'); dash != std::string_view::npos) {
        pre = s.substr(dash + 1);
        s = s.substr(0, dash);
        if (pre.empty()) return std::unexpected(bad);
    }
    auto parts = split(s, '.');
    if (parts.size() != 3) return std::unexpected(bad);
    Version v;
    auto ma = number(parts[0]), mi = number(parts[1]), pa = number(parts[2]);
    if (!ma || !mi || !pa) return std::unexpected(bad);
    v.major = *ma;
    v.minor = *mi;
    v.patch = *pa;
    if (!pre.empty()) {
        for (auto id : split(pre, '.')) {
            if (id.empty()) return std::unexpected(bad);
            for (char c : id)
                if (!g_ascii_isalnum(c) && c != '-') return std::unexpected(bad);
            // The ordering compares numeric identifiers by length first, so "01" must not get
            // through.
            if (all_digits(id) && id.size() > 1 && id[0] == '0') return std::unexpected(bad);
            v.pre.emplace_back(id);
        }
    }
    return v;
}

std::expected<std::optional<Offer>, std::string> read_manifest(std::string_view text, std::string_view platform_key,
                                                               std::string_view current) {
    auto tree = json::parse_tree(text);
    if (!tree) return std::unexpected("update manifest is not valid JSON: " + tree.error().to_string());
    if (!tree->is_object()) return std::unexpected(std::string("update manifest is not a JSON object"));
    const std::string* version = string_field(*tree, "version");
    if (!version) return std::unexpected(std::string("update manifest has no version"));
    auto offered = parse_version(*version);
    if (!offered) return std::unexpected("update manifest: " + offered.error());
    auto running = parse_version(current);
    if (!running) return std::unexpected("running program: " + running.error());
    // An equal or older version is a success with an empty optional. Returning before the platform
    // lookup means an up-to-date program sees no error when the manifest lacks its platform.
    if (!(*offered > *running)) return std::optional<Offer>{};

    // Without a "platforms" table the top level is itself the entry. Version, notes and date are
    // read from the top level in both layouts.
    const json::Value* entry = &*tree;
    if (const json::Value* platforms = tree->find("platforms")) {
        entry = platforms->find(std::string(platform_key));
        if (!entry || !entry->is_object())
            return std::unexpected("update manifest offers nothing for " + std::string(platform_key));
    }
    const std::string* url = string_field(*entry, "url");
    const std::string* signature = string_field(*entry, "signature");
    if (!url || url->empty()) return std::unexpected(std::string("update manifest has no package address"));
    if (!signature || signature->empty()) return std::unexpected(std::string("update manifest has no signature"));
    // The strings are copied, since the parsed tree ends with this function.
    Offer offer;
    offer.version = *version;
    if (const std::string* notes = string_field(*tree, "notes")) offer.notes = *notes;
    if (const std::string* date = string_field(*tree, "pub_date")) offer.date = *date;
    offer.url = *url;
    offer.signature = *signature;
    offer.raw_json = std::string(text);
    return std::optional<Offer>(std::move(offer));
}

std::string package_file_name(std::string_view url) {
    const std::string u(url);
    // The path stays percent-encoded here, so an escaped slash is not mistaken for a separator
    // when the last segment is cut out. The query is not part of the path.
    GUri* parsed = g_uri_parse(u.c_str(), G_URI_FLAGS_ENCODED, nullptr);
    if (!parsed) return {};
    std::string path = g_uri_get_path(parsed) ? g_uri_get_path(parsed) : "";
    g_uri_unref(parsed);
    // If there is no slash, rfind gives npos and adding 1 wraps to 0, which keeps the whole path.
    std::string last = path.substr(path.rfind('/') + 1);
    // Decoding fails if an escape yields a slash, and the result is then "". "My%20App.AppImage"
    // becomes "My App.AppImage".
    char* decoded = g_uri_unescape_string(last.c_str(), "/");
    if (!decoded) return {};
    std::string out = decoded;
    g_free(decoded);
    return out;
}

std::string expand_endpoint(std::string_view endpoint, std::string_view target, std::string_view arch,
                            std::string_view current) {
    std::string out(endpoint);
    replace_all(out, "{{target}}", target);
    replace_all(out, "{{arch}}", arch);
    replace_all(out, "{{current_version}}", current);
    return out;
}

// Different names for one processor are folded together, because the result becomes part of the
// manifest's platform key and is compared with the signed "arch:" field.
std::string machine_arch() {
    struct utsname u{};
    if (::uname(&u) != 0) return "unknown";
    std::string m = u.machine;
    if (m == "amd64") return "x86_64";
    if (m == "arm64") return "aarch64";
    // Covers i386 to i686, which all become "i686".
    if (m.size() == 4 && m[0] == 'i' && m.ends_with("86")) return "i686";
    if (m.starts_with("armv7")) return "armv7";
    return m;
}

std::expected<void, std::string> allowed_address(std::string_view url, PlainHttp plain) {
    const std::string u(url);
    GUri* parsed = g_uri_parse(u.c_str(), G_URI_FLAGS_NONE, nullptr);
    if (!parsed) return std::unexpected("not a valid address: " + u);
    // Copied before the unref, as GLib's strings belong to the parsed address.
    std::string scheme = g_uri_get_scheme(parsed) ? g_uri_get_scheme(parsed) : "";
    std::string host = g_uri_get_host(parsed) ? g_uri_get_host(parsed) : "";
    g_uri_unref(parsed);
    for (auto& c : scheme)
        c = static_cast<char>(g_ascii_tolower(c));
    if (host.empty()) return std::unexpected("not a valid address: " + u);
    if (scheme == "https") return {};
    if (scheme == "http" && plain == PlainHttp::LoopbackOnly) {
        in_addr v4{};
        in6_addr v6{};
        bool loopback = g_ascii_strcasecmp(host.c_str(), "localhost") == 0 ||
                        (inet_pton(AF_INET, host.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127) ||
                        (inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6));
        if (loopback) return {};
    }
    return std::unexpected("refused to fetch " + u + ": updates are fetched over HTTPS only");
}

}  // namespace quarrin::ui::update
