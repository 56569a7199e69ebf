// Folder watching and the ignore rules.
#include <algorithm>
#include <set>
#include <utility>

#include "base/log.hpp"
#include "engine/action/template.hpp"
#include "engine/core/engine.hpp"
#include "engine/facts/readiness.hpp"
#include "engine/fs/path.hpp"
#include "engine/fs/tagstore.hpp"
#include "engine/fs/temp_journal.hpp"
#include "engine/fs/walk.hpp"
#include "engine/state/config.hpp"

namespace quarrin::engine {

using protocol::TriggerKind;

namespace {

// A copy or an extraction in the making (".{name}.quarrin-part-{uuid}"),
// or something inside one: no rule may take what is not whole yet.
bool in_our_temporary(const fs::path& p) {
    for (const auto& part : p) {
        if (action::temp_journal::is_temp_name(part.native())) return true;
    }
    return false;
}

// Every entry below a folder that landed, as created, taken by the one walk
// of a rule's folders (links not entered, an unreadable folder skipped);
// an archive holds no more entries than this.
void add_landed(const fs::path& folder, std::vector<FileEvent>& out) {
    constexpr std::size_t kMaxLanded = 100'000;
    std::size_t n = 0;
    walk::each_entry(folder, WatchMode::Recursive, [&](const walk::Entry& e) {
        if (++n > kMaxLanded) return walk::Next::Stop;
        out.push_back({e.path, TriggerKind::Created});
        return walk::Next::Continue;
    });
}

}  // namespace

bool dropped_at_watch(const fs::path& p, const Guarded<GlobSet, std::shared_mutex>& ignore_set) {
    if (in_our_temporary(p)) return true;
    const std::string name = path::file_name_of(p);
    // A download's partial file says when the file beside it is done.
    for (const char* suffix : readiness::kDownloadSuffixes)
        if (name.ends_with(suffix)) return false;
    // Sidecars are counted where they arrive; the processor decides.
    if (name.ends_with(".tags.json")) return false;
    return ignore_set.read()->matches(name);
}

bool Engine::ignored(const fs::path& p) const {
    if (in_our_temporary(p)) return true;
    const std::string name = path::file_name_of(p);
    if (name.size() >= 10 && name.ends_with(".tags.json")) {
        // Met in a listing (a manual run, a scan): moves in this folder
        // carry sidecars again from now on.
        if (tagstore::sidecar::is_sidecar_name(name)) tagstore::process_census().note(p.parent_path());
        if (tagstore::TagStore::looks_like_sidecar(p)) return true;
    }
    const auto ignore_set = ignore_set_->read();
    return ignore_set->matches(name);
}

// ------------------------------------------------------------- watching

std::vector<FileEvent> map_watch_event(const WatchEvent& ev) {
    switch (ev.kind) {
        case WatchChange::Created:
            return {{ev.path, TriggerKind::Created,
                     ev.origin == WatchOrigin::Moved ? EventNote::MovedIn : EventNote::None}};
        case WatchChange::Modified:
            return {{ev.path, TriggerKind::Modified, ev.wrote ? EventNote::Wrote : EventNote::None}};
        case WatchChange::Closed:
            return {{ev.path, TriggerKind::Modified, EventNote::Closed}};
        case WatchChange::Deleted:
            return {{ev.path, TriggerKind::Deleted}};
        case WatchChange::Renamed:
            // A rename seen with both names: the old name goes, the new one comes.
            if (!ev.from.empty()) {
                std::vector<FileEvent> out{{ev.from, TriggerKind::Deleted},
                                           {ev.path, TriggerKind::Created, EventNote::MovedIn}};
                // An extraction landing from its temporary folder: everything
                // in it is new here, though the watcher saw only the rename.
                if (in_our_temporary(ev.from) && !in_our_temporary(ev.path)) add_landed(ev.path, out);
                return out;
            }
            return {{ev.path, TriggerKind::Renamed, EventNote::MovedIn}};
    }
    return {};
}

namespace {

std::string_view trim_unicode_space(std::string_view s) {
    // ASCII white space plus the common multi-byte spaces (NBSP, U+2000..U+200A,
    // U+2028/9, U+202F, U+205F, U+3000, U+0085).
    auto lead = [](std::string_view t) -> std::size_t {
        if (t.empty()) return 0;
        unsigned char c = static_cast<unsigned char>(t[0]);
        if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
        if (t.starts_with("\xc2\xa0") || t.starts_with("\xc2\x85")) return 2;
        if (t.size() >= 3 && c == 0xe2 && static_cast<unsigned char>(t[1]) == 0x80) {
            unsigned char d = static_cast<unsigned char>(t[2]);
            if ((d >= 0x80 && d <= 0x8a) || d == 0xa8 || d == 0xa9 || d == 0xaf) return 3;
        }
        if (t.starts_with("\xe2\x81\x9f") || t.starts_with("\xe3\x80\x80") || t.starts_with("\xe1\x9a\x80")) return 3;
        return 0;
    };
    while (auto k = lead(s))
        s.remove_prefix(k);
    while (!s.empty()) {
        std::size_t k = 0;
        for (std::size_t len : {1u, 2u, 3u}) {
            if (s.size() >= len && lead(s.substr(s.size() - len)) == len) {
                k = len;
                break;
            }
        }
        if (!k) break;
        s.remove_suffix(k);
    }
    return s;
}

}  // namespace

std::vector<fs::path> watched_folders(const protocol::Rule& rule) {
    std::vector<fs::path> out;
    for (const auto& text : rule.watch.folders) {
        if (trim_unicode_space(text).empty()) continue;
        const fs::path folder(text);
        if (folder.is_absolute()) {
            out.push_back(folder);
            continue;
        }
        // With no home known there is nowhere to anchor it: watched nowhere,
        // rather than in whatever folder the daemon was started in.
        const auto home = config::home_dir();
        if (!home) continue;
        out.push_back(path::lexical_clean(action::anchored_folder(folder, *home)));
    }
    return out;
}

void Engine::reconcile_watch() {
    const auto tx = event_tx_.copy();
    if (!tx || stopped_.load()) return;

    // The callback only queues; the watcher's thread never waits on rules.
    // Folders that go and come back change the count of watched ones.
    WatcherOptions options;
    // A writer's close tells the settle watch it is done, or pausing.
    options.report_closes = true;
    options.on_roots_changed = [weak = weak_from_this()](std::size_t) {
        if (auto self = weak.lock()) {
            self->refresh_watch_count();
            self->emit(protocol::event::StatusChanged{});
        }
    };
    auto created = RecursiveWatcher::create(
        [tx, weak = weak_from_this(), ignore_set = ignore_set_, owed = owed_](WatchEvent ev) {
            if (ev.kind == WatchChange::Renamed && !ev.from.empty()) {
                if (auto self = weak.lock()) self->note_move(ev.from, ev.path);
            }
            // Events of names no rule may act on (a writer's "X.tmp" before
            // its rename, our own temporaries) are dropped here: a burst of
            // them would otherwise take the backlog's places from the files
            // they turn into.
            for (auto& fe : map_watch_event(ev))
                if (!dropped_at_watch(fe.path, *ignore_set)) tx->send(std::move(fe));
            // What is owed is looked at while anything is on its way.
            owed->stir();
        },
        std::move(options));
    if (!created) {
        log::error("engine", "failed to create watcher: {}", created.error().message);
        return;
    }
    auto watcher = std::move(*created);

    std::set<std::pair<fs::path, bool>> pairs;
    const bool home_known = config::home_dir().has_value();
    {
        const auto rule_list = rules_.read();
        for (const auto& r : *rule_list) {
            if (!r.enabled) continue;
            for (auto& f : watched_folders(r))
                pairs.emplace(std::move(f), r.watch.recursive);
            if (home_known) continue;
            // Left out of the pairs above: said, or the rule would seem to
            // watch while nothing ever comes of it.
            for (const auto& text : r.watch.folders) {
                if (trim_unicode_space(text).empty() || fs::path(text).is_absolute()) continue;
                log::warn("engine",
                          "rule '{}' watches {}, a folder below the home folder, but no home folder is "
                          "known: it is not watched",
                          r.name, text);
            }
        }
    }
    // A folder that cannot be watched now stays wanted: it is watched as
    // soon as it exists, and again whenever it goes and comes back.
    for (const auto& [folder, recursive] : pairs) {
        auto r = watcher->watch(folder, watch_mode(recursive), WhenMissing::Wait);
        if (!r) log::warn("engine", "cannot watch {}: {}", path::display(folder), r.error().message);
    }
    // Installed unless the engine stopped meanwhile (stop() sets its flag
    // before it takes the watcher away under the same lock). The old one,
    // or the new one refused, goes outside the lock: joining its thread may
    // take a moment.
    {
        auto installed = watcher_.lock();
        if (!stopped_.load()) std::swap(*installed, watcher);
    }
    watcher.reset();
    // Counted from the installed watcher, after the old one is gone, so a
    // late count of the old one cannot stay behind.
    refresh_watch_count();
    emit(protocol::event::StatusChanged{});
}

void Engine::note_move(const fs::path& from, const fs::path& to) {
    // A few minutes of renames at most, and never more than a storm's worth.
    constexpr std::size_t kMost = 4'096;
    constexpr auto kKept = std::chrono::minutes(10);
    const auto now = std::chrono::system_clock::now();
    auto moves = moves_.lock();
    moves->push_back({from, to, now});
    while (!moves->empty() && (moves->size() > kMost || now - moves->front().at > kKept))
        moves->pop_front();
}

namespace {

// Where p lies after `from` was renamed to `to`; none when not under it.
std::optional<fs::path> moved_with(const fs::path& p, const fs::path& from, const fs::path& to) {
    auto [f, q] = std::mismatch(from.begin(), from.end(), p.begin(), p.end());
    if (f != from.end()) return std::nullopt;
    fs::path moved = to;
    for (; q != p.end(); ++q)
        moved /= *q;
    return moved;
}

}  // namespace

std::optional<std::pair<fs::path, std::chrono::system_clock::time_point>> Engine::follow_moves(
    fs::path p, std::chrono::system_clock::time_point since) const {
    const auto moves = moves_.read();
    // The newest rename that took p away (an older one may have taken
    // another folder of the same name), then every later one on the way.
    std::size_t first = moves->size();
    for (std::size_t i = moves->size(); i-- > 0 && (*moves)[i].at >= since;) {
        if (moved_with(p, (*moves)[i].from, (*moves)[i].to)) {
            first = i;
            break;
        }
    }
    if (first == moves->size()) return std::nullopt;
    std::chrono::system_clock::time_point last{};
    for (std::size_t i = first; i < moves->size(); ++i) {
        if (auto moved = moved_with(p, (*moves)[i].from, (*moves)[i].to)) {
            p = std::move(*moved);
            last = (*moves)[i].at;
        }
    }
    return std::pair{p, last};
}

void Engine::refresh_watch_count() {
    const auto watcher = watcher_.read();
    watchers_active_.store(*watcher ? (*watcher)->active_roots() : 0);
}

void Engine::simulate_watch_overflow() {
    const auto watcher = watcher_.read();
    if (*watcher) (*watcher)->simulate_overflow();
}

}  // namespace quarrin::engine
