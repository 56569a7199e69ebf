/*
 * Answers a request path with a file from the table handed in. The path is percent-decoded and
 * repaired to valid UTF-8, then matched against the table's keys through a short list of
 * fallbacks; the entry found is decompressed whole into memory and given a content type by its
 * extension. The functions keep no state between calls. The content security policy is built apart
 * from this, out of the script hashes passed in.
 */
#include "ui/app/assets.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

#include <brotli/decode.h>

namespace quarrin::ui::app {

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Appends bytes, replacing every ill-formed UTF-8 sequence by U+FFFD.
std::string lossy_utf8(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    std::size_t i = 0;
    const auto u = [&](std::size_t k) { return static_cast<unsigned char>(in[k]); };
    while (i < in.size()) {
        unsigned char c = u(i);
        std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        // Checked before the loop below, so continuation bytes are not read past the end of the
        // input.
        bool ok = len != 0 && i + len <= in.size();
        for (std::size_t k = 1; ok && k < len; ++k)
            ok = (u(i + k) & 0xC0) == 0x80;
        if (ok && len == 2) ok = c >= 0xC2;
        // Values below 0x800 would fit in two bytes, and D800 to DFFF are surrogates; UTF-8 allows
        // neither in this form.
        if (ok && len == 3) {
            unsigned cp = ((c & 0x0F) << 12) | ((u(i + 1) & 0x3F) << 6) | (u(i + 2) & 0x3F);
            ok = cp >= 0x800 && (cp < 0xD800 || cp > 0xDFFF);
        }
        if (ok && len == 4) {
            unsigned cp = ((c & 0x07) << 18) | ((u(i + 1) & 0x3F) << 12) | ((u(i + 2) & 0x3F) << 6) | (u(i + 3) & 0x3F);
            ok = cp >= 0x10000 && cp <= 0x10FFFF;
        }
        if (ok) {
            out.append(in.substr(i, len));
            i += len;
        } else {
            out += "\xEF\xBF\xBD";
            // Moves on by one byte, not by the expected length, so a good character right after is
            // kept: E2 41 gives U+FFFD and then A.
            ++i;
        }
    }
    return out;
}

bool has_key(std::span<const Asset> table, std::string_view key) {
    return std::ranges::any_of(table, [&](const Asset& a) { return a.key == key; });
}

const Asset* find(std::span<const Asset> table, std::string_view key) {
    for (const auto& a : table)
        if (a.key == key) return &a;
    return nullptr;
}

}  // namespace

std::string decode_request_path(std::string_view path) {
    std::string bytes;
    bytes.reserve(path.size());
    for (std::size_t i = 0; i < path.size(); ++i) {
        if (path[i] == '%' && i + 2 < path.size()) {
            int hi = hex_value(path[i + 1]), lo = hex_value(path[i + 2]);
            if (hi >= 0 && lo >= 0) {
                bytes += static_cast<char>(hi * 16 + lo);
                // With the loop's own step this passes all three characters. Decoded output is not
                // looked at again, so %2541 becomes %41 and not A.
                i += 2;
                continue;
            }
        }
        bytes += path[i];
    }
    // Repaired after all escapes are decoded, as one character may be spread over several, such as
    // %C3%A9.
    return lossy_utf8(bytes);
}

std::optional<std::string> resolve_key(std::span<const Asset> table, std::string_view request_path) {
    std::string_view p = request_path;
    // Done before decoding, so a final %2F is not stripped. A bare / becomes empty here and goes
    // to the index page below.
    if (p.ends_with('/')) p.remove_suffix(1);
    std::string path = decode_request_path(p);
    if (path.empty()) path = "/index.html";
    for (std::string candidate : {path, path + ".html", path + "/index.html", std::string("/index.html")}) {
        if (has_key(table, candidate)) return candidate;
    }
    return std::nullopt;
}

std::optional<std::string> brotli_decompress(std::string_view compressed) {
    BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (!st) return std::nullopt;
    std::string out;
    const auto* next_in = reinterpret_cast<const std::uint8_t*>(compressed.data());
    std::size_t avail_in = compressed.size();
    BrotliDecoderResult r = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
    while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
        // No output space is offered, so the decoder keeps its output in its own buffer and
        // TakeOutput lends it out; each chunk is copied before the decoder is called again.
        std::size_t avail_out = 0;
        r = BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, nullptr, nullptr);
        std::size_t size = 0;
        const std::uint8_t* chunk = BrotliDecoderTakeOutput(st, &size);
        out.append(reinterpret_cast<const char*>(chunk), size);
        while (BrotliDecoderHasMoreOutput(st)) {
            chunk = BrotliDecoderTakeOutput(st, &size);
            out.append(reinterpret_cast<const char*>(chunk), size);
        }
    }
    BrotliDecoderDestroyInstance(st);
    // The whole input was offered at once, so a decoder asking for more means a cut-off stream,
    // which fails like a damaged one.
    if (r != BROTLI_DECODER_RESULT_SUCCESS) return std::nullopt;
    return out;
}

std::string content_type_of(std::string_view key) {
    static constexpr std::pair<std::string_view, std::string_view> types[] = {
        {".html", "text/html; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".json", "application/json"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
        {".webp", "image/webp"},
        {".ico", "image/x-icon"},
        {".woff2", "font/woff2"},
        {".woff", "font/woff"},
        {".ttf", "font/ttf"},
        {".txt", "text/plain; charset=utf-8"},
        {".wasm", "application/wasm"},
    };
    // The order does not matter, as no listed extension is the ending of another. Matching is
    // case-sensitive: .PNG gets the default type.
    for (const auto& [ext, type] : types)
        if (key.ends_with(ext)) return std::string(type);
    return "application/octet-stream";
}

std::string content_security_policy(std::span<const std::string_view> script_hashes) {
    std::string scripts = "app:";
    for (auto h : script_hashes) {
        scripts += ' ';
        scripts += h;
    }
    // Styles keep 'unsafe-inline': the component framework sets style
    // attributes and transition rules at run time. Images may be data: URIs
    // (icons drawn inline by the style sheet).
    return "default-src app:; script-src " + scripts +
           "; style-src app: 'unsafe-inline'; img-src app: data:; font-src app: data:; connect-src app:;"
           " object-src 'none'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
}

std::optional<Served> serve(std::span<const Asset> table, std::string_view request_path) {
    auto key = resolve_key(table, request_path);
    if (!key) return std::nullopt;
    // Cannot be null: resolve_key returns a key it has found in this same table.
    const Asset* a = find(table, *key);
    auto body = brotli_decompress(a->compressed);
    if (!body) return std::nullopt;
    // Typed by the key found, not by the request: /about answered from /about.html is sent as
    // HTML.
    return Served{*key, std::move(*body), content_type_of(*key)};
}

}  // namespace quarrin::ui::app
