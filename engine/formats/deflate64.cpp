/*
 * Pulls compressed bytes from a Source, decodes them block by block and pushes the result to a
 * Sink. Decoder::run() reads each block header and hands over to stored(), fixed() or dynamic();
 * the last two end up in codes(), which expands literals and matches. Input goes through one bit
 * buffer (fill, then consume), output through put(), which writes a circular window serving both
 * as match history and as output buffer. A final flush() delivers what is left in the window, so a
 * failed run may already have given the sink some data. The in-memory overload wraps a span and a
 * vector in the same two callbacks.
 */
#include "engine/formats/deflate64.hpp"

#include <array>
#include <cstring>

namespace quarrin::engine::deflate64 {
namespace {

constexpr unsigned kMaxBits = 15;
constexpr std::uint32_t kWindow = 1u << 16;
constexpr std::uint16_t kInvalid = 0xFFFF;

// Length bases and extra bits for symbols 257..285; 285 differs from deflate.
constexpr std::array<std::uint16_t, 29> kLenBase = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                                    31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 3};
// Symbol 265 has base 11 and one extra bit, so it covers lengths 11 and 12. Symbol 285 has base 3
// and 16 extra bits, so it covers 3 to 65538.
constexpr std::array<std::uint8_t, 29> kLenExtra = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                    2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 16};
// Distance bases and extra bits for codes 0..31; 30 and 31 reach into 64 KiB.
constexpr std::array<std::uint32_t, 32> kDistBase = {
    1,   2,   3,   4,   5,    7,    9,    13,   17,   25,   33,   49,    65,    97,    129,   193,
    257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577, 32769, 49153};
// Code 31 reaches at most 49153 + 16383 = 65536, which is exactly kWindow.
constexpr std::array<std::uint8_t, 32> kDistExtra = {0, 0, 0, 0, 1, 1, 2,  2,  3,  3,  4,  4,  5,  5,  6,  6,
                                                     7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13, 14, 14};
// Order in which the 3-bit lengths of the code-length code arrive. With only four sent, symbols
// 16, 17, 18 and 0 get a length and the others stay at zero, meaning unused.
constexpr std::array<std::uint8_t, 19> kCodeLenOrder = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                                        11, 4,  12, 3, 13, 2, 14, 1, 15};

// Canonical Huffman code as a full lookup on the next 15 input bits:
// each slot holds (symbol << 4) | code length.
struct Huffman {
    std::vector<std::uint16_t> table = std::vector<std::uint16_t>(1u << kMaxBits, kInvalid);

    // Fills the table from one code length per symbol, zero meaning the symbol is unused. Lengths
    // must not exceed 15, as they index bl_count. On false the table keeps its earlier contents.
    bool build(const std::uint8_t* lengths, std::size_t count) {
        std::array<std::uint16_t, kMaxBits + 1> bl_count{};
        for (std::size_t i = 0; i < count; ++i)
            ++bl_count[lengths[i]];
        // Unused symbols must not count, or they would shift the first code of length 1.
        bl_count[0] = 0;
        // Refuse over-subscribed sets; incomplete ones leave invalid slots.
        int left = 1;
        for (unsigned len = 1; len <= kMaxBits; ++len) {
            // left is the number of codes still free at this length. Lengths 1, 2, 2 give 2-1=1,
            // then 2-2=0, a complete set; three codes of length 1 give 2-3=-1 and are refused.
            left <<= 1;
            left -= bl_count[len];
            if (left < 0) return false;
        }
        std::array<std::uint16_t, kMaxBits + 2> next{};
        std::uint16_t code = 0;
        for (unsigned len = 1; len <= kMaxBits; ++len) {
            // First code of each length. For lengths 2, 1, 2 the single 1-bit code is 0 and the
            // 2-bit codes start at (0+1)<<1 = 2, so the three symbols get 10, 0 and 11 in binary.
            code = static_cast<std::uint16_t>((code + bl_count[len - 1]) << 1);
            next[len] = code;
        }
        std::fill(table.begin(), table.end(), kInvalid);
        for (std::size_t sym = 0; sym < count; ++sym) {
            unsigned len = lengths[sym];
            if (len == 0) continue;
            unsigned c = next[len]++;
            // Huffman codes arrive with their top bit first while the bit buffer is read from the
            // low end, so the code is mirrored to serve as an index.
            unsigned rev = 0;
            for (unsigned b = 0; b < len; ++b)
                rev |= ((c >> b) & 1u) << (len - 1 - b);
            auto entry = static_cast<std::uint16_t>((sym << 4) | len);
            // The bits above the code belong to whatever follows, so each value of them needs its
            // own slot. Code 10 mirrors to 01 and fills slots 1, 5, 9 and so on, 8192 in all.
            for (unsigned i = rev; i < (1u << kMaxBits); i += 1u << len)
                table[i] = entry;
        }
        return true;
    }
};

