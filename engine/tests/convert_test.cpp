// The Convert action on real images: output formats by magic bytes, conflict
// policies with their records and undo, and failures that leave nothing
// half-written.
#include "engine/action/convert.hpp"

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/formats/imageconv.hpp"
#include "engine/tests/action_support.hpp"

namespace {

namespace fs = std::filesystem;
namespace qa = quarrin::engine::action;
namespace proto = quarrin::protocol;
namespace imageconv = quarrin::engine::imageconv;
using proto::ConflictPolicy;
using quarrin::test::read_file;
using quarrin::test::write_file;
using ::testing::StartsWith;

// Names only, sorted because directory_iterator gives no fixed order, so results can be compared
// with a literal list. A missing folder gives an empty list, the same as an empty one.
std::vector<std::string> listing(const fs::path& dir) {
    std::vector<std::string> out;
    if (!fs::exists(dir)) return out;
    for (const auto& e : fs::directory_iterator(dir))
        out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// A small gradient as farbfeld, written byte by byte.
std::string farbfeld(std::uint32_t w, std::uint32_t h) {
    std::string out = "farbfeld";
    // Width and height follow the magic as 32-bit big-endian numbers, so a width of 8 becomes the
    // bytes 00 00 00 08.
    for (std::uint32_t v : {w, h})
        for (int s = 24; s >= 0; s -= 8)
            out += static_cast<char>((v >> s) & 0xFF);
    // Each pixel is four 16-bit channels, red, green, blue and alpha. Writing the same byte twice
    // widens an 8-bit value to 16 bits. The formulas must stay within a byte: at 8 by 6 the last
    // pixel, x = 7 and y = 5, is 210, 200, 130, 255. A wider picture would wrap, as x = 9 already
    // gives 270.
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x)
            for (std::uint32_t v : {x * 30, y * 40, 200 - x * 10, 255u}) {
                out += static_cast<char>(v);
                out += static_cast<char>(v);
            }
    return out;
}

bool starts(const std::string& bytes, std::string_view magic) {
    return bytes.starts_with(magic);
}

// Pairs an output extension with a check of the written bytes, so that a file with the right name
// but another format inside is caught.
struct FormatCase {
    const char* ext;
    std::function<bool(const std::string&)> magic;
};

// Built once on first use. The conversion loop and the final count of files both read this table,
// so an added format is covered by both without further edits.
const std::vector<FormatCase>& format_cases() {
    static const std::vector<FormatCase> cases{
        {"png", [](const auto& b) { return starts(b, "\x89PNG\r\n\x1a\n"); }},
        {"apng", [](const auto& b) { return starts(b, "\x89PNG\r\n\x1a\n"); }},
        {"jpg", [](const auto& b) { return starts(b, "\xff\xd8\xff"); }},
        {"jpeg", [](const auto& b) { return starts(b, "\xff\xd8\xff"); }},
        {"jfif", [](const auto& b) { return starts(b, "\xff\xd8\xff"); }},
        {"gif", [](const auto& b) { return starts(b, "GIF89a") || starts(b, "GIF87a"); }},
        {"webp", [](const auto& b) { return starts(b, "RIFF") && b.substr(8, 4) == "WEBP"; }},
        {"tif",
         [](const auto& b) {
             // The explicit length of 4 keeps the NUL byte in the pattern. As a plain literal,
             // "MM\0*" would end after "MM" and match far too much. The two patterns are the
             // little-endian and the big-endian form of TIFF.
             return starts(b, std::string_view("II*\0", 4)) || starts(b, std::string_view("MM\0*", 4));
         }},
        {"tiff",
         [](const auto& b) {
             return starts(b, std::string_view("II*\0", 4)) || starts(b, std::string_view("MM\0*", 4));
         }},
        {"bmp", [](const auto& b) { return starts(b, "BM"); }},
        {"ico", [](const auto& b) { return starts(b, std::string_view("\0\0\1\0", 4)); }},
        {"pbm", [](const auto& b) { return starts(b, "P1") || starts(b, "P4"); }},
        {"pgm", [](const auto& b) { return starts(b, "P2") || starts(b, "P5"); }},
        {"ppm", [](const auto& b) { return starts(b, "P3") || starts(b, "P6"); }},
        {"pam", [](const auto& b) { return starts(b, "P7"); }},
        {"pnm", [](const auto& b) { return b.size() > 2 && b[0] == 'P' && b[1] >= '1' && b[1] <= '7'; }},
        // TGA has no signature: colour-map type 0 or 1 and an image type the format defines.
        {"tga",
         [](const auto& b) {
             // The size check comes first because the header alone takes 18 bytes and the next
             // tests index into it. Image types 1 to 3 are uncompressed and 9 to 11 their
             // run-length counterparts.
             return b.size() > 18 && (b[1] == 0 || b[1] == 1) &&
                    std::string_view("\x01\x02\x03\x09\x0a\x0b").find(b[2]) != std::string_view::npos;
         }},
        {"hdr", [](const auto& b) { return starts(b, "#?RADIANCE") || starts(b, "#?RGBE"); }},
        {"exr", [](const auto& b) { return starts(b, "\x76\x2f\x31\x01"); }},
        {"ff", [](const auto& b) { return starts(b, "farbfeld"); }},
        {"qoi", [](const auto& b) { return starts(b, "qoif"); }},
        {"avif", [](const auto& b) { return b.size() > 12 && b.substr(4, 4) == "ftyp" && b.find("avif") < 64; }},
    };
    return cases;
}

// Gives each test a folder holding just a.png, a real image made from the farbfeld gradient. The
// farbfeld source and the trash lie outside that folder, so a listing of dir_ shows only the
// source and what the action left there.
class ConvertAction : public ::testing::Test {
protected:
    void SetUp() override {
        // A std::string rather than a literal, because mkdtemp writes the final name into the
        // buffer. root_ can take it only after that call.
        std::string tmpl = "/tmp/quarrin-convert-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        root_ = tmpl;
        dir_ = root_ / "pics";
        env_.trash_dir = root_ / "data" / "trash";
        write_file(root_ / "src.ff", farbfeld(8, 6));
        src_ = dir_ / "a.png";
        // Must come before the conversion, which writes its output into this folder.
        fs::create_directories(dir_);
        ASSERT_TRUE(imageconv::convert(root_ / "src.ff", src_, imageconv::Replace::Never));
        // Kept so that tests can tell whether the source was changed, byte for byte.
        src_bytes_ = read_file(src_);
    }
    void TearDown() override { fs::remove_all(root_); }

