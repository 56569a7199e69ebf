/*
 * Pins down how a template string such as "{name}.{ext}" expands for one file, and what
 * destination path its folder and name templates give. Most tests build a small file under the
 * fixture's root, set the modification time or tags that matter, expand a table of templates and
 * compare the text, streaming the template so a failing row can be told. The helpers slugify,
 * sanitize_token, human_size and network_state are also checked directly, beside the tokens that
 * show their results. Two outcomes of a missing value are kept apart throughout: some tokens stay
 * in the text as written, others become "unknown". The date rows hold only when local time is
 * Berlin's.
 */
#include "engine/action/template.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <Magick++.h>
#include <exiv2/exiv2.hpp>

#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/tests/action_support.hpp"

namespace {

namespace fs = std::filesystem;
namespace qa = quarrin::engine::action;
using quarrin::engine::CaptureMap;
using quarrin::test::ScopedCwd;
using quarrin::test::ScopedEnv;
using quarrin::test::set_mtime;
using quarrin::test::write_file;

// One table row. The first field is not always a template: the slug, letter and sanitize tables
// use it as the plain input string.
struct Case {
    std::string tmpl;
    std::string want;
};

class TemplateTest : public quarrin::test::ActionFixture {
protected:
    // The base SetUp runs first. ImageMagick must be initialized before jpeg() builds an image;
    // the static local does that once per process, however many tests run.
    void SetUp() override {
        ActionFixture::SetUp();
        static const bool magick = [] {
            Magick::InitializeMagick(nullptr);
            return true;
        }();
        (void)magick;
    }

    // Hides the free function for tests that need neither captures nor a sequence number. Tests
    // that set up an environment call qa::expand themselves.
    std::string expand(const std::string& tmpl, const fs::path& file, const qa::ActionEnv& env = {}) {
        return qa::expand(tmpl, file, env);
    }

