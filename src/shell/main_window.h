#ifndef QELTO_SHELL_MAIN_WINDOW_H_
#define QELTO_SHELL_MAIN_WINDOW_H_

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "shell/assets.h"
#include "shell/bridge.h"
#include "shell/shell_context.h"
#include "util/result.h"

namespace qelto {

// The options the desktop window runs with.
struct WindowOptions {
  std::string title = "QeLTO Desktop";
  int width = 400;
  int height = 600;
  int minWidth = 400;
  int minHeight = 600;
  bool resizable = false;
  // False leaves the window unshown at start; ShellContext::Show shows it.
  bool showAtStart = true;

  // Asked when the window's close button is pressed: true hides the window
  // (the before-close hook is not consulted); false (or no function) treats
  // the close as a quit request.
  std::function<bool()> hideOnClose;

  // The page root: served under qelto://app/, showing index.html. Required.
  const AssetTable* assets = nullptr;
  // The window's own icon (PNG bytes); may be empty.
  std::span<const uint8_t> icon;
  // The operations the page may call. Required; must outlive the run (calls
  // still running when it returns keep using it).
  const OperationTable* operations = nullptr;

  // Hooks. onStartup runs on a thread of its own once the window exists;
  // onBeforeClose (true keeps the application running) and onShutdown run
  // on the GTK main thread.
  std::function<void(ShellContext*)> onStartup;
  std::function<bool(ShellContext*)> onBeforeClose;
  std::function<void(ShellContext*)> onShutdown;
  // Runs on the GTK main thread when SIGTERM, SIGINT or SIGHUP arrives; it
  // should end the application as a quit does (through Quit, so the hooks
  // run). Without it the shell quits itself.
  std::function<void(ShellContext*)> onQuitSignal;

  // Single-instance identifier (ClaimSingleInstance at the start of the run);
  // empty runs without the lock, or with one that the caller claimed.
  std::string singleInstanceId;
  // What a second start hands over. The running instance shows and raises
  // its window (hidden or minimised) and ignores the rest.
  std::vector<std::string> args;

  // Development: the page's console messages are written to standard output.
  bool consoleToStdout = false;

  // Where the page's local storage lives; empty: the user's data directory
  // ($XDG_DATA_HOME or ~/.local/share) + "/qeltodesktop/webview".
  std::string dataDir;
};

enum class RunOutcome {
  kQuit,            // the window ran and the application quit
  kSecondInstance,  // another instance runs; this start was handed over
};

// Takes the one-instance lock for `id`, kept until the process ends. Answers
// kSecondInstance when another instance runs and took this start's `args`;
// nothing when this process is the one instance, or runs without the lock
// because its directory is unusable (logged). Fails when another process
// holds the lock but does not answer: a second instance must never run.
// Call it before anything reads or writes the user's files.
Result<std::optional<RunOutcome>> ClaimSingleInstance(const std::string& id,
                                                      const std::vector<std::string>& args);

// The URI of the page: the scheme the assets are served under.
inline constexpr char kPageScheme[] = "qelto";
inline constexpr char kPageOrigin[] = "qelto://app";
inline constexpr char kPageUri[] = "qelto://app/index.html";

// Runs the desktop window on the calling thread (which becomes the GTK main
// thread) until the application quits, and returns after the shutdown hook.
// Fails when the window cannot start (no display). The page may not navigate
// away from kPageOrigin nor load anything from elsewhere.
// REQUIRES: called once per process, from the main thread.
Result<RunOutcome> RunMainWindow(const WindowOptions& options, int* argc, char*** argv);

}  // namespace qelto

#endif  // QELTO_SHELL_MAIN_WINDOW_H_
