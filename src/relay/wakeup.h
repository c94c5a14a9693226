#ifndef QELTO_RELAY_WAKEUP_H_
#define QELTO_RELAY_WAKEUP_H_

#include "util/unique_socket.h"

namespace qelto {

// Wakeup lets any thread end the session loop's poll early: the loop watches
// fd() for readability among its sockets. The POSIX version (wakeup_posix.cc)
// is an eventfd; the Windows one (wakeup_win.cc) a connected pair of loopback
// sockets, since WSAPoll watches sockets only. Signal() may be
// called from any thread; Drain() only from the loop thread.
class Wakeup {
 public:
  // If the descriptor cannot be made, fd() is kInvalidSocket, which poll skips.
  Wakeup();
  Wakeup(const Wakeup&) = delete;
  Wakeup& operator=(const Wakeup&) = delete;

  // The descriptor to poll for readability.
  SocketHandle fd() const { return fd_.get(); }

  // Makes fd() readable until the next Drain(). Never blocks; signals that
  // come together may merge into one.
  void Signal();

  // Clears the signal after poll reported fd() readable.
  void Drain();

 private:
  UniqueSocket fd_;
  UniqueSocket writeEnd_;  // the pair's sending end (Windows); unused on POSIX
};

}  // namespace qelto

#endif  // QELTO_RELAY_WAKEUP_H_
