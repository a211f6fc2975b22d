// Drives the record pool with the input as a list of two-byte steps: take a
// block of some size, give one back, or take a run of blocks of one size
// (enough of them fill pools and arenas, and giving them back empties
// them). Every block is filled when taken and checked when given back, and
// the pool's count of blocks out is checked after each step; at the end
// every block goes back and the pool must hold no pool and at most the one
// arena it keeps. Under AddressSanitizer the pool opens only the bytes of
// blocks handed out, so a block that overlaps another, or a step past a
// block's end, is reported as well.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "record_pool.hpp"

namespace {

struct Held {
    unsigned char* at;
    size_t size;
    unsigned char fill;
};

// More blocks than this are not taken, to keep a run's memory bounded.
constexpr size_t MOST_HELD = 20000;

void take(std::vector<Held>& held, size_t size, unsigned char fill) {
    auto* at = static_cast<unsigned char*>(record_pool_allocate(size));
    if (at == nullptr || !record_pool_owns(at) || reinterpret_cast<uintptr_t>(at) % 8 != 0) std::abort();
    std::memset(at, fill, size);
    held.push_back(Held{at, size, fill});
}

void give_back(std::vector<Held>& held, size_t i) {
    const Held h = held[i];
    for (size_t b = 0; b < h.size; b++) {
        if (h.at[b] != h.fill) std::abort();
    }
    record_pool_release(h.at);
    held[i] = held.back();
    held.pop_back();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const RecordPoolUsage start = record_pool_usage();
    std::vector<Held> held;
    for (size_t i = 0; i + 1 < size; i += 2) {
        const uint8_t op = data[i];
        const uint8_t arg = data[i + 1];
        const auto fill = static_cast<unsigned char>(i * 31 + arg);
        if (held.empty() || op < 128) {
            if (held.size() < MOST_HELD) take(held, 1 + ((size_t{op} << 8 | arg) % RECORD_POOL_MAX_BLOCK), fill);
        } else if (op < 240) {
            give_back(held, arg % held.size());
        } else {
            const size_t block = 8 * (1 + arg % (RECORD_POOL_MAX_BLOCK / 8));
            for (size_t n = 0; n < 2048 && held.size() < MOST_HELD; n++) take(held, block, fill);
        }
        if (record_pool_usage().blocks != start.blocks + held.size()) std::abort();
    }
    while (!held.empty()) give_back(held, held.size() - 1);
    const RecordPoolUsage end = record_pool_usage();
    if (end.blocks != start.blocks || end.pools != 0 || end.arenas > 1) std::abort();
    return 0;
}
