// Feeds arbitrary command lines to the reader that warns of a file's value
// handed to something that reads it as code: the program and its arguments,
// each ended by a unit separator (0x1f). It must never crash or read what it
// no longer owns (env -S and a terminal's command string splice words into
// the line it walks); the token it warns of is one the line holds, and
// both ways of asking agree.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "engine/action/script_commands.hpp"
#include "engine/action/shell_token.hpp"

using namespace quarrin::engine::action;

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> words;
    for (std::size_t at = 0; at < bytes.size();) {
        const auto end = std::min(bytes.find('\x1f', at), bytes.size());
        words.emplace_back(bytes.substr(at, end - at));
        at = end + 1;
    }
    if (words.empty()) words.emplace_back();
    const std::vector<std::string> args(words.begin() + 1, words.end());
    const std::vector<std::string> captures{"m"};
    const auto warning = shell_token_warning(words.front(), args, captures);
    const auto token = shell_script_token(words.front(), args, captures);
    check(warning.has_value() == token.has_value());
    if (warning) {
        check(*token == warning->token && !warning->token.empty());
        check(bytes.find(warning->token) != std::string_view::npos);
    }
    // The script reader on the whole input as one script.
    for (const auto& command : script_commands(bytes))
        check(!command.empty());
    (void)takes_only_data(bytes);
    return 0;
}
