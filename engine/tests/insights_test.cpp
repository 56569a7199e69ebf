/*
 * Tests the miner that finds families of similarly named files and proposes a rule moving strays
 * to the folder where the family lives. The tests follow the data: a stem is split into tokens and
 * a signature, roots are cleaned, folders are walked into entries, and entries are grouped, scored
 * and ranked. Most tests build a real tree in a temporary directory, where the number of family
 * files and fillers sets each folder's share. Expected support and confidence follow from those
 * counts, so changing a count means recomputing them.
 */
#include "engine/suggest/insights.hpp"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/match/regex.hpp"
#include "protocol/json/json.hpp"

namespace fs = std::filesystem;
using quarrin::engine::insights::FileEntry;
using quarrin::engine::insights::Token;
using quarrin::engine::insights::TokenClass;
namespace ins = quarrin::engine::insights;
namespace proto = quarrin::protocol;

namespace {

// Owns a fresh directory and removes the whole tree when it goes out of scope, so paths taken from
// it must not be used after that. Tests that loop over cases create one per case, which keeps
// files of one case from joining the families of the next.
class TempDir {
public:
    TempDir() {
        std::string tmpl = (fs::temp_directory_path() / "quarrin-insights-XXXXXX").string();
        path_ = ::mkdtemp(tmpl.data());
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }
    // The argument must be relative: joining an absolute path would replace the temporary
    // directory instead of extending it.
    fs::path operator/(const std::string& rel) const { return path_ / rel; }

private:
    fs::path path_;
};

// Creates missing parent folders, so a test can name a nested file directly. The temporary stream
// closes at the end of its statement, before any walk begins.
void touch(const fs::path& p) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "x";
}

// Files "{prefix}{n}{suffix}" for n in [from, to].
void touch_series(const fs::path& dir, const std::string& prefix, int from, int to, const std::string& suffix) {
    // Both ends are included, so equal bounds make one file. Numbers are not padded; zeros belong
    // in the prefix, as in "Invoice_2023_00" with 1 to 8, which gives 001 to 008.
    for (int n = from; n <= to; ++n)
        touch(dir / fmt::format("{}{}{}", prefix, n, suffix));
}

// Distinct one-word names, each its own signature, to dilute a folder.
void touch_fillers(const fs::path& dir, int count) {
    // Counts in letters, lowest place first: 0 gives "a", 25 gives "z", 26 gives "aa" and 27 gives
    // "ba". The - 1 makes every n a different word. A digit suffix would not do, since digit runs
    // look alike in a signature and the fillers would form a family of their own.
    for (int n = 0; n < count; ++n) {
        std::string word = "filler";
        for (int k = n; k >= 0; k = k / 26 - 1)
            word += static_cast<char>('a' + k % 26);
        touch(dir / (word + ".dat"));
    }
}

// Whether the text of a suggestion compiles as PCRE2 with UTF and matches
// the name case-insensitively, as the rule's condition would use it.
bool regex_matches(const std::string& regex, const std::string& subject) {
    const auto code = quarrin::engine::regex::Regex::compile(regex, quarrin::engine::regex::Dialect::Text,
                                                             quarrin::engine::regex::CaseMode::Insensitive);
    // A pattern that does not compile is recorded as a failure here, because the false returned
    // would otherwise satisfy a caller that expects no match.
    if (!code) {
        ADD_FAILURE() << "regex does not compile: " << regex;
        return false;
    }
    return code->matches(subject);
}

// Comparing the printed form pins the 32-bit rounding as well: a confidence of 0.92 is expected as
// "0.9200001".
std::string conf_text(float f) {
    return quarrin::json::format_f32(f);
}

}  // namespace

// ----------------------------------------------------------------- tokens

TEST(InsightsTokens, SplitsStemIntoClassRuns) {
    // Each run is as long as possible, so the space and the bracket form one token, and digits
    // keep their leading zero. Joined together, the token texts give the stem back.
    std::vector<Token> expected = {
        {TokenClass::Letters, "IMG"}, {TokenClass::Other, "_"},  {TokenClass::Digits, "2023"}, {TokenClass::Other, "-"},
        {TokenClass::Digits, "05"},   {TokenClass::Other, " ("}, {TokenClass::Digits, "2"},    {TokenClass::Other, ")"},
    };
    EXPECT_EQ(ins::tokenize("IMG_2023-05 (2)"), expected);
}

