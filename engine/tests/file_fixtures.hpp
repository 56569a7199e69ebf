// A fixture for the tests that inspect sample files: a temporary folder on
// ext4, local time in Berlin and Magick++ ready to build sample images.
#pragma once

#include <Magick++.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <exiv2/exiv2.hpp>

#include <filesystem>
#include <optional>
#include <string>

#include "engine/tests/action_support.hpp"

namespace quarrin::test {

class SampleFilesFixture : public ::testing::Test {
protected:
    // `tag` names the temporary folder, so a leftover one shows whose it was.
    explicit SampleFilesFixture(std::string tag) : tag_(std::move(tag)) {}

    void SetUp() override {
        dir = make_temp_dir("/tmp", tag_);
        ASSERT_FALSE(dir.empty());
        tz_env_.emplace("TZ", "Europe/Berlin");
        static const bool magick = [] {
            Magick::InitializeMagick(nullptr);
            return true;
        }();
        (void)magick;
    }
    void TearDown() override {
        tz_env_.reset();
        if (!dir.empty()) fs::remove_all(dir);
    }

    fs::path dir;

    fs::path fifo(const std::string& name) {
        const fs::path p = dir / name;
        EXPECT_EQ(::mkfifo(p.c_str(), 0600), 0);
        return p;
    }

    // The GPS position 52°31' N, 13°24' E (Berlin), as cameras store it.
    static void add_berlin_gps(Exiv2::ExifData& data) {
        Exiv2::URationalValue lat;
        lat.read("52/1 31/1 0/1");
        data.add(Exiv2::ExifKey("Exif.GPSInfo.GPSLatitude"), &lat);
        Exiv2::URationalValue lon;
        lon.read("13/1 24/1 0/1");
        data.add(Exiv2::ExifKey("Exif.GPSInfo.GPSLongitude"), &lon);
    }

private:
    std::string tag_;
    std::optional<ScopedEnv> tz_env_;
};

}  // namespace quarrin::test
