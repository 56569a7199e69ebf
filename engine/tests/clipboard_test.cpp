// The clipboard against a real X server (a private Xvfb) and a real other
// program (xclip).
#include "engine/desktop/clipboard.hpp"

#include <Magick++.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "engine/tests/xvfb_support.hpp"

// Xlib last: its macros (None, Status, Bool) clash with other headers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace {

namespace clipboard = quarrin::engine::clipboard;
namespace qt = quarrin::test;
using qt::DisplayVariable;
using qt::Xvfb;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Guards against hanging forever on a broken peer; never a speed check.
constexpr auto guard = 30s;

// Shows the failure message instead of the object's bytes.
template <class T>
testing::AssertionResult succeeded(const std::expected<T, std::string>& result) {
    if (result) return testing::AssertionSuccess();
    return testing::AssertionFailure() << result.error();
}

// The text read, or the failure message marked as such.
std::string text_or_error(const std::expected<std::string, std::string>& result) {
    return result ? *result : "failed: " + result.error();
}

clipboard::Image noise_image(std::uint32_t width, std::uint32_t height) {
    // The size is widened to size_t before multiplying, so the product is not computed in 32 bits.
    // A 700 by 700 image takes 700 * 700 * 4 = 1,960,000 bytes.
    clipboard::Image image{width, height, std::vector<std::uint8_t>(std::size_t{width} * height * 4)};
    // The fixed seed gives the same pixels on each run, so a failure can be reproduced. The
    // unsigned arithmetic wraps at 32 bits by definition, and the byte comes from bits 16 to 23
    // because the low bits of such a generator repeat quickly.
    std::uint32_t state = 12345;
    for (auto& byte : image.rgba) {
        state = state * 1103515245u + 12345u;
        byte = static_cast<std::uint8_t>(state >> 16);
    }
    // Fully transparent pixels keep their colour only if the encoder is careful:
    // keep every pixel at least faintly visible.
    for (std::size_t i = 3; i < image.rgba.size(); i += 4)
        if (image.rgba[i] == 0) image.rgba[i] = 1;
    return image;
}

// Decodes with ImageMagick directly instead of through the clipboard calls, so a test can compare
// the bytes another program received with the pixels that were set. Data that is no readable image
// makes read() throw, which fails the test.
clipboard::Image decode_png(const std::string& png) {
    Magick::InitializeMagick(nullptr);
    Magick::Blob blob(png.data(), png.size());
    Magick::Image image;
    image.read(blob);
    clipboard::Image out{static_cast<std::uint32_t>(image.columns()), static_cast<std::uint32_t>(image.rows()), {}};
    // write() fills a raw pointer and cannot grow the vector, so the buffer must already hold four
    // one-byte channels per pixel.
    out.rgba.resize(std::size_t{out.width} * out.height * 4);
    image.write(0, 0, out.width, out.height, "RGBA", Magick::CharPixel, out.rgba.data());
    return out;
}

// Text of `size` bytes with multi-byte characters and varying lines, so a
// dropped or repeated chunk cannot go unnoticed.
std::string large_text(std::size_t size) {
    std::string text;
    // The loop adds whole lines until the size is reached, so the result can run over by part of
    // one line but never cuts a character. A line is 22 bytes plus the digits of its number, well
    // inside the spare 64.
    text.reserve(size + 64);
    for (int line = 0; text.size() < size; ++line)
        text += "line " + std::to_string(line) + " — grüße ✓\n";
    return text;
}

