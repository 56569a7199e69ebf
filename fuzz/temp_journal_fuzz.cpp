// Feeds arbitrary bytes to the temporaries' journal reader. It must never
// crash or read past what it was given; every record it accepts must be
// written back to the same bytes' meaning, the names it keeps listed stay
// within their bound, and a journal it reads without damage ends where the
// bytes end.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "engine/fs/temp_journal_codec.hpp"

using namespace quarrin::engine::action::temp_journal;
using quarrin::engine::action::journal_io::MemorySource;

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    MemorySource src(bytes);
    Listed listed;
    const ReadEnd end = read_records(src, listed);
    check(end.good_end <= size);
    if ((end.head == ReadEnd::Head::Ours || end.head == ReadEnd::Head::Headless) && !end.damaged)
        check(end.good_end == size);
    if (end.head != ReadEnd::Head::Ours && end.head != ReadEnd::Head::Headless)
        check(listed.paths().empty() && listed.placeholders().empty());
    check(end.damaged == !end.why.empty());
    std::size_t listed_bytes = 0;
    for (const auto& [path, count] : listed.paths()) {
        check(count > 0 && !path.empty());
        listed_bytes += path.size();
        // Each name listed goes through the writer and back unchanged.
        const Record r{Record::Says::Made, path};
        const std::string again = encode(r);
        const auto back = decode_body(std::string_view(again).substr(4));
        check(back.has_value() && *back == r);
    }
    for (const auto& [path, made] : listed.placeholders()) {
        check(!path.empty());
        listed_bytes += path.size();
        const Record r{Record::Says::Placeholder, path, made};
        const std::string again = encode(r);
        const auto back = decode_body(std::string_view(again).substr(4));
        check(back.has_value() && *back == r);
    }
    check(listed_bytes <= kMaxListedBytes);
    return 0;
}
