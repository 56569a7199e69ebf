/*
 * Puts text and RGBA images on the X11 CLIPBOARD selection and reads them back. The X server keeps
 * no copy of what a program offers, so the setters hand an immutable payload to a background
 * thread that owns the selection and answers other programs' requests until one of them takes it
 * over. Work reaches that thread through a mutex-guarded queue and an eventfd, and the outcome
 * comes back through a promise. The getters open a short-lived connection of their own, ask the
 * current owner to convert its data, and collect large answers chunk by chunk through INCR.
 */
#include "engine/desktop/clipboard.hpp"

#include <Magick++.h>
#include <fmt/format.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "base/fd.hpp"
#include "base/utf8.hpp"

// Xlib last: its macros (None, Status, Bool, Success) clash with other headers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace quarrin::engine::clipboard {
namespace {

using Clock = std::chrono::steady_clock;

// How long the owner thread waits for the X server itself.
constexpr auto server_timeout = std::chrono::seconds(2);
// A reader that stops taking INCR chunks for this long is given up.
constexpr auto transfer_idle_limit = std::chrono::seconds(10);

constexpr std::string_view lost_connection = "lost the connection to the X server";

// The default handler ends the process; a requestor window that vanishes in
// the middle of a transfer must not end quarrind.
int ignore_protocol_error(Display*, XErrorEvent*) {
    return 0;
}

// Paired with the per-connection exit handler below, a dead X server only
// marks that connection lost instead of ending the process.
int quiet_io_error(Display*) {
    return 0;
}

// Xlib calls this through a C function pointer, so the flag arrives as void*. Relaxed order is
// enough because the flag announces nothing but itself; no other data is published through it.
void mark_lost(Display*, void* flag) {
    static_cast<std::atomic<bool>*>(flag)->store(true, std::memory_order_relaxed);
}

// Must run before the first XOpenDisplay: XInitThreads has to precede other Xlib calls, and
// readers and the owner thread use Xlib at the same time. The two handlers are process-wide, so
// they affect every Xlib connection in the process, not just the ones opened here.
void init_xlib() {
    static std::once_flag once;
    std::call_once(once, [] {
        XInitThreads();
        XSetErrorHandler(ignore_protocol_error);
        XSetIOErrorHandler(quiet_io_error);
    });
}

void init_magick() {
    static std::once_flag once;
    std::call_once(once, [] { Magick::InitializeMagick(nullptr); });
}

// Atoms are numbers handed out by one particular server, so each Connection keeps its own set and
// they must not be carried over to another display.
struct Atoms {
    Atom clipboard = None;
    Atom targets = None;
    Atom timestamp = None;
    Atom incr = None;
    Atom text = None;
    Atom utf8_string = None;
    Atom text_plain_utf8 = None;
    Atom image_png = None;
    Atom transfer = None;  // property on our windows that receives conversions
    Atom stamp = None;     // property touched to learn the server's time
};

// Reads the environment on each call, so a changed DISPLAY is noticed by the next operation;
// publish compares the result with the display its owner serves. An empty value counts as unset.
std::expected<std::string, std::string> display_name() {
    const char* name = std::getenv("DISPLAY");
    if (name == nullptr || *name == '\0')
        return std::unexpected(std::string("clipboard unavailable: DISPLAY is not set"));
    return std::string(name);
}

// One Xlib connection, used by one thread only.
class Connection {
public:
    // Returns a heap object because Xlib keeps the address of lost_ for the exit handler; the
    // Connection must not move while the display is open. From the moment conn exists, an early
    // return closes the display through the destructor.
    static std::expected<std::unique_ptr<Connection>, std::string> open(const std::string& name) {
        init_xlib();
        Display* dpy = XOpenDisplay(name.c_str());
        if (dpy == nullptr)
            return std::unexpected(fmt::format("clipboard unavailable: cannot open display \"{}\"", name));
        int fd = ConnectionNumber(dpy);
        int flags = ::fcntl(fd, F_GETFD);
        // Keeps child processes from inheriting the socket across exec. A failing fcntl is
        // tolerated, since the connection works without the flag.
        if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
        std::unique_ptr<Connection> conn(new Connection(dpy));
        XSetIOErrorExitHandler(dpy, mark_lost, &conn->lost_);

        // The order must match the fields of Atoms, which are filled by position below. A new name
        // has to be added at the same place in both and in the initializer.
        const char* names[] = {"CLIPBOARD",
                               "TARGETS",
                               "TIMESTAMP",
                               "INCR",
                               "TEXT",
                               "UTF8_STRING",
                               "text/plain;charset=utf-8",
                               "image/png",
                               "QUARRIN_CLIPBOARD",
                               "QUARRIN_TIMESTAMP"};
        constexpr int count = sizeof(names) / sizeof(names[0]);
        Atom atoms[count] = {};
        // Resolves the whole list at once instead of one round trip per name. False asks the
        // server to create names it does not know yet. This is also the first exchange after
        // opening, hence the check for a lost connection right after it.
        XInternAtoms(dpy, const_cast<char**>(names), count, False, atoms);
        if (conn->lost()) return std::unexpected(fmt::format("clipboard unavailable: {}", lost_connection));
        conn->atoms_ =
            Atoms{atoms[0], atoms[1], atoms[2], atoms[3], atoms[4], atoms[5], atoms[6], atoms[7], atoms[8], atoms[9]};
        return conn;
    }

    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection() { XCloseDisplay(dpy_); }

