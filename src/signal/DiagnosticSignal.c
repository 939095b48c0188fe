#define _POSIX_C_SOURCE 200809L

#include "signal/DiagnosticSignal.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdatomic.h>
#include <sys/stat.h>
#include <unistd.h>

/* Written only by configure; read by the handler on whatever thread takes the signal.
 * Lock-free atomics keep both safe to read there. */
_Static_assert(ATOMIC_INT_LOCK_FREE == 2, "the handler needs lock-free integers");
static atomic_int marker_fd = -1;
static atomic_int allowed = 0;

static const int kFatalSignals[] = {SIGABRT, SIGBUS, SIGSEGV, SIGILL, SIGFPE};

/* Only pwrite, signal, getpid and kill: all async-signal-safe. */
static void handler(int sig) {
  const int saved_errno = errno;
  const int fd = atomic_load(&marker_fd);
  if (atomic_load(&allowed) && fd >= 0) {
    (void)pwrite(fd, "1", 1, 0);
  }
  /* Die by the same signal, so the system still writes its own crash report. */
  signal(sig, SIG_DFL);
  kill(getpid(), sig);
  errno = saved_errno;
}

/* The marker must be a plain file: a pipe or device there is not ours to write to. */
static int open_marker(const char* path) {
  const int fd = open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    return -1;
  }
  struct stat info;
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    close(fd);
    return -1;
  }
  return fd;
}

static void truncate_marker(int fd) {
  while (ftruncate(fd, 0) != 0 && errno == EINTR) {
  }
}

void bc_diagnostic_signal_configure(const char* path, int enabled) {
  /* Off first and on last, so a signal during the change is not marked. */
  atomic_store(&allowed, 0);
  const int fd = enabled && path != NULL ? open_marker(path) : -1;
  const int current = atomic_load(&marker_fd);
  if (fd >= 0 && current < 0) {
    atomic_store(&marker_fd, fd);
    for (size_t i = 0; i < sizeof kFatalSignals / sizeof kFatalSignals[0]; ++i) {
      signal(kFatalSignals[i], handler);
    }
  } else if (fd >= 0) {
    /* The open number is made to name the newest marker in one step, so a handler running
     * meanwhile never writes through a closed or reused descriptor. */
    if (dup2(fd, current) == current) {
      (void)fcntl(current, F_SETFD, FD_CLOEXEC);
    }
    close(fd);
  } else if (!enabled && atomic_load(&marker_fd) >= 0) {
    truncate_marker(atomic_load(&marker_fd));
  }
  atomic_store(&allowed, enabled && atomic_load(&marker_fd) >= 0 ? 1 : 0);
}

int bc_diagnostic_signal_clear(void) {
  const int fd = atomic_load(&marker_fd);
  if (fd < 0) {
    return 0;
  }
  truncate_marker(fd);
  return 1;
}
