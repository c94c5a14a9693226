#include "relay/wakeup.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

namespace qelto {

Wakeup::Wakeup() : fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

// A full counter (EAGAIN) already means "readable", so a failed write loses
// nothing; the same holds for a failed read in Drain.
void Wakeup::Signal() {
  uint64_t one = 1;
  (void)!write(fd_.get(), &one, sizeof(one));
}

void Wakeup::Drain() {
  uint64_t v;
  (void)!read(fd_.get(), &v, sizeof(v));
}

}  // namespace qelto
