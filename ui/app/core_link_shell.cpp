// The window's link to the shell's logic: the page's own commands, the
// supervision of quarrind and the event pump.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <memory>

#include "base/accounts.hpp"
#include "protocol/messages.hpp"
#include "ui/app/context.hpp"
#include "ui/app/core_link.hpp"
#include "ui/app/update_settings.hpp"
#include "ui/core/appimage_place.hpp"
#include "ui/core/shell.hpp"
#include "ui/core/version.hpp"

namespace quarrin::ui::app {

namespace {

// Lets the shell logic emit through the window's callback. The event name arrives as a view and is
// copied into a string of its own, so the callback may keep it after this call ends. With an empty
// callback the event is dropped.
class Emit final : public ui::Emitter {
public:
    explicit Emit(std::function<void(std::string, std::string)> fn) : fn_(std::move(fn)) {}
    void emit(std::string_view event, std::string payload_json) override {
        if (fn_) fn_(std::string(event), std::move(payload_json));
    }

private:
    std::function<void(std::string, std::string)> fn_;
};

class SaveDialog final : public ui::FileDialog {
public:
    explicit SaveDialog(decltype(CoreServices::save_dialog) fn) : fn_(std::move(fn)) {}
    // Breaks the options up into the plain strings and pairs that CoreServices::save_dialog takes,
    // so the window's side needs none of the shell's dialog types. The options are this call's
    // own, so their parts are moved out, not copied.
    void choose_save_location(ui::SaveDialogOptions options,
                              std::function<void(std::optional<std::string>)> done) override {
        std::vector<std::pair<std::string, std::vector<std::string>>> filters;
        for (auto& f : options.filters)
            filters.emplace_back(std::move(f.name), std::move(f.patterns));
        fn_(std::move(options.proposed_name), std::move(filters), std::move(options.start_folder), std::move(done));
    }

private:
    decltype(CoreServices::save_dialog) fn_;
};

// The place check of a test build that runs in a user namespace of its own,
// where root's folders show as the overflow user's.
std::optional<std::string> place_check_in_user_namespace(const std::filesystem::path& file) {
    // Stays at 65534 when the kernel's file cannot be opened or holds no number.
    uid_t overflow = 65534;
    if (std::FILE* f = std::fopen("/proc/sys/kernel/overflowuid", "re")) {
        unsigned v = 0;
        if (std::fscanf(f, "%u", &v) == 1) overflow = v;
        std::fclose(f);
    }
    std::error_code ec;
    // Resolves links, so the check judges the folders the file really lies in. It fails for a file
    // that does not exist, and the system's error text is then the result.
    const auto real = std::filesystem::canonical(file, ec);
    if (ec) return ec.message();
    base::accounts::Accounts accounts;
    return ui::update::unsafe_place(
        real, ::getuid(), [&](gid_t gid) { return accounts.private_group(gid); }, ui::update::PlaceUse::SelfUpdate,
        [overflow](const std::filesystem::path& p) -> std::expected<ui::update::PlaceStat, int> {
            auto st = ui::update::lstat_place(p);
            // With an overflow id of 65534, a folder that shows owner 65534 is judged as owned by
            // 0, root. Other owners pass unchanged, and so does the error of a failed lstat.
            if (st && st->uid == overflow) st->uid = 0;
            return st;
        });
}

class ShellCore final : public CoreLink {
public:
    explicit ShellCore(CoreServices services)
        : emitter_(std::move(services.emit)), dialog_(std::move(services.save_dialog)) {
        ui::silence_library_logging();
        ui::ShellOptions options;
        options.dialog = &dialog_;
        options.emitter = &emitter_;
        options.window = services.window;
        // Offered only where the program can replace its own file.
        if (auto target = ui::update::appimage_from_environment()) {
            const UpdateSettings settings = update_settings();
            ui::update::UpdaterOptions u;
            u.endpoint = settings.endpoint;
            u.public_key = settings.public_key;
            u.current_version = std::string(ui::own_version());
            std::error_code ec;
            // An empty target is kept as it is. Otherwise links are resolved, and if that fails
            // the path is used as the environment gave it.
            auto real = target->empty() ? *target : std::filesystem::weakly_canonical(*target, ec);
            u.target = ec ? *target : real;
            u.plain =
                settings.plain_http_to_loopback ? ui::update::PlainHttp::LoopbackOnly : ui::update::PlainHttp::Refused;
            u.only_trusted_ca = settings.only_trusted_ca;
            if (settings.overflow_user_is_root) u.place_check = place_check_in_user_namespace;
            options.updater = std::move(u);
        }
        shell_ = std::make_unique<ui::Shell>(std::move(options));
    }
    // The shell goes first, while the emitter and the dialog it was given pointers to still exist.
    ~ShellCore() override { shell_.reset(); }

    bool dispatch(const std::string& cmd, const std::string& args_json, Reply reply) override {
        // The return value matters as much as the reply: on false the window answers "not found"
        // itself, so an unknown name must not be answered here too.
        return shell_->dispatch(cmd, args_json, [reply = std::move(reply)](ui::Answer a) { reply(std::move(a)); });
    }
    void start() override { shell_->start(); }
    void page_gone() override { shell_->page_gone(); }
    void set_paused(bool paused) override {
        // Off the main loop, so a slow daemon never freezes the window.
        shell_->post_blocking([this, paused] {
            (void)shell_->supervisor().send_blocking(protocol::Request{protocol::request::SetPaused{paused}});
        });
    }
    void stop_engine(std::function<void()> done) override {
        shell_->post_blocking([this, done = std::move(done)] {
            // The order counts: the window's callback ends the application, so it may run only
            // once the call that stops the daemon has returned. It runs on this worker, which is
            // why the window's callback goes through dispatch() to reach the main loop.
            shell_->supervisor().stop_daemon();
            done();
        });
    }

private:
    // Declared before shell_, which gets their addresses in the constructor: both must be built
    // before it and destroyed after it.
    Emit emitter_;
    SaveDialog dialog_;
    std::unique_ptr<ui::Shell> shell_;
};

}  // namespace

std::unique_ptr<CoreLink> make_core_link(CoreServices services) {
    return std::make_unique<ShellCore>(std::move(services));
}

}  // namespace quarrin::ui::app
