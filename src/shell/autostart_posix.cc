#include "shell/autostart.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "config/config_file.h"
#include "config/file_io.h"
#include "model/json_fields.h"
#include "util/format.h"

namespace qelto {
namespace {

using config_internal::MakeDirs;
using config_internal::PathError;
using config_internal::WriteFileAtomic;

constexpr char kEntryName[] = "qeltodesktop.desktop";
constexpr char kDeletedSuffix[] = " (deleted)";

// The escapes of a desktop entry's string value: only the backslash needs one
// here, since control characters are refused before.
std::string EscapeString(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\\') out += '\\';
    out += c;
  }
  return out;
}

std::string Trim(const std::string& s) {
  const size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return "";
  const size_t e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

}  // namespace

std::string QuoteExecArg(const std::string& arg) {
  // Inside the quotes, ", `, $ and \ take a backslash; the string value's own
  // escape rule then doubles every backslash; "%" would start a field code.
  std::string quoted;
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  std::string out = "\"";
  for (char c : quoted) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '%') {
      out += "%%";
    } else {
      out += c;
    }
  }
  out += '"';
  return out;
}

Result<std::string> AutostartEntryText(const std::string& program) {
  for (unsigned char c : program) {
    if (c < 0x20 || c == 0x7f) return Error("程序路径含有控制字符, 无法写入自启动项");
  }
  if (json_fields::SanitizeUtf8(program) != program) {
    return Error("程序路径不是 UTF-8 文本, 无法写入自启动项");
  }
  // The Exec key writes "%" as "%%", but GLib's launcher looks for the
  // program before it undoes that and refuses the entry: GNOME and other
  // GLib-based sessions would never start it.
  if (program.find('%') != std::string::npos) {
    return Error("程序路径含有 %, 桌面会话无法从自启动项启动它");
  }
  if (program.empty() || program[0] != '/') {
    return Error(Format("程序路径不是绝对路径: %s", program));
  }
  std::string text =
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Version=1.0\n"
      "Name=QeLTO Desktop\n"
      "Comment=Start QeLTO Desktop in the notification area at login\n"
      "Comment[zh_CN]=登录时在通知区域启动 QeLTO Desktop\n";
  // Without the program on disk (removed, moved) the session skips the entry.
  text += "TryExec=" + EscapeString(program) + "\n";
  text += "Exec=" + QuoteExecArg(program) + " --hidden\n";
  text +=
      "Icon=qeltodesktop\n"
      "Terminal=false\n"
      "X-GNOME-Autostart-enabled=true\n";
  return text;
}

Autostart::Autostart(std::string dir, std::string program)
    : dir_(std::move(dir)), program_(std::move(program)) {}

std::string Autostart::DefaultDir() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && xdg[0] == '/') return std::string(xdg) + "/autostart";
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] == '\0') return "";
  return std::string(home) + "/.config/autostart";
}

std::string Autostart::ProgramPath() {
  std::string buf(4096, '\0');
  const ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
  if (n <= 0 || static_cast<size_t>(n) >= buf.size()) return "";
  buf.resize(static_cast<size_t>(n));
  // The kernel marks an executable that was replaced or removed while it runs;
  // an upgrade puts the new program at the same path.
  const std::string suffix = kDeletedSuffix;
  if (buf.size() > suffix.size() && buf.compare(buf.size() - suffix.size(), suffix.size(), suffix) == 0 &&
      access(buf.c_str(), X_OK) != 0) {
    const std::string original = buf.substr(0, buf.size() - suffix.size());
    if (access(original.c_str(), X_OK) == 0) return original;
  }
  return buf;
}

std::string Autostart::EntryPath() const { return dir_ + "/" + kEntryName; }

bool Autostart::Enabled() const {
  if (dir_.empty()) return false;
  std::ifstream in(EntryPath());
  if (!in) return false;
  // Desktop settings tools switch an entry off inside the file rather than
  // removing it; the session then does not start it.
  std::string line;
  bool inMainGroup = false;
  while (std::getline(in, line)) {
    line = Trim(line);
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == '[') {
      inMainGroup = line == "[Desktop Entry]";
      continue;
    }
    if (!inMainGroup) continue;
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = Trim(line.substr(0, eq));
    const std::string value = Trim(line.substr(eq + 1));
    if (key == "Hidden" && value == "true") return false;
    if (key == "X-GNOME-Autostart-enabled" && value == "false") return false;
  }
  return true;
}

Status Autostart::SetEnabled(bool on) const {
  if (dir_.empty()) return Error("找不到自启动目录 (没有 HOME)");
  const std::string path = EntryPath();
  if (!on) {
    if (unlink(path.c_str()) != 0 && errno != ENOENT) return Error(PathError("remove", path, errno));
    return OkStatus();
  }
  if (program_.empty()) return Error("找不到程序自身的路径");
  Result<std::string> text = AutostartEntryText(program_);
  if (!text.ok()) return text.error();
  if (Status s = MakeDirs(dir_, 0755); !s.ok()) return s;
  return WriteFileAtomic(path, *text, 0644);
}

}  // namespace qelto
