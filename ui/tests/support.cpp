#include "ui/tests/support.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <sys/wait.h>

#include <gtest/gtest.h>
#include <asio.hpp>

#include "ipc/framing.hpp"
#include "ipc/server.hpp"
#include "protocol/messages.hpp"

namespace quarrin::ui::test {

bool in_private_namespace() {
    const char* v = std::getenv("QUARRIN_UI_TEST_NS");
    return v && std::string_view(v) == "1";
}

// Reading the link gives the real path of the running binary, whatever name or relative path it
// was started with.
std::string self_path() {
    return fs::read_symlink("/proc/self/exe").string();
}

fs::path make_unpacked_appdir(const fs::path& dir) {
    const fs::path holder = dir / ".extract_quarrin.test00";
    fs::create_directories(holder / "root" / "usr" / "bin");
    // As the runtime makes them, whatever the umask (Debian gives a user
    // 0002): only their owner may write in them.
    ::chmod(holder.c_str(), 0700);
    ::chmod((holder / "root").c_str(), 0700);
    return holder / "root";
}

// Must be called from a running test, since the filter is built from the current test's name.
// Returns the copy's exit code, 127 if exec failed, 128 plus the signal number if it was killed
// (SIGKILL, 9, gives 137), -1 if fork or wait failed, and -2 if it exited with 0 but left no
// marker.
int run_test_in_copy(const fs::path& program, const std::vector<std::pair<std::string, std::string>>& env) {
    fs::copy_file(self_path(), program, fs::copy_options::overwrite_existing);
    ::chmod(program.c_str(), 0755);
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string filter = std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
    const fs::path done = program.string() + ".done";
    // A marker left by an earlier run would make this one look finished.
    fs::remove(done);
    pid_t pid = ::fork();
    if (pid == 0) {
        // Set in the child only, so the parent's own environment stays as it was.
        for (const auto& [name, value] : env)
            ::setenv(name.c_str(), value.c_str(), 1);
        ::setenv("QUARRIN_UI_TEST_INSIDE", "1", 1);
        ::setenv("QUARRIN_UI_TEST_DONE", done.c_str(), 1);
        ::execl(program.c_str(), program.c_str(), filter.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1;
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    // gtest also exits with 0 when the test was skipped or the filter matched nothing, so success
    // needs the marker from copy_finished as well.
    if (code == 0 && !fs::exists(done)) return -2;
    return code;
}

// Belongs at the end of the test's work in the copy. Outside a copy the variable is normally unset
// and this does nothing.
void copy_finished() {
    if (const char* done = std::getenv("QUARRIN_UI_TEST_DONE")) write_file(done, "done");
}

// The same test body runs in parent and copy; testing this first keeps the copy from launching yet
// another copy.
bool inside_copy() {
    const char* v = std::getenv("QUARRIN_UI_TEST_INSIDE");
    return v && std::string_view(v) == "1";
}

TempDir::TempDir() {
    // mkdtemp replaces the X's in place, so the template must be a writable string and afterwards
    // holds the real path.
    std::string tmpl = (fs::temp_directory_path() / "quarrin-ui.XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    // A test may have taken away write permission on the directory, which would block deleting its
    // entries. The error_code overloads keep a failure here from throwing out of the destructor.
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
    // old_ stays empty if the variable was not set, which lets the destructor tell "unset it
    // again" from "restore an empty value".
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    if (value)
        ::setenv(name_.c_str(), value->c_str(), 1);
    else
        ::unsetenv(name_.c_str());
}

ScopedEnv::~ScopedEnv() {
    if (old_)
        ::setenv(name_.c_str(), old_->c_str(), 1);
    else
        ::unsetenv(name_.c_str());
}

void write_file(const fs::path& p, const std::string& text) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
}

// A file that can't be opened reads as an empty string, the same as an empty file.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A final newline adds no extra entry: "a\nb\n" gives two lines. A file that can't be opened gives
// none.
std::vector<std::string> read_lines(const fs::path& p) {
    std::vector<std::string> out;
    std::ifstream in(p);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

void write_script(const fs::path& p, const std::string& body) {
    write_file(p, "#!/bin/sh\n" + body + "\n");
    fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
}

static std::string path_with_first(const fs::path& dir) {
    const char* old = std::getenv("PATH");
    return dir.string() + ":" + (old ? old : "/usr/bin:/bin");
}

// The argument is computed before env_ changes PATH, so it extends the old value: /t/x in front of
// /usr/bin gives /t/x:/usr/bin.
PathFirst::PathFirst(const fs::path& dir) : env_("PATH", path_with_first(dir)) {}

// The predicate runs before the deadline is checked, so even a zero limit gets one try.
bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// ------------------------------------------------------------- fake daemon

struct FakeDaemon::Impl {
    FakeDaemonConfig config;
    asio::io_context io;
    std::optional<ipc::Acceptor> acceptor;
    std::thread thread;
    // Guards lines, which the test thread reads while the daemon thread appends.
    mutable std::mutex mu;
    std::vector<std::string> lines;
    int pings_since_shutdown = 0;
    bool shutdown_seen = false;
    std::vector<std::shared_ptr<ipc::Stream>> open;

    void record(const std::string& line) {
        std::lock_guard lock(mu);
        lines.push_back(line);
    }

    // Closing the acceptor and the streams makes pending accepts and reads fail, which ends their
    // coroutines. Each serve_conn holds its own shared_ptr, so clearing the list does not destroy
    // a stream still in use.
    void go_away() {
        if (acceptor) {
            asio::error_code ec;
            acceptor->close(ec);
        }
        for (auto& s : open) {
            asio::error_code ec;
            s->close(ec);
        }
        open.clear();
    }

    // An empty result means the daemon should vanish; the text "<silent>" means keep the
    // connection but send nothing. A custom answer wins over everything below, so a Shutdown
    // answered there does not set shutdown_seen.
    std::optional<std::string> answer(const std::string& line) {
        if (config.custom) {
            if (auto custom = config.custom(line)) return custom;
        }
        auto request = protocol::read_request(line);
        if (!request) return protocol::to_line(protocol::malformed_request(request.error()));
        if (std::holds_alternative<protocol::request::Ping>(*request)) {
            // With pings_after_shutdown at 2, the first two pings after Shutdown see counts 0 and
            // 1 and get a Pong; the third sees 2 and the daemon goes away. A negative value keeps
            // it answering.
            if (shutdown_seen && config.pings_after_shutdown >= 0 &&
                pings_since_shutdown++ >= config.pings_after_shutdown) {
                return std::nullopt;
            }
            return std::string(R"({"type":"Pong"})");
        }
        if (std::holds_alternative<protocol::request::Status>(*request)) {
            protocol::DaemonStatus st;
            st.version = config.version;
            return protocol::to_line(protocol::Response(protocol::response::Status{st}));
        }
        if (std::holds_alternative<protocol::request::Shutdown>(*request)) {
            shutdown_seen = true;
            if (config.pings_after_shutdown == 0) {
                // Answer, then go.
                return std::string(R"({"type":"Ok"})");
            }
        }
        return std::string(R"({"type":"Ok"})");
    }

    asio::awaitable<void> serve_conn(std::shared_ptr<ipc::Stream> stream) {
        if (config.mode == FakeDaemonConfig::Mode::Close) {
            asio::error_code ec;
            stream->close(ec);
            co_return;
        }
        ipc::FrameReader reader(*stream);
        while (true) {
            auto frame = co_await reader.read_frame(ipc::MAX_FRAME_BYTES);
            if (!frame || !*frame) co_return;
            std::string line = **frame;
            record(line);
            if (config.mode == FakeDaemonConfig::Mode::Silent) continue;
            // Handled before answer(), so a custom reply is not consulted for subscriptions.
            if (line.find("\"Subscribe\"") != std::string::npos) {
                for (const auto& e : config.event_lines) {
                    auto w = co_await ipc::write_line(*stream, e);
                    if (!w) co_return;
                }
                if (config.hold_subscription) continue;
                asio::error_code ec;
                stream->shutdown(asio::socket_base::shutdown_both, ec);
                stream->close(ec);
                co_return;
            }
            auto reply = answer(line);
            if (reply && *reply == "<silent>") continue;
            if (!reply) {
                // Gone: the process would have exited.
                go_away();
                co_return;
            }
            auto w = co_await ipc::write_line(*stream, *reply);
            if (!w) co_return;
            // Checked only after the write, so the client gets its reply to Shutdown before the
            // connection closes.
            if (shutdown_seen && config.pings_after_shutdown == 0) {
                go_away();
                co_return;
            }
        }
    }

    asio::awaitable<void> accept_loop() {
        while (acceptor && acceptor->is_open()) {
            asio::error_code ec;
            auto sock = co_await acceptor->async_accept(asio::redirect_error(asio::use_awaitable, ec));
            if (ec) co_return;
            auto stream = std::make_shared<ipc::Stream>(std::move(sock));
            open.push_back(stream);
            asio::co_spawn(io, serve_conn(stream), asio::detached);
        }
    }
};

FakeDaemon::FakeDaemon(FakeDaemonConfig config) : impl_(std::make_unique<Impl>()) {
    impl_->config = std::move(config);
    auto bound = ipc::bind_listener(impl_->io.get_executor());
    // With no listener no thread is started, and stop() then returns at once.
    if (!bound) return;
    impl_->acceptor.emplace(std::move(*bound));
    listening_ = true;
    asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
    impl_->thread = std::thread([this] { impl_->io.run(); });
}

FakeDaemon::~FakeDaemon() {
    stop();
}

void FakeDaemon::stop() {
    // After the join the thread is no longer joinable, so the destructor may call this again after
    // an explicit stop.
    if (!impl_->thread.joinable()) return;
    asio::post(impl_->io, [this] { impl_->go_away(); });
    impl_->io.stop();
    impl_->thread.join();
    listening_ = false;
}

std::vector<std::string> FakeDaemon::lines() const {
    std::lock_guard lock(impl_->mu);
    return impl_->lines;
}

int FakeDaemon::count(const std::string& type) const {
    int n = 0;
    for (const auto& l : lines()) {
        // Matches compact JSON only, without a space after the colon. The closing quote keeps a
        // type from matching longer names that begin with it.
        if (l.find("\"type\":\"" + type + "\"") != std::string::npos) ++n;
    }
    return n;
}

int fake_daemon_main() {
    // Written before the bind, so a process that finds the socket taken still counts as a start.
    if (const char* starts = std::getenv("FAKE_STARTS")) {
        std::ofstream(starts, std::ios::app) << "start " << ::getpid() << "\n";
    }
    FakeDaemonConfig config;
    if (const char* m = std::getenv("FAKE_MODE")) {
        std::string_view mode(m);
        if (mode == "silent") config.mode = FakeDaemonConfig::Mode::Silent;
        if (mode == "close") config.mode = FakeDaemonConfig::Mode::Close;
    }
    if (const char* v = std::getenv("FAKE_VERSION")) config.version = v;
    FakeDaemon daemon(std::move(config));
    if (!daemon.listening()) return 0;  // another one holds the socket
    ::signal(SIGTERM, SIG_DFL);
    // The daemon serves from its own thread while this one waits. pause returns after a handled
    // signal, hence the loop; SIGTERM ends the process without running destructors.
    while (true)
        ::pause();
}

// ------------------------------------------------------------ clock, emitter

bool FakeClock::sleep_for(std::chrono::milliseconds d, std::stop_token stop) {
    {
        // The lock is released before on_sleep runs, so the callback can call sleeps() without
        // deadlocking. Sleeps of 100 and 200 ms return at once and move now_ on by 300 ms.
        std::lock_guard lock(mu_);
        sleeps_.push_back(static_cast<long>(d.count()));
        now_ += d;
    }
    if (on_sleep) on_sleep(d);
    // Read after the callback, so a stop requested from on_sleep already makes this sleep return
    // false.
    return !stop.stop_requested();
}

std::vector<long> FakeClock::sleeps() const {
    std::lock_guard lock(mu_);
    return sleeps_;
}

void RecordingEmitter::emit(std::string_view event, std::string payload) {
    std::lock_guard lock(mu_);
    events_.emplace_back(std::string(event), std::move(payload));
}

std::vector<std::pair<std::string, std::string>> RecordingEmitter::events() const {
    std::lock_guard lock(mu_);
    return events_;
}

std::vector<std::string> RecordingEmitter::lines() const {
    std::vector<std::string> out;
    // events() takes the lock and returns a copy; locking here too would deadlock on the same
    // mutex.
    for (const auto& [name, payload] : events())
        out.push_back(name + " " + payload);
    return out;
}

}  // namespace quarrin::ui::test
