#ifndef QELTO_SHELL_AUTOSTART_H_
#define QELTO_SHELL_AUTOSTART_H_

#include <string>

#include "util/result.h"

namespace qelto {

// "Start at login": an entry that starts the program with --hidden when the
// user logs in. Linux (autostart_posix.cc): an XDG autostart entry (a desktop
// entry file in the user's autostart folder). Windows (autostart_win.cc): the
// value "QeLTO Desktop" of the Run key below HKEY_CURRENT_USER whose path is
// `dir`; "folder" below means that key there. The setting is the entry itself: on while the file is there
// and not switched off inside (Hidden=true, X-GNOME-Autostart-enabled=false,
// as desktop settings tools write), off when it is gone. Nothing else stores
// it.
//
// Thread-safe in the sense that it holds no mutable state; two SetEnabled
// calls at once each leave a whole file or none.
class Autostart {
 public:
  // `dir`: the autostart folder; `program`: the absolute path of the program
  // the entry starts. Either may be empty; SetEnabled(true) then fails.
  Autostart(std::string dir, std::string program);

  // $XDG_CONFIG_HOME/autostart when that variable holds an absolute path,
  // else $HOME/.config/autostart; empty when there is no home directory.
  static std::string DefaultDir();
  // The path of the running program (its executable, links resolved); empty
  // when it cannot be found. A program replaced on disk while it runs (a
  // package upgrade) gives the path of the new file.
  static std::string ProgramPath();

  // The entry's path: <dir>/qeltodesktop.desktop.
  std::string EntryPath() const;
  // True when the entry is there, readable and not switched off.
  bool Enabled() const;
  // Writes the entry (replacing any other with that name, creating the folder)
  // or removes it. Removing an entry that is not there succeeds. Fails with
  // the file system's message, or when the program path cannot be written
  // into an entry.
  Status SetEnabled(bool on) const;

  const std::string& dir() const { return dir_; }
  const std::string& program() const { return program_; }

 private:
  const std::string dir_;
  const std::string program_;
};

// The text of the autostart entry that starts `program` with --hidden. Fails
// for a path that is not absolute or not UTF-8, that holds a control
// character (a desktop entry cannot carry it) or a "%" (GLib-based sessions
// refuse such an entry).
Result<std::string> AutostartEntryText(const std::string& program);

// One argument of a desktop entry's Exec key, quoted so that a launcher
// passes it on unchanged: in double quotes, with the quoting escapes and
// then the escapes of a string value applied, and "%" doubled.
std::string QuoteExecArg(const std::string& arg);

}  // namespace qelto

#endif  // QELTO_SHELL_AUTOSTART_H_
