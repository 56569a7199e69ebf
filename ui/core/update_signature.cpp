/*
 * Parses minisign keys and signatures and checks packages against them with libsodium. The readers
 * unwrap optional outer base64, split the text into lines and copy fixed byte ranges into
 * PublicKey and Signature. Verification then runs in two stages: check_header compares key ids and
 * verifies the signed comment, and Hasher verifies the package bytes, directly or through their
 * digest. verify_bytes and verify_file run both stages in that order, while verify_trusted_comment
 * runs the first alone, so a caller can judge the comment before it has a package.
 */
#include "ui/core/update_signature.hpp"
#include "base/os_error.hpp"
#include "base/text.hpp"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include <sodium.h>

namespace quarrin::ui::update {

namespace {

bool sodium_ready() {
    // The static runs sodium_init once, even with several threads. It returns 1 when the library
    // was already started, so only negative values are failures.
    static const bool ok = sodium_init() >= 0;
    return ok;
}

std::optional<std::vector<unsigned char>> base64(std::string_view text) {
    std::string t(base::trim(text, " \t\r\n"));
    // Room for three bytes per four characters, plus slack for an incomplete last group: a key
    // line of 56 characters gets 45 bytes and fills 42.
    std::vector<unsigned char> out(t.size() / 4 * 3 + 3);
    std::size_t len = 0;
    // No characters are ignored and no end pointer is passed, so a line break or stray character
    // inside the text fails the whole decode.
    if (sodium_base642bin(out.data(), out.size(), t.data(), t.size(), nullptr, &len, nullptr,
                          sodium_base64_VARIANT_ORIGINAL) != 0)
        return std::nullopt;
    out.resize(len);
    return out;
}

// A final newline adds no empty last line, but blank lines in between are kept. The readers
// address lines by position, so a blank line shifts the rest and makes them refuse the text.
std::vector<std::string> lines_of(std::string_view text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string line(text.substr(start, end - start));
        if (!line.empty() && line.back() == '\r') line.pop_back();
        out.push_back(std::move(line));
        start = end + 1;
    }
    return out;
}

// Base64 of a text file, as manifests and the build setting carry it.
std::string unwrap(std::string_view text) {
    std::string t(base::trim(text, " \t\r\n"));
    if (t.starts_with("untrusted comment:")) return t;
    // A bare key line is valid base64 too, but its bytes do not start with the comment marker. It
    // therefore falls through and is returned still encoded, for read_public_key to decode.
    if (auto decoded = base64(t)) {
        std::string s(decoded->begin(), decoded->end());
        if (s.starts_with("untrusted comment:")) return s;
    }
    return t;
}

// Checks one message against one signature. Finishing the digest uses up the state, so each check
// needs a new Hasher, made after check_header has started libsodium.
class Hasher {
public:
    explicit Hasher(bool prehashed) : prehashed_(prehashed) {
        if (prehashed_) crypto_generichash_init(&state_, nullptr, 0, crypto_generichash_BYTES_MAX);
    }
    std::expected<void, std::string> check(const unsigned char* data, std::size_t n, const Signature& sig,
                                           const PublicKey& key) {
        int r;
        if (prehashed_) {
            crypto_generichash_update(&state_, data, n);
            unsigned char digest[crypto_generichash_BYTES_MAX];
            crypto_generichash_final(&state_, digest, sizeof digest);
            // In the prehashed form the signed message is the 64-byte digest, not the package, so
            // the mode must come from the signature being checked.
            r = crypto_sign_verify_detached(sig.signature.data(), digest, sizeof digest, key.key.data());
        } else {
            r = crypto_sign_verify_detached(sig.signature.data(), data, n, key.key.data());
        }
        if (r != 0) return std::unexpected(std::string("the update package does not match its signature"));
        return {};
    }

private:
    bool prehashed_;
    crypto_generichash_state state_{};
};

std::expected<void, std::string> check_header(const Signature& sig, const PublicKey& key) {
    // Comes first because the verify functions call this before any other libsodium work.
    if (!sodium_ready()) return std::unexpected(std::string("signature check unavailable: libsodium failed to start"));
    // The id only selects the key and allows a clearer message; the proof is in the signature
    // checks.
    if (sig.key_id != key.key_id)
        return std::unexpected(std::string("the update package is signed with another key than this program trusts"));
    // The trusted comment is signed too: signature bytes, then the comment.
    std::string global(sig.signature.begin(), sig.signature.end());
    // Signing both together ties the comment to this package signature, so a comment taken from
    // another signature does not verify here. The text must match byte for byte, without its
    // "trusted comment: " prefix.
    global += sig.trusted_comment;
    if (crypto_sign_verify_detached(sig.global_signature.data(), reinterpret_cast<const unsigned char*>(global.data()),
                                    global.size(), key.key.data()) != 0)
        return std::unexpected(std::string("the update signature's trusted comment does not verify"));
    return {};
}

}  // namespace

std::expected<void, std::string> verify_trusted_comment(const Signature& sig, const PublicKey& key) {
    return check_header(sig, key);
}

