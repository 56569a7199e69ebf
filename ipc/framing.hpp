// Newline-delimited JSON over the local socket, shared by server and client.
#pragma once

#include <array>
#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio.hpp>

namespace quarrin::ipc {

// The socket's file name.
inline constexpr std::string_view SOCKET_NAME = "quarrin.daemon.sock";
// The folder below $XDG_RUNTIME_DIR that holds the socket; only the user
// may enter it.
inline constexpr std::string_view SOCKET_FOLDER = "quarrin";
// Without a runtime folder: "quarrin-{uid}" below this shared folder.
inline constexpr std::string_view SHARED_TMP = "/tmp";
// The most bytes gathered for one line while its line feed has not come.
inline constexpr std::size_t MAX_FRAME_BYTES = 8388608;
inline constexpr std::size_t READ_BUFFER_BYTES = 8192;

using Stream = asio::local::stream_protocol::socket;
using Fail = std::string;

// Where the background program listens and every client (its command line,
// the desktop program) connects; the one place that decides it.
// $XDG_RUNTIME_DIR/quarrin/quarrin.daemon.sock when the variable names an
// absolute folder. Otherwise /tmp/quarrin-{uid}/quarrin.daemon.sock, unless
// that place is not free for us (another user, a link or a file got there
// first, or a folder open to others): then a private folder in the user's
// home, which is also kept to once it exists, so that every program finds
// the daemon wherever it started. Always a file in a folder of the user's
// own: a name in the abstract namespace could be taken first by anyone on
// the machine.
std::string socket_address();

// What the choice of address looks at, apart from the running process.
struct SocketPlaces {
    std::optional<std::string> runtime_dir;  // $XDG_RUNTIME_DIR
    std::optional<std::string> home;         // the home folder
    unsigned uid = 0;
    bool operator==(const SocketPlaces&) const = default;
};
// How a folder that may hold the socket is found.
enum class FolderState {
    Absent,
    Ours,   // a real folder of this user's that no one else may enter
    Taken,  // anything else: another user's, a link, a file, open to others
};
using FolderProbe = std::function<FolderState(const std::string& folder)>;
FolderState probe_folder(const std::string& folder);
std::string socket_address_for(const SocketPlaces& places, const FolderProbe& probe);
// Where the background program tries to listen, in order: the address
// above, then the private one when that was the shared place, which another
// user may take between the look and the bind.
std::vector<std::string> socket_addresses_for(const SocketPlaces& places, const FolderProbe& probe);
// The running process's places; the home folder is the account's when HOME
// is unset.
SocketPlaces socket_places();

// The private folder below `home` used when the shared one is taken: short
// enough for a socket address where one fits at all.
std::string private_socket_path(std::string_view home);

// Whether an address is a socket file (it starts with '/') rather than a
// name in the abstract namespace.
bool is_path_address(std::string_view address);

// The endpoint of an address: the socket file's path, or the abstract name.
// Fails when a path does not fit a socket address.
std::expected<asio::local::stream_protocol::endpoint, Fail> endpoint_for(std::string_view address);

// The abstract-namespace endpoint of a socket name.
asio::local::stream_protocol::endpoint endpoint_of(std::string_view name);

// True when every byte is a blank, tab, line feed, form feed or carriage return.
bool is_blank(std::string_view bytes);

// Keeps count of the bytes a reader holds for a line whose line feed has not
// come, so that the server can bound them across all its connections.
class LineAccount {
public:
    virtual ~LineAccount() = default;
    enum class Hold {
        Granted,
        // The room was made, but the connections closed for it have not
        // given their memory back yet: ask again shortly.
        Wait,
        Refused,  // the connection must end
    };
    // Before holding `n` more bytes.
    virtual Hold hold(std::size_t n) = 0;
    // The line is finished or dropped: nothing is held any more.
    virtual void release() = 0;
    // The connection was closed from outside (to make room for others): what
    // it sent last must not be taken for a request.
    virtual bool dropped() const = 0;
};

// A stream's read half behind the read buffer.
class FrameReader {
public:
    explicit FrameReader(Stream& s, LineAccount* account = nullptr) : stream_(s), account_(account) {}
    // One line without its line feed; none at a clean end of stream.
    asio::awaitable<std::expected<std::optional<std::string>, Fail>> read_frame(std::size_t limit = MAX_FRAME_BYTES);

private:
    Stream& stream_;
    LineAccount* account_;
    std::array<char, READ_BUFFER_BYTES> buf_{};
    std::size_t pos_ = 0;
    std::size_t len_ = 0;
    bool eof_ = false;
};

// Writes one message line (the text plus a line feed) in full.
asio::awaitable<std::expected<void, Fail>> write_line(Stream& s, std::string line);

// The user id of the process at the other end of a connected socket.
std::expected<unsigned, Fail> peer_uid(int fd);

// The message of a connection closed to make room for others.
inline constexpr std::string_view DROPPED = "closed to make room for other connections";

}  // namespace quarrin::ipc
