// The CopyToClipboard action against a private Xvfb; what it copied is read
// back by another program (xclip) after the action returned.
#include "engine/action/copy_to_clipboard.hpp"

#include <Magick++.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/formats/imageconv.hpp"
#include "engine/tests/xvfb_support.hpp"

namespace {

namespace fs = std::filesystem;
namespace qa = quarrin::engine::action;
namespace proto = quarrin::protocol;
namespace imageconv = quarrin::engine::imageconv;
namespace qt = quarrin::test;
using proto::ConflictPolicy;
using Content = proto::ClipboardContent;
using qt::DisplayVariable;
using qt::program_exists;
using qt::Xvfb;
using ::testing::StartsWith;

// Gives an empty path when the folder cannot be made. The X11 fixture checks for that before it
// uses or removes the folder.
fs::path make_temp_dir() {
    std::string tmpl = "/tmp/quarrin-clipaction-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) return {};
    return tmpl;
}

// Auto goes by the last extension, ignoring case: archive.tar.gz is judged by .gz and becomes
// Path, as does a name with no extension. Unknown is treated like Auto. A kind set explicitly wins
// over the extension, so photo.png with Contents stays Contents.
TEST(CopyToClipboardAction, ResolvesTheKind) {
    struct Case {
        Content configured;
        const char* file;
        Content resolved;
    };
    for (auto c :
         {Case{Content::Auto, "notes.MD", Content::Contents}, Case{Content::Auto, "photo.JPEG", Content::Image},
          Case{Content::Auto, "archive.tar.gz", Content::Path}, Case{Content::Auto, "Makefile", Content::Path},
          Case{Content::Auto, "a.heic", Content::Path}, Case{Content::Auto, "picture.avif", Content::Image},
          Case{Content::Auto, "data.markdown", Content::Contents}, Case{Content::Unknown, "log.txt", Content::Contents},
          Case{Content::Path, "photo.png", Content::Path}, Case{Content::PathText, "a.txt", Content::PathText},
          Case{Content::Contents, "photo.png", Content::Contents}, Case{Content::Image, "notes.txt", Content::Image}})
        EXPECT_EQ(qa::CopyToClipboard::resolved(c.configured, c.file), c.resolved) << c.file;
}

TEST(CopyToClipboardAction, PlanDescribesTheResolvedKind) {
    struct Case {
        Content configured;
        const char* file;
        const char* description;
    };
    qa::ActionEnv env;
    // The files do not exist, so a plan needs no more than the name. Path and an Auto that falls
    // back to Path must read the same.
    for (auto c : {Case{Content::Path, "/x/a.txt", "copy file to clipboard"},
                   Case{Content::Auto, "/x/a.bin", "copy file to clipboard"},
                   Case{Content::PathText, "/x/a.txt", "copy file path to clipboard"},
                   Case{Content::Auto, "/x/a.csv", "copy text contents to clipboard"},
                   Case{Content::Auto, "/x/a.gif", "copy image to clipboard"}}) {
        qa::CopyToClipboard action(c.configured);
        EXPECT_EQ(action.kind(), "CopyToClipboard");
        auto planned = action.plan(c.file, ConflictPolicy::Rename, env);
        ASSERT_TRUE(planned);
        // There is no destination, as the action makes no file, and the step is not marked as
        // skipped.
        EXPECT_EQ(*planned, (proto::PlanStep{c.file, "CopyToClipboard", c.description, c.file, std::nullopt, false}));
    }
}

TEST(CopyToClipboardAction, WithoutADisplayItGivesUpWithTheLastFailure) {
    // Has to stay in scope until execute has returned.
    DisplayVariable none(std::nullopt);
    const fs::path root = make_temp_dir();
    std::ofstream(root / "a.bin") << "x";
    qa::ActionEnv env;
    auto done = qa::CopyToClipboard(Content::Path).execute(root / "a.bin", ConflictPolicy::Rename, env);
    ASSERT_FALSE(done);
    EXPECT_THAT(done.error(), StartsWith("clipboard unavailable: "));
    fs::remove_all(root);
}

// One X server serves the whole suite, as starting one per test would be slow. Each test gets its
// own temporary folder.
class CopyToClipboardActionX11 : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Only returns here, leaving server_ null. The skip itself is reported by SetUp, once for
        // each test.
        if (!program_exists("Xvfb") || !program_exists("xclip")) return;
        server_ = Xvfb::start().release();
        if (server_) display_ = new DisplayVariable(server_->display());
    }
    static void TearDownTestSuite() {
        // Taken down in reverse order of creation, the display variable before the server it
        // points to.
        delete display_;
        display_ = nullptr;
        delete server_;
        server_ = nullptr;
    }
    void SetUp() override {
        // Missing programs skip the test, whereas a server that is installed but did not start
        // fails it in the next line.
        if (!program_exists("Xvfb") || !program_exists("xclip")) GTEST_SKIP() << "Xvfb or xclip is not installed";
        ASSERT_NE(server_, nullptr) << "Xvfb did not start";
        root_ = make_temp_dir();
        ASSERT_FALSE(root_.empty());
    }
    void TearDown() override {
        // TearDown also runs after a skip or a failed SetUp, when root_ may still be empty.
        if (!root_.empty()) fs::remove_all(root_);
    }

    // Runs the action and hands back its record for comparison. It uses EXPECT and an explicit
    // return because ASSERT works only in functions returning void. On failure the caller gets an
    // empty record, which then differs from record_for.
    proto::ActionRecord copy(Content content, const fs::path& file) {
        auto done = qa::CopyToClipboard(content).execute(file, ConflictPolicy::Rename, env_);
        EXPECT_TRUE(done) << done.error();
        if (!done) return {};
        EXPECT_EQ(done->path, file);
        EXPECT_TRUE(done->captures.empty());
        return done->record;
    }
    static std::string paste(const std::string& target = "") { return qt::xclip_paste(target); }
    // The record keeps the path exactly as it was passed in, even where the clipboard gets the
    // canonical one.
    static proto::ActionRecord record_for(const fs::path& file) {
        return {"CopyToClipboard", file.string(), std::nullopt, proto::undo::None{}};
    }

    static inline Xvfb* server_ = nullptr;
    static inline DisplayVariable* display_ = nullptr;
    fs::path root_;
    qa::ActionEnv env_;
};

