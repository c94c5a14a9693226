/*
 * Checks how the edition is chosen from exact and near-miss values, and that the relay endpoint is
 * built from the ops domain and the relay port.
 */
#include <gtest/gtest.h>

#include "brand/brand.h"

namespace qelto::brand {
namespace {

TEST(BrandTest, EditionIsExactlyCnOrGlobal) {
  struct Case {
    const char* env;
    const char* want;
  } cases[] = {{nullptr, "cn"},       {"", "cn"},         {"cn", "cn"},
               {"global", "global"},  {"GLOBAL", "cn"},   {" global", "cn"},
               {"global ", "cn"},     {"Global", "cn"},   {"intl", "cn"}};
  for (const auto& c : cases) EXPECT_EQ(EditionFor(c.env), c.want) << (c.env ? c.env : "(unset)");
}

TEST(BrandTest, EndpointIsOpsDomainAndRelayPort) {
  EXPECT_EQ(OpsDomain(), "ops." + Domain());
  // Skipped when the variable is set, since a development build would take the endpoint from it.
  if (std::getenv("QELTO_DEV_RELAY_ADDR") == nullptr) {
    EXPECT_EQ(RelayEndpoint(), OpsDomain() + ":64422");
  }
  EXPECT_STREQ(kLoginUser, "qelto");
}

}  // namespace
}  // namespace qelto::brand
