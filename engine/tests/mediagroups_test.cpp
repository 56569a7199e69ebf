/*
 * Pins down how a MIME string is taken apart and sorted into a file group, and which path strings
 * count as images. The group test chains both steps, handing what parse_mime returns to
 * group_for_mime, so a parsing fault would show there too. The image test works on strings alone
 * and creates no files.
 */
#include "engine/match/mediagroups.hpp"

#include <gtest/gtest.h>

namespace mg = quarrin::engine::mediagroups;

namespace {

TEST(MediaGroupsForMime, Table) {
    struct Case {
        const char* mime;
        std::optional<std::string_view> group;
    };
    // Groups hang on exact names: "application/zip" is an archive while "application/x-zip" has no
    // group. A parameter such as "; charset=binary" must not change the result.
    const Case cases[] = {
        {"image/svg+xml", "images"},
        {"image/jpeg", "images"},
        {"audio/mpeg", "audio"},
        {"video/mp4", "video"},
        {"application/vnd.openxmlformats-officedocument.wordprocessingml.document", "documents"},
        {"application/vnd.oasis.opendocument.text", "documents"},
        {"application/epub+zip", "documents"},
        {"text/pdf", "documents"},  // the subtype decides
        {"application/pdf; charset=binary", "documents"},
        {"application/x-7z-compressed", "archives"},
        {"application/zip", "archives"},
        {"application/vnd.rar", "archives"},
        {"text/plain", std::nullopt},
        {"application/octet-stream", std::nullopt},
        {"application/x-zip", std::nullopt},
        {"application/vnd.ms-excel.sheet.macroenabled.12", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto mime = mg::parse_mime(c.mime);
        // Stops the test here, since the next line dereferences the optional.
        ASSERT_TRUE(mime) << c.mime;
        EXPECT_EQ(mg::group_for_mime(*mime), c.group) << c.mime;
    }
}

TEST(MediaGroupsParseMime, PartsAndRejects) {
    const auto m = mg::parse_mime("Text/HTML; charset=\"utf-8\"");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->type, "text");
    EXPECT_EQ(m->subtype, "html");
    ASSERT_EQ(m->params.size(), 1u);
    EXPECT_EQ(m->params[0].first, "charset");
    EXPECT_EQ(m->params[0].second, "utf-8");
    for (const char* bad : {"", "text", "text/", "/plain", "te xt/plain", "a/b/c"}) {
        EXPECT_FALSE(mg::parse_mime(bad)) << bad;
    }
}

TEST(MediaGroupsImageFile, Table) {
    struct Case {
        const char* path;
        bool image;
    };
    // A leading dot starts no extension, and a dot in a folder name doesn't count. In the last row
    // the hex escape ends before "g", leaving the lone byte 0xff, which is not valid UTF-8.
    const Case cases[] = {
        {"/home/u/Pictures/Shot.PNG", true},
        {"a.jpeg", true},
        {"a.WebP", true},
        {"x.tiff", true},
        {"shot.heic", false},
        {"png", false},
        {".png", false},
        {"dir.png/file", false},
        {"a.", false},
        {"a.p\xffg", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(quarrin::engine::is_image_file(c.path), c.image) << c.path;
    }
}

}  // namespace
