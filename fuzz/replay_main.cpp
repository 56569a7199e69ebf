// Runs a fuzz target without libFuzzer, so that `make test` exercises it on
// any compiler: every seed as it is, then a fixed number of mutations of
// the seeds (bytes flipped, inserted, dropped, lengths set to extremes,
// pieces of one seed spliced into another) from a fixed random seed, so a
// failure repeats exactly.
// Usage: replay SEEDS_DIR [MUTATIONS]
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

void run(const std::string& bytes) {
    (void)LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

std::string mutate(std::string s, const std::vector<std::string>& seeds, std::mt19937_64& rng) {
    auto pick = [&](std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(rng() % n); };
    const int steps = 1 + static_cast<int>(rng() % 4);
    for (int i = 0; i < steps; ++i) {
        switch (rng() % 7) {
            case 0:  // flip a byte
                if (!s.empty()) s[pick(s.size())] ^= static_cast<char>(1 + rng() % 255);
                break;
            case 1:  // insert bytes
                s.insert(pick(s.size() + 1), std::string(1 + pick(8), static_cast<char>(rng())));
                break;
            case 2:  // drop bytes
                if (!s.empty()) {
                    const std::size_t at = pick(s.size());
                    s.erase(at, 1 + pick(s.size() - at));
                }
                break;
            case 3:  // a 4-byte length at an extreme
                if (s.size() >= 4) {
                    static const std::uint32_t extremes[] = {0, 1, 0x7fffffff, 0xffffffff, 64u << 20, (64u << 20) + 1};
                    const std::uint32_t v = extremes[pick(std::size(extremes))];
                    const std::size_t at = pick(s.size() - 3);
                    for (int b = 0; b < 4; ++b)
                        s[at + static_cast<std::size_t>(b)] = static_cast<char>((v >> (8 * b)) & 0xff);
                }
                break;
            case 4:  // cut the end
                s.resize(pick(s.size() + 1));
                break;
            case 5: {  // splice in a piece of another seed
                const std::string& other = seeds[pick(seeds.size())];
                if (other.empty()) break;
                const std::size_t from = pick(other.size());
                s.insert(pick(s.size() + 1), other.substr(from, 1 + pick(other.size() - from)));
                break;
            }
            default:  // repeat a piece
                if (!s.empty()) {
                    const std::size_t from = pick(s.size());
                    s.insert(pick(s.size() + 1), s.substr(from, 1 + pick(s.size() - from)));
                }
                break;
        }
    }
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s SEEDS_DIR [MUTATIONS]\n", argv[0]);
        return 2;
    }
    const long mutations = argc > 2 ? std::strtol(argv[2], nullptr, 10) : 20000;
    std::vector<std::string> seeds;
    for (const auto& e : std::filesystem::directory_iterator(argv[1])) {
        std::ifstream in(e.path(), std::ios::binary);
        seeds.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    if (seeds.empty()) {
        std::fprintf(stderr, "no seeds in %s\n", argv[1]);
        return 2;
    }
    for (const auto& s : seeds)
        run(s);
    std::mt19937_64 rng(20261215);
    for (long i = 0; i < mutations; ++i)
        run(mutate(seeds[static_cast<std::size_t>(rng() % seeds.size())], seeds, rng));
    std::printf("%zu seeds and %ld mutations read\n", seeds.size(), mutations);
    return 0;
}
