// Self-update against a loopback server started by the test, with packages
// signed by keys that minisign makes in the test: versions, manifests, the
// address policy, signatures, and the whole check → download → install road
// through the command handler, with the bad cases leaving the file alone.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <future>
#include <regex>
#include <set>

#include <gtest/gtest.h>

#include "ui/core/autostart.hpp"
#include "ui/core/process.hpp"
#include "ui/core/shell.hpp"
#include "ui/core/update_appimage.hpp"
#include "ui/core/update_manifest.hpp"
#include "ui/core/update_signature.hpp"
#include "ui/core/updater.hpp"
#include "ui/tests/support.hpp"

namespace quarrin::ui {
namespace {

using namespace test;
using namespace update;
using namespace std::chrono_literals;

// The text goes to the shell, so redirections, && and $(...) work in it. The result is the raw
// status of std::system, not a plain exit code, which is why callers compare it with 0 and read
// nothing else from it.
int run(const std::string& cmd) {
    return std::system(cmd.c_str());
}

// The shell's own command -v looks the tool up on PATH without starting it. The fixtures that need
// keys call this in SetUp and skip when it says no.
bool have_minisign() {
    return run("command -v minisign >/dev/null 2>&1") == 0;
}

bool have_mksquashfs() {
    return run("command -v mksquashfs >/dev/null 2>&1") == 0;
}

// An AppImage laid out as make-packages makes ours: a program marked as a
// type-2 AppImage, then a squashfs image of an AppDir holding `files` (our
// desktop file and programs unless told otherwise). `tag` goes into the
// image, so that two builds differ.
struct AppImageMaking {
    // Paths inside the AppDir, written as regular files with their parent folders made first. An
    // entry such as "usr/bin/quarrin/x" therefore turns usr/bin/quarrin into a folder, which one
    // of the cases below uses on purpose.
    std::vector<std::string> files = {"app.quarrin.desktop", "usr/bin/quarrin", "usr/bin/quarrind"};
    // When false, the three mark bytes at offset 8 are left out while the squashfs image is still
    // appended, so a refusal can be traced to the mark alone.
    bool marked = true;
    // Handed to mksquashfs as its -comp value. Anything other than gzip makes an image that the
    // updater is expected to refuse.
    std::string compression = "gzip";
};
// Returns the bytes of the finished AppImage, or an empty string when mksquashfs or the copy of
// the program fails. An empty string would be refused as a package too, so a test that expects a
// refusal should first assert that the bytes are there.
std::string make_appimage(const fs::path& dir, const std::string& tag, const AppImageMaking& how = {}) {
    // The counter lives as long as the process, so the first call works in appdir-1, the next in
    // appdir-2. Several images can then be built in one folder without files of an earlier AppDir
    // ending up in a later image.
    static int made = 0;
    const fs::path appdir = dir / ("appdir-" + std::to_string(++made));
    fs::create_directories(appdir);
    write_file(appdir / "AppRun", "#!/bin/sh\n");
    write_file(appdir / "tag", tag + std::string(200000, '#'));
    for (const auto& f : how.files) {
        fs::create_directories((appdir / f).parent_path());
        write_file(appdir / f, f + " " + tag);
    }
    const fs::path image = appdir.string() + ".squashfs", out = appdir.string() + ".AppImage";
    // -noappend makes mksquashfs write a fresh image rather than add to one already there. The
    // copy of /usr/bin/true, a real ELF program, becomes the front of the AppImage; the && lets a
    // failure of either step reach the early return.
    if (run("mksquashfs " + appdir.string() + " " + image.string() + " -comp " + how.compression +
            " -quiet -no-progress -noappend >/dev/null 2>&1 && cp /usr/bin/true " + out.string()) != 0)
        return {};
    // The shell's printf turns \002 into a single byte of value 2, so 'A', 'I', 2 land at offsets
    // 8 to 10. Those bytes lie in the identification part of the ELF header. conv=notrunc is
    // essential: without it dd would cut the program off after the mark.
    if (how.marked) run("printf 'AI\\002' | dd of=" + out.string() + " bs=1 seek=8 conv=notrunc status=none");
    // The image is appended with nothing between, so it starts exactly at the size of
    // /usr/bin/true. The test that cuts images short computes its offsets from that.
    run("cat " + image.string() + " >> " + out.string());
    return read_file(out);
}

// --- versions, manifests, addresses ------------------------------------------

TEST(UpdateVersion, OrdersAsSemanticVersions) {
    // The rows follow semantic version precedence. In "1.0.0-beta.2" against "1.0.0-beta.11" the
    // last parts are numbers, 2 is less than 11, so the order is -1, where comparing text would
    // give 1. A numeric part ranks below a word, so alpha beats 1, and build data after a plus
    // sign does not count.
    struct Case {
        const char *a, *b;
        int order;  // a compared with b
    } cases[] = {
        {"0.7.3", "0.7.3", 0},         {"0.7.4", "0.7.3", 1},         {"0.10.0", "0.9.9", 1},
        {"v1.0.0", "1.0.0", 0},        {"1.0.0-beta", "1.0.0", -1},   {"1.0.0-beta.2", "1.0.0-beta.11", -1},
        {"1.0.0-alpha", "1.0.0-1", 1}, {"1.0.0+build.9", "1.0.0", 0}, {"2.0.0", "10.0.0", -1},
    };
    for (const auto& c : cases) {
        auto a = parse_version(c.a), b = parse_version(c.b);
        ASSERT_TRUE(a && b) << c.a << " " << c.b;
        auto got = *a <=> *b;
        // The ordering type can be compared with a literal 0 but not with the table's int, so it
        // is folded to -1, 0 or 1 first.
        int order = got < 0 ? -1 : got > 0 ? 1 : 0;
        EXPECT_EQ(order, c.order) << c.a << " vs " << c.b;
    }
    // Near misses must be rejected outright instead of being read as something close: a missing or
    // extra number, a leading zero as in "01.2.3", and an empty part after the hyphen, between
    // dots or after the plus sign.
    for (const char* bad : {"", "1.2", "1.2.3.4", "01.2.3", "1.2.x", "1.2.3-", "1.2.3-a..b", "1.2.3+"})
        EXPECT_FALSE(parse_version(bad)) << bad;
}

// read_manifest answers in two layers. The outer result fails for a manifest that cannot be used;
// the inner one is empty when the manifest is fine but holds nothing newer. The tests must look at
// both, hence the got && *got.
TEST(UpdateManifest, ReadsBothFormsAndOffersOnlyNewerVersions) {
    const std::string platforms =
        R"({"version":"0.8.0","notes":"[[en]]\nNew","pub_date":"2026-12-01T00:00:00Z",
            "platforms":{"linux-x86_64":{"url":"https://u.example/q.AppImage","signature":"c2ln"},
                         "linux-aarch64":{"url":"https://u.example/a.AppImage","signature":"YQ=="}}})";
    // The manifest holds two platforms with different addresses and signatures, so picking the
    // wrong entry would show up in the fields checked below.
    auto got = read_manifest(platforms, "linux-x86_64", "0.7.3");
    ASSERT_TRUE(got && *got) << (got ? "" : got.error());
    EXPECT_EQ((*got)->version, "0.8.0");
    EXPECT_EQ((*got)->notes, "[[en]]\nNew");
    EXPECT_EQ((*got)->url, "https://u.example/q.AppImage");
    EXPECT_EQ((*got)->signature, "c2ln");
    EXPECT_EQ((*got)->date, "2026-12-01T00:00:00Z");

    // The flat form puts the address and signature at the top level, without a platforms object.
    // This one also leaves out notes and date and writes the version with a leading v, and must
    // still be accepted.
    auto flat = read_manifest(R"({"version":"v0.7.4","url":"https://u.example/f","signature":"eA=="})", "linux-x86_64",
                              "0.7.3");
    ASSERT_TRUE(flat && *flat);
    EXPECT_EQ((*flat)->url, "https://u.example/f");

