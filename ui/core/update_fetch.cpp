/*
 * Downloads a document into memory or a package into a file descriptor, blocking the calling
 * thread. Both entry points build a Session, let open() follow redirects up to a final answer, and
 * let read_body() pass the body on in chunks while it checks the size. What differs is the sink
 * that receives the chunks and the treatment of a 204 answer. A Cancel handed in by the caller
 * reaches the send and the reads, so another thread can break off either.
 */
#include "ui/core/update_fetch.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include <libsoup/soup.h>

#include "base/files.hpp"
#include "base/os_error.hpp"

namespace quarrin::ui::update {

namespace {

struct GObjectDeleter {
    void operator()(gpointer p) const {
        if (p) g_object_unref(p);
    }
};
// Takes over one reference that the caller owns and drops it at the end; a borrowed pointer must
// not be put in here.
template <class T>
using Ref = std::unique_ptr<T, GObjectDeleter>;

// One session per fetch, on the calling thread with a main context of its
// own, so fetches on worker threads share nothing.
class Session {
public:
    // The context is pushed before the session is created, because a libsoup session ties itself
    // to the context that is the thread's default at that moment.
    explicit Session(const FetchLimits& limits) : context_(g_main_context_new()) {
        g_main_context_push_thread_default(context_);
        // The timeout applies to a single blocked socket operation, not to the whole transfer, so
        // a slow download that keeps moving is not cut off.
        session_.reset(soup_session_new_with_options(
            "timeout", limits.io_timeout_secs, "idle-timeout", limits.io_timeout_secs, "user-agent",
            limits.user_agent.empty() ? nullptr : limits.user_agent.c_str(), nullptr));
        if (!limits.only_trusted_ca.empty()) {
            // An unreadable file trusts nothing rather than the system's list.
            GTlsDatabase* db = g_tls_file_database_new(limits.only_trusted_ca.c_str(), nullptr);
            if (!db) db = g_tls_file_database_new("/dev/null", nullptr);
            soup_session_set_tls_database(session_.get(), db);
            // The session holds its own reference to the database, so ours is released here.
            if (db) g_object_unref(db);
        }
    }
    // The session goes first, while its context still exists and is the thread's default; left to
    // the member's own destruction it would outlive the context. Push and pop must happen on the
    // same thread, so a Session has to end where it was made.
    ~Session() {
        session_.reset();
        g_main_context_pop_thread_default(context_);
        g_main_context_unref(context_);
    }
    SoupSession* get() const { return session_.get(); }

private:
    GMainContext* context_;
    Ref<SoupSession> session_;
};

// Takes ownership of the error and frees it, so the caller's pointer must not be used afterwards.
// Null gives a general text.
std::string error_text(GError* err) {
    std::string s = err ? err->message : "unknown error";
    g_clear_error(&err);
    return s;
}

// Keeps the message beside the body stream because announced_length reads its headers later. Both
// fetch functions declare it after the Session, so it is released first.
struct Response {
    Ref<SoupMessage> message;
    Ref<GInputStream> body;
    guint status = 0;
    std::string url;  // after redirects
};

// Succeeds with status 200 or 204 and nothing else. The body is still unread then, and url is the
// address that finally answered.
std::expected<Response, std::string> open(Session& session, const std::string& url, const FetchLimits& limits,
                                          GCancellable* cancellable) {
    std::string current = url;
    for (int hop = 0;; ++hop) {
        if (auto ok = allowed_address(current, limits.plain); !ok) return std::unexpected(ok.error());
        Ref<SoupMessage> msg(soup_message_new("GET", current.c_str()));
        if (!msg) return std::unexpected("not a valid address: " + current);
        // Redirects are followed here, so each target is checked first.
        soup_message_add_flags(msg.get(), SOUP_MESSAGE_NO_REDIRECT);
        GError* err = nullptr;
        // Returns once the headers have arrived; the body is read from the stream afterwards.
        Ref<GInputStream> in(soup_session_send(session.get(), msg.get(), cancellable, &err));
        if (!in) return std::unexpected("could not fetch " + current + ": " + error_text(err));
        const guint status = soup_message_get_status(msg.get());
        if (status == 301 || status == 302 || status == 303 || status == 307 || status == 308) {
            const char* location =
                soup_message_headers_get_one(soup_message_get_response_headers(msg.get()), "Location");
            g_input_stream_close(in.get(), nullptr, nullptr);
            if (!location) return std::unexpected(current + " redirects without a location");
            // hop counts the redirects already followed: with max_redirects 10, hops 0 to 9 may
            // redirect and the eleventh redirect fails. With 0 the first one does.
            if (hop >= limits.max_redirects) return std::unexpected("too many redirects fetching " + url);
            GError* rerr = nullptr;
            // Location may be relative, so it is resolved against the address that sent it, not
            // the one first asked for. The result is checked at the top of the loop before
            // anything is sent to it.
            char* next = g_uri_resolve_relative(current.c_str(), location, G_URI_FLAGS_NONE, &rerr);
            if (!next) return std::unexpected(current + " redirects to an invalid address: " + error_text(rerr));
            current = next;
            g_free(next);
            continue;
        }
        Response r;
        r.status = status;
        r.url = current;
        r.message = std::move(msg);
        r.body = std::move(in);
        if (status != 200 && status != 204) {
            const char* reason = soup_message_get_reason_phrase(r.message.get());
            g_input_stream_close(r.body.get(), nullptr, nullptr);
            return std::unexpected(current + " answered " + std::to_string(status) +
                                   (reason && *reason ? std::string(" ") + reason : std::string()));
        }
        return r;
    }
}

// Nothing when the body's end is marked in another way, such as chunked encoding. An announced
// length of 0 is a real value and differs from that.
std::optional<std::uint64_t> announced_length(const Response& r) {
    SoupMessageHeaders* h = soup_message_get_response_headers(r.message.get());
    if (soup_message_headers_get_encoding(h) != SOUP_ENCODING_CONTENT_LENGTH) return std::nullopt;
    return static_cast<std::uint64_t>(soup_message_headers_get_content_length(h));
}

// Reads the body, handing each chunk to `sink`.
std::expected<std::uint64_t, std::string> read_body(
    Response& r, const FetchLimits& limits, GCancellable* cancellable,
    const std::function<std::expected<void, std::string>(const char*, std::size_t)>& sink) {
    // An announced length over the limit fails before any of the body is read. A max_bytes of 0
    // means no limit.
    const auto length = announced_length(r);
    if (length && limits.max_bytes && *length > limits.max_bytes)
        return std::unexpected(r.url + " is too large (" + std::to_string(*length) + " bytes)");
    std::vector<char> buf(64 * 1024);
    std::uint64_t received = 0;
    for (;;) {
        GError* err = nullptr;
        gssize n = g_input_stream_read(r.body.get(), buf.data(), buf.size(), cancellable, &err);
        if (n < 0) return std::unexpected("download of " + r.url + " failed: " + error_text(err));
        if (n == 0) break;
        received += static_cast<std::uint64_t>(n);
        // Also covers bodies without an announced length. The check precedes the sink: with a
        // limit of 100000 and 65536 bytes passed on, a chunk of 40000 is refused and never reaches
        // it.
        if (limits.max_bytes && received > limits.max_bytes) return std::unexpected(r.url + " is too large");
        if (length && received > *length) return std::unexpected("download of " + r.url + " is longer than announced");
        if (auto ok = sink(buf.data(), static_cast<std::size_t>(n)); !ok) return std::unexpected(ok.error());
    }
    g_input_stream_close(r.body.get(), nullptr, nullptr);
    // A stream can end without an error and still be short: 900 of 1000 announced bytes fails
    // here. The sink already has those 900, so the caller must discard them on failure.
    if (length && received != *length)
        return std::unexpected("download of " + r.url + " ended early: " + std::to_string(received) + " of " +
                               std::to_string(*length) + " bytes");
    return received;
}

}  // namespace

// Owns one reference to the GCancellable, held as void* so that the header needs no GLib. Fetches
// borrow the pointer, so this object must outlive them.
Cancel::Cancel() : handle_(g_cancellable_new()) {}

bool Cancel::cancelled() const {
    return g_cancellable_is_cancelled(static_cast<GCancellable*>(handle_));
}
Cancel::~Cancel() {
    g_object_unref(handle_);
}
// May be called from another thread. The state stays set, so later fetches with the same object
// fail as well until reset().
void Cancel::cancel() {
    g_cancellable_cancel(static_cast<GCancellable*>(handle_));
}
// For use between fetches; GLib does not allow a reset while an operation is still using the
// object.
void Cancel::reset() {
    g_cancellable_reset(static_cast<GCancellable*>(handle_));
}

// Has three outcomes: an error, nothing for a 204, or the text. A 200 with an empty body gives an
// empty string, which is not the same as nothing.
std::expected<std::optional<std::string>, std::string> fetch_text(const std::string& url, const FetchLimits& limits,
                                                                  const Cancel* cancel) {
    Session session(limits);
    auto* cancellable = cancel ? static_cast<GCancellable*>(cancel->native()) : nullptr;
    auto r = open(session, url, limits, cancellable);
    if (!r) return std::unexpected(r.error());
    if (r->status == 204) return std::optional<std::string>{};
    std::string text;
    auto got =
        read_body(*r, limits, cancellable, [&](const char* p, std::size_t n) -> std::expected<void, std::string> {
            text.append(p, n);
            return {};
        });
    if (!got) return std::unexpected(got.error());
    return std::optional<std::string>(std::move(text));
}

// Returns the number of bytes written. The descriptor is neither rewound, truncated nor closed
// here, so after a failure it may hold part of the package.
std::expected<std::uint64_t, std::string> fetch_to_fd(const std::string& url, int fd, const FetchLimits& limits,
                                                      const FetchProgress& progress, const Cancel* cancel) {
    Session session(limits);
    auto* cancellable = cancel ? static_cast<GCancellable*>(cancel->native()) : nullptr;
    auto r = open(session, url, limits, cancellable);
    if (!r) return std::unexpected(r.error());
    // A 204 is an ordinary answer for fetch_text, but a package must have a body, so here it is a
    // failure.
    if (r->status != 200) return std::unexpected(r->url + " has no content");
    // Called once, before the first chunk, with nothing when the length is unknown. Both callbacks
    // run on the fetching thread.
    if (progress.started) progress.started(announced_length(*r));
    return read_body(*r, limits, cancellable, [&](const char* p, std::size_t n) -> std::expected<void, std::string> {
        // A nonzero result is the system's error number and ends the download. Progress is
        // reported after the write, so it counts stored bytes.
        if (int err = base::write_all(fd, std::string_view(p, n)))
            return std::unexpected(std::string("could not store the update package: ") + base::os_error_message(err));
        if (progress.chunk) progress.chunk(n);
        return {};
    });
}

}  // namespace quarrin::ui::update
