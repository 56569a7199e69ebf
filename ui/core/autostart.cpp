#include "ui/core/autostart.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "base/os_error.hpp"
#include "base/utf8.hpp"
#include "protocol/json/reader.hpp"
#include "protocol/json/writer.hpp"
#include "ui/core/appimage_place.hpp"
#include "ui/core/files.hpp"
#include "ui/core/process.hpp"
#include "ui/core/supervisor.hpp"
#include "ui/core/update_appimage.hpp"

extern char** environ;

namespace quarrin::ui::autostart {

namespace {

namespace fs = std::filesystem;

std::expected<fs::path, std::string> own_executable() {
    std::error_code ec;
    auto exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return std::unexpected(ec.message());
    return exe;
}

// The AppImage file we run from, when we do: its mount is gone after exit.
// Values inherited from another AppImage are not ours and are not used.
std::optional<fs::path> appimage_file() {
    return update::own_appimage();
}

// Reserved characters of the Desktop Entry Exec key: an argument holding
// one of them is quoted.
bool needs_quotes(std::string_view arg) {
    if (arg.empty()) return true;
    return arg.find_first_of(" \t\n\"'\\><~|&;$*?#()`") != std::string_view::npos;
}

std::string quote_argument(std::string_view arg) {
    std::string out;
    bool quoted = needs_quotes(arg);
    if (quoted) out += '"';
    for (char c : arg) {
        if (quoted && (c == '"' || c == '`' || c == '$' || c == '\\')) out += '\\';
        if (c == '%') out += '%';  // a field code otherwise
        out += c;
    }
    if (quoted) out += '"';
    return out;
}

// The escapes of a string value, applied after the argument quoting.
std::string escape_value(std::string_view s) {
    std::string out;
    for (char c : s) {
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                out += c;
        }
    }
    return out;
}

std::string file_name_for(std::string_view name) {
    std::string out;
    for (char c : name) {
        if (c == ' ')
            out += '-';
        else
            out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return out + ".desktop";
}

std::string not_utf8(const fs::path& p) {
    std::string lossy;
    json::write_string(lossy, p.string());
    return fmt::format("the program path {} is not valid UTF-8", lossy);
}

}  // namespace

std::expected<fs::path, std::string> autostart_dir() {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    if (config && *config == '/') return fs::path(config) / "autostart";
    const char* home = std::getenv("HOME");
    if (!home || *home != '/') return std::unexpected(std::string("neither XDG_CONFIG_HOME nor HOME is set"));
    return fs::path(home) / ".config" / "autostart";
}

std::expected<fs::path, std::string> entry_file(const Entry& entry) {
    auto dir = autostart_dir();
    if (!dir) return std::unexpected(dir.error());
    return *dir / file_name_for(entry.name);
}

std::expected<Entry, std::string> launcher(std::string name, std::string program, std::vector<std::string> args) {
    if (name.empty()) return std::unexpected(std::string("a login entry needs a name"));
    if (program.empty() || program.front() != '/') {
        return std::unexpected(fmt::format("the program path {} is not absolute", program));
    }
    if (!base::utf8::is_valid(program)) return std::unexpected(not_utf8(program));
    for (const auto& a : args) {
        if (!base::utf8::is_valid(a)) return std::unexpected(not_utf8(a));
    }
    return Entry{std::move(name), std::move(program), std::move(args)};
}

std::expected<Entry, std::string> ui_launcher() {
    const auto app = appimage_file();
    fs::path program;
    if (app) {
        program = *app;
    } else {
        auto exe = own_executable();
        if (!exe) return std::unexpected(exe.error());
        program = *exe;
    }
    auto entry = launcher("Quarrin", program.string(), {"--hidden"});
    if (entry) entry->appimage = app.has_value();
    return entry;
}

std::expected<Entry, std::string> engine_launcher() {
    if (auto app = appimage_file()) {
        auto entry = launcher("Quarrin Engine", app->string(), {std::string(kEngineArgument)});
        if (entry) entry->appimage = true;
        return entry;
    }
    auto exe = own_executable();
    if (!exe) return std::unexpected(exe.error());
    auto dir = exe->parent_path();
    if (dir.empty()) return std::unexpected(std::string("no parent dir for current exe"));
    return launcher("Quarrin Engine", (dir / "quarrind").string(), {});
}

std::string exec_value(const Entry& entry) {
    std::string exec = quote_argument(entry.program);
    for (const auto& a : entry.args) {
        exec += ' ';
        exec += quote_argument(a);
    }
    return escape_value(exec);
}

// TryExec: once the program is removed, the session skips the entry instead
// of failing to start it at every login.
std::string desktop_file_text(const Entry& entry) {
    return fmt::format(
        "[Desktop Entry]\n"
        "Type=Application\n"
        "Version=1.0\n"
        "Name={}\n"
        "TryExec={}\n"
        "Exec={}\n"
        "Terminal=false\n"
        "StartupNotify=false\n"
        "X-GNOME-Autostart-enabled=true\n",
        escape_value(entry.name), escape_value(entry.program), exec_value(entry));
}

std::expected<void, std::string> apply(Entry entry, bool enabled, const PlaceCheck& check) {
    auto file = entry_file(entry);
    if (!file) return std::unexpected(file.error());
    if (enabled && entry.appimage) {
        auto why = check ? check(entry.program) : update::unsafe_place(entry.program, update::PlaceUse::LoginEntry);
        if (why) return std::unexpected(std::move(*why));
    }
    if (!enabled) {
        if (::unlink(file->c_str()) != 0 && errno != ENOENT) {
            return std::unexpected(fmt::format("{}: {}", file->string(), base::os_error_message(errno)));
        }
        return {};
    }
    std::error_code ec;
    fs::create_directories(file->parent_path(), ec);
    if (ec) return std::unexpected(fmt::format("{}: {}", file->parent_path().string(), ec.message()));
    auto saved = save_text_atomically(file->string(), desktop_file_text(entry));
    if (!saved) return std::unexpected(fmt::format("{}: {}", file->string(), saved.error()));
    return {};
}

bool is_enabled(const Entry& entry) {
    auto file = entry_file(entry);
    if (!file) return false;
    struct stat st{};
    return ::stat(file->c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

namespace {

// Why no entry could be written in `dir`, if none could: the first folder on
// its way that exists is not a folder, or is not ours to write in. Said
// before the user tries, so that a switch is never offered in vain.
std::optional<std::string> unwritable(fs::path dir) {
    while (true) {
        struct stat st{};
        if (::stat(dir.c_str(), &st) == 0) {
            if (!S_ISDIR(st.st_mode)) return fmt::format("{}: {}", dir.string(), base::os_error_message(ENOTDIR));
            if (::access(dir.c_str(), W_OK | X_OK) != 0) {
                return fmt::format("{}: {}", dir.string(), base::os_error_message(errno));
            }
            return std::nullopt;
        }
        if ((errno != ENOENT && errno != ENOTDIR) || !dir.has_parent_path() || dir.parent_path() == dir) {
            return std::nullopt;
        }
        dir = dir.parent_path();
    }
}

// On, or off; off with the reason when it could not be turned on.
std::expected<bool, std::string> entry_state(const std::expected<Entry, std::string>& entry) {
    if (!entry) return std::unexpected(entry.error());
    if (is_enabled(*entry)) return true;
    auto file = entry_file(*entry);
    if (file) {
        if (auto why = unwritable(file->parent_path())) return std::unexpected(std::move(*why));
    }
    return false;
}

}  // namespace

std::expected<bool, std::string> get_ui() {
    return entry_state(ui_launcher());
}

std::expected<bool, std::string> get_engine() {
    return entry_state(engine_launcher());
}

std::optional<int> run_engine_if_asked(int argc, char** argv) {
    if (argc != 2 || std::string_view(argv[1]) != kEngineArgument) return std::nullopt;
    auto daemon = daemon_next_to_own_executable();
    if (!daemon) {
        write_stderr_line("cannot tell where quarrind is");
        return 1;
    }
    std::string program = daemon->string();
    char* args[] = {program.data(), nullptr};
    // quarrind takes this process's place, so an AppImage's runtime keeps
    // its mount for as long as quarrind runs; the runtime's variables
    // describe us, not quarrind.
    std::vector<std::string> env = child_environment(environ);
    std::vector<char*> envp;
    for (auto& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    ::execve(program.c_str(), args, envp.data());
    write_stderr_line(fmt::format("could not start {}: {}", program, base::os_error_message(errno)));
    return 1;
}

}  // namespace quarrin::ui::autostart
