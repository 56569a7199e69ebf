// The tasks that watch the system for the events rules can be bound to: a
// new screenshot, an inserted drive, a change of connectivity and new
// clipboard contents. Each hands what it saw to a `fire` callback; the
// engine turns that into a system-trigger run.
//
// The periodic tasks tick at once when they start and then every period; a
// tick that falls due while the previous one is still working comes straight
// after it (ticks are not skipped). A tick ends when the rules it fired have
// run.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "engine/desktop/clipboard.hpp"
#include "engine/desktop/wake_bell.hpp"
#include "engine/desktop/watcher.hpp"
#include "protocol/rule.hpp"

namespace quarrin::engine {

// Hands one system event to the rules: the trigger and, where it has one,
// the new file (screenshot) or folder (drive). The task waits for the rules
// to finish, so a long scan delays that task's next ticks and nothing else,
// and two scans of one task never overlap.
using FireFn = std::function<asio::awaitable<void>(protocol::SystemTrigger, std::optional<std::filesystem::path>)>;

// ------------------------------------------------------------ screenshots

// HOME/Pictures/Screenshots, then HOME/Pictures; empty without HOME.
std::vector<std::filesystem::path> screenshot_dirs();

// Whether a change notice is a screenshot: an image file created where it
// is. Files that arrive by a rename, and what a rescan finds, are not.
bool is_new_screenshot(const WatchEvent& event);

struct ScreenshotWatchDeps {
    std::vector<std::filesystem::path> folders;  // normally screenshot_dirs()
    FireFn fire;                                 // OnScreenshot with the image
    // Receives the watcher once it watches at least one folder; the task
    // ends when the watcher is destroyed. None: the task keeps it itself.
    std::function<void(std::unique_ptr<RecursiveWatcher>)> keep_watcher;
    // A fresh screenshot is left alone this long before it is handed on.
    std::chrono::milliseconds delay{300};
};

// Watches the existing folders (not their subfolders) and fires for each new
// screenshot. Ends at once when no folder exists or none can be watched.
asio::awaitable<void> run_screenshot_watch(ScreenshotWatchDeps deps);

// ----------------------------------------------------------------- drives

// Where drives appear: every entry of a flat folder is a root; in a nested
// folder each entry and, for an entry that is a folder, each entry inside it.
struct MountFolders {
    std::vector<std::filesystem::path> flat{"/Volumes", "/mnt"};
    std::vector<std::filesystem::path> nested{"/media", "/run/media"};
};

// The current drive roots. Unreadable folders and entries are skipped.
std::set<std::filesystem::path> list_drive_roots(const MountFolders& mounts = {});

struct DrivePollDeps {
    FireFn fire;  // OnDriveInsert with the new root
    MountFolders mounts;
    // Whether anyone listens for inserted drives; none: always. While it
    // says no the mount folders are not looked at, and the roots there when
    // it says yes again are the new starting point.
    std::function<bool()> wanted;
    // Rung when `wanted` may have changed; closed when the poll should end.
    std::shared_ptr<WakeBell> demand;
    // Rung when the mount table may have changed. None: the poll waits on
    // /proc/self/mountinfo, which the kernel marks whenever a file system is
    // mounted or unmounted, and lists the mount folders only then.
    std::shared_ptr<WakeBell> mount_changes;
    // Called after every look at the mount folders; for tests.
    std::function<void()> after_tick;
};

// Fires for every root that was not there at the previous look; roots present
// when the poll starts never fire. Logs "drive inserted: {}".
asio::awaitable<void> run_drive_poll(DrivePollDeps deps);

// ----------------------------------------------------------- connectivity

// The endpoint the connectivity probe connects to: QUARRIN_ONLINE_PROBE
// ("host:port" with a numeric IPv4 or bracketed IPv6 address), else a
// public DNS resolver on port 53.
inline constexpr const char* kOnlineProbeVariable = "QUARRIN_ONLINE_PROBE";
inline constexpr std::string_view kDefaultOnlineProbe = "1.1.1.1:53";

// A numeric "address:port"; none for anything else (names are never looked
// up, so the probe itself sends nothing but its one connection).
std::optional<asio::ip::tcp::endpoint> parse_probe_address(std::string_view text);
// None when the variable holds something that does not parse.
std::optional<asio::ip::tcp::endpoint> online_probe_endpoint();

inline constexpr std::chrono::milliseconds kOnlineProbeLimit{2000};

// True when a TCP connection to the endpoint is made within the limit; it is
// closed again at once. Refusal, any other failure and the limit: false.
asio::awaitable<bool> is_online(asio::ip::tcp::endpoint endpoint, std::chrono::milliseconds limit = kOnlineProbeLimit);
// The same against online_probe_endpoint(); false when it has none.
asio::awaitable<bool> is_online();

struct NetworkPollDeps {
    FireFn fire;  // OnNetworkChange, no path
    // Whether anyone listens for connectivity changes. While it says no, the
    // poll neither ticks nor connects anywhere, and the next answer it gets
    // is taken as the new starting point rather than as a change.
    std::function<bool()> wanted;
    // Rung when `wanted` may have changed; closed when the poll should end.
    std::shared_ptr<WakeBell> demand;
    std::chrono::milliseconds period{5000};
    // None: is_online() against the configured endpoint.
    std::function<asio::awaitable<bool>()> probe;
};

// Fires when connectivity is lost or regained.
asio::awaitable<void> run_network_poll(NetworkPollDeps deps);

// -------------------------------------------------------------- clipboard

// SipHash-1-3 with zero keys over the text's bytes and 0xFF, then the image's
// width, height and byte count (64-bit little-endian each) and its pixels.
// Empty contents give the hash of no input.
std::uint64_t contents_hash(const clipboard::Contents& contents);
// The hash of what the clipboard holds now; none when it cannot be read.
std::optional<std::uint64_t> clipboard_hash();

struct ClipboardWatchDeps {
    FireFn fire;  // OnClipboard, no path
    // Whether the clipboard may be read now (not paused, some enabled rule
    // listens for OnClipboard). While it says no, the watch neither ticks nor
    // reads the clipboard; the last hash read stays the baseline.
    std::function<bool()> wanted;
    // Rung when `wanted` may have changed; closed when the poll should end.
    std::shared_ptr<WakeBell> demand;
    std::chrono::milliseconds period{2000};
    // None: clipboard_hash().
    std::function<std::optional<std::uint64_t>()> hash;
};

// The first hash read is the baseline; every later different hash fires.
asio::awaitable<void> run_clipboard_watch(ClipboardWatchDeps deps);

}  // namespace quarrin::engine
