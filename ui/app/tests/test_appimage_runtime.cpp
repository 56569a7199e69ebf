// The runtime of the AppImages the end-to-end tests make: the image after
// this program's section headers is extracted to a private folder, as an
// AppImage runtime does where FUSE is not available, and its AppRun runs with
// APPIMAGE, APPDIR and ARGV0 set.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace {

std::uint64_t le(const unsigned char* p, int n) {
    std::uint64_t v = 0;
    for (int i = n - 1; i >= 0; --i)
        v = (v << 8) | p[i];
    return v;
}

}  // namespace

int main(int, char** argv) {
    char self[4096];
    ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return 127;
    self[n] = 0;
    std::array<unsigned char, 64> h{};
    std::ifstream in(self, std::ios::binary);
    if (!in.read(reinterpret_cast<char*>(h.data()), h.size()) || h[4] != 2) return 127;
    const std::uint64_t offset = le(&h[0x28], 8) + le(&h[0x3a], 2) * le(&h[0x3c], 2);
    const char* tmp = std::getenv("TMPDIR");
    // Named as our own runtime names its unpacked folders.
    std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/.extract_quarrin.XXXXXX";
    if (!::mkdtemp(dir.data())) return 127;
    const std::string root = dir + "/root", off = std::to_string(offset);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::execlp("unsquashfs", "unsquashfs", "-q", "-n", "-o", off.c_str(), "-d", root.c_str(), self,
                 static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "test AppImage: could not extract %s\n", self);
        return 127;
    }
    // Our runtime makes the unpacked root 0700 whatever the image's root
    // says (an image packed from a tree under umask 0002 says 0775).
    if (::chmod(root.c_str(), 0700) != 0) return 127;
    ::setenv("APPIMAGE", self, 1);
    ::setenv("APPDIR", root.c_str(), 1);
    ::setenv("ARGV0", argv[0], 1);
    const std::string apprun = root + "/AppRun";
    argv[0] = const_cast<char*>(apprun.c_str());
    ::execv(apprun.c_str(), argv);
    std::perror("test AppImage: AppRun");
    return 127;
}
