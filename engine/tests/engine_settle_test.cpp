// When the started engine takes a file its watcher saw written: files
// renamed into place that prove they are whole at once; files written in
// place, cut ones and files written in slices or out of order only when
// they are done; files a writer held as soon as it closes them; and files
// whose time stamps lie like any other.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include "base/log.hpp"
#include "engine/tests/engine_test_util.hpp"
#include "engine/tests/open_holder.hpp"
#include "engine/tests/whole_samples.hpp"

namespace quarrin::engine {
namespace {

using namespace testing;
using namespace quarrin::test::samples;
using namespace std::chrono;

// Writes the bytes and closes the file, as any writer does at the end.
void write_closed(const fs::path& p, std::string_view bytes, int flags = O_TRUNC) {
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | flags, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
}

// What the engine logs at warn level and above.
class WarnCapture {
public:
    WarnCapture() : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64)) {
        sink_->set_formatter(std::make_unique<spdlog::pattern_formatter>("%v", spdlog::pattern_time_type::utc, ""));
        sink_->set_level(spdlog::level::warn);
        quarrin::log::target("engine").sinks().push_back(sink_);
    }
    ~WarnCapture() {
        auto& sinks = quarrin::log::target("engine").sinks();
        sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
    }
    std::vector<std::string> lines() { return sink_->last_formatted(); }

private:
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
};

// Declared after the runtime, so it goes first: lets the engine's settle
// watch end before the runtime stops. A watch stopped half-way would keep
// the engine, and its folder watch, alive past the test.
struct LetTheWatchEnd {
    Engine& engine;
    ~LetTheWatchEnd() {
        const auto deadline = steady_clock::now() + seconds(30);
        while (EngineTestAccess::waiting_count(engine) != 0 && steady_clock::now() < deadline)
            std::this_thread::sleep_for(milliseconds(20));
        std::this_thread::sleep_for(milliseconds(500));
    }
};

using SettleWatch = EngineFixture;

// Writes the bytes under a temporary name (ignored by the default
// patterns) and renames the file into place, as browsers, rsync and GLib
// save.
void write_renamed(const fs::path& p, std::string_view bytes) {
    const fs::path part = fs::path(p.native() + ".tmp");
    write_closed(part, bytes);
    fs::rename(part, p);
}

// Puts the pieces of `bytes` into `p` in the given order, each by its own
// open, write and close, `gap` apart, as a peer-to-peer client does.
void write_pieces(const fs::path& p, std::string_view bytes, const std::vector<std::size_t>& order, std::size_t pieces,
                  milliseconds gap) {
    const std::size_t piece = (bytes.size() + pieces - 1) / pieces;
    for (const std::size_t k : order) {
        const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        const std::size_t at = k * piece, len = std::min(piece, bytes.size() - at);
        ASSERT_EQ(::pwrite(fd, bytes.data() + at, len, static_cast<off_t>(at)), static_cast<ssize_t>(len));
        ::close(fd);
        std::this_thread::sleep_for(gap);
    }
}

