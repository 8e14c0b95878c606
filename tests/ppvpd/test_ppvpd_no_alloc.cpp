// SPDX-License-Identifier: BSD-3-Clause
// A frame allocates nothing: the allocation functions of the whole process
// are watched while the post-processor runs frames. glibc's qsort, for one,
// would allocate its merge buffer here.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include <gtest/gtest.h>

#include "box_encoder.h"
#include "owned_postproc.h"
#include "ppvpd_internal.h"

namespace {
bool g_counting = false;
long g_allocations = 0;

void note_allocation() {
  if (g_counting) ++g_allocations;
}
}  // namespace

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer owns malloc; it reports every allocation to a hook. (GCC
// ships no header for this part of the sanitizer interface.)
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void *, std::size_t),
                                                         void (*free_hook)(const volatile void *));
namespace {
void malloc_hook(const volatile void *, std::size_t) { note_allocation(); }
void free_hook(const volatile void *) {}
const int kHooked = __sanitizer_install_malloc_and_free_hooks(malloc_hook, free_hook);
}  // namespace
#elif defined(__GLIBC__)
// glibc lets a program replace malloc, for the C library's own calls too.
extern "C" {
void *__libc_malloc(std::size_t);
void *__libc_calloc(std::size_t, std::size_t);
void *__libc_realloc(void *, std::size_t);
void __libc_free(void *);

void *malloc(std::size_t bytes) {
  note_allocation();
  return __libc_malloc(bytes);
}
void *calloc(std::size_t count, std::size_t bytes) {
  note_allocation();
  return __libc_calloc(count, bytes);
}
void *realloc(void *p, std::size_t bytes) {
  note_allocation();
  return __libc_realloc(p, bytes);
}
void free(void *p) { __libc_free(p); }
}
#define NN_WATCHES_ALLOCATIONS 1
#endif

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(NN_WATCHES_ALLOCATIONS)
constexpr bool kWatching = true;
#else
constexpr bool kWatching = false;
#endif

using ppvpd_encoder::DetectorTensors;

template <typename F>
long allocations_in(F f) {
  g_allocations = 0;
  g_counting = true;
  f();
  g_counting = false;
  return g_allocations;
}

TEST(NoAllocation, TheWatchSeesTheCLibrarysQsort) {
  if (!kWatching) GTEST_SKIP() << "allocations cannot be watched with this C library";
  std::vector<ResultPPVPD> t(2000, ResultPPVPD{0, 0, 1, 1, 0.5f, 1});
  const long seen = allocations_in([&] {
    std::qsort(t.data(), t.size(), sizeof(ResultPPVPD), Kv_PPVPD::qsortCmpFunc);
    delete new int(3);
  });
  EXPECT_GE(seen, 1);
}

TEST(NoAllocation, FramesAllocateNothing) {
  if (!kWatching) GTEST_SKIP() << "allocations cannot be watched with this C library";
  Owned p(get_ppvpd(416, 544));
  ASSERT_NE(p, nullptr);
  ASSERT_EQ(p->init(), 0);

  DetectorTensors crowded(416, 544);  // every cell a candidate: the 2000 limit
  crowded.fill(1.0f, 3.0f);
  DetectorTensors few(416, 544);
  for (int i = 0; i < 12; ++i) {
    const float x = 10.0f + 30.0f * static_cast<float>(i);
    ASSERT_TRUE(few.encode({x, 40, x + 25, 90, ppvpd_encoder::kClassIds[i % 4], 0.5f + 0.1f * i, 0}));
  }
  int found[3] = {};
  const long seen = allocations_in([&] {
    found[0] = p->PostProc(crowded.table());
    found[1] = p->PostProc(few.table());
    found[2] = p->PostProc(crowded.table());
  });
  EXPECT_EQ(seen, 0);
  EXPECT_EQ(static_cast<Kv_PPVPD *>(p.get())->box_count, 2000);
  EXPECT_GT(found[0], 0);
  EXPECT_EQ(found[1], 12);
  EXPECT_EQ(found[2], found[0]);
}

}  // namespace
