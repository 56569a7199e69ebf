/*
 * Turns journal records into bytes and back, and folds them into what is still open. Each record
 * is written as a four-byte length and a body, whose first byte says which kind it is.
 * read_records checks the head of a file, then walks the records one after the other, decodes each
 * for the version the head states and passes it to the callback, up to the first one it cannot
 * take. Folder takes records in file order, since later ones refer to ids begun earlier and
 * replace earlier notes; once all are added, take_pending and unclean_session tell what was left
 * unsettled and since when files are owed.
 */
#include "engine/fs/op_journal_codec.hpp"

#include <algorithm>
#include <cstring>
#include <string>
#include <type_traits>
#include <utility>

namespace quarrin::engine::action::op_journal {

namespace {

// The length is given because the last byte is a NUL: built from the literal alone, the view would
// stop before it and hold 7 bytes.
constexpr std::string_view kMagic{"QRNOPJ\n\0", 8};
constexpr std::size_t kHeadBytes = kMagic.size() + 4;

// The kinds of record as they are written; never renumbered.
enum Kind : std::uint8_t {
    // Zero stays unused: Reader::u8 gives 0 when nothing is left, so an empty body matches no kind
    // and is refused.
    kRunBegun = 1,
    kUndoBegun = 2,
    kStepBegun = 3,
    kStepEnded = 4,
    kActionDone = 5,
    kRowReady = 6,
    kFinished = 7,
    kSessionBegun = 8,
    kSessionEnded = 9,
    kOwedSince = 10,
    kRuleFrom = 11,
    kOwedFiles = 12,
    kPauseAsked = 13,
};

// Lowest byte first whatever the machine's own order, so the file reads the same everywhere: 300
// (0x12c) is written as 2c 01 00 00.
void put_u32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

void put_u64(std::string& out, std::uint64_t v) {
    for (int i = 0; i < 8; ++i)
        out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// The caller makes sure that four bytes are there; nothing is checked here. The step through
// unsigned char matters where char is signed: a byte 0xff would otherwise widen to 0xffffffff and
// set the higher bytes too.
std::uint32_t get_u32(std::string_view in) {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i)
        v |= static_cast<std::uint32_t>(static_cast<unsigned char>(in[static_cast<std::size_t>(i)])) << (8 * i);
    return v;
}

// Writes the fields of a record body, in order.
struct Writer {
    std::string body;
    Writer& u8(std::uint8_t v) {
        body.push_back(static_cast<char>(v));
        return *this;
    }
    Writer& u64(std::uint64_t v) {
        put_u64(body, v);
        return *this;
    }
    // The length goes before the bytes instead of an end mark after them, so a path or JSON text
    // may hold any byte, NUL included.
    Writer& text(std::string_view s) {
        put_u32(body, static_cast<std::uint32_t>(s.size()));
        body.append(s);
        return *this;
    }
};

// Reads them back; any field that does not fit what is left fails the
// whole body.
struct Reader {
    std::string_view in;
    // Once false it stays false, and each later read returns zero or an empty string without
    // moving on. decode_body can thus read all fields in a row and check once at the end.
    bool ok = true;
    std::uint8_t u8() {
        if (!ok || in.empty()) return fail<std::uint8_t>();
        const auto v = static_cast<std::uint8_t>(in[0]);
        in.remove_prefix(1);
        return v;
    }
    std::uint64_t u64() {
        if (!ok || in.size() < 8) return fail<std::uint64_t>();
        std::uint64_t v = 0;
        for (std::size_t i = 0; i < 8; ++i)
            v |= static_cast<std::uint64_t>(static_cast<unsigned char>(in[i])) << (8 * i);
        in.remove_prefix(8);
        return v;
    }
    // Only 0 and 1 are ever written, so any other byte means damage and fails the body instead of
    // passing for true.
    bool flag() {
        const std::uint8_t v = u8();
        if (v > 1) ok = false;
        return v == 1;
    }
    std::string text() {
        if (!ok || in.size() < 4) return fail<std::string>();
        const std::uint32_t n = get_u32(in);
        in.remove_prefix(4);
        // Checked before the copy: substr would quietly shorten a length that is too large, and a
        // damaged record would pass with a truncated text.
        if (in.size() < n) return fail<std::string>();
        std::string s(in.substr(0, n));
        in.remove_prefix(n);
        return s;
    }
    template <class T>
    T fail() {
        ok = false;
        return T{};
    }
};

}  // namespace

// The 12 bytes (kHeadBytes) a journal begins with: the magic, then the version that read_records
// takes from offset 8.
std::string file_head(std::uint32_t version) {
    std::string head(kMagic);
    put_u32(head, version);
    return head;
}

// The version a file's head states for this record to be readable in it. A pause note needs 5
// because decode_body refuses that kind in anything lower.
std::uint32_t version_for(const Record& r) {
    return std::holds_alternative<record::PauseAsked>(r) ? 5 : kPlainVersion;
}

// Builds the body first, because its length has to come before it. A Finished record for the id
// "ab" has a body of 7 bytes (kind 7, length 2 in four bytes, two letters), so 11 bytes come out,
// the first four saying 7. The order of the fields is the format: decode_body must read them in
// the same one.
std::string encode(const Record& r) {
    Writer w;
    std::visit(
        [&](const auto& x) {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, record::RunBegun>) {
                w.u8(kRunBegun).text(x.id).text(x.entry).u64(x.bytes).text(x.processed_key);
            } else if constexpr (std::is_same_v<T, record::UndoBegun>) {
                w.u8(kUndoBegun).text(x.id).text(x.run_id);
            } else if constexpr (std::is_same_v<T, record::StepBegun>) {
                w.u8(kStepBegun)
                    .text(x.id)
                    .u64(x.n)
                    .u8(x.op == Op::Copy ? 1 : 0)
                    .text(x.src)
                    .text(x.dst)
                    .text(x.action)
                    .text(x.action_from);
            } else if constexpr (std::is_same_v<T, record::StepEnded>) {
                w.u8(kStepEnded).text(x.id).u64(x.n).u8(x.done ? 1 : 0);
            } else if constexpr (std::is_same_v<T, record::ActionDone>) {
                w.u8(kActionDone).text(x.id).text(x.record);
            } else if constexpr (std::is_same_v<T, record::RowReady>) {
                w.u8(kRowReady).text(x.id).text(x.entry).u64(x.bytes).text(x.processed_key).text(x.produced);
            } else if constexpr (std::is_same_v<T, record::Finished>) {
                w.u8(kFinished).text(x.id);
            } else if constexpr (std::is_same_v<T, record::SessionBegun>) {
                // Times are signed; the cast to unsigned and the one back in decode_body keep
                // every value, negative ones included.
                w.u8(kSessionBegun).u64(static_cast<std::uint64_t>(x.at_ns));
            } else if constexpr (std::is_same_v<T, record::SessionEnded>) {
                w.u8(kSessionEnded);
            } else if constexpr (std::is_same_v<T, record::OwedSince>) {
                w.u8(kOwedSince).u64(static_cast<std::uint64_t>(x.at_ns));
            } else if constexpr (std::is_same_v<T, record::RuleFrom>) {
                w.u8(kRuleFrom).text(x.rule_id).u64(static_cast<std::uint64_t>(x.at_ns));
            } else if constexpr (std::is_same_v<T, record::PauseAsked>) {
                w.u8(kPauseAsked).u8(x.paused ? 1 : 0).u64(static_cast<std::uint64_t>(x.at_ns));
            } else {
                // A kind added to Record without a branch of its own stops the build here instead
                // of being written as owed files.
                static_assert(std::is_same_v<T, record::OwedFiles>);
                w.u8(kOwedFiles).u64(static_cast<std::uint64_t>(x.since_ns)).u64(x.files.size());
                for (const auto& [path, arrived] : x.files)
                    w.text(path).u64(static_cast<std::uint64_t>(arrived));
            }
        },
        r);
    std::string out;
    out.reserve(4 + w.body.size());
    put_u32(out, static_cast<std::uint32_t>(w.body.size()));
    out += w.body;
    return out;
}

