/*
 * Checks LogStamp under fixed time zones set through TZ.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "util/log.h"

namespace qelto {
namespace {

TEST(LogTest, StampIsLocalTimeZeroPadded) {
  setenv("TZ", "UTC", 1);
  // tzset must follow each TZ change so that localtime_r sees it; Shanghai's UTC+8 turns the epoch
  // into 08:00.
  tzset();
  EXPECT_EQ(LogStamp(0), "1970/01/01 00:00:00");
  EXPECT_EQ(LogStamp(1'000'000'000), "2001/09/09 01:46:40");
  setenv("TZ", "Asia/Shanghai", 1);
  tzset();
  EXPECT_EQ(LogStamp(0), "1970/01/01 08:00:00");
  unsetenv("TZ");
  tzset();
}

}  // namespace
}  // namespace qelto