class Decoder {
public:
    // Keeps references to both callbacks, so they must outlive the decoder.
    Decoder(const Source& source, const Sink& sink, std::uint64_t max_output)
        : source_(source), sink_(sink), max_output_(max_output), window_(kWindow), input_(1u << 16) {}

    std::expected<std::uint64_t, std::string> run() {
        bool last = false;
        while (!last) {
            // The low bit marks the last block and the two above it give the type: 5 (binary 101)
            // is a final dynamic block.
            auto hdr = bits(3);
            if (!hdr) return std::unexpected(hdr.error());
            last = (*hdr & 1u) != 0;
            std::expected<void, std::string> r;
            switch (*hdr >> 1) {
                case 0:
                    r = stored();
                    break;
                case 1:
                    r = fixed();
                    break;
                case 2:
                    r = dynamic();
                    break;
                default:
                    return std::unexpected("invalid block type");
            }
            if (!r) return std::unexpected(r.error());
        }
        if (auto f = flush(); !f) return std::unexpected(f.error());
        return total_;
    }

private:
    // Ensures at least n bits are buffered. It adds whole bytes above the bits already there, so
    // the oldest bit stays at bit 0.
    std::expected<void, std::string> fill(unsigned n) {
        while (bit_count_ < n) {
            if (in_pos_ == in_len_) {
                if (!in_eof_) {
                    auto got = source_(std::span(input_));
                    if (!got) return std::unexpected(got.error());
                    in_len_ = *got;
                    in_pos_ = 0;
                    if (in_len_ == 0) in_eof_ = true;
                }
                if (in_eof_) {
                    // Pad with zeros so a peek near the end works; using them is an error.
                    pad_bits_ += 8;
                    bit_count_ += 8;
                    continue;
                }
            }
            bit_buf_ |= static_cast<std::uint64_t>(input_[in_pos_++]) << bit_count_;
            bit_count_ += 8;
        }
        return {};
    }

    // Real bits sit below the padding, so once fewer bits remain than were padded, some padding
    // has been used and the stream was cut short. Call fill() first, so that n bits are there to
    // drop.
    std::expected<void, std::string> consume(unsigned n) {
        bit_buf_ >>= n;
        bit_count_ -= n;
        if (bit_count_ < pad_bits_) return std::unexpected("unexpected end of compressed data");
        return {};
    }

    std::expected<std::uint32_t, std::string> bits(unsigned n) {
        if (n == 0) return 0u;
        if (auto f = fill(n); !f) return std::unexpected(f.error());
        auto v = static_cast<std::uint32_t>(bit_buf_ & ((1ull << n) - 1));
        if (auto c = consume(n); !c) return std::unexpected(c.error());
        return v;
    }

    // Peeks 15 bits, the longest possible code, but drops only the length found in the low four
    // bits of the entry. Near the end of the input the peek may cover padding without harm.
    std::expected<unsigned, std::string> decode(const Huffman& h) {
        if (auto f = fill(kMaxBits); !f) return std::unexpected(f.error());
        std::uint16_t e = h.table[bit_buf_ & ((1u << kMaxBits) - 1)];
        if (e == kInvalid) return std::unexpected("invalid Huffman code");
        if (auto c = consume(e & 0xF); !c) return std::unexpected(c.error());
        return static_cast<unsigned>(e >> 4);
    }

    // The limit is tested before the write, so output of exactly max_output_ bytes passes and the
    // next byte fails.
    std::expected<void, std::string> put(std::uint8_t b) {
        if (total_ >= max_output_) return std::unexpected("more data than the entry's size");
        window_[pos_++] = b;
        ++total_;
        // The full window goes out from its start, before new bytes overwrite it. This counts on
        // flush() running once, after the last block. The old contents stay in place as match
        // history.
        if (pos_ == kWindow) {
            if (auto r = sink_(std::span<const std::uint8_t>(window_.data(), kWindow)); !r)
                return std::unexpected(r.error());
            pos_ = 0;
            flushed_ = 0;
        }
        return {};
    }

