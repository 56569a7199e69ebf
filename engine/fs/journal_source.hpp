// Where a journal reader's bytes come from: a file, read where they are
// asked for, or memory (tests and the fuzz targets). Readers ask for one
// record at a time, so reading costs memory in proportion to one record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace quarrin::engine::action::journal_io {

class Source {
public:
    virtual ~Source() = default;
    virtual std::uint64_t size() const = 0;
    // Exactly `n` bytes at `at` into `out`; false when they cannot be read.
    virtual bool read_at(std::uint64_t at, std::size_t n, std::string& out) = 0;
};

class MemorySource final : public Source {
public:
    explicit MemorySource(std::string_view bytes) : bytes_(bytes) {}
    std::uint64_t size() const override { return bytes_.size(); }
    bool read_at(std::uint64_t at, std::size_t n, std::string& out) override {
        if (at > bytes_.size() || n > bytes_.size() - at) return false;
        // Copied by hand: g++ 12, inlining assign() at -O3, warns that the
        // source might overlap `out` (-Wrestrict), which it never does.
        out.resize(n);
        if (n != 0) std::memcpy(out.data(), bytes_.data() + at, n);
        return true;
    }

private:
    std::string_view bytes_;
};

}  // namespace quarrin::engine::action::journal_io