// With a quiet period far longer than the test, only a file renamed into
// place that proves it is whole can be taken. Cut prefixes, unmarked
// formats, a file filled only in part (its last piece and its first into
// zeros) and whole files written in place (whose writer may come back)
// stay.
TEST_F(SettleWatch, FilesRenamedIntoPlaceThatProveTheyAreWholeAreTakenAtOnce) {
    EngineTestAccess::set_rules(*engine, {make_rule("all", {in.string()}, {move_to(out)})});
    EngineTestAccess::set_quiet_period(*engine, minutes(10));
    Runtime rt;
    LetTheWatchEnd watch_ends{*engine};
    rt.start(engine);

    const std::vector<std::pair<std::string, std::string>> whole = {
        {"shot.png", sample_png()},  {"report.pdf", sample_pdf(false)}, {"scan.pdf", sample_pdf(true)},
        {"letter.docx", big_docx()}, {"big.zip", sample_zip64()},       {"saved.pdf", big_pdf(true, 1)},
        {"photo.png", big_png()},
    };
    for (const auto& [name, bytes] : whole)
        write_renamed(in / name, bytes);
    std::vector<std::string> kept;
    for (const auto& [name, bytes] : whole) {
        // A PDF is complete at its "%%EOF"; the line end after it may follow.
        const std::size_t end = name.ends_with(".pdf") ? bytes.rfind("%%EOF") + 5 : bytes.size();
        for (const std::size_t cut : {std::size_t{8}, end / 3, end / 2, end - 12, end - 1}) {
            const std::string cut_name = "cut" + std::to_string(cut) + "-" + name;
            write_renamed(in / cut_name, bytes.substr(0, cut));
            kept.push_back(cut_name);
        }
        // Written where it lies: proven whole, but its writer may open it
        // again.
        write_closed(in / ("here-" + name), bytes);
        kept.push_back("here-" + name);
        // Its last piece and its first in a zero-filled file: its ends and
        // its first headers look right.
        std::string partial(bytes.size(), '\0');
        const std::size_t piece = (bytes.size() + 12) / 13;
        partial.replace(0, piece, bytes.substr(0, piece));
        partial.replace(12 * piece, bytes.size() - 12 * piece, bytes.substr(12 * piece));
        write_renamed(in / ("partial-" + name), partial);
        kept.push_back("partial-" + name);
    }
    write_renamed(in / "photo.jpg", jpeg_like());
    write_renamed(in / "notes.txt", "all written");
    kept.insert(kept.end(), {"photo.jpg", "notes.txt"});

    ASSERT_TRUE(log.wait_acted(whole.size()));
    std::this_thread::sleep_for(seconds(1));  // time enough for a wrong take
    EXPECT_EQ(log.acted().size(), whole.size());
    for (const auto& [name, bytes] : whole)
        EXPECT_EQ(quarrin::test::read_file(out / name), bytes) << name;
    for (const auto& name : kept)
        EXPECT_TRUE(fs::exists(in / name)) << name;
    // Files removed while they wait are let go.
    for (const auto& name : kept)
        fs::remove(in / name);
    const auto deadline = steady_clock::now() + seconds(30);
    while (EngineTestAccess::waiting_count(*engine) != 0 && steady_clock::now() < deadline)
        std::this_thread::sleep_for(milliseconds(20));
    EXPECT_EQ(EngineTestAccess::waiting_count(*engine), 0u);
}

