#ifndef QELTO_SHELL_ASSETS_H_
#define QELTO_SHELL_ASSETS_H_

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace qelto {

// Files laid into the executable at build time (tools/embed_assets.cc writes
// the tables). Nothing here reads the disk. Thread-safe: the tables are
// constant.
struct EmbeddedFile {
  const char* path;  // relative, '/'-separated: "index.html", "assets/index.js"
  const uint8_t* data;
  size_t size;

  std::span<const uint8_t> bytes() const { return {data, size}; }
  std::string_view text() const { return {reinterpret_cast<const char*>(data), size}; }
};

class AssetTable {
 public:
  constexpr explicit AssetTable(std::span<const EmbeddedFile> files) : files_(files) {}

  // The file at `path` (relative, no leading '/'), or nullptr.
  const EmbeddedFile* Find(std::string_view path) const;
  std::span<const EmbeddedFile> files() const { return files_; }
  bool empty() const { return files_.empty(); }

 private:
  std::span<const EmbeddedFile> files_;
};

// The built front end (frontend/dist): index.html and its assets folder.
const AssetTable& PageAssets();
// The application images: "app.ico" (one 128x128 32-bit image) and "app.png"
// (48x48 RGBA).
const AssetTable& ImageAssets();

// Maps the path of a request ("/", "/index.html", "/assets/index.js?x=1#y")
// to a table path: the query and fragment are dropped, "/" and "" mean
// "index.html". Returns "" for a path that tries to leave the root ("..",
// "\\", a NUL byte).
std::string PagePath(std::string_view requestPath);

// The media type served for a file name, by its extension.
const char* ContentTypeFor(std::string_view path);

}  // namespace qelto

#endif  // QELTO_SHELL_ASSETS_H_