    Display* dpy() const { return dpy_; }
    int fd() const { return ConnectionNumber(dpy_); }
    bool lost() const { return lost_.load(std::memory_order_relaxed); }
    const Atoms& atoms() const { return atoms_; }

    // An unmapped window that hears about changes of its own properties.
    Window make_window() {
        Window w = XCreateSimpleWindow(dpy_, DefaultRootWindow(dpy_), 0, 0, 1, 1, 0, 0, 0);
        // Both sides depend on this mask: convert waits for PropertyNotify to see INCR chunks
        // arrive, and take_ownership waits for it to learn the server's time.
        XSelectInput(dpy_, w, PropertyChangeMask);
        return w;
    }

private:
    explicit Connection(Display* dpy) : dpy_(dpy) {}

    Display* dpy_;
    std::atomic<bool> lost_{false};
    Atoms atoms_;
};

// Takes the first queued or arriving event that `pred` accepts, leaving the
// others queued. False at the deadline or when the connection is lost.
template <class Pred>
bool wait_for_event(Connection& conn, XEvent& out, Pred pred, Clock::time_point deadline) {
    // Xlib wants a plain function pointer, so the lambda captures nothing and the caller's
    // predicate travels through the void-like argument. Predicates run inside Xlib's queue scan
    // and must not call Xlib themselves; they should look at the event and nothing else.
    auto check = [](Display*, XEvent* ev, XPointer arg) -> Bool {
        return (*reinterpret_cast<Pred*>(arg))(*ev) ? True : False;
    };
    for (;;) {
        // When nothing matches, XCheckIfEvent also flushes the output buffer. That is what sends a
        // request the caller has just issued, so it must come before the poll.
        if (XCheckIfEvent(conn.dpy(), &out, check, reinterpret_cast<XPointer>(&pred))) return true;
        if (conn.lost()) return false;
        auto left = deadline - Clock::now();
        if (left <= Clock::duration::zero()) return false;
        // Rounds up so that a remainder such as 0.4 ms becomes a wait of 1 ms; rounding down would
        // give 0 and spin until the deadline.
        auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
        pollfd p{conn.fd(), POLLIN, 0};
        // An interrupted poll is no failure: the loop scans the queue again and recomputes the
        // time left, so signals do not extend the deadline.
        if (::poll(&p, 1, static_cast<int>(std::min<long long>(ms, INT_MAX))) < 0 && errno != EINTR) return false;
    }
}

// Drops queued events that `pred` accepts.
template <class Pred>
void discard_events(Connection& conn, Pred pred) {
    auto check = [](Display*, XEvent* ev, XPointer arg) -> Bool {
        return (*reinterpret_cast<Pred*>(arg))(*ev) ? True : False;
    };
    XEvent ev;
    // Stops as soon as nothing queued matches and never waits, so it removes just what has arrived
    // by now.
    while (XCheckIfEvent(conn.dpy(), &ev, check, reinterpret_cast<XPointer>(&pred))) {
    }
}

// ---- text encodings ----

// Text as received, or its lossy form when it is not valid UTF-8.
std::string valid_utf8(std::string s) {
    // Valid text passes through unchanged, so the lossy conversion touches only input that needs
    // it.
    if (base::utf8::is_valid(s)) return s;
    return base::utf8::lossy(s);
}

std::string latin1_to_utf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    // Latin-1 byte values equal the code points: 0xE9 is U+00E9, which becomes the two bytes C3
    // A9. The loop variable must be unsigned, or 0xE9 would turn into a negative number where char
    // is signed.
    for (unsigned char c : s)
        base::utf8::append(out, c);
    return out;
}

// STRING is Latin-1; what it cannot hold becomes '?'.
std::string utf8_to_latin1(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
    // U8_NEXT indexes with 32-bit signed integers, so the length is capped; text past INT32_MAX
    // bytes is not converted.
    const auto n = static_cast<std::int32_t>(std::min<std::size_t>(s.size(), INT32_MAX));
    std::int32_t i = 0;
    while (i < n) {
        UChar32 c;
        U8_NEXT(p, i, n, c);
        // U8_NEXT yields a negative value for a malformed sequence, which also becomes '?'. C3 A9
        // decodes to U+00E9 and is stored as the byte E9, while U+20AC is above 0xFF and turns
        // into '?'.
        out.push_back(c >= 0 && c < 0x100 ? static_cast<char>(c) : '?');
    }
    return out;
}

// ---- images ----

