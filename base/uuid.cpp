#include "base/uuid.hpp"

#include <pthread.h>
#include <sys/random.h>
#include <uuid/uuid.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace quarrin::base {
namespace {

// Random bytes come from the kernel a block at a time into a buffer of each
// thread's own, instead of one device read or system call per identifier.
// Every identifier still takes its 122 random bits straight from the
// kernel's generator, never reused and never derived from a seed, so ids are
// exactly as unlikely to collide as with one call each; nothing is shared
// between threads. A forked child must not hand out what its parent still
// holds, so a fork drops the buffer (the generation check below).
constexpr std::size_t kBlock = 4096;

std::atomic<unsigned> fork_generation{0};

void after_fork_in_child() {
    fork_generation.fetch_add(1, std::memory_order_relaxed);
}

const bool fork_handler_installed = [] { return ::pthread_atfork(nullptr, nullptr, after_fork_in_child) == 0; }();

struct RandomBlock {
    unsigned char bytes[kBlock];
    std::size_t used = kBlock;
    unsigned generation = 0;

    bool refill() {
        std::size_t got = 0;
        while (got < kBlock) {
            const ssize_t n = ::getrandom(bytes + got, kBlock - got, 0);
            if (n < 0) {
                if (errno == EINTR) continue;
                return false;
            }
            got += static_cast<std::size_t>(n);
        }
        used = 0;
        return true;
    }

    // False when the kernel gave no random bytes.
    bool take(unsigned char* out, std::size_t n) {
        const unsigned now = fork_generation.load(std::memory_order_relaxed);
        if (now != generation) {
            generation = now;
            used = kBlock;
        }
        if (kBlock - used < n && !refill()) return false;
        std::memcpy(out, bytes + used, n);
        used += n;
        return true;
    }
};

thread_local RandomBlock tl_block;

}  // namespace

std::string new_uuid_v4() {
    (void)fork_handler_installed;
    uuid_t raw;
    if (!tl_block.take(raw, sizeof raw)) {
        // A kernel without getrandom: the library's own source, per call.
        uuid_generate_random(raw);
    }
    raw[6] = static_cast<unsigned char>((raw[6] & 0x0f) | 0x40);  // version 4
    raw[8] = static_cast<unsigned char>((raw[8] & 0x3f) | 0x80);  // RFC 4122 variant
    char text[37];
    uuid_unparse_lower(raw, text);
    return std::string(text, 36);
}

}  // namespace quarrin::base