// The tests of this suite share one X server, started once, while each test opens its own
// connection for looking at the clipboard from outside the library.
class ClipboardX11 : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Xlib wants this call before its others when several threads use it. The library's owner
        // thread holds a connection of its own while the tests make Xlib calls here.
        XInitThreads();
        // Returning early leaves both pointers null. SetUp then skips each test if the program is
        // missing, and fails it if the program exists but did not start.
        if (!qt::program_exists("Xvfb")) return;
        server_ = Xvfb::start().release();
        if (server_) display_ = new DisplayVariable(server_->display());
    }

    static void TearDownTestSuite() {
        // Reverse order of creation: the variable naming the display goes before the server it
        // names. Both deletes do nothing when the suite never started a server.
        delete display_;
        display_ = nullptr;
        delete server_;  // kills and reaps it; the owner thread must survive that
        server_ = nullptr;
    }

    void SetUp() override {
        QUARRIN_SKIP_WITHOUT("Xvfb");
        ASSERT_NE(server_, nullptr) << "Xvfb did not start";
        dpy_ = XOpenDisplay(server_->display().c_str());
        ASSERT_NE(dpy_, nullptr);
        clipboard_atom_ = XInternAtom(dpy_, "CLIPBOARD", False);
    }

    void TearDown() override {
        // Null when SetUp skipped or failed before connecting, or when a test has closed the
        // connection itself.
        if (dpy_) XCloseDisplay(dpy_);
    }

    // Asks the server each time, so it sees a change of owner made by any client. The result is
    // None when nobody owns the clipboard.
    Window owner() { return XGetSelectionOwner(dpy_, clipboard_atom_); }

    // Copies with xclip and waits until xclip really owns the clipboard: its
    // parent exits before the background child has flushed its request. The
    // clipboard is emptied first, so that an earlier xclip leaving cannot
    // pass for the new one taking over (a new client may get the window id
    // of one that has gone).
    void copy_with_xclip(const std::string& data, const std::string& target = "") {
        XSetSelectionOwner(dpy_, clipboard_atom_, None, CurrentTime);
        XSync(dpy_, False);
        // Read after the clipboard was emptied, so this is normally None and any window that takes
        // over counts as a change.
        Window before = owner();
        ASSERT_TRUE(qt::xclip_copy(data, target));
        const auto deadline = Clock::now() + guard;
        while (owner() == before && Clock::now() < deadline)
            std::this_thread::sleep_for(5ms);
        // The loop ends on a new owner or on the deadline, and this tells the two apart. A fatal
        // failure here leaves only this helper; the calling test carries on.
        ASSERT_NE(owner(), before) << "xclip never took the clipboard";
    }

    std::string paste_with_xclip(const std::string& target = "") { return qt::xclip_paste(target); }

    // The type of the owner's first answer to a UTF8_STRING request: INCR
    // when it sends the data in chunks.
    std::string first_answer_type() {
        // Never mapped: the window exists only to receive the answer and to hold the property it
        // arrives in.
        Window w = XCreateSimpleWindow(dpy_, DefaultRootWindow(dpy_), 0, 0, 1, 1, 0, 0, 0);
        Atom property = XInternAtom(dpy_, "PROBE", False);
        XConvertSelection(dpy_, clipboard_atom_, XInternAtom(dpy_, "UTF8_STRING", False), property, w, CurrentTime);
        XFlush(dpy_);
        std::string type_name;
        const auto deadline = Clock::now() + guard;
        while (Clock::now() < deadline) {
            // Xlib may already have read events into its own queue, where poll on the socket would
            // not see them, so the queue is checked first. The 100 ms limit on poll lets the loop
            // look at its deadline.
            if (XPending(dpy_) == 0) {
                pollfd p{ConnectionNumber(dpy_), POLLIN, 0};
                ::poll(&p, 1, 100);
                continue;
            }
            XEvent ev;
            XNextEvent(dpy_, &ev);
            // A refusal arrives with the property None and is passed over like an unrelated event,
            // so a refused request ends at the deadline with an empty string.
            if (ev.type != SelectionNotify || ev.xselection.property == None) continue;
            Atom type = None;
            int format = 0;
            unsigned long count = 0, after = 0;
            unsigned char* data = nullptr;
            // Only the type matters, so a single 32-bit unit is read. The property is not deleted:
            // under INCR, deleting it is the reader's signal to send the first chunk, so the
            // transfer stays at its start.
            XGetWindowProperty(dpy_, w, property, 0, 1, False, AnyPropertyType, &type, &format, &count, &after, &data);
            if (data) XFree(data);
            if (type != None) {
                char* name = XGetAtomName(dpy_, type);
                type_name = name;
                XFree(name);
            }
            break;
        }
        XDestroyWindow(dpy_, w);  // abandons the transfer half-way
        XSync(dpy_, False);
        return type_name;
    }

    inline static Xvfb* server_ = nullptr;
    inline static DisplayVariable* display_ = nullptr;
    Display* dpy_ = nullptr;
    Atom clipboard_atom_ = None;
};

