#include "storage/random.h"

#include <gtest/gtest.h>

#include <string>

namespace vorlane {
namespace {

TEST(CryptorandRead, FillsLargeBuffers) {
  std::string a(1 << 20, '\0'), b(1 << 20, '\0');
  auto ra = cryptorandRead({reinterpret_cast<unsigned char*>(a.data()), a.size()});
  auto rb = cryptorandRead({reinterpret_cast<unsigned char*>(b.data()), b.size()});
  ASSERT_TRUE(ra && rb);
  EXPECT_EQ(*ra, a.size());
  EXPECT_NE(a, b);
  EXPECT_EQ(cryptorandRead({}), 0u);
}

TEST(FillRandom, FillsTheWholeBuffer) {
  std::string a(4096, '\0'), b(4096, '\0');
  ASSERT_TRUE(fillRandom({reinterpret_cast<unsigned char*>(a.data()), a.size()}));
  ASSERT_TRUE(fillRandom({reinterpret_cast<unsigned char*>(b.data()), b.size()}));
  EXPECT_NE(a, b);
  EXPECT_TRUE(fillRandom({}));
}

}  // namespace
}  // namespace vorlane
