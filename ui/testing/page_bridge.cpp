// The desktop program's shell logic without a window, for browser tests of the
// page against a real quarrind: Playwright hands every bridge call of the page
// to this program as one JSON line on standard input and gets the answer and
// the shell's events back as JSON lines on standard output.
//
//   in:  {"id": 7, "cmd": "daemon_request", "args": {...}}
//        {"pick": ["/abs/a", …]}              (what the next open dialog answers)
//   out: {"id": 7, "ok": <result>} | {"id": 7, "err": "text"} | {"id": 7, "unknown": true}
//        {"event": "daemon-event", "payload": {...}}
//        {"opened": "https://…"}               (links and folders the page opened)
//        {"window": "minimize"}                (window buttons, notifications, restarts)
//
// The commands are the desktop program's own table; only the window's GTK
// side is a stand-in here.
//
// Usage: quarrin_page_bridge QUARRIND [SAVE_FOLDER]. The save dialog answers
// SAVE_FOLDER/<proposed name>, or is cancelled without a folder. End of input
// ends the program; the daemon keeps running (stop it with `stop_daemon`).
//        quarrin_page_bridge --list-commands: the table's commands with their
// argument and answer types, as one JSON array.
#include <iostream>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/json/json.hpp"
#include "ui/core/shell.hpp"

namespace {

using namespace quarrin;

std::mutex out_mu;

void write_line(const std::string& line) {
    std::lock_guard lock(out_mu);
    std::cout << line << '\n' << std::flush;
}

std::string json_text(std::string_view s) {
    std::string out;
    json::write_string(out, s);
    return out;
}

class LineEmitter final : public ui::Emitter {
public:
    void emit(std::string_view event, std::string payload_json) override {
        write_line("{\"event\":" + json_text(event) + ",\"payload\":" + payload_json + "}");
    }
};

class RecordingOpener final : public ui::Opener {
public:
    std::expected<void, std::string> open_url(const std::string& url) override {
        write_line("{\"opened\":" + json_text(url) + "}");
        return {};
    }
    std::expected<void, std::string> reveal_folder(const std::string& folder) override { return open_url(folder); }
};

class FolderDialog final : public ui::FileDialog {
public:
    explicit FolderDialog(std::string folder) : folder_(std::move(folder)) {}
    void choose_save_location(ui::SaveDialogOptions options,
                              std::function<void(std::optional<std::string>)> done) override {
        if (folder_.empty()) return done(std::nullopt);
        done(folder_ + "/" + options.proposed_name);
    }

private:
    std::string folder_;
};

// The window's side without a window: records what the page asked for.
class StandInWindow final : public ui::WindowHost {
public:
    void minimize() override { record("minimize"); }
    void toggle_maximize() override { record("toggle_maximize"); }
    void close() override { record("close"); }
    void start_dragging() override { record("start_dragging"); }
    bool is_maximized() override { return false; }
    void set_theme(std::optional<std::string> theme) override { record("set_theme " + theme.value_or("null")); }
    void open_dialog(bool, bool, std::function<void(std::vector<std::string>)> done) override {
        std::vector<std::string> chosen;
        {
            std::lock_guard lock(mu_);
            chosen.swap(picks_);
        }
        done(std::move(chosen));
    }
    std::expected<void, std::string> notify(const std::string& title, const std::string& body) override {
        write_line("{\"notified\":{\"title\":" + json_text(title) + ",\"body\":" + json_text(body) + "}}");
        return {};
    }
    void restart() override { record("restart"); }

    void pick(std::vector<std::string> paths) {
        std::lock_guard lock(mu_);
        picks_ = std::move(paths);
    }

private:
    static void record(const std::string& what) { write_line("{\"window\":" + json_text(what) + "}"); }
    std::mutex mu_;
    std::vector<std::string> picks_;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::string_view(argv[1]) == "--list-commands") {
        StandInWindow window;
        ui::ShellOptions options;
        options.window = &window;
        ui::Shell shell(std::move(options));
        std::cout << shell.commands().shapes_json() << '\n';
        return 0;
    }
    if (argc < 2) {
        std::cerr << "usage: quarrin_page_bridge QUARRIND [SAVE_FOLDER]\n";
        return 2;
    }
    LineEmitter emitter;
    RecordingOpener opener;
    FolderDialog dialog(argc > 2 ? argv[2] : "");
    StandInWindow window;
    ui::ShellOptions options;
    options.window = &window;
    options.opener = &opener;
    options.dialog = &dialog;
    options.emitter = &emitter;
    options.supervisor.daemon_program = argv[1];
    ui::Shell shell(std::move(options));
    shell.start();

    std::string line;
    while (std::getline(std::cin, line)) {
        auto msg = json::parse_tree(line);
        if (const json::Value* pick = msg && msg->is_object() ? msg->find("pick") : nullptr) {
            auto paths = json::from_tree<std::vector<std::string>>(*pick);
            if (paths) window.pick(std::move(*paths));
            continue;
        }
        const json::Value* id = msg && msg->is_object() ? msg->find("id") : nullptr;
        const json::Value* cmd = id ? msg->find("cmd") : nullptr;
        if (!cmd || !cmd->is_string()) {
            std::cerr << "page bridge: malformed line: " << line << '\n';
            continue;
        }
        std::string id_text;
        json::write_compact(id_text, *id);
        const json::Value* a = msg->find("args");
        const json::Value args = a && a->is_object() ? *a : json::Value(json::Object{});
        bool known = shell.dispatch_args(cmd->as_string(), args, [id_text](ui::Answer answer) {
            write_line(answer ? "{\"id\":" + id_text + ",\"ok\":" + *answer + "}"
                              : "{\"id\":" + id_text + ",\"err\":" + json_text(answer.error()) + "}");
        });
        if (!known) write_line("{\"id\":" + id_text + ",\"unknown\":true}");
    }
    return 0;
}
