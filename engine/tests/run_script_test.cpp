// The RunScript action with real programs: argument vectors without a shell,
// captured output and exit codes, failures, reaping, and what the child
// inherits from us.
#include "engine/action/run_script.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/action/template.hpp"
#include "engine/tests/action_support.hpp"

namespace {

namespace fs = std::filesystem;
namespace qa = quarrin::engine::action;
namespace proto = quarrin::protocol;
using proto::ConflictPolicy;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using quarrin::test::read_file;

// Guards against hanging forever; never a speed check.
constexpr auto guard = 20s;

// Waits until `p` holds a complete line and returns it without the line end.
std::string wait_for_line(const fs::path& p) {
    const auto deadline = Clock::now() + guard;
    while (Clock::now() < deadline) {
        std::string s = read_file(p);
        if (s.ends_with('\n')) return s.substr(0, s.size() - 1);
        std::this_thread::sleep_for(10ms);
    }
    return {};
}

// Whether a process is gone entirely (not even a zombie waiting to be reaped).
bool wait_until_gone(pid_t pid) {
    const fs::path proc = "/proc/" + std::to_string(pid);
    const auto deadline = Clock::now() + guard;
    while (Clock::now() < deadline) {
        if (!fs::exists(proc)) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

class RunScriptAction : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = "/tmp/quarrin-runscript-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        root_ = tmpl;
        file_ = root_ / "a b.pdf";
        std::ofstream(file_) << "pdf";
        env_.trash_dir = root_ / "trash";
    }
    void TearDown() override { fs::remove_all(root_); }

    proto::ActionRecord expected_record() const {
        return {"RunScript", file_.string(), std::nullopt, proto::undo::None{}};
    }

    fs::path root_, file_;
    qa::ActionEnv env_;
};

TEST_F(RunScriptAction, PlanDescribesTheCommandAsWritten) {
    struct Case {
        std::string program;
        std::vector<std::string> args;
        bool capture;
        std::string description;
    };
    const std::vector<Case> cases{
        {"ocr-tool", {"--into", "{year}"}, false, "run `ocr-tool --into {year}`"},
        {"ocr-tool", {}, false, "run `ocr-tool `"},
        {"/usr/bin/tool", {"a b", "*"}, true, "run `/usr/bin/tool a b *` and capture its output"},
    };
    for (const auto& c : cases) {
        qa::RunScript action(c.program, c.args, c.capture);
        EXPECT_EQ(action.kind(), "RunScript");
        auto planned = action.plan(file_, ConflictPolicy::Rename, env_);
        ASSERT_TRUE(planned);
        EXPECT_EQ(*planned,
                  (proto::PlanStep{file_.string(), "RunScript", c.description, file_.string(), std::nullopt, false}));
    }
}

// Arguments are expanded templates passed as they are: no word splitting, no
// globbing, no variables; the file comes last.
TEST_F(RunScriptAction, ArgumentVectorWithoutAShell) {
    const fs::path tool = root_ / "ocr-tool";
    std::ofstream(tool) << "#!/bin/sh\nfor a in \"$0\" \"$@\"; do printf '%s\\n' \"$a\"; done\n";
    fs::permissions(tool, fs::perms::owner_all);
    quarrin::engine::CaptureMap captures{{"who.1", "captured value"}};
    env_.captures = &captures;

    qa::RunScript action(tool.string(), {"--into", "{year}", "$HOME *", "{who.1}"}, true);
    auto done = action.execute(file_, ConflictPolicy::Rename, env_);
    ASSERT_TRUE(done) << done.error();
    const std::string year = qa::expand("{year}", file_, env_);
    EXPECT_EQ(
        done->captures,
        (std::vector<std::pair<std::string, std::string>>{
            {"script_output", tool.string() + "\n--into\n" + year + "\n$HOME *\ncaptured value\n" + file_.string()},
            {"exit_code", "0"}}));
    EXPECT_EQ(done->record, expected_record());
    EXPECT_EQ(done->path, file_);
}

TEST_F(RunScriptAction, CapturedOutputAndExitCode) {
    struct Case {
        const char* name;
        std::string script;
        std::string output;
        std::string exit_code;
    };
    std::string big;
    while (big.size() + 3 <= 65536)
        big += "é\n";
    big += "\xEF\xBF\xBD";  // the character cut at the limit
    const std::vector<Case> cases{
        {"trimmed", "printf '  hello\\n'", "hello", "0"},
        {"exit_status", "echo out; exit 3", "out", "3"},
        {"signal", "kill -SEGV $$", "", "signal"},
        {"invalid_utf8", "printf 'a\\377b'",
         "a\xEF\xBF\xBD"
         "b",
         "0"},
        {"one_megabyte", "yes é | head -c 1048576", big, "0"},
        {"stderr_discarded", "echo visible; echo hidden >&2", "visible", "0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        qa::RunScript action("sh", {"-c", c.script, "sh"}, true);
        auto done = action.execute(file_, ConflictPolicy::Rename, env_);
        ASSERT_TRUE(done) << done.error();
        EXPECT_EQ(done->captures, (std::vector<std::pair<std::string, std::string>>{{"script_output", c.output},
                                                                                    {"exit_code", c.exit_code}}));
        EXPECT_EQ(done->record, expected_record());
    }
}

TEST_F(RunScriptAction, MissingProgramFailsInBothModes) {
    const std::string enoent = std::make_error_code(std::errc::no_such_file_or_directory).message();
    for (const std::string program : {"/nonexistent/quarrin-tool", "quarrin-no-such-program"}) {
        for (bool capture : {false, true}) {
            auto done = qa::RunScript(program, {}, capture).execute(file_, ConflictPolicy::Rename, env_);
            ASSERT_FALSE(done);
            EXPECT_EQ(done.error(), "failed to launch " + program + ": " + enoent);
        }
    }
}

// The time limit kills and reaps the child before the failure is returned.
TEST_F(RunScriptAction, TimeLimitKillsAndReaps) {
    const fs::path pidfile = root_ / "pid";
    auto run = qa::capture_script("sh", {"-c", "echo $$ > \"$1\"; exec sleep 60", "sh", pidfile.string()}, file_, 1s);
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error(), "sh timed out after 1s");
    const pid_t pid = std::stoi(wait_for_line(pidfile));
    EXPECT_FALSE(fs::exists("/proc/" + std::to_string(pid))) << "killed child not reaped";
}

// Without capture the action returns at once; the child is reaped when it
// ends instead of lingering as a finished process.
TEST_F(RunScriptAction, UncapturedChildrenAreReaped) {
    const fs::path quick = root_ / "quick.pid";
    auto done = qa::RunScript("sh", {"-c", "echo $$ > \"$1\"", "sh", quick.string()}, false)
                    .execute(file_, ConflictPolicy::Rename, env_);
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(done->record, expected_record());
    EXPECT_TRUE(done->captures.empty());
    EXPECT_TRUE(wait_until_gone(std::stoi(wait_for_line(quick))));

    const fs::path slow = root_ / "slow.pid";
    done = qa::RunScript("sh", {"-c", "echo $$ > \"$1\"; exec sleep 60", "sh", slow.string()}, false)
               .execute(file_, ConflictPolicy::Rename, env_);
    ASSERT_TRUE(done) << done.error();
    const pid_t pid = std::stoi(wait_for_line(slow));
    EXPECT_TRUE(fs::exists("/proc/" + std::to_string(pid))) << "the program should still run";
    ::kill(pid, SIGKILL);
    EXPECT_TRUE(wait_until_gone(pid));
}

// A program that leaves a background child holding its output open: the
// capture ends when the program ends, with what it wrote.
TEST_F(RunScriptAction, GrandchildKeepingTheOutputOpenDoesNotHoldTheRun) {
    const auto start = Clock::now();
    auto done = qa::RunScript("sh", {"-c", "sleep 60 & echo $!; echo hi", "sh"}, true)
                    .execute(file_, ConflictPolicy::Rename, env_);
    const auto took = Clock::now() - start;
    ASSERT_TRUE(done) << done.error();
    ASSERT_EQ(done->captures.size(), 2u);
    const std::string out = done->captures[0].second;
    ASSERT_NE(out.find('\n'), std::string::npos) << out;
    ::kill(std::stoi(out.substr(0, out.find('\n'))), SIGKILL);
    EXPECT_EQ(out.substr(out.find('\n') + 1), "hi");
    EXPECT_EQ(done->captures[1].second, "0");
    EXPECT_LT(took, guard) << "waited for the grandchild";
}

// The child gets only standard input, output and error of ours, even
// descriptors opened without close-on-exec, in both modes.
TEST_F(RunScriptAction, ChildInheritsNoOtherDescriptor) {
    const int fd = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::dup2(fd, 57), 57);
    ::close(fd);
    const std::string probe = "if [ -e /proc/self/fd/57 ]; then echo leaked; else echo clean; fi";