TEST_F(ClipboardX11, CopiedTextStaysPasteableInEveryTextTarget) {
    // The umlaut and the sharp s exist in Latin-1 but the check mark does not, so the STRING case
    // below covers both conversion and replacement.
    const std::string text = "Grüße ✓ quarrin";
    ASSERT_TRUE(succeeded(clipboard::set_text(text)));

    struct Case {
        std::string target;
        std::string expected;
    };
    // The Latin-1 literal is split after \xDF because a hex escape takes in every hex digit that
    // follows, and the next letter is an e.
    const Case cases[] = {
        {"", text},  // xclip's default request
        {"UTF8_STRING", text},
        {"text/plain;charset=utf-8", text},
        {"TEXT", text},
        {"STRING",
         "Gr\xFC\xDF"
         "e ? quarrin"},  // Latin-1; the check mark does not fit
    };
    for (const auto& c : cases)
        EXPECT_EQ(paste_with_xclip(c.target), c.expected) << c.target;

    const std::string targets = paste_with_xclip("TARGETS");
    for (const char* t : {"TARGETS", "UTF8_STRING", "STRING", "TEXT", "text/plain;charset=utf-8"})
        EXPECT_NE(targets.find(t), std::string::npos) << t;
    EXPECT_EQ(targets.find("image/png"), std::string::npos);

    auto contents = clipboard::read_contents();
    ASSERT_TRUE(contents.has_value()) << contents.error();
    // The extra parentheses keep the macro from taking the comma inside the braces as an argument
    // separator.
    EXPECT_EQ(*contents, (clipboard::Contents{text, std::nullopt}));
}

TEST_F(ClipboardX11, LargeTextGoesInChunks) {
    const std::string text = large_text(3 * 1024 * 1024);
    ASSERT_TRUE(succeeded(clipboard::set_text(text)));
    EXPECT_EQ(first_answer_type(), "INCR");
    // After an abandoned transfer, complete ones from two different readers.
    EXPECT_EQ(paste_with_xclip(), text);
    auto read = clipboard::get_text();
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(*read, text);
}

TEST_F(ClipboardX11, ImageIsServedAsPng) {
    // Random pixels make a PNG well above one request, so it goes by INCR too.
    const clipboard::Image image = noise_image(700, 700);
    ASSERT_TRUE(succeeded(clipboard::set_image(image.width, image.height, image.rgba)));

    const std::string png = paste_with_xclip("image/png");
    ASSERT_GE(png.size(), 8u);
    EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1A\n", 8));
    EXPECT_GT(png.size(), 1024u * 1024u);
    EXPECT_EQ(decode_png(png), image);

    const std::string targets = paste_with_xclip("TARGETS");
    EXPECT_NE(targets.find("image/png"), std::string::npos);
    // Copying an image offers no text next to it, which is why get_text fails below and the
    // contents carry only the image.
    EXPECT_EQ(targets.find("UTF8_STRING"), std::string::npos);

    auto read = clipboard::get_image();
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(*read, image);
    auto contents = clipboard::read_contents();
    ASSERT_TRUE(contents.has_value()) << contents.error();
    EXPECT_EQ(*contents, (clipboard::Contents{std::nullopt, image}));
    EXPECT_EQ(clipboard::get_text().error(), "clipboard get_text failed: the clipboard holds no text");
}

TEST_F(ClipboardX11, SmallOpaqueImageRoundTrips) {
    // Red, green, blue and one mixed pixel, all different, so swapped channels, rows or columns
    // would show.
    const clipboard::Image image{2, 2, {255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 10, 20, 30, 255}};
    ASSERT_TRUE(succeeded(clipboard::set_image(image.width, image.height, image.rgba)));
    EXPECT_EQ(decode_png(paste_with_xclip("image/png")), image);
    auto read = clipboard::get_image();
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(*read, image);
}

TEST_F(ClipboardX11, BadImageArgumentsAreRefused) {
    // Twelve bytes are three RGBA pixels, one short of the four that 2x2 needs.
    const std::vector<std::uint8_t> pixels(12);
    EXPECT_EQ(clipboard::set_image(2, 2, pixels).error(),
              "clipboard set_image failed: 2x2 RGBA pixels need 16 bytes, got 12");
    // Zero width needs 0 * 3 * 4 = 0 bytes, which the empty pixel list matches, so a check of the
    // length alone would let this through.
    EXPECT_EQ(clipboard::set_image(0, 3, {}).error(), "clipboard set_image failed: the image has no pixels");
}

