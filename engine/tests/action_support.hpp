// Small fixtures shared by the Place, Link and template tests: temporary
// folders on ext4 and tmpfs, a private HOME, and scoped environment values.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/fs/fileops.hpp"

namespace quarrin::test {

namespace fs = std::filesystem;

// Sets (or clears) an environment variable for a scope.
class ScopedEnv {
public:
    ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* old = std::getenv(name)) saved_ = old;
        set(value);
    }
    ~ScopedEnv() { set(saved_); }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    void set(const std::optional<std::string>& v) {
        if (v) {
            ::setenv(name_.c_str(), v->c_str(), 1);
        } else {
            ::unsetenv(name_.c_str());
        }
        if (name_ == "TZ") ::tzset();
    }
    std::string name_;
    std::optional<std::string> saved_;
};

// Changes the working folder for a scope.
class ScopedCwd {
public:
    explicit ScopedCwd(const fs::path& to) : saved_(fs::current_path()) { fs::current_path(to); }
    ~ScopedCwd() {
        std::error_code ec;
        fs::current_path(saved_, ec);
    }

private:
    fs::path saved_;
};

inline fs::path make_temp_dir(const std::string& base, const std::string& tag) {
    std::string tmpl = base + "/quarrin-" + tag + "-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) return {};
    return tmpl;
}

inline void write_file(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

inline std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void set_mtime(const fs::path& p, std::time_t unix_seconds) {
    timespec times[2] = {{unix_seconds, 0}, {unix_seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

// The clock now, in nanoseconds, once whatever is made or changed in `dir`
// from here on is stamped later (the file system's clock may tick coarser
// than this one, so a probe file is looked at until it shows a later time).
inline std::int64_t later_stamps_from_now(const fs::path& dir) {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const std::int64_t until = static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
    const fs::path probe = dir / ".probe";
    for (;;) {
        write_file(probe, "tick");
        struct stat st{};
        const bool later = ::stat(probe.c_str(), &st) == 0 &&
                           static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec > until;
        fs::remove(probe);
        if (later) return until;
        std::this_thread::yield();
    }
}

inline ino_t inode_of(const fs::path& p) {
    struct stat st{};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_ino;
}

inline std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// A folder on ext4 (/tmp) and one on tmpfs (/dev/shm), a trash folder and a
// private HOME; local time is Berlin's.
class ActionFixture : public ::testing::Test {
protected:
    void SetUp() override {
        root = make_temp_dir("/tmp", "action");
        other_fs = make_temp_dir("/dev/shm", "action");
        ASSERT_FALSE(root.empty());
        ASSERT_FALSE(other_fs.empty());
        trash = root / "trash";
        home = root / "home";
        fs::create_directories(home);
        home_env_.emplace("HOME", home.string());
        tz_env_.emplace("TZ", "Europe/Berlin");
    }
    void TearDown() override {
        engine::action::fileops_seam::set_hook(nullptr);
        tz_env_.reset();
        home_env_.reset();
        fs::remove_all(root);
        fs::remove_all(other_fs);
    }

    fs::path root;
    fs::path other_fs;
    fs::path trash;
    fs::path home;

private:
    std::optional<ScopedEnv> home_env_;
    std::optional<ScopedEnv> tz_env_;
};

}  // namespace quarrin::test
