/*
 * Converts history values between their in-memory form and the text or JSON they are stored as, in
 * pairs of a writer and a reader. The readers differ on bad input: the trash reader passes the
 * error to its caller, while the column readers drop it and fall back to a default. The path pair
 * works on raw bytes and does not use JSON.
 */
#include "protocol/history.hpp"

#include "base/utf8.hpp"

namespace quarrin::protocol {

void write_trash_entry(json::Writer& w, const std::optional<TrashConfig>& trash) {
    w.key("trash");
    json::write(w, trash);
}

json::Result<std::optional<TrashConfig>> read_trash_entry(const json::Value& settings) {
    const json::Value* trash = settings.find("trash");
    if (!trash || trash->is_null()) return std::optional<TrashConfig>{};
    auto config = json::from_tree<TrashConfig>(*trash);
    if (!config) return std::unexpected(std::move(config.error()));
    return std::optional<TrashConfig>(*config);
}

namespace {
constexpr char kHex[] = "0123456789abcdef";
// Takes lower-case digits only, matching kHex; 'E' gives -1, so NUL followed by "E9" is not an
// escape.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}
}  // namespace

std::string undo_path_text(std::string_view path_bytes) {
    std::string out;
    out.reserve(path_bytes.size());
    std::size_t i = 0;
    while (i < path_bytes.size()) {
        // A length of 0 sends the byte to the escape below. NUL is forced there too, so a NUL in
        // the result always starts an escape.
        const std::size_t n = path_bytes[i] == '\0' ? 0 : base::utf8::sequence_length(path_bytes, i);
        if (n > 0) {
            out.append(path_bytes.substr(i, n));
            i += n;
            continue;
        }
        // One byte at a time, so valid text right after a bad byte is still found. Byte 0xE9
        // becomes NUL, 'e' (14), '9'.
        const auto b = static_cast<unsigned char>(path_bytes[i++]);
        out.push_back('\0');
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 0xF]);
    }
    return out;
}

std::string undo_path_bytes(std::string_view text) {
    if (text.find('\0') == std::string_view::npos) return std::string(text);
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Both digits must lie inside the text; a NUL without two valid digits is copied as it
        // stands.
        if (text[i] == '\0' && i + 2 < text.size()) {
            const int hi = hex_value(text[i + 1]);
            const int lo = hex_value(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>((hi << 4) | lo));
                // The loop's own step skips the third character.
                i += 2;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

std::string records_column(const std::vector<ActionRecord>& records) {
    return json::to_compact(records);
}

std::vector<ActionRecord> records_from_column(std::string_view text) {
    auto records = json::from_text<std::vector<ActionRecord>>(text);
    // A failed read looks the same to the caller as a stored empty list.
    if (!records) return {};
    return std::move(*records);
}

std::string tags_column(const std::vector<std::string>& tags) {
    return json::to_compact(tags);
}

std::vector<std::string> tags_from_column(std::optional<std::string_view> text) {
    if (!text) return {};
    auto tags = json::from_text<std::vector<std::string>>(*text);
    if (!tags) return {};
    return std::move(*tags);
}

std::string undo_left_column(const std::vector<UndoSnag>& parts) {
    return json::to_compact(parts);
}

std::vector<UndoSnag> undo_left_from_column(std::string_view text) {
    auto parts = json::from_text<std::vector<UndoSnag>>(text);
    if (!parts) return {};
    return std::move(*parts);
}

std::string_view status_column(RunStatus status) {
    return json::name_of(status);
}

RunStatus status_from_column(std::string_view text) {
    // The match is exact, so "OK" reads as Error.
    return text == "ok" ? RunStatus::Ok : RunStatus::Error;
}

}  // namespace quarrin::protocol
