/*
 * Protects a key seed with the Windows data protection API in user scope and turns the result into
 * storable text, then reverses it. Protect passes the plain bytes with a fixed entropy text and no
 * UI to CryptProtectData, then prepends kPrefix to the Base64 of the output. Unprotect checks the
 * prefix, decodes the Base64 and calls CryptUnprotectData with the same entropy. LocalBlob owns
 * each buffer the API returns and frees it with LocalFree, wiping it first when it holds the plain
 * seed.
 */
#include <windows.h>
// wincrypt.h needs windows.h first.
#include <dpapi.h>
#include <wincrypt.h>

#include "config/base64.h"
#include "config/dpapi_secret_protector.h"
#include "util/crypto.h"
#include "util/format.h"
#include "util/win_text.h"

namespace qelto {
namespace {

constexpr char kEntropy[] = "qelto-keyseed-v1";

// DATA_BLOB holds a non-const pointer, so the view's bytes are cast to fit; the blob only borrows
// them and must not outlive the view.
DATA_BLOB Blob(std::string_view bytes) {
  DATA_BLOB b;
  b.cbData = static_cast<DWORD>(bytes.size());
  b.pbData = reinterpret_cast<BYTE*>(const_cast<char*>(bytes.data()));
  return b;
}

// Frees (and, for plain text, wipes) what the data protection API returned.
class LocalBlob {
 public:
  explicit LocalBlob(bool secret) : secret_(secret) {}
  ~LocalBlob() {
    if (blob.pbData == nullptr) return;
    if (secret_) crypto::Wipe(blob.pbData, blob.cbData);
    ::LocalFree(blob.pbData);
  }
  LocalBlob(const LocalBlob&) = delete;
  LocalBlob& operator=(const LocalBlob&) = delete;
  std::string bytes() const {
    return std::string(reinterpret_cast<const char*>(blob.pbData), blob.cbData);
  }
  DATA_BLOB blob{0, nullptr};

 private:
  const bool secret_;
};

}  // namespace

Result<std::string> DpapiSecretProtector::Protect(std::string_view plain) {
  DATA_BLOB in = Blob(plain);
  // sizeof minus one leaves out the terminating NUL; Unprotect must pass exactly the same entropy
  // bytes or decryption fails.
  DATA_BLOB entropy = Blob(std::string_view(kEntropy, sizeof kEntropy - 1));
  LocalBlob out(/*secret=*/false);
  if (!::CryptProtectData(&in, L"QeLTO Desktop key seed", &entropy, nullptr, nullptr,
                          CRYPTPROTECT_UI_FORBIDDEN, &out.blob)) {
    return Error(Format("加密密钥种子失败: %s", win::ErrorText(::GetLastError())));
  }
  // out.bytes() is copied and encoded before `out` goes out of scope and frees the buffer.
  return std::string(kPrefix) + config_internal::Base64Encode(out.bytes());
}

Result<std::string> DpapiSecretProtector::Unprotect(std::string_view stored) {
  if (stored.substr(0, kPrefix.size()) != kPrefix) return Error("不是受保护的密钥种子");
  const auto blob = config_internal::Base64Decode(stored.substr(kPrefix.size()));
  // Bare "dpapi1:" decodes to an empty blob and is refused here, before the API is called.
  if (!blob || blob->empty()) return Error("受保护的密钥种子格式错误");
  DATA_BLOB in = Blob(*blob);
  DATA_BLOB entropy = Blob(std::string_view(kEntropy, sizeof kEntropy - 1));
  // secret=true wipes the decrypted seed in the API's buffer; the returned string is built from it
  // before the destructor runs.
  LocalBlob out(/*secret=*/true);
  if (!::CryptUnprotectData(&in, nullptr, &entropy, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                            &out.blob)) {
    return Error(Format("受保护的密钥种子无法解密（来自其他用户或其他机器，或已被修改）: %s",
                        win::ErrorText(::GetLastError())));
  }
  return out.bytes();
}

// The path is ignored; each call returns a new stateless protector.
std::unique_ptr<SecretProtector> NewPlatformProtector(const std::string& /*configPath*/) {
  return std::make_unique<DpapiSecretProtector>();
}

}  // namespace qelto