    std::expected<void, std::string> flush() {
        if (pos_ > flushed_) {
            if (auto r = sink_(std::span<const std::uint8_t>(window_.data() + flushed_, pos_ - flushed_)); !r)
                return std::unexpected(r.error());
            flushed_ = pos_;
        }
        return {};
    }

    std::expected<void, std::string> stored() {
        // Drop to the byte boundary; whole bytes stay in the bit buffer.
        if (auto c = consume(bit_count_ % 8); !c) return std::unexpected(c.error());
        auto len = bits(16);
        if (!len) return std::unexpected(len.error());
        auto nlen = bits(16);
        if (!nlen) return std::unexpected(nlen.error());
        // The second length field must be the bitwise complement of the first: 0x0005 goes with
        // 0xFFFA.
        if ((*len ^ 0xFFFFu) != *nlen) return std::unexpected("stored block length mismatch");
        for (std::uint32_t i = 0; i < *len; ++i) {
            auto b = bits(8);
            if (!b) return std::unexpected(b.error());
            if (auto p = put(static_cast<std::uint8_t>(*b)); !p) return p;
        }
        return {};
    }

    std::expected<void, std::string> fixed() {
        // The fixed tables never change, so they are built at the first fixed block and kept.
        // Symbols 286 and 287 get codes to complete the set, but codes() rejects them.
        if (!fixed_built_) {
            std::array<std::uint8_t, 288> l{};
            for (int i = 0; i < 144; ++i)
                l[i] = 8;
            for (int i = 144; i < 256; ++i)
                l[i] = 9;
            for (int i = 256; i < 280; ++i)
                l[i] = 7;
            for (int i = 280; i < 288; ++i)
                l[i] = 8;
            fixed_lit_.build(l.data(), l.size());
            std::array<std::uint8_t, 32> d{};
            d.fill(5);
            fixed_dist_.build(d.data(), d.size());
            fixed_built_ = true;
        }
        return codes(fixed_lit_, fixed_dist_);
    }

    std::expected<void, std::string> dynamic() {
        auto hlit = bits(5), hdist = bits(5), hclen = bits(4);
        if (!hlit || !hdist || !hclen) return std::unexpected("unexpected end of compressed data");
        // The stored counts are offsets from the smallest allowed values. With nlit capped at 286
        // and ndist at most 32, the 318 entries of lens are enough.
        unsigned nlit = *hlit + 257, ndist = *hdist + 1, nclen = *hclen + 4;
        if (nlit > 286) return std::unexpected("too many length codes");
        std::array<std::uint8_t, 19> cl{};
        for (unsigned i = 0; i < nclen; ++i) {
            auto v = bits(3);
            if (!v) return std::unexpected(v.error());
            cl[kCodeLenOrder[i]] = static_cast<std::uint8_t>(*v);
        }
        Huffman clh;
        if (!clh.build(cl.data(), cl.size())) return std::unexpected("invalid code lengths set");
        std::array<std::uint8_t, 286 + 32> lens{};
        unsigned n = 0;
        // Literal and distance lengths form one sequence, so a repeat may run across the border
        // between them. Symbols 17 and 18 repeat zero, as val is left at 0.
        while (n < nlit + ndist) {
            auto sym = decode(clh);
            if (!sym) return std::unexpected(sym.error());
            if (*sym < 16) {
                lens[n++] = static_cast<std::uint8_t>(*sym);
                continue;
            }
            std::uint8_t val = 0;
            unsigned rep = 0;
            if (*sym == 16) {
                if (n == 0) return std::unexpected("repeat with no first length");
                val = lens[n - 1];
                auto r = bits(2);
                if (!r) return std::unexpected(r.error());
                rep = 3 + *r;
            } else if (*sym == 17) {
                auto r = bits(3);
                if (!r) return std::unexpected(r.error());
                rep = 3 + *r;
            } else {
                auto r = bits(7);
                if (!r) return std::unexpected(r.error());
                rep = 11 + *r;
            }
            // Checked before the copy so that n cannot run past the end of lens. Symbol 18 alone
            // can add up to 11 + 127 = 138 entries.
            if (n + rep > nlit + ndist) return std::unexpected("too many code lengths");
            while (rep--)
                lens[n++] = val;
        }
        // codes() returns successfully only at symbol 256, so a block without a code for it could
        // not end properly.
        if (lens[256] == 0) return std::unexpected("missing end-of-block code");
        if (!lit_.build(lens.data(), nlit)) return std::unexpected("invalid literal/length code");
        if (!dist_.build(lens.data() + nlit, ndist)) return std::unexpected("invalid distance code");
        return codes(lit_, dist_);
    }

