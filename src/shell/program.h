#ifndef QELTO_SHELL_PROGRAM_H_
#define QELTO_SHELL_PROGRAM_H_

// What qeltodesktop's entry points share on every platform: the switches, the
// single-instance identifier and the window options over the App and tray.
// Each platform's main keeps its usage text, tray facility and exit.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "shell/app.h"
#include "shell/bridge.h"
#include "shell/main_window.h"
#include "shell/tray.h"

namespace qelto {

inline constexpr char kSingleInstanceId[] = "io.qelto.agent.single-instance";

struct CommandLine {
  bool hidden = false;
  bool help = false;
};

// Our own switches; anything else is left alone (toolkit options and the like).
CommandLine ParseCommandLine(const std::vector<std::string>& args);

// An image laid into the program, empty when there is none of that name.
std::span<const uint8_t> ProgramImage(const char* name);

// The window's options: 400×600, fixed size, hidden at start with --hidden
// (then shown when no tray shows the icon in time), closing hides while the
// tray shows the icon, the App's hooks, and an outside quit request (a signal,
// a close from the system) quitting as the tray's Quit does.
WindowOptions ProgramWindowOptions(App* app, Tray* tray, OperationTable* operations,
                                   const CommandLine& line, std::vector<std::string> args);

}  // namespace qelto

#endif  // QELTO_SHELL_PROGRAM_H_
