// A test-only switch that makes the N-th store allocation fail.
//
// Compiled in only when QORM_FAULT_INJECTION is defined; otherwise
// fault_injection_should_fail() is a constant false and costs nothing.
// The counters are plain globals: the store runs single-threaded (under the
// interpreter lock when it is hosted by Python).
#pragma once

#include <cstdint>

#ifdef QORM_FAULT_INJECTION
// The Python module is built with hidden symbols; these three stay visible
// so that tests can reach them with ctypes.CDLL(qorm.__file__).
#define QORM_FAULT_INJECTION_API __attribute__((visibility("default")))

extern "C" {
// Make the `countdown`-th allocation from now fail (1 = the next one), and
// every later one too when `persistent` is non-zero. 0 turns failing off.
QORM_FAULT_INJECTION_API void qorm_fault_injection_arm(int64_t countdown, int persistent);
// Number of allocations that were made to fail since the last arm.
QORM_FAULT_INJECTION_API int64_t qorm_fault_injection_failures(void);
// Number of store blocks allocated and not yet released.
QORM_FAULT_INJECTION_API int64_t qorm_fault_injection_outstanding(void);
}
bool fault_injection_should_fail();
void fault_injection_count_release();
#else
inline bool fault_injection_should_fail() { return false; }
inline void fault_injection_count_release() {}
#endif
