// The home folder every module takes: HOME when it is absolute, else the
// account's from the password database.
#include "base/home.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Sets or removes HOME for one scope and puts the earlier state back. The environment belongs to
// the whole process, so a value left behind would reach later tests.
class HomeVariable {
public:
    explicit HomeVariable(const char* value) {
        // Copied before the change, as setenv() may invalidate the pointer from getenv(). old_
        // stays empty when HOME was unset, so the destructor removes it instead of setting it to
        // "".
        if (const char* old = std::getenv("HOME")) old_ = old;
        if (value)
            ::setenv("HOME", value, 1);
        else
            ::unsetenv("HOME");
    }
    ~HomeVariable() {
        if (old_)
            ::setenv("HOME", old_->c_str(), 1);
        else
            ::unsetenv("HOME");
    }
    HomeVariable(const HomeVariable&) = delete;
    HomeVariable& operator=(const HomeVariable&) = delete;

private:
    std::optional<std::string> old_;
};

TEST(HomeFolder, HomeWhenAbsoluteElseTheAccounts) {
    std::vector<char> buf(1 << 16);
    passwd pw{};
    passwd* found = nullptr;
    // The strings in pw point into buf, which must outlive them. A missing account also returns 0,
    // with found left null, hence the second check.
    ASSERT_EQ(::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found), 0);
    ASSERT_NE(found, nullptr);
    const std::filesystem::path account = pw.pw_dir;
    struct Case {
        const char* home;  // nullptr: unset
        std::filesystem::path expected;
    };
    for (const Case& c : {Case{"/home/someone", "/home/someone"}, Case{nullptr, account}, Case{"", account},
                          Case{"relative/home", account}}) {
        SCOPED_TRACE(c.home ? c.home : "(unset)");
        HomeVariable home(c.home);
        EXPECT_EQ(quarrin::base::home_folder(), std::optional<std::filesystem::path>(c.expected));
    }
}

}  // namespace