// Path and PathText put the same text: the canonical path, links resolved;
// a file that is gone is copied as the path received.
TEST_F(CopyToClipboardActionX11, PathsAreCanonical) {
    fs::create_directories(root_ / "real");
    std::ofstream(root_ / "real" / "a.bin") << "x";
    fs::create_directory_symlink(root_ / "real", root_ / "via");
    // Contains both a link and a "." component, so the text matches real/a.bin only if both are
    // resolved.
    const fs::path through_link = root_ / "via" / "." / "a.bin";
    for (Content content : {Content::Path, Content::PathText, Content::Auto}) {
        EXPECT_EQ(copy(content, through_link), record_for(through_link));
        EXPECT_EQ(paste(), (root_ / "real" / "a.bin").string());
    }
    const fs::path gone = root_ / "gone.bin";
    EXPECT_EQ(copy(Content::PathText, gone), record_for(gone));
    EXPECT_EQ(paste(), gone.string());
}

TEST_F(CopyToClipboardActionX11, ContentsAreTheFirstFiveMillionBytes) {
    const fs::path small = root_ / "notes.MD";
    // The text has multi-byte UTF-8 characters, which must come back unchanged.
    std::ofstream(small) << "# Notes\ngrüße ✓\n";
    EXPECT_EQ(copy(Content::Auto, small), record_for(small));
    EXPECT_EQ(paste(), "# Notes\ngrüße ✓\n");

    std::string big;
    // Goes at least a million bytes past the limit. The running line number makes a lost or
    // repeated block visible in the comparison.
    for (int line = 0; big.size() < 6'000'000; ++line)
        big += "line " + std::to_string(line) + " of the log\n";
    const fs::path log = root_ / "big.log";
    std::ofstream(log, std::ios::binary) << big;
    EXPECT_EQ(copy(Content::Contents, log), record_for(log));
    const std::string pasted = paste();
    EXPECT_EQ(pasted.size(), 5'000'000u);
    // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of text.
    EXPECT_TRUE(pasted == big.substr(0, 5'000'000));

    auto missing = qa::CopyToClipboard(Content::Contents).execute(root_ / "nope.txt", ConflictPolicy::Rename, env_);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), std::make_error_code(std::errc::no_such_file_or_directory).message());
}

