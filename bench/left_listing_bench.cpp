// The history listing as the page asks for it (how each undo stands), with
// a run whose undo left a 100,000-file extracted folder because the user
// saved a file in it, beside the same listing of a history without left
// entries, in the same run. For the record: one fresh judgement of that
// folder, as each listing made before its verdict was kept.
//
// Usage: left_listing_bench [files] [listings]   (default 100000 and 50;
// everything lives in /tmp)
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "engine/core/engine.hpp"
#include "engine/state/made.hpp"
#include "engine/state/reversal.hpp"
#include "engine/store/store.hpp"

namespace fs = std::filesystem;
using namespace quarrin;
using Clock = std::chrono::steady_clock;

namespace {

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "left_listing_bench: %s\n", what.c_str());
    std::exit(1);
}

double ms_since(Clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

struct Timing {
    double median = 0, p90 = 0, max = 0;
};

Timing listings(engine::Engine& e, int n) {
    std::vector<double> ms;
    for (int i = 0; i < n; ++i) {
        const auto t0 = Clock::now();
        auto answer = e.handle(protocol::request::GetHistory{100, true});
        ms.push_back(ms_since(t0));
        if (!std::holds_alternative<protocol::response::History>(answer)) die("the listing failed");
    }
    std::sort(ms.begin(), ms.end());
    return {ms[ms.size() / 2], ms[ms.size() * 9 / 10], ms.back()};
}

// 100 ordinary runs (a file filed, its way back a move) and, first, the
// run that unpacked `proj`.
void fill_history(const fs::path& data, const fs::path& root, const protocol::ActionRecord& extract) {
    fs::create_directories(data);
    fs::permissions(data, fs::perms::owner_all);
    auto writer = engine::store::Store::open(data);
    if (!writer) die("the history cannot be opened: " + writer.error().message);
    const auto now = static_cast<std::int64_t>(std::time(nullptr));
    for (int i = 0; i < 100; ++i) {
        protocol::HistoryEntry e;
        e.run_id = i == 0 ? "unpacked" : fmt::format("run-{}", i);
        e.rule_id = "rule";
        e.rule_name = "Tidy";
        e.file = (root / "in" / fmt::format("f{}.txt", i)).string();
        e.at_unix = now - 100 + i;
        if (i == 0) {
            e.records = {extract};
        } else {
            const auto to = root / "out" / fmt::format("f{}.txt", i);
            e.records = {
                protocol::ActionRecord{"Place", e.file, to.string(), protocol::undo::Move{to.string(), e.file}}};
        }
        if (auto r = writer->runs().insert_history(e, 0); !r) die("a run cannot be written: " + r.error().message);
    }
}

}  // namespace

int main(int argc, char** argv) {
    const int files = argc > 1 ? std::atoi(argv[1]) : 100000;
    const int n = argc > 2 ? std::atoi(argv[2]) : 50;
    std::string tmpl = (fs::temp_directory_path() / "quarrin-left-listing-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) die("no temporary folder");
    const fs::path root = tmpl;
    const fs::path proj = root / "Unpacked" / "proj";
    for (int i = 0; i < files; ++i) {
        if (i % 1000 == 0) fs::create_directories(proj / fmt::format("part{:03}", i / 1000));
        std::ofstream(proj / fmt::format("part{:03}", i / 1000) / fmt::format("file{:06}.c", i)) << i;
    }
    fs::create_directories(root / "out");
    for (int i = 1; i < 100; ++i)
        std::ofstream(root / "out" / fmt::format("f{}.txt", i)) << i;
    std::vector<protocol::ActionRecord> records = {protocol::ActionRecord{
        "Extract", (root / "in" / "proj.zip").string(), proj.string(), protocol::undo::Remove{proj.string()}}};
    engine::stamp_made(records, engine::clock_now_ns());

    const auto events = [](protocol::Event) {};
    fill_history(root / "without", root, records[0]);
    fill_history(root / "with", root, records[0]);
    auto without = engine::Engine::with_data_dir(root / "without", events);
    auto with = engine::Engine::with_data_dir(root / "with", events);
    if (!without || !with) die("no engine");

    // The user's notes in the unpacked folder, a moment after the run: the
    // undo leaves the folder.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::ofstream(proj / "notes.txt") << "the user's notes";
    auto t0 = Clock::now();
    const auto undone = (*with)->handle(protocol::request::Undo{"unpacked"});
    const double undo_ms = ms_since(t0);
    if (!std::holds_alternative<protocol::response::Error>(undone)) die("the undo did not leave the folder");

    // The first listing asks for the verdict and waits a moment for it.
    t0 = Clock::now();
    (void)(*with)->handle(protocol::request::GetHistory{100, true});
    const double first_ms = ms_since(t0);
    (*with)->left_verdicts().settle();
    auto row = std::get<protocol::response::History>((*with)->handle(protocol::request::GetHistory{100, true}));
    const bool offered = !row.entries.empty() && !row.entries.back().undo_snags;
    if (offered) die("the left folder is offered for undo");

    (void)listings(**without, 3);
    (void)listings(**with, 3);
    const auto reference = listings(**without, n);
    const auto left = listings(**with, n);

    // Each listing before: the folder judged afresh.
    protocol::HistoryEntry entry;
    entry.run_id = "unpacked";
    entry.records = records;
    const std::vector<protocol::UndoSnag> said = {{"unpacked", proj.string(), "changed", true}};
    t0 = Clock::now();
    const auto fresh = engine::undo_outlook(entry, engine::UndoEnv{root / "with" / "trash"}, said);
    const double fresh_ms = ms_since(t0);

    std::printf("left_listing_bench: a 100-run history listing with how each undo stands, %d listings each\n", n);
    const std::string with_label = fmt::format("with a {}-file folder left", files);
    std::printf("   %-34s median %7.2f ms  p90 %7.2f ms  max %7.2f ms\n", "without left entries", reference.median,
                reference.p90, reference.max);
    std::printf("   %-34s median %7.2f ms  p90 %7.2f ms  max %7.2f ms\n", with_label.c_str(), left.median, left.p90,
                left.max);
    std::printf("   the undo that left it %.0f ms; the first listing after it %.0f ms (asks for the verdict)\n",
                undo_ms, first_ms);
    std::printf("   one fresh judgement of the folder (each listing's cost before) %.0f ms (%s)\n", fresh_ms,
                fresh.snags.empty() ? "offered" : "left");
    const bool met = left.median <= reference.median + 5.0;
    std::printf("   target: a listing with the left folder within 5 ms of one without (median): %s (%+.2f ms)\n",
                met ? "met" : "missed", left.median - reference.median);
    with->reset();
    without->reset();
    fs::remove_all(root);
    return met ? 0 : 1;
}