std::expected<std::string, std::string> encode_png(std::uint32_t width, std::uint32_t height,
                                                   std::span<const std::uint8_t> rgba) {
    // ImageMagick has to be initialised before the first Image is made. Its failures arrive as
    // exceptions, which are turned into an error value here so that none escapes to callers.
    init_magick();
    try {
        // Reads width * height * 4 bytes from the pointer without knowing the span's length;
        // set_image checks the size beforehand, and a new caller must do the same.
        Magick::Image image(width, height, "RGBA", Magick::CharPixel, rgba.data());
        image.depth(8);
        image.magick("PNG");
        Magick::Blob blob;
        image.write(&blob);
        return std::string(static_cast<const char*>(blob.data()), blob.length());
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

std::expected<Image, std::string> decode_png(const std::string& png) {
    init_magick();
    try {
        Magick::Blob blob(png.data(), png.size());
        Magick::Image image;
        // Without quiet, Magick++ throws for warnings as well as errors, and a readable image with
        // a minor oddity would be rejected.
        image.quiet(true);
        // We asked for image/png: only the PNG decoder may look at these bytes.
        image.magick("PNG");
        image.read(blob);
        const std::size_t w = image.columns();
        const std::size_t h = image.rows();
        // Four bytes per pixel, row after row: a 2x3 image gets 24 bytes. The export below writes
        // straight into this buffer, so it must have its full size first.
        Image out{static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h), std::vector<std::uint8_t>(w * h * 4)};
        image.write(0, 0, w, h, "RGBA", Magick::CharPixel, out.rgba.data());
        return out;
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

// ---- reading ----

struct Property {
    Atom type = None;
    int format = 0;
    std::string bytes;                 // format 8
    std::vector<unsigned long> items;  // format 32, one `long` each as Xlib hands them
};

// Reads a whole property and deletes it (the deletion is what asks an INCR
// owner for its next chunk). None when the property does not exist.
// The most we take from another program's clipboard in one read: names and
// change checks need far less, and the owner decides how much it offers.
constexpr std::size_t kMaxReadBytes = 16u << 20;

std::optional<Property> take_property(Connection& conn, Window w, Atom property) {
    // Offsets and lengths count 4-byte units whatever the property's format, so one step is 4 MiB
    // and the loop makes at most four requests before it reaches kMaxReadBytes.
    constexpr long step = 1L << 20;  // in 32-bit units
    Property out;
    for (long offset = 0; static_cast<std::size_t>(offset) * 4 < kMaxReadBytes; offset += step) {
        Atom type = None;
        int format = 0;
        unsigned long count = 0;
        unsigned long after = 0;
        unsigned char* data = nullptr;
        int status = XGetWindowProperty(conn.dpy(), w, property, offset, step, False, AnyPropertyType, &type, &format,
                                        &count, &after, &data);
        // Xlib allocates the returned data, so XFree must release it on every way out of the loop
        // body; unique_ptr skips the call when the pointer stayed null.
        std::unique_ptr<unsigned char, int (*)(void*)> hold(data, XFree);
        if (status != Success || type == None) return std::nullopt;
        out.type = type;
        out.format = format;
        if (format == 8) {
            out.bytes.append(reinterpret_cast<const char*>(data), count);
        } else if (format == 32) {
            const auto* items = reinterpret_cast<const unsigned long*>(data);
            out.items.insert(out.items.end(), items, items + count);
        }
        // The server reports how many bytes remain past this piece; zero means the end has been
        // read.
        if (after == 0) break;
    }
    // Deleted only after the last piece has been copied. During an INCR transfer the deletion lets
    // the owner overwrite the property, so doing it earlier could mix two chunks.
    XDeleteProperty(conn.dpy(), w, property);
    return out;
}

// Asks the owner for `target` on `w`. Empty when the owner refuses it.
std::expected<std::optional<Property>, std::string> convert(Connection& conn, Window w, Atom target,
                                                            std::chrono::milliseconds timeout, std::string_view what) {
    // There are three results: an error when the owner is silent, stops midway, sends too much or
    // the connection is lost; an empty optional when it refuses the target; otherwise the
    // property. Callers rely on the difference, trying another target after a refusal but giving
    // up after an error.
    const Atoms& a = conn.atoms();
    auto failure = [&](std::string_view cause) {
        // A lost connection overrides the given cause, because it also makes the waits fail and
        // would otherwise be reported as a silent owner.
        return std::unexpected(fmt::format("{}: {}", what, conn.lost() ? lost_connection : cause));
    };
    // The owner writes its answer into the transfer property on our window and then sends
    // SelectionNotify, which names that property, or None for a refusal.
    XConvertSelection(conn.dpy(), a.clipboard, target, a.transfer, w, CurrentTime);
    XEvent ev;
    auto is_answer = [&](const XEvent& e) {
        return e.type == SelectionNotify && e.xselection.requestor == w && e.xselection.selection == a.clipboard;
    };
    if (!wait_for_event(conn, ev, is_answer, Clock::now() + timeout))
        return failure(fmt::format("the clipboard owner did not answer within {} ms", timeout.count()));
    // Notices of the owner writing the answer came before it; stale ones
    // would be taken for INCR chunks.
    auto is_transfer_change = [&](const XEvent& e) {
        return e.type == PropertyNotify && e.xproperty.window == w && e.xproperty.atom == a.transfer;
    };
    discard_events(conn, is_transfer_change);
    if (ev.xselection.property == None) return std::optional<Property>{};
    std::optional<Property> first = take_property(conn, w, a.transfer);
    // An ordinary answer is complete at this point. For INCR the property held just an
    // announcement, and take_property has already deleted it, which is the signal for the owner to
    // send the first chunk.
    if (!first || first->type != a.incr) return first;

    Property whole;
    // Our own deletions raise PropertyNotify too, with the state PropertyDelete; only a new value
    // means that a chunk is ready.
    auto is_chunk = [&](const XEvent& e) { return is_transfer_change(e) && e.xproperty.state == PropertyNewValue; };
    for (;;) {
        // The timeout starts afresh for each chunk, so it limits how long the owner may stall, not
        // how long the whole transfer takes.
        if (!wait_for_event(conn, ev, is_chunk, Clock::now() + timeout))
            return failure("the clipboard owner stopped in the middle of a transfer");
        std::optional<Property> chunk = take_property(conn, w, a.transfer);
        // A notice can outlive its property when the value was already taken; go back to waiting
        // instead of treating this as the end.
        if (!chunk) continue;
        whole.type = chunk->type;
        whole.format = chunk->format;
        // A zero-length chunk is how INCR marks the end. It has been deleted like the others,
        // which completes the exchange for the owner.
        if (chunk->bytes.empty()) return whole;
        whole.bytes += chunk->bytes;
        // Checked as the data grows, because the size announced by INCR is merely a lower bound
        // and an owner could keep sending.
        if (whole.bytes.size() > kMaxReadBytes)
            return failure(fmt::format("the clipboard holds more than {} bytes", kMaxReadBytes));
    }
}

// Goes by the type the owner put on the property, not by the target that was requested, since the
// two may differ.
std::string text_of(const Property& p) {
    if (p.type == XA_STRING) return latin1_to_utf8(p.bytes);
    return valid_utf8(p.bytes);
}

// Made anew for each read, so readers never touch the owner thread's connection. The window
// disappears when the connection closes.
struct Reader {
    std::unique_ptr<Connection> conn;
    Window window = None;
    bool has_owner = false;
};

std::expected<Reader, std::string> open_reader() {
    auto name = display_name();
    if (!name) return std::unexpected(name.error());
    auto conn = Connection::open(*name);
    if (!conn) return std::unexpected(conn.error());
    Reader r{std::move(*conn), None, false};
    r.window = r.conn->make_window();
    r.has_owner = XGetSelectionOwner(r.conn->dpy(), r.conn->atoms().clipboard) != None;
    return r;
}

// ---- the owner ----

struct Payload {
    // Shared as const once built: the owner and any running transfer can hold the same bytes
    // without copying or locking them.
    enum class Kind { Text, Png };
    Kind kind;
    std::string bytes;  // UTF-8 text or a PNG file
};

// connection_lost is kept apart from the message so that publish can tell a failure worth one
// retry from a final one.
struct Outcome {
    std::expected<void, std::string> result;
    bool connection_lost = false;
};

// Held by shared_ptr because the caller may time out and leave while the owner thread still has
// the request. The promise must be fulfilled exactly once, either by take_ownership or when run
// shuts down.
struct Request {
    std::shared_ptr<const Payload> payload;
    std::string what;
    std::promise<Outcome> done;
};

// One INCR transfer to one reader.
struct Transfer {
    // The pair of requestor and property identifies a transfer, since one window may receive
    // several at once. offset is the first byte not yet sent, and deadline moves forward with each
    // chunk.
    Window requestor;
    Atom property;
    Atom type;
    std::shared_ptr<const std::string> data;
    std::size_t offset;
    Clock::time_point deadline;
};

// Owns CLIPBOARD on its own connection and thread, answering readers until
// another program takes the selection.
class Owner {
public:
    // The connection is set up on the caller's thread, so failures can be returned directly. Once
    // the thread starts, that connection belongs to it alone. The Owner stays at a fixed heap
    // address because the thread holds a raw pointer to it.
    static std::expected<std::unique_ptr<Owner>, std::string> start(const std::string& name) {
        auto conn = Connection::open(name);
        if (!conn) return std::unexpected(conn.error());
        int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (wake < 0)
            return std::unexpected(
                fmt::format("clipboard unavailable: {}", std::error_code(errno, std::system_category()).message()));
        std::unique_ptr<Owner> owner(new Owner(std::move(*conn), name, wake));
        owner->thread_ = std::thread([o = owner.get()] { o->run(); });
        return owner;
    }

    Owner(const Owner&) = delete;
    Owner& operator=(const Owner&) = delete;

    // The flag is set before the wake so that the thread finds it when poll returns. Joining also
    // works when run has already ended by itself. Destroying an owner drops its content and any
    // unfinished transfers.
    ~Owner() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake();
        thread_.join();
    }

    const std::string& display() const { return display_; }

    bool running() {
        std::lock_guard lock(mutex_);
        return running_;
    }

    // Runs on the caller's thread and blocks until the owner thread has dealt with the request.
    // The future is taken before queueing, because the promise may be fulfilled the moment the
    // lock is released.
    Outcome publish(std::shared_ptr<const Payload> payload, std::string what) {
        auto request = std::make_shared<Request>();
        request->payload = std::move(payload);
        request->what = std::move(what);
        auto done = request->done.get_future();
        {
            std::lock_guard lock(mutex_);
            // Tested under the same lock as the push. run clears running_ and empties the queue in
            // one locked step, so a request is either refused here or sure to be found there.
            if (!running_) return Outcome{std::unexpected(fmt::format("{}: {}", request->what, lost_connection)), true};
            requests_.push_back(request);
        }
        wake();
        // Waits one second longer than the owner waits for the server, so its more precise error
        // normally arrives first. After a timeout here the request is not withdrawn and may still
        // take effect later.
        if (done.wait_for(server_timeout + std::chrono::seconds(1)) != std::future_status::ready)
            return Outcome{std::unexpected(fmt::format("{}: the X server did not answer in time", request->what)),
                           false};
        return done.get();
    }

private:
    Owner(std::unique_ptr<Connection> conn, std::string display, int wake_fd)
        : conn_(std::move(conn)), display_(std::move(display)), wake_fd_(wake_fd) {
        window_ = conn_->make_window();
        // Chunks stay well inside one plain request; anything larger goes by INCR.
        long max_request = XMaxRequestSize(conn_->dpy()) * 4;
        // XMaxRequestSize counts 4-byte units: 65535 units are 262140 bytes, which leaves chunks
        // of 261884 after the margin. The lower bound keeps the chunk size positive for very small
        // limits.
        chunk_ = static_cast<std::size_t>(std::max(max_request - 256, 4096L));
        XFlush(conn_->dpy());
    }

    void wake() {
        std::uint64_t one = 1;
        // Adds one to the eventfd counter. Several wakes before the thread looks merge into one,
        // which is enough because run takes the whole queue at once.
        [[maybe_unused]] auto n = ::write(wake_fd_.get(), &one, sizeof one);
    }

    void run() {
        Display* dpy = conn_->dpy();
        for (;;) {
            // Xlib may already have read events from the socket into its own queue, where poll
            // cannot see them. The queue must be drained before sleeping, or a reader's request
            // could sit unanswered until something else arrives.
            while (!conn_->lost() && XPending(dpy) > 0) {
                XEvent ev;
                XNextEvent(dpy, &ev);
                handle(ev);
            }
            if (conn_->lost()) break;
            std::deque<std::shared_ptr<Request>> batch;
            {
                std::lock_guard lock(mutex_);
                if (stopping_) break;
                // Takes the queue in one move so that the lock is not held during the server round
                // trips in take_ownership.
                batch.swap(requests_);
            }
            if (!batch.empty()) {
                for (auto& request : batch)
                    take_ownership(*request);
                // Those round trips can pull unrelated events into Xlib's queue, so go back and
                // drain it rather than fall through to poll.
                continue;
            }
            drop_idle_transfers();
            // -1 sleeps without limit; with transfers running, the sleep ends at the earliest
            // deadline.
            int timeout = -1;
            if (!transfers_.empty()) {
                auto first =
                    std::min_element(transfers_.begin(), transfers_.end(), [](const Transfer& x, const Transfer& y) {
                        return x.deadline < y.deadline;
                    })->deadline;
                auto left = std::chrono::ceil<std::chrono::milliseconds>(first - Clock::now());
                // Rounded up plus one, so the deadline has passed on waking: 1500.2 ms left gives
                // a wait of 1502 ms. A deadline already behind us counts as 0 and gives 1 ms.
                timeout = static_cast<int>(std::max<long long>(left.count(), 0)) + 1;
            }
            pollfd fds[2] = {{conn_->fd(), POLLIN, 0}, {wake_fd_.get(), POLLIN, 0}};
            if (::poll(fds, 2, timeout) < 0 && errno != EINTR) break;
            // Reading resets the counter to zero; left alone it would keep the descriptor readable
            // and turn the loop into a busy one.
            if (fds[1].revents & POLLIN) {
                std::uint64_t count;
                [[maybe_unused]] auto n = ::read(wake_fd_.get(), &count, sizeof count);
            }
        }

        // Read now because conn_ is destroyed below, and the answers to leftover requests need it.
        const bool lost = conn_->lost();
        std::deque<std::shared_ptr<Request>> left;
        {
            std::lock_guard lock(mutex_);
            running_ = false;
            left.swap(requests_);
        }
        for (auto& request : left)
            request->done.set_value(
                Outcome{std::unexpected(fmt::format("{}: {}", request->what, lost_connection)), lost});
        transfers_.clear();
        content_.reset();
        conn_.reset();  // closed on the thread that used it
    }

    // Losing the selection drops content_ so that new requests are refused, but INCR transfers
    // already under way hold their own reference to the bytes and run to completion.
    void handle(const XEvent& ev) {
        const Atoms& a = conn_->atoms();
        switch (ev.type) {
            case SelectionRequest:
                answer(ev.xselectionrequest);
                break;
            case SelectionClear:
                // A clear can be stale when we took the selection back meanwhile.
                if (ev.xselectionclear.selection == a.clipboard && content_ &&
                    XGetSelectionOwner(conn_->dpy(), a.clipboard) != window_)
                    content_.reset();
                break;
            case PropertyNotify:
                // A deletion by the reader asks for the next chunk; the notices for values we
                // write ourselves carry the other state and are ignored.
                if (ev.xproperty.state == PropertyDelete) continue_transfer(ev.xproperty);
                break;
            default:
                break;
        }
    }

    // Readers' requests that arrive during these round trips stay queued, since wait_for_event
    // takes nothing but the stamp notice. They are answered by run after content_ and owned_since_
    // have both been set. On failure the earlier content is left as it was.
    void take_ownership(Request& request) {
        Display* dpy = conn_->dpy();
        const Atoms& a = conn_->atoms();
        auto fail = [&](std::string_view cause) {
            const bool lost = conn_->lost();
            request.done.set_value(
                Outcome{std::unexpected(fmt::format("{}: {}", request.what, lost ? lost_connection : cause)), lost});
        };
        // ICCCM wants a real timestamp: a zero-length append yields one.
        static const unsigned char nothing = 0;
        XChangeProperty(dpy, window_, a.stamp, XA_STRING, 8, PropModeAppend, &nothing, 0);
        XEvent ev;
        auto is_stamp = [&](const XEvent& e) {
            return e.type == PropertyNotify && e.xproperty.window == window_ && e.xproperty.atom == a.stamp;
        };
        if (!wait_for_event(*conn_, ev, is_stamp, Clock::now() + server_timeout))
            return fail("the X server did not answer in time");
        const Time now = ev.xproperty.time;
        XSetSelectionOwner(dpy, a.clipboard, window_, now);
        // XSetSelectionOwner returns no result, and the server ignores it when the timestamp is
        // older than the current owner's, so asking who owns the selection is the only way to
        // know.
        if (XGetSelectionOwner(dpy, a.clipboard) != window_) return fail("another program holds the clipboard");
        content_ = request.payload;
        owned_since_ = now;
        request.done.set_value(Outcome{{}, false});
    }

    // Every request gets a SelectionNotify, even when it is refused, because the requestor would
    // otherwise wait until it times out. property stays None unless serve has written something.
    void answer(const XSelectionRequestEvent& req) {
        const Atoms& a = conn_->atoms();
        XEvent reply{};
        reply.xselection.type = SelectionNotify;
        reply.xselection.display = req.display;
        reply.xselection.requestor = req.requestor;
        reply.xselection.selection = req.selection;
        reply.xselection.target = req.target;
        reply.xselection.time = req.time;
        reply.xselection.property = None;
        // Obsolete requestors name no property: the target doubles as one.
        const Atom property = req.property != None ? req.property : req.target;
        // X times are 32-bit milliseconds that wrap around.
        const bool after_we_took_it =
            req.time == CurrentTime || static_cast<std::int32_t>(static_cast<std::uint32_t>(req.time) -
                                                                 static_cast<std::uint32_t>(owned_since_)) >= 0;
        // The signed difference survives the wrap: owned at 0xFFFFFF00 and asked at 0x00000010
        // gives 272, so the request is accepted, while one dated before we took over comes out
        // negative. serve is tested last because it writes to the requestor's window.
        if (req.selection == a.clipboard && content_ && after_we_took_it && serve(req.requestor, req.target, property))
            reply.xselection.property = property;
        // Sent after the property was written, since the reader fetches it as soon as it is
        // notified. With no event mask the event goes to the client that created the window.
        XSendEvent(conn_->dpy(), req.requestor, False, NoEventMask, &reply);
        XFlush(conn_->dpy());
    }

    bool serve(Window requestor, Atom target, Atom property) {
        Display* dpy = conn_->dpy();
        const Atoms& a = conn_->atoms();
        const bool text = content_->kind == Payload::Kind::Text;
        if (target == a.targets) {
            // Format 32 data is passed to Xlib as an array of long, even where long has 64 bits;
            // an array of 32-bit integers would be misread. The targets listed here must match
            // those handled below.
            std::vector<long> list{static_cast<long>(a.targets), static_cast<long>(a.timestamp)};
            if (text) {
                for (Atom t : {a.utf8_string, a.text_plain_utf8, Atom{XA_STRING}, a.text})
                    list.push_back(static_cast<long>(t));
            } else {
                list.push_back(static_cast<long>(a.image_png));
            }
            XChangeProperty(dpy, requestor, property, XA_ATOM, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(list.data()), static_cast<int>(list.size()));
            return true;
        }
        if (target == a.timestamp) {
            long stamp = static_cast<long>(owned_since_);
            XChangeProperty(dpy, requestor, property, XA_INTEGER, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(&stamp), 1);
            return true;
        }
        // Points at the bytes but shares ownership of the whole payload, so a long transfer keeps
        // its data alive after content_ is replaced or cleared.
        std::shared_ptr<const std::string> bytes(content_, &content_->bytes);
        if (text) {
            // TEXT leaves the encoding to the owner, so the reply is labelled UTF8_STRING to tell
            // the reader which one was chosen.
            if (target == a.utf8_string || target == a.text) {
                send(requestor, property, a.utf8_string, std::move(bytes));
                return true;
            }
            if (target == a.text_plain_utf8) {
                send(requestor, property, a.text_plain_utf8, std::move(bytes));
                return true;
            }
            if (target == XA_STRING) {
                // Converted into a separate string that the transfer itself keeps alive, because
                // the payload holds only the UTF-8 form.
                send(requestor, property, XA_STRING, std::make_shared<const std::string>(utf8_to_latin1(*bytes)));
                return true;
            }
        } else if (target == a.image_png) {
            send(requestor, property, a.image_png, std::move(bytes));
            return true;
        }
        return false;
    }

    // Small data goes out in one write. Larger data is only announced here, and continue_transfer
    // does the sending. The requestor's property events are selected before the announcement, so
    // its first deletion cannot be missed.
    void send(Window requestor, Atom property, Atom type, std::shared_ptr<const std::string> data) {
        Display* dpy = conn_->dpy();
        if (data->size() <= chunk_) {
            XChangeProperty(dpy, requestor, property, type, 8, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(data->data()), static_cast<int>(data->size()));
            return;
        }
        // INCR: announce a lower bound of the size, then one chunk each time
        // the reader deletes the property.
        XSelectInput(dpy, requestor, PropertyChangeMask);
        long size = static_cast<long>(std::min<std::size_t>(data->size(), 0x7fffffff));
        XChangeProperty(dpy, requestor, property, conn_->atoms().incr, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&size), 1);
        // A reader that asks again with the same property restarts the transfer. Keeping the old
        // entry would let continue_transfer find it first and send the wrong data.
        std::erase_if(transfers_,
                      [&](const Transfer& t) { return t.requestor == requestor && t.property == property; });
        transfers_.push_back(
            Transfer{requestor, property, type, std::move(data), 0, Clock::now() + transfer_idle_limit});
    }

    // With chunks of 261884 bytes, 600000 bytes go out as 261884, 261884 and 76232, one per
    // deletion. The deletion after that finds nothing left and sends the empty chunk that ends the
    // transfer.
    void continue_transfer(const XPropertyEvent& ev) {
        auto it = std::find_if(transfers_.begin(), transfers_.end(),
                               [&](const Transfer& t) { return t.requestor == ev.window && t.property == ev.atom; });
        // Deletions that belong to no running transfer end here, for instance one that comes after
        // the transfer was dropped as idle.
        if (it == transfers_.end()) return;
        const std::size_t n = std::min(it->data->size() - it->offset, chunk_);
        XChangeProperty(conn_->dpy(), it->requestor, it->property, it->type, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(it->data->data() + it->offset), static_cast<int>(n));
        it->offset += n;
        it->deadline = Clock::now() + transfer_idle_limit;
        if (n == 0) {  // the empty closing chunk went out
            // Copied first because erase invalidates the iterator, and the erase must come before
            // the check, which looks at the transfers that remain.
            Window requestor = it->requestor;
            transfers_.erase(it);
            stop_watching_if_idle(requestor);
        }
        XFlush(conn_->dpy());
    }

    // The windows are collected first and examined after the removal, because
    // stop_watching_if_idle has to see the final list.
    void drop_idle_transfers() {
        const auto now = Clock::now();
        std::vector<Window> dropped;
        std::erase_if(transfers_, [&](const Transfer& t) {
            if (t.deadline > now) return false;
            dropped.push_back(t.requestor);
            return true;
        });
        for (Window w : dropped)
            stop_watching_if_idle(w);
        if (!dropped.empty()) XFlush(conn_->dpy());
    }

    // The event mask belongs to the window, not to a transfer, so it stays while another transfer
    // to the same window still needs deletion notices.
    void stop_watching_if_idle(Window requestor) {
        bool busy = std::any_of(transfers_.begin(), transfers_.end(),
                                [&](const Transfer& t) { return t.requestor == requestor; });
        if (!busy) XSelectInput(conn_->dpy(), requestor, NoEventMask);
    }

    std::unique_ptr<Connection> conn_;
    // Never changes after construction, so display() reads it without the lock.
    std::string display_;
    base::UniqueFd wake_fd_;
    Window window_ = None;
    std::size_t chunk_ = 0;
    std::thread thread_;

    // Only the owner thread touches these.
    std::shared_ptr<const Payload> content_;
    Time owned_since_ = CurrentTime;
    std::vector<Transfer> transfers_;

    // Guards the three members below, the ones that callers and the owner thread both change or
    // read.
    std::mutex mutex_;
    std::deque<std::shared_ptr<Request>> requests_;
    bool stopping_ = false;
    bool running_ = true;
};

// Held for a whole publish, including the wait for the owner, so concurrent setters take turns and
// nobody uses an owner that is being replaced.
std::mutex owner_mutex;
// Never destroyed: copied data must stay pasteable for the life of the process.
Owner* owner_instance = nullptr;

// Hands a payload to the owner of the current display, starting it first if
// needed. `make` builds the payload only once a display is reachable.
template <class Make>
std::expected<void, std::string> publish(std::string_view what, Make make) {
    auto name = display_name();
    if (!name) return std::unexpected(name.error());
    std::lock_guard lock(owner_mutex);
    std::shared_ptr<const Payload> payload;
    // Makes at most two attempts; the second happens only after the first reported a lost
    // connection.
    for (int attempt = 0;; ++attempt) {
        if (owner_instance == nullptr || !owner_instance->running() || owner_instance->display() != *name) {
            // Started before the old owner is deleted, so a display that cannot be reached does
            // not cost the content still being served elsewhere.
            auto started = Owner::start(*name);
            if (!started) {
                // A live owner of another display keeps serving what it holds.
                if (owner_instance != nullptr && !owner_instance->running()) {
                    delete owner_instance;
                    owner_instance = nullptr;
                }
                return std::unexpected(started.error());
            }
            // Joins the old owner's thread and closes its connection; deleting a null pointer on
            // first use does nothing.
            delete owner_instance;
            owner_instance = started->release();
        }
        // Kept across the retry. make must not run again after succeeding: the one from set_text
        // moves its string away, and set_image would encode the pixels twice.
        if (!payload) {
            auto made = make();
            if (!made) return std::unexpected(made.error());
            payload = std::move(*made);
        }
        Outcome outcome = owner_instance->publish(payload, std::string(what));
        // The server may have gone away under a long-lived connection; one
        // fresh connection tells whether it is really gone.
        if (outcome.connection_lost && attempt == 0) continue;
        return outcome.result;
    }
}

}  // namespace

