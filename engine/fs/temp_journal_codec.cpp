/*
 * Turns notes about temporaries into bytes and back. encode frames a record behind its length and
 * decode_body reverses the body part. read_records looks at the first byte to choose between the
 * headless reader and the framed one, and either passes its records in file order to Listed::add,
 * which keeps the running set of what is still in the making. Order matters, since a Gone record
 * cancels what was listed before it. Reading stops at the first bad record, with good_end left
 * after the last whole one and the earlier records still listed.
 */
#include "engine/fs/temp_journal_codec.hpp"

#include <algorithm>

namespace quarrin::engine::action::temp_journal {

namespace {

// The length is given explicitly because the magic ends in a NUL, which a plain C string
// conversion would drop. Its first byte is neither '+' nor '-', so it cannot be taken for a
// headless record.
constexpr std::string_view kMagic{"QRNTMP\n\0", 8};
constexpr std::size_t kHeadBytes = kMagic.size() + 4;
// How much of a headless journal is read at a time.
constexpr std::size_t kChunk = 1u << 16;

// Lowest byte first whatever the host's byte order: 0x0102 goes out as 02 01 00 00.
void put_u32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// Needs at least 4 bytes in `in`; callers check that first. The step through unsigned char keeps a
// byte of 0x80 or more from being sign-extended over the higher bits.
std::uint32_t get_u32(std::string_view in) {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i)
        v |= static_cast<std::uint32_t>(static_cast<unsigned char>(in[static_cast<std::size_t>(i)])) << (8 * i);
    return v;
}

void put_u64(std::string& out, std::uint64_t v) {
    for (int i = 0; i < 8; ++i)
        out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// The low half comes first, matching put_u64; needs 8 bytes.
std::uint64_t get_u64(std::string_view in) {
    return static_cast<std::uint64_t>(get_u32(in)) | (static_cast<std::uint64_t>(get_u32(in.substr(4))) << 32);
}

// A placeholder's identity, between what the record says and its path.
constexpr std::size_t kIdentityBytes = 8 + 8 + 8 + 4;

// A path as a note names it: not empty, no NUL (the headless format could
// not hold one, and no path does).
bool plain_path(std::string_view p) {
    return !p.empty() && p.find('\0') == std::string_view::npos;
}

// The records of the journal before the head: "+{path}\0" or "-{path}\0",
// read a chunk at a time.
ReadEnd read_headless(journal_io::Source& in, Listed& listed) {
    ReadEnd end;
    end.head = ReadEnd::Head::Headless;
    const std::uint64_t size = in.size();
    std::uint64_t at = 0;
    // The bytes [buf_at, buf_at + buf.size()) of the file.
    std::string buf;
    std::uint64_t buf_at = 0;
    // Leaves good_end where it was, so it still marks the end of the last record taken; `at` is
    // the start of the one that failed.
    auto fail = [&](std::string why) {
        end.damaged = true;
        end.why = std::move(why) + " at byte " + std::to_string(at);
        return end;
    };
    constexpr std::uint64_t kLongest = kMaxRecordBytes + 1;  // the sign and the path
    while (at < size) {
        // `off` is where the next record starts within the buffer. At the buffer's end, or when no
        // NUL follows, the record is read again from its own start, so one that straddles two
        // chunks is never pieced together.
        std::size_t off = static_cast<std::size_t>(at - buf_at);
        std::size_t nul = off < buf.size() ? buf.find('\0', off) : std::string::npos;
        if (nul == std::string::npos) {
            // Room for the longest record and its NUL on top of a chunk, so a missing NUL means a
            // cut or overlong record, not a buffer that was too small.
            const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(size - at, kChunk + kLongest + 1));
            if (!in.read_at(at, want, buf)) return fail("a record cannot be read");
            buf_at = at;
            off = 0;
            nul = buf.find('\0');
            if (nul == std::string::npos) {
                if (want == size - at && want <= kLongest) return fail("a record is cut short");
                return fail("it is damaged: a record is longer than any path");
            }
        }
        const std::string_view rec(buf.data() + off, nul - off);
        // Still needed when a NUL was found: the buffer holds more than kLongest bytes, so the NUL
        // may lie too far on.
        if (rec.size() > kLongest) return fail("it is damaged: a record is longer than any path");
        if (rec.size() < 2 || (rec[0] != '+' && rec[0] != '-'))
            return fail("it is damaged: a record says neither made nor gone");
        const Record r{rec[0] == '+' ? Record::Says::Made : Record::Says::Gone, std::string(rec.substr(1))};
        if (!listed.add(r)) return fail("it lists more temporaries in the making than any process makes");
        // Steps over the NUL: for "+/a\0" at 0, nul is 3 and the next record starts at 4.
        at = buf_at + nul + 1;
        end.good_end = at;
    }
    return end;
}

}  // namespace

std::string file_head() {
    std::string head(kMagic);
    put_u32(head, kFormatVersion);
    return head;
}

std::string encode(const Record& r) {
    const bool placeholder = r.says == Record::Says::Placeholder;
    // The length counts the body alone, not its own 4 bytes: Made with "/a" has a body of 3 and
    // takes 7 bytes, a placeholder with the same path 31 and 35.
    const std::size_t body = 1 + (placeholder ? kIdentityBytes : 0) + r.path.size();
    std::string out;
    out.reserve(4 + body);
    put_u32(out, static_cast<std::uint32_t>(body));
    out.push_back(static_cast<char>(r.says));
    if (placeholder) {
        put_u64(out, r.made.dev);
        put_u64(out, r.made.ino);
        put_u64(out, static_cast<std::uint64_t>(r.made.ctime_sec));
        put_u32(out, r.made.ctime_nsec);
    }
    out += r.path;
    return out;
}

