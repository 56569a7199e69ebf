// Feeds arbitrary bytes to the reader of the file that says which history a
// write-ahead log was written for. It must never crash; a stamp it accepts
// is written back to the very same bytes.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "engine/store/log_owner_codec.hpp"

using namespace quarrin::engine::store::log_owner;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    if (const auto stamp = decode(bytes)) {
        if (encode(*stamp) != bytes) std::abort();
    }
    return 0;
}
