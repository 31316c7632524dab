// alloc_count.c: an LD_PRELOAD library that counts heap allocations.
//
// bench/run compiles it into the build directory and starts the server with
//   LD_PRELOAD=alloc_count.so ALLOC_COUNT_FILE=<file>
// Every call to malloc, calloc, realloc, the aligned allocators and free is
// counted with relaxed atomics in a small file mapped shared, so the counts
// can be read at any moment from outside (bench/client.py reads them before
// and after a fixed number of requests). operator new and delete of libstdc++
// come through malloc and free, so they are counted too.
//
// The file holds four little-endian uint64 values: allocations, frees,
// requested bytes, and a magic value written once the mapping is in place.
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

extern void* __libc_malloc(size_t size);
extern void* __libc_calloc(size_t count, size_t size);
extern void* __libc_realloc(void* ptr, size_t size);
extern void* __libc_memalign(size_t alignment, size_t size);
extern void __libc_free(void* ptr);

enum { kAllocs, kFrees, kBytes, kMagic, kSlots };

// Counts before the mapping exists (the loader's own calls) land here.
static uint64_t early[kSlots];
static uint64_t* counts = early;

static void add(int slot, uint64_t n) {
  uint64_t* c = __atomic_load_n(&counts, __ATOMIC_ACQUIRE);
  __atomic_fetch_add(&c[slot], n, __ATOMIC_RELAXED);
}

__attribute__((constructor)) static void mapCounts(void) {
  const char* path = getenv("ALLOC_COUNT_FILE");
  if (path == NULL) {
    return;
  }
  int fd = open(path, O_RDWR | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) {
    return;
  }
  size_t size = kSlots * sizeof(uint64_t);
  if (ftruncate(fd, (off_t)size) != 0) {
    close(fd);
    return;
  }
  void* map = mmap(NULL, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);
  if (map == MAP_FAILED) {
    return;
  }
  uint64_t* shared = map;
  for (int i = 0; i < kMagic; i++) {
    shared[i] = early[i];
  }
  shared[kMagic] = 0x746e756f63636c61u;  // "alccount"
  __atomic_store_n(&counts, shared, __ATOMIC_RELEASE);
}

void* malloc(size_t size) {
  add(kAllocs, 1);
  add(kBytes, size);
  return __libc_malloc(size);
}

void* calloc(size_t count, size_t size) {
  add(kAllocs, 1);
  add(kBytes, count * size);
  return __libc_calloc(count, size);
}

void* realloc(void* ptr, size_t size) {
  add(kAllocs, 1);
  add(kBytes, size);
  return __libc_realloc(ptr, size);
}

void* memalign(size_t alignment, size_t size) {
  add(kAllocs, 1);
  add(kBytes, size);
  return __libc_memalign(alignment, size);
}

void* aligned_alloc(size_t alignment, size_t size) {
  return memalign(alignment, size);
}

int posix_memalign(void** out, size_t alignment, size_t size) {
  if (alignment < sizeof(void*) || (alignment & (alignment - 1)) != 0) {
    return EINVAL;
  }
  void* p = memalign(alignment, size);
  if (p == NULL) {
    return ENOMEM;
  }
  *out = p;
  return 0;
}

void free(void* ptr) {
  if (ptr != NULL) {
    add(kFrees, 1);
  }
  __libc_free(ptr);
}
