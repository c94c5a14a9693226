#include <windows.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "util/log.h"

namespace qelto {
namespace {

// The Windows C runtime knows no IANA zone names; its TZ takes "NAME[+|-]H".
TEST(LogTest, StampIsLocalTimeZeroPadded) {
  _putenv_s("TZ", "UTC0");
  _tzset();
  EXPECT_EQ(LogStamp(0), "1970/01/01 00:00:00");
  EXPECT_EQ(LogStamp(1'000'000'000), "2001/09/09 01:46:40");
  _putenv_s("TZ", "CST-8");
  _tzset();
  EXPECT_EQ(LogStamp(0), "1970/01/01 08:00:00");
  _putenv_s("TZ", "");
  _tzset();
}

}  // namespace
}  // namespace qelto