// The text is repaired to valid UTF-8 before it is stored, so serve can label the bytes as UTF-8
// without checking them.
std::expected<void, std::string> set_text(std::string text) {
    return publish("clipboard set_text failed", [&]() -> std::expected<std::shared_ptr<const Payload>, std::string> {
        return std::make_shared<const Payload>(Payload{Payload::Kind::Text, valid_utf8(std::move(text))});
    });
}

std::expected<void, std::string> set_image(std::uint32_t width, std::uint32_t height,
                                           std::span<const std::uint8_t> rgba) {
    constexpr std::string_view what = "clipboard set_image failed";
    // Computed in 64 bits: 32768 x 32768 x 4 is 4294967296, which would wrap to 0 in 32 bits and
    // match an empty span.
    const std::uint64_t expected = std::uint64_t{width} * height * 4;
    if (width == 0 || height == 0) return std::unexpected(fmt::format("{}: the image has no pixels", what));
    if (rgba.size() != expected)
        return std::unexpected(
            fmt::format("{}: {}x{} RGBA pixels need {} bytes, got {}", what, width, height, expected, rgba.size()));
    // Captures by reference, pixels included, which works because publish calls it before
    // returning. The caller's buffer is not needed after that.
    return publish(what, [&]() -> std::expected<std::shared_ptr<const Payload>, std::string> {
        auto png = encode_png(width, height, rgba);
        if (!png) return std::unexpected(fmt::format("{}: {}", what, png.error()));
        return std::make_shared<const Payload>(Payload{Payload::Kind::Png, std::move(*png)});
    });
}

