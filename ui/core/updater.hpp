// The desktop program's self-update as the page drives it: check the
// manifest, download the package beside the program's file and check its
// signature, then put it in place atomically. The page never names an
// address, a key or a file: it only passes back the handle of the last check.
//
//   Updater u(options, [&](std::string payload) { emit("updater://progress", payload); });
//   auto handle = u.check();        // JSON handle or "null"
//   u.download(rid);                // progress events; the signature is checked
//   u.install(rid);                 // checked again, then renamed over the file
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "ui/core/update_fetch.hpp"
#include "ui/core/update_manifest.hpp"

namespace quarrin::ui::update {

struct UpdaterOptions {
    // With {{target}}, {{arch}} and {{current_version}}.
    std::string endpoint;
    // The build's minisign public key (base64 of the key file).
    std::string public_key;
    std::string current_version;
    // The file that is replaced (the AppImage); none: self-update is not
    // offered.
    std::optional<std::filesystem::path> target;
    // Why the target's place is unsafe for replacing it, or nothing; empty:
    // the real file system's answer (unsafe_place). Asked before every step.
    std::function<std::optional<std::string>(const std::filesystem::path&)> place_check;
    PlainHttp plain = PlainHttp::Refused;  // tests only: plain HTTP to loopback
    std::string only_trusted_ca;           // tests only: the one CA trusted (PEM file)
    std::string os = "linux";
    std::string arch;  // empty: the running machine's
    std::uint64_t max_manifest_bytes = 1 << 20;
    std::uint64_t max_package_bytes = 2ull << 30;
    unsigned io_timeout_secs = 30;
};

// Called with each progress event's JSON payload: {"rid","event","data"}.
using ProgressSink = std::function<void(std::string payload_json)>;

// The file that self-update replaces: $APPIMAGE, only when it is the file
// this program runs from (own_appimage()).
std::optional<std::filesystem::path> appimage_from_environment();

// The program a restart runs: our own AppImage file when it is executable (it
// may hold a new version now), else nothing (our own executable).
std::optional<std::filesystem::path> relaunch_program();

// Removes packages staged beside `target` that an interrupted download or
// install left behind; the number removed.
int remove_stale_staged(const std::filesystem::path& target);

class Updater {
public:
    Updater(UpdaterOptions options, ProgressSink progress);
    Updater(const Updater&) = delete;
    Updater& operator=(const Updater&) = delete;
    // Ends a running fetch; a staged package that was never installed goes.
    ~Updater();

    // All three block while they work; the caller runs them on one worker.
    // The handle as JSON ({"rid","currentVersion","version","date","body",
    // "rawJson"}), or "null" when nothing newer is offered.
    std::expected<std::string, std::string> check();
    // Downloads and checks the offer of handle rid. Again after success: nothing.
    std::expected<void, std::string> download(std::uint64_t rid);
    // Puts the downloaded package in place. Again after success: nothing.
    std::expected<void, std::string> install(std::uint64_t rid);

    // Ends a running fetch from another thread; the download then fails
    // with "the download was cancelled" and leaves nothing staged.
    void cancel() { cancel_.cancel(); }

private:
    std::expected<void, std::string> pending_for(std::uint64_t rid) const;
    void drop_staged();
    FetchLimits limits(std::uint64_t max) const;
    std::expected<void, std::string> safe_place() const;

    UpdaterOptions options_;
    ProgressSink progress_;
    Cancel cancel_;
    std::mutex mu_;
    std::optional<Offer> offer_;
    std::uint64_t rid_ = 0;
    std::optional<std::filesystem::path> staged_;
    bool downloaded_ = false;
    bool installed_ = false;
};

}  // namespace quarrin::ui::update