TEST_F(ClipboardX11, ReadsWhatAnotherProgramCopied) {
    struct Case {
        std::string name;
        std::string copied;
        std::string target;  // xclip's; empty for its default, UTF8_STRING
        std::string expected;
    };
    const std::string big = large_text(3 * 1024 * 1024);
    // Latin-1 \xE9 has to arrive as the two-byte UTF-8 é, and the stray \xFF as U+FFFD, whose
    // bytes are EF BF BD. The literals are split so that the letter b is not read as part of the
    // escape.
    const Case cases[] = {
        {"utf8", "hello wörld", "", "hello wörld"},
        {"latin1 only", "caf\xE9", "STRING", "café"},
        {"invalid utf8",
         "a\xFF"
         "b",
         "",
         "a\xEF\xBF\xBD"
         "b"},
        {"chunked", big, "", big},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        copy_with_xclip(c.copied, c.target);
        auto text = clipboard::get_text();
        ASSERT_TRUE(text.has_value()) << text.error();
        EXPECT_EQ(*text, c.expected);
        auto contents = clipboard::read_contents();
        ASSERT_TRUE(contents.has_value()) << contents.error();
        EXPECT_EQ(contents->text, c.expected);
        EXPECT_FALSE(contents->image.has_value());
    }
}

TEST_F(ClipboardX11, AnotherProgramsHugeClipboardIsNotTakenWhole) {
    // Whatever another program offers, a read stops at a size of its own.
    copy_with_xclip(large_text(20 * 1024 * 1024));
    // Too much data is an error, not a shortened text that a caller could mistake for the whole.
    auto text = clipboard::get_text();
    ASSERT_FALSE(text.has_value());
    EXPECT_THAT(text.error(), ::testing::HasSubstr("the clipboard holds more than"));
    // The read that was given up must not disturb the next one, neither by leftover chunks nor by
    // a lasting error.
    copy_with_xclip("small again");
    auto next = clipboard::get_text();
    ASSERT_TRUE(next.has_value()) << next.error();
    EXPECT_EQ(*next, "small again");
}

TEST_F(ClipboardX11, TakesTheClipboardBackAfterAnotherProgram) {
    ASSERT_TRUE(succeeded(clipboard::set_text("ours 1")));
    copy_with_xclip("theirs");
    EXPECT_EQ(text_or_error(clipboard::get_text()), "theirs");
    // The library lost the clipboard to xclip and has to claim it again. Pasting with xclip shows
    // that the server really names it as owner, which reading back through the library alone would
    // not prove.
    ASSERT_TRUE(succeeded(clipboard::set_text("ours 2")));
    EXPECT_EQ(paste_with_xclip(), "ours 2");
    EXPECT_EQ(text_or_error(clipboard::get_text()), "ours 2");
}

TEST_F(ClipboardX11, SilentOwnerTimesOutAndNoOwnerIsEmpty) {
    // An owner that never answers.
    Window w = XCreateSimpleWindow(dpy_, DefaultRootWindow(dpy_), 0, 0, 1, 1, 0, 0, 0);
    // The window belongs to this connection, and the test never handles the requests sent to it,
    // so each read below runs into its 150 ms limit.
    XSetSelectionOwner(dpy_, clipboard_atom_, w, CurrentTime);
    XSync(dpy_, False);
    ASSERT_EQ(owner(), w);
    EXPECT_EQ(clipboard::get_text(150ms).error(),
              "clipboard get_text failed: the clipboard owner did not answer within 150 ms");
    EXPECT_EQ(clipboard::read_contents(150ms).error(),
              "clipboard read failed: the clipboard owner did not answer within 150 ms");

    // Its window goes away: nobody owns the clipboard.
    XDestroyWindow(dpy_, w);
    XSync(dpy_, False);
    ASSERT_EQ(owner(), static_cast<Window>(None));
    EXPECT_EQ(clipboard::get_text().error(), "clipboard get_text failed: the clipboard is empty");
    EXPECT_EQ(clipboard::get_image().error(), "clipboard get_image failed: the clipboard is empty");
    // An empty clipboard is an error for the calls that want one kind of data, but here it is a
    // success with neither text nor image.
    auto contents = clipboard::read_contents();
    ASSERT_TRUE(contents.has_value()) << contents.error();
    EXPECT_EQ(*contents, clipboard::Contents{});
}

std::vector<int> open_fds() {
    std::vector<int> fds;
    // The listing includes the descriptor used to read the directory, which is closed again on
    // return. It takes the lowest free number, so two calls with the same other descriptors open
    // give equal lists.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        fds.push_back(std::stoi(entry.path().filename().string()));
    std::sort(fds.begin(), fds.end());
    return fds;
}

