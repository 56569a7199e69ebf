// A chain of folders thousands deep, sized, copied and removed by the
// engine's own walks beside du -sb, cp -r and rm -rf of the same chain, in
// the same run. Each step runs in a child of its own, so that its peak
// memory is its own.
//
// Usage: deep_tree_bench [depth] [copy depth]   (default 20000 and 5000;
// everything lives in /tmp)
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "engine/fs/fileops.hpp"
#include "engine/fs/tree_walk.hpp"

namespace fs = std::filesystem;
namespace qa = quarrin::engine::action;
using Clock = std::chrono::steady_clock;

extern char** environ;

namespace {

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "deep_tree_bench: %s\n", what.c_str());
    std::exit(1);
}

// `depth` folders called "d" below `top`, the deepest holding a file.
void make_chain(const fs::path& top, int depth) {
    fs::create_directories(top);
    // Goes down by descriptor, because a path of 20000 levels takes 40000 bytes, far beyond what
    // Linux accepts in one call.
    int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (int level = 0; level < depth; ++level) {
        // The test of fd also catches an openat that failed in the round before.
        if (fd < 0 || ::mkdirat(fd, "d", 0755) != 0) die("cannot make the chain");
        const int inner = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ::close(fd);
        // The outer folder is closed already, so the number of open descriptors does not grow with
        // the depth.
        fd = inner;
    }
    const int file = ::openat(fd, "end.txt", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    // These three bytes are the size that the tree_bytes_at step expects.
    if (file < 0 || ::write(file, "end", 3) != 3) die("cannot end the chain");
    ::close(file);
    ::close(fd);
}

struct Step {
    double ms = 0;
    // ru_maxrss as Linux gives it, in kilobytes.
    long peak_kb = 0;
    bool ok = false;
};

Step finish(pid_t pid, Clock::time_point t0) {
    int status = 0;
    struct rusage use{};
    // wait4 gives the usage of this one child, where getrusage would lump all finished children
    // together.
    if (::wait4(pid, &status, 0, &use) != pid) die("lost a child");
    return {std::chrono::duration<double, std::milli>(Clock::now() - t0).count(), use.ru_maxrss,
            WIFEXITED(status) && WEXITSTATUS(status) == 0};
}

// The engine's walk, in a child.
Step ours(const std::function<bool()>& body) {
    // Taken before the fork, as theirs takes it before the spawn, so both times include starting
    // and ending a process.
    const auto t0 = Clock::now();
    const pid_t pid = ::fork();
    // _exit leaves the copied stdio buffers unflushed; with exit, rows still waiting in them could
    // be printed twice.
    if (pid == 0) ::_exit(body() ? 0 : 1);
    if (pid < 0) die("cannot fork");
    return finish(pid, t0);
}

// The reference tool, its output dropped.
Step theirs(std::vector<std::string> argv) {
    // Holds pointers into the strings of argv, which must stay unchanged until the spawn; the list
    // has to end in a null pointer.
    std::vector<char*> args;
    for (auto& a : argv)
        args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const auto t0 = Clock::now();
    pid_t pid = 0;
    if (::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) die("cannot start " + argv[0]);
    posix_spawn_file_actions_destroy(&actions);
    return finish(pid, t0);
}

void row(const std::string& what, const Step& s) {
    std::printf("%-34s %10.1f ms %9ld kB peak  %s\n", what.c_str(), s.ms, s.peak_kb, s.ok ? "ok" : "FAILED");
}

bool remove_entry(const fs::path& top, const std::string& name) {
    const int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // The result of remove_tree_at is true on failure, hence the negation.
    const bool ok = fd >= 0 && !qa::remove_tree_at(fd, name, qa::GiveRights::None);
    ::close(fd);
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    // atoi gives 0 for text that is no number, which makes a chain of no folders, only the file.
    const int depth = argc > 1 ? std::atoi(argv[1]) : 20000;
    const int copy_depth = argc > 2 ? std::atoi(argv[2]) : 5000;
    std::string tmpl = "/tmp/quarrin-deep-bench-XXXXXX";
    // mkdtemp puts the final name into tmpl itself, so root can be taken from it afterwards.
    if (::mkdtemp(tmpl.data()) == nullptr) die("no scratch folder");
    const fs::path root = tmpl;
    std::printf("a chain of %d folders (copies: %d), in %s\n", depth, copy_depth, root.c_str());

    // Two equal chains, since each side removes its own and the second would otherwise find
    // nothing left.
    make_chain(root / "a", depth);
    make_chain(root / "b", depth);
    row("size: tree_bytes_at", ours([&] {
            const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            // Only the 3 bytes of end.txt are expected here, while du -sb also counts the folders
            // themselves. For du only the exit status is checked, not the size.
            return qa::tree_bytes_at(fd, "a") == 3;
        }));
    row("size: du -sb", theirs({"du", "-sb", (root / "b").string()}));
    // Removal comes after both size steps, which need the chains whole.
    row("remove: remove_tree_at", ours([&] { return remove_entry(root, "a"); }));
    row("remove: rm -rf", theirs({"rm", "-rf", (root / "b").string()}));

    make_chain(root / "src", copy_depth);
    row("copy: copy_path", ours([&] { return bool(qa::copy_path(root / "src", root / "ours")); }));
    // "theirs" does not exist yet, so cp makes the copy under that name and not inside it.
    row("copy: cp -r", theirs({"cp", "-r", (root / "src").string(), (root / "theirs").string()}));

    // "a" and "b" are normally gone by now, so failures are ignored here. The copies must go
    // before rmdir, which removes only an empty folder.
    for (const char* name : {"a", "b", "src", "ours", "theirs"})
        (void)remove_entry(root, name);
    ::rmdir(root.c_str());
    return 0;
}
