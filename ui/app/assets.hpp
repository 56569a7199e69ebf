// The embedded web front end: a table of Brotli-compressed files keyed by
// request path, and the rule by which a request path picks its file.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quarrin::ui::app {

struct Asset {
    std::string_view key;         // request path, "/index.html"
    std::string_view compressed;  // a standard Brotli stream
};

// Generated at build time.
std::span<const Asset> embedded_assets();
std::span<const std::string_view> inline_script_hashes();

struct Served {
    std::string key;
    std::string body;
    std::string content_type;
};

// Percent-decodes a request path; bytes that do not form UTF-8 become U+FFFD.
std::string decode_request_path(std::string_view path);

// The key that answers a request path: the path itself, then path + ".html",
// then path + "/index.html", then "/index.html". Nullopt only when the table
// has no "/index.html" either.
std::optional<std::string> resolve_key(std::span<const Asset> table, std::string_view request_path);

// Resolves, decompresses and types one request of the embedded table.
std::optional<Served> serve(std::span<const Asset> table, std::string_view request_path);

std::string content_type_of(std::string_view key);

// The policy of every embedded page: our own scheme only, plus the build's
// inline scripts by hash.
std::string content_security_policy(std::span<const std::string_view> script_hashes);

std::optional<std::string> brotli_decompress(std::string_view compressed);

}  // namespace quarrin::ui::app
