// A block given back keeps its pages and is lent again to a request it fits.
// Fresh memory reads as zeros, so a block's old contents tell that it was kept.

#include <algorithm>
#include <cstdint>
#include <ostream>

#include "support.hpp"

namespace kelo::testing {
namespace {

constexpr std::size_t kUnit = OutputPool::kBlockBytes;

bool holds(const void* block, std::size_t bytes, unsigned char value) {
    const auto* first = static_cast<const unsigned char*>(block);
    return first[0] == value && first[bytes / 2] == value && first[bytes - 1] == value;
}

struct Fit {
    std::size_t kept, asked;
    bool reused;
};

// Names the case in reports; gtest would otherwise print the raw bytes, padding included.
void PrintTo(const Fit& fit, std::ostream* out) {
    *out << fit.asked << " bytes from a kept block of " << fit.kept << (fit.reused ? ": reused" : ": new");
}

class OutputPoolFit : public ::testing::TestWithParam<Fit> {};

TEST_P(OutputPoolFit, AKeptBlockServesRequestsThatWasteAtMostAQuarterOfIt) {
    const Fit fit = GetParam();
    OutputPool pool;
    void* const kept = pool.acquire(fit.kept);
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(kept) % kUnit, 0u);
    std::memset(kept, 7, fit.kept);
    pool.release(kept);
    void* const lent = pool.acquire(fit.asked);
    ASSERT_NE(lent, nullptr);
    EXPECT_EQ(lent == kept && holds(lent, std::min(fit.kept, fit.asked), 7), fit.reused);
    EXPECT_EQ(holds(lent, fit.asked, 0), !fit.reused);
    pool.release(lent);
}

INSTANTIATE_TEST_SUITE_P(Sizes, OutputPoolFit,
                         ::testing::Values(Fit{4 * kUnit, 4 * kUnit, true}, Fit{4 * kUnit, 3 * kUnit + 1, true},
                                           Fit{4 * kUnit, 3 * kUnit, true}, Fit{4 * kUnit, 2 * kUnit, false},
                                           Fit{4 * kUnit, 4 * kUnit + 1, false}, Fit{1, kUnit, true}));

TEST(OutputPool, KeepsOnlyTheNewestBlocks) {
    OutputPool pool;
    std::vector<void*> blocks;
    for (std::size_t i = 0; i <= OutputPool::kKeptBlocks; ++i) {
        blocks.push_back(pool.acquire(kUnit));
        ASSERT_NE(blocks.back(), nullptr);
        std::memset(blocks.back(), static_cast<int>(i + 1), kUnit);
    }
    for (void* block : blocks) {
        pool.release(block);
    }
    // The newest first; then the oldest, which went back to the system, is new memory, zeroed.
    for (std::size_t i = 0; i <= OutputPool::kKeptBlocks; ++i) {
        blocks[i] = pool.acquire(kUnit);
        const std::size_t filled = i < OutputPool::kKeptBlocks ? OutputPool::kKeptBlocks + 1 - i : 0;
        EXPECT_TRUE(holds(blocks[i], kUnit, static_cast<unsigned char>(filled))) << i;
    }
    for (void* block : blocks) {
        pool.release(block);
    }
}

}  // namespace
}  // namespace kelo::testing
