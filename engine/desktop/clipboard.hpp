// The desktop clipboard: the X11 CLIPBOARD selection. Actions put text and
// images on it; templates and the clipboard watch read it.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace quarrin::engine::clipboard {

// Decoded 8-bit RGBA pixels, rows top to bottom.
struct Image {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> rgba;  // width * height * 4 bytes

    bool operator==(const Image&) const = default;
};

// What the clipboard currently offers; both stay empty when nothing owns it.
struct Contents {
    std::optional<std::string> text;  // UTF-8
    std::optional<Image> image;

    bool operator==(const Contents&) const = default;
};

// How long a read waits for the clipboard's owner, per answer (each INCR
// chunk of a large transfer gets the whole limit again).
inline constexpr std::chrono::milliseconds default_read_timeout{1000};

// Puts UTF-8 text on the clipboard (offered as UTF8_STRING, STRING, TEXT and
// text/plain;charset=utf-8; invalid UTF-8 is replaced). Returns once this
// process owns the selection, without waiting for anyone to paste. A
// process-wide owner thread keeps serving the text after the call returns,
// until another program takes the clipboard. Failures are whole messages:
// "clipboard unavailable: {}" (no DISPLAY, display cannot be opened) or
// "clipboard set_text failed: {}".
std::expected<void, std::string> set_text(std::string text);

// Puts an image on the clipboard, served as image/png. `rgba` holds exactly
// width * height * 4 bytes. Failures: "clipboard unavailable: {}" or
// "clipboard set_image failed: {}".
std::expected<void, std::string> set_image(std::uint32_t width, std::uint32_t height,
                                           std::span<const std::uint8_t> rgba);

// The clipboard's text (UTF8_STRING, else STRING converted from Latin-1),
// read over a connection of its own. Failures: "clipboard unavailable: {}" or
// "clipboard get_text failed: {}" (empty clipboard, no text, owner too slow).
std::expected<std::string, std::string> get_text(std::chrono::milliseconds timeout = default_read_timeout);

// The clipboard's image (image/png, decoded). Failures: "clipboard
// unavailable: {}" or "clipboard get_image failed: {}".
std::expected<Image, std::string> get_image(std::chrono::milliseconds timeout = default_read_timeout);

// Text and image together over one connection, choosing by the owner's
// TARGETS; for change detection. An empty clipboard is a success with
// neither. Failures: "clipboard unavailable: {}" or
// "clipboard read failed: {}".
std::expected<Contents, std::string> read_contents(std::chrono::milliseconds timeout = default_read_timeout);

}  // namespace quarrin::engine::clipboard