// Only parses. The claims mean something only after verify_trusted_comment has accepted the
// signature the comment came from.
std::expected<SignedFor, std::string> read_signed_for(std::string_view comment) {
    SignedFor out;
    std::size_t at = 0;
    while (at < comment.size()) {
        // With no separator left, find_first_of gives npos and min turns it into the end of the
        // comment. `at` then moves past the end and the loop stops.
        const std::size_t end = std::min(comment.find_first_of(" \t", at), comment.size());
        std::string_view field = comment.substr(at, end - at);
        at = end + 1;
        const std::size_t colon = field.find(':');
        // Repeated separators produce empty fields, which are dropped here along with words that
        // have no colon.
        if (colon == std::string_view::npos) continue;
        std::string_view name = field.substr(0, colon);
        // Only the first colon splits, so a value may contain more of them.
        std::string value(field.substr(colon + 1));
        std::string* slot = name == "version"  ? &out.version
                            : name == "target" ? &out.target
                            : name == "arch"   ? &out.arch
                            : name == "file"   ? &out.file
                                               : nullptr;
        if (!slot) continue;
        // One claim per field: a second could say something else.
        if (!slot->empty()) return std::unexpected("the update signature names its " + std::string(name) + " twice");
        *slot = std::move(value);
    }
    // All four fields are required, so a signature that leaves one out is refused rather than
    // matched on the rest.
    for (auto [name, value] : {std::pair{"version", &out.version}, std::pair{"target", &out.target},
                               std::pair{"arch", &out.arch}, std::pair{"file", &out.file}})
        if (value->empty())
            return std::unexpected(std::string("the update signature does not say which ") + name + " it was made for");
    return out;
}

std::expected<PublicKey, std::string> read_public_key(std::string_view text) {
    std::string t = unwrap(text);
    auto lines = lines_of(t);
    // Used when there is no comment line and the text is the key line alone.
    std::string key_line = t;
    if (!lines.empty() && lines[0].starts_with("untrusted comment:")) {
        if (lines.size() < 2) return std::unexpected(std::string("update public key: no key line"));
        key_line = lines[1];
    }
    auto raw = base64(key_line);
    // The layout is 2 bytes of algorithm, 8 of key id and 32 of key, 42 in all. Checking the size
    // first keeps the indexing and the copies below within bounds.
    if (!raw || raw->size() != 42 || (*raw)[0] != 'E' || (*raw)[1] != 'd')
        return std::unexpected(std::string("update public key: not a minisign Ed25519 key"));
    PublicKey k;
    std::memcpy(k.key_id.data(), raw->data() + 2, 8);
    std::memcpy(k.key.data(), raw->data() + 10, 32);
    return k;
}

std::expected<Signature, std::string> read_signature(std::string_view text) {
    const std::string bad = "update signature: not a minisign signature";
    auto lines = lines_of(unwrap(text));
    // The four lines are the untrusted comment, the package signature, the trusted comment and the
    // global signature. Nothing verifies the first beyond its prefix.
    if (lines.size() < 4 || !lines[0].starts_with("untrusted comment:")) return std::unexpected(bad);
    auto raw = base64(lines[1]);
    // 2 bytes of algorithm, 8 of key id and 64 of signature make 74.
    if (!raw || raw->size() != 74 || (*raw)[0] != 'E') return std::unexpected(bad);
    Signature s;
    if ((*raw)[1] == 'D')
        s.prehashed = true;
    else if ((*raw)[1] != 'd')
        return std::unexpected(std::string("update signature: unknown algorithm"));
    std::memcpy(s.key_id.data(), raw->data() + 2, 8);
    std::memcpy(s.signature.data(), raw->data() + 10, 64);
    constexpr std::string_view prefix = "trusted comment: ";
    if (!lines[2].starts_with(prefix)) return std::unexpected(bad);
    // Kept without trimming, because check_header verifies exactly these bytes.
    s.trusted_comment = lines[2].substr(prefix.size());
    auto global = base64(lines[3]);
    if (!global || global->size() != 64) return std::unexpected(bad);
    std::memcpy(s.global_signature.data(), global->data(), 64);
    return s;
}

std::expected<void, std::string> verify_bytes(std::string_view data, const Signature& sig, const PublicKey& key) {
    // The header goes first, so a wrong key is reported as such and not as a damaged package.
    if (auto h = check_header(sig, key); !h) return h;
    Hasher hasher(sig.prehashed);
    return hasher.check(reinterpret_cast<const unsigned char*>(data.data()), data.size(), sig, key);
}

std::expected<void, std::string> verify_file(int fd, const Signature& sig, const PublicKey& key) {
    if (auto h = check_header(sig, key); !h) return h;
    struct stat st{};
    if (::fstat(fd, &st) != 0) return std::unexpected(std::string("update package: ") + base::os_error_message(errno));
    // mmap refuses a length of zero, so an empty file is checked as an empty message.
    if (st.st_size == 0) return verify_bytes({}, sig, key);
    // The whole file as one message: the plain form signs the bytes themselves.
    void* map = ::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
    if (map == MAP_FAILED) return std::unexpected(std::string("update package: ") + base::os_error_message(errno));
    Hasher hasher(sig.prehashed);
    // The result is held until the mapping is released, so success and failure both unmap. The
    // mapping starts at offset 0 whatever the descriptor's position, and `fd` stays open for the
    // caller.
    auto r = hasher.check(static_cast<const unsigned char*>(map), static_cast<std::size_t>(st.st_size), sig, key);
    ::munmap(map, static_cast<std::size_t>(st.st_size));
    return r;
}

}  // namespace quarrin::ui::update
