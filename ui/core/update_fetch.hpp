// Fetching the update manifest and package over HTTPS (libsoup), following
// redirects only to addresses that are allowed themselves.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "ui/core/update_manifest.hpp"

namespace quarrin::ui::update {

// Lets another thread end a running fetch.
class Cancel {
public:
    Cancel();
    ~Cancel();
    Cancel(const Cancel&) = delete;
    Cancel& operator=(const Cancel&) = delete;
    void cancel();
    void reset();
    bool cancelled() const;
    void* native() const { return handle_; }  // the GCancellable

private:
    void* handle_;
};

struct FetchLimits {
    PlainHttp plain = PlainHttp::Refused;
    std::uint64_t max_bytes = 0;    // larger bodies are refused
    unsigned io_timeout_secs = 30;  // a stalled connection fails after this long
    int max_redirects = 10;
    std::string user_agent;
    // Test builds only: the one certificate authority trusted instead of the
    // system's.
    std::string only_trusted_ca;
};

struct FetchProgress {
    std::function<void(std::optional<std::uint64_t> content_length)> started;
    std::function<void(std::uint64_t chunk)> chunk;
};

// The body of a small document; nothing when the server answers 204 (no
// update).
std::expected<std::optional<std::string>, std::string> fetch_text(const std::string& url, const FetchLimits& limits,
                                                                  const Cancel* cancel = nullptr);

// Writes the body to fd (from its current position); fails when the body
// ends before its announced length, is too large, or the transfer breaks.
std::expected<std::uint64_t, std::string> fetch_to_fd(const std::string& url, int fd, const FetchLimits& limits,
                                                      const FetchProgress& progress, const Cancel* cancel = nullptr);

}  // namespace quarrin::ui::update
