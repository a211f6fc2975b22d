// SipHash and the record hash.
//
// One implementation with the round counts as parameters serves both
// variants, so SipHash-2-4 reproducing its authors' reference vectors proves
// the construction that SipHash-1-2 (the record hash) shares with it. Every
// message lives in a heap block of exactly its own size, so a read past the
// data is an AddressSanitizer report in the sanitizer build.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "siphash.hpp"
#include "store_test_support.hpp"

namespace {

using namespace store_test;

// The reference vectors' key: the bytes 00 01 .. 0f.
constexpr uint64_t VECTOR_KEY_0 = 0x0706050403020100ULL;
constexpr uint64_t VECTOR_KEY_1 = 0x0f0e0d0c0b0a0908ULL;

// Reads a vector file: '#' lines are comments; line i of the rest is the hash
// of the i bytes 00 01 .. (i-1), as 8 hex bytes, lowest byte first.
std::vector<uint64_t> read_vectors(const std::string& name) {
    std::ifstream in(std::string(QORM_TEST_DATA) + "/" + name);
    EXPECT_TRUE(in.good()) << "cannot open " << name;
    std::vector<uint64_t> hashes;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        EXPECT_EQ(line.size(), 16u) << name << ": " << line;
        uint64_t h = 0;
        for (int i = 0; i < 8; i++) {
            h |= std::stoull(line.substr(2 * i, 2), nullptr, 16) << (8 * i);
        }
        hashes.push_back(h);
    }
    return hashes;
}

// A heap block of exactly `length` bytes holding 00 01 02 ...
std::unique_ptr<unsigned char[]> counting_message(size_t length) {
    std::unique_ptr<unsigned char[]> message(new unsigned char[length]);
    for (size_t i = 0; i < length; i++) message[i] = static_cast<unsigned char>(i);
    return message;
}

TEST(SipHash, TwoFourReproducesTheReferenceVectors) {
    std::vector<uint64_t> expected = read_vectors("siphash24-vectors.txt");
    ASSERT_EQ(expected.size(), 64u);
    for (size_t length = 0; length < expected.size(); length++) {
        auto message = counting_message(length);
        EXPECT_EQ((siphash::hash<2, 4>(VECTOR_KEY_0, VECTOR_KEY_1, message.get(), length)),
                  expected[length])
            << "message length " << length;
    }
}

TEST(SipHash, OneTwoMatchesItsVectors) {
    std::vector<uint64_t> expected = read_vectors("siphash12-vectors.txt");
    ASSERT_EQ(expected.size(), 64u);
    for (size_t length = 0; length < expected.size(); length++) {
        auto message = counting_message(length);
        EXPECT_EQ((siphash::hash<1, 2>(VECTOR_KEY_0, VECTOR_KEY_1, message.get(), length)),
                  expected[length])
            << "message length " << length;
    }
}

std::string pattern(size_t length) {
    std::string data(length, '\0');
    for (size_t i = 0; i < length; i++) data[i] = static_cast<char>(i * 7 + 3);
    return data;
}

// A second, plainer SipHash-c-d written from the definition: pad the message
// with zeros to 7 bytes short of a multiple of 8, append the length byte,
// then compress the padded message word by word. It is checked against the
// published vectors below and then stands in for them on long messages,
// where the length byte wraps.
uint64_t padded_reference_siphash(int compression_rounds, int finalisation_rounds, uint64_t k0,
                                  uint64_t k1, const std::vector<unsigned char>& message) {
    std::vector<unsigned char> padded = message;
    while (padded.size() % 8 != 7) padded.push_back(0);
    padded.push_back(static_cast<unsigned char>(message.size()));

    uint64_t v[4] = {k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL,
                     k0 ^ 0x6c7967656e657261ULL, k1 ^ 0x7465646279746573ULL};
    auto rotl = [](uint64_t x, int b) { return (x << b) | (x >> (64 - b)); };
    auto sip_round = [&] {
        v[0] += v[1]; v[1] = rotl(v[1], 13); v[1] ^= v[0]; v[0] = rotl(v[0], 32);
        v[2] += v[3]; v[3] = rotl(v[3], 16); v[3] ^= v[2];
        v[0] += v[3]; v[3] = rotl(v[3], 21); v[3] ^= v[0];
        v[2] += v[1]; v[1] = rotl(v[1], 17); v[1] ^= v[2]; v[2] = rotl(v[2], 32);
    };
    for (size_t at = 0; at < padded.size(); at += 8) {
        uint64_t m = 0;
        for (int i = 7; i >= 0; i--) m = (m << 8) | padded[at + static_cast<size_t>(i)];
        v[3] ^= m;
        for (int r = 0; r < compression_rounds; r++) sip_round();
        v[0] ^= m;
    }
    v[2] ^= 0xff;
    for (int r = 0; r < finalisation_rounds; r++) sip_round();
    return v[0] ^ v[1] ^ v[2] ^ v[3];
}