TEST(InsightsTokens, Signatures) {
    struct Case {
        std::string stem;
        std::string sig;
    };
    // Letters and separators keep their text while a digit run shrinks to "D|", so names that
    // differ in ASCII numbers alone share a signature. The Arabic digits stay as text, which means
    // names differing in those do not group.
    const std::vector<Case> cases = {
        {"IMG_2023-05", "L:IMG|S:_|D|S:-|D|"},
        {"IMG_2023-05 (2)", "L:IMG|S:_|D|S:-|D|S: (|D|S:)|"},
        {"img_1", "L:img|S:_|D|"},  // case is kept
        // Unicode letters are letters; non-ASCII digits are "other".
        {"Café_12", "L:Café|S:_|D|"},
        {"Привет7", "L:Привет|D|"},
        {"doc\u0661\u0662", "L:doc|S:\u0661\u0662|"},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ins::signature(ins::tokenize(c.stem)), c.sig) << c.stem;
}

TEST(InsightsTokens, RegexEscape) {
    EXPECT_EQ(ins::regex_escape("$()*+.?[\\]^{|}"), "\\$\\(\\)\\*\\+\\.\\?\\[\\\\\\]\\^\\{\\|\\}");
    // Space and # are left alone, so the result is literal only in a pattern compiled without
    // extended mode.
    EXPECT_EQ(ins::regex_escape("a-b c/d#é"), "a-b c/d#é");
}

// ------------------------------------------------------------------ roots

TEST(InsightsRoots, SanitizeDropsEmptyDuplicateAndNested) {
    // The nested inbox comes before its parent in the input, so dropping it cannot depend on
    // order. The trailing and the doubled slash must both collapse into their plain forms, and
    // Downloads2 must survive next to Downloads.
    std::vector<fs::path> in = {"/home/u/Downloads/inbox", "",
                                "/home/u/Pictures",        "/home/u/Downloads",
                                "/home/u/Downloads/",      "/home/u/Downloads2",
                                "/home/u//Pictures",       "/data"};
    std::vector<fs::path> expected = {"/data", "/home/u/Downloads", "/home/u/Downloads2", "/home/u/Pictures"};
    EXPECT_EQ(ins::sanitize_roots(in), expected);
    EXPECT_TRUE(ins::sanitize_roots({}).empty());
    // A name that merely begins with another root's name is not inside it.
    EXPECT_EQ(ins::sanitize_roots({"/a b", "/a"}), (std::vector<fs::path>{"/a", "/a b"}));
}

// ------------------------------------------------------------------- walk

TEST(InsightsWalk, SkipsHiddenAndLinksAndKeepsEntryFields) {
    TempDir t;
    touch(t / "Report.PDF");
    touch(t / "sub/deeper/notes");
    touch(t / "sub/archive.tar.GZ");
    touch(t / ".hidden.txt");
    touch(t / ".cache/inside.txt");
    touch(t / "elsewhere/target.txt");
    // These links lead back to files already in the tree. Following them would list target.txt
    // more than once, and "loop" points at the root itself, so it would send the walk round in
    // circles.
    fs::create_directory_symlink(t / "elsewhere", t / "sub/link-dir");
    fs::create_symlink(t / "elsewhere/target.txt", t / "sub/link-file.txt");
    fs::create_directory_symlink(t.path(), t / "sub/loop");

    std::vector<FileEntry> files;
    ins::collect(t.path(), 100, files);
    std::sort(files.begin(), files.end(), [](auto& a, auto& b) { return a.path < b.path; });

    // The last extension alone is split off and lower-cased: "archive.tar.GZ" gives stem
    // "archive.tar" and "gz". The stem keeps its case, and a name without a dot has an empty
    // extension.
    std::vector<FileEntry> expected = {
        {t / "Report.PDF", t.path(), "Report", "pdf"},
        {t / "elsewhere/target.txt", t / "elsewhere", "target", "txt"},
        {t / "sub/archive.tar.GZ", t / "sub", "archive.tar", "gz"},
        {t / "sub/deeper/notes", t / "sub/deeper", "notes", ""},
    };
    EXPECT_EQ(files, expected);
}

TEST(InsightsWalk, InvalidUtf8StemIsSkippedAndInvalidExtensionIsEmpty) {
    TempDir t;
    // The bytes 0xff and 0xfe cannot occur in UTF-8. A bad stem loses the file because there is no
    // text to tokenize, while a bad extension merely becomes blank.
    touch(t / "bad\xff.txt");
    touch(t / "good.\xfe");
    std::vector<FileEntry> files;
    ins::collect(t.path(), 100, files);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].stem, "good");
    EXPECT_EQ(files[0].ext, "");
}

