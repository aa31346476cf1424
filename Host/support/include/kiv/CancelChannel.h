// The cancellation channel between a host and its plug-ins: semaphore 0 of
// the System V set keyed by the working directory and the process id. The
// host raises it; the plug-in's commands read it between bands and consume
// it. A set is trusted only when it is this user's alone.
#ifndef KIV_HOST_CANCELCHANNEL_H
#define KIV_HOST_CANCELCHANNEL_H

#include <sys/ipc.h>
#include <sys/sem.h>
#include <unistd.h>

#include <kiv/SupportExport.h>

namespace kiv {

// The argument semctl takes for SETVAL and IPC_STAT.
union SemaphoreArgument {
  int val;
  struct semid_ds* buf;
  unsigned short* array;
};

// The key of the set of process `pid` working in `directory`: ftok keeps
// only the low 8 bits of the process id, so two processes in one directory
// can share a set.
inline key_t CancelKeyFor(const char* directory, pid_t pid) {
  return ftok(directory, static_cast<int>(pid));
}

// The key of this process's set.
inline key_t CancelKey() { return CancelKeyFor(".", getpid()); }

// Whether a set may carry a request for this process: owned and created by
// its effective user, and nobody else may write to it.
inline bool IsPrivateCancelSet(const struct semid_ds& status) {
  const uid_t user = geteuid();
  return status.sem_perm.uid == user && status.sem_perm.cuid == user &&
         (status.sem_perm.mode & 022) == 0;
}

// Whether a live process other than this one could use the set of `key`:
// one whose id agrees with the key's low 8 bits, whose effective user is
// ours (another user's probe and claim refuse a set private to us) and
// whose working directory gives the key or cannot be looked at (a kernel
// thread aside).
KIV_SUPPORT_API bool OthersCouldReachCancelSet(key_t key);

// Removes the set of `key` when it is stale: this user's alone and no live
// process but this one could reach it, as when the process it was made for
// has ended without removing it (SIGKILL, a crash). True when removed.
KIV_SUPPORT_API bool RemoveStaleCancelSet(key_t key);

// Makes sure the set for the current key exists and remembers it when this
// process creates it. A set that is already there is left alone, unless no
// live process could reach it (a stale set of this user's): that one is
// replaced. Returns the id of the set to use, or -1 with errno set; EPERM
// when the set there is not private.
KIV_SUPPORT_API int ClaimCancelSet();

// Sets the request to `value` in the claimed set. False with errno set.
KIV_SUPPORT_API bool RaiseCancelRequest(int value);

// The request in the set for the current key, or -1 when there is none.
KIV_SUPPORT_API int ReadCancelRequest();

// Removes the sets this process created, and a set under its current key
// that no other live process could reach (its own probe made it after the
// one it created was removed). Sets another live process may use stay.
KIV_SUPPORT_API void RemoveOwnCancelSets();

}  // namespace kiv

#endif
