#include "protocol/history.hpp"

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

std::string records_column(const std::vector<ActionRecord>& records) {
    return json::to_compact(records);
}

std::vector<ActionRecord> records_from_column(std::string_view text) {
    auto records = json::from_text<std::vector<ActionRecord>>(text);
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

std::string_view status_column(RunStatus status) {
    return json::name_of(status);
}

RunStatus status_from_column(std::string_view text) {
    return text == "ok" ? RunStatus::Ok : RunStatus::Error;
}

}  // namespace quarrin::protocol
