#ifndef BRINDLECOVE_SIGNAL_DIAGNOSTIC_SIGNAL_H_
#define BRINDLECOVE_SIGNAL_DIAGNOSTIC_SIGNAL_H_

/* Marks a crash on disk from inside a fatal-signal handler. Kept in C and apart from the
 * rest of the program so the handler provably uses only async-signal-safe calls. */

#ifdef __cplusplus
extern "C" {
#endif

/* Switches marking on or off. A switch-on opens `path` (created 0600, never through a
 * symbolic link), which becomes the marker, and the first one installs the handler for
 * SIGABRT, SIGBUS, SIGSEGV, SIGILL and SIGFPE; an existing mark is kept. A failed open keeps
 * the earlier marker. Switching off empties the marker. Not for signal handlers. */
void bc_diagnostic_signal_configure(const char* path, int enabled);

/* Empties the marker when it is open. Returns non-zero when it was open. */
int bc_diagnostic_signal_clear(void);

#ifdef __cplusplus
}
#endif

#endif /* BRINDLECOVE_SIGNAL_DIAGNOSTIC_SIGNAL_H_ */
