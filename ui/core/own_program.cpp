#include "ui/core/own_program.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <string_view>

namespace quarrin::ui {

namespace fs = std::filesystem;

namespace {

// From a process's "exe" link in /proc.
std::optional<OwnProgram> program_at(const fs::path& exe) {
    std::error_code ec;
    const fs::path link = fs::read_symlink(exe, ec);
    struct stat running{};
    // The link itself leads to the running file, even once it is deleted.
    if (ec || link.empty() || ::stat(exe.c_str(), &running) != 0) return std::nullopt;
    const auto id = base::FileId::of(running);
    std::string text = link.string();
    constexpr std::string_view kDeleted = " (deleted)";
    // A file whose own name ends so is still itself.
    struct stat st{};
    if (text.ends_with(kDeleted) && !(::stat(text.c_str(), &st) == 0 && base::FileId::of(st) == id))
        text.resize(text.size() - kDeleted.size());
    return OwnProgram{fs::path(text), id};
}

}  // namespace

std::optional<OwnProgram> own_program() {
    return program_at("/proc/self/exe");
}

std::optional<OwnProgram> program_of(const ProcessHandle& process) {
    if (!process.fd || process.pid <= 0) return std::nullopt;
    auto program = program_at(fs::path("/proc") / std::to_string(process.pid) / "exe");
    // Read while the handle's process still ran: the number was its own.
    if (!program || !handle_alive(process.fd.get())) return std::nullopt;
    return program;
}

bool runs_replaced_program(const ProcessHandle& process, const OwnProgram& own) {
    const auto theirs = program_of(process);
    return theirs && theirs->path == own.path && replaced_on_disk(theirs->path, theirs->running);
}

bool replaced_on_disk(const fs::path& path, base::FileId running) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    if (base::FileId::of(st) == running) return false;
    return ::access(path.c_str(), X_OK) == 0;
}

}  // namespace quarrin::ui
