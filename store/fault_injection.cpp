// Counters behind the allocation-failure switch of test builds.
#include "fault_injection.hpp"

#ifdef QORM_FAULT_INJECTION

namespace {
int64_t countdown = 0;  // 0: off; k > 0: the k-th allocation from now fails
bool persistent = false;
int64_t failures = 0;
int64_t outstanding = 0;
}  // namespace

extern "C" QORM_FAULT_INJECTION_API void qorm_fault_injection_arm(int64_t n, int keep_failing) {
    countdown = n;
    persistent = keep_failing != 0;
    failures = 0;
}

extern "C" QORM_FAULT_INJECTION_API int64_t qorm_fault_injection_failures(void) { return failures; }

extern "C" QORM_FAULT_INJECTION_API int64_t qorm_fault_injection_outstanding(void) { return outstanding; }

bool fault_injection_should_fail() {
    if (countdown > 0 && --countdown == 0) {
        failures++;
        if (persistent) countdown = 1;
        return true;
    }
    outstanding++;
    return false;
}

void fault_injection_count_release() { outstanding--; }

#endif
