/*
 * Checks, from the path's text alone, which programs count as running from an unpacked image; none
 * of these folders has to exist.
 */
#include "base/unpacked_image.hpp"

#include <gtest/gtest.h>

namespace quarrin::base {
namespace {

TEST(UnpackedImage, TheLockBelongsToTheFolderTheRuntimeMade) {
    struct Case {
        const char* exe;
        // In the refused cases the "root" folder or the exact prefix is lacking, "root" is the
        // program itself, or the path is relative.
        const char* lock;  // nullptr: not run from an unpacked image
    } cases[] = {
        {"/tmp/.extract_quarrin.a1B2c3/root/usr/bin/quarrind", "/tmp/.extract_quarrin.a1B2c3/.lock"},
        {"/run/user/1000/t/.extract_quarrin.Zz0000/root/usr/bin/quarrin",
         "/run/user/1000/t/.extract_quarrin.Zz0000/.lock"},
        {"/usr/bin/quarrind", nullptr},
        {"/tmp/.mount_quarrin.a1B2c3/usr/bin/quarrind", nullptr},
        {"/tmp/.extract_quarrin.a1B2c3/usr/bin/quarrind", nullptr},
        {"/tmp/extract_quarrin.a1B2c3/root/usr/bin/quarrind", nullptr},
        {"/.extract_quarrin.x/root", nullptr},
        {"usr/bin/quarrind", nullptr},
    };
    for (const auto& c : cases) {
        auto got = unpacked_image_lock(c.exe);
        if (!c.lock) {
            // The streamed part is evaluated only on failure, when got holds a value.
            EXPECT_FALSE(got) << c.exe << " -> " << got->string();
        } else {
            ASSERT_TRUE(got) << c.exe;
            EXPECT_EQ(got->string(), c.lock);
        }
    }
}

}  // namespace
}  // namespace quarrin::base
