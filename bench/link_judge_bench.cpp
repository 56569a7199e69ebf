// Judging the links of an unpacked archive: the in-process judge, each
// folder and link resolved once, beside asking the kernel to follow each
// link afresh beneath the folder (openat2, as the judging once did, one walk
// per link; it took more for a dangling target).
//
// Usage: link_judge_bench [links] [climbs]   (default 9000 and 12: each link
// passes through q, which passes 38 times through p, which climbs in and
// out of x `climbs` times)
#include <fcntl.h>
#include <linux/openat2.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "base/fd.hpp"
#include "engine/formats/archive.hpp"

namespace fs = std::filesystem;
using namespace quarrin;
using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
    const int links = argc > 1 ? std::atoi(argv[1]) : 9000;
    const int climbs = argc > 2 ? std::atoi(argv[2]) : 12;
    std::string tmpl = (fs::temp_directory_path() / "quarrin-link-judge-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) return 1;
    const fs::path root = tmpl;
    fs::create_directories(root / "x");
    std::string climb, through;
    for (int i = 0; i < climbs; ++i)
        climb += i ? "/x/.." : "x/..";
    for (int i = 0; i < 38; ++i)
        through += i ? "/p" : "p";
    fs::create_symlink(climb, root / "p");
    fs::create_symlink(through, root / "q");
    std::vector<fs::path> rels;
    for (int i = 0; i < links; ++i) {
        rels.push_back(fmt::format("l{:05}", i));
        fs::create_symlink(fmt::format("q/m{:05}/z", i), root / rels.back());
    }
    base::UniqueFd fd(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));

    auto t0 = Clock::now();
    std::uint64_t steps = 0;
    auto judged = engine::archive::judge_links(fd.get(), rels, &steps);
    const double judge_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();

    t0 = Clock::now();
    int failed = 0;
    for (const auto& rel : rels) {
        struct open_how how{};
        how.flags = O_PATH | O_CLOEXEC;
        how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
        const long r = ::syscall(SYS_openat2, fd.get(), rel.c_str(), &how, sizeof how);
        if (r >= 0)
            ::close(static_cast<int>(r));
        else
            ++failed;
    }
    const double kernel_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();

    std::printf(
        "%d links, %d climbs: judge %.1f ms (%llu steps, %s); kernel, one walk per link: %.1f ms (%d ended "
        "short)\n",
        links, climbs, judge_ms, static_cast<unsigned long long>(steps), judged ? "all inside" : judged.error().c_str(),
        kernel_ms, failed);
    fs::remove(root / "q");
    fs::remove_all(root);
    return 0;
}