// Writers that work on a file where it lies and close it between steps:
// one saving again (an update appended to a PDF, an entry added to an
// archive as `zip -g` does) and one filling it out of order, last piece
// first, into a zero-filled file. Each file is taken once, whole, after
// its writer is done: never split, never moved half-filled.
TEST_F(SettleWatch, FilesWrittenInPlaceInStepsAreTakenOnceWhole) {
    EngineTestAccess::set_rules(*engine, {make_rule("all", {in.string()}, {move_to(out)})});
    EngineTestAccess::set_quiet_period(*engine, milliseconds(1000));
    Runtime rt;
    LetTheWatchEnd watch_ends{*engine};
    rt.start(engine);

    const std::string pdf_once = big_pdf(false), pdf_twice = big_pdf(false, 1);
    const std::string zip_two =
        quarrin::test::make_zip({quarrin::test::ZipEntry{"a.txt", "first", 8, std::nullopt, 0},
                                 quarrin::test::ZipEntry{"b.txt", std::string(3000, 'b'), 8, std::nullopt, 0}});
    const std::string zip_three =
        quarrin::test::make_zip({quarrin::test::ZipEntry{"a.txt", "first", 8, std::nullopt, 0},
                                 quarrin::test::ZipEntry{"b.txt", std::string(3000, 'b'), 8, std::nullopt, 0},
                                 quarrin::test::ZipEntry{"c.txt", "added later", 8, std::nullopt, 0}});
    const std::size_t zip_dir = zip_two.find(std::string("PK\x01\x02", 4));
    ASSERT_EQ(zip_three.substr(0, zip_dir), zip_two.substr(0, zip_dir));
    const std::string png = big_png(), docx = big_docx(), pdf_stream = big_pdf(true);
    auto zero_filled = [&](const fs::path& p, std::size_t size) { write_closed(p, std::string(size, '\0')); };
    std::vector<std::size_t> last_first{12};
    for (std::size_t k = 0; k < 12; ++k)
        last_first.push_back(k);

    std::thread pdf_writer([&] {
        write_closed(in / "report.pdf", pdf_once);
        std::this_thread::sleep_for(milliseconds(300));
        write_closed(in / "report.pdf", pdf_twice.substr(pdf_once.size()), O_APPEND);
    });
    std::thread zip_writer([&] {
        write_closed(in / "bundle.zip", zip_two);
        std::this_thread::sleep_for(milliseconds(300));
        // The new entry over the old directory, then the new directory.
        const int fd = ::open((in / "bundle.zip").c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::pwrite(fd, zip_three.data() + zip_dir, zip_three.size() - zip_dir, static_cast<off_t>(zip_dir)),
                  static_cast<ssize_t>(zip_three.size() - zip_dir));
        ::close(fd);
    });
    std::vector<std::thread> piece_writers;
    const std::pair<const char*, const std::string*> filled[] = {
        {"shot.png", &png}, {"letter.docx", &docx}, {"scan.pdf", &pdf_stream}};
    for (const auto& [name, bytes] : filled) {
        piece_writers.emplace_back([&, file = in / name, data = bytes] {
            zero_filled(file, data->size());
            write_pieces(file, *data, last_first, 13, milliseconds(100));
        });
    }
    pdf_writer.join();
    zip_writer.join();
    for (auto& t : piece_writers)
        t.join();

    const std::vector<std::pair<std::string, const std::string*>> finished = {
        {"report.pdf", &pdf_twice}, {"bundle.zip", &zip_three}, {"shot.png", &png},
        {"letter.docx", &docx},     {"scan.pdf", &pdf_stream},
    };
    ASSERT_TRUE(log.wait_acted(finished.size()));
    std::this_thread::sleep_for(seconds(1));  // time enough for a second take
    EXPECT_EQ(log.acted().size(), finished.size());
    for (const auto& [name, bytes] : finished)
        EXPECT_EQ(quarrin::test::read_file(out / name), *bytes) << name;
    EXPECT_TRUE(fs::is_empty(in));
    EXPECT_EQ(std::distance(fs::directory_iterator(out), fs::directory_iterator()),
              static_cast<std::ptrdiff_t>(finished.size()));
}

// A writer that closes the file between slices, pausing once briefly and
// then longer than the quiet period: the file waits for the longer period
// of sliced files and is taken once, whole, whatever its format.
TEST_F(SettleWatch, AFileWrittenInSlicesIsNotSplitByALaterPause) {
    EngineTestAccess::set_rules(*engine, {make_rule("all", {in.string()}, {move_to(out)})});
    EngineTestAccess::set_quiet_period(*engine, milliseconds(1000));
    Runtime rt;
    LetTheWatchEnd watch_ends{*engine};
    rt.start(engine);

    const std::string text(3000, 'l');
    const std::string png = sample_png();
    const std::size_t third = png.size() / 3;
    write_closed(in / "x.log", text.substr(0, 1000), O_APPEND);
    write_closed(in / "y.png", png.substr(0, third), O_APPEND);
    std::this_thread::sleep_for(milliseconds(300));
    write_closed(in / "x.log", text.substr(1000, 1000), O_APPEND);
    write_closed(in / "y.png", png.substr(third, third), O_APPEND);
    std::this_thread::sleep_for(milliseconds(2500));  // longer than the quiet period
    write_closed(in / "x.log", text.substr(2000), O_APPEND);
    write_closed(in / "y.png", png.substr(2 * third), O_APPEND);

    ASSERT_TRUE(log.wait_acted(2));
    EXPECT_EQ(quarrin::test::read_file(out / "x.log"), text);
    EXPECT_EQ(quarrin::test::read_file(out / "y.png"), png);
    EXPECT_TRUE(fs::is_empty(in));
    EXPECT_EQ(log.acted().size(), 2u);
}

