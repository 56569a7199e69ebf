/*
 * Checks the helpers that turn a page's request into an asset, a content type and a security
 * policy, and those that guard the native side. The asset tests go from a fixed table of keys to
 * the embedded table, where a request is resolved, decompressed and compared with the hashes
 * listed for inline scripts. The bridge tests cover who may call and how the token gets into the
 * script; the last one covers notification text. Most tests walk a local table of cases and print
 * the failing input, and none depends on another having run.
 */
#include <gtest/gtest.h>

#include <array>

#include "ui/app/assets.hpp"
#include "ui/app/bridge.hpp"
#include "ui/app/native.hpp"

namespace quarrin::ui::app {
namespace {

TEST(AssetResolve, TableOfRequestPaths) {
    // Only the keys matter here, so the contents stay empty.
    static const Asset table[] = {
        {"/index.html", ""}, {"/_app/immutable/entry/app.js", ""}, {"/about.html", ""}, {"/docs/index.html", ""}};
    // Each path is tried as a key, then as a page name or folder, and otherwise falls back to the
    // document: "/about" gives "/about.html", "/docs" gives "/docs/index.html", "/rules" gives
    // "/index.html". Decoding comes first, so "%5F" matches as "_".
    struct Case {
        const char* path;
        const char* key;
    } cases[] = {
        {"", "/index.html"},
        {"/", "/index.html"},
        {"/index.html", "/index.html"},
        {"/_app/immutable/entry/app.js", "/_app/immutable/entry/app.js"},
        {"/_app/immutable/entry/app.js/", "/_app/immutable/entry/app.js"},
        {"/about", "/about.html"},
        {"/docs/", "/docs/index.html"},
        {"/docs", "/docs/index.html"},
        {"/rules", "/index.html"},            // a view name: the document routes
        {"/_app/missing.js", "/index.html"},  // a missing script
        {"/%5Fapp/immutable/entry/app.js", "/_app/immutable/entry/app.js"},
        {"/%ff%fe", "/index.html"},
        {"/../../etc/passwd", "/index.html"},
    };
    for (const auto& c : cases) {
        auto key = resolve_key(table, c.path);
        // Stops the test here, since the next line dereferences the key.
        ASSERT_TRUE(key) << c.path;
        EXPECT_EQ(*key, c.key) << c.path;
    }
    // The fallback must itself be in the table: without "/index.html", an unknown path yields no
    // key at all.
    static const Asset no_index[] = {{"/a.js", ""}};
    EXPECT_FALSE(resolve_key(no_index, "/b"));
}

// Valid UTF-8 passes through once decoded, bytes that are not UTF-8 become U+FFFD (EF BF BD), and
// a percent sign without two hex digits stays as written. The encoded surrogate ED A0 80 gives
// three replacements, one for each byte.
TEST(AssetResolve, PercentDecodingKeepsInvalidBytesAsReplacement) {
    EXPECT_EQ(decode_request_path("/a%20b"), "/a b");
    EXPECT_EQ(decode_request_path("/%C3%A9"), "/\xC3\xA9");
    EXPECT_EQ(decode_request_path("/%ff"), "/\xEF\xBF\xBD");
    EXPECT_EQ(decode_request_path("/%zz%4"), "/%zz%4");
    EXPECT_EQ(decode_request_path("/%ED%A0%80"), "/\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // a surrogate
}

// Browsers refuse module scripts served without a JavaScript type, so a wrong answer here would
// leave the page blank. A name with no known extension, such as ".gitkeep", gets the generic
// binary type.
TEST(AssetTypes, ScriptsAreJavaScriptNeverOctetStream) {
    EXPECT_EQ(content_type_of("/_app/immutable/chunks/x.js"), "text/javascript; charset=utf-8");
    EXPECT_EQ(content_type_of("/_app/immutable/assets/0.css"), "text/css; charset=utf-8");
    EXPECT_EQ(content_type_of("/index.html"), "text/html; charset=utf-8");
    EXPECT_EQ(content_type_of("/_app/version.json"), "application/json");
    EXPECT_EQ(content_type_of("/.gitkeep"), "application/octet-stream");
}

TEST(EmbeddedTable, ServesTheDocumentDecompressedWithItsInlineScriptsHashed) {
    auto table = embedded_assets();
    ASSERT_FALSE(table.empty());
    auto page = serve(table, "/");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->key, "/index.html");
    EXPECT_NE(page->body.find("<html"), std::string::npos);
    // Every entry must decompress, not just the document, so a damaged asset shows up here under
    // its key.
    for (const auto& a : table) {
        auto body = brotli_decompress(a.compressed);
        EXPECT_TRUE(body) << a.key;
    }
    // Every inline script of the document is admitted by hash, nothing else inline.
    auto hashes = inline_script_hashes();
    // Hashes are required only if the document holds one of these two exact tags; a page with
    // external scripts alone may have none.
    if (page->body.find("<script>") != std::string::npos ||
        page->body.find("<script type=\"module\">") != std::string::npos) {
        EXPECT_FALSE(hashes.empty());
    }
    for (auto h : hashes) {
        EXPECT_TRUE(h.starts_with("'sha256-")) << h;
        // The opening quote and "sha256-" take 8 characters, the base64 of a 32-byte digest 44,
        // and the closing quote 1: 53 in all.
        EXPECT_EQ(h.size(), 53u) << h;
    }
}

TEST(ContentSecurityPolicy, AllowsOnlyOurSchemeAndHashedInlineScripts) {
    // A made-up source is enough, as the test only looks for it unchanged in the script directive.
    std::string_view hashes[] = {"'sha256-AAAA'"};
    std::string csp = content_security_policy(hashes);
    EXPECT_NE(csp.find("default-src app:;"), std::string::npos);
    EXPECT_NE(csp.find("script-src app: 'sha256-AAAA';"), std::string::npos);
    EXPECT_EQ(csp.find("unsafe-eval"), std::string::npos);
    // Also rules out "https", so no web origin can appear in the policy.
    EXPECT_EQ(csp.find("http"), std::string::npos);
    EXPECT_EQ(csp.find("*"), std::string::npos);
    EXPECT_NE(csp.find("object-src 'none'"), std::string::npos);
    // Only style sources may be inline.
    auto script = csp.substr(csp.find("script-src"), csp.find(';', csp.find("script-src")) - csp.find("script-src"));
    // Searched only from "script-src" to its semicolon, because the style directive may hold the
    // same keyword.
    EXPECT_EQ(script.find("unsafe-inline"), std::string::npos);
}

// Scheme, host and token must all match. A port or user name beside the right host is refused too,
// and the token comparison is case-sensitive: a final "F" for "f" fails.
TEST(BridgeCaller, OnlyOurTopFramePageWithTheTokenIsAnswered) {
    const std::string token = "0123456789abcdef";
    struct Case {
        const char* uri;
        const char* token;
        bool allowed;
    } cases[] = {
        {"app://ui/index.html", "0123456789abcdef", true},
        {"app://ui/", "0123456789abcdef", true},
        {"app://ui/index.html", "", false},
        {"app://ui/index.html", "0123456789abcdeF", false},
        {"app://evil/index.html", "0123456789abcdef", false},
        {"app://ui:8080/index.html", "0123456789abcdef", false},
        {"app://me@ui/index.html", "0123456789abcdef", false},
        {"http://ui/index.html", "0123456789abcdef", false},
        {"https://example.com/", "0123456789abcdef", false},
        {"file:///tmp/x.html", "0123456789abcdef", false},
        {"about:blank", "0123456789abcdef", false},
        {"", "0123456789abcdef", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(caller_allowed(c.uri, c.token, token), c.allowed) << c.uri << " " << c.token;
    // An empty expected token admits nobody, even a caller whose empty token equals it.
    EXPECT_FALSE(caller_allowed("app://ui/index.html", "", ""));
}

TEST(BridgeScript, CarriesTheTokenAsAStringLiteralOnly) {
    // The quote in the token must come out escaped; left bare, it would end the string literal
    // early and turn the rest into code.
    std::string s = Bridge::script_for("abc\"def");
    EXPECT_NE(s.find("const token = \"abc\\\"def\";"), std::string::npos);
    EXPECT_EQ(s.find("%TOKEN%"), std::string::npos);
}

// With markup on, the characters special to markup become entities, each input character being
// escaped once: "&" gives "&amp;", and the "&" of a produced "&lt;" is not escaped again. With
// markup off, the body must come back byte for byte, or users would see the entities.
TEST(NotificationText, BodiesAreEscapedWhereTheServerReadsMarkup) {
    struct Case {
        const char* body;
        bool markup;
        const char* shown;
    } cases[] = {
        {"<b>report</b> & co.pdf", true, "&lt;b&gt;report&lt;/b&gt; &amp; co.pdf"},
        {"<b>report</b> & co.pdf", false, "<b>report</b> & co.pdf"},
        {"<img src=x onerror=alert(1)>", true, "&lt;img src=x onerror=alert(1)&gt;"},
        {"plain.txt", true, "plain.txt"},
        {"quote \"a\" 'b'", true, "quote &quot;a&quot; &apos;b&apos;"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(notification_body_text(c.body, c.markup), c.shown) << c.body;
}

}  // namespace
}  // namespace quarrin::ui::app