// Asks for UTF-8 first and falls back to Latin-1 only when the owner refuses it. Each try has the
// full timeout, so the call can take longer than the value passed in.
std::expected<std::string, std::string> get_text(std::chrono::milliseconds timeout) {
    constexpr std::string_view what = "clipboard get_text failed";
    auto reader = open_reader();
    if (!reader) return std::unexpected(reader.error());
    if (!reader->has_owner) return std::unexpected(fmt::format("{}: the clipboard is empty", what));
    for (Atom target : {reader->conn->atoms().utf8_string, Atom{XA_STRING}}) {
        auto got = convert(*reader->conn, reader->window, target, timeout, what);
        if (!got) return std::unexpected(got.error());
        if (*got) return text_of(**got);
    }
    return std::unexpected(fmt::format("{}: the clipboard holds no text", what));
}

// Asks for the PNG directly without first fetching the list of targets; a refusal is what tells
// that there is no image.
std::expected<Image, std::string> get_image(std::chrono::milliseconds timeout) {
    constexpr std::string_view what = "clipboard get_image failed";
    auto reader = open_reader();
    if (!reader) return std::unexpected(reader.error());
    if (!reader->has_owner) return std::unexpected(fmt::format("{}: the clipboard is empty", what));
    auto got = convert(*reader->conn, reader->window, reader->conn->atoms().image_png, timeout, what);
    if (!got) return std::unexpected(got.error());
    if (!*got) return std::unexpected(fmt::format("{}: the clipboard holds no image", what));
    auto image = decode_png((*got)->bytes);
    if (!image) return std::unexpected(fmt::format("{}: {}", what, image.error()));
    return std::move(*image);
}