// A file held open is looked at rarely while its writer idles; its close
// brings the look forward at once. With the looks of files a writer holds set an
// hour apart, only the close can let it go within the test.
TEST_F(SettleWatch, AWritersCloseBringsTheLookForward) {
    EngineTestAccess::set_rules(*engine, {make_rule("all", {in.string()}, {move_to(out)})});
    EngineTestAccess::set_quiet_period(*engine, milliseconds(200));
    EngineTestAccess::set_writer_poll(*engine, hours(1), hours(1));
    Runtime rt;
    LetTheWatchEnd watch_ends{*engine};
    rt.start(engine);
    write_closed(in / "held.bin", "first part");
    quarrin::test::OpenHolder writer(in / "held.bin", O_WRONLY | O_APPEND);
    ASSERT_TRUE(writer.ok());
    std::this_thread::sleep_for(milliseconds(1500));  // looked at: a writer holds it
    EXPECT_TRUE(log.acted().empty());
    EXPECT_EQ(EngineTestAccess::waiting_count(*engine), 1u);
    writer.release();
    ASSERT_TRUE(log.wait_acted(1));
    EXPECT_TRUE(fs::exists(out / "held.bin"));
}

// A modification time in the future, on the file or on a download beside
// it, holds nothing: the change time stands for it.
TEST_F(SettleWatch, AFutureTimeStampHoldsNothing) {
    EngineTestAccess::set_rules(*engine, {make_rule("exe", {in.string()}, {move_to(out)}, name_ends_with(".exe"))});
    EngineTestAccess::set_quiet_period(*engine, milliseconds(200));
    EngineTestAccess::set_sibling_stale(*engine, milliseconds(600));
    Runtime rt;
    LetTheWatchEnd watch_ends{*engine};
    rt.start(engine);
    const timespec future[2] = {{4'102'444'800, 0}, {4'102'444'800, 0}};  // 2100-01-01
    write_file(in / "later.exe.part", "");
    ASSERT_EQ(::utimensat(AT_FDCWD, (in / "later.exe.part").c_str(), future, 0), 0);
    write_file(in / "future.exe", "MZ");
    write_file(in / "later.exe", "MZ");
    ASSERT_EQ(::utimensat(AT_FDCWD, (in / "future.exe").c_str(), future, 0), 0);
    ASSERT_TRUE(log.wait_acted(2));
    EXPECT_TRUE(fs::exists(out / "future.exe"));
    EXPECT_TRUE(fs::exists(out / "later.exe"));
}

// A file held past the give-up bound is still not taken while it is being
// written, and the user is told once, by name.
TEST_F(SettleWatch, AFileHeldPastTheBoundIsNamedOnce) {
    EngineTestAccess::set_rules(*engine, {make_rule("all", {in.string()}, {move_to(out)})});
    EngineTestAccess::set_quiet_period(*engine, milliseconds(200));
    EngineTestAccess::set_give_up(*engine, milliseconds(800));
    EngineTestAccess::set_writer_poll(*engine, milliseconds(100), milliseconds(100));
    WarnCapture warnings;
    Runtime rt;
    LetTheWatchEnd watch_ends{*engine};
    rt.start(engine);
    write_file(in / "kept.bin", "data");
    quarrin::test::OpenHolder writer(in / "kept.bin", O_WRONLY | O_APPEND);
    ASSERT_TRUE(writer.ok());
    std::this_thread::sleep_for(milliseconds(2500));
    EXPECT_TRUE(log.acted().empty());
    const auto lines = warnings.lines();
    const auto naming = std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
        return l.find((in / "kept.bin").string()) != std::string::npos;
    });
    EXPECT_EQ(naming, 1) << ::testing::PrintToString(lines);
    writer.release();
    ASSERT_TRUE(log.wait_acted(1));
}

}  // namespace
}  // namespace quarrin::engine
