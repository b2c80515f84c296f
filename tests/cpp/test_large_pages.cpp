// Scratch arrays mapped apart from the heap: they hold what is written through growth, copies
// and swaps, on either side of the size from which they are mapped on their own.
#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>

#include "LargePages.hh"

TEST(LargePages, VectorsKeepTheirValuesAcrossTheThreshold)
{
  const size_t large = large_page_threshold / sizeof(double) + 12345;
  for (size_t n : {size_t(0), size_t(1), size_t(1000), large}) {
    LargeVector<double> v(n);
    std::iota(v.begin(), v.end(), 0.5);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(v.data()) % alignof(double), 0u);
    v.resize(2 * n + 3);  // grows past the threshold for the large case
    for (size_t i = 0; i < n; ++i)
      ASSERT_EQ(v[i], double(i) + 0.5) << n;
    v[2 * n + 2] = -1.0;
    LargeVector<double> w = v, z;
    z.swap(w);
    EXPECT_EQ(z.size(), 2 * n + 3);
    EXPECT_EQ(z.back(), -1.0);
    if (n > 0)
      EXPECT_EQ(z[n - 1], double(n - 1) + 0.5);
  }
}
