#include <windows.h>

#include <cstdlib>
#include <cstring>

#include "shell/tray.h"

namespace qelto {

bool isChineseLang() {
  // A LANG that is set decides as on other systems (a user who sets it means
  // it); without one, the language Windows shows its own menus in.
  const char* lang = std::getenv("LANG");
  if (lang != nullptr && lang[0] != '\0') {
    return std::strlen(lang) >= 2 && lang[0] == 'z' && lang[1] == 'h';
  }
  return PRIMARYLANGID(::GetUserDefaultUILanguage()) == LANG_CHINESE;
}

}  // namespace qelto
