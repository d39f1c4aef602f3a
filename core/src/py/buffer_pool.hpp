// A small pool of large output buffers (core-internal: reached through
// pooled_array of numpy.hpp). Returning a freed buffer to the pool,
// instead of to the system, spares the page faults of mapping fresh memory for
// every new array of the same size (several milliseconds for a few MiB on a
// virtual machine). Small requests go straight to malloc. Not thread-safe:
// callers serialise every acquire and release (the modules hold the GIL).
#pragma once

#include <cstddef>

namespace velkaron::py::pool {

// At least `bytes` bytes, 64-byte aligned; throws std::bad_alloc.
void *acquire(size_t bytes);

// Gives back a buffer from acquire(); null is ignored.
void release(void *p) noexcept;

}  // namespace velkaron::py::pool