// Reads one body, without its length, as a file of `version` would hold it. None when the kind is
// unknown or newer than that version, when a field runs past the end, or when bytes are left over.
std::optional<Record> decode_body(std::string_view body, std::uint32_t version) {
    Reader rd{body};
    std::optional<Record> out;
    switch (rd.u8()) {
        case kRunBegun: {
            record::RunBegun x;
            x.id = rd.text();
            x.entry = rd.text();
            x.bytes = rd.u64();
            // Bodies in files below version 3 end after the size; reading a key there would fail a
            // good record, so it stays empty.
            if (version >= 3) x.processed_key = rd.text();
            out = std::move(x);
            break;
        }
        case kUndoBegun: {
            record::UndoBegun x;
            x.id = rd.text();
            x.run_id = rd.text();
            out = std::move(x);
            break;
        }
        case kStepBegun: {
            record::StepBegun x;
            x.id = rd.text();
            x.n = rd.u64();
            x.op = rd.flag() ? Op::Copy : Op::Move;
            x.src = rd.text();
            x.dst = rd.text();
            x.action = rd.text();
            x.action_from = rd.text();
            out = std::move(x);
            break;
        }
        case kStepEnded: {
            record::StepEnded x;
            x.id = rd.text();
            x.n = rd.u64();
            x.done = rd.flag();
            out = std::move(x);
            break;
        }
        case kActionDone: {
            record::ActionDone x;
            x.id = rd.text();
            x.record = rd.text();
            out = std::move(x);
            break;
        }
        case kRowReady: {
            record::RowReady x;
            x.id = rd.text();
            x.entry = rd.text();
            x.bytes = rd.u64();
            x.processed_key = rd.text();
            x.produced = rd.text();
            out = std::move(x);
            break;
        }
        case kFinished: {
            record::Finished x;
            x.id = rd.text();
            out = std::move(x);
            break;
        }
        case kSessionBegun:
            out = record::SessionBegun{static_cast<std::int64_t>(rd.u64())};
            break;
        case kSessionEnded:
            out = record::SessionEnded{};
            break;
        case kOwedSince:
            // A kind that files of this version never held can only be damage, so it is refused
            // even if its fields would fit.
            if (version < 3) return std::nullopt;
            out = record::OwedSince{static_cast<std::int64_t>(rd.u64())};
            break;
        case kRuleFrom: {
            if (version < 3) return std::nullopt;
            record::RuleFrom x;
            x.rule_id = rd.text();
            x.at_ns = static_cast<std::int64_t>(rd.u64());
            out = std::move(x);
            break;
        }
        case kOwedFiles: {
            if (version < 4) return std::nullopt;
            record::OwedFiles x;
            x.since_ns = static_cast<std::int64_t>(rd.u64());
            // Counted against the body: each file takes at least 12 bytes.
            const std::uint64_t n = rd.u64();
            // Stopping on rd.ok keeps a damaged count harmless: with a count of a billion and
            // bytes for two files, the third read fails and ends the loop.
            for (std::uint64_t i = 0; i < n && rd.ok; ++i) {
                std::string path = rd.text();
                const auto arrived = static_cast<std::int64_t>(rd.u64());
                // A path named twice fails the whole record, as there would be no telling which
                // arrival time holds.
                if (rd.ok && !x.files.emplace(std::move(path), arrived).second) rd.ok = false;
            }
            out = std::move(x);
            break;
        }
        case kPauseAsked: {
            if (version < 5) return std::nullopt;
            record::PauseAsked x;
            x.paused = rd.flag();
            x.at_ns = static_cast<std::int64_t>(rd.u64());
            out = std::move(x);
            break;
        }
        default:
            return std::nullopt;
    }
    // Every byte of the body is accounted for, or it is not this record.
    if (!rd.ok || !rd.in.empty()) return std::nullopt;
    return out;
}