    // "0.7.3-rc.1" is the subtle row: a pre-release sorts below its release, so it is older than
    // the running 0.7.3. For these versions the read itself succeeds and the offer is empty, which
    // the updater later reports as null and not as an error.
    for (const char* not_newer : {"0.7.3", "0.7.2", "0.7.3-rc.1", "0.1.0"}) {
        std::string m = std::string(R"({"version":")") + not_newer + R"(","url":"https://u/x","signature":"eA=="})";
        auto r = read_manifest(m, "linux-x86_64", "0.7.3");
        ASSERT_TRUE(r) << r.error();
        EXPECT_FALSE(*r) << not_newer;
    }
    // The message is a fragment looked for within the error, so the wording around it may change.
    // The last row is a well-formed manifest whose one platform is not the one asked for; that is
    // an error, unlike a version that is not newer.
    struct Bad {
        std::string json, message;
    } bad[] = {
        {"not json", "not valid JSON"},
        {"[]", "not a JSON object"},
        {R"({"url":"https://u/x","signature":"a"})", "no version"},
        {R"({"version":"eight","url":"https://u/x","signature":"a"})", "invalid version"},
        {R"({"version":"0.8.0","signature":"a"})", "no package address"},
        {R"({"version":"0.8.0","url":"https://u/x"})", "no signature"},
        {R"({"version":"0.8.0","platforms":{"windows-x86_64":{"url":"https://u/x","signature":"a"}}})",
         "offers nothing for linux-x86_64"},
    };
    for (const auto& b : bad) {
        auto r = read_manifest(b.json, "linux-x86_64", "0.7.3");
        ASSERT_FALSE(r) << b.json;
        EXPECT_NE(r.error().find(b.message), std::string::npos) << r.error();
    }
}

TEST(UpdateManifest, EndpointTemplateIsFilledIn) {
    EXPECT_EQ(
        expand_endpoint("https://h/updates/{{target}}-{{arch}}.json?v={{current_version}}", "linux", "x86_64", "0.7.3"),
        "https://h/updates/linux-x86_64.json?v=0.7.3");
}

TEST(UpdateAddress, HttpsOnlyAndPlainHttpOnlyToLoopbackInTests) {
    struct Case {
        const char* url;
        PlainHttp plain;
        bool allowed;
    } cases[] = {
        {"https://updates.example/x.json", PlainHttp::Refused, true},
        {"HTTPS://updates.example/x.json", PlainHttp::Refused, true},
        {"http://updates.example/x.json", PlainHttp::Refused, false},
        {"http://127.0.0.1:8000/x.json", PlainHttp::Refused, false},
        {"http://127.0.0.1:8000/x.json", PlainHttp::LoopbackOnly, true},
        {"http://127.9.9.9/x", PlainHttp::LoopbackOnly, true},
        {"http://[::1]:80/x", PlainHttp::LoopbackOnly, true},
        {"http://localhost/x", PlainHttp::LoopbackOnly, true},
        {"http://192.0.2.1/x", PlainHttp::LoopbackOnly, false},
        {"http://127.0.0.1.evil.example/x", PlainHttp::LoopbackOnly, false},
        {"ftp://127.0.0.1/x", PlainHttp::LoopbackOnly, false},
        {"file:///etc/passwd", PlainHttp::LoopbackOnly, false},
        {"not an address", PlainHttp::LoopbackOnly, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(allowed_address(c.url, c.plain).has_value(), c.allowed) << c.url;
    // The phrase "HTTPS only" is what the shell tests below search for when an address is turned
    // down, so changing it in the policy breaks them as well.
    EXPECT_NE(allowed_address("http://u.example/x", PlainHttp::Refused).error().find("HTTPS only"), std::string::npos);
}

// --- keys and signatures made by minisign ------------------------------------

struct Keys {
    fs::path dir;
    fs::path pub, sec;
    // The build setting's form: the public key file, base64 encoded.
    std::string setting() const {
        // base64 -w0 keeps the encoded key on one line, since the default would wrap it. The pipe
        // is read until fread returns 0, so the result may be longer than the buffer.
        std::string out;
        FILE* p = ::popen(("base64 -w0 " + pub.string()).c_str(), "r");
        char buf[512];
        while (std::size_t n = std::fread(buf, 1, sizeof buf, p))
            out.append(buf, n);
        ::pclose(p);
        return out;
    }
};

// -W makes a secret key without a password, so that signing later needs no prompt, and -f lets an
// existing pair be overwritten. A failure is recorded but the paths are returned anyway, because a
// function that returns a value cannot use the ASSERT macros.
Keys make_keys(const fs::path& dir, const std::string& name) {
    Keys k{dir, dir / (name + ".pub"), dir / (name + ".key")};
    EXPECT_EQ(run("minisign -G -W -f -p " + k.pub.string() + " -s " + k.sec.string() + " >/dev/null 2>&1"), 0);
    return k;
}

// What a release's signature vouches for: version, platform, processor, file.
std::string claim(const std::string& version, const std::string& file, const std::string& arch = machine_arch(),
                  const std::string& target = "linux") {
    // The fields are separated by tabs. On an x86_64 machine claim("0.8.0", "new.AppImage") gives
    // timestamp:1765000000, version:0.8.0, target:linux, arch:x86_64 and file:new.AppImage. The
    // updater compares these with the offer, so a test changes one argument to make one mismatch.
    return "timestamp:1765000000\tversion:" + version + "\ttarget:" + target + "\tarch:" + arch + "\tfile:" + file;
}

// Signs a file with that trusted comment; legacy: the plain Ed25519 form
// instead of the prehashed one.
std::string sign(const Keys& k, const fs::path& file, bool legacy = false,
                 const std::string& comment = "quarrin test") {
    fs::path sig = file.string() + ".minisig";
    // The comment travels through a file and a quoted $(cat ...), which brings its tabs through
    // the shell unchanged.
    write_file(file.string() + ".comment", comment);
    // -l asks for the legacy signature and -t sets the trusted comment. Standard input is
    // /dev/null so that a prompt would meet the end of input instead of hanging the test.
    EXPECT_EQ(run("minisign -S " + std::string(legacy ? "-l " : "") + "-s " + k.sec.string() + " -m " + file.string() +
                  " -x " + sig.string() + " -t \"$(cat " + file.string() + ".comment)\" </dev/null >/dev/null 2>&1"),
              0);
    return read_file(sig);
}

// Signed for the offer of `version` served as `file`.
std::string sign_for(const Keys& k, const fs::path& file, const std::string& version, const std::string& served_as,
                     bool legacy = false) {
    // served_as has to be the last part of the path in the offered address, not the name of the
    // signed file. A package offered at /cut/new.AppImage is signed as "new.AppImage", and one
    // behind /redirect?to=... as "redirect".
    return sign(k, file, legacy, claim(version, served_as));
}

// The manifest carries a signature file of several lines as one JSON string, and base64 on a
// single line needs no escaping there. The temporary folder goes away on return, after the pipe
// has been closed.
std::string base64_of(const std::string& text) {
    TempDir t;
    write_file(t / "in", text);
    std::string out;
    FILE* p = ::popen(("base64 -w0 " + (t / "in").string()).c_str(), "r");
    char buf[512];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p))
        out.append(buf, n);
    ::pclose(p);
    return out;
}

// Two independent key pairs: ours goes into the checks as the expected key, theirs stands for a
// valid signature by someone else. A skip in SetUp keeps the test body from running, so the body
// can rely on both pairs.
struct Signing : ::testing::Test {
    TempDir tmp;
    Keys ours, theirs;
    void SetUp() override {
        if (!have_minisign()) GTEST_SKIP() << "minisign is missing";
        ours = make_keys(tmp.path(), "ours");
        theirs = make_keys(tmp.path(), "theirs");
    }
};

TEST_F(Signing, BothFormsVerifyAndEveryChangeIsRefused) {
    write_file(tmp / "pkg", std::string(100000, 'q') + "end");
    auto key = read_public_key(ours.setting());
    ASSERT_TRUE(key) << key.error();
    ASSERT_TRUE(read_public_key(read_file(ours.pub)));  // the file's text itself
    // Two signature forms times two encodings gives four rounds. The manifest delivers base64
    // while minisign writes plain text, and read_signature has to take either.
    for (bool legacy : {false, true}) {
        const std::string text = sign(ours, tmp / "pkg", legacy);
        for (const std::string& form : {text, base64_of(text)}) {
            auto sig = read_signature(form);
            ASSERT_TRUE(sig) << sig.error();
            // By default minisign signs a hash of the file, and with -l the file itself. The flag
            // must come out right because verification has to feed the matching input to the key.
            EXPECT_EQ(sig->prehashed, !legacy);
            EXPECT_TRUE(verify_bytes(read_file(tmp / "pkg"), *sig, *key));
            EXPECT_FALSE(verify_bytes(read_file(tmp / "pkg") + "x", *sig, *key));
            EXPECT_FALSE(verify_bytes(read_file(tmp / "pkg").substr(10), *sig, *key));
            // A wrong key is told apart from changed bytes: the error names "another key". A
            // signature carries the id of its key, so this can be seen without the package, which
            // the check relies on to refuse before any download.
            auto other = read_public_key(theirs.setting());
            auto refused = verify_bytes(read_file(tmp / "pkg"), *sig, *other);
            ASSERT_FALSE(refused);
            EXPECT_NE(refused.error().find("another key"), std::string::npos) << refused.error();
        }
        // A changed trusted comment no longer verifies.
        std::string forged = std::regex_replace(text, std::regex("trusted comment: [^\n]*"), "trusted comment: other");
        // The text still has the right shape, so reading it succeeds; it is the verification that
        // must fail. minisign adds a second signature over the trusted comment, and the package
        // bytes alone would still match the first one.
        auto sig = read_signature(forged);
        ASSERT_TRUE(sig);
        EXPECT_FALSE(verify_bytes(read_file(tmp / "pkg"), *sig, *key));
    }
    // Malformed input has to fail while being read, so that no half-filled signature ever gets as
    // far as verification.
    for (const char* junk :
         {"", "untrusted comment: x\n", "aGVsbG8=", "untrusted comment: x\nRWQ=\ntrusted comment: y\nAA==\n"})
        EXPECT_FALSE(read_signature(junk)) << junk;
    EXPECT_FALSE(read_public_key("bm90IGEga2V5"));
}

// --- the loopback update server ----------------------------------------------

constexpr const char* server_py = R"PY(
import http.server, os, sys, urllib.parse
root, portfile, log = sys.argv[1], sys.argv[2], sys.argv[3]
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *a): pass
    def do_GET(self):
        with open(log, "a") as f: f.write(self.path + "\n")
        u = urllib.parse.urlparse(self.path)
        q = urllib.parse.parse_qs(u.query)
        if u.path == "/redirect":
            self.send_response(302); self.send_header("Location", q["to"][0])
            self.send_header("Content-Length", "0"); self.end_headers(); return
        if u.path == "/none":
            self.send_response(204); self.end_headers(); return
        if u.path.startswith("/stall/"):
            # Half the body, then nothing until the client gives up.
            data = open(os.path.join(root, os.path.basename(u.path)), "rb").read()
            self.send_response(200); self.send_header("Content-Length", str(len(data))); self.end_headers()
            self.wfile.write(data[: len(data) // 2]); self.wfile.flush()
            import time; time.sleep(60); return
        cut = u.path.startswith("/cut/")
        name = u.path[5:] if cut else u.path[1:]
        p = os.path.join(root, os.path.basename(name))
        if not os.path.isfile(p):
            self.send_response(404); self.send_header("Content-Length", "0"); self.end_headers(); return
        data = open(p, "rb").read()
        self.send_response(200)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if cut:
            # The connection breaks halfway through the body.
            self.wfile.write(data[: len(data) // 2]); self.wfile.flush()
            self.close_connection = True
            return
        self.wfile.write(data)
s = http.server.ThreadingHTTPServer(("127.0.0.1", 0), H)
if len(sys.argv) > 4:
    import ssl
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(sys.argv[4])
    s.socket = ctx.wrap_socket(s.socket, server_side=True)
with open(portfile + ".tmp", "w") as f: f.write(str(s.server_address[1]))
os.rename(portfile + ".tmp", portfile)
s.serve_forever()
)PY";

// Owns a Python child process from the constructor to the destructor. Files put under root() are
// served by their base name, whatever folder the address names, and a few path prefixes choose a
// misbehaviour: /cut/ breaks off halfway, /stall/ stops halfway, /redirect and /none answer
// without a body.
class Server {
public:
    // With a certificate file (key and certificate in one PEM): HTTPS.
    explicit Server(const fs::path& dir, const std::string& cert = "") : root_(dir / "www") {
        fs::create_directories(root_);
        write_file(dir / "server.py", server_py);
        log_ = dir / "requests.log";
        // The script binds port 0, so the system picks a free port, and reports it through this
        // file. It writes a temporary file and renames it, so once the file exists the number in
        // it is complete.
        const fs::path portfile = dir / "port";
        pid_ = ::fork();
        // The child does nothing but exec, and leaves with _exit if that fails, so no destructors
        // or test code of the parent run twice. With no certificate the first null pointer ends
        // the argument list early; the script then sees no fourth argument and stays on plain
        // HTTP.
        if (pid_ == 0) {
            ::execl("/usr/bin/python3", "python3", (dir / "server.py").c_str(), root_.c_str(), portfile.c_str(),
                    log_.c_str(), cert.empty() ? static_cast<char*>(nullptr) : cert.c_str(),
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
        // If the child never reports a port within 15 seconds, port_ stays 0 and up() is false.
        // Callers have to assert up() before they use url().
        if (eventually([&] { return fs::exists(portfile); }, 15s)) port_ = std::stoi(read_file(portfile));
    }
    ~Server() {
        // The guard matters when fork failed: pid_ is then -1, and kill with -1 would signal every
        // process this user may signal. The waitpid afterwards collects the child, so no zombie
        // stays behind.
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    bool up() const { return port_ > 0; }
    // The scheme is http even for a server started with a certificate; the HTTPS test takes the
    // port out of this and builds its own address.
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
    const fs::path& root() const { return root_; }
    // Compares the complete request line as logged, query included. A fetch of /cut/new.AppImage
    // or /stall/new.AppImage does not count for /new.AppImage. The log appears with the first
    // request, so a missing file means 0.
    int requests_for(const std::string& path) const {
        int n = 0;
        if (fs::exists(log_))
            for (const auto& l : read_lines(log_))
                n += l == path;
        return n;
    }

private:
    fs::path root_, log_;
    pid_t pid_ = -1;
    int port_ = 0;
};

// The JSON is glued together without escaping, so the arguments must hold no quotes or
// backslashes. The platform key is built from machine_arch(), so the offer fits the machine that
// runs the test.
std::string manifest(const std::string& version, const std::string& url, const std::string& signature) {
    return R"({"version":")" + version +
           R"(","notes":"Faster","pub_date":"2026-12-01T00:00:00Z","platforms":{"linux-)" + machine_arch() +
           R"(":{"url":")" + url + R"(","signature":")" + signature + R"("}}})";
}

struct Call {
    bool handled = false;
    Answer answer;
    int answers = 0;
};
// Declared ahead of its body because the helper methods of the Update fixture use it. The default
// arguments belong here and cannot be repeated at the definition.
Call call(Shell& shell, std::string_view cmd, std::string_view args = "{}");

// The usual road is publish(), then checked_rid() to get a handle, then download() and install()
// with it. The shell runs in this process and talks to the real loopback server, while the program
// to be replaced is a file in a temporary folder.
struct Update : ::testing::Test {
    // Members are destroyed in reverse order, so the shell goes first, then the emitter it points
    // to, then the server, and the folder they work in last. Keep tmp at the top and shell below
    // emitter.
    TempDir tmp;
    Keys ours, theirs;
    std::unique_ptr<Server> server;
    RecordingEmitter emitter;
    std::unique_ptr<Shell> shell;
    fs::path target;
    const std::string old_program = "#!/bin/sh\necho old\n";
    std::string new_program;
    // The place of the program is checked by its own table test; here it
    // passes unless a test asks for the real file system's answer.
    bool real_place_check = false;

    // The order counts: the server must be up before make_shell(), which puts its port into the
    // endpoint, and the target must exist before a shell is built around it. A fatal failure here
    // stops the test body from running.
    void SetUp() override {
        if (!have_minisign()) GTEST_SKIP() << "minisign is missing";
        if (!have_mksquashfs()) GTEST_SKIP() << "mksquashfs is missing";
        new_program = make_appimage(tmp.path(), "new");
        ASSERT_FALSE(new_program.empty());
        // A private network namespace starts with its loopback down.
        if (in_private_namespace()) (void)run("ip link set lo up >/dev/null 2>&1");
        ours = make_keys(tmp.path(), "ours");
        theirs = make_keys(tmp.path(), "theirs");
        server = std::make_unique<Server>(tmp.path());
        ASSERT_TRUE(server->up()) << "the loopback server did not start";
        // The program gets a folder of its own because packages are staged beside it.
        // expect_untouched() can then simply count entries, with no keys, images or server files
        // in the way.
        fs::create_directories(tmp / "apps");
        target = tmp / "apps" / "Quarrin.AppImage";
        write_file(target, old_program);
        ::chmod(target.c_str(), 0750);
        write_file(server->root() / "new.AppImage", new_program);
        make_shell();
    }
    // Builds a new shell with the fixture's current settings. SetUp does it once with the
    // defaults; a test that changes the address policy, the endpoint, the certificate or
    // real_place_check has to call it again for the change to count.
    void make_shell(PlainHttp plain = PlainHttp::LoopbackOnly, std::string endpoint = "", std::string ca = "") {
        // The old shell is gone before the new one is made, so two of them never work on the same
        // target and emitter at once.
        shell.reset();
        ShellOptions o;
        o.emitter = &emitter;
        o.supervisor.daemon_program = tmp / "no-such-quarrind";
        o.supervisor.diagnostics = [](std::string_view) {};
        UpdaterOptions u;
        // The placeholders become, for example, /updates/linux-x86_64.json. The server uses just
        // the base name, which is the file publish() writes into its root.
        u.endpoint = endpoint.empty() ? server->url("/updates/{{target}}-{{arch}}.json") : endpoint;
        u.public_key = ours.setting();
        // Every offer in these tests is measured against this version: 0.8.0 is newer, 0.7.3 and
        // below are not.
        u.current_version = "0.7.3";
        u.target = target;
        // An empty answer means there is no objection to the place. With real_place_check set the
        // field is left at its default, so the updater's own check applies.
        if (!real_place_check) u.place_check = [](const fs::path&) { return std::nullopt; };
        u.plain = plain;
        u.only_trusted_ca = ca;
        o.updater = u;
        shell = std::make_unique<Shell>(o);
    }
    // Overwrites the one manifest for this platform, so the latest call wins and a later check
    // sees it. The package is a path on the server, which lets a test pick a route such as
    // "cut/new.AppImage".
    void publish(const std::string& version, const std::string& package, const std::string& signature) {
        write_file(server->root() / ("linux-" + machine_arch() + ".json"),
                   manifest(version, server->url("/" + package), base64_of(signature)));
    }
    void publish_url(const std::string& version, const std::string& url, const std::string& signature) {
        write_file(server->root() / ("linux-" + machine_arch() + ".json"),
                   manifest(version, url, base64_of(signature)));
    }
    // Only the program and nothing staged beside it.
    void expect_untouched() {
        EXPECT_EQ(read_file(target), old_program);
        int entries = 0;
        for (const auto& e : fs::directory_iterator(tmp / "apps")) {
            ++entries;
            (void)e;
        }
        EXPECT_EQ(entries, 1) << "something was left beside the program";
    }
    // Runs a check and takes the handle out of the JSON answer. A failure is recorded and gives 0,
    // and the test goes on from there, so the steps after it may fail as well.
    std::uint64_t checked_rid() {
        auto c = call(*shell, "plugin:updater|check");
        EXPECT_TRUE(c.answer) << c.answer.error();
        if (!c.answer) return 0;
        // The match refers to the text inside c.answer and does not copy it, so c has to stay
        // alive until the number has been read.
        std::smatch m;
        EXPECT_TRUE(std::regex_search(*c.answer, m, std::regex("\"rid\":(\\d+)"))) << *c.answer;
        return m.empty() ? 0 : std::stoull(m[1]);
    }
    Answer download(std::uint64_t rid) {
        return call(*shell, "plugin:updater|download", "{\"rid\":" + std::to_string(rid) + "}").answer;
    }
    Answer install(std::uint64_t rid) {
        return call(*shell, "plugin:updater|install", "{\"rid\":" + std::to_string(rid) + "}").answer;
    }
};

Call call(Shell& shell, std::string_view cmd, std::string_view args) {
    // The promise and the counter are shared with the callback, not kept on this stack. After a
    // timeout call() returns while the command may still be running, and a late answer then writes
    // to memory that still exists.
    auto promise = std::make_shared<std::promise<Answer>>();
    auto count = std::make_shared<std::atomic<int>>(0);
    Call c;
    c.handled = shell.dispatch(cmd, args, [promise, count](Answer a) {
        // Setting a promise twice throws, so a second answer is counted and otherwise dropped.
        if (count->fetch_add(1) == 0) promise->set_value(std::move(a));
    });
    // A command the shell does not know is reported at once, without waiting a minute for an
    // answer.
    if (!c.handled) return c;
    auto f = promise->get_future();
    // Sixty seconds bounds a command that never replies; the test then fails with "no answer"
    // instead of hanging.
    if (f.wait_for(60s) != std::future_status::ready) {
        c.answer = std::unexpected(std::string("no answer"));
        return c;
    }
    c.answer = f.get();
    c.answers = count->load();
    return c;
}

TEST_F(Update, CheckDownloadInstallReplacesTheFileWithProgress) {
    fs::path pkg = server->root() / "new.AppImage";
    // The signature is over the bytes in pkg, and its claim names the same version and file as the
    // offer. All of these have to agree before the check gives out a handle.
    publish("0.8.0", "new.AppImage", sign_for(ours, pkg, "0.8.0", "new.AppImage"));
    auto c = call(*shell, "plugin:updater|check");
    ASSERT_TRUE(c.answer) << c.answer.error();
    EXPECT_NE(c.answer->find("\"version\":\"0.8.0\""), std::string::npos) << *c.answer;
    EXPECT_NE(c.answer->find("\"currentVersion\":\"0.7.3\""), std::string::npos);
    EXPECT_NE(c.answer->find("\"body\":\"Faster\""), std::string::npos);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(*c.answer, m, std::regex("\"rid\":(\\d+)")));
    const auto rid = std::stoull(m[1]);

    auto d = download(rid);
    ASSERT_TRUE(d) << d.error();
    EXPECT_EQ(read_file(target), old_program) << "nothing is put in place before install";
    // Started with the size, chunks adding up to it, then Finished.
    auto events = emitter.events();
    // Three is the least a finished download can show: Started, one chunk or more, and Finished.
    ASSERT_GE(events.size(), 3u);
    for (const auto& [name, _] : events)
        EXPECT_EQ(name, "updater://progress");
    EXPECT_EQ(events.front().second,
              "{\"rid\":" + std::to_string(rid) +
                  ",\"event\":\"Started\",\"data\":{\"contentLength\":" + std::to_string(new_program.size()) + "}}");
    EXPECT_NE(events.back().second.find("\"Finished\""), std::string::npos);
    // Events without a chunkLength, such as Started and Finished, do not match and add nothing.
    // The sum must equal the size announced at the start, so a chunk lost or reported twice would
    // show.
    std::uint64_t sum = 0;
    for (const auto& [_, p] : events)
        if (std::regex_search(p, m, std::regex("\"chunkLength\":(\\d+)"))) sum += std::stoull(m[1]);
    EXPECT_EQ(sum, new_program.size());

    // Asked twice: the second download and install find the work done.
    ASSERT_TRUE(download(rid));
    // Still one request after two downloads: the second was answered from the package already
    // staged.
    EXPECT_EQ(server->requests_for("/new.AppImage"), 1);
    auto i = install(rid);
    ASSERT_TRUE(i) << i.error();
    EXPECT_EQ(read_file(target), new_program);
    struct stat st{};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    // The mask drops the file type and keeps the permission and special bits. The target was given
    // 0750 in SetUp, which is unlike the usual 0644 or 0755, so a new file with default
    // permissions would be noticed.
    EXPECT_EQ(st.st_mode & 07777, 0750u) << "the new program keeps the old one's permissions";
    EXPECT_TRUE(install(rid));
    EXPECT_EQ(read_file(target), new_program);
    int entries = 0;
    // Adds one for each entry; the part multiplied by zero leaves the count alone and merely makes
    // use of e.
    for (const auto& e : fs::directory_iterator(tmp / "apps"))
        entries += 1 + 0 * static_cast<int>(e.path().empty());
    EXPECT_EQ(entries, 1);
}

TEST_F(Update, RefusedPackagesChangeNothing) {
    fs::path pkg = server->root() / "new.AppImage";
    write_file(server->root() / "truncated.AppImage", new_program.substr(0, new_program.size() / 2));
    write_file(server->root() / "other.AppImage", "#!/bin/sh\necho evil\n");
    // The rows publish through functions because they share one manifest file, so each has to be
    // written when its turn comes. In "bad signature" the claim names other.AppImage, as offered,
    // but the signed bytes are those of new.AppImage: the check passes and the mismatch appears
    // after the download. The message is a regular expression, so a row may list alternatives.
    struct Case {
        const char* name;
        std::function<void()> publish;
        const char* message;
        bool at_check = false;  // the signature's own header is refused before any download
    } cases[] = {
        {"bad signature", [&] { publish("0.8.0", "other.AppImage", sign_for(ours, pkg, "0.8.0", "other.AppImage")); },
         "does not match its signature"},
        {"wrong key", [&] { publish("0.8.0", "new.AppImage", sign_for(theirs, pkg, "0.8.0", "new.AppImage")); },
         "another key", true},
        {"legacy form, wrong key",
         [&] { publish("0.8.0", "new.AppImage", sign_for(theirs, pkg, "0.8.0", "new.AppImage", true)); }, "another key",
         true},
        {"truncated",
         [&] { publish("0.8.0", "truncated.AppImage", sign_for(ours, pkg, "0.8.0", "truncated.AppImage")); },
         "does not match its signature"},
        {"interrupted", [&] { publish("0.8.0", "cut/new.AppImage", sign_for(ours, pkg, "0.8.0", "new.AppImage")); },
         "ended early|Connection terminated unexpectedly"},
        {"missing", [&] { publish("0.8.0", "gone.AppImage", sign_for(ours, pkg, "0.8.0", "gone.AppImage")); },
         "answered 404"},
        {"redirect away from loopback",
         [&] {
             // The first address is on loopback and its file name is "redirect", matching the
             // claim, so the check lets it through. The refusal comes during the download, when
             // the server points to a plain HTTP address elsewhere, so the policy has to hold for
             // redirects too.
             publish_url("0.8.0", server->url("/redirect?to=http://192.0.2.1/new.AppImage"),
                         sign_for(ours, pkg, "0.8.0", "redirect"));
         },
         "HTTPS only"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.publish();
        if (c.at_check) {
            auto checked = call(*shell, "plugin:updater|check");
            ASSERT_FALSE(checked.answer);
            EXPECT_TRUE(std::regex_search(checked.answer.error(), std::regex(c.message))) << checked.answer.error();
            // The count covers the whole test so far. It is 0 here because the earlier row fetched
            // other.AppImage; a new row that really downloads /new.AppImage must come after those
            // refused at the check.
            EXPECT_EQ(server->requests_for("/new.AppImage"), 0);
            expect_untouched();
            continue;
        }
        const auto rid = checked_rid();
        auto d = download(rid);
        ASSERT_FALSE(d);
        EXPECT_TRUE(std::regex_search(d.error(), std::regex(c.message))) << d.error();
        // The check succeeded, so the handle is known, but a failed download leaves nothing to
        // install. The error says so, unlike the one for an unknown handle.
        auto i = install(rid);
        ASSERT_FALSE(i);
        EXPECT_NE(i.error().find("has not been downloaded"), std::string::npos) << i.error();
        expect_untouched();
    }
}

TEST_F(Update, OlderOrEqualVersionsAreNotOffered) {
    fs::path pkg = server->root() / "new.AppImage";
    for (const char* v : {"0.7.3", "0.7.2", "0.6.9"}) {
        // The signature is valid and claims exactly the offered version, so the comparison with
        // 0.7.3 is the one thing left that can hold the offer back.
        publish(v, "new.AppImage", sign_for(ours, pkg, v, "new.AppImage"));
        auto c = call(*shell, "plugin:updater|check");
        ASSERT_TRUE(c.answer) << c.answer.error();
        EXPECT_EQ(*c.answer, "null") << v;
    }
    // A handle that was never offered installs nothing.
    auto i = install(7);
    ASSERT_FALSE(i);
    EXPECT_NE(i.error().find("no longer offered"), std::string::npos);
    EXPECT_EQ(server->requests_for("/new.AppImage"), 0);
    expect_untouched();
}

TEST_F(Update, AddressesThatAreNotAllowedAreNeverFetched) {
    fs::path pkg = server->root() / "new.AppImage";
    // The offer itself is in order, so the refusals that follow come from the addresses and not
    // from the signature or the version.
    publish("0.8.0", "new.AppImage", sign_for(ours, pkg, "0.8.0", "new.AppImage"));
    // Without the test setting, plain HTTP is refused even on loopback.
    make_shell(PlainHttp::Refused);
    auto c = call(*shell, "plugin:updater|check");
    ASSERT_FALSE(c.answer);
    EXPECT_NE(c.answer.error().find("HTTPS only"), std::string::npos) << c.answer.error();
    // A manifest offering a plain-HTTP package elsewhere is refused at the check.
    make_shell();
    publish_url("0.8.0", "http://192.0.2.1/new.AppImage", sign_for(ours, pkg, "0.8.0", "new.AppImage"));
    c = call(*shell, "plugin:updater|check");
    ASSERT_FALSE(c.answer);
    EXPECT_NE(c.answer.error().find("HTTPS only"), std::string::npos) << c.answer.error();
    // The manifest's own redirect to plain HTTP elsewhere.
    make_shell(PlainHttp::LoopbackOnly, server->url("/redirect?to=http://192.0.2.1/m.json"));
    c = call(*shell, "plugin:updater|check");
    ASSERT_FALSE(c.answer);
    EXPECT_NE(c.answer.error().find("HTTPS only"), std::string::npos) << c.answer.error();
    // No update at all: 204.
    make_shell(PlainHttp::LoopbackOnly, server->url("/none"));
    c = call(*shell, "plugin:updater|check");
    ASSERT_TRUE(c.answer) << c.answer.error();
    // An empty 204 reply gives the same answer as a version that is not newer: a success with
    // null, not an error.
    EXPECT_EQ(*c.answer, "null");
    expect_untouched();
}

TEST_F(Update, AServerWhoseCertificateIsNotTrustedIsRefused) {
    if (run("command -v openssl >/dev/null 2>&1") != 0) GTEST_SKIP() << "openssl is missing";
    // A second folder is needed because the fixture's server already has its port file, script and
    // www folder in tmp. With the old port file in place, the wait for the new server would end at
    // once with the wrong port.
    TempDir tls;
    ASSERT_EQ(run("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 -addext "
                  "subjectAltName=IP:127.0.0.1 -keyout " +
                  (tls / "k.pem").string() + " -out " + (tls / "c.pem").string() + " >/dev/null 2>&1 && cat " +
                  (tls / "k.pem").string() + " " + (tls / "c.pem").string() + " > " + (tls / "both.pem").string()),
              0);
    Server https(tls.path(), (tls / "both.pem").string());
    ASSERT_TRUE(https.up());
    write_file(https.root() / "m.json", manifest("0.8.0", "https://127.0.0.1/x", "eA=="));
    const std::string url =
        "https://127.0.0.1:" + https.url("").substr(std::string("http://127.0.0.1:").size()) + "/m.json";
    make_shell(PlainHttp::Refused, url);
    auto c = call(*shell, "plugin:updater|check");
    ASSERT_FALSE(c.answer) << *c.answer;
    // The error must be about fetching. An HTTPS address passes the address policy, so the failure
    // comes from the connection itself.
    EXPECT_NE(c.answer.error().find("could not fetch " + url), std::string::npos) << c.answer.error();
    // Another certificate named: the server is not trusted, nor is the system's list.
    ASSERT_EQ(run("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=other -keyout " +
                  (tls / "k2.pem").string() + " -out " + (tls / "c2.pem").string() + " >/dev/null 2>&1"),
              0);
    make_shell(PlainHttp::Refused, url, (tls / "c2.pem").string());
    c = call(*shell, "plugin:updater|check");
    ASSERT_FALSE(c.answer);
    EXPECT_NE(c.answer.error().find("could not fetch " + url), std::string::npos) << c.answer.error();
    // Trusted by a test build that names its certificate: the manifest is
    // read (and its made-up signature refused).
    make_shell(PlainHttp::Refused, url, (tls / "c.pem").string());
    c = call(*shell, "plugin:updater|check");
    ASSERT_FALSE(c.answer) << *c.answer;
    // Getting as far as this complaint proves that the connection was accepted and the manifest
    // read, since the signature is looked at after both.
    EXPECT_NE(c.answer.error().find("not a minisign signature"), std::string::npos) << c.answer.error();
    expect_untouched();
}

TEST_F(Update, AStagedPackageChangedOnDiskIsNotInstalled) {
    fs::path pkg = server->root() / "new.AppImage";
    publish("0.8.0", "new.AppImage", sign_for(ours, pkg, "0.8.0", "new.AppImage"));
    const auto rid = checked_rid();
    ASSERT_TRUE(download(rid));
    bool changed = false;
    // The staged file has a name the test does not know, so it takes whatever lies beside the
    // program.
    for (const auto& e : fs::directory_iterator(tmp / "apps"))
        if (e.path() != target) {
            // The change comes after the download was verified, so the install has to check the
            // staged bytes again instead of relying on that earlier result.
            std::ofstream(e.path(), std::ios::app) << "tampered";
            changed = true;
        }
    ASSERT_TRUE(changed) << "no staged package beside the program";
    auto i = install(rid);
    ASSERT_FALSE(i);
    EXPECT_NE(i.error().find("does not match"), std::string::npos) << i.error();
    // One entry must be left, so the refused install also has to remove the changed package.
    expect_untouched();
}

TEST_F(Update, WithoutATargetNothingIsFetched) {
    shell.reset();
    // These options carry no updater at all. The three commands are still recognised and answer
    // with an error, while an unknown name under the same prefix is not handled.
    ShellOptions o;
    o.supervisor.daemon_program = tmp / "no-such-quarrind";
    shell = std::make_unique<Shell>(o);
    for (const char* cmd : {"plugin:updater|check", "plugin:updater|download", "plugin:updater|install"}) {
        auto c = call(*shell, cmd, "{\"rid\":1}");
        ASSERT_TRUE(c.handled);
        ASSERT_FALSE(c.answer);
        EXPECT_EQ(c.answer.error(), "self-update is not available");
    }
    auto c = call(*shell, "plugin:updater|download", "{}");
    EXPECT_FALSE(c.answer);
    EXPECT_FALSE(call(*shell, "plugin:updater|nonsense").handled);
}

// Signed by us and rightly claimed is not enough: only an AppImage of ours
// takes the program's place.
TEST_F(Update, OnlyAnAppImageOfOursReplacesTheProgram) {
    fs::path pkg = server->root() / "new.AppImage";
    struct Case {
        const char* name;
        std::string bytes;
        const char* message;
    };
    // The rows hold the raw package, because each is signed anew in the loop with a correct claim.
    // Whatever refuses them must therefore have looked at the contents.
    std::vector<Case> cases = {
        {"a Debian package",
         "!<arch>\ndebian-binary   1765000000  0     0     100644  4         `\n2.0\n" + std::string(4096, 'd'),
         "not a program"},
        {"a program without the AppImage mark", make_appimage(tmp.path(), "unmarked", {.marked = false}),
         "is not an AppImage"},
        {"a marked program without an image", read_file("/usr/bin/true"), "is not an AppImage"},
        {"another program's AppImage",
         make_appimage(tmp.path(), "other", {.files = {"usr/bin/other", "other.desktop"}}),
         "has no app.quarrin.desktop"},
        {"an AppImage without quarrind",
         make_appimage(tmp.path(), "half", {.files = {"app.quarrin.desktop", "usr/bin/quarrin"}}),
         "has no usr/bin/quarrind"},
        {"an image in another compression", make_appimage(tmp.path(), "xz", {.compression = "xz"}),
         "not gzip-compressed"},
    };
    // The marked program: the mark itself on a plain program.
    cases[2].bytes[8] = 'A';
    // Together with the byte before it this repeats what make_appimage writes with dd. The bytes
    // are those of a plain program with no image behind them, so the mark alone must not be
    // enough.
    cases[2].bytes[9] = 'I';
    cases[2].bytes[10] = 2;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Guards against a failed build: an empty package would be refused for the wrong reason.
        ASSERT_FALSE(c.bytes.empty());
        write_file(pkg, c.bytes);
        publish("0.8.0", "new.AppImage", sign_for(ours, pkg, "0.8.0", "new.AppImage"));
        // The check succeeds, since the manifest and signature are in order; the contents are
        // judged once the package has arrived, as part of the download.
        const auto rid = checked_rid();
        auto d = download(rid);
        ASSERT_FALSE(d);
        EXPECT_NE(d.error().find(c.message), std::string::npos) << d.error();
        EXPECT_FALSE(install(rid));
        expect_untouched();
    }
    // Ours goes in.
    write_file(pkg, new_program);
    // The same path and version as the refused rows, signed again for the new bytes. It has to be
    // accepted by the same shell, so an earlier refusal must not stick.
    publish("0.8.0", "new.AppImage", sign_for(ours, pkg, "0.8.0", "new.AppImage"));
    const auto rid = checked_rid();
    auto d = download(rid);
    ASSERT_TRUE(d) << d.error();
    ASSERT_TRUE(install(rid));
    EXPECT_EQ(read_file(target), new_program);
}

TEST_F(Update, AProgramInAFolderOthersCanWriteIsNotUpdated) {
    ::chmod((tmp / "apps").c_str(), 01777);
    // Has to be set before make_shell(), which reads it while filling in the options. The folder
    // is now writable for everyone with the sticky bit, as /tmp is, and the real check must object
    // to that.
    real_place_check = true;
    make_shell();
    fs::path pkg = server->root() / "new.AppImage";
    publish("0.8.0", "new.AppImage", sign_for(ours, pkg, "0.8.0", "new.AppImage"));
    auto c = call(*shell, "plugin:updater|check");
    ASSERT_FALSE(c.answer) << *c.answer;
    EXPECT_NE(c.answer.error().find("Quarrin cannot update itself at " + target.string()), std::string::npos)
        << c.answer.error();
    EXPECT_NE(c.answer.error().find((tmp / "apps").string() + " can be changed by other users"), std::string::npos)
        << c.answer.error();
    EXPECT_NE(c.answer.error().find("~/Applications"), std::string::npos) << c.answer.error();
    // The place is judged before the network is used, so not even the manifest is requested. The
    // path is the endpoint template after its placeholders have been filled in.
    EXPECT_EQ(server->requests_for("/updates/linux-" + machine_arch() + ".json"), 0) << "nothing is fetched";
    expect_untouched();
}

TEST(UpdateClaims, ReadsTheFieldsOfTheTrustedComment) {
    // Tabs and spaces both separate fields, so "file:Q 1.AppImage" is read as the file "Q" and the
    // rest is ignored. A file name with a space can therefore not be claimed in full.
    auto got = read_signed_for("timestamp:1765000000\tversion:0.8.0\ttarget:linux\tarch:x86_64\tfile:Q 1.AppImage");
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->file, "Q") << "a space ends a field";
    // Mixed separators, a double space and a trailing word that is no field must not disturb the
    // result.
    got = read_signed_for("timestamp:1 version:0.8.0  target:linux\tarch:x86_64 file:Quarrin-0.8.0.AppImage hashed");
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, (SignedFor{"0.8.0", "linux", "x86_64", "Quarrin-0.8.0.AppImage"}));
    // A missing field, an empty one and a repeated one are all errors. With version:0.8.0 and
    // version:0.9.0 together there is no telling which one was meant, so neither is picked.
    struct Bad {
        const char *comment, *message;
    } bad[] = {
        {"quarrin test", "which version"},
        {"version:0.8.0 target:linux arch:x86_64", "which file"},
        {"version:0.8.0 target:linux file:x", "which arch"},
        {"version:0.8.0 version:0.9.0 target:linux arch:x86_64 file:x", "version twice"},
        {"version: target:linux arch:x86_64 file:x", "which version"},
    };
    for (const auto& b : bad) {
        auto r = read_signed_for(b.comment);
        ASSERT_FALSE(r) << b.comment;
        EXPECT_NE(r.error().find(b.message), std::string::npos) << r.error();
    }
    // The name is the last part of the path with %20 decoded and the query dropped. An address
    // that ends in a slash has no name and gives an empty string.
    EXPECT_EQ(package_file_name("https://h.example/dl/Quarrin%200.8.0.AppImage?x=1"), "Quarrin 0.8.0.AppImage");
    EXPECT_EQ(package_file_name("https://h.example/"), "");
}

// A signed package offered for something its signature does not vouch for
// is refused at the check, before anything is downloaded.
TEST_F(Update, SignaturesForAnotherVersionProcessorOrFileAreRefused) {
    fs::path pkg = server->root() / "new.AppImage";
    // Picks a processor this machine does not have, so the row means the same on x86_64 and on
    // aarch64.
    const std::string foreign = machine_arch() == "aarch64" ? "x86_64" : "aarch64";
    struct Case {
        const char* name;
        std::string offered, comment, message;
    } cases[] = {
        {"an older release offered as newer", "0.8.0", claim("0.7.0", "new.AppImage"), "signed as version 0.7.0"},
        {"the running release offered as newer", "0.8.0", claim("0.7.3", "new.AppImage"), "signed as version 0.7.3"},
        {"another processor", "0.8.0", claim("0.8.0", "new.AppImage", foreign),
         "is for linux-" + foreign + ", not this computer"},
        {"another platform", "0.8.0", claim("0.8.0", "new.AppImage", machine_arch(), "windows"), "is for windows-"},
        {"another signed file", "0.8.0", claim("0.8.0", "quarrind-0.8.0.tar.gz"),
         "the signature is for the file quarrind-0.8.0.tar.gz, not new.AppImage"},
        {"a signature that names nothing", "0.8.0", "quarrin test", "does not say which version"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The signature is made with our key over the very bytes on offer, so it verifies in each
        // row. The claim in its comment is the one thing that disagrees with the offer.
        publish(c.offered, "new.AppImage", sign(ours, pkg, false, c.comment));
        auto checked = call(*shell, "plugin:updater|check");
        ASSERT_FALSE(checked.answer) << *checked.answer;
        EXPECT_NE(checked.answer.error().find(c.message), std::string::npos) << checked.answer.error();
        EXPECT_NE(checked.answer.error().find("update refused"), std::string::npos) << checked.answer.error();
        EXPECT_FALSE(install(1));
        expect_untouched();
    }
    // A trusted comment changed after signing does not verify.
    std::string text = sign_for(ours, pkg, "0.8.0", "old.AppImage");
    text = std::regex_replace(text, std::regex("file:old"), "file:new");
    publish("0.8.0", "new.AppImage", text);
    auto forged = call(*shell, "plugin:updater|check");
    ASSERT_FALSE(forged.answer);
    EXPECT_NE(forged.answer.error().find("trusted comment does not verify"), std::string::npos)
        << forged.answer.error();
    // Counted over the whole test: neither the rows above nor the edited comment led to a
    // download.
    EXPECT_EQ(server->requests_for("/new.AppImage"), 0);
    expect_untouched();
}

TEST_F(Update, ARunningDownloadCanBeCancelled) {
    fs::path pkg = server->root() / "new.AppImage";
    // The stall route announces the full size, sends half and then goes quiet, so the download is
    // certain to be still running when the cancel arrives. The last part of the path is still
    // new.AppImage, which keeps the claim valid.
    publish("0.8.0", "stall/new.AppImage", sign_for(ours, pkg, "0.8.0", "new.AppImage"));
    const auto rid = checked_rid();
    // download() blocks until its answer comes, so it needs a thread of its own. A future from
    // std::async waits in its destructor, so the captured references stay valid even if an
    // assertion leaves the test early.
    auto pending = std::async(std::launch::async, [&] { return download(rid); });
    // Under way: the size is announced and bytes have arrived.
    ASSERT_TRUE(eventually([&] { return emitter.events().size() >= 2; }, 30s));
    EXPECT_FALSE(fs::exists(target.string() + ".none"));
    auto c = call(*shell, "plugin:updater|cancel");
    ASSERT_TRUE(c.handled);
    ASSERT_TRUE(c.answer) << c.answer.error();
    // The cancel is answered separately; the waiting download then ends with an error of its own
    // instead of staying open.
    auto d = pending.get();
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error(), "the download was cancelled");
    auto i = install(rid);
    ASSERT_FALSE(i);
    expect_untouched();
    // The offer stands: a download can start again.
    publish("0.8.0", "new.AppImage", sign_for(ours, pkg, "0.8.0", "new.AppImage"));
    // A fresh check is needed because the new manifest points to another path, while the old
    // handle belongs to the stalled address.
    const auto again = checked_rid();
    ASSERT_TRUE(download(again));
    ASSERT_TRUE(install(again));
    EXPECT_EQ(read_file(target), new_program);
}

TEST_F(Update, PackagesStagedBeforeACrashAreRemovedAtTheNextStart) {
    const fs::path apps = tmp / "apps";
    // These match the staging pattern: a dot, the program's file name, ".update-" and six
    // characters. Of the names below, "toolong7" has eight characters, while "link00" and "dir000"
    // fit the pattern but are not regular files.
    for (const char* name : {".Quarrin.AppImage.update-a1B2c3", ".Quarrin.AppImage.update-ZZZZZZ"})
        write_file(apps / name, "half a package");
    // Not ours to remove: other names, a link, a folder.
    write_file(apps / "notes.txt", "keep");
    write_file(apps / ".Other.AppImage.update-a1B2c3", "keep");
    write_file(apps / ".Quarrin.AppImage.update-toolong7", "keep");
    fs::create_symlink(apps / "notes.txt", apps / ".Quarrin.AppImage.update-link00");
    fs::create_directory(apps / ".Quarrin.AppImage.update-dir000");
    // Nothing is checked or downloaded here; building the shell is itself what clears the
    // leftovers.
    make_shell();
    // A folder is listed in no fixed order, so the names are gathered in a set and compared as a
    // whole. This also catches a file that should have stayed.
    std::set<std::string> left;
    for (const auto& e : fs::directory_iterator(apps))
        left.insert(e.path().filename().string());
    EXPECT_EQ(left, (std::set<std::string>{"Quarrin.AppImage", "notes.txt", ".Other.AppImage.update-a1B2c3",
                                           ".Quarrin.AppImage.update-toolong7", ".Quarrin.AppImage.update-link00",
                                           ".Quarrin.AppImage.update-dir000"}));
    EXPECT_EQ(read_file(target), old_program);
}

// --- whose AppImage this is ---------------------------------------------------

// A small AppImage made here: an ELF program with a squashfs image appended,
// and the folder our runtime would have unpacked it into.
struct AppImageFiles : ::testing::Test {
    TempDir tmp;
    fs::path image, appdir, exe;
    void SetUp() override {
        if (!have_mksquashfs()) GTEST_SKIP() << "mksquashfs is missing";
        appdir = make_unpacked_appdir(tmp.path());
        exe = appdir / "usr" / "bin" / "quarrin";
        write_file(exe, "program");
        ASSERT_EQ(run("mksquashfs " + appdir.string() + " " + (tmp / "fs.squashfs").string() +
                      " -quiet -no-progress -noappend >/dev/null 2>&1"),
                  0);
        image = tmp / "Quarrin.AppImage";
        // The mark at offset 8 is not written here. An image that is already running is believed
        // by its ELF start, its squashfs part and its folder, whereas an update file must also
        // carry the mark.
        ASSERT_EQ(run("cat /usr/bin/true " + (tmp / "fs.squashfs").string() + " > " + image.string()), 0);
        ::chmod(image.c_str(), 0755);
    }
};

TEST_F(AppImageFiles, BelievedOnlyWhenTheFileIsAnAppImageHoldingThisProgram) {
    write_file(tmp / "script.AppImage", "#!/bin/sh\nexec quarrin\n");
    ASSERT_EQ(run("cp /usr/bin/true " + (tmp / "plain").string()), 0);
    fs::create_directories(tmp / "other-appdir" / "usr" / "bin");
    // The private folder around "root". The rows below use it to name neighbours such as "root2"
    // and "roo", which a plain comparison of text could take for the real one.
    const fs::path holder = appdir.parent_path();
    fs::create_directories(holder / "root2");
    // Folders that hold this program but are not the runtime's own.
    fs::create_directories(tmp / "installed" / "usr" / "bin");
    fs::create_directories(tmp / "open" / ".extract_quarrin.test01" / "root" / "usr" / "bin");
    ::chmod((tmp / "open" / ".extract_quarrin.test01").c_str(), 0755);
    fs::create_directories(tmp / "named" / "root" / "usr" / "bin");
    ::chmod((tmp / "named").c_str(), 0700);
    const std::string img = image.string(), dir = appdir.string();
    // Both variables are optional because unset and wrong are different cases; an unset one is
    // passed on as a null pointer. They go in as arguments, so the rows need not touch the
    // environment of the test process.
    struct Case {
        const char* name;
        std::optional<std::string> appimage, appdir;
        fs::path exe;
        const char* message;  // nullptr: believed
    } cases[] = {
        {"ours", img, dir, exe, nullptr},
        {"ours, APPDIR with a trailing slash", img, dir + "/", exe, nullptr},
        {"no APPIMAGE", std::nullopt, dir, exe, "APPIMAGE is not set"},
        {"relative", "Quarrin.AppImage", dir, exe, "not an absolute path"},
        {"missing", (tmp / "gone.AppImage").string(), dir, exe, "No such file"},
        {"a folder", tmp.path().string(), dir, exe, "not a regular file"},
        {"a script", (tmp / "script.AppImage").string(), dir, exe, "not an ELF program"},
        {"an ELF program without an image", (tmp / "plain").string(), dir, exe, "no squashfs image"},
        {"no APPDIR", img, std::nullopt, exe, "APPDIR is not set"},
        // Started from a real install inside another AppImage's environment.
        {"another program's APPDIR", img, (tmp / "other-appdir").string(), exe, "is not inside APPDIR"},
        {"a folder whose name extends APPDIR's", img, (holder / "roo").string(), exe, "No such file"},
        {"a sibling folder", img, (holder / "root2").string(), exe, "is not inside APPDIR"},
        // APPDIR=/ and a shared install: they hold the program, but no
        // runtime made them.
        {"the root folder", img, "/", exe, "neither a mounted image nor an unpacked one"},
        {"an installed tree", img, (tmp / "installed").string(), tmp / "installed" / "usr" / "bin" / "quarrin",
         "neither a mounted image nor an unpacked one"},
        {"an unpacked folder others can enter", img, (tmp / "open" / ".extract_quarrin.test01" / "root").string(),
         tmp / "open" / ".extract_quarrin.test01" / "root" / "usr" / "bin" / "quarrin", "not private to this user"},
        {"a folder named root elsewhere", img, (tmp / "named" / "root").string(),
         tmp / "named" / "root" / "usr" / "bin" / "quarrin", "neither a mounted image nor an unpacked one"},
    };
    for (const auto& c : cases) {
        // The pointers lead into the strings of the row, which outlive the call.
        auto got = verified_appimage(c.appimage ? c.appimage->c_str() : nullptr, c.appdir ? c.appdir->c_str() : nullptr,
                                     c.exe);
        if (!c.message) {
            ASSERT_TRUE(got) << c.name << ": " << got.error();
            EXPECT_EQ(*got, image) << c.name;
        } else {
            ASSERT_FALSE(got) << c.name;
            EXPECT_NE(got.error().find(c.message), std::string::npos) << c.name << ": " << got.error();
        }
    }
}

TEST_F(AppImageFiles, AnUpdateFileMustBeAnAppImageOfOurs) {
    struct Case {
        const char* name;
        std::string bytes;
        const char* message;  // nullptr: ours
    } cases[] = {
        {"ours", make_appimage(tmp.path(), "ours"), nullptr},
        {"ours with more inside",
         make_appimage(tmp.path(), "more",
                       {.files = {"app.quarrin.desktop", "usr/bin/quarrin", "usr/bin/quarrind", "usr/lib/x/y/z.so"}}),
         nullptr},
        {"empty", "", "not a program"},
        {"a tarball", std::string("\x1f\x8b\x08\x00", 4) + std::string(1000, 'x'), "not a program"},
        {"not marked", make_appimage(tmp.path(), "plain", {.marked = false}), "is not an AppImage"},
        {"the desktop file missing", make_appimage(tmp.path(), "a", {.files = {"usr/bin/quarrin", "usr/bin/quarrind"}}),
         "has no app.quarrin.desktop"},
        {"the program a folder",
         make_appimage(tmp.path(), "b", {.files = {"app.quarrin.desktop", "usr/bin/quarrin/x", "usr/bin/quarrind"}}),
         "has no usr/bin/quarrin"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(tmp / "candidate", c.bytes);
        // The check works on an open descriptor and not on a path, and the test closes it
        // afterwards, so the check must leave it open.
        int raw = ::open((tmp / "candidate").c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(raw, 0);
        auto got = check_own_appimage(raw);
        ::close(raw);
        if (!c.message) {
            EXPECT_TRUE(got) << got.error();
        } else {
            ASSERT_FALSE(got);
            EXPECT_NE(got.error().find(c.message), std::string::npos) << got.error();
        }
    }
    // An image cut short anywhere is refused.
    const std::string ours = make_appimage(tmp.path(), "cut");
    // Everything before this offset is the program, and the squashfs image begins right here.
    const std::size_t start = read_file("/usr/bin/true").size();
    std::uint64_t used = 0;
    // A squashfs header keeps the number of bytes in use as eight little-endian bytes at offset
    // 40. Going from the last byte to the first puts the highest one on top: 34 12 followed by
    // zeros gives 0x1234.
    for (int i = 7; i >= 0; --i)
        used = (used << 8) | static_cast<unsigned char>(ours[start + 40 + i]);
    // The file may be longer than this, as mksquashfs pads its images. Cuts are made within the
    // used part, because losing mere padding would not damage the image.
    ASSERT_LE(start + used, ours.size());
    // Takes roughly a hundred cuts whatever the size: with 9700 bytes in use the step is 100, and
    // below 97 it would be 0 without the lower bound of 1, and the loop would never end. The first
    // cut leaves the program with no image at all.
    for (std::size_t at = start; at < start + used; at += std::max<std::size_t>(1, used / 97)) {
        write_file(tmp / "candidate", ours.substr(0, at));
        int raw = ::open((tmp / "candidate").c_str(), O_RDONLY | O_CLOEXEC);
        EXPECT_FALSE(check_own_appimage(raw)) << "cut at " << at;
        ::close(raw);
    }
}

// The test program plays the program inside the AppImage: a copy of it runs
// from the folder our runtime unpacked the image into.
struct OwnAppImage : AppImageFiles {
    int run_inside() {
        // The copy runs the same test with a temporary folder of its own, so the paths of this
        // process have to reach it through the environment. The image goes under a test name, and
        // the copy sets APPIMAGE itself when it wants it.
        return run_test_in_copy(exe, {{"QUARRIN_TEST_APPIMAGE", image.string()},
                                      {"QUARRIN_TEST_OTHER_APPDIR", (tmp / "other").string()},
                                      {"APPDIR", appdir.string()}});
    }
};

TEST_F(OwnAppImage, RestartAndLoginEntriesUseTheAppImageOnlyWhenItIsOurs) {
    // This body runs twice. The first process prepares the folders, starts the copy and judges its
    // exit status; the copy goes on below, where the real checks are.
    if (!inside_copy()) {
        fs::create_directories(tmp / "other" / "usr" / "bin");
        EXPECT_EQ(run_inside(), 0);
        return;
    }
    // The file belongs to the first process, which waits for the copy and therefore keeps it in
    // place.
    const fs::path own = std::getenv("QUARRIN_TEST_APPIMAGE");
    ScopedEnv env_image("APPIMAGE", own.string());
    ScopedEnv config("XDG_CONFIG_HOME", (tmp / "config").string());
    ASSERT_TRUE(own_appimage());
    EXPECT_EQ(relaunch_program(), own);
    auto ui = autostart::ui_launcher();
    ASSERT_TRUE(ui) << ui.error();
    EXPECT_EQ(ui->program, own.string());
    auto engine = autostart::engine_launcher();
    ASSERT_TRUE(engine) << engine.error();
    EXPECT_EQ(engine->program, own.string());
    // An AppImage has a single entry point, so the engine is started through the same file with an
    // argument. Outside one, the launcher names the separate quarrind program and passes no
    // arguments.
    EXPECT_EQ(engine->args, std::vector<std::string>{"--engine"});
    ::chmod(own.c_str(), 0644);
    // The image is still ours, but a file that cannot be executed is no use for a restart. The
    // mode is put back before the checks that follow.
    EXPECT_FALSE(relaunch_program()) << "not executable";
    ::chmod(own.c_str(), 0755);

    // Inherited from another AppImage: our own paths, and the variables go.
    ScopedEnv foreign("APPDIR", std::getenv("QUARRIN_TEST_OTHER_APPDIR"));
    ScopedEnv argv0("ARGV0", "other");
    // APPIMAGE still names a real image, yet this program does not lie in the folder APPDIR now
    // points to. That is how it looks when the variables were inherited from another AppImage.
    EXPECT_FALSE(own_appimage());
    EXPECT_FALSE(relaunch_program());
    // The link gives the path of the running copy, which the launchers must fall back to when the
    // variables are not believed.
    const fs::path self = fs::read_symlink("/proc/self/exe");
    ui = autostart::ui_launcher();
    ASSERT_TRUE(ui);
    EXPECT_EQ(ui->program, self.string());
    EXPECT_EQ(ui->args, std::vector<std::string>{"--hidden"});
    engine = autostart::engine_launcher();
    ASSERT_TRUE(engine);
    EXPECT_EQ(engine->program, (self.parent_path() / "quarrind").string());
    EXPECT_TRUE(engine->args.empty());
    // Returns the reason when it drops the variables and nothing when it keeps them. It comes last
    // because it changes the environment that the checks above depend on.
    auto why = forget_foreign_appimage();
    ASSERT_TRUE(why);
    EXPECT_NE(why->find("is not inside APPDIR"), std::string::npos) << *why;
    for (const char* v : {"APPIMAGE", "APPDIR", "ARGV0"})
        EXPECT_EQ(std::getenv(v), nullptr) << v;
    // Must stay the last step. An assertion that fails leaves the body before it, and without this
    // call the first process gets -2 instead of 0.
    copy_finished();
}

TEST_F(OwnAppImage, OurOwnAppImageVariablesStay) {
    if (!inside_copy()) {
        EXPECT_EQ(run_inside(), 0);
        return;
    }
    ScopedEnv env_image("APPIMAGE", std::getenv("QUARRIN_TEST_APPIMAGE"));
    // APPDIR was already set by run_inside() and APPIMAGE is set just above, so the two belong
    // together and there is nothing to drop.
    EXPECT_FALSE(forget_foreign_appimage());
    EXPECT_NE(std::getenv("APPIMAGE"), nullptr);
    // APPDIR=/ holds every program; it is not believed.
    ScopedEnv root("APPDIR", "/");
    // A test of whether the program lies inside APPDIR would pass for the root folder, so the
    // folder must also be one that an AppImage runtime made.
    EXPECT_FALSE(own_appimage());
    copy_finished();
}

TEST(ChildProcesses, DoNotInheritTheAppImageVariables) {
    TempDir tmp;
    ScopedEnv a("APPIMAGE", "/x/Q.AppImage");
    ScopedEnv b("APPDIR", "/tmp/.mount_Q");
    ScopedEnv c("ARGV0", "Q");
    // The control: it has to arrive, otherwise an empty environment would pass the checks for the
    // missing variables as well.
    ScopedEnv keep("QUARRIN_KEPT", "yes");
    const std::string out = (tmp / "env").string();
    auto pid = start_process("/bin/sh", {"/bin/sh", "-c", "env > " + out}, Lookup::ExactPath);
    ASSERT_TRUE(pid) << pid.error();
    // The shell has ended by then, so the file with its environment is complete.
    ASSERT_TRUE(wait_process(*pid, 30s));
    const std::string env = read_file(out);
    EXPECT_NE(env.find("QUARRIN_KEPT=yes"), std::string::npos);
    // The newline in front ties the match to the start of a line, so the same text inside another
    // variable's value does not count. The first line has no newline before it, which is why the
    // check after the loop looks at the beginning separately.
    for (const char* v : {"APPIMAGE=", "APPDIR=", "ARGV0="})
        EXPECT_EQ(env.find(std::string("\n") + v), std::string::npos) << v << " passed on:\n" << env;
    EXPECT_FALSE(env.starts_with("APPIMAGE=") || env.starts_with("APPDIR=") || env.starts_with("ARGV0="));
}

}  // namespace
}  // namespace quarrin::ui
