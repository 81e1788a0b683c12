/*
 * Pins down equality for texts that differ in their last digit or in length, and the refusal of
 * two empty ones.
 */
#include "common/random_token.h"

#include <gtest/gtest.h>

namespace torq {
namespace {

TEST(ConstantTimeEqualsTest, ComparesWholeTextsOnly) {
  EXPECT_TRUE(ConstantTimeEquals("00ff", "00ff"));
  EXPECT_FALSE(ConstantTimeEquals("00ff", "00fe"));
  EXPECT_FALSE(ConstantTimeEquals("00ff", "00f"));
  EXPECT_FALSE(ConstantTimeEquals("00ff", "00ff0"));
  EXPECT_FALSE(ConstantTimeEquals("", "")) << "an unset secret matches nothing";
}

}  // namespace
}  // namespace torq
