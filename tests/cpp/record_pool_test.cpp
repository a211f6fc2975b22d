// The record pool: block sizes in steps of 8, reuse of given-back blocks,
// pools that fill up and get room again, arenas given back to the system,
// and which addresses it owns. The pool is one per process, so every test
// compares its usage with what it was when the test began and gives back
// all it took.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "record_pool.hpp"

#if defined(__SANITIZE_ADDRESS__)
#define POOL_TEST_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define POOL_TEST_UNDER_ASAN 1
#endif
#endif

namespace {

struct Block {
    unsigned char* at;
    size_t size;
    unsigned char fill;
};

void fill(const Block& b) { std::memset(b.at, b.fill, b.size); }

bool intact(const Block& b) {
    return std::all_of(b.at, b.at + b.size, [&](unsigned char c) { return c == b.fill; });
}

Block take(size_t size, unsigned char fill_byte) {
    Block b{static_cast<unsigned char*>(record_pool_allocate(size)), size, fill_byte};
    EXPECT_NE(b.at, nullptr);
    fill(b);
    return b;
}

// A block's pool: pools are 16 KiB and aligned to it.
uintptr_t pool_of(const void* p) { return reinterpret_cast<uintptr_t>(p) & ~uintptr_t{16 * 1024 - 1}; }

class RecordPool : public testing::Test {
protected:
    void SetUp() override { start_ = record_pool_usage(); }
    void TearDown() override {
        const RecordPoolUsage end = record_pool_usage();
        EXPECT_EQ(end.blocks, start_.blocks);
        EXPECT_EQ(end.pools, start_.pools);
        // At most one emptied arena is kept for the next allocation.
        EXPECT_LE(end.arenas, start_.arenas + 1);
    }
    RecordPoolUsage start_{};
};

TEST_F(RecordPool, BlocksOfASizeSitOneStepOfEightApart) {
    for (size_t size : {1, 4, 8, 9, 20, 24, 25, 100, 511, 512}) {
        SCOPED_TRACE(size);
        std::vector<Block> blocks;
        for (int i = 0; i < 200; i++) blocks.push_back(take(size, static_cast<unsigned char>(i)));
        std::vector<uintptr_t> addresses;
        for (const Block& b : blocks) {
            EXPECT_EQ(reinterpret_cast<uintptr_t>(b.at) % 8, 0u);
            EXPECT_TRUE(record_pool_owns(b.at));
            addresses.push_back(reinterpret_cast<uintptr_t>(b.at));
        }
        std::sort(addresses.begin(), addresses.end());
        uintptr_t least_gap = UINTPTR_MAX;
        for (size_t i = 1; i < addresses.size(); i++) {
            if (pool_of(reinterpret_cast<void*>(addresses[i])) == pool_of(reinterpret_cast<void*>(addresses[i - 1])))
                least_gap = std::min(least_gap, addresses[i] - addresses[i - 1]);
        }
        EXPECT_EQ(least_gap, (size + 7) / 8 * 8);
        // No block overlaps another.
        for (const Block& b : blocks) EXPECT_TRUE(intact(b));
        for (const Block& b : blocks) record_pool_release(b.at);
    }
}

// Under AddressSanitizer every block opens the bytes asked for and no more,
// whichever way it is handed out: as the first block of a new pool, as one
// never handed out before, or as one given back.
TEST_F(RecordPool, ABlockOpensOnlyTheBytesAskedFor) {
#ifndef POOL_TEST_UNDER_ASAN
    GTEST_SKIP() << "needs the sanitizer build";
#else
    for (size_t size : {1, 4, 9, 20, 23, 100, 511}) {
        SCOPED_TRACE(size);
        const RecordPoolUsage before = record_pool_usage();
        Block first = take(size, 1);
        ASSERT_EQ(record_pool_usage().pools, before.pools + 1) << "the first block came from a pool in use";
        Block fresh = take(size, 2);
        Block keep = take(size, 3);
        record_pool_release(fresh.at);
        Block given_back = take(size, 4);
        ASSERT_EQ(given_back.at, fresh.at);
        for (const Block& b : {first, keep, given_back}) {
            EXPECT_EQ(__asan_region_is_poisoned(b.at, b.size), nullptr);
            EXPECT_TRUE(__asan_address_is_poisoned(b.at + b.size));
        }
        for (const Block& b : {first, keep, given_back}) record_pool_release(b.at);
    }
#endif
}

TEST_F(RecordPool, AGivenBackBlockIsTheNextOneOfItsSize) {
    Block keep = take(24, 1);  // keeps the pool in use
    Block a = take(24, 2);
    record_pool_release(a.at);
    Block b = take(20, 3);  // the same size of block
    EXPECT_EQ(b.at, a.at);
    EXPECT_TRUE(intact(keep));
    record_pool_release(b.at);
    record_pool_release(keep.at);
}

TEST_F(RecordPool, AFullPoolThatGetsABlockBackHandsItOutNext) {
    // Enough 512-byte blocks to fill several pools; the first pools are full.
    std::vector<Block> blocks;
    for (int i = 0; i < 200; i++) blocks.push_back(take(512, static_cast<unsigned char>(i)));
    const Block middle = blocks[10];
    ASSERT_EQ(pool_of(middle.at), pool_of(blocks[0].at));
    record_pool_release(middle.at);
    Block again = take(512, 10);
    EXPECT_EQ(again.at, middle.at);
    blocks[10] = again;
    for (const Block& b : blocks) EXPECT_TRUE(intact(b));
    for (const Block& b : blocks) record_pool_release(b.at);
}

TEST_F(RecordPool, EmptiedArenasGoBackToTheSystem) {
    // 512-byte blocks take an arena per two thousand or so: this fills five.
    std::vector<Block> blocks;
    for (int i = 0; i < 10000; i++) blocks.push_back(take(512, static_cast<unsigned char>(i)));
    EXPECT_GE(record_pool_usage().arenas, start_.arenas + 4);
    std::vector<void*> first_blocks;
    for (size_t i = 0; i < blocks.size(); i += 2000) first_blocks.push_back(blocks[i].at);
    for (const Block& b : blocks) {
        EXPECT_TRUE(intact(b));
        record_pool_release(b.at);
    }
    // TearDown checks that at most one arena is left; the addresses of the
    // others belong to the pool no more.
    size_t still_owned = 0;
    for (void* p : first_blocks) still_owned += record_pool_owns(p) ? 1 : 0;
    EXPECT_LE(still_owned, 1u);
}

TEST_F(RecordPool, AddingAndRemovingOneBlockKeepsItsArena) {
    Block first = take(24, 1);
    record_pool_release(first.at);
    const size_t arenas = record_pool_usage().arenas;
    for (int i = 0; i < 1000; i++) {
        Block b = take(24, 2);
        EXPECT_EQ(b.at, first.at);
        record_pool_release(b.at);
        ASSERT_EQ(record_pool_usage().arenas, arenas);
    }
}

TEST_F(RecordPool, OwnsOnlyItsOwnBlocks) {
    Block pooled = take(16, 1);
    void* heap = std::malloc(16);
    int on_stack = 0;
    EXPECT_TRUE(record_pool_owns(pooled.at));
    EXPECT_TRUE(record_pool_owns(pooled.at + 15));
    EXPECT_FALSE(record_pool_owns(heap));
    EXPECT_FALSE(record_pool_owns(&on_stack));
    EXPECT_FALSE(record_pool_owns(nullptr));
    EXPECT_FALSE(record_pool_owns(reinterpret_cast<void*>(uintptr_t{1} << 50)));
    EXPECT_FALSE(record_pool_owns(reinterpret_cast<void*>(UINTPTR_MAX)));
    std::free(heap);
    record_pool_release(pooled.at);
}

TEST_F(RecordPool, RandomTakingAndGivingBackKeepsEveryBlockWhole) {
    std::mt19937 random(20261220);
    std::vector<Block> held;
    for (int step = 0; step < 200000; step++) {
        if (held.empty() || random() % 100 < 55) {
            held.push_back(take(1 + random() % RECORD_POOL_MAX_BLOCK, static_cast<unsigned char>(random())));
        } else {
            const size_t i = random() % held.size();
            ASSERT_TRUE(intact(held[i])) << "step " << step;
            record_pool_release(held[i].at);
            held[i] = held.back();
            held.pop_back();
        }
        ASSERT_EQ(record_pool_usage().blocks, start_.blocks + held.size());
    }
    for (const Block& b : held) {
        EXPECT_TRUE(intact(b));
        record_pool_release(b.at);
    }
}

}  // namespace
