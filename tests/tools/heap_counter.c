/* SPDX-License-Identifier: BSD-3-Clause */
/* A counting allocator to preload into a tool (LD_PRELOAD): it hands every
 * request to the C library's own allocator and keeps the bytes in use and
 * their peak; at exit it writes the peak in bytes to the file named by
 * NN_HEAP_REPORT. Unlike the resident set, that peak is what the program
 * itself allocates, not which shared libraries the system maps and touches.
 * Sizes are the blocks' usable sizes, so what a free gives back always
 * matches what its allocation took. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <malloc.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

/* glibc's allocator under its exported internal names: calling these from
 * the replacements below needs no symbol lookup, which itself allocates. */
extern void *__libc_malloc(size_t size);
extern void __libc_free(void *ptr);
extern void *__libc_calloc(size_t count, size_t size);
extern void *__libc_realloc(void *ptr, size_t size);
extern void *__libc_memalign(size_t alignment, size_t size);

#define NN_EXPORT __attribute__((visibility("default")))

/* Signed: a block the dynamic loader allocated before this library took over
 * may be freed here without having been counted. */
static atomic_llong in_use;
static atomic_llong peak;

static void add(size_t bytes) {
  const long long now = atomic_fetch_add(&in_use, (long long)bytes) + (long long)bytes;
  long long seen = atomic_load(&peak);
  while (now > seen && !atomic_compare_exchange_weak(&peak, &seen, now)) {
  }
}

static void sub(size_t bytes) { atomic_fetch_sub(&in_use, (long long)bytes); }

static void *taken(void *ptr) {
  if (ptr != NULL) add(malloc_usable_size(ptr));
  return ptr;
}

NN_EXPORT void *malloc(size_t size) { return taken(__libc_malloc(size)); }

NN_EXPORT void free(void *ptr) {
  if (ptr == NULL) return;
  sub(malloc_usable_size(ptr));
  __libc_free(ptr);
}

NN_EXPORT void *calloc(size_t count, size_t size) { return taken(__libc_calloc(count, size)); }

NN_EXPORT void *realloc(void *ptr, size_t size) {
  const size_t before = ptr != NULL ? malloc_usable_size(ptr) : 0;
  void *moved = __libc_realloc(ptr, size);
  if (moved != NULL) {
    sub(before);
    add(malloc_usable_size(moved));
  } else if (size == 0) {
    sub(before);  /* glibc frees the block and returns null */
  }
  return moved;
}

NN_EXPORT void *memalign(size_t alignment, size_t size) { return taken(__libc_memalign(alignment, size)); }

NN_EXPORT void *aligned_alloc(size_t alignment, size_t size) { return memalign(alignment, size); }

NN_EXPORT int posix_memalign(void **out, size_t alignment, size_t size) {
  if (alignment < sizeof(void *) || (alignment & (alignment - 1)) != 0) return EINVAL;
  void *ptr = memalign(alignment, size);
  if (ptr == NULL) return ENOMEM;
  *out = ptr;
  return 0;
}

NN_EXPORT void *valloc(size_t size) { return memalign((size_t)sysconf(_SC_PAGESIZE), size); }

NN_EXPORT void *pvalloc(size_t size) {
  const size_t page = (size_t)sysconf(_SC_PAGESIZE);
  return memalign(page, (size + page - 1) / page * page);
}

__attribute__((destructor)) static void report(void) {
  const char *path = getenv("NN_HEAP_REPORT");
  if (path == NULL) return;
  char line[32];
  const int n = snprintf(line, sizeof line, "%lld\n", atomic_load(&peak));
  const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  if (write(fd, line, (size_t)n) != n) {
    /* nothing to do: the test finds the report short */
  }
  close(fd);
}
