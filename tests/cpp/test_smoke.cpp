#include <gtest/gtest.h>

#include "src/result.hpp"

using namespace tessaline_core;

TEST(ResultType, CarriesValueOrMessage) {
  Result<int> good = 3;
  Result<int> bad = fail("no");
  EXPECT_TRUE(good.ok());
  EXPECT_EQ(good.value(), 3);
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(bad.message(), "no");
  EXPECT_THROW((void)bad.value(), InternalError);
}
