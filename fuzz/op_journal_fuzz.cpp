// Feeds arbitrary bytes to the operation journal's reader. It must never
// crash or read past what it was given; every record it accepts must be
// written back to the same bytes' meaning, and a journal it reads without
// damage ends where the bytes end.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "engine/fs/op_journal_codec.hpp"

using namespace quarrin::engine::action::op_journal;

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    MemorySource src(bytes);
    Folder folder;
    std::size_t records = 0;
    const ReadEnd end = read_records(src, [&](Record&& r) {
        const std::string again = encode(r);
        check(again.size() >= 5);
        const auto back = decode_body(std::string_view(again).substr(4));
        check(back.has_value() && *back == r);
        ++records;
        folder.add(std::move(r));
    });
    check(end.good_end <= size);
    if (end.head == ReadEnd::Head::Ours && !end.damaged) check(end.good_end == size);
    if (end.head != ReadEnd::Head::Ours) check(records == 0);
    check(end.damaged == !end.why.empty());
    (void)folder.unclean_session();
    for (const auto& p : folder.take_pending())
        check(!p.id.empty());
    return 0;
}
