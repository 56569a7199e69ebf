// When the started engine takes a file its watcher saw written: files that
// prove they are whole at once, cut ones and files written in slices only
// when they are done, files a writer held as soon as it closes them, and
// files whose time stamps lie like any other.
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

// With a quiet period far longer than the test, only a file that proves it
// is whole can be taken. Cut prefixes (what a writer that closes between
// slices leaves), unmarked formats and an out-of-order writer's file stay.
TEST_F(SettleWatch, FilesThatProveTheyAreWholeAreTakenAtOnce) {
    EngineTestAccess::set_rules(*engine, {make_rule("all", {in.string()}, {move_to(out)})});
    EngineTestAccess::set_quiet_period(*engine, minutes(10));
    Runtime rt;
    LetTheWatchEnd watch_ends{*engine};
    rt.start(engine);

    const std::vector<std::pair<std::string, std::string>> whole = {
        {"shot.png", sample_png()},    {"report.pdf", sample_pdf(false)}, {"scan.pdf", sample_pdf(true)},
        {"letter.docx", sample_zip()}, {"big.zip", sample_zip64()},
    };
    for (const auto& [name, bytes] : whole)
        write_closed(in / name, bytes);
    std::vector<std::string> kept;
    for (const auto& [name, bytes] : whole) {
        // A PDF is complete at its "%%EOF"; the line end after it may follow.
        const std::size_t end = name.ends_with(".pdf") ? bytes.rfind("%%EOF") + 5 : bytes.size();
        for (const std::size_t cut : {std::size_t{8}, end / 3, end / 2, end - 12, end - 1}) {
            const std::string cut_name = "cut" + std::to_string(cut) + "-" + name;
            write_closed(in / cut_name, bytes.substr(0, cut));
            kept.push_back(cut_name);
        }
    }
    write_closed(in / "photo.jpg", jpeg_like());
    write_closed(in / "notes.txt", "all written");
    kept.insert(kept.end(), {"photo.jpg", "notes.txt"});
    // The last segment first, into a preallocated file: its end looks right.
    {
        const std::string png = [] {
            std::string p = sample_png();
            return p.substr(0, p.size() - 12) + png_chunk("zTXt", std::string(1 << 20, 'z')) + png_chunk("IEND", "");
        }();
        const int fd = ::open((in / "early.png").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::posix_fallocate(fd, 0, static_cast<off_t>(png.size())), 0);
        ASSERT_EQ(::pwrite(fd, png.data() + png.size() - 4096, 4096, static_cast<off_t>(png.size() - 4096)), 4096);
        ::close(fd);
        kept.push_back("early.png");
    }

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

// A writer that closes the file between slices, pausing once briefly and
// then longer than the quiet period: the file waits for the longer period
// of sliced files and is taken once, whole. A sliced PNG is still taken as
// soon as its last slice proves it whole.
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
    // The PNG proved itself whole; the log waited out the longer period.
    EXPECT_EQ(log.acted().front().file, (in / "y.png").string());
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
