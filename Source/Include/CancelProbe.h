// The probe of the host's cancellation request: semaphore 0 of the set keyed
// by the working directory and the process id. A command probes before every
// band; looking the set up costs several system calls (ftok examines the
// working directory), reading it one, so a command keeps one probe for its
// whole walk and looks the set up only once. A working directory changed
// during a command therefore counts from the next command on.
#ifndef KIV_CANCELPROBE_H
#define KIV_CANCELPROBE_H

#include <kiv/CancelChannel.h>

namespace kiv {

class CancelProbe {
 public:
  // Whether the host has asked the running command to stop. The request is
  // consumed. A set that another user made, or that others may write,
  // carries no request: anyone could plant one for every key of a shared
  // directory.
  bool Canceled() {
    if (m_state == UNTRUSTED) return false;
    if (m_state == TRUSTED) {
      const int value = semctl(m_id, 0, GETVAL);
      if (value >= 0) return Consume(m_id, value);
      // Gone, or no longer ours to read: the host may have removed the set
      // and made it again, where a request may already wait. Look it up
      // again at once, as a fresh probe would.
      m_state = UNKNOWN;
    }
    return LookUp();
  }

 private:
  enum State { UNKNOWN, TRUSTED, UNTRUSTED };

  bool LookUp() {
    const int id = semget(CancelKey(), 1, IPC_CREAT | 0600);
    // No set means no request; the next probe looks again.
    if (id == -1) return false;
    struct semid_ds status;
    SemaphoreArgument statusArgument;
    statusArgument.buf = &status;
    const bool known = semctl(id, 0, IPC_STAT, statusArgument) == 0;
    if (known && !IsPrivateCancelSet(status)) {
      m_state = UNTRUSTED;
      return false;
    }
    // A set removed since semget is left to GETVAL, whose failure counts as
    // a request.
    const int value = semctl(id, 0, GETVAL);
    if (value == -1) return true;
    if (known) {
      m_id = id;
      m_state = TRUSTED;
    }
    return Consume(id, value);
  }

  // Resets a request that was read. A zero is left alone: writing it back
  // would only lose a request raised since the read.
  static bool Consume(int id, int value) {
    if (value == 0) return false;
    SemaphoreArgument zero;
    zero.val = 0;
    semctl(id, 0, SETVAL, zero);
    return true;
  }

  State m_state = UNKNOWN;
  int m_id = -1;
};

}  // namespace kiv

#endif