namespace {

// Whether `head` (the first bytes of a file) opens as the journal the
// version before the typed one wrote: a tag letter it used, a count of
// fields and that many fields, each ended by a NUL. A record that runs
// past what was read (cut short by a kill, or longer than the look) counts.
bool opens_like_old_journal(std::string_view head) {
    // Takes the text up to the next NUL off `head`. Without a NUL it hands out all that is left
    // and returns false, which the callers below read as cut short.
    auto token = [&](std::string_view& out) {
        const std::size_t end = head.find('\0');
        out = head.substr(0, end);
        if (end == std::string_view::npos) {
            head = {};
            return false;
        }
        head.remove_prefix(end + 1);
        return true;
    };
    std::string_view tag;
    std::string_view count;
    // A tag with no NUL after it is too little to go by, unlike a later part that is cut: a file
    // holding just "A" is not taken for an old journal.
    if (!token(tag)) return false;
    if (tag.size() != 1 || std::string_view("ABCDFHI").find(tag[0]) == std::string_view::npos) return false;
    const bool count_whole = token(count);
    if (count.empty() || count.size() > 2 || count.find_first_not_of("0123456789") != std::string_view::npos)
        return false;
    // The count may have lost its second digit along with its NUL, so its range is not checked in
    // this case.
    if (!count_whole) return true;
    int n = 0;
    for (const char c : count)
        n = n * 10 + (c - '0');
    if (n < 1 || n > 16) return false;
    // With "F", "2", "a", "b", each ended by a NUL, both fields are found; if the bytes stop
    // within "b", the early return accepts it as well.
    for (int i = 0; i < n; ++i) {
        std::string_view field;
        if (!token(field)) return true;
    }
    return true;
}

// Bounds how much is read to tell the old format: 65536 bytes. A first record longer than that
// still counts, since its missing end looks like a cut.
constexpr std::size_t kOldHeadLook = 1 << 16;

}  // namespace

