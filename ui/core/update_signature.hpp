// minisign signatures of update packages, checked with libsodium: the
// Ed25519 form over the file itself ("Ed") and the prehashed form over its
// BLAKE2b-512 digest ("ED"); the trusted comment is checked as well.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace quarrin::ui::update {

struct PublicKey {
    std::array<unsigned char, 8> key_id{};
    std::array<unsigned char, 32> key{};
};

struct Signature {
    bool prehashed = false;
    std::array<unsigned char, 8> key_id{};
    std::array<unsigned char, 64> signature{};
    std::string trusted_comment;  // the text after "trusted comment: "
    std::array<unsigned char, 64> global_signature{};
};

// A public key: the key file's text ("untrusted comment: …" and the key
// line), that text base64-encoded (as the build setting holds it), or the
// key line alone.
std::expected<PublicKey, std::string> read_public_key(std::string_view text);

// A signature file's text, or that text base64-encoded (as manifests carry it).
std::expected<Signature, std::string> read_signature(std::string_view text);

// Checks the key id and the global signature over the trusted comment.
std::expected<void, std::string> verify_trusted_comment(const Signature& sig, const PublicKey& key);

// What the signer vouches a package is for, in the trusted comment: fields
// "version:", "target:", "arch:" and "file:" separated by tabs or spaces
// (others, such as minisign's own "timestamp:", are left alone), e.g.
// "timestamp:1765000000\tversion:0.8.0\ttarget:linux\tarch:x86_64\tfile:Quarrin-0.8.0-x86_64.AppImage".
struct SignedFor {
    std::string version, target, arch, file;
    bool operator==(const SignedFor&) const = default;
};
std::expected<SignedFor, std::string> read_signed_for(std::string_view trusted_comment);

// Checks the file open at `fd` (read from its start) against the signature
// and key. The failure says why ("signed with another key", "does not match").
std::expected<void, std::string> verify_file(int fd, const Signature& sig, const PublicKey& key);
std::expected<void, std::string> verify_bytes(std::string_view data, const Signature& sig, const PublicKey& key);

}  // namespace quarrin::ui::update
