// Test program: prints "zh" when the tray would show its Chinese menu, else
// "en".
#include <cstdio>

#include "shell/tray.h"

int main() {
  std::printf("%s\n", qelto::isChineseLang() ? "zh" : "en");
  return 0;
}
