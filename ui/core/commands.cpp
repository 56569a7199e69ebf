/*
 * Keeps the registered commands in a map sorted by name and runs one by passing its handler the
 * arguments and the responder. Arguments that come as text are parsed and then take the same path
 * as a ready tree. The answer itself is left to the handler.
 */
#include "ui/core/commands.hpp"

namespace quarrin::ui {

std::string commands::write_answer(const ChosenPaths& chosen) {
    // An empty choice gives null even with multiple set. A single path with multiple set is still
    // an array, ["/a"]; without it, the plain string "/a".
    if (chosen.paths.empty()) return "null";
    if (!chosen.multiple) return write_answer(chosen.paths.front());
    std::string out = "[";
    for (std::size_t i = 0; i < chosen.paths.size(); ++i) {
        if (i) out += ',';
        json::write_string(out, chosen.paths[i]);
    }
    return out + "]";
}

std::expected<void, std::string> CommandTable::add_raw(std::string name, Shape shape, Handler handler) {
    // Asked first because emplace would keep the old entry without saying so.
    if (entries_.contains(name)) return std::unexpected("command " + name + " is already registered");
    entries_.emplace(std::move(name), Entry{std::move(shape), std::move(handler)});
    return {};
}

bool CommandTable::resolve(std::string_view name, std::string_view args_json, Responder respond) const {
    auto tree = json::parse_tree(args_json);
    // The handler still runs, with no keys, so one made by add() answers with an error for its
    // first required argument.
    if (!tree || !tree->is_object()) return resolve_args(name, json::Value(json::Object{}), std::move(respond));
    return resolve_args(name, *tree, std::move(respond));
}

bool CommandTable::resolve_args(std::string_view name, const json::Value& args, Responder respond) const {
    auto it = entries_.find(name);
    if (it == entries_.end()) return false;
    if (!args.is_object()) {
        it->second.handler(json::Value(json::Object{}), std::move(respond));
    } else {
        it->second.handler(args, std::move(respond));
    }
    return true;
}

std::vector<std::string> CommandTable::names() const {
    std::vector<std::string> out;
    for (const auto& [name, entry] : entries_)
        out.push_back(name);
    return out;
}

const CommandTable::Shape* CommandTable::shape(std::string_view name) const {
    auto it = entries_.find(name);
    // Points into a map node, which later registrations do not move.
    return it == entries_.end() ? nullptr : &it->second.shape;
}

std::string CommandTable::shapes_json() const {
    std::string out = "[";
    bool first = true;
    // Commands come out in name order whatever the order of registration, while arguments keep the
    // order they were given in.
    for (const auto& [name, entry] : entries_) {
        if (!first) out += ',';
        first = false;
        out += "{\"name\":";
        json::write_string(out, name);
        out += ",\"args\":{";
        for (std::size_t i = 0; i < entry.shape.args.size(); ++i) {
            const auto& a = entry.shape.args[i];
            if (i) out += ',';
            json::write_string(out, a.optional ? a.key + "?" : a.key);
            out += ':';
            json::write_string(out, a.type);
        }
        out += "},\"answer\":";
        json::write_string(out, entry.shape.answer);
        out += '}';
    }
    return out + "]";
}

}  // namespace quarrin::ui