// Hands over each record as soon as it is decoded, so when `damaged` comes back set, the caller
// has already received the good ones before that point. `good_end` is the offset just after the
// last of them, where the unread tail begins. An empty file is no damage: it returns at once with
// no records.
ReadEnd read_records(Source& in, const std::function<void(Record&&)>& each) {
    ReadEnd end;
    const std::uint64_t size = in.size();
    if (size == 0) return end;
    std::string buf;
    const std::size_t head_len = static_cast<std::size_t>(std::min<std::uint64_t>(size, kHeadBytes));
    if (!in.read_at(0, head_len, buf)) {
        end.head = ReadEnd::Head::Foreign;
        end.damaged = true;
        end.why = "its head cannot be read";
        return end;
    }
    // The size test also covers files shorter than a head, and guarantees that the version read
    // below has its four bytes.
    if (buf.size() < kHeadBytes || buf.compare(0, kMagic.size(), kMagic) != 0) {
        // The journal of the version before the typed one, or damage: told
        // apart by whether its first record is whole.
        const std::size_t look = static_cast<std::size_t>(std::min<std::uint64_t>(size, kOldHeadLook));
        // If this second read fails, the file counts as foreign.
        const bool old = in.read_at(0, look, buf) && opens_like_old_journal(buf);
        end.head = old ? ReadEnd::Head::Old : ReadEnd::Head::Foreign;
        end.damaged = true;
        end.why = old ? "it is in the format of an earlier version, which this one does not read"
                      : "it is damaged: it does not begin as an operations journal of any version";
        return end;
    }
    end.version = get_u32(std::string_view(buf).substr(kMagic.size()));
    if (end.version < kOldestVersionRead || end.version > kFormatVersion) {
        end.head = ReadEnd::Head::UnknownVersion;
        end.damaged = true;
        end.why = "its format version " + std::to_string(end.version) + " is not one this version reads";
        return end;
    }
    end.head = ReadEnd::Head::Ours;
    std::uint64_t at = kHeadBytes;
    end.good_end = at;
    while (at < size) {
        // `at` moves on only after a record is decoded, so the byte named is where the failing
        // record starts, its length included.
        const auto fail = [&](std::string why) {
            end.damaged = true;
            end.why = std::move(why) + " at byte " + std::to_string(at);
            return end;
        };
        // The loop keeps `at` below `size`, and this test leaves at least 4 bytes, so neither
        // subtraction here or below can wrap round. With 10 bytes left, a length of 6 fits and 7
        // is cut short.
        if (size - at < 4 || !in.read_at(at, 4, buf)) return fail("a record is cut short");
        const std::uint32_t n = get_u32(buf);
        // Tested before the length is compared with the file or used to read: a wild length is
        // reported as damage, not as a cut, and never sizes a buffer.
        if (n > kMaxRecordBytes) return fail("it is damaged: a record's length is out of range");
        if (n > size - at - 4) return fail("a record is cut short");
        if (!in.read_at(at + 4, n, buf)) return fail("a record cannot be read");
        auto rec = decode_body(buf, end.version);
        if (!rec) return fail("it is damaged: a record cannot be decoded");
        at += 4 + n;
        end.good_end = at;
        each(std::move(*rec));
    }
    return end;
}

// ------------------------------------------------------------------ folding

Pending* Folder::find(const std::string& id) {
    auto it = at_of_.find(id);
    return it == at_of_.end() ? nullptr : &order_[it->second];
}

