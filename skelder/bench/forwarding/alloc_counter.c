/*
 * Heap allocation counter, loaded with LD_PRELOAD into a forwarder under
 * benchmark. With ALLOC_COUNTER_FILE set, every malloc, calloc, realloc and
 * aligned allocation of the process (operator new included) adds one to a
 * counter of the calling thread in a shared file mapping, which the traffic
 * generator sums while the process runs. Each thread has a slot of its own
 * (one cache line), so counting adds no contention between threads.
 *
 * The variable and LD_PRELOAD are removed from the environment at load, so
 * the hook commands that the forwarder runs are not counted.
 */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#define SLOTS 256
#define SLOT_WORDS 8 /* 64 bytes */

extern void* __libc_malloc(size_t);
extern void* __libc_calloc(size_t, size_t);
extern void* __libc_realloc(void*, size_t);
extern void* __libc_memalign(size_t, size_t);

static uint64_t* counters;
static unsigned nextSlot;
static __thread int slot __attribute__((tls_model("initial-exec"))) = -1;

__attribute__((constructor)) static void openCounters(void) {
    const char* path = getenv("ALLOC_COUNTER_FILE");
    if (!path) return;
    int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    size_t size = SLOTS * SLOT_WORDS * sizeof(uint64_t);
    if (ftruncate(fd, (off_t)size) == 0) {
        void* map = mmap(NULL, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (map != MAP_FAILED) counters = map;
    }
    close(fd);
    unsetenv("ALLOC_COUNTER_FILE");
    unsetenv("LD_PRELOAD");
}

static void count(void) {
    if (!counters) return;
    if (slot < 0) {
        unsigned s = __atomic_fetch_add(&nextSlot, 1, __ATOMIC_RELAXED);
        slot = (int)(s < SLOTS ? s : SLOTS - 1);
    }
    __atomic_fetch_add(&counters[slot * SLOT_WORDS], 1, __ATOMIC_RELAXED);
}

void* malloc(size_t size) {
    count();
    return __libc_malloc(size);
}

void* calloc(size_t n, size_t size) {
    count();
    return __libc_calloc(n, size);
}

void* realloc(void* p, size_t size) {
    count();
    return __libc_realloc(p, size);
}

void* memalign(size_t alignment, size_t size) {
    count();
    return __libc_memalign(alignment, size);
}

void* aligned_alloc(size_t alignment, size_t size) {
    count();
    return __libc_memalign(alignment, size);
}

int posix_memalign(void** out, size_t alignment, size_t size) {
    if (alignment % sizeof(void*) != 0 || (alignment & (alignment - 1)) != 0) return 22; /* EINVAL */
    count();
    void* p = __libc_memalign(alignment, size);
    if (!p) return 12; /* ENOMEM */
    *out = p;
    return 0;
}
