/*
 * Runs a Windows child process for tests and turns its standard output into lines. Start quotes
 * the arguments with QuoteArgument, builds a full environment block and hands the pipe's read end
 * to a reader thread. That thread fills lines_ under mu_ and signals cv_, and ReadLine takes the
 * lines on the test thread. The destructor kills a running child before it joins the reader.
 */
#include "shell/testing/win_process.h"

#include <windows.h>

#include <algorithm>
#include <cwctype>

#include "util/format.h"
#include "util/win_text.h"

namespace qelto::testing {
namespace {

// Environment names compare without case on Windows.
struct NoCase {
  // Ordinal and case-blind, so "Path" and "PATH" are one key, and a change keeps the spelling
  // already stored.
  bool operator()(const std::wstring& a, const std::wstring& b) const {
    return ::CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(),
                                  static_cast<int>(b.size()), TRUE) == CSTR_LESS_THAN;
  }
};

std::wstring EnvironmentBlock(const std::map<std::string, std::optional<std::string>>& changes) {
  std::map<std::wstring, std::wstring, NoCase> vars;
  // Entries that start with '=' (the per-drive directories) are kept as they are.
  std::vector<std::wstring> hidden;
  wchar_t* block = ::GetEnvironmentStringsW();
  for (const wchar_t* p = block; *p != L'\0'; p += wcslen(p) + 1) {
    const std::wstring entry(p);
    // The search starts at index 1 so that a leading '=' is not taken as the separator.
    const size_t eq = entry.find(L'=', 1);
    if (entry[0] == L'=' || eq == std::wstring::npos) {
      hidden.push_back(entry);
      continue;
    }
    vars[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  ::FreeEnvironmentStringsW(block);
  // Example: {"FOO": "1", "BAR": nullopt} sets FOO=1 and removes Bar or BAR alike; removing a name
  // that is absent does nothing.
  for (const auto& [name, value] : changes) {
    if (value) {
      vars[win::Widen(name)] = win::Widen(*value);
    } else {
      vars.erase(win::Widen(name));
    }
  }
  std::wstring out;
  for (const auto& h : hidden) out += h + L'\0';
  for (const auto& [name, value] : vars) out += name + L"=" + value + L'\0';
  // The extra NUL ends the block after the last entry.
  out += L'\0';
  return out;
}

}  // namespace

std::wstring QuoteArgument(const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // Backslashes before a quote are doubled, and the quote escaped.
    out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    out.push_back(c);
  }
  out.append(backslashes * 2, L'\\');  // before the closing quote
  out.push_back(L'"');
  return out;
}

Result<std::unique_ptr<WinProcess>> WinProcess::Start(Options options) {
  if (options.argv.empty()) return Error("no program");
  std::wstring cmdline;
  for (const auto& a : options.argv) {
    if (!cmdline.empty()) cmdline += L' ';
    cmdline += QuoteArgument(win::Widen(a));
  }
  // Inheritable so that the child gets the write end; the read end is made non-inheritable next so
  // that only the parent reads.
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE readEnd = nullptr;
  HANDLE writeEnd = nullptr;
  if (!::CreatePipe(&readEnd, &writeEnd, &sa, 0)) return Error("CreatePipe failed");
  ::SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);

  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = writeEnd;
  si.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
  std::wstring env = EnvironmentBlock(options.env);
  const std::wstring cwd = win::Widen(options.cwd);
  PROCESS_INFORMATION pi{};
  const BOOL ok = ::CreateProcessW(win::Widen(options.argv[0]).c_str(), cmdline.data(), nullptr,
                                   nullptr, TRUE, CREATE_UNICODE_ENVIRONMENT, env.data(),
                                   cwd.empty() ? nullptr : cwd.c_str(), &si, &pi);
  // Saved before CloseHandle can change it. The parent closes its write end at once, so the reader
  // sees the end of output when the child's copies are gone.
  const DWORD err = ::GetLastError();
  ::CloseHandle(writeEnd);
  if (!ok) {
    ::CloseHandle(readEnd);
    return Error(Format("CreateProcess %s: %s", options.argv[0], win::ErrorText(err)));
  }
  ::CloseHandle(pi.hThread);
  std::unique_ptr<WinProcess> p(new WinProcess);
  p->process_ = pi.hProcess;
  p->pid_ = pi.dwProcessId;
  p->stdout_ = readEnd;
  WinProcess* raw = p.get();
  p->reader_ = std::thread([raw] { raw->readOutput(); });
  return p;
}

void WinProcess::readOutput() {
  char buf[4096];
  for (;;) {
    DWORD n = 0;
    // A failed read, as when every write end is closed, or an empty read ends the loop.
    if (!::ReadFile(static_cast<HANDLE>(stdout_), buf, sizeof buf, &n, nullptr) || n == 0) break;
    std::lock_guard<std::mutex> lock(mu_);
    partial_.append(buf, n);
    // Example: the chunks "a\r\nb" and then "c\n" give "a" and "bc"; the carriage return is
    // dropped.
    for (size_t nl; (nl = partial_.find('\n')) != std::string::npos;) {
      std::string line = partial_.substr(0, nl);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      lines_.push_back(std::move(line));
      partial_.erase(0, nl + 1);
    }
    cv_.notify_all();
  }
  std::lock_guard<std::mutex> lock(mu_);
  if (!partial_.empty()) lines_.push_back(std::move(partial_));
  ended_ = true;
  cv_.notify_all();
}

Result<std::string> WinProcess::ReadLine(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  if (!cv_.wait_for(lock, timeout, [this] { return !lines_.empty() || ended_; })) {
    return Error("timed out waiting for a line");
  }
  // Lines read before the end are still handed out; only an empty queue after the end fails.
  if (lines_.empty()) return Error("end of output");
  std::string line = std::move(lines_.front());
  lines_.pop_front();
  return line;
}

Result<unsigned long> WinProcess::Wait(std::chrono::milliseconds timeout) {
  // Any other result, a failed wait included, counts as a timeout.
  if (::WaitForSingleObject(static_cast<HANDLE>(process_), static_cast<DWORD>(timeout.count())) !=
      WAIT_OBJECT_0) {
    return Error("timed out waiting for the exit");
  }
  DWORD code = 0;
  ::GetExitCodeProcess(static_cast<HANDLE>(process_), &code);
  return static_cast<unsigned long>(code);
}

bool WinProcess::Running() {
  return ::WaitForSingleObject(static_cast<HANDLE>(process_), 0) == WAIT_TIMEOUT;
}

// Waits after terminating, so that on return Running() is false and Wait() reports 137.
void WinProcess::Kill() {
  ::TerminateProcess(static_cast<HANDLE>(process_), 137);
  ::WaitForSingleObject(static_cast<HANDLE>(process_), INFINITE);
}

WinProcess::~WinProcess() {
  // Kill comes first because the join returns only once the pipe has ended; the handles are closed
  // after the reader has stopped.
  if (Running()) Kill();
  // The pipe ends when the child and every process that inherited its write
  // end have gone; the reader then stops.
  if (reader_.joinable()) reader_.join();
  ::CloseHandle(static_cast<HANDLE>(stdout_));
  ::CloseHandle(static_cast<HANDLE>(process_));
}

}  // namespace qelto::testing
