// SipHash with its round counts as template parameters.
//
// One implementation serves every variant: SipHash-c-d runs c compression
// rounds per 8-byte block and d finalisation rounds. The store hashes its
// keys with SipHash-1-2; the tests also run SipHash-2-4 against the published
// reference vectors, which proves the construction both variants share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace siphash {

inline uint64_t rotate_left(uint64_t x, int bits) {
    return (x << bits) | (x >> (64 - bits));
}

inline uint64_t load_le64(const unsigned char* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    v = __builtin_bswap64(v);
#endif
    return v;
}

struct State {
    uint64_t v0, v1, v2, v3;

    void round() {
        v0 += v1; v1 = rotate_left(v1, 13); v1 ^= v0; v0 = rotate_left(v0, 32);
        v2 += v3; v3 = rotate_left(v3, 16); v3 ^= v2;
        v0 += v3; v3 = rotate_left(v3, 21); v3 ^= v0;
        v2 += v1; v1 = rotate_left(v1, 17); v1 ^= v2; v2 = rotate_left(v2, 32);
    }
};

// SipHash-c-d of `length` bytes at `data` under the key (k0, k1). Reads
// exactly `length` bytes: whole blocks as words, the tail byte by byte.
// Inlined by force: a key's hash is a few dozen instructions, which a call
// would add to.
template <int CompressionRounds, int FinalisationRounds>
__attribute__((always_inline)) inline uint64_t hash(uint64_t k0, uint64_t k1, const void* data, size_t length) {
    State s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL,
            k0 ^ 0x6c7967656e657261ULL, k1 ^ 0x7465646279746573ULL};
    const unsigned char* p = static_cast<const unsigned char*>(data);
    const unsigned char* block_end = p + (length & ~size_t{7});

    for (; p != block_end; p += 8) {
        uint64_t m = load_le64(p);
        s.v3 ^= m;
        for (int i = 0; i < CompressionRounds; i++) s.round();
        s.v0 ^= m;
    }

    // Last word: the message length modulo 256 in the top byte, the 0 to 7
    // remaining bytes little-endian below it.
    uint64_t b = static_cast<uint64_t>(length & 0xff) << 56;
    switch (length & 7) {
        case 7: b |= static_cast<uint64_t>(p[6]) << 48; [[fallthrough]];
        case 6: b |= static_cast<uint64_t>(p[5]) << 40; [[fallthrough]];
        case 5: b |= static_cast<uint64_t>(p[4]) << 32; [[fallthrough]];
        case 4: b |= static_cast<uint64_t>(p[3]) << 24; [[fallthrough]];
        case 3: b |= static_cast<uint64_t>(p[2]) << 16; [[fallthrough]];
        case 2: b |= static_cast<uint64_t>(p[1]) << 8; [[fallthrough]];
        case 1: b |= static_cast<uint64_t>(p[0]); break;
        case 0: break;
    }
    s.v3 ^= b;
    for (int i = 0; i < CompressionRounds; i++) s.round();
    s.v0 ^= b;

    s.v2 ^= 0xff;
    for (int i = 0; i < FinalisationRounds; i++) s.round();
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

}  // namespace siphash
