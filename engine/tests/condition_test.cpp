/*
 * Checks how condition trees are judged for a file and which regex captures they leave behind.
 * Small builder functions make the nodes, and the fixture creates real files, images, pipes and
 * links under its folder. A test then turns a path into a context, either read from disk or made
 * from the path alone, and passes node and context to the evaluator. Files must be in place, with
 * their times set, before their context is read from disk. Tables of cases drive most tests, while
 * captures are compared as whole maps, so an unexpected entry fails as well as a missing one.
 */
#include "engine/match/condition.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <Magick++.h>
#include <exiv2/exiv2.hpp>

#include <gtest/gtest.h>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine/fs/path.hpp"
#include "engine/tests/file_fixtures.hpp"
#include "engine/tests/open_holder.hpp"

namespace fs = std::filesystem;
namespace cond = quarrin::engine::condition;
namespace pc = quarrin::protocol::condition;
namespace meta = quarrin::engine::meta;
using quarrin::engine::CaptureMap;
using quarrin::engine::FileContext;
using quarrin::protocol::ConditionNode;
using quarrin::protocol::DateBound;
using quarrin::protocol::DateOp;
using quarrin::protocol::TextOp;
using quarrin::protocol::TextTarget;

namespace {

// The defaults ignore case, do not negate and capture nothing, so a call with three arguments
// tests the plain form. Negation sits inside the node here; not_ wraps a node from outside
// instead.
ConditionNode text(TextTarget target, TextOp op, std::string value, bool case_sensitive = false, bool negate = false,
                   std::optional<std::string> capture_as = std::nullopt) {
    return pc::Text{target, op, std::move(value), case_sensitive, negate, std::move(capture_as)};
}
ConditionNode name_is(std::string value, bool cs = false) {
    return text(TextTarget::Name, TextOp::Is, value, cs);
}
// The capture name comes before the negate flag, the reverse of text(), and case is always
// ignored. A case-sensitive pattern has to be built through text().
ConditionNode matches(std::string pattern, std::optional<std::string> capture = std::nullopt, bool negate = false) {
    return text(TextTarget::Name, TextOp::Matches, std::move(pattern), false, negate, std::move(capture));
}
// The trailing underscore is needed because "not" is a reserved word in C++.
ConditionNode not_(ConditionNode n) {
    return pc::Not{std::move(n)};
}
// Both ends are inclusive and nullopt leaves an end open: 100 to 100 accepts a file of exactly 100
// bytes.
ConditionNode size(std::optional<std::uint64_t> lo, std::optional<std::uint64_t> hi) {
    return pc::Size{lo, hi};
}
// An entry in braces, such as {images}, names a group; otherwise it is an extension. One fitting
// entry is enough.
ConditionNode file_type(std::vector<std::string> any_of, bool negate = false) {
    return pc::FileType{std::move(any_of), negate};
}

// Throws the captures away and keeps only the verdict. Tests that care about captures call
// eval_captures with a map of their own.
bool eval(const ConditionNode& n, const FileContext& ctx) {
    CaptureMap caps;
    return cond::eval_captures(n, ctx, caps);
}

// Some tests pass a file that does exist through here, to show that Duplicate and Dimensions
// answer false when the context was not read from disk.
FileContext path_only(fs::path p) {
    return FileContext::path_only(std::move(p));
}

std::int64_t now_secs() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

class ConditionTest : public quarrin::test::SampleFilesFixture {
protected:
    ConditionTest() : SampleFilesFixture("cond") {}

    // Creates missing parent folders, so a test can write "in/sub/copy.txt" directly. Binary mode
    // keeps the byte count exact, which the size and duplicate tests depend on.
    fs::path write(const fs::path& rel, std::string_view body) {
        const fs::path p = dir / rel;
        fs::create_directories(p.parent_path());
        // The stream is a temporary and closes at the end of this statement, so the bytes are
        // written out before a caller reads the file's size.
        std::ofstream(p, std::ios::binary).write(body.data(), static_cast<std::streamsize>(body.size()));
        return p;
    }

    // ASSERT macros return void and cannot be used in a function with a result, so a failed read
    // is recorded with EXPECT and a path-only context lets the test run on.
    FileContext ctx_of(const fs::path& p) {
        auto ctx = FileContext::from_path(p);
        EXPECT_TRUE(ctx.has_value()) << p;
        return ctx.value_or(FileContext::path_only(p));
    }

    // The format is given apart from the name, so that a file called "photo", with no extension,
    // can still hold JPEG data.
    fs::path image(const std::string& name, unsigned w, unsigned h, const std::string& format) {
        const fs::path p = dir / name;
        Magick::Image img(Magick::Geometry(w, h), Magick::Color("blue"));
        img.magick(format);
        img.write(p.string());
        return p;
    }

