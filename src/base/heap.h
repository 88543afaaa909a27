// Giving freed memory back to the system.
//
// The allocator keeps memory freed in the middle of a thread's heap for reuse, so a burst that
// filled the heaps (hostile megabyte headers, a hundred thousand rate-limit buckets) leaves the
// process larger after it ends. Code that has just freed much calls releaseFreeMemory. Thread-safe.
#pragma once

namespace vorlane {

// Hands every heap's free pages back to the system (malloc_trim), at most once a second whoever
// asks; a call within the second returns at once. Costs a walk over the heaps: call it after
// freeing much, not per request.
void releaseFreeMemory();

}  // namespace vorlane