    auto captured = qa::RunScript("sh", {"-c", probe, "sh"}, true).execute(file_, ConflictPolicy::Rename, env_);
    ASSERT_TRUE(captured) << captured.error();
    EXPECT_EQ(captured->captures[0].second, "clean");

    const fs::path result = root_ / "result";
    auto detached = qa::RunScript("sh", {"-c", probe + " > \"$1\"", "sh", result.string()}, false)
                        .execute(file_, ConflictPolicy::Rename, env_);
    ASSERT_TRUE(detached) << detached.error();
    EXPECT_EQ(wait_for_line(result), "clean");
    ::close(57);
}

// When the window started us, our error output is a pipe it reads. After
// the window closed, a program started without capture still runs to its
// end, writing as much as it likes to both outputs.
TEST_F(RunScriptAction, AProgramOutlivesTheReaderOfOurOutputs) {
    struct sigaction ignore{}, old{};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &old), 0);
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    const int saved_out = ::dup(1), saved_err = ::dup(2);
    ASSERT_GE(saved_out, 0);
    ASSERT_GE(saved_err, 0);
    // The reader is gone before the program starts writing.
    ::close(ends[0]);
    ::fflush(stdout);
    ::fflush(stderr);
    ::dup2(ends[1], 1);
    ::dup2(ends[1], 2);
    ::close(ends[1]);
    const fs::path done = root_ / "done";
    const std::string script =
        "i=0; while [ $i -lt 200 ]; do echo progress $i; echo warning $i >&2; i=$((i+1)); done; echo end > \"$1\"";
    auto started =
        qa::RunScript("sh", {"-c", script, "sh", done.string()}, false).execute(file_, ConflictPolicy::Rename, env_);
    ::dup2(saved_out, 1);
    ::dup2(saved_err, 2);
    ::close(saved_out);
    ::close(saved_err);
    ::sigaction(SIGPIPE, &old, nullptr);
    ASSERT_TRUE(started) << started.error();
    EXPECT_EQ(wait_for_line(done), "end");
}