TEST(InsightsWalk, CapHoldsAcrossRoots) {
    TempDir t;
    for (const char* r : {"r1", "r2", "r3"})
        touch_series(t / r, "f", 1, 6, ".txt");
    // The cap counts entries already in the shared vector: r1 adds six, r2 adds four and r3 none,
    // which gives 10 of the 18 files.
    std::vector<FileEntry> files;
    for (const char* r : {"r1", "r2", "r3"})
        ins::collect(t / r, 10, files);
    EXPECT_EQ(files.size(), 10u);

    // Through mine_roots: with room for one root's files only, only its
    // family is seen.
    touch_series(t / "a", "alpha_", 1, 4, ".txt");
    touch_series(t / "b", "beta_", 1, 4, ".txt");
    auto capped = ins::mine_roots({t / "a", t / "b"}, 4);
    ASSERT_EQ(capped.size(), 1u);
    EXPECT_EQ(capped[0].rule.name, "Sort alpha files");
    EXPECT_EQ(ins::mine_roots({t / "a", t / "b"}, 8).size(), 2u);
    EXPECT_TRUE(ins::mine_roots({t / "a"}, 0).empty());
}

TEST(InsightsWalk, MissingOrUnreadableRootYieldsNothing) {
    TempDir t;
    EXPECT_TRUE(ins::mine_root(t / "missing", 100).empty());
    touch(t / "plain.txt");
    EXPECT_TRUE(ins::mine_root(t / "plain.txt", 100).empty());
    // Root ignores permission bits and could read the folder, so the check runs for ordinary users
    // alone.
    if (::geteuid() != 0) {
        touch_series(t / "locked", "scan_", 1, 6, ".pdf");
        fs::permissions(t / "locked", fs::perms::none);
        EXPECT_TRUE(ins::mine_root(t / "locked", 100).empty());
        // Restores access so that the destructor of TempDir can empty the folder.
        fs::permissions(t / "locked", fs::perms::owner_all);
    }
}

TEST(InsightsWalk, SameFolderUnderTwoRootNamesCountsOnce) {
    TempDir t;
    touch_series(t / "real", "scan_", 1, 4, ".pdf");
    fs::create_directory_symlink(t / "real", t / "alias");
    // Both names lead to the same four files; walking each of them would report a support of 8.
    auto s = ins::mine_roots({t / "alias", t / "real"}, 100);
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].support, 4u);
    EXPECT_EQ(s[0].miss_count, 0u);
}

// ----------------------------------------------------------------- mining

TEST(InsightsMine, InvoiceFamilyWithStrays) {
    TempDir t;
    const fs::path home = t / "invoices";
    const fs::path loose = t / "inbox";
    // Eight of eight files here belong to the family, a share of 1. In the inbox it is 2 of 32,
    // far below half, so those two are strays.
    touch_series(home, "Invoice_2023_00", 1, 8, ".pdf");
    touch(loose / "Invoice_2023_009.pdf");
    touch(loose / "Invoice_2023_010.pdf");
    touch_fillers(loose, 30);

    auto out = ins::mine_root(t.path(), 20000);
    ASSERT_EQ(out.size(), 1u);
    const auto& s = out[0];
    EXPECT_EQ(s.signature, "L:Invoice|S:_|D|S:_|D|");
    EXPECT_EQ(s.regex, R"(^Invoice_(\d+)_(\d+)\.pdf$)");
    EXPECT_EQ(s.dest, home.string());
    EXPECT_EQ(s.support, 8u);
    EXPECT_EQ(s.miss_count, 2u);
    // The floats are compared exactly, so the miner must perform the same 32-bit steps as this
    // expression: 0.6 times the share at home plus 0.4 times the support out of ten.
    EXPECT_EQ(s.confidence, 0.6f * 1.0f + 0.4f * (8.0f / 10.0f));
    EXPECT_EQ(conf_text(s.confidence), "0.9200001");
    // The examples are the files the rule would act on: the strays in the
    // folder it watches, not the filed ones.
    auto samples = s.samples;
    std::sort(samples.begin(), samples.end());
    EXPECT_EQ(samples, (std::vector<std::string>{"Invoice_2023_009.pdf", "Invoice_2023_010.pdf"}));
    for (const auto& name : s.samples)
        EXPECT_TRUE(regex_matches(s.regex, name)) << name;
    EXPECT_TRUE(regex_matches(s.regex, "INVOICE_2024_123.PDF"));
    // The trailing $ is what rejects this unfinished download; without it the rule would move the
    // file too early.
    EXPECT_FALSE(regex_matches(s.regex, "Invoice_2023_001.pdf.part"));

    proto::Rule expected;
    expected.id = "";
    expected.name = "Sort Invoice files";
    expected.enabled = true;
    // The rule watches the folder that holds the strays and places files into the home folder.
    // Swapping the two would empty the home instead.
    expected.watch = {{loose.string()}, false};
    expected.triggers = {proto::TriggerKind::Created};
    expected.condition = proto::condition::Text{proto::TextTarget::Name, proto::TextOp::Matches, s.regex, false, false,
                                                std::string("m")};
    proto::action::Place place;
    place.folder = home.string();
    place.conflict = proto::ConflictPolicy::Rename;
    expected.actions = {proto::ActionSpec(place)};
    EXPECT_EQ(s.rule, expected);
    EXPECT_EQ(s.rule.schedule_secs, std::nullopt);
    EXPECT_TRUE(s.rule.system_triggers.empty());
}

