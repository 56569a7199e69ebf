// The update manifest: what is offered, whether it is newer than the running
// program, and where it may be fetched from.
#pragma once

#include <compare>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarrin::ui::update {

// A semantic version: precedence by numbers, then pre-release identifiers;
// build metadata does not count.
struct Version {
    unsigned long long major = 0, minor = 0, patch = 0;
    std::vector<std::string> pre;

    friend std::strong_ordering operator<=>(const Version& a, const Version& b);
    friend bool operator==(const Version& a, const Version& b) { return (a <=> b) == 0; }
};

// "1.2.3", "v1.2.3", "1.2.3-beta.2+build.7".
std::expected<Version, std::string> parse_version(std::string_view text);

// One update as the manifest offers it for this platform.
struct Offer {
    std::string version;    // as the manifest gives it
    std::string notes;      // empty when none
    std::string date;       // "pub_date", as given
    std::string url;        // the package
    std::string signature;  // minisign signature file, base64 or as text
    std::string raw_json;   // the manifest as received
};

// Reads a manifest: either one platform at the top level ("url",
// "signature") or a "platforms" table keyed "linux-x86_64". Nothing when the
// offered version is not newer than `current`.
std::expected<std::optional<Offer>, std::string> read_manifest(std::string_view json, std::string_view platform_key,
                                                               std::string_view current);

// The file name an address ends in, percent-decoded ("" when it names none).
std::string package_file_name(std::string_view url);

// The endpoint template with {{target}}, {{arch}} and {{current_version}}
// filled in.
std::string expand_endpoint(std::string_view endpoint, std::string_view target, std::string_view arch,
                            std::string_view current);

// "x86_64", "aarch64", … of the running machine.
std::string machine_arch();

enum class PlainHttp { Refused, LoopbackOnly };

// Whether an address may be fetched: HTTPS only; plain HTTP to a loopback
// host only when a test asks for it. The failure names the address.
std::expected<void, std::string> allowed_address(std::string_view url, PlainHttp plain);

}  // namespace quarrin::ui::update