TEST_F(ClipboardX11, ConnectionsAreCloseOnExecAndNotLeaked) {
    XCloseDisplay(dpy_);  // leaves only the library's own X connections
    // Keeps TearDown from closing the connection a second time.
    dpy_ = nullptr;
    ASSERT_TRUE(succeeded(clipboard::set_text("fd check")));

    bool saw_socket = false;
    for (int fd : open_fds()) {
        std::error_code ec;
        auto target = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
        // Skips entries that have gone since the listing, such as the one that read the directory,
        // and whatever is not a socket.
        if (ec || target.string().rfind("socket:", 0) != 0) continue;
        saw_socket = true;
        // A failed fcntl returns -1, which has every bit set and would pass the flag test, hence
        // the check for a negative value first.
        int flags = ::fcntl(fd, F_GETFD);
        EXPECT_TRUE(flags >= 0 && (flags & FD_CLOEXEC)) << "fd " << fd << " survives exec";
    }
    EXPECT_TRUE(saw_socket) << "the owner's connection should be open";

    // Taken after the first set_text, so the owner's lasting connection is already counted and
    // only descriptors left over by the calls below make a difference.
    const auto before = open_fds();
    for (int i = 0; i < 5; ++i) {
        EXPECT_TRUE(succeeded(clipboard::get_text()));
        EXPECT_TRUE(succeeded(clipboard::read_contents()));
        EXPECT_TRUE(succeeded(clipboard::set_text("again " + std::to_string(i))));
    }
    EXPECT_EQ(open_fds(), before);
}

TEST(ClipboardUnavailable, WithoutADisplayEveryCallFailsClearly) {
    // A display number nobody serves.
    int n = 500;
    // A local X server listens on a socket file named after its display number, so a number
    // without such a file is taken as unserved.
    while (std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(n)))
        ++n;
    const std::string dead = ":" + std::to_string(n);
    struct Case {
        std::optional<std::string> display;
        std::string message;
    };
    const Case cases[] = {
        {std::nullopt, "clipboard unavailable: DISPLAY is not set"},
        {"", "clipboard unavailable: DISPLAY is not set"},
        {dead, "clipboard unavailable: cannot open display \"" + dead + "\""},
    };
    // One complete pixel, valid for 1x1, so set_image fails over the display and not over its
    // arguments.
    const std::vector<std::uint8_t> pixel{1, 2, 3, 4};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        DisplayVariable display(c.display);
        EXPECT_EQ(clipboard::set_text("x").error(), c.message);
        EXPECT_EQ(clipboard::set_image(1, 1, pixel).error(), c.message);
        EXPECT_EQ(clipboard::get_text().error(), c.message);
        EXPECT_EQ(clipboard::get_image().error(), c.message);
        EXPECT_EQ(clipboard::read_contents().error(), c.message);
    }
}

TEST(ClipboardServerLoss, ADeadServerIsReportedNotFatal) {
    QUARRIN_SKIP_WITHOUT("Xvfb");
    // A server of its own, because the test kills it and the suite above shares one.
    auto server = Xvfb::start();
    ASSERT_NE(server, nullptr) << "Xvfb did not start";
    // Copied now, since the server object is gone by the time the name is needed again.
    const std::string name = server->display();
    DisplayVariable display(name);
    ASSERT_TRUE(succeeded(clipboard::set_text("before")));
    EXPECT_EQ(text_or_error(clipboard::get_text()), "before");

    server.reset();  // the owner thread's connection dies under it
    // Another test's server starting meanwhile would take the free number:
    // a lock file naming this live process keeps X servers off it.
    const std::string lock = "/tmp/.X" + name.substr(1) + "-lock";
    // O_EXCL makes creation fail if the lock file already exists, so a server that took the number
    // first keeps its lock and the test is skipped. For display :99 the path is /tmp/.X99-lock.
    const int fd = ::open(lock.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0444);
    if (fd < 0) GTEST_SKIP() << "display " << name << " was taken by another server at once";
    // X lock files hold the process id right-aligned in ten columns and a newline, 11 bytes in
    // all: 1234 is written after six spaces.
    const std::string pid = fmt::format("{:10}\n", ::getpid());
    EXPECT_EQ(::write(fd, pid.data(), pid.size()), static_cast<ssize_t>(pid.size()));
    ::close(fd);
    // Declared only once the lock is ours, so a skipped test never removes another server's file.
    // The destructor removes it however the test ends.
    struct Unlock {
        std::string path;
        ~Unlock() { ::unlink(path.c_str()); }
    } unlock{lock};
    const std::string message = "clipboard unavailable: cannot open display \"" + name + "\"";
    // By default Xlib ends the process when a connection breaks, so getting here at all is part of
    // the test. Both calls must report the lost display, and get_text must not answer with the
    // remembered "before".
    EXPECT_EQ(clipboard::set_text("after").error(), message);
    EXPECT_EQ(clipboard::get_text().error(), message);
}

}  // namespace