TEST(InsightsMine, RegexOfDigitRunsAndExtensions) {
    struct Case {
        std::vector<std::string> names;
        std::string regex;
    };
    const std::vector<Case> cases = {
        // A constant run stays literal, a constant year does not.
        {{"week07_notes_1.txt", "week07_notes_2.txt", "week07_notes_3.txt", "week07_notes_4.txt", "week07_notes_5.txt"},
         R"(^week07_notes_(\d+)\.txt$)"},
        {{"report_2024_1.txt", "report_2024_2.txt", "report_2024_3.txt", "report_2024_4.txt", "report_2024_5.txt"},
         R"(^report_(\d+)_(\d+)\.txt$)"},
        // 1899 and 2100 are not years; 1900 is.
        {{"log_1899_1.txt", "log_1899_2.txt", "log_1899_3.txt", "log_1899_4.txt"}, R"(^log_1899_(\d+)\.txt$)"},
        {{"log_2100_1.txt", "log_2100_2.txt", "log_2100_3.txt", "log_2100_4.txt"}, R"(^log_2100_(\d+)\.txt$)"},
        {{"log_1900_1.txt", "log_1900_2.txt", "log_1900_3.txt", "log_1900_4.txt"}, R"(^log_(\d+)_(\d+)\.txt$)"},
        // Extensions are compared lower-cased.
        {{"IMG_1.JPG", "IMG_2.jpg", "IMG_3.Jpg", "IMG_4.jpg"}, R"(^IMG_(\d+)\.jpg$)"},
        // Metacharacters in separators are escaped; no extension, no "\.".
        {{"ab+cd (1)", "ab+cd (2)", "ab+cd (3)", "ab+cd (4)"}, R"(^ab\+cd \((\d+)\)$)"},
        {{"ab[1]{x}.tar.gz", "ab[2]{x}.tar.gz", "ab[3]{x}.tar.gz", "ab[4]{x}.tar.gz"},
         R"(^ab\[(\d+)\]\{x\}\.tar\.gz$)"},
    };
    // Every case is a single family in one folder, so exactly one suggestion is expected. Each
    // pattern must also match the names it was built from; for "IMG_1.JPG" that works because
    // matching ignores case, although the pattern says "jpg".
    for (const auto& c : cases) {
        TempDir t;
        for (const auto& n : c.names)
            touch(t / n);
        auto out = ins::mine_root(t.path(), 100);
        ASSERT_EQ(out.size(), 1u) << c.regex;
        EXPECT_EQ(out[0].regex, c.regex);
        for (const auto& n : c.names)
            EXPECT_TRUE(regex_matches(out[0].regex, n)) << n;
    }
}