    fs::path root_, dir_, src_;
    std::string src_bytes_;
    qa::ActionEnv env_;
};

// The format may come with no leading dot, one or several. Only the last extension is replaced, so
// a.tar.png with gif gives a.tar.gif, and an empty format drops the extension altogether.
TEST_F(ConvertAction, OutputPath) {
    struct Case {
        fs::path file;
        const char* to_format;
        fs::path expected;
    };
    for (const auto& c : {Case{"/p/a.png", ".jpg", "/p/a.jpg"}, Case{"/p/a.png", "jpg", "/p/a.jpg"},
                          Case{"/p/a.png", "..webp", "/p/a.webp"}, Case{"/p/a.tar.png", "gif", "/p/a.tar.gif"},
                          Case{"/p/a.png", "", "/p/a"}, Case{"/p/a.png", "png", "/p/a.png"}})
        EXPECT_EQ(qa::Convert::output_path(c.file, c.to_format), c.expected) << c.file << " " << c.to_format;
}

TEST_F(ConvertAction, AppliesToImageExtensionsAndPlansTheRestAsSkipped) {
    struct Case {
        const char* file;
        bool applies;
    };
    // None of these files exist, so the answer comes from the name alone. Case is ignored, and
    // "png" without a dot is a bare name with no extension. x.ff is turned down although the codec
    // can read it, as SetUp shows, while x.heic is accepted whether or not its bytes can be
    // decoded.
    for (auto c : {Case{"x.JPEG", true}, Case{"x.png", true}, Case{"x.heic", true}, Case{"x.ico", true},
                   Case{"x.svg", false}, Case{"x.ff", false}, Case{"png", false}}) {
        qa::Convert action(".webp");
        const fs::path file = dir_ / c.file;
        EXPECT_EQ(action.applies_to(file), c.applies) << c.file;
        auto planned = action.plan(file, ConflictPolicy::Rename, env_);
        ASSERT_TRUE(planned);
        const fs::path out = qa::Convert::output_path(file, "webp");
        // The last field marks the step as skipped. A file the action does not apply to still gets
        // a full step with its would-be output path, and plan does not fail.
        EXPECT_EQ(*planned, (proto::PlanStep{file.string(), "Convert", "convert → " + out.string(), file.string(),
                                             out.string(), !c.applies}));
    }
    qa::Convert action("jpg");
    EXPECT_TRUE(action.rebases_path());
    EXPECT_FALSE(action.terminal());
    // Planning resolves no conflict and writes nothing.
    write_file(dir_ / "a.jpg", "taken");
    auto planned = action.plan(src_, ConflictPolicy::Rename, env_);
    // The plan names a.jpg although it is taken. Executing under the same policy would choose "a
    // (1).jpg", as the ConflictPolicies test shows.
    EXPECT_EQ(planned->to, (dir_ / "a.jpg").string());
    EXPECT_EQ(listing(dir_), (std::vector<std::string>{"a.jpg", "a.png"}));
}

TEST_F(ConvertAction, WritesEveryOutputFormat) {
    for (const auto& c : format_cases()) {
        // png is the source's own format: re-encoding in place has its own test.
        if (std::string_view(c.ext) == "png") continue;
        SCOPED_TRACE(c.ext);
        const fs::path out = dir_ / (std::string("a.") + c.ext);
        auto done = qa::Convert(std::string(".") + c.ext).execute(src_, ConflictPolicy::Rename, env_);
        ASSERT_TRUE(done) << done.error();
        // The output name was free, so undoing takes no more than removing the new file. A
        // numbered name here would mean that outputs of different formats collide.
        EXPECT_EQ(done->record,
                  (proto::ActionRecord{"Convert", src_.string(), out.string(), proto::undo::Remove{out.string()}}));
        EXPECT_EQ(done->path, out);
        EXPECT_TRUE(c.magic(read_file(out))) << "wrong magic bytes";
        EXPECT_EQ(read_file(src_), src_bytes_) << "the source changed";
    }
    // The source and one output per format: no temporary files left behind.
    EXPECT_EQ(listing(dir_).size(), format_cases().size());
}

// The three policies run in turn against the same a.jpg holding "older". Overwrite has to come
// last, since it moves that file away and the other two check that it is still in place.
TEST_F(ConvertAction, ConflictPolicies) {
    const fs::path jpg = dir_ / "a.jpg";
    const fs::path numbered = dir_ / "a (1).jpg";
    const fs::path trashed = env_.trash_dir / "a.jpg";

    write_file(jpg, "older");
    auto renamed = qa::Convert("jpg").execute(src_, ConflictPolicy::Rename, env_);
    ASSERT_TRUE(renamed) << renamed.error();
    EXPECT_EQ(renamed->record, (proto::ActionRecord{"Convert", src_.string(), numbered.string(),
                                                    proto::undo::Remove{numbered.string()}}));
    EXPECT_EQ(renamed->path, numbered);
    EXPECT_TRUE(read_file(numbered).starts_with("\xff\xd8\xff"));
    EXPECT_EQ(read_file(jpg), "older");
    // Removed so that the listing at the end can be exactly a.jpg and a.png.
    fs::remove(numbered);

    auto skipped = qa::Convert("jpg").execute(src_, ConflictPolicy::Skip, env_);
    ASSERT_TRUE(skipped) << skipped.error();
    // Skipping still counts as success. The record has no destination and nothing to undo, and the
    // resulting path stays at the source because no new file was made.
    EXPECT_EQ(skipped->record, (proto::ActionRecord{"Convert", src_.string(), std::nullopt, proto::undo::None{}}));
    EXPECT_EQ(skipped->path, src_);
    EXPECT_EQ(read_file(jpg), "older");

    auto overwritten = qa::Convert("jpg").execute(src_, ConflictPolicy::Overwrite, env_);
    ASSERT_TRUE(overwritten) << overwritten.error();
    // Undo takes two steps here. The new jpg is listed for removal before the move out of the
    // trash, because the older file returns to that very name.
    EXPECT_EQ(overwritten->record,
              (proto::ActionRecord{"Convert", src_.string(), jpg.string(),
                                   proto::undo::Batch{{proto::undo::Remove{jpg.string()},
                                                       proto::undo::Move{trashed.string(), jpg.string()}}}}));
    EXPECT_TRUE(read_file(jpg).starts_with("\xff\xd8\xff"));
    EXPECT_EQ(read_file(trashed), "older");
    EXPECT_EQ(listing(dir_), (std::vector<std::string>{"a.jpg", "a.png"}));
}

TEST_F(ConvertAction, SameFormatReencodesInPlace) {
    // Holds the permission bits, which the re-encoded file must still have afterwards.
    const auto inode_before = fs::status(src_).permissions();
    auto done = qa::Convert("png").execute(src_, ConflictPolicy::Rename, env_);
    ASSERT_TRUE(done) << done.error();
    // The source's own name does not count as a conflict, so even under Rename there is no "a
    // (1).png". The earlier bytes are not kept, hence no undo.
    EXPECT_EQ(done->record, (proto::ActionRecord{"Convert", src_.string(), src_.string(), proto::undo::None{}}));
    EXPECT_EQ(done->path, src_);
    EXPECT_TRUE(read_file(src_).starts_with("\x89PNG"));
    EXPECT_EQ(fs::status(src_).permissions(), inode_before);
    EXPECT_EQ(listing(dir_), (std::vector<std::string>{"a.png"}));
}

TEST_F(ConvertAction, UndecodableSourcesFail) {
    struct Case {
        const char* name;
        std::string bytes;
        const char* to_format;
    };
    // All three names pass the extension check, so the failure has to come from decoding. The last
    // case converts png to png, where the output path is the source itself and a careless write
    // would destroy it.
    for (const auto& c : {Case{"photo.heic", "not really heic", "jpg"}, Case{"broken.png", "not a png", "jpg"},
                          Case{"broken2.png", "not a png", "png"}}) {
        SCOPED_TRACE(c.name);
        const fs::path file = dir_ / c.name;
        write_file(file, c.bytes);
        // Taken anew in each round, because the files of earlier rounds stay in the folder.
        const auto before = listing(dir_);
        auto done = qa::Convert(c.to_format).execute(file, ConflictPolicy::Rename, env_);
        ASSERT_FALSE(done);
        EXPECT_THAT(done.error(), StartsWith("not a decodable image: "));
        EXPECT_EQ(read_file(file), c.bytes);
        EXPECT_EQ(listing(dir_), before);
    }
}

// A target the codec cannot write fails after decoding and leaves no output,
// not even an empty or partial one, and no temporary file.
TEST_F(ConvertAction, FailedEncodingLeavesNothingHalfWritten) {
    for (const char* target : {"dds", "xyz"}) {
        SCOPED_TRACE(target);
        auto done = qa::Convert(target).execute(src_, ConflictPolicy::Rename, env_);
        ASSERT_FALSE(done);
        // The prefix differs from the one for undecodable sources, which shows that decoding
        // succeeded and the failure came at the writing stage.
        EXPECT_THAT(done.error(), StartsWith("convert/save failed: "));
        EXPECT_EQ(listing(dir_), (std::vector<std::string>{"a.png"}));
        EXPECT_EQ(read_file(src_), src_bytes_);
    }
}

// Under the overwrite policy the file in the way goes to the trash first; when
// the conversion then fails it comes back, unchanged.
TEST_F(ConvertAction, FailedConversionBringsTheTrashedFileBack) {
    write_file(dir_ / "a.dds", "the user's own dds");
    auto done = qa::Convert("dds").execute(src_, ConflictPolicy::Overwrite, env_);
    ASSERT_FALSE(done);
    EXPECT_THAT(done.error(), StartsWith("convert/save failed: "));
    EXPECT_EQ(read_file(dir_ / "a.dds"), "the user's own dds");
    // Holds whether the trash folder was left empty or is not there at all, since listing gives an
    // empty list for both.
    EXPECT_TRUE(listing(env_.trash_dir).empty());
    EXPECT_EQ(listing(dir_), (std::vector<std::string>{"a.dds", "a.png"}));
}

}  // namespace