// Unlike get_text and get_image, an empty clipboard or a missing kind of data is not an error
// here: the matching part of the result is left unset. Silence from the owner or a lost connection
// still fails the whole read.
std::expected<Contents, std::string> read_contents(std::chrono::milliseconds timeout) {
    constexpr std::string_view what = "clipboard read failed";
    auto reader = open_reader();
    if (!reader) return std::unexpected(reader.error());
    Contents out;
    if (!reader->has_owner) return out;
    Connection& conn = *reader->conn;
    const Atoms& a = conn.atoms();

    auto targets = convert(conn, reader->window, a.targets, timeout, what);
    if (!targets) return std::unexpected(targets.error());
    std::vector<Atom> offered;
    // Atom lists come in format 32. A refused or differently formatted answer leaves the list
    // empty and leads to the guess below.
    if (*targets && (*targets)->format == 32) offered.assign((*targets)->items.begin(), (*targets)->items.end());
    auto offers = [&](Atom t) { return std::find(offered.begin(), offered.end(), t) != offered.end(); };

    std::vector<Atom> text_targets;
    if (offered.empty()) {
        // An owner that lists nothing may still convert.
        text_targets = {a.utf8_string, XA_STRING};
    } else {
        // Takes the first offered target in order of preference, with Latin-1 last because it
        // holds the fewest characters.
        for (Atom t : {a.utf8_string, a.text_plain_utf8, Atom{XA_STRING}})
            if (offers(t)) {
                text_targets.push_back(t);
                break;
            }
    }
    for (Atom t : text_targets) {
        auto got = convert(conn, reader->window, t, timeout, what);
        if (!got) return std::unexpected(got.error());
        if (*got) {
            out.text = text_of(**got);
            break;
        }
    }
    // With no list from the owner this is false, so an image is requested only when it was
    // explicitly offered.
    if (offers(a.image_png)) {
        auto got = convert(conn, reader->window, a.image_png, timeout, what);
        if (!got) return std::unexpected(got.error());
        // An undecodable image has no pixels to report.
        if (*got)
            if (auto image = decode_png((*got)->bytes)) out.image = std::move(*image);
    }
    return out;
}

}  // namespace quarrin::engine::clipboard