TEST(InsightsMine, NoSuggestion) {
    struct Case {
        std::string what;
        std::vector<std::string> files;
    };
    // Each case misses one condition. Three files are too few, and two and two make four without
    // any folder holding enough. The dates contain no letters, and "a" is a letters run of just
    // one character. In the last case the family has 4 of 9 files, under half, and the o1 names
    // end in different letters, so they do not group either.
    const std::vector<Case> cases = {
        {"three files", {"scan_1.pdf", "scan_2.pdf", "scan_3.pdf"}},
        {"two and two", {"x/scan_1.pdf", "x/scan_2.pdf", "y/scan_3.pdf", "y/scan_4.pdf"}},
        {"dates only", {"2023-05-01.txt", "2023-05-02.txt", "2023-05-03.txt", "2023-05-04.txt", "2023-05-05.txt"}},
        {"single letter", {"a1.txt", "a2.txt", "a3.txt", "a4.txt", "a5.txt"}},
        {"four spread over a diluted folder",
         {"d/scan_1.pdf", "d/scan_2.pdf", "d/scan_3.pdf", "d/scan_4.pdf", "d/o1a.txt", "d/o1b.txt", "d/o1c.txt",
          "d/o1d.txt", "d/o1e.txt"}},
    };
    for (const auto& c : cases) {
        TempDir t;
        for (const auto& f : c.files)
            touch(t / f);
        EXPECT_TRUE(ins::mine_root(t.path(), 100).empty()) << c.what;
    }
}

TEST(InsightsMine, HalfShareThreshold) {
    struct Case {
        int members;
        bool suggested;
        std::string confidence;
    };
    // Half the folder belongs to the family: 0.3 + 0.04 per member.
    for (const Case& c : {Case{7, false, ""}, Case{8, true, "0.62"}}) {
        // Adding as many fillers as members fixes the share at 0.5. Seven members score 0.3 + 0.28
        // = 0.58 and are dropped, eight score 0.3 + 0.32 = 0.62 and pass, so the cut lies between
        // those values.
        TempDir t;
        touch_series(t.path(), "scan_", 1, c.members, ".pdf");
        touch_fillers(t.path(), c.members);
        auto out = ins::mine_root(t.path(), 100);
        ASSERT_EQ(out.size(), c.suggested ? 1u : 0u) << c.members;
        if (c.suggested) {
            EXPECT_EQ(conf_text(out[0].confidence), c.confidence);
            EXPECT_EQ(out[0].support, 8u);
        }
    }
}

TEST(InsightsMine, AllAtHomeWatchesTheParent) {
    TempDir t;
    touch_series(t / "scans", "scan_", 1, 4, ".pdf");
    // Another folder where the family is at home but too small to be the
    // destination: its files count as support, not as strays.
    touch_series(t / "more", "scan_", 5, 5, ".pdf");
    // With no strays anywhere there is no folder to clear, so the rule watches the parent of the
    // destination. Support is 4 + 1 = 5, which gives 0.6 + 0.4 * 0.5 = 0.8.
    auto out = ins::mine_root(t.path(), 100);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].dest, (t / "scans").string());
    EXPECT_EQ(out[0].support, 5u);
    EXPECT_EQ(out[0].miss_count, 0u);
    EXPECT_EQ(out[0].rule.watch.folders, std::vector<std::string>{t.path().string()});
    EXPECT_EQ(conf_text(out[0].confidence), "0.8");
}

TEST(InsightsMine, DestinationPrefersHigherShareThenMoreFiles) {
    TempDir t;
    // a: 4 of 4 (share 1); b: 6 of 8 (0.75); c: 4 of 8 (0.5, at home, not chosen).
    touch_series(t / "a", "scan_", 1, 4, ".pdf");
    touch_series(t / "b", "scan_", 11, 16, ".pdf");
    touch_fillers(t / "b", 2);
    touch_series(t / "c", "scan_", 21, 24, ".pdf");
    touch_fillers(t / "c", 4);
    // The share decides first, so a wins with four files over b with six. Support still adds every
    // folder where the family is at home, 4 + 6 + 4 = 14. Its part of the score stops growing at
    // ten files, which is why the confidence is 1.0 and not more.
    auto out = ins::mine_root(t.path(), 100);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].dest, (t / "a").string());
    EXPECT_EQ(out[0].support, 14u);
    EXPECT_EQ(conf_text(out[0].confidence), "1.0");

    // Equal shares: the folder with more of the family wins.
    TempDir u;
    touch_series(u / "small", "scan_", 1, 4, ".pdf");
    touch_series(u / "large", "scan_", 11, 16, ".pdf");
    auto tie = ins::mine_root(u.path(), 100);
    ASSERT_EQ(tie.size(), 1u);
    EXPECT_EQ(tie[0].dest, (u / "large").string());
}

