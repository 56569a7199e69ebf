// Files that prove by their own bytes that they are complete, and the cut
// prefixes and out-of-order writes that must never pass for complete.
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/facts/whole.hpp"
#include "engine/tests/engine_test_util.hpp"
#include "engine/tests/whole_samples.hpp"

namespace quarrin::engine {
namespace {

using whole::Proof;

using namespace testing;
using namespace quarrin::test::samples;

class WholeFiles : public ::testing::Test {
protected:
    TempDir tmp;
    int n = 0;

    Proof judge_bytes(const std::string& bytes) {
        const fs::path p = tmp.path() / ("f" + std::to_string(n++));
        write_file(p, bytes);
        return judge_path(p);
    }
    Proof judge_path(const fs::path& p) {
        const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
        EXPECT_GE(fd, 0);
        const auto size = static_cast<std::uint64_t>(fs::file_size(p));
        const Proof proof = whole::judge(fd, size);
        ::close(fd);
        return proof;
    }
};

struct Sample {
    const char* name;
    std::string bytes;
    Proof whole;
};

std::vector<Sample> samples() {
    return {
        {"png", sample_png(), Proof::Whole},
        {"zip (docx)", sample_zip(), Proof::Whole},
        {"zip64", sample_zip64(), Proof::Whole},
        {"empty zip", std::string("PK\x05\x06", 4) + std::string(18, '\0'), Proof::Whole},
        {"pdf with a table", sample_pdf(false), Proof::Whole},
        {"pdf with a stream", sample_pdf(true), Proof::Whole},
        {"jpeg", jpeg_like(), Proof::Unmarked},
        {"text", std::string(200, 't'), Proof::Unmarked},
    };
}

TEST_F(WholeFiles, WholeFilesProveItAndNoCutPrefixDoes) {
    for (const auto& s : samples()) {
        SCOPED_TRACE(s.name);
        EXPECT_EQ(judge_bytes(s.bytes), s.whole);
        // What a writer that closes between slices leaves: every prefix.
        // A PDF is complete at its "%%EOF"; the line end after it is not
        // needed.
        const auto eof = s.bytes.rfind("%%EOF");
        const std::size_t complete_at = s.bytes.starts_with("%PDF") ? eof + 5 : s.bytes.size();
        for (std::size_t cut = 0; cut < complete_at; ++cut) {
            ASSERT_NE(judge_bytes(s.bytes.substr(0, cut)), Proof::Whole) << "cut at " << cut;
        }
    }
}

TEST_F(WholeFiles, EndsThatLieAreNotWhole) {
    const std::string png = sample_png();
    std::string bad_crc = png;
    bad_crc.back() ^= 1;
    std::string zip = sample_zip();
    // The directory's offset off by one: it no longer ends at the end record.
    std::string shifted = zip;
    shifted[shifted.size() - 6] = static_cast<char>(shifted[shifted.size() - 6] + 1);
    std::string pdf = sample_pdf(false);
    std::string far_xref = pdf;
    far_xref.replace(far_xref.rfind("startxref\n") + 10, far_xref.size() - far_xref.rfind("startxref\n") - 10,
                     "999999\n%%EOF\n");
    std::string lin = "%PDF-1.5\n1 0 obj\n<< /Linearized 1 /L 99999 /N 1 >>\nendobj\n" + pdf.substr(9);
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"png with a wrong IEND check", bad_crc},
        {"png with data after IEND", png + "x"},
        {"zip whose directory does not meet its end record", shifted},
        {"zip with a byte after the end record", zip + "z"},
        {"pdf whose startxref points past its end", far_xref},
        {"linearized pdf shorter than it says", lin},
    };
    for (const auto& [name, bytes] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(judge_bytes(bytes), Proof::Cut);
    }
}

// A writer that puts the last segment in place first, into a preallocated
// or a sparse file: the end looks right, the middle is not there yet.
TEST_F(WholeFiles, AnOutOfOrderWriterIsCaughtByItsHole) {
    for (const auto& s : samples()) {
        if (s.whole != Proof::Whole || s.bytes.size() < 30) continue;
        // Big enough that a hole can be block-sized on any file system.
        const std::size_t pad = 1 << 20;
        std::string bytes = s.bytes;
        if (s.bytes.starts_with("\x89PNG")) {
            bytes = s.bytes.substr(0, s.bytes.size() - 12);
            bytes += png_chunk("zTXt", std::string(pad, 'z'));
            bytes += png_chunk("IEND", "");
        } else if (s.bytes.starts_with("%PDF")) {
            bytes = sample_pdf(s.bytes.find("/XRef") != std::string::npos, pad);
        } else {
            continue;  // ZIPs: the local header check below stands in
        }
        for (const bool preallocate : {true, false}) {
            SCOPED_TRACE(std::string(s.name) + (preallocate ? ", preallocated" : ", sparse"));
            const fs::path p = tmp.path() / ("ooo" + std::to_string(n++));
            const int fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            ASSERT_GE(fd, 0);
            if (preallocate) {
                ASSERT_EQ(::posix_fallocate(fd, 0, static_cast<off_t>(bytes.size())), 0);
            } else {
                ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(bytes.size())), 0);
            }
            const std::size_t last = std::min<std::size_t>(bytes.size(), 4096);
            const std::size_t at = bytes.size() - last;
            ASSERT_EQ(::pwrite(fd, bytes.data() + at, last, static_cast<off_t>(at)), static_cast<ssize_t>(last));
            EXPECT_NE(whole::judge(fd, bytes.size()), Proof::Whole);
            // Filled in: now it is whole.
            ASSERT_EQ(::pwrite(fd, bytes.data(), at, 0), static_cast<ssize_t>(at));
            EXPECT_EQ(whole::judge(fd, bytes.size()), Proof::Whole);
            ::close(fd);
        }
    }
}

// A ZIP whose end was written first into a zero-filled file: its directory
// names local headers that are not there yet.
TEST_F(WholeFiles, AZipWhoseEntriesAreNotWrittenYetIsNotWhole) {
    const std::string zip = sample_zip();
    const std::size_t dir_at = zip.find(std::string("PK\x01\x02", 4));
    ASSERT_NE(dir_at, std::string::npos);
    std::string early = std::string(dir_at, '\0') + zip.substr(dir_at);
    early.replace(0, 4, "PK\x03\x04");  // a first header, nothing after it yet
    EXPECT_EQ(judge_bytes(early), Proof::Cut);
}

}  // namespace
}  // namespace quarrin::engine
