// A stand-in for msedge.exe and for the default browser in tests of the
// Windows program. It appends what it was given and what it saw to the file
// named by QELTO_FAKE_BROWSER_LOG, one line per fact (UTF-8, fields split by
// tabs):
//
//   start <pid> <argument>...         every start, with its arguments
//   token <status> <location> <cookie>  the page address's answer, when the
//                                     address is http://127.0.0.1:<port>/...
//   page <status> <bridge>            "/" with that cookie; bridge is yes/no
//   replay <status>                   the page address once more
//   closed                            its window was asked to close
//
// With an --app=URL argument it opens a window of the class
// "QeltoFakeBrowser" at the size --window-size names and runs until that
// window is closed, like a browser's app window; otherwise it ends at once,
// like a browser that hands a link to a window it already has.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

std::string Narrow(const std::wstring& w) {
  if (w.empty()) return {};
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0,
                                      nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), out.data(), n, nullptr,
                        nullptr);
  return out;
}

void Record(const std::string& line) {
  wchar_t path[4096];
  const DWORD n = ::GetEnvironmentVariableW(L"QELTO_FAKE_BROWSER_LOG", path, 4096);
  if (n == 0 || n >= 4096) return;
  const HANDLE f = ::CreateFileW(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                 OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f == INVALID_HANDLE_VALUE) return;
  const std::string text = line + "\n";
  DWORD written = 0;
  ::WriteFile(f, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  ::CloseHandle(f);
}

struct Reply {
  int status = 0;
  std::string head;
  std::string body;
};

std::string HeaderValue(const std::string& head, const std::string& lowerName) {
  size_t pos = 0;
  while ((pos = head.find("\r\n", pos)) != std::string::npos) {
    pos += 2;
    const size_t end = head.find("\r\n", pos);
    const std::string line = head.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (name != lowerName) continue;
    size_t v = colon + 1;
    while (v < line.size() && line[v] == ' ') ++v;
    return line.substr(v);
  }
  return "";
}

// One GET to 127.0.0.1:port, read until the server closes.
bool Get(int port, const std::string& target, const std::string& cookie, Reply* reply) {
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<u_short>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::closesocket(s);
    return false;
  }
  DWORD timeout = 30000;
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout), sizeof timeout);
  // What a browser's top-level navigation sends.
  std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                        "\r\nSec-Fetch-Site: none\r\nSec-Fetch-Mode: navigate\r\n";
  if (!cookie.empty()) request += "Cookie: " + cookie + "\r\n";
  request += "\r\n";
  ::send(s, request.data(), static_cast<int>(request.size()), 0);
  std::string data;
  char buf[8192];
  for (;;) {
    const int n = ::recv(s, buf, sizeof buf, 0);
    if (n <= 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::closesocket(s);
  const size_t end = data.find("\r\n\r\n");
  if (end == std::string::npos) return false;
  reply->head = data.substr(0, end);
  reply->body = data.substr(end + 4);
  const size_t sp = reply->head.find(' ');
  reply->status = sp == std::string::npos ? 0 : std::atoi(reply->head.c_str() + sp + 1);
  return true;
}

// Opens the page as a browser would and records what the server answered.
void VisitPage(const std::string& url) {
  const std::string prefix = "http://127.0.0.1:";
  if (url.rfind(prefix, 0) != 0) return;
  const size_t slash = url.find('/', prefix.size());
  if (slash == std::string::npos) return;
  const int port = std::atoi(url.substr(prefix.size(), slash - prefix.size()).c_str());
  const std::string target = url.substr(slash);
  WSADATA wsa;
  if (::WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return;
  Reply first;
  if (!Get(port, target, "", &first)) {
    Record("token\tunreachable");
    return;
  }
  const std::string setCookie = HeaderValue(first.head, "set-cookie");
  const std::string cookie = setCookie.substr(0, setCookie.find(';'));
  Record("token\t" + std::to_string(first.status) + "\t" + HeaderValue(first.head, "location") +
         "\t" + setCookie);
  Reply page;
  if (Get(port, "/", cookie, &page)) {
    const bool bridge = page.body.find("define(\"qelto\"") != std::string::npos;
    Record("page\t" + std::to_string(page.status) + "\t" + (bridge ? "yes" : "no"));
  }
  Reply replay;
  if (Get(port, target, "", &replay)) Record("replay\t" + std::to_string(replay.status));
}

LRESULT CALLBACK WindowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case WM_CLOSE:
      Record("closed");
      ::DestroyWindow(hwnd);
      return 0;
    case WM_DESTROY:
      ::PostQuitMessage(0);
      return 0;
    default:
      return ::DefWindowProcW(hwnd, msg, wp, lp);
  }
}

}  // namespace

int wmain() {
  int argc = 0;
  wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
  std::string line = "start\t" + std::to_string(::GetCurrentProcessId());
  std::string app;
  int width = 300, height = 300;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = Narrow(argv[i]);
    line += "\t" + arg;
    if (arg.rfind("--app=", 0) == 0) app = arg.substr(6);
    if (arg.rfind("--window-size=", 0) == 0) {
      std::sscanf(arg.c_str() + 14, "%d,%d", &width, &height);
    }
  }
  Record(line);
  if (app.empty()) {
    // The default browser's part: the address is the first argument.
    if (argc > 1) VisitPage(Narrow(argv[1]));
    return 0;
  }
  VisitPage(app);

  WNDCLASSW wc{};
  wc.lpfnWndProc = WindowProc;
  wc.hInstance = ::GetModuleHandleW(nullptr);
  wc.lpszClassName = L"QeltoFakeBrowser";
  ::RegisterClassW(&wc);
  HWND hwnd = ::CreateWindowExW(0, wc.lpszClassName, L"fake browser", WS_OVERLAPPEDWINDOW,
                                CW_USEDEFAULT, CW_USEDEFAULT, width, height, nullptr, nullptr,
                                wc.hInstance, nullptr);
  if (hwnd == nullptr) {
    Record("nowindow");
    return 1;
  }
  ::ShowWindow(hwnd, SW_SHOWNORMAL);
  MSG msg;
  while (::GetMessageW(&msg, nullptr, 0, 0) > 0) {
    ::TranslateMessage(&msg);
    ::DispatchMessageW(&msg);
  }
  return 0;
}