// We ignore SIGPIPE; a started program gets the default back, and no blocked
// signals.
// Whatever we ignore (broken pipes; SIGIO, which a readiness lease may draw;
// any other) or block, the program starts with every signal at its default.
TEST_F(RunScriptAction, ChildGetsDefaultSignalHandling) {
    struct sigaction ignore{}, old{}, old_io{}, old_hup{};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &old), 0);
    ASSERT_EQ(::sigaction(SIGIO, &ignore, &old_io), 0);
    ASSERT_EQ(::sigaction(SIGHUP, &ignore, &old_hup), 0);
    sigset_t block, old_mask;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR2);
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &old_mask), 0);

    auto done = qa::RunScript("grep", {"-h", "^Sig\\(Ign\\|Blk\\)", "/proc/self/status"}, true)
                    .execute(file_, ConflictPolicy::Rename, env_);

    ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    ::sigaction(SIGPIPE, &old, nullptr);
    ::sigaction(SIGIO, &old_io, nullptr);
    ::sigaction(SIGHUP, &old_hup, nullptr);
    ASSERT_TRUE(done) << done.error();
    const std::string out = done->captures[0].second;
    auto mask_of = [&](const std::string& key) {
        const auto at = out.find(key + ":");
        EXPECT_NE(at, std::string::npos) << out;
        return std::stoull(out.substr(at + key.size() + 1), nullptr, 16);
    };
    EXPECT_EQ(mask_of("SigIgn") & (1ull << (SIGPIPE - 1)), 0u) << out;
    EXPECT_EQ(mask_of("SigIgn") & (1ull << (SIGIO - 1)), 0u) << out;
    // No standard signal ignored (the C library keeps two real-time ones of
    // its own to itself).
    EXPECT_EQ(mask_of("SigIgn") & ((1ull << 31) - 1), 0u) << out;
    EXPECT_EQ(mask_of("SigBlk"), 0u) << out;
}

}  // namespace