    fs::path jpeg_with_gps(const std::string& name) {
        const fs::path p = image(name, 16, 8, "JPEG");
        auto img = Exiv2::ImageFactory::open(p.string());
        // Loads what the file already holds, so that writeMetadata adds the position to it instead
        // of replacing it. The reference below points into the image object, and nothing reaches
        // the disk until writeMetadata runs.
        img->readMetadata();
        Exiv2::ExifData& data = img->exifData();
        add_berlin_gps(data);
        img->writeMetadata();
        return p;
    }

    // Sets access and modification time alike. A failed ASSERT leaves only this helper, not the
    // calling test, which would carry on with the old time.
    void set_mtime(const fs::path& p, std::int64_t secs) {
        const timespec times[2] = {{static_cast<time_t>(secs), 0}, {static_cast<time_t>(secs), 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
    }
};

// --- combining nodes and captures ------------------------------------------

TEST_F(ConditionTest, ConditionCombinators) {
    // No file is created: these nodes must be decided from the name or from what a path-only
    // context assumes.
    const auto ctx = path_only(dir / "report.pdf");
    struct Case {
        const char* what;
        ConditionNode node;
        bool want;
    };
    // An empty All is true because no child is false, and an empty Any is false because no child
    // is true. The flag of Kind asks for a folder, while the flag of InUse negates: InUse{true}
    // means "not in use".
    const std::vector<Case> cases = {
        {"always", pc::Always{}, true},
        {"empty all", pc::All{}, true},
        {"empty any", pc::Any{}, false},
        {"not always", not_(pc::Always{}), false},
        {"all stops at false", pc::All{{pc::Always{}, name_is("x"), pc::Always{}}}, false},
        {"any finds true", pc::Any{{name_is("x"), name_is("REPORT.PDF")}}, true},
        {"kind file on path-only", pc::Kind{false}, true},
        {"kind dir on path-only", pc::Kind{true}, false},
        {"in use", pc::InUse{false}, false},
        {"not in use", pc::InUse{true}, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(eval(c.node, ctx), c.want) << c.what;
    // A path-only context counts as a file, so the folder case needs one read from disk.
    EXPECT_TRUE(eval(pc::Kind{true}, ctx_of(dir)));
}

// Opening for reading alone must count as use. Both flag values are checked on both files, so that
// an evaluator giving one constant answer would fail.
TEST_F(ConditionTest, ConditionInUseAsksWhetherAnotherProcessHoldsTheFile) {
    const fs::path held = dir / "held.odt";
    const fs::path free = dir / "free.odt";
    std::ofstream(held) << "x";
    std::ofstream(free) << "x";
    quarrin::test::OpenHolder reader(held, O_RDONLY);
    // Without a working holder the checks below would say nothing, so the test stops here.
    ASSERT_TRUE(reader.ok());
    EXPECT_TRUE(eval(pc::InUse{false}, ctx_of(held)));
    EXPECT_FALSE(eval(pc::InUse{true}, ctx_of(held)));
    EXPECT_FALSE(eval(pc::InUse{false}, ctx_of(free)));
    EXPECT_TRUE(eval(pc::InUse{true}, ctx_of(free)));
    // The same file must be free again once the holder lets go, which shows that the answer
    // follows the current state.
    reader.release();
    EXPECT_FALSE(eval(pc::InUse{false}, ctx_of(held)));
}

TEST_F(ConditionTest, ConditionCapturesAcrossCombinators) {
    const auto ctx = path_only(dir / "bill 2024-17.pdf");
    // An entry from an earlier evaluation. It must survive in the blocks that start from this map,
    // so dropping captures cannot mean clearing the whole map.
    const CaptureMap before{{"old.1", "kept"}};

    // Not never leaves captures, whether its child matched or not.
    for (const char* pattern : {"(\\d+)", "(zzz)"}) {
        CaptureMap caps = before;
        cond::eval_captures(not_(matches(pattern, "n")), ctx, caps);
        EXPECT_EQ(caps, before) << pattern;
    }

    // Any keeps only the captures of the child that matched.
    {
        CaptureMap caps = before;
        // The first child matches and would store first.1 = "bill". The size test then fails,
        // because a path-only context has no file to measure, and the whole All turns false.
        const ConditionNode failing = pc::All{{matches("(bill)", "first"), size(1, std::nullopt)}};
        EXPECT_TRUE(cond::eval_captures(pc::Any{{failing, matches("(\\d{4})", "second")}}, ctx, caps));
        // first.1 is gone with the failed branch, old.1 is untouched and the second branch has
        // added its year.
        EXPECT_EQ(caps, (CaptureMap{{"old.1", "kept"}, {"second.1", "2024"}}));
    }
    {
        // With no other branch to succeed, the map must end up exactly as it began.
        CaptureMap caps = before;
        EXPECT_FALSE(
            cond::eval_captures(pc::Any{{pc::All{{matches("(bill)", "first"), size(1, std::nullopt)}}}}, ctx, caps));
        EXPECT_EQ(caps, before);
    }

    // All keeps what came before the false child.
    {
        // All itself does not roll back: first.1 stays although the result is false. The clean-up
        // seen above belongs to Any and Not, so a caller using All directly must look at the
        // result before using the map.
        CaptureMap caps;
        EXPECT_FALSE(cond::eval_captures(pc::All{{matches("(bill)", "first"), size(1, std::nullopt)}}, ctx, caps));
        EXPECT_EQ(caps, (CaptureMap{{"first.1", "bill"}}));
    }
}

// A kind of condition this version does not know must not make a negated or
// alternative tree match every file.
TEST_F(ConditionTest, ConditionUnknownNeverMatches) {
    const auto ctx = ctx_of(write("a.txt", "hello"));
    // The unknown node sits in different positions: alone, negated, before and after a true
    // sibling, and under two negations. The fourth tree matters for short-circuiting: stopping at
    // the true first child of Any would wrongly give true.
    const std::vector<ConditionNode> trees = {
        pc::Unknown{},
        not_(pc::Unknown{}),
        pc::Any{{pc::Unknown{}, pc::Always{}}},
        pc::Any{{pc::Always{}, pc::Unknown{}}},
        pc::All{{pc::Always{}, not_(not_(pc::Unknown{}))}},
    };
    for (const auto& t : trees) {
        CaptureMap caps;
        // The pattern matches the "a" of a.txt and stands before the unknown node, so evaluating
        // from left to right would store c.1 first. The map must stay empty, so the check for
        // unknown nodes has to take effect before captures are written.
        const ConditionNode with_capture = pc::All{{matches("(a)", "c"), t}};
        EXPECT_TRUE(cond::contains_unknown(t));
        EXPECT_FALSE(cond::eval_captures(t, ctx, caps));
        EXPECT_FALSE(cond::eval_captures(with_capture, ctx, caps));
        EXPECT_TRUE(caps.empty());
    }
    // The counterpart: nested nodes that are all known must not be reported.
    EXPECT_FALSE(cond::contains_unknown(pc::All{{not_(pc::Always{}), pc::Any{{name_is("a.txt")}}}}));
}

// --- text tests ---------------------------------------------------------------

TEST_F(ConditionTest, ConditionTextOnNames) {
    struct Case {
        const char* path;
        ConditionNode node;
        bool want;
    };
    // "/" and "a/.." have no file name and a name with an invalid UTF-8 byte cannot be read as
    // text, so all three compare as empty; "a/b/" still has the name "b". The capital dotted I
    // (U+0130) lower-cases to two code points, i and U+0307, so it equals the decomposed spelling
    // but not plain "istanbul". A pattern that does not compile counts as no match, which negation
    // turns into true.
    const std::vector<Case> cases = {
        {"report.pdf", name_is("Report.PDF"), true},
        {"report.pdf", name_is("Report.PDF", true), false},
        {"Report.PDF", name_is("Report.PDF", true), true},
        {"report.pdf", text(TextTarget::Name, TextOp::StartsWith, "REP"), true},
        {"report.pdf", text(TextTarget::Name, TextOp::EndsWith, ".PDF"), true},
        {"report.pdf", text(TextTarget::Name, TextOp::EndsWith, ".PDF", true), false},
        {"report.pdf", text(TextTarget::Name, TextOp::Contains, "port"), true},
        {"report.pdf", text(TextTarget::Name, TextOp::Contains, "port", false, true), false},
        {"report.pdf", text(TextTarget::Name, TextOp::Contains, " port"), false},  // value is not trimmed
        // An empty value: a prefix, suffix and part of anything; equal only to nothing.
        {"report.pdf", text(TextTarget::Name, TextOp::StartsWith, ""), true},
        {"report.pdf", text(TextTarget::Name, TextOp::Contains, ""), true},
        {"report.pdf", name_is(""), false},
        {"/", name_is(""), true},
        {"a/..", name_is(""), true},
        {"a/b/", name_is("b"), true},
        {"a/b/.", name_is("b"), true},
        {"bad\xff.txt", name_is(""), true},
        // Full Unicode lower-casing, not ASCII only and not one code point for one.
        {"\xc3\xa4rger.txt", name_is("\xc3\x84RGER.TXT"), true},
        {"i\xcc\x87stanbul", name_is("\xc4\xb0STANBUL"), true},
        {"istanbul", name_is("\xc4\xb0STANBUL"), false},
        // Regular expressions: unanchored, case-insensitive unless asked, Unicode classes.
        {"report.pdf", matches("PORT\\.p"), true},
        {"report.pdf", matches("^port"), false},
        {"report.pdf", text(TextTarget::Name, TextOp::Matches, "REPORT", true), false},
        {"\xc3\xbc"
         "bung",
         matches("^\\w+$"), true},
        {"report.pdf", matches("("), false},
        {"report.pdf", matches("(", std::nullopt, true), true},
        {"report.pdf", matches("pdf", std::nullopt, true), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(eval(c.node, path_only(c.path)), c.want) << c.path;
}

TEST_F(ConditionTest, ConditionTextOnContents) {
    const auto notes = ctx_of(write("notes.txt", "Total: 42 EUR\nsecond line\n"));
    // 999,994 letters plus the six of NEEDLE make exactly 1,000,000 bytes, so HIDDEN starts at the
    // first byte that is no longer read.
    const auto big = ctx_of(write("big.txt", std::string(999'994, 'a') + "NEEDLE" + "HIDDEN"));
    // The two-byte character starts at byte 1,000,000, so the limit keeps its first byte and drops
    // the second.
    const auto cut = ctx_of(write("cut.txt", std::string(999'999, 'a') + "\xc3\xa9"));
    const auto folder = ctx_of(dir);
    const auto missing = path_only(dir / "missing.txt");
    auto contents = [](TextOp op, std::string v, bool negate = false) {
        return text(TextTarget::Contents, op, std::move(v), false, negate);
    };
    struct Case {
        const char* what;
        const FileContext* ctx;
        ConditionNode node;
        bool want;
    };
    // A missing file fails even a search for empty text, and negation makes it true; a folder
    // counts as empty text instead. A dollar sign matches only after the last byte, so "line$"
    // fails on text that ends in a newline and "line\n$" succeeds.
    const std::vector<Case> cases = {
        {"contains", &notes, contents(TextOp::Contains, "total: 42"), true},
        {"regex over lines", &notes, contents(TextOp::Matches, "^Total: \\d+ EUR"), true},
        {"dot stops at newline", &notes, contents(TextOp::Matches, "EUR.second"), false},
        {"dollar only at the very end", &notes, contents(TextOp::Matches, "line$"), false},
        {"dollar at the end", &notes, contents(TextOp::Matches, "line\\n$"), true},
        {"missing file", &missing, contents(TextOp::Contains, ""), false},
        {"missing file negated", &missing, contents(TextOp::Contains, "x", true), true},
        {"folder reads empty", &folder, contents(TextOp::Is, ""), true},
        {"inside the first million", &big, contents(TextOp::Contains, "needle"), true},
        {"beyond the first million", &big, contents(TextOp::Contains, "hidden"), false},
        {"character cut at the limit", &cut, contents(TextOp::EndsWith, "a\xef\xbf\xbd"), true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(eval(c.node, *c.ctx), c.want) << c.what;

    // The half character left at the limit is replaced by U+FFFD, which takes three bytes in
    // UTF-8, so the result can be longer than the bytes read.
    EXPECT_EQ(cond::read_head(dir / "cut.txt").size(), 999'999u + 3u);
    EXPECT_EQ(cond::read_head(write("bad", "a\xff")), "a\xef\xbf\xbd");
    // read_head gives the same empty string for a folder and for a missing file, so its result
    // alone cannot tell them apart.
    EXPECT_EQ(cond::read_head(dir), "");
    EXPECT_EQ(cond::read_head(dir / "missing"), "");
}

TEST_F(ConditionTest, ConditionCaptureGroups) {
    const auto bill = path_only(dir / "bill 2024-17.pdf");
    struct Case {
        const char* what;
        ConditionNode node;
        CaptureMap want;
    };
    // Keys are the trimmed capture name, a dot, and the group's number; a named group is stored a
    // second time under its own name. A group that took no part gets no key at all: "(x)?(\d+)"
    // leaves g.2 but no g.1. The whole match, group 0, is not stored, and a blank capture name or
    // a negated node stores nothing.
    const std::vector<Case> cases = {
        {"python-style name",
         matches("(?P<year>\\d{4})-(\\d+)", " inv "),
         {{"inv.1", "2024"}, {"inv.year", "2024"}, {"inv.2", "17"}}},
        {"perl-style name",
         matches("(?<year>\\d{4})-(\\d+)", "inv"),
         {{"inv.1", "2024"}, {"inv.year", "2024"}, {"inv.2", "17"}}},
        {"optional group absent", matches("(x)?(\\d+)", "g"), {{"g.2", "2024"}}},
        {"leftmost match, original case", matches("(BILL)", "w"), {{"w.1", "bill"}}},
        {"group 0 only", matches("\\d+", "z"), {}},
        {"blank capture name", matches("(\\d+)", " \t"), {}},
        {"negated", matches("(\\d+)", "n", true), {}},
        {"no match", matches("(zzz)", "n"), {}},
    };
    for (const auto& c : cases) {
        CaptureMap caps;
        // The verdict is ignored on purpose, since it differs between rows; only the map counts
        // here.
        cond::eval_captures(c.node, bill, caps);
        EXPECT_EQ(caps, c.want) << c.what;
    }

    // A captured value is one safe path component, whatever the text held.
    const auto ctx = ctx_of(write("dest.txt", "to: ../../etc/passwd\n"));
    CaptureMap caps;
    // The dot stops at the newline, so the group takes "../../etc/passwd" with its slashes, and
    // the stored value must come out without any.
    EXPECT_TRUE(
        cond::eval_captures(text(TextTarget::Contents, TextOp::Matches, "to: (.*)", false, false, "d"), ctx, caps));
    // Must come before the lookups below, because operator[] on a map would silently add an empty
    // entry for a missing key.
    ASSERT_TRUE(caps.contains("d.1"));
    EXPECT_EQ(caps["d.1"], quarrin::engine::path::safe_segment("../../etc/passwd"));
    EXPECT_EQ(caps["d.1"].find('/'), std::string::npos);

    // Inserting an existing key replaces it; a pattern that does not compile does nothing.
    CaptureMap direct{{"k.1", "old"}};
    // Ignoring case, [a-z]+ takes "Ab" and the digits give "12". The text is stored in its
    // original case, and k.1 loses its old value.
    cond::capture_into(direct, "Ab12", "([a-z]+)(\\d+)", cond::CaseMode::Insensitive, "k");
    EXPECT_EQ(direct, (CaptureMap{{"k.1", "Ab"}, {"k.2", "12"}}));
    // With case respected, the capital A cannot match, so the leftmost match starts at "b".
    cond::capture_into(direct, "Ab12", "([a-z]+)", cond::CaseMode::Sensitive, "s");
    EXPECT_EQ(direct.at("s.1"), "b");
    cond::capture_into(direct, "Ab12", "(", cond::CaseMode::Sensitive, "bad");
    cond::capture_into(direct, "Ab12", "(x)", cond::CaseMode::Sensitive, "none");
    // Only k.1, k.2 and s.1 remain: neither the broken pattern nor the one without a match added a
    // key.
    EXPECT_EQ(direct.size(), 3u);
}

// Runaway backtracking is cut off and counts as no match; an unbounded engine
// would find these matches.
TEST_F(ConditionTest, ConditionRegexLimits) {
    // The second alternative always fits a run of a's before a b, but the first is tried before
    // it. Three a's can be split into runs in 4 ways, twenty in 2^19 = 524,288, so only the long
    // name exhausts the limit.
    const ConditionNode exponential = matches("(a+)+c|a+b");
    EXPECT_TRUE(eval(exponential, path_only("aaab")));
    EXPECT_FALSE(eval(exponential, path_only(std::string(20, 'a') + "b")));
    // Giving up is treated like a plain failure to match, so a negated node becomes true.
    EXPECT_TRUE(eval(matches("(a+)+c|a+b", std::nullopt, true), path_only(std::string(20, 'a') + "b")));

    // Here the trouble is the number of repetitions, not the number of splits: the group runs once
    // for each x. Both files stay well under the million bytes that are read, so the cut-off text
    // is not what makes the long one fail.
    const ConditionNode deep = text(TextTarget::Contents, TextOp::Matches, "^(?:x|z)*y");
    EXPECT_TRUE(eval(deep, ctx_of(write("short.txt", std::string(1000, 'x') + "y"))));
    EXPECT_FALSE(eval(deep, ctx_of(write("long.txt", std::string(300'000, 'x') + "y"))));

    CaptureMap caps;
    // capture_into must give up in the same way and leave the map empty, although "(a+)b" would
    // fit.
    cond::capture_into(caps, std::string(20, 'a') + "b", "(a+)+c|(a+)b", cond::CaseMode::Sensitive, "c");
    EXPECT_TRUE(caps.empty());
}

// --- file types -----------------------------------------------------------------

TEST_F(ConditionTest, ConditionFileType) {
    write("IMG_1.JPG", "not really a jpeg");
    image("photo", 8, 8, "JPEG");
    write("main.rs", "fn main() {}");
    write("main.rs.bak", "fn main() {}");
    write("script", "#!/bin/sh\necho hi\n");
    write("notes.txt", "plain words");
    write("book.epub", "PK");
    write("plain", "just some words without an extension\n");
    write("paper", "%PDF-1.4\n%\xe2\xe3\xcf\xd3\n1 0 obj\n");
    write("backup.TAR.GZ", "x");
    write(".gz", "x");
    write("a.{nosuch}", "x");
    write("pdf", "x");
    struct Case {
        const char* name;
        std::vector<std::string> any_of;
        bool negate;
        bool want;
    };
    // Group names ignore case and inner blanks. An unknown group is compared as an ordinary
    // extension, so {nosuch} fits only "a.{nosuch}". Extensions ignore case, outer blanks and
    // leading dots, and may have several parts, as tar.gz does. The name must have a dot before
    // the extension: ".gz" fits gz, but a file called "pdf" does not fit pdf. Contents count only
    // for some groups and only where the name does not decide.
    const std::vector<Case> cases = {
        {"IMG_1.JPG", {"{pictures}"}, false, true},
        {"photo", {"{pictures}"}, false, true},  // by its first bytes
        {"photo", {"{ Images }"}, true, false},
        {"main.rs", {"{ Code }"}, false, true},
        {"main.rs.bak", {"{ Code }"}, false, false},
        {"script", {"{code}"}, false, false},         // code is never judged by contents
        {"notes.txt", {"{documents}"}, false, true},  // a text/* type by extension
        {"book.epub", {"{docs}"}, false, true},
        {"plain", {"{documents}"}, false, false},  // detected text/plain is no document
        {"paper", {"{document}"}, false, true},    // detected application/pdf
        {"paper", {"{archives}", "{audio}", "{video}"}, false, false},
        {"a.{nosuch}", {"{nosuch}"}, false, true},
        {"notes.txt", {"{nosuch}"}, false, false},
        {"notes.txt", {" ", ""}, false, false},
        {"notes.txt", {" ", ""}, true, false},  // no usable entry: false even negated
        {"notes.txt", {"{}"}, false, false},
        {"backup.TAR.GZ", {"tar.gz"}, false, true},
        {".gz", {"gz"}, false, true},
        {"notes.txt", {" ..TXT "}, false, true},
        {"notes.txt", {"pdf", "txt"}, false, true},
        {"notes.txt", {"pdf"}, true, true},
        {"pdf", {"pdf"}, false, false},
        {"missing.png", {"{images}"}, false, true},  // the name alone decides here
    };
    for (const auto& c : cases) {
        const fs::path p = dir / c.name;
        // missing.png is never created, and ctx_of would report a failure for it.
        const auto ctx = fs::exists(p) ? ctx_of(p) : path_only(p);
        // front() needs a non-empty list, so each row must give at least one entry, even if it is
        // blank.
        EXPECT_EQ(eval(file_type(c.any_of, c.negate), ctx), c.want) << c.name << " " << c.any_of.front();
    }
}

// --- metadata tests ---------------------------------------------------------------

TEST_F(ConditionTest, ConditionSizeAndAge) {
    const auto hundred = ctx_of(write("h.bin", std::string(100, 'x')));
    const auto missing = path_only(dir / "gone");
    struct SizeCase {
        std::optional<std::uint64_t> lo, hi;
        bool want;
    };
    for (const auto& c : std::vector<SizeCase>{{100, 100, true},
                                               {101, std::nullopt, false},
                                               {std::nullopt, 99, false},
                                               {std::nullopt, std::nullopt, true},
                                               {0, 1000, true}}) {
        // The zeros only fill the message for an open end; the node itself gets the optional
        // values.
        EXPECT_EQ(eval(size(c.lo, c.hi), hundred), c.want) << c.lo.value_or(0) << ".." << c.hi.value_or(0);
    }
    // With no bounds, a file of any size passes, yet a missing file still fails.
    EXPECT_FALSE(eval(size(std::nullopt, std::nullopt), missing));

    const auto past = write("past", "x");
    // An age of 100,000 seconds lies far from both limits used below, 50,000 and 10,000,000, so
    // the time the test takes to run cannot change a result.
    set_mtime(past, now_secs() - 100'000);
    const auto future = write("future", "x");
    set_mtime(future, now_secs() + 100'000);
    FileContext unknown_time = ctx_of(past);
    // A time of 0 is treated as very old, so it passes even a limit of 1,000,000,000 seconds.
    unknown_time.mtime = 0;
    struct AgeCase {
        const char* what;
        FileContext ctx;
        DateOp op;
        std::uint64_t seconds;
        bool want;
    };
    // A time in the future counts as age 0. OlderThan includes its limit, so age 0 passes
    // OlderThan 0 but not OlderThan 1, and WithinLast 0 accepts it too.
    const std::vector<AgeCase> cases = {
        {"older than 0", ctx_of(past), DateOp::OlderThan, 0, true},
        {"older than 0, future", ctx_of(future), DateOp::OlderThan, 0, true},
        {"older than a bit", ctx_of(past), DateOp::OlderThan, 50'000, true},
        {"not within a bit", ctx_of(past), DateOp::WithinLast, 50'000, false},
        {"within a lot", ctx_of(past), DateOp::WithinLast, 10'000'000, true},
        {"future has age 0", ctx_of(future), DateOp::WithinLast, 0, true},
        {"future is not older", ctx_of(future), DateOp::OlderThan, 1, false},
        {"no time is very old", unknown_time, DateOp::OlderThan, 1'000'000'000, true},
        {"missing", missing, DateOp::OlderThan, 0, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(eval(pc::Age{c.op, c.seconds}, c.ctx), c.want) << c.what;
}

TEST_F(ConditionTest, ConditionDateInLocalTime) {
    // Builds a context for a given local time without touching the disk. The exists flag is set by
    // hand because a date test on a missing file is false.
    auto at = [](meta::NaiveDateTime local) {
        const auto instant = meta::local_from_naive(local);
        EXPECT_TRUE(instant);
        FileContext ctx = FileContext::path_only("f");
        ctx.exists = true;
        ctx.mtime = instant ? instant->unix_seconds : 0;
        return ctx;
    };
    // The last minute of 1 March and, on the next line, the first instant of 2 March: together
    // they pin down where a day ends.
    const auto late = at({2024, 3, 1, 23, 59, 0});
    const auto midnight = at({2024, 3, 2, 0, 0, 0});
    // 23:59 in Berlin is 22:59 UTC: the UTC date would be the same, so also
    // check an instant whose UTC date differs from its local one.
    const auto early = at({2024, 3, 2, 0, 30, 0});
    struct Case {
        const char* what;
        const FileContext* ctx;
        DateBound op;
        const char* date;
        bool want;
    };
    // Whole local days are compared, so 23:59 on 1 March is not after 1 March. In Berlin, 00:30 on
    // 2 March is still 23:30 UTC on 1 March, so a UTC comparison would fail that row. Blanks
    // around the date are ignored, but another format, extra text or a day that does not exist
    // makes the condition false.
    const std::vector<Case> cases = {
        {"on the day", &late, DateBound::On, "2024-03-01", true},
        {"trailing blank", &late, DateBound::On, "2024-03-01 ", true},
        {"blanks both sides", &late, DateBound::On, "\t2024-03-01\n", true},
        {"next midnight", &midnight, DateBound::On, "2024-03-01", false},
        {"next midnight is the 2nd", &midnight, DateBound::On, "2024-03-02", true},
        {"local date, not UTC", &early, DateBound::On, "2024-03-02", true},
        {"after is strict", &late, DateBound::After, "2024-03-01", false},
        {"before is strict", &late, DateBound::Before, "2024-03-01", false},
        {"after", &late, DateBound::After, "2024-02-29", true},
        {"before", &late, DateBound::Before, "2024-03-02", true},
        {"other format", &late, DateBound::On, "01.03.2024", false},
        {"no such day", &late, DateBound::Before, "2024-02-30", false},
        {"trailing text", &late, DateBound::On, "2024-03-01x", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(eval(pc::Date{c.op, c.date}, *c.ctx), c.want) << c.what;
    EXPECT_FALSE(eval(pc::Date{DateBound::After, "1900-01-01"}, path_only("gone")));
}

TEST_F(ConditionTest, ConditionDuplicate) {
    // 11 bytes, the same length as "same size!\n" below, so that file can be ruled out only by its
    // contents.
    const std::string body = "same bytes\n";
    const auto file = write("in/a.txt", body);
    const auto ctx = ctx_of(file);
    const std::string in = (dir / "in").string();
    // Node and context are built once and reused while files are added, so the later answers show
    // that the folder is read again at each evaluation.
    const ConditionNode dup_in = pc::Duplicate{in};

    EXPECT_FALSE(eval(dup_in, ctx)) << "only the file itself";

    write("in/sub/copy.txt", body);
    write("in/other.txt", "same size!\n");
    write("in/longer.txt", body + "x");
    EXPECT_FALSE(eval(dup_in, ctx)) << "subfolder copy, same size, other contents";

    // A link to an identical file counts only when the link's own length equals the size.
    write("elsewhere/b.txt", body);
    // A link's own length is the length of its target text. That text ends in "/elsewhere/b.txt",
    // 16 characters already, so it cannot equal the file's 11 bytes.
    fs::create_symlink(dir / "elsewhere" / "b.txt", dir / "in" / "link");
    EXPECT_FALSE(eval(dup_in, ctx)) << "link skipped by its own length";

    // The first candidate that lies directly in the folder with equal size and contents, and so
    // the first true result.
    write("in/copy.txt", body);
    EXPECT_TRUE(eval(dup_in, ctx));
    // File and copy both exist, but a path-only context is never a duplicate.
    EXPECT_FALSE(eval(dup_in, path_only(file)));
    EXPECT_FALSE(eval(pc::Duplicate{(dir / "nope").string()}, ctx));
    EXPECT_FALSE(eval(pc::Duplicate{""}, ctx));
}

// The file must not be found as its own duplicate through another spelling of
// its folder, a link to it or a hard link.
TEST_F(ConditionTest, ConditionDuplicateNeverTheFileItself) {
    const std::string body(16, 'q');  // as long as a link's target text below
    const auto file = write("in/a.txt", body);
    const auto ctx = ctx_of(file);
    fs::create_directory(dir / "in" / "sub");
    fs::create_directory_symlink(dir / "in", dir / "alias");
    // Both paths lead back to the folder "in", where a.txt is the only regular file. Comparing
    // path text would take it for a second file.
    for (const fs::path& folder : {dir / "alias", dir / "in" / "sub" / ".."}) {
        EXPECT_FALSE(eval(pc::Duplicate{folder.string()}, ctx)) << folder;
    }

    const fs::path target = "sub/../././a.txt";  // 16 bytes, the file itself
    // Guards the setup: if the lengths differed, the link would be skipped for its size and the
    // check below would prove nothing.
    ASSERT_EQ(target.native().size(), body.size());
    fs::create_symlink(target, dir / "in" / "self-link");
    EXPECT_FALSE(eval(pc::Duplicate{(dir / "in").string()}, ctx));
    // Removed so that the next check depends on the hard link alone.
    fs::remove(dir / "in" / "self-link");

    // A hard link has another name but is the same file on disk, so deleting one of the two would
    // free no space. Size and contents agree by nature; only the file's identity tells it from a
    // real copy.
    fs::create_hard_link(file, dir / "in" / "hard");
    EXPECT_FALSE(eval(pc::Duplicate{(dir / "in").string()}, ctx));

    EXPECT_TRUE(cond::hash_file(file));
    // A missing file and a folder give no hash, rather than the hash of empty data.
    EXPECT_FALSE(cond::hash_file(dir / "missing"));
    EXPECT_FALSE(cond::hash_file(dir));
}

TEST_F(ConditionTest, ConditionDimensionsAndGps) {
    const auto wide = image("wide.png", 1920, 3, "PNG");
    // The same PNG bytes under another extension. Dimensions must answer false for it, so here the
    // name decides whether the file is looked at.
    fs::copy_file(wide, dir / "image.dat");
    write("notes.txt", "x");
    auto dims = [](std::optional<std::uint32_t> min_w, std::optional<std::uint32_t> max_w,
                   std::optional<std::uint32_t> min_h, std::optional<std::uint32_t> max_h) {
        return ConditionNode(pc::Dimensions{min_w, max_w, min_h, max_h});
    };
    const auto none = std::nullopt;
    struct Case {
        const char* name;
        ConditionNode node;
        bool want;
    };
    // Both limits are inclusive, as 1920 to 1920 by 3 to 3 shows. A node without limits still asks
    // for a readable image: it is true for the PNG and false for the text file.
    const std::vector<Case> cases = {
        {"wide.png", dims(1920, none, none, none), true},   {"image.dat", dims(1920, none, none, none), false},
        {"wide.png", dims(none, 1919, none, none), false},  {"wide.png", dims(1920, 1920, 3, 3), true},
        {"wide.png", dims(none, none, 4, none), false},     {"wide.png", dims(none, none, none, none), true},
        {"notes.txt", dims(none, none, none, none), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(eval(c.node, ctx_of(dir / c.name)), c.want) << c.name;
    EXPECT_FALSE(eval(dims(none, none, none, none), path_only(wide)));

    const auto tagged = ctx_of(jpeg_with_gps("gps.jpg"));
    const auto plain = ctx_of(image("plain.jpg", 8, 8, "JPEG"));
    const auto missing = path_only(dir / "missing.jpg");
    EXPECT_TRUE(eval(pc::Gps{true}, tagged));
    EXPECT_FALSE(eval(pc::Gps{false}, tagged));
    EXPECT_FALSE(eval(pc::Gps{true}, plain));
    EXPECT_TRUE(eval(pc::Gps{false}, plain));
    // A missing file counts as having no position, so Gps{false} is true for it, whereas
    // Dimensions is false without a file.
    EXPECT_TRUE(eval(pc::Gps{false}, missing));
    EXPECT_FALSE(eval(pc::Gps{true}, missing));
}

// A FIFO with no writer (or any other non-regular file) is never opened in a
// way that could block the evaluation.
TEST_F(ConditionTest, ConditionNonRegularFilesNeverBlock) {
    // Opening a FIFO for reading normally waits until a writer appears, so a wrong open would hang
    // this test rather than fail it.
    const auto pipe_ctx = ctx_of(fifo("pipe"));
    // The image extension gets this pipe past the check on the name, so the kind of file has to be
    // checked as well.
    const auto png_pipe = ctx_of(fifo("pipe.png"));
    fs::create_directory(dir / "in");
    // Empty on purpose: a pipe normally reports size 0 too, so size alone would not rule it out as
    // a duplicate.
    write("in/a.txt", "");
    fifo("in/fifo");
    // Makes sure the results below come from the kind of file and not from a context that counts
    // as missing.
    EXPECT_TRUE(pipe_ctx.exists);

    EXPECT_TRUE(eval(text(TextTarget::Contents, TextOp::Is, ""), pipe_ctx));
    EXPECT_FALSE(eval(file_type({"{images}", "{documents}"}), pipe_ctx));
    EXPECT_FALSE(eval(pc::Dimensions{}, png_pipe));
    EXPECT_TRUE(eval(pc::Gps{false}, png_pipe));
    // The pipe appears in each role in turn: as the file being judged, as a candidate inside the
    // folder, and as the folder itself.
    EXPECT_FALSE(eval(pc::Duplicate{(dir / "in").string()}, pipe_ctx));
    EXPECT_FALSE(eval(pc::Duplicate{(dir / "in").string()}, ctx_of(dir / "in" / "a.txt")));
    EXPECT_FALSE(eval(pc::Duplicate{(dir / "pipe").string()}, ctx_of(dir / "in" / "a.txt")));
    EXPECT_FALSE(cond::hash_file(dir / "pipe"));
}

}  // namespace
