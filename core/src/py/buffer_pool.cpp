#include "buffer_pool.hpp"

#include <cstdint>
#include <cstdlib>
#include <new>
#include <vector>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace velkaron::py::pool {

namespace {

// Each buffer carries its capacity in a header just before the pointer given out.
constexpr size_t kHeader = 64;
constexpr size_t kPooledMin = size_t(1) << 20;  // smaller buffers are malloc's business
constexpr size_t kMaxKept = 4;
// Three float64 copies of a 1080p RGB image (50 MB each): a chain of steps
// on such an image finds the buffers of the last call again.
constexpr size_t kMaxKeptBytes = size_t(160) << 20;
// Fresh buffers of this size and more are aligned to huge pages and advised
// to use them, as NumPy does for its own data: a first touch then maps 2 MiB
// at a time instead of 4 KiB.
constexpr size_t kHugePage = size_t(2) << 20;
constexpr size_t kHugeMin = size_t(4) << 20;

// No lock: the binding layer acquires and releases with the GIL held (a
// result's buffer is given back by the deleter of its array's owner), so calls
// never overlap.
struct Pool {
    std::vector<char *> kept;  // header addresses
    size_t kept_bytes = 0;
};

Pool &the_pool() {
    static Pool *p = new Pool();  // never destroyed: buffers may be released during exit
    return *p;
}

size_t capacity(char *header) { return *reinterpret_cast<size_t *>(header); }

}  // namespace

void *acquire(size_t bytes) {
    if (bytes >= kPooledMin) {
        Pool &pool = the_pool();
        // Best fit among the kept buffers that are large enough, but not
        // wastefully so (at most twice the request).
        size_t best = pool.kept.size();
        for (size_t i = 0; i < pool.kept.size(); ++i) {
            size_t cap = capacity(pool.kept[i]);
            if (cap >= bytes && cap / 2 <= bytes &&
                (best == pool.kept.size() || cap < capacity(pool.kept[best])))
                best = i;
        }
        if (best != pool.kept.size()) {
            char *header = pool.kept[best];
            pool.kept.erase(pool.kept.begin() + (std::ptrdiff_t)best);
            pool.kept_bytes -= capacity(header);
            return header + kHeader;
        }
    }
    if (bytes > SIZE_MAX - kHeader - kHugePage) throw std::bad_alloc();
    const size_t align = bytes >= kHugeMin ? kHugePage : 64;
    size_t total = ((kHeader + bytes + align - 1) / align) * align;
    char *header = static_cast<char *>(std::aligned_alloc(align, total));
    if (!header) throw std::bad_alloc();
#ifdef MADV_HUGEPAGE
    if (align == kHugePage) (void)madvise(header, total, MADV_HUGEPAGE);  // advice: refusal changes nothing
#endif
    *reinterpret_cast<size_t *>(header) = total - kHeader;
    return header + kHeader;
}

void release(void *p) noexcept {
    if (!p) return;
    char *header = static_cast<char *>(p) - kHeader;
    size_t cap = capacity(header);
    if (cap >= kPooledMin && cap <= kMaxKeptBytes) {
        Pool &pool = the_pool();
        if (pool.kept.size() == kMaxKept || pool.kept_bytes + cap > kMaxKeptBytes) {
            // Make room by dropping the oldest kept buffer.
            char *oldest = pool.kept.front();
            pool.kept_bytes -= capacity(oldest);
            pool.kept.erase(pool.kept.begin());
            std::free(oldest);
        }
        if (pool.kept_bytes + cap <= kMaxKeptBytes) {
            pool.kept.push_back(header);
            pool.kept_bytes += cap;
            return;
        }
    }
    std::free(header);
}

}  // namespace velkaron::py::pool
