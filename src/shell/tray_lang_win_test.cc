// The tray's language on Windows: LANG when set, else the UI language.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "shell/tray.h"

namespace qelto {
namespace {

void SetLang(const std::optional<std::string>& value) {
  // An empty value removes the variable for the C runtime.
  _putenv_s("LANG", value ? value->c_str() : "");
}

TEST(TrayLangWinTest, LangDecidesWhenSet) {
  const struct {
    const char* lang;
    bool chinese;
  } cases[] = {
      {"zh_CN.UTF-8", true}, {"zh", true}, {"zh_TW", true}, {"ZH_CN", false},
      {"z", false},          {"en_US.UTF-8", false},        {"C", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lang);
    SetLang(c.lang);
    EXPECT_EQ(isChineseLang(), c.chinese);
  }
  SetLang(std::nullopt);
}

}  // namespace
}  // namespace qelto
