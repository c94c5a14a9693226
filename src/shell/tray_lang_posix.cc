/*
 * Picks the Chinese tray text only when LANG begins with lower-case "zh".
 */
#include <cstdlib>
#include <cstring>

#include "shell/tray.h"

namespace qelto {

bool isChineseLang() {
  const char* lang = std::getenv("LANG");
  return lang != nullptr && std::strlen(lang) >= 2 && lang[0] == 'z' && lang[1] == 'h';
}

}  // namespace qelto
