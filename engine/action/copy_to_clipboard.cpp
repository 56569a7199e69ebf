/*
 * Puts a file's decoded image, its text or its path on the desktop clipboard. Planning and
 * execution both choose the form through resolved, so Auto is decided by the same extension lists
 * in each. Execution prepares the content once and repeats only the clipboard write, so a busy
 * clipboard does not cause the file to be read again. The file itself stays as it was, hence the
 * noop outcome with nothing to undo.
 */
#include "engine/action/copy_to_clipboard.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <system_error>
#include <thread>

#include "engine/desktop/clipboard.hpp"
#include "engine/facts/meta.hpp"
#include "engine/formats/imageconv.hpp"
#include "engine/fs/path.hpp"

namespace quarrin::engine::action {

namespace {

using Content = protocol::ClipboardContent;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Counted in bytes of the file, not characters. A longer file is cut here without an error.
constexpr std::size_t kMaxContents = 5'000'000;
constexpr auto kFirstPause = 15ms;
constexpr auto kLongestPause = 400ms;
constexpr auto kOverallLimit = 2000ms;

std::string sys_text(int err) {
    return std::error_code(err, std::system_category()).message();
}

ActionResult<std::string> read_contents(const fs::path& file) {
    auto fd = meta::open_regular(file);
    if (!fd) return std::unexpected(fd.error().message());
    std::string bytes;
    char buf[64 * 1024];
    while (bytes.size() < kMaxContents) {
        // The last read is shortened to end exactly at the limit: after 76 full buffers (4,980,736
        // bytes) it asks for the remaining 19,264. The loop condition keeps this above zero, so a
        // result of 0 can only mean the end of the file.
        const std::size_t want = std::min(sizeof buf, kMaxContents - bytes.size());
        const ssize_t got = ::read(fd->get(), buf, want);
        if (got < 0) {
            // A signal interrupted the read before any data came; the same read is simply
            // repeated.
            if (errno == EINTR) continue;
            return std::unexpected(sys_text(errno));
        }
        if (got == 0) break;
        bytes.append(buf, static_cast<std::size_t>(got));
    }
    // Converted once at the end, not per buffer, so a character split between two reads stays
    // whole.
    return path::lossy_utf8(bytes);
}

// The clipboard may be held by another program for a moment: try again with
// growing pauses for up to two seconds.
std::expected<void, std::string> with_retries(const std::function<std::expected<void, std::string>()>& attempt) {
    const auto start = Clock::now();
    auto pause = std::chrono::duration_cast<Clock::duration>(kFirstPause);
    for (;;) {
        auto r = attempt();
        if (r) return r;
        // Gives up when the next pause would reach the limit, returning the latest error instead
        // of sleeping in vain. With instant attempts the pauses are 15, 30, 60, 120, 240, 400, 400
        // and 400 ms, 1665 in all; another 400 would make 2065, so the ninth attempt is the last.
        // A slow attempt is not cut short and can run past the limit.
        if (Clock::now() - start + pause >= kOverallLimit) return r;
        std::this_thread::sleep_for(pause);
        pause = std::min<Clock::duration>(pause * 2, kLongestPause);
    }
}

}  // namespace

Content CopyToClipboard::resolved(Content content, const fs::path& file) {
    switch (content) {
        case Content::Path:
        case Content::PathText:
        case Content::Contents:
        case Content::Image:
            return content;
        case Content::Auto:
        case Content::Unknown:
            break;
    }
    // Only Auto and Unknown get this far. The two lists share no entry, so their order does not
    // matter, and a file in neither, or without an extension, falls to Path.
    if (ext_in(file, {"png", "jpg", "gif", "bmp", "tif", "ico", "jpeg", "webp", "tiff", "avif"})) return Content::Image;
    if (ext_in(file,
               {"c",   "h",   "md",  "rs",  "ts",  "js",  "py",  "go",   "sh",   "txt",  "csv",  "tsv",  "log",
                "xml", "yml", "ini", "cpp", "css", "bat", "ps1", "json", "yaml", "toml", "java", "html", "markdown"}))
        return Content::Contents;
    return Content::Path;
}

ActionResult<protocol::PlanStep> CopyToClipboard::plan(const fs::path& file, protocol::ConflictPolicy,
                                                       const ActionEnv&) const {
    const char* description = "copy file to clipboard";
    switch (resolved(content_, file)) {
        case Content::PathText:
            description = "copy file path to clipboard";
            break;
        case Content::Contents:
            description = "copy text contents to clipboard";
            break;
        case Content::Image:
            description = "copy image to clipboard";
            break;
        default:
            break;
    }
    return step(file, kind(), description, file, std::nullopt, false);
}

ActionResult<ActionOutcome> CopyToClipboard::execute(const fs::path& file, protocol::ConflictPolicy,
                                                     const ActionEnv&) const {
    std::expected<void, std::string> written;
    switch (resolved(content_, file)) {
        case Content::Image: {
            // A file that cannot be decoded ends the action here, before the clipboard is touched.
            auto image = imageconv::decode_rgba(file);
            if (!image) return std::unexpected(image.error().message);
            written = with_retries([&] { return clipboard::set_image(image->width, image->height, image->pixels); });
            break;
        }
        case Content::Contents: {
            auto text = read_contents(file);
            if (!text) return std::unexpected(text.error());
            written = with_retries([&] { return clipboard::set_text(*text); });
            break;
        }
        // Path and PathText both end here and write the path as text, absolute and with links
        // resolved. If it cannot be resolved, the path is written as it was given.
        default: {
            std::error_code ec;
            fs::path canonical = fs::canonical(file, ec);
            const std::string text = path::display(ec ? file : canonical);
            written = with_retries([&] { return clipboard::set_text(text); });
            break;
        }
    }
    if (!written) return std::unexpected(written.error());

    return noop(file, kind());
}

}  // namespace quarrin::engine::action