    // Makes a tiny real JPEG, so the EXIF reader has a true file to parse. An empty argument
    // leaves its tag out; with both empty the file is returned as ImageMagick wrote it.
    fs::path jpeg(const std::string& name, const std::string& taken, const std::string& model) {
        const fs::path p = root / name;
        Magick::Image img(Magick::Geometry(8, 8), Magick::Color("blue"));
        img.magick("JPEG");
        img.write(p.string());
        if (taken.empty() && model.empty()) return p;
        auto image = Exiv2::ImageFactory::open(p.string());
        image->readMetadata();
        Exiv2::ExifData& data = image->exifData();
        // The tags change in memory here and reach the file only through writeMetadata. That
        // rewrites the file and its modification time, so a test that needs a certain time must
        // set it after calling jpeg().
        if (!taken.empty()) data["Exif.Photo.DateTimeOriginal"] = taken;
        if (!model.empty()) data["Exif.Image.Model"] = model;
        image->writeMetadata();
        return p;
    }
};

// --- syntax -----------------------------------------------------------------

TEST_F(TemplateTest, BracesAndUnknownTokens) {
    const fs::path file = root / "report.pdf";
    write_file(file, "x");
    // Doubled braces stand for one literal brace. The unknown-token rows read as if only the
    // opening brace were given up and the scan went on right behind it: "{nope}}" yields "{", then
    // "nope", then "}}" as "}", so "{nope}". In the same way "{a{name}" keeps "{a" and still
    // expands the inner token, giving "{areport".
    const std::vector<Case> cases = {
        {"{{name}}", "{name}"},
        {"a}b", "a}b"},
        {"{unterminated", "{unterminated"},
        {"{}", "{}"},
        {"{ name }", "{ name }"},
        {"{nope}", "{nope}"},
        {"{nope}}", "{nope}"},
        {"{{", "{"},
        {"}}", "}"},
        {"{a{name}", "{areport"},
        {"x-{name}-y", "x-report-y"},
        {"{name}.{ext}", "report.pdf"},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(expand(c.tmpl, file), c.want) << c.tmpl;
}

TEST_F(TemplateTest, CapturesComeFirstAndStayOneComponentInPaths) {
    const fs::path file = root / "report.pdf";
    write_file(file, "x");
    // "name" collides with a built-in token on purpose, and "script_output" holds text that would
    // climb out of a folder if it were pasted into a path unchanged.
    const CaptureMap captures = {
        {"inv.year", "2024"},
        {"name", "captured"},
        {"script_output", "../../etc/cron.d"},
    };
    qa::ActionEnv env;
    // The environment holds a pointer, not a copy, so the map must outlive the expansions that use
    // it.
    env.captures = &captures;
    // Each slash in a capture becomes "_", so "../../etc/cron.d" turns into the single component
    // ".._.._etc_cron.d". The dots may stay, since ".._.._etc_cron.d" is an ordinary name. A
    // capture that does not exist leaves its token as written.
    const std::vector<Case> cases = {
        {"{inv.year}", "2024"},
        {"{name}", "captured"},  // a capture wins over the built-in token
        {"{script_output}", ".._.._etc_cron.d"},
        {"{inv.missing}", "{inv.missing}"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(qa::expand(c.tmpl, file, env), c.want) << c.tmpl;

    // Outside paths (messages) the values read as captured.
    EXPECT_EQ(qa::expand("out: {script_output}", file, env, qa::CaptureUse::AsCaptured), "out: ../../etc/cron.d");

    // An empty map is no map.
    const CaptureMap none;
    env.captures = &none;
    EXPECT_EQ(qa::expand("{name}", file, env), "report");
}

// --- sequence ---------------------------------------------------------------

TEST_F(TemplateTest, SequenceTokens) {
    // The file is never created: sequence tokens depend on the environment alone.
    const fs::path file = root / "a.txt";
    struct SeqCase {
        std::optional<std::uint64_t> seq;
        std::string tmpl;
        std::string want;
    };
    // The number after the colon is a minimum width, filled with zeros: 7 at width 3 is "007",
    // while 123 at width 1 stays "123". Widths above 32 count as 32, hence 31 zeros and the 7 for
    // "{seq:100}". A plus sign and surrounding spaces are accepted. A width that is empty,
    // negative, not a number or too large to parse leaves the token untouched, as does a missing
    // sequence number.
    const std::vector<SeqCase> cases = {
        {std::nullopt, "{seq}", "{seq}"},
        {std::nullopt, "{seq:3}", "{seq:3}"},
        {7, "{seq}", "7"},
        {7, "{seq:3}", "007"},
        {7, "{seq:+2}", "07"},
        {7, "{seq: 4 }", "0007"},
        {7, "{seq:100}", std::string(31, '0') + "7"},
        {7, "{seq:32}", std::string(31, '0') + "7"},
        {123, "{seq:1}", "123"},
        {7, "{seq:x}", "{seq:x}"},
        {7, "{seq:-1}", "{seq:-1}"},
        {7, "{seq:}", "{seq:}"},
        {7, "{seq:+}", "{seq:+}"},
        {7, "{seq:99999999999999999999999}", "{seq:99999999999999999999999}"},
    };
    for (const auto& c : cases) {
        qa::ActionEnv env;
        env.seq = c.seq;
        EXPECT_EQ(qa::expand(c.tmpl, file, env), c.want) << c.tmpl;
    }
}

// --- names ------------------------------------------------------------------

TEST_F(TemplateTest, NameTokens) {
    struct NameCase {
        std::string file;  // below root/dir
        std::string tmpl;
        std::string want;
    };
    // These files are not created either, so the tokens must come from the path text. The
    // extension is what follows the last dot, except that a leading dot belongs to the name:
    // "archive.tar.gz" splits into "archive.tar" and "gz", ".bashrc" has no extension. Characters
    // such as ":" become "_" in a name, but {path} keeps its slashes.
    const std::vector<NameCase> cases = {
        {"My Photo (1).JPG", "{name}", "My Photo (1)"},
        {"My Photo (1).JPG", "{ext}", "JPG"},
        {"My Photo (1).JPG", "{ext_upper}", "JPG"},
        {"My Photo (1).JPG", "{name_slug}", "my-photo-1"},
        {"My Photo (1).JPG", "{first_letter}", "M"},
        {"Café Noir.mp3", "{name_slug}", "caf-noir"},
        {"Café Noir.mp3", "{ext_upper}", "MP3"},
        {"__.txt", "{name_slug}", "untitled"},
        {"_notes.md", "{first_letter}", "N"},
        {"---", "{first_letter}", "#"},
        {"---", "{ext}", ""},
        {".bashrc", "{name}", ".bashrc"},
        {".bashrc", "{ext}", ""},
        {"archive.tar.gz", "{name}", "archive.tar"},
        {"archive.tar.gz", "{ext}", "gz"},
        {"a:b.txt", "{name}", "a_b"},
        {"trailing.", "{name}|{ext}", "trailing|"},
        {"x.txt", "{parent}", "dir"},
        {"x.txt", "{path}", "ROOT/dir/x.txt"},
    };
    for (const auto& c : cases) {
        const fs::path file = root / "dir" / c.file;
        std::string want = c.want;
        // The fixture's root is known only at run time, so the table writes ROOT and the real
        // folder is put in here.
        if (auto at = want.find("ROOT"); at != std::string::npos) want.replace(at, 4, root.string());
        EXPECT_EQ(expand(c.tmpl, file), want) << c.file << " " << c.tmpl;
    }
    // A name that is not valid UTF-8, and a file without a parent name.
    EXPECT_EQ(expand("{name}", root / "bad\xff.txt"), "file");
    // The parent of "/x.txt" is "/", which has no filename, and the parent of the bare "x.txt" is
    // an empty path. Both fall back to "unknown".
    EXPECT_EQ(expand("{parent}", fs::path("/x.txt")), "unknown");
    EXPECT_EQ(expand("{parent}", fs::path("x.txt")), "unknown");
}

TEST_F(TemplateTest, SlugFirstLetterAndSanitizeToken) {
    // Runs of anything but ASCII letters and digits become one dash, and dashes at the ends are
    // dropped: "--A--b--" gives "a-b". In "Café Noir" the é and the space form one run, hence
    // "caf-noir". If nothing is left, the slug is "untitled".
    const std::vector<Case> slugs = {
        {"My Photo (1)", "my-photo-1"},
        {"Café Noir", "caf-noir"},
        {"__", "untitled"},
        {"--A--b--", "a-b"},
        {"", "untitled"},
        {"ÄÖÜ", "untitled"},
    };
    for (const auto& c : slugs)
        EXPECT_EQ(qa::slugify(c.tmpl), c.want) << c.tmpl;
    // The first ASCII letter or digit counts, in upper case: "été 9" skips the é and gives "T".
    // Without one the result is "#".
    const std::vector<Case> letters = {{"_notes", "N"}, {"---", "#"}, {"été 9", "T"}, {"", "#"}, {"7up", "7"}};
    for (const auto& c : letters)
        EXPECT_EQ(qa::first_letter(c.tmpl), c.want) << c.tmpl;
    // Surrounding white space is trimmed, Unicode spaces included, and an empty rest becomes
    // "unknown". ".." would name the parent folder, so it becomes "_".
    const std::vector<Case> tokens = {
        {"", "unknown"}, {"  \t", "unknown"}, {"\xe3\x80\x80", "unknown"},  // U+3000
        {"x/y", "x_y"},  {"..", "_"},         {" Pixel 7 ", "Pixel 7"},
    };
    for (const auto& c : tokens)
        EXPECT_EQ(qa::sanitize_token(c.tmpl), c.want) << c.tmpl;
}

// --- dates ------------------------------------------------------------------

TEST_F(TemplateTest, DateTokensUseLocalTime) {
    // 23:30 UTC on 9 March is 00:30 on 10 March in Berlin.
    const fs::path file = root / "scan.pdf";
    write_file(file, "x");
    set_mtime(file, 1710027000);
    // The format's slash survives a plain expansion, which lets a folder template make subfolders.
    // Formats that are empty, end in a lone "%" or use a conversion that is not supported leave
    // the whole token as written.
    const std::vector<Case> cases = {
        {"{year}", "2024"},         {"{month}", "03"},           {"{day}", "10"},
        {"{date}", "2024-03-10"},   {"{date:%Y/%m}", "2024/03"}, {"{date:%d.%m.%Y %H:%M}", "10.03.2024 00:30"},
        {"{date:%B}", "March"},     {"{date:%-d}", "10"},        {"{date:}", "{date:}"},
        {"{date:%Q}", "{date:%Q}"}, {"{date:%}", "{date:%}"},    {"{date:%Ey}", "{date:%Ey}"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(expand(c.tmpl, file), c.want) << c.tmpl;

    // "time" is the time of the expansion, not the file's.
    auto now_text = [] {
        std::time_t t = std::time(nullptr);
        std::tm tm{};
        ::localtime_r(&t, &tm);
        char buf[16];
        std::strftime(buf, sizeof buf, "%H%M%S", &tm);
        return std::string(buf);
    };
    // The clock may move to the next second during the expansions, so it is read on both sides and
    // either reading is accepted: with 120000 before and 120001 after, both pass.
    const std::string before = now_text();
    const std::string time = expand("{time}", file);
    const std::string datetime = expand("{datetime}", file);
    const std::string after = now_text();
    EXPECT_TRUE(time == before || time == after) << time;
    // The two halves have different sources: the date is the file's, the time is the moment of
    // expansion.
    EXPECT_TRUE(datetime == "2024-03-10_" + before || datetime == "2024-03-10_" + after) << datetime;

    // A file whose time cannot be read is dated at the epoch, in local time.
    EXPECT_EQ(expand("{date}", root / "missing.pdf"), "1970-01-01");
}

TEST_F(TemplateTest, ExifDateAndCamera) {
    const fs::path photo = jpeg("photo.jpg", "2021:07:04 10:00:00", "  Pixel 7\t");
    // The tagged date of 2021 must win over this modification time. The value is noon UTC, far
    // enough from midnight that Berlin's offset does not change the date. The camera name loses
    // its surrounding blanks.
    set_mtime(photo, 1577880000);  // 2020-01-01
    EXPECT_EQ(expand("{year}-{month}-{day}|{camera}", photo), "2021-07-04|Pixel 7");

    const fs::path plain = jpeg("plain.jpg", "", "");
    set_mtime(plain, 1577880000);
    EXPECT_EQ(expand("{date}|{camera}", plain), "2020-01-01|unknown");

    // Taken inside the hour that Berlin skipped: the modification time counts.
    const fs::path gap = jpeg("gap.jpg", "2021:03:28 02:30:00", "a/b");
    set_mtime(gap, 1577880000);
    // Dropping the impossible date does not drop the other tags: the camera is still read, with
    // its slash replaced.
    EXPECT_EQ(expand("{date}|{camera}", gap), "2020-01-01|a_b");
}

// --- sizes ------------------------------------------------------------------

TEST_F(TemplateTest, SizeTokens) {
    const fs::path file = root / "blob.bin";
    write_file(file, std::string(1536, 'x'));
    // The kilobyte and megabyte tokens are whole units rounded down, so 1536 bytes are 1 and 0.
    // The readable form keeps one decimal.
    EXPECT_EQ(expand("{size_kb}|{size_mb}|{size_human}", file), "1|0|1.5 KB");
    const fs::path big = root / "big.bin";
    write_file(big, "");
    // Grows the empty file to 3145733 bytes without writing them out. The 5 extra bytes show that
    // 3072 KB and 3 MB are rounded down.
    fs::resize_file(big, 3 * 1048576 + 5);
    EXPECT_EQ(expand("{size_kb}|{size_mb}|{size_human}", big), "3072|3|3.0 MB");
    // With no file there is no size, and the tokens stay as written, unlike dates, which fall back
    // to the epoch.
    EXPECT_EQ(expand("{size_kb}|{size_mb}|{size_human}", root / "missing"), "{size_kb}|{size_mb}|{size_human}");

    struct SizeCase {
        std::uint64_t bytes;
        std::string want;
    };
    // The unit is picked before rounding: 1048575 bytes are still below 1 MB, so they print as
    // "1024.0 KB". TB is the largest unit, so 2 to the 50th prints as "1024.0 TB".
    const std::vector<SizeCase> cases = {
        {0, "0 B"},          {512, "512 B"},         {1023, "1023 B"},
        {1024, "1.0 KB"},    {1536, "1.5 KB"},       {1048575, "1024.0 KB"},
        {1048576, "1.0 MB"}, {1ull << 40, "1.0 TB"}, {1ull << 50, "1024.0 TB"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(qa::human_size(c.bytes), c.want) << c.bytes;
}

// --- ID3 --------------------------------------------------------------------

std::string be32(std::uint32_t v) {
    // Most significant byte first, as ID3v2.3 stores frame sizes. The tag's own size uses another
    // form, built in id3v23.
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}
// Builds a minimal tagged MP3: tag header, text frames, padding, then a few audio bytes. Pairs are
// frame id and text; ids must be four characters long.
std::string id3v23(const std::vector<std::pair<std::string, std::string>>& frames) {
    std::string body;
    for (const auto& [id, text] : frames) {
        const std::string payload = std::string(1, '\0') + text;  // ISO-8859-1
        // The frame size counts the encoding byte and the text, but not the ten-byte frame header:
        // "AC/DC" is stored with size 6. The two zero bytes are the frame's flags.
        body += id + be32(static_cast<std::uint32_t>(payload.size())) + std::string(2, '\0') + payload;
    }
    body += std::string(16, '\0');
    const auto n = static_cast<std::uint32_t>(body.size());
    // The tag size carries 7 bits per byte, with the top bit clear. It covers frames and padding
    // but not the tag header: the song below has 84 + 16 = 100 bytes, stored as 0 0 0 100, while
    // 200 would be 0 0 1 72.
    const std::string size = {static_cast<char>((n >> 21) & 0x7f), static_cast<char>((n >> 14) & 0x7f),
                              static_cast<char>((n >> 7) & 0x7f), static_cast<char>(n & 0x7f)};
    // The explicit length of 6 is needed because the header literal contains zero bytes, at which
    // a plain conversion to string would stop.
    return std::string("ID3\x03\x00\x00", 6) + size + body + "\xff\xfb\x90\x64" + std::string(64, '\0');
}

TEST_F(TemplateTest, Id3Tokens) {
    const fs::path song = root / "song.mp3";
    write_file(
        song,
        id3v23({{"TPE1", "AC/DC"}, {"TALB", "Back in Black"}, {"TIT2", "  "}, {"TRCK", "03/10"}, {"TCON", "(17)"}}));
    // The track is the number before the slash without its leading zero, so "03/10" gives "3". A
    // blank title counts as missing, and a genre reference such as "(17)" is passed through, not
    // turned into a name.
    const std::vector<Case> cases = {
        {"{artist}", "AC_DC"}, {"{album}", "Back in Black"}, {"{title}", "unknown"},
        {"{track}", "3"},      {"{genre}", "(17)"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(expand(c.tmpl, song), c.want) << c.tmpl;

    const fs::path bare = root / "bare.mp3";
    write_file(bare, "\xff\xfb\x90\x64" + std::string(64, '\0'));
    EXPECT_EQ(expand("{artist}|{album}|{title}|{genre}|{track}", bare), "unknown|unknown|unknown|unknown|unknown");
}

// --- machine facts ----------------------------------------------------------

TEST_F(TemplateTest, UserAndHostTokens) {
    const fs::path file = root / "a.txt";
    struct EnvCase {
        std::optional<std::string> first;   // USERNAME / COMPUTERNAME
        std::optional<std::string> second;  // USER / HOSTNAME
        std::string want;
    };
    // The same pair of values is tried for the user and the host name, as both follow one rule:
    // the first variable wins if it is set and valid, otherwise the second is used, and the result
    // is made fit for a path.
    const std::vector<EnvCase> cases = {
        {std::nullopt, "alice", "alice"}, {"bob", "alice", "bob"},    {std::nullopt, std::nullopt, "unknown"},
        {std::nullopt, "a/b", "a_b"},     {"\xff", "carol", "carol"},  // not valid Unicode: missing
    };
    for (const auto& c : cases) {
        ScopedEnv u1("USERNAME", c.first), u2("USER", c.second);
        ScopedEnv h1("COMPUTERNAME", c.first), h2("HOSTNAME", c.second);
        EXPECT_EQ(expand("{username}", file), c.want);
        EXPECT_EQ(expand("{hostname}", file), c.want);
    }
    ScopedEnv u1("USERNAME", std::nullopt), u2("USER", std::nullopt);
    // The function itself reports a missing name as empty; "unknown" appears only in the
    // expansion.
    EXPECT_EQ(qa::username(), "");
}

// A loopback listener; closed, its port refuses connections.
class Listener {
public:
    // Failures are reported with EXPECT because the fatal ASSERT macros return from the function
    // and cannot be used in a constructor.
    Listener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len), 0);
        // Nothing ever calls accept: the kernel completes connections from the backlog, which is
        // enough for a probe to succeed.
        EXPECT_EQ(::listen(fd_, 4), 0);
        // The address was bound with port 0, so the kernel picked a free port; it is read back
        // here.
        EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len), 0);
        port_ = ntohs(addr.sin_port);
    }
    ~Listener() { close(); }
    // Forgetting the descriptor makes a second call harmless. The destructor also closes, and by
    // then the number could belong to another open file. The port is kept, so address() still
    // works afterwards.
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    std::string address() const { return fmt::format("127.0.0.1:{}", port_); }

private:
    int fd_ = -1;
    int port_ = 0;
};

TEST_F(TemplateTest, NetworkStateProbesTheConfiguredAddress) {
    const fs::path file = root / "a.txt";
    Listener open;
    Listener closed;
    // Binding first and closing then yields a port that was free a moment ago and, with the other
    // listener still open, is not its port.
    closed.close();
    {
        ScopedEnv probe("QUARRIN_ONLINE_PROBE", open.address());
        EXPECT_EQ(qa::network_state(), "online");
        EXPECT_EQ(expand("{network_state}", file), "online");
    }
    {
        ScopedEnv probe("QUARRIN_ONLINE_PROBE", closed.address());
        EXPECT_EQ(qa::network_state(), "offline");
        EXPECT_EQ(expand("{network_state}", file), "offline");
    }
    {
        // Not an address: offline, and no name is looked up.
        ScopedEnv probe("QUARRIN_ONLINE_PROBE", "no-such-host.invalid:53");
        EXPECT_EQ(qa::network_state(), "offline");
    }
}

TEST_F(TemplateTest, ClipboardWithoutDisplayIsUnknown) {
    ScopedEnv display("DISPLAY", std::nullopt);
    // The empty text from the function becomes "unknown" in the expansion.
    EXPECT_EQ(qa::clipboard_text(), "");
    EXPECT_EQ(expand("{clipboard_content}", root / "a.txt"), "unknown");
}

// --- destinations -----------------------------------------------------------

TEST_F(TemplateTest, DestinationTable) {
    const fs::path dir = root / "in";
    const fs::path file = dir / "report.pdf";
    write_file(file, "x");
    set_mtime(file, 1710027000);
    const CaptureMap captures = {{"script_output", "../../evil"}, {"inv.1", "2024"}};
    qa::ActionEnv env;
    env.captures = &captures;

    // One row: folder template, name template, source file, expected path. A template without a
    // value keeps that part of the source path.
    struct DestCase {
        std::optional<std::string> folder;
        std::optional<std::string> name;
        fs::path file;
        fs::path want;
    };
    // A ".." written in the folder template itself is resolved, so "/data/../srv" means "/srv",
    // while one from a capture stays inside its component. Slashes from a date format make
    // subfolders in a folder but become "_" in a name: "2024/03" against "2024_03.pdf". Even an
    // unchanged name is cleaned, as "a:b.txt" shows. "~" is not expanded; it is an ordinary folder
    // name below HOME.
    const std::vector<DestCase> cases = {
        {std::nullopt, std::nullopt, file, file},
        {std::nullopt, std::nullopt, dir / "a:b.txt", dir / "a_b.txt"},
        {std::nullopt, "../x", file, dir / ".._x"},
        {"/data/../srv", std::nullopt, file, "/srv/report.pdf"},
        {(root / "out/{date:%Y/%m}").string(), std::nullopt, file, root / "out/2024/03/report.pdf"},
        {std::nullopt, "{date:%Y/%m}.{ext}", file, dir / "2024_03.pdf"},
        {(root / "out/{inv.1}").string(), "{name}-{inv.1}.{ext}", file, root / "out/2024/report-2024.pdf"},
        // A capture is one component: it cannot climb out of the folder.
        {(root / "out/{script_output}").string(), std::nullopt, file, root / "out/.._.._evil/report.pdf"},
        {std::nullopt, "{script_output}", file, dir / ".._.._evil"},
        // An empty folder is the file's own folder, a relative one lies below HOME.
        {"", "{name}-1.{ext}", file, dir / "report-1.pdf"},
        {"  ", std::nullopt, file, file},
        {"Sorted/{ext}", std::nullopt, file, home / "Sorted/pdf/report.pdf"},
        {"~/Docs", std::nullopt, file, home / "~/Docs/report.pdf"},
    };
    // Whatever the working folder is.
    ScopedCwd cwd(root / "in");
    for (const auto& c : cases) {
        EXPECT_EQ(qa::templated_dest(c.folder, c.name, c.file, env), c.want)
            << (c.folder ? *c.folder : "-") << " " << (c.name ? *c.name : "-");
    }
}

TEST_F(TemplateTest, RelativeFolderWithoutHomeStaysBesideTheFile) {
    ScopedEnv no_home("HOME", "relative/home");
    const fs::path file = root / "in" / "a.txt";
    const fs::path dest = qa::templated_dest(std::string("Sorted"), std::nullopt, file, {});
    // HOME must be absolute to count; the account's home folder is next.
    EXPECT_TRUE(dest.is_absolute()) << dest;
    // The home folder of the account differs between machines, so only the last two components of
    // the path are compared.
    EXPECT_EQ(dest.filename(), "a.txt");
    EXPECT_EQ(dest.parent_path().filename(), "Sorted");
}

}  // namespace
