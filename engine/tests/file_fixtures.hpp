// A fixture for the tests that inspect sample files: a temporary folder on
// ext4, local time in Berlin and Magick++ ready to build sample images.
#pragma once

#include <Magick++.h>
#include <gtest/gtest.h>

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

private:
    std::string tag_;
    std::optional<ScopedEnv> tz_env_;
};

}  // namespace quarrin::test