std::optional<Record> decode_body(std::string_view body) {
    // The shortest body is the kind and one byte of path.
    if (body.size() < 2) return std::nullopt;
    const auto says = static_cast<std::uint8_t>(body[0]);
    Record r;
    switch (says) {
        case static_cast<std::uint8_t>(Record::Says::Made):
        case static_cast<std::uint8_t>(Record::Says::Gone):
            body = body.substr(1);
            break;
        case static_cast<std::uint8_t>(Record::Says::Placeholder):
            // At least 30 bytes: the kind, 28 of identity and one of path. The identity's fields
            // start at 1, 9, 17 and 25, the path at 29.
            if (body.size() < 2 + kIdentityBytes) return std::nullopt;
            r.made.dev = get_u64(body.substr(1));
            r.made.ino = get_u64(body.substr(9));
            r.made.ctime_sec = static_cast<std::int64_t>(get_u64(body.substr(17)));
            r.made.ctime_nsec = get_u32(body.substr(25));
            body = body.substr(1 + kIdentityBytes);
            break;
        default:
            return std::nullopt;
    }
    if (!plain_path(body)) return std::nullopt;
    r.says = static_cast<Record::Says>(says);
    r.path = std::string(body);
    return r;
}

bool Listed::add(const Record& r) {
    if (r.says == Record::Says::Gone) {
        // One Gone cancels one Made: a path noted twice and gone once stays listed with a count of
        // 1. A Gone for a path not listed changes nothing. The size is subtracted before the
        // erase, while the key still exists.
        if (auto it = paths_.find(r.path); it != paths_.end() && --it->second <= 0) {
            bytes_ -= it->first.size();
            paths_.erase(it);
        }
        // A placeholder has no count, so a single Gone drops it.
        if (auto it = placeholders_.find(r.path); it != placeholders_.end()) {
            bytes_ -= it->first.size();
            placeholders_.erase(it);
        }
        return true;
    }
    if (r.says == Record::Says::Placeholder) {
        auto [it, fresh] = placeholders_.try_emplace(r.path, r.made);
        if (!fresh) {
            it->second = r.made;  // made again under the same name: the newest counts
            return true;
        }
        // The entry is already in the map, so a refusal takes it out again to keep bytes_ equal to
        // the names held.
        if (bytes_ + r.path.size() > kMaxListedBytes) {
            placeholders_.erase(it);
            return false;
        }
        bytes_ += r.path.size();
        return true;
    }
    // A name's bytes are charged once, when it is first listed; further Made records only raise
    // its count.
    auto [it, fresh] = paths_.try_emplace(r.path, 0);
    if (fresh) {
        if (bytes_ + r.path.size() > kMaxListedBytes) {
            paths_.erase(it);
            return false;
        }
        bytes_ += r.path.size();
    }
    ++it->second;
    return true;
}

ReadEnd read_records(journal_io::Source& in, Listed& listed) {
    ReadEnd end;
    const std::uint64_t size = in.size();
    // An empty file is no damage: the head stays Empty.
    if (size == 0) return end;
    std::string buf;
    if (!in.read_at(0, 1, buf)) {
        end.head = ReadEnd::Head::Foreign;
        end.damaged = true;
        end.why = "its head cannot be read";
        return end;
    }
    if (buf[0] == '+' || buf[0] == '-') return read_headless(in, listed);
    const std::size_t head_len = static_cast<std::size_t>(std::min<std::uint64_t>(size, kHeadBytes));
    if (!in.read_at(0, head_len, buf) || buf.size() < kHeadBytes || buf.compare(0, kMagic.size(), kMagic) != 0) {
        end.head = ReadEnd::Head::Foreign;
        end.damaged = true;
        end.why = "it is damaged: it does not begin as a temporaries' journal of any version";
        return end;
    }
    end.version = get_u32(std::string_view(buf).substr(kMagic.size()));
    // Version 1 is this one without placeholders.
    if (end.version != kFormatVersion && end.version != 1) {
        end.head = ReadEnd::Head::UnknownVersion;
        end.damaged = true;
        end.why = "its format version " + std::to_string(end.version) + " is not one this version reads";
        return end;
    }
    end.head = ReadEnd::Head::Ours;
    std::uint64_t at = kHeadBytes;
    // A journal with nothing after its head is whole, and its readable part ends there.
    end.good_end = at;
    while (at < size) {
        const auto fail = [&](std::string why) {
            end.damaged = true;
            end.why = std::move(why) + " at byte " + std::to_string(at);
            return end;
        };
        // `at` never passes `size`, so the subtraction cannot wrap; with 4 bytes known to remain,
        // neither can the one in the length check below.
        if (size - at < 4 || !in.read_at(at, 4, buf)) return fail("a record is cut short");
        const std::uint32_t n = get_u32(buf);
        // Checked before the body is read, so a damaged length cannot ask for a huge buffer. A
        // length of 0 or 1 passes here and is refused by decode_body.
        if (n > kMaxRecordBytes) return fail("it is damaged: a record's length is out of range");
        if (n > size - at - 4) return fail("a record is cut short");
        if (!in.read_at(at + 4, n, buf)) return fail("a record cannot be read");
        auto rec = decode_body(buf);
        if (!rec) return fail("it is damaged: a record cannot be decoded");
        if (!listed.add(*rec)) return fail("it lists more temporaries in the making than any process makes");
        at += 4 + n;
        end.good_end = at;
    }
    return end;
}

}  // namespace quarrin::engine::action::temp_journal
