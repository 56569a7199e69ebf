// Every test process has a runtime and a data folder of its own, so the socket belongs
// to the test alone, never to a user's daemon; where permitted it also runs
// in its own network namespace, so a real daemon started by a test cannot
// reach beyond it.
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ui/core/shell.hpp"
#include "ui/tests/support.hpp"

int main(int argc, char** argv) {
    if (argc >= 2 && std::strcmp(argv[1], "--fake-daemon") == 0) return quarrin::ui::test::fake_daemon_main();
    if (argc >= 2 && std::strcmp(argv[1], "--reused-number") == 0)
        return quarrin::ui::test::reused_number_main(argc >= 3 ? argv[2] : "handle");
    if (!std::getenv("QUARRIN_UI_TEST_NS")) {
        // Probe first, so a refused namespace falls back to running here.
        if (std::system("unshare -rn true >/dev/null 2>&1") == 0) {
            ::setenv("QUARRIN_UI_TEST_NS", "1", 1);
            std::vector<char*> args{const_cast<char*>("unshare"), const_cast<char*>("-rn")};
            std::string self = quarrin::ui::test::self_path();
            args.push_back(self.data());
            for (int i = 1; i < argc; ++i)
                args.push_back(argv[i]);
            args.push_back(nullptr);
            ::execvp("unshare", args.data());
        }
        ::setenv("QUARRIN_UI_TEST_NS", "0", 1);
    }
    // Wherever the socket lives, it lives in this test's own folder.
    char runtime[] = "/tmp/quarrin-ui-run.XXXXXX";
    if (::mkdtemp(runtime)) {
        ::setenv("XDG_RUNTIME_DIR", runtime, 1);
        // So is the data folder whose instance lock the supervisor looks at:
        // never the user's, whose engine a test must not end.
        ::setenv("XDG_DATA_HOME", (std::string(runtime) + "/data").c_str(), 1);
    }
    quarrin::ui::silence_library_logging();
    testing::InitGoogleTest(&argc, argv);
    int status = RUN_ALL_TESTS();
    std::error_code ec;
    std::filesystem::remove_all(runtime, ec);
    return status;
}
