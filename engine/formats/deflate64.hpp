// Decoder for Deflate64 ("enhanced deflate", ZIP method 9), which libarchive
// does not read: deflate with a 64 KiB window, length code 285 carrying 16 extra
// bits and two more distance codes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace quarrin::engine::deflate64 {

// Fills the buffer with up to its size of compressed bytes; 0 means the input ended.
using Source = std::function<std::expected<std::size_t, std::string>(std::span<std::uint8_t>)>;
// Takes decoded bytes.
using Sink = std::function<std::expected<void, std::string>(std::span<const std::uint8_t>)>;

// Decodes one Deflate64 stream up to its final block. Fails when the data is
// corrupt, the input ends early, or more than `max_output` bytes would come out.
// Returns the number of bytes produced.
std::expected<std::uint64_t, std::string> inflate(const Source& source, const Sink& sink, std::uint64_t max_output);

// The same for data held in memory.
std::expected<std::vector<std::uint8_t>, std::string> inflate(std::span<const std::uint8_t> data,
                                                              std::uint64_t max_output);

}  // namespace quarrin::engine::deflate64