TEST_F(CopyToClipboardActionX11, ImagesAreDecodedPixels) {
    const fs::path ff = root_ / "src.ff";
    {
        // A farbfeld picture of 5 by 3 pixels. The highest index is 14, giving 224 and 31, so each
        // value fits in a byte before it is doubled to 16 bits.
        std::string out = "farbfeld";
        for (std::uint32_t v : {5u, 3u})
            for (int s = 24; s >= 0; s -= 8)
                out += static_cast<char>((v >> s) & 0xFF);
        for (int i = 0; i < 15; ++i)
            for (int v : {i * 16, 255 - i * 16, 80, 255}) {
                out += static_cast<char>(v);
                out += static_cast<char>(v);
            }
        std::ofstream(ff, std::ios::binary) << out;
    }
    const fs::path png = root_ / "photo.PNG";
    ASSERT_TRUE(imageconv::convert(ff, png, imageconv::Replace::Never));
    EXPECT_EQ(copy(Content::Auto, png), record_for(png));

    // Asks for the PNG form of the clipboard. Pixels are compared rather than file bytes, since
    // the same picture can be encoded as PNG in many ways.
    const std::string pasted = paste("image/png");
    Magick::Blob blob(pasted.data(), pasted.size());
    Magick::Image image;
    image.read(blob);
    ASSERT_EQ(image.columns(), 5u);
    ASSERT_EQ(image.rows(), 3u);
    // Four bytes for each of the 15 pixels, 60 in all, the amount that the RGBA export below
    // writes.
    std::vector<std::uint8_t> rgba(5 * 3 * 4);
    image.write(0, 0, 5, 3, "RGBA", Magick::CharPixel, rgba.data());
    auto expected = imageconv::decode_rgba(png);
    ASSERT_TRUE(expected);
    EXPECT_EQ(rgba, expected->pixels);
}

TEST_F(CopyToClipboardActionX11, UndecodableImagesFailWithoutRetrying) {
    std::ofstream(root_ / "fake.png") << "not an image";
    std::ofstream(root_ / "picture.avif") << "not decodable here";
    // Both names resolve to Image under Auto, so decoding is tried and no fallback to copying the
    // path takes place.
    for (const fs::path& file : {root_ / "fake.png", root_ / "picture.avif"}) {
        auto done = qa::CopyToClipboard(Content::Auto).execute(file, ConflictPolicy::Rename, env_);
        ASSERT_FALSE(done);
        // The prefix is not "clipboard unavailable: ", the one reported when the clipboard cannot
        // be reached.
        EXPECT_THAT(done.error(), StartsWith("not a decodable image: "));
    }
    std::ofstream(root_ / "notes.txt") << "text";
    // An explicit Image kind overrides the .txt extension and meets the same decoding error.
    auto forced = qa::CopyToClipboard(Content::Image).execute(root_ / "notes.txt", ConflictPolicy::Rename, env_);
    ASSERT_FALSE(forced);
    EXPECT_THAT(forced.error(), StartsWith("not a decodable image: "));
}

}  // namespace
