// Microbenchmarks of the record store alone, without Python: insertion,
// lookup (hit and miss), removal, rebuild, and SipHash-1-2 throughput by
// length. They show what the core costs apart from the binding, so the
// Python benchmark's figures can be split into store time and call time.
//
// Keys and values are 16-byte byte strings, as in the Python benchmark's main
// workload. Lookups and removals visit the keys in a shuffled order, so a
// large table pays the cache misses a program touching its keys at random
// would pay; the probes' own bytes lie in one array in that order, so the
// misses are the table's alone. Memory comes from the C heap here (the
// module takes records from its record pool), so record allocation costs
// differ a little.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "table_layout.hpp"

namespace {

constexpr size_t KEY_LENGTH = 16;

// The 16 bytes of key number i: a bijective mix of i, so keys are distinct
// and their bytes look random.
void key_bytes(uint64_t i, uint64_t salt, unsigned char out[KEY_LENGTH]) {
    uint64_t a = (i + salt) * 0x9e3779b97f4a7c15ULL;
    a ^= a >> 31;
    uint64_t b = a * 0xbf58476d1ce4e5b9ULL + salt;
    std::memcpy(out, &a, 8);
    std::memcpy(out + 8, &b, 8);
}

// The bytes of the keys a loop probes with, in a shuffled order, one after
// another in one array. Each probe record is built from them in local
// storage, as the module builds its probes, so reading a probe costs no
// cache miss of its own: every miss a lookup pays is the table's.
class ProbeKeys {
public:
    ProbeKeys(size_t count, uint64_t salt) : bytes_(count * KEY_LENGTH) {
        std::vector<uint64_t> order(count);
        for (size_t i = 0; i < count; i++) order[i] = i;
        std::shuffle(order.begin(), order.end(), std::mt19937_64(42));
        for (size_t i = 0; i < count; i++) key_bytes(order[i], salt, &bytes_[i * KEY_LENGTH]);
    }
    const unsigned char* key(size_t i) const { return &bytes_[i * KEY_LENGTH]; }

private:
    std::vector<unsigned char> bytes_;
};

// A probe record in local storage, rebuilt for each key.
struct ProbeBlock {
    alignas(8) unsigned char block[record_block_size(KEY_LENGTH)];
    const Record* probe(const unsigned char* key) { return record_init(block, TYPE_BYTES, KEY_LENGTH, key); }
};

// Sets 16-byte key number i to a 16-byte value, through a probe in local
// storage as the module builds it.
void set_key(Table* table, const unsigned char* key, const unsigned char* value) {
    alignas(8) unsigned char block[record_block_size(KEY_LENGTH)];
    table_set(table, record_init(block, TYPE_BYTES, KEY_LENGTH, key), TYPE_BYTES, KEY_LENGTH, value);
}

// A table holding keys 0 .. count-1, each with a 16-byte value.
Table* filled_table(size_t count) {
    Table* table = table_new();
    for (size_t i = 0; i < count; i++) {
        unsigned char key[KEY_LENGTH], value[KEY_LENGTH];
        key_bytes(i, 0, key);
        key_bytes(i, 1, value);
        set_key(table, key, value);
    }
    return table;
}

// Set of new keys into an empty table, as the module's set does: a probe,
// and two records the table makes; the table grows through every rebuild on
// the way.
void BM_InsertNew(benchmark::State& state) {
    size_t count = static_cast<size_t>(state.range(0));
    std::vector<unsigned char> keys(count * KEY_LENGTH);
    for (size_t i = 0; i < count; i++) key_bytes(i, 0, &keys[i * KEY_LENGTH]);
    for (auto _ : state) {
        Table* table = table_new();
        for (size_t i = 0; i < count; i++) set_key(table, &keys[i * KEY_LENGTH], &keys[i * KEY_LENGTH]);
        state.PauseTiming();
        table_destroy(table);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * count));
}

// Set of keys already present to values of the same length: each value is
// rewritten in its old block.
void BM_InsertReplace(benchmark::State& state) {
    size_t count = static_cast<size_t>(state.range(0));
    Table* table = filled_table(count);
    std::vector<unsigned char> keys(count * KEY_LENGTH);
    for (size_t i = 0; i < count; i++) key_bytes(i, 0, &keys[i * KEY_LENGTH]);
    for (auto _ : state) {
        for (size_t i = 0; i < count; i++) set_key(table, &keys[i * KEY_LENGTH], &keys[i * KEY_LENGTH]);
    }
    table_destroy(table);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * count));
}

void lookup(benchmark::State& state, uint64_t probe_salt) {
    size_t count = static_cast<size_t>(state.range(0));
    Table* table = filled_table(count);
    ProbeKeys keys(count, probe_salt);
    ProbeBlock block;
    for (auto _ : state) {
        for (size_t i = 0; i < count; i++) benchmark::DoNotOptimize(table_lookup(table, block.probe(keys.key(i))));
    }
    table_destroy(table);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * count));
}

void BM_LookupHit(benchmark::State& state) { lookup(state, 0); }
void BM_LookupMiss(benchmark::State& state) { lookup(state, 7); }

// Removal of every key of a full table, in shuffled order.
void BM_Remove(benchmark::State& state) {
    size_t count = static_cast<size_t>(state.range(0));
    ProbeKeys keys(count, 0);
    ProbeBlock block;
    for (auto _ : state) {
        state.PauseTiming();
        Table* table = filled_table(count);
        state.ResumeTiming();
        for (size_t i = 0; i < count; i++) table_remove(table, block.probe(keys.key(i)));
        state.PauseTiming();
        table_destroy(table);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * count));
}

// One rebuild of a table of `count` live keys into a larger body: the
// resize of its block and the re-insertion of every index slot.
void BM_Rebuild(benchmark::State& state) {
    size_t count = static_cast<size_t>(state.range(0));
    for (auto _ : state) {
        state.PauseTiming();
        Table* table = filled_table(count);
        int64_t extra = table->body->usable + 1;
        state.ResumeTiming();
        benchmark::DoNotOptimize(table_reserve(table, extra));
        state.PauseTiming();
        table_destroy(table);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * count));
}

// record_hash, the store's SipHash-1-2, over a record of the given length.
void BM_SipHash(benchmark::State& state) {
    size_t length = static_cast<size_t>(state.range(0));
    std::vector<unsigned char> data(length);
    for (size_t i = 0; i < length; i++) data[i] = static_cast<unsigned char>(i * 131 + 7);
    Record* record = record_new(TYPE_BYTES, static_cast<uint16_t>(length), data.data());
    for (auto _ : state) benchmark::DoNotOptimize(record_hash(record));
    record_free(record);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * length));
}

void table_sizes(benchmark::internal::Benchmark* b) {
    for (int64_t count : {1000, 100000, 1000000}) b->Arg(count);
}

BENCHMARK(BM_InsertNew)->Apply(table_sizes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InsertReplace)->Apply(table_sizes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LookupHit)->Apply(table_sizes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LookupMiss)->Apply(table_sizes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Remove)->Apply(table_sizes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Rebuild)->Apply(table_sizes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SipHash)->Arg(8)->Arg(16)->Arg(64)->Arg(1024)->Arg(65535);

}  // namespace

BENCHMARK_MAIN();
