// Build-time generator of the embedded asset table: every file below a folder,
// Brotli-compressed, keyed by its request path, plus the hashes of the inline
// scripts of its HTML pages (the served pages' content-security policy admits
// exactly those).
//
// Usage: asset_pack FOLDER OUTPUT.cpp
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <brotli/encode.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

namespace fs = std::filesystem;

namespace {

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string compress(const std::string& raw) {
    std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(raw.size()) + 64);
    std::size_t size = out.size();
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, raw.size(),
                               reinterpret_cast<const std::uint8_t*>(raw.data()), &size, out.data())) {
        throw std::runtime_error("brotli compression failed");
    }
    return std::string(reinterpret_cast<const char*>(out.data()), size);
}

std::string sha256_source(const std::string& text) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    unsigned char b64[64] = {};
    EVP_EncodeBlock(b64, digest, SHA256_DIGEST_LENGTH);
    return "'sha256-" + std::string(reinterpret_cast<const char*>(b64)) + "'";
}

std::string lower(std::string s) {
    std::ranges::transform(s, s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// Inline scripts: <script ...> without a src attribute, up to </script>.
void inline_script_hashes(const std::string& html, std::set<std::string>& out) {
    const std::string low = lower(html);
    std::size_t pos = 0;
    while ((pos = low.find("<script", pos)) != std::string::npos) {
        std::size_t tag_end = low.find('>', pos);
        if (tag_end == std::string::npos) return;
        std::string tag = low.substr(pos, tag_end - pos);
        std::size_t close = low.find("</script", tag_end);
        if (close == std::string::npos) return;
        if (tag.find(" src=") == std::string::npos && tag.find("\tsrc=") == std::string::npos &&
            tag.find("\nsrc=") == std::string::npos) {
            std::string body = html.substr(tag_end + 1, close - tag_end - 1);
            if (!body.empty()) out.insert(sha256_source(body));
        }
        pos = close;
    }
}

void write_literal(std::ostream& o, const std::string& bytes) {
    // Octal escapes in short string pieces compile far faster than a brace list.
    o << "\"";
    std::size_t col = 0;
    for (unsigned char c : bytes) {
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\%o", c);
        o << buf;
        col += 4;
        if (col > 96) {
            o << "\"\n\"";
            col = 0;
        }
    }
    o << "\"";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: asset_pack FOLDER OUTPUT.cpp\n";
        return 2;
    }
    const fs::path root = argv[1];
    std::vector<std::pair<std::string, fs::path>> files;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        if (!e.is_regular_file()) continue;
        // Built in two steps: g++ 12 warns of an overlapping copy
        // (-Wrestrict) for `"/" + string&&` in the Release build.
        std::string name(1, '/');
        name += fs::relative(e.path(), root).generic_string();
        files.emplace_back(std::move(name), e.path());
    }
    std::ranges::sort(files);

    std::set<std::string> hashes;
    std::ostringstream o;
    o << "// Generated at build time from " << root.generic_string() << "; do not edit.\n"
      << "#include \"ui/app/assets.hpp\"\n\nnamespace quarrin::ui::app {\nnamespace {\n";
    std::size_t i = 0;
    for (const auto& [key, path] : files) {
        std::string raw = read_file(path);
        if (key.ends_with(".html")) inline_script_hashes(raw, hashes);
        o << "const char a" << i++ << "[] = ";
        write_literal(o, compress(raw));
        o << ";\n";
    }
    o << "const Asset table[] = {\n";
    i = 0;
    for (const auto& [key, path] : files) {
        o << "    {";
        write_literal(o, key);
        o << ", {a" << i << ", sizeof a" << i << " - 1}},\n";
        ++i;
    }
    if (files.empty()) o << "    {\"\", {}},\n";
    o << "};\nconst std::string_view hashes[] = {\n";
    for (const auto& h : hashes)
        o << "    \"" << h << "\",\n";
    if (hashes.empty()) o << "    \"\",\n";
    o << "};\n}  // namespace\n\n"
      << "std::span<const Asset> embedded_assets() { return {table, " << files.size() << "}; }\n"
      << "std::span<const std::string_view> inline_script_hashes() { return {hashes, " << hashes.size()
      << "}; }\n\n}  // namespace quarrin::ui::app\n";

    const std::string text = o.str();
    // Rewrite only on change, so an unchanged front end does not rebuild the program.
    if (fs::exists(argv[2]) && read_file(argv[2]) == text) return 0;
    std::ofstream(argv[2], std::ios::binary) << text;
    return 0;
}