TEST(InsightsMine, SourceIsTheFolderWithMostStrays) {
    TempDir t;
    // The shares are 6 of 6 at home, 1 of 4 in "few" and 2 of 7 in "many". The last two are below
    // half, so their scans count as strays, and "many" is watched because it holds two of them.
    touch_series(t / "home", "scan_", 1, 6, ".pdf");
    touch_series(t / "few", "scan_", 11, 11, ".pdf");
    touch_fillers(t / "few", 3);
    touch_series(t / "many", "scan_", 21, 22, ".pdf");
    touch_fillers(t / "many", 5);
    auto out = ins::mine_root(t.path(), 100);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].rule.watch.folders, std::vector<std::string>{(t / "many").string()});
    // Counted and shown: what the rule would act on, the strays of the folder
    // it watches; the stray in "few" is out of its reach.
    EXPECT_EQ(out[0].miss_count, 2u);
    auto samples = out[0].samples;
    std::sort(samples.begin(), samples.end());
    EXPECT_EQ(samples, (std::vector<std::string>{"scan_21.pdf", "scan_22.pdf"}));
}

TEST(InsightsMine, Ranking) {
    TempDir t;
    // Same signature, two extensions: confidence 1 (10 files) beats 0.8 (5).
    touch_series(t / "pdf", "scan_", 1, 10, ".pdf");
    touch_series(t / "png", "scan_", 1, 5, ".png");
    // Confidence 1 as well, more support: ranks first though its signature
    // sorts last.
    touch_series(t / "zz", "zeta_", 1, 12, ".txt");
    // Equal confidence and support: by signature.
    touch_series(t / "beta", "beta_", 1, 4, ".txt");
    touch_series(t / "alpha", "alpha_", 1, 4, ".txt");

    // Files are grouped by extension as well as signature, so the two scan families are scored
    // apart. Zeta's twelve files are capped at 1.0 like the ten PDFs, which leaves support to
    // break the tie. Four files give 0.6 + 0.16, printed as 0.76000005.
    auto out = ins::mine_root(t.path(), 1000);
    std::vector<std::string> order;
    for (const auto& s : out)
        order.push_back(s.rule.name + " " + s.regex + " " + conf_text(s.confidence));
    std::vector<std::string> expected = {
        R"(Sort zeta files ^zeta_(\d+)\.txt$ 1.0)",        R"(Sort scan files ^scan_(\d+)\.pdf$ 1.0)",
        R"(Sort scan files ^scan_(\d+)\.png$ 0.8)",        R"(Sort alpha files ^alpha_(\d+)\.txt$ 0.76000005)",
        R"(Sort beta files ^beta_(\d+)\.txt$ 0.76000005)",
    };
    EXPECT_EQ(order, expected);
}

TEST(InsightsMine, LabelAndSamplesFromFirstFiles) {
    // The label is the first letters run of two or more characters.
    std::vector<FileEntry> files;
    // The entries are built in memory, so their order is fixed and the samples can be compared
    // without sorting. The leading "x" is one character long, so the label must come from "Reçu",
    // and both digit runs vary with n.
    for (int n = 1; n <= 7; ++n) {
        std::string stem = fmt::format("x{}_Reçu_{}", n, n);
        files.push_back({fs::path("/f") / (stem + ".txt"), "/f", stem, "txt"});
    }
    // A name that is not UTF-8 is left out of the samples, not replaced.
    files[1].path = "/f/x2_Re\xe7u_2.txt";
    // Just the path of the second entry was changed. Its stem is still valid, so it stays in the
    // family while its name is missing from the samples. The list ends at x5 although the family
    // goes on to x7.
    auto out = ins::mine(files);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].rule.name, "Sort Reçu files");
    EXPECT_EQ(out[0].samples,
              (std::vector<std::string>{"x1_Reçu_1.txt", "x3_Reçu_3.txt", "x4_Reçu_4.txt", "x5_Reçu_5.txt"}));
    EXPECT_EQ(out[0].regex, R"(^x(\d+)_Reçu_(\d+)\.txt$)");
    // Ç matching ç needs Unicode case folding; folding ASCII letters alone would fail here.
    EXPECT_TRUE(regex_matches(out[0].regex, "X9_REÇU_10.TXT"));
}

TEST(InsightsMine, NonUtf8ExtensionGroupsAsNoExtension) {
    TempDir t;
    // The stems are valid, so the four files still form a family, and the pattern has no extension
    // part. Their full names are not UTF-8, which leaves nothing to show as samples.
    touch_series(t.path(), "doc_", 1, 4, ".\xfe");
    auto out = ins::mine_root(t.path(), 100);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].regex, R"(^doc_(\d+)$)");
    EXPECT_TRUE(out[0].samples.empty());
}
