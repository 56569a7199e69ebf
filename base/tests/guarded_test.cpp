#include "base/guarded.hpp"

#include <shared_mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace {

using quarrin::base::Guarded;

// Every change made through lock() from several threads is kept.
TEST(Guarded, ChangesUnderTheLockAreNeverLost) {
    Guarded<std::vector<int>> values;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&values, t] {
            for (int i = 0; i < 1000; ++i)
                values.lock()->push_back(t);
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(values.read()->size(), 4000u);
}

// Readers of a read-write guarded value hold their handles at once: a
// second reader gets in while the first still holds its handle.
TEST(Guarded, ReadersShareAReadWriteLock) {
    Guarded<std::string, std::shared_mutex> text(std::in_place, "kept");
    const auto first = text.read();
    std::string seen;
    std::thread reader([&] { seen = *text.read(); });
    reader.join();
    EXPECT_EQ(seen, "kept");
    EXPECT_EQ(*first, "kept");
}

TEST(Guarded, ExchangeHandsBackTheValueBefore) {
    Guarded<std::string> text(std::in_place, "old");
    EXPECT_EQ(text.exchange("new"), "old");
    EXPECT_EQ(text.copy(), "new");
}

}  // namespace