// Applies one record to what is known so far. Steps, outcomes and action records whose id is not
// open are dropped, as nothing is left for them to belong to.
void Folder::add(Record&& r) {
    std::visit(
        [&](auto&& x) {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, record::RunBegun> || std::is_same_v<T, record::UndoBegun>) {
                // An id begun twice keeps what it had; the file never says so
                // unless it was damaged.
                if (find(x.id)) return;
                Pending p;
                p.id = x.id;
                if constexpr (std::is_same_v<T, record::RunBegun>) {
                    p.kind = Pending::Kind::Run;
                    p.entry = std::move(x.entry);
                    p.bytes = x.bytes;
                    p.processed_key = std::move(x.processed_key);
                } else {
                    p.kind = Pending::Kind::Undo;
                    p.run_id = std::move(x.run_id);
                }
                // Taken before the push, so it is the index the new entry is about to get.
                at_of_[p.id] = order_.size();
                order_.push_back(std::move(p));
            } else if constexpr (std::is_same_v<T, record::StepBegun>) {
                Pending* p = find(x.id);
                if (!p) return;
                auto& steps = step_at_[x.id];
                // A step number seen before is ignored: the first record of it stands, along with
                // any outcome already noted.
                if (steps.contains(x.n)) return;
                Pending::Step s;
                s.n = x.n;
                s.op = x.op;
                s.src = std::move(x.src);
                s.dst = std::move(x.dst);
                s.action = std::move(x.action);
                s.action_from = std::move(x.action_from);
                // Holds until an ActionDone clears it on all steps so far. After steps 1 and 2, an
                // ActionDone and step 3, only step 3 keeps it: its action has no record yet.
                s.in_last_action = true;
                steps[x.n] = p->steps.size();
                p->steps.push_back(std::move(s));
            } else if constexpr (std::is_same_v<T, record::StepEnded>) {
                Pending* p = find(x.id);
                if (!p) return;
                auto& steps = step_at_[x.id];
                // A step that never gets this record keeps the state it was made with, which marks
                // it as still to be decided.
                if (auto it = steps.find(x.n); it != steps.end())
                    p->steps[it->second].state = x.done ? Pending::Step::State::Done : Pending::Step::State::Failed;
            } else if constexpr (std::is_same_v<T, record::ActionDone>) {
                Pending* p = find(x.id);
                if (!p) return;
                p->actions.push_back(std::move(x.record));
                for (auto& s : p->steps)
                    s.in_last_action = false;
            } else if constexpr (std::is_same_v<T, record::RowReady>) {
                Pending* p = find(x.id);
                if (!p) {
                    // A row ready for a run that made no file operation.
                    Pending fresh;
                    fresh.id = x.id;
                    fresh.kind = Pending::Kind::Run;
                    at_of_[fresh.id] = order_.size();
                    order_.push_back(std::move(fresh));
                    // Fetched again after the push, since the lookup had found nothing.
                    p = &order_.back();
                }
                // A later row for the same run replaces the earlier one; a row under an undo's id
                // is ignored.
                if (p->kind == Pending::Kind::Run) p->ready = std::move(x);
            } else if constexpr (std::is_same_v<T, record::Finished>) {
                // Removing the entry from `order_` would shift those behind it and make their
                // indexes in `at_of_` wrong. With the id gone from both maps, a later begin under
                // it starts a new entry at the end.
                if (auto it = at_of_.find(x.id); it != at_of_.end()) {
                    // Settled: its place is kept (cleared) so the order stays.
                    order_[it->second] = Pending{};
                    at_of_.erase(it);
                    step_at_.erase(x.id);
                }
            } else if constexpr (std::is_same_v<T, record::SessionBegun>) {
                // What a process owes is said after its own start.
                session_ = x.at_ns;
                owed_.reset();
                owed_files_.clear();
                rule_from_.clear();
                // An end noted by an earlier process says nothing about this one. Open runs and
                // undos and the pause note are left alone: they outlast the process that wrote
                // them.
                ended_ = false;
            } else if constexpr (std::is_same_v<T, record::SessionEnded>) {
                ended_ = true;
            } else if constexpr (std::is_same_v<T, record::OwedSince>) {
                owed_ = x.at_ns;
                // This note replaces the whole of the one before, so files named earlier are no
                // longer owed by name.
                owed_files_.clear();
            } else if constexpr (std::is_same_v<T, record::OwedFiles>) {
                owed_ = x.since_ns;
                owed_files_ = std::move(x.files);
            } else if constexpr (std::is_same_v<T, record::PauseAsked>) {
                pause_asked_ = x;
            } else {
                static_assert(std::is_same_v<T, record::RuleFrom>);
                rule_from_[x.rule_id] = x.at_ns;
            }
        },
        std::move(r));
}

// Moves the open entries out in the order they were begun and empties the lists, so a second call
// gives nothing. What is known of the session, owed files and rules stays.
std::vector<Pending> Folder::take_pending() {
    std::vector<Pending> out;
    for (auto& p : order_) {
        // An empty id marks a place cleared by Finished.
        if (!p.id.empty()) out.push_back(std::move(p));
    }
    order_.clear();
    at_of_.clear();
    step_at_.clear();
    return out;
}

// None without a session start or after a clean end, even if something owed was noted. For a start
// at 100, a note of 40 gives 40, a note of 130 gives 130, and no note gives 100.
std::optional<std::int64_t> Folder::unclean_session() const {
    if (!session_ || ended_) return std::nullopt;
    // The latest note says: from before the start when an earlier process
    // still owed, or from later when this one had heard and given a turn to
    // everything that arrived before then but the files it names.
    if (owed_) return owed_;
    return session_;
}

}  // namespace quarrin::engine::action::op_journal
