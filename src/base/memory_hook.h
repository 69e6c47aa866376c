// For tests, not part of the library's interface: makes the n-th allocation
// through memory.h from now on fail (1: the next one), once; 0 disarms.
// Returns how many allocations were made since the last call.
#pragma once

long memory_fail_allocation(long n);
