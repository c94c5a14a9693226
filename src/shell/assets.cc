/*
 * Holds the lookups for files built into the executable: an AssetTable scans its span for an exact
 * path, PagePath turns a request path into such a table path, and ContentTypeFor picks the media
 * type by extension. A request goes through PagePath first, which drops the query and fragment and
 * leading slashes and refuses "..", backslash and NUL by returning "".
 */
#include "shell/assets.h"

namespace qelto {

const EmbeddedFile* AssetTable::Find(std::string_view path) const {
  for (const EmbeddedFile& f : files_) {
    if (path == f.path) return &f;
  }
  return nullptr;
}

std::string PagePath(std::string_view request) {
  if (size_t cut = request.find_first_of("?#"); cut != std::string_view::npos) {
    request = request.substr(0, cut);
  }
  while (!request.empty() && request.front() == '/') request.remove_prefix(1);
  // "/?token=abc" is cut to "/" and stripped to "", so it also maps to the index.
  if (request.empty()) return "index.html";
  if (request.find('\0') != std::string_view::npos || request.find('\\') != std::string_view::npos) {
    return "";
  }
  // Reject any ".." segment; the tables hold no such names, but a served
  // path must never be read as leaving the page root.
  size_t start = 0;
  // Using <= visits the last segment. For "assets/..", the segments are "assets" (0 to 6) and then
  // ".." (7 to 9), which is rejected.
  while (start <= request.size()) {
    size_t end = request.find('/', start);
    if (end == std::string_view::npos) end = request.size();
    if (request.substr(start, end - start) == "..") return "";
    start = end + 1;
  }
  return std::string(request);
}

const char* ContentTypeFor(std::string_view path) {
  struct Type {
    std::string_view ext;
    const char* type;
  };
  static constexpr Type kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".ico", "image/x-icon"},
      {".jpg", "image/jpeg"},
      {".webp", "image/webp"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".txt", "text/plain; charset=utf-8"},
  };
  for (const Type& t : kTypes) {
    // Matches by suffix only, so "x.json.bak" finds no entry and falls through.
    if (path.size() >= t.ext.size() && path.substr(path.size() - t.ext.size()) == t.ext) {
      return t.type;
    }
  }
  return "application/octet-stream";
}

}  // namespace qelto
