#ifndef QELTO_UTIL_SECRET_STRING_H_
#define QELTO_UTIL_SECRET_STRING_H_

#include <string.h>  // explicit_bzero

#include <cstddef>
#include <algorithm>
#include <string>
#include <string_view>

namespace qelto {

// Zeroes memory in a way the compiler cannot drop. mingw-w64 has no
// explicit_bzero; writes through a volatile pointer are kept as well.
inline void WipeMemory(void* p, size_t n) {
#ifdef _WIN32
  volatile unsigned char* v = static_cast<volatile unsigned char*>(p);
  while (n--) *v++ = 0;
#else
  explicit_bzero(p, n);
#endif
}

// A text that holds a secret (the key seed's Base64): its bytes are wiped
// before its memory is given back, whether it is destroyed, assigned over or
// cleared. Copies are wiping too; a plain std::string made from str() is the
// caller's to wipe. Not thread-safe (a value).
class SecretString {
 public:
  SecretString() = default;
  explicit SecretString(std::string_view text) { assign(text); }
  ~SecretString() { clear(); }
  SecretString(const SecretString& o) { assign(o.view()); }
  SecretString& operator=(const SecretString& o) {
    if (this != &o) assign(o.view());
    return *this;
  }
  // Moving hands the buffer over; the source keeps no copy.
  SecretString(SecretString&& o) noexcept { swapWith(o); }
  SecretString& operator=(SecretString&& o) noexcept {
    if (this != &o) {
      clear();
      swapWith(o);
    }
    return *this;
  }

  // Replaces the text; the old bytes are wiped first. The buffer is sized to
  // the text, so it never grows (a growing std::string frees its old buffer
  // unwiped).
  void assign(std::string_view text) {
    clear();
    if (text.empty()) return;
    text_.reserve(std::max<size_t>(text.size(), kNoInlineSize));
    text_.assign(text.data(), text.size());
  }
  // Wipes the whole buffer and empties the text.
  void clear() {
    if (text_.capacity() > 0) WipeMemory(text_.data(), text_.capacity());
    text_.clear();
    text_.shrink_to_fit();
    if (text_.capacity() > 0) WipeMemory(text_.data(), text_.capacity());
  }

  const std::string& str() const { return text_; }
  std::string_view view() const { return text_; }
  bool empty() const { return text_.empty(); }
  size_t size() const { return text_.size(); }
  bool operator==(std::string_view other) const { return view() == other; }

 private:
  // Kept on the heap even when short, so a move never leaves a copy behind
  // in the inline buffer of the moved-from object.
  static constexpr size_t kNoInlineSize = 32;

  void swapWith(SecretString& o) noexcept { text_.swap(o.text_); }

  std::string text_;
};

}  // namespace qelto

#endif  // QELTO_UTIL_SECRET_STRING_H_
