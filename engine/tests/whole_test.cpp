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
        {"png with one big IDAT", big_png(), Proof::Whole},
        {"docx, deflated", big_docx(), Proof::Whole},
        {"pdf with streams and a table", big_pdf(false), Proof::Whole},
        {"pdf with a deflated cross-reference stream", big_pdf(true), Proof::Whole},
        {"pdf saved twice more with updates", big_pdf(false, 2), Proof::Whole},
        {"pdf saved again, cross-reference streams", big_pdf(true, 1), Proof::Whole},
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
        // needed. (A PDF saved with updates is also complete at each
        // earlier "%%EOF": that is what saves in steps look like.)
        const auto eof = s.bytes.find("%%EOF");
        const std::size_t complete_at = s.bytes.starts_with("%PDF") ? eof + 5 : s.bytes.size();
        const std::size_t step = complete_at > 4096 ? 97 : 1;
        for (std::size_t cut = 0; cut < complete_at; cut += step) {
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

// A writer that fills a file out of order, last piece first, as
// peer-to-peer programs do, closing it between pieces: into a file of
// zeros written ahead (what FUSE file systems and a read-back after
// fallocate show: no hole to see), a sparse file and a preallocated one.
// Until the last piece lands, no proof may pass.
TEST_F(WholeFiles, AnOutOfOrderWriterIsNeverWholeBeforeItsLastPiece) {
    const std::vector<std::pair<const char*, std::string>> files = {
        {"png, one IDAT", big_png()},
        {"docx", big_docx()},
        {"pdf, table", big_pdf(false)},
        {"pdf, cross-reference stream", big_pdf(true)},
        {"pdf saved with an update", big_pdf(true, 1)},
    };
    enum class Fill { Zeros, Sparse, Preallocated };
    constexpr std::size_t kPieces = 13;
    for (const auto& [name, bytes] : files) {
        for (const Fill fill : {Fill::Zeros, Fill::Sparse, Fill::Preallocated}) {
            SCOPED_TRACE(std::string(name) + (fill == Fill::Zeros    ? ", zero-filled"
                                              : fill == Fill::Sparse ? ", sparse"
                                                                     : ", preallocated"));
            const fs::path p = tmp.path() / ("pieces" + std::to_string(n++));
            const off_t size = static_cast<off_t>(bytes.size());
            {
                const int fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
                ASSERT_GE(fd, 0);
                if (fill == Fill::Zeros) {
                    const std::string zeros(bytes.size(), '\0');
                    ASSERT_EQ(::pwrite(fd, zeros.data(), zeros.size(), 0), size);
                    ASSERT_EQ(::fsync(fd), 0);
                } else if (fill == Fill::Sparse) {
                    ASSERT_EQ(::ftruncate(fd, size), 0);
                } else {
                    ASSERT_EQ(::posix_fallocate(fd, 0, size), 0);
                }
                ::close(fd);
            }
            const std::size_t piece = (bytes.size() + kPieces - 1) / kPieces;
            std::vector<std::size_t> order{kPieces - 1};
            for (std::size_t k = 0; k + 1 < kPieces; ++k)
                order.push_back(k);
            for (std::size_t w = 0; w < order.size(); ++w) {
                const std::size_t at = order[w] * piece;
                const std::size_t len = std::min(piece, bytes.size() - at);
                const int fd = ::open(p.c_str(), O_WRONLY | O_CLOEXEC);
                ASSERT_GE(fd, 0);
                ASSERT_EQ(::pwrite(fd, bytes.data() + at, len, static_cast<off_t>(at)), static_cast<ssize_t>(len));
                ::close(fd);
                const Proof proof = judge_path(p);
                if (w + 1 < order.size()) {
                    ASSERT_NE(proof, Proof::Whole) << "after " << w + 1 << " of " << kPieces << " pieces";
                } else {
                    EXPECT_EQ(proof, Proof::Whole);
                }
            }
        }
    }
}

// Bytes that lie about what they hold: a CRC that does not match, an
// object that is not where the cross-reference says.
TEST_F(WholeFiles, EveryByteIsChecked) {
    std::string png = big_png();
    png[8 + 25 + 8 + 1000] ^= 0x10;  // inside the IDAT
    std::string docx = big_docx();
    docx[docx.find("word/document.xml") + 17 + 200] ^= 0x10;  // inside the deflated part
    std::string moved = big_pdf(false);
    moved.replace(moved.find("3 0 obj"), 7, "3 0 obk");
    std::string moved_stream = big_pdf(true);
    moved_stream.replace(moved_stream.find("5 0 obj"), 7, "5 0 ojb");
    std::string earlier = big_pdf(false, 1);
    earlier.replace(earlier.find("2 0 obj"), 7, "2 0 obx");  // named by the first save's table only
    std::string zeros = big_pdf(false);
    const auto stream_at = zeros.find("stream\n", zeros.find("5 0 obj")) + 7;
    zeros.replace(stream_at + 100, 4096, std::string(4096, '\0'));
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"png with a changed IDAT byte", png},
        {"docx with a changed deflated byte", docx},
        {"pdf with an object not at its offset", moved},
        {"pdf (cross-reference stream) with an object not at its offset", moved_stream},
        {"pdf whose earlier save names an object not at its offset", earlier},
        {"pdf with a stretch of zeros in a stream", zeros},
    };
    for (const auto& [name, bytes] : cases) {
        SCOPED_TRACE(name);
        EXPECT_NE(judge_bytes(bytes), Proof::Whole);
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