TEST(SipHash, LongMessagesMatchThePaddedReference) {
    std::vector<uint64_t> expected = read_vectors("siphash24-vectors.txt");
    ASSERT_EQ(expected.size(), 64u);
    for (size_t length = 0; length < expected.size(); length++) {
        std::vector<unsigned char> message(length);
        for (size_t i = 0; i < length; i++) message[i] = static_cast<unsigned char>(i);
        ASSERT_EQ(padded_reference_siphash(2, 4, VECTOR_KEY_0, VECTOR_KEY_1, message), expected[length])
            << "the reference itself is wrong at length " << length;
    }

    std::vector<size_t> lengths = {255, 256, 257, 1000, 65535, 65536, 100007};
    for (size_t length = 64; length < 300; length++) lengths.push_back(length);
    for (size_t length : lengths) {
        std::vector<unsigned char> message(length);
        for (size_t i = 0; i < length; i++) message[i] = static_cast<unsigned char>(i * 131 + 7);
        std::unique_ptr<unsigned char[]> exact(new unsigned char[length]);
        std::memcpy(exact.get(), message.data(), length);
        EXPECT_EQ((siphash::hash<2, 4>(VECTOR_KEY_0, VECTOR_KEY_1, exact.get(), length)),
                  padded_reference_siphash(2, 4, VECTOR_KEY_0, VECTOR_KEY_1, message))
            << "2-4, length " << length;
        EXPECT_EQ((siphash::hash<1, 2>(VECTOR_KEY_0, VECTOR_KEY_1, exact.get(), length)),
                  padded_reference_siphash(1, 2, VECTOR_KEY_0, VECTOR_KEY_1, message))
            << "1-2, length " << length;
    }
}

// Whole blocks plus every tail size that matters: none, 7 bytes, and the
// largest record.
TEST(RecordHash, IsSipHashOneTwoOfTheDataAlone) {
    for (size_t length : {0u, 1u, 7u, 8u, 15u, 16u, 65535u}) {
        SCOPED_TRACE("length " + std::to_string(length));
        std::string data = pattern(length);
        std::unique_ptr<unsigned char[]> message(new unsigned char[length]);
        std::memcpy(message.get(), data.data(), length);
        uint64_t expected =
            siphash::hash<1, 2>(RECORD_HASH_KEY_0, RECORD_HASH_KEY_1, message.get(), length);

        ExactRecord as_bytes(TYPE_BYTES, data);
        ExactRecord as_other_tag(7, data);
        EXPECT_EQ(record_hash(as_bytes.get()), expected);
        // The tag is not hashed.
        EXPECT_EQ(record_hash(as_other_tag.get()), expected);
        // Nor is the spare byte after the data that record_new writes.
        RecordHandle built(new_bytes_record(data));
        EXPECT_EQ(record_hash(built.get()), expected);
    }
}

TEST(RecordHash, DependsOnEveryDataByteAndTheLength) {
    std::string data = pattern(20);
    uint64_t base = record_hash(bytes_probe(data).get());
    for (size_t i = 0; i < data.size(); i++) {
        std::string changed = data;
        changed[i] ^= 1;
        EXPECT_NE(record_hash(bytes_probe(changed).get()), base) << "byte " << i;
    }
    // A trailing zero byte changes the length, which the last block carries.
    EXPECT_NE(record_hash(bytes_probe(std::string(8, '\0')).get()),
              record_hash(bytes_probe(std::string(9, '\0')).get()));
    EXPECT_NE(record_hash(bytes_probe("").get()), record_hash(bytes_probe(std::string(1, '\0')).get()));
}

}  // namespace
