// What the fuzz targets share: the model of keys and values that the C++
// tests use too (Field, in tests/cpp/record_model.hpp), the records built
// from it, the table's pairs in order, and the checks that stop a run with a
// message.
//
// A failed check prints "<target>: <what>" on stderr and aborts, so that
// libFuzzer saves the input that caused it; the target's name is the
// program's own (load_fuzzer, table_fuzzer).
#pragma once

#include <errno.h>  // program_invocation_short_name

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "../tests/cpp/record_model.hpp"
#include "store.hpp"

namespace fuzz_support {

using namespace record_model;

inline void require(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, what);
        std::abort();
    }
}

// Stops the run with table_check()'s description when the table is unsound.
inline void check_table(const Table* table) {
    const char* fault = table_check(table);
    if (fault != nullptr) {
        std::fprintf(stderr, "%s: table_check: %s\n", program_invocation_short_name, fault);
        std::abort();
    }
}

// A record holding `f`, which the caller releases; only called with no
// allocation failure armed.
inline Record* record_of(const Field& f) {
    Record* r = f.new_record();
    require(r != nullptr, "record_new failed with no failure armed");
    return r;
}

// The table's pairs in iteration order; their number must be its count.
inline FieldPairs snapshot(const Table* table) {
    FieldPairs pairs = pairs_in_order(table);
    require(pairs.size() == table_count(table), "live count differs from the pairs walked");
    return pairs;
}

}  // namespace fuzz_support
