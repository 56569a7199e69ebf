// Finding quarrind's process to end it, always through a process handle
// (pidfd) and never by a number alone or by name: a process id of a process
// that has ended may already belong to another. Every fact read from /proc
// about a process is confirmed after its handle was taken, and the handle is
// checked to be alive after the reading, so the facts are the handle's.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/fd.hpp"

namespace quarrin::ui {

struct ProcessHandle {
    base::UniqueFd fd;
    // The number it had when the handle was taken.
    pid_t pid = -1;
};

// Whether the process behind a handle still runs (not yet ended).
bool handle_alive(int pidfd);
bool signal_handle(int pidfd, int sig);
// True once the process behind the handle has ended, within `limit`.
bool ended_within(int pidfd, std::chrono::milliseconds limit);
// Ends it: termination (with a continue, so that a stopped process takes
// it), then, when it has not ended within `wait`, a kill. True when it ended.
bool end_process(int pidfd, std::chrono::milliseconds wait);

// The inodes of the sockets that listen at `address` (a path, or a name in
// the abstract namespace), from the text of /proc/net/unix.
std::vector<unsigned long> listening_socket_inodes(std::string_view proc_net_unix, std::string_view address);

// The processes of our user (this one excepted) that hold the socket that
// listens at `address`: first the one the socket itself names (the handle
// taken from the socket where the kernel offers it, else by the number its
// peer credentials give), when it still holds the socket; else whoever holds
// it now (a listener may hand its socket on and end, and its number be
// taken by an unrelated process). None when nothing listens there.
std::vector<ProcessHandle> socket_holders(const std::string& address, std::chrono::milliseconds limit);

// How socket_holders() first reaches the listener: by the handle the kernel
// gives for a socket's peer (Linux 6.5 on, where it falls back by itself to
// the number), or by the number its credentials give, as on older kernels
// (Debian 12's); tests take the older road on any kernel.
enum class PeerRoad { Handle, Number };
void set_peer_road(PeerRoad road);

// The quarrind of our user that holds the instance lock `lock_file`: the
// number the file names, confirmed by the kernel's record of the lock (or,
// when the file names none, the record's holder), by its owner and by its
// program's name.
std::optional<ProcessHandle> lock_holder(const std::filesystem::path& lock_file);

// A process of our user (not this one) by its number, as a handle taken
// now; none when no such process runs.
std::optional<ProcessHandle> user_process(pid_t pid);

// How long the process behind a handle has run; none when unknown.
std::optional<std::chrono::milliseconds> process_age(const ProcessHandle& process);

// The process behind a handle someone else took (a bus's ProcessFD): its
// number read from the handle, when it still runs and is of our user (not
// this one); none otherwise.
std::optional<ProcessHandle> handle_process(base::UniqueFd pidfd);
// A process of our user by the number a peer's credentials gave, when that
// peer is known to have been there `there_for` ago: only a process at least
// that old can be it; a younger one took the number after the peer's ended.
std::optional<ProcessHandle> process_there_for(pid_t pid, std::chrono::milliseconds there_for);

// The program a process runs, as its path; none when unknown.
std::optional<std::filesystem::path> process_program(const ProcessHandle& process);

// Whether the program a process runs is still the file at the path it was
// started from: Replaced when that file is gone or is another file now (an
// update replaced it).
enum class ProgramState { Current, Replaced, Unknown };
ProgramState program_state(const ProcessHandle& process);

}  // namespace quarrin::ui
