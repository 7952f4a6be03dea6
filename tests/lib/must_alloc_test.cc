/*
 * Checks that the growing and must-succeed allocators return usable memory or end the process with
 * the exhausted-memory message. Calls expected to succeed run in the test process, where their
 * results are inspected and freed. Calls expected to be fatal run through testing::run_function,
 * so the test can read the exit status and error text afterwards. The count passed to grow_array
 * goes both ways: it holds the old size on entry and the new one on return.
 */
#include "lib/must_alloc.h"

#include <errno.h>
#include <stdint.h>
#include <stdlib.h>

#include <gtest/gtest.h>

#include "lib/program_start.h"
#include "lib/report_error.h"
#include "tests/support/expected_messages.h"
#include "tests/support/run_program.h"

namespace kestrel {
namespace {

// With no array and a count of 0, the element size decides the first count: 128 / 8 = 16.
TEST(GrowArray, FirstAllocationHoldsAtLeast128Bytes) {
  ptrdiff_t count = 0;
  void *p = grow_array(nullptr, &count, 1, -1, 8);
  EXPECT_EQ(count, 16);
  free(p);

  count = 0;
  p = grow_array(nullptr, &count, 1, -1, 1000);
  EXPECT_EQ(count, 1);  // 128 / 1000 is 0, raised by the minimum increment
  free(p);
}

// Half again gives 128 + 64 = 192. From there an increment of 1000 beats half of 192, and the
// limit of 1500 then cuts 1192 + 596 = 1788 short.
TEST(GrowArray, GrowsByHalfAndHonoursLimits) {
  ptrdiff_t count = 0;
  char *p = static_cast<char *>(grow_array(nullptr, &count, 1, -1, 1));
  ASSERT_EQ(count, 128);
  // The last byte of the old block is marked, to show that growing carries the whole contents
  // over.
  p[127] = 'x';
  p = static_cast<char *>(grow_array(p, &count, 1, -1, 1));
  EXPECT_EQ(count, 192);
  EXPECT_EQ(p[127], 'x');
  p = static_cast<char *>(grow_array(p, &count, 1000, -1, 1));
  EXPECT_EQ(count, 1192);  // the minimum increment wins over half again
  p = static_cast<char *>(grow_array(p, &count, 1, 1500, 1));
  EXPECT_EQ(count, 1500);  // half again would be 1788
  free(p);
}

TEST(GrowArray, NullArrayGrowsFromTheCountGiven) {
  // A fresh array replacing one of 1000 elements is half as large again, so
  // that discarding the contents and growing does not shrink it.
  ptrdiff_t count = 1000;
  char *p = static_cast<char *>(grow_array(nullptr, &count, 1, -1, 1));
  EXPECT_EQ(count, 1500);
  p[1499] = 'x';
  free(p);

  count = 1000;
  p = static_cast<char *>(grow_array(nullptr, &count, 600, -1, 1));
  EXPECT_EQ(count, 1600);  // the minimum increment counts from 1000 too
  free(p);
}

TEST(GrowArray, IncrementBeyondMaximumIsFatal) {
  testing::run_result r = testing::run_function([] {
    ptrdiff_t count = 100;
    void *p = malloc(200);
    // Half again would be 150, which could simply be cut to the maximum, but the minimum increment
    // cannot be met within 105.
    grow_array(p, &count, 10, 105, 2);  // 110 would exceed the maximum
    return 0;
  });
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, testing::diagnostic_line("memory exhausted"));
}

TEST(MustAlloc, ZeroSizedRequestsFollowTheirForm) {
  void *p = must_malloc(16);
  // The block is gone after this call, so p is reassigned without a free. The nonnull forms below
  // return a pointer that still has to be freed.
  EXPECT_EQ(must_realloc(p, 0), nullptr);  // released, not fatal
  p = must_realloc_nonnull(nullptr, 0);
  EXPECT_NE(p, nullptr);
  free(p);
  p = must_reallocarray_nonnull(nullptr, 0, 8);
  EXPECT_NE(p, nullptr);
  free(p);
  p = must_allocarray_nonnull(0, 8);
  EXPECT_NE(p, nullptr);
  free(p);
  char *z = static_cast<char *>(must_calloc(4));
  EXPECT_EQ(z[0] | z[1] | z[2] | z[3], 0);
  free(z);
}

TEST(MustAlloc, DuplicatesAndTerminates) {
  char *s = must_strdup("abc");
  EXPECT_STREQ(s, "abc");
  char *t = must_memdup_terminated("xyz", 2);
  EXPECT_STREQ(t, "xy");
  free(s);
  free(t);
}

TEST(MustAlloc, ExhaustionEndsWithFailureStatus) {
  // Array sizes whose byte count overflows, through each way of asking.
  void (*const requests[])() = {
      [] { must_reallocarray(nullptr, SIZE_MAX / 2, 4); },
      [] { must_allocarray(SIZE_MAX / 2, 4); },
      [] { must_allocarray_nonnull(4, SIZE_MAX / 2); },
  };
  for (auto request : requests) {
    // Two different statuses show that the exit follows failure_status and is not a constant. A
    // request that returned would give status 0 and match neither.
    for (int status : {1, 2}) {
      testing::run_result r = testing::run_function([status, request] {
        failure_status = status;
        request();
        return 0;
      });
      EXPECT_EQ(r.status, status);
      EXPECT_EQ(r.err, testing::diagnostic_line("memory exhausted"));
    }
  }
}

TEST(MustAlloc, CppAllocationsEndTheSameWayAfterStartUp) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "the address sanitizer's operator new never calls the new-handler";
#endif
  for (int status : {1, 2}) {
    testing::run_result r = testing::run_function([status] {
      start_program("prog");
      failure_status = status;
      // Being volatile, the size is unknown to the compiler, which could otherwise reject or fold
      // a constant this large.
      volatile size_t huge = PTRDIFF_MAX;
      [[maybe_unused]] static char *volatile sink;
      sink = new char[huge];  // escapes, so the allocation is not elided
      return testing::child_failure("the allocation did not fail");
    });
    EXPECT_EQ(r.status, status);
    EXPECT_EQ(r.err, testing::diagnostic_line("memory exhausted"));
  }
}

TEST(FreeKeepErrno, PreservesErrno) {
  void *p = must_malloc(10);
  // Set after the allocation, so that only free_keep_errno stands between this value and the
  // check.
  errno = ENOSPC;
  free_keep_errno(p);
  EXPECT_EQ(errno, ENOSPC);
}

}
}