    std::expected<void, std::string> codes(const Huffman& lit, const Huffman& dist) {
        for (;;) {
            auto sym = decode(lit);
            if (!sym) return std::unexpected(sym.error());
            if (*sym < 256) {
                if (auto p = put(static_cast<std::uint8_t>(*sym)); !p) return p;
                continue;
            }
            if (*sym == 256) return {};
            unsigned li = *sym - 257;
            if (li >= kLenBase.size()) return std::unexpected("invalid length code");
            auto le = bits(kLenExtra[li]);
            if (!le) return std::unexpected(le.error());
            std::uint32_t len = kLenBase[li] + *le;
            auto ds = decode(dist);
            if (!ds) return std::unexpected(ds.error());
            if (*ds >= kDistBase.size()) return std::unexpected("invalid distance code");
            auto de = bits(kDistExtra[*ds]);
            if (!de) return std::unexpected(de.error());
            std::uint32_t d = kDistBase[*ds] + *de;
            // A match may not reach behind the first byte produced, where the window holds no
            // output yet.
            if (d > total_ || d > kWindow) return std::unexpected("distance too far back");
            for (std::uint32_t i = 0; i < len; ++i) {
                // Read one byte at a time because put() moves pos_ and a match may overlap its own
                // output: distance 1 and length 5 repeat the last byte five times. Adding kWindow
                // keeps the subtraction from going negative; at pos_ 0 and distance 1 the index is
                // 65535.
                std::uint8_t b = window_[(pos_ + kWindow - d) & (kWindow - 1)];
                if (auto p = put(b); !p) return p;
            }
        }
    }

    const Source& source_;
    const Sink& sink_;
    std::uint64_t max_output_;
    std::vector<std::uint8_t> window_;
    std::uint32_t pos_ = 0;      // next write position in the window
    std::uint32_t flushed_ = 0;  // window bytes already handed to the sink
    // Counts all bytes written, across window wraps; it serves the size limit, the distance check
    // and the result of run().
    std::uint64_t total_ = 0;

    std::vector<std::uint8_t> input_;
    std::size_t in_pos_ = 0, in_len_ = 0;
    bool in_eof_ = false;
    // The low bit_count_ bits are pending input, next bit lowest. bit_count_ includes the
    // pad_bits_ zeros added after the end.
    std::uint64_t bit_buf_ = 0;
    unsigned bit_count_ = 0;
    unsigned pad_bits_ = 0;

    Huffman lit_, dist_, fixed_lit_, fixed_dist_;
    bool fixed_built_ = false;
};

}  // namespace

std::expected<std::uint64_t, std::string> inflate(const Source& source, const Sink& sink, std::uint64_t max_output) {
    Decoder d(source, sink, max_output);
    return d.run();
}

std::expected<std::vector<std::uint8_t>, std::string> inflate(std::span<const std::uint8_t> data,
                                                              std::uint64_t max_output) {
    std::size_t off = 0;
    Source src = [&](std::span<std::uint8_t> buf) -> std::expected<std::size_t, std::string> {
        std::size_t n = std::min(buf.size(), data.size() - off);
        // Once off reaches the end n is 0, which tells the decoder that the input ended; memcpy is
        // then skipped, since an empty span may hold a null pointer.
        if (n) std::memcpy(buf.data(), data.data() + off, n);
        off += n;
        return n;
    };
    std::vector<std::uint8_t> out;
    Sink sink = [&](std::span<const std::uint8_t> b) -> std::expected<void, std::string> {
        out.insert(out.end(), b.begin(), b.end());
        return {};
    };
    auto r = inflate(src, sink, max_output);
    // Output gathered before the failure is dropped along with out.
    if (!r) return std::unexpected(r.error());
    return out;
}

}  // namespace quarrin::engine::deflate64
