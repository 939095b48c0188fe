#pragma once

#include <expected>
#include <functional>
#include <string>

namespace brindlecove {

using ChildProcessBody = std::function<std::expected<void, std::string>()>;

// Runs `body` in a child process made with fork and waits for it to end: whatever the body
// does to its process (a crash on a signal, an exit, an abort) ends only the child. The body's
// error comes back through a pipe (the child's standard error goes nowhere); `whenStopped` is the
// error when the child ended without giving an answer, or could not be started.
//
// Only for a process that has no other thread at the time: the child runs library code, and in
// a fork of a threaded process that code can wait for ever on a lock that a thread which does
// not exist in the child held at the fork. The one-shot commands qualify; the daemon does not.
std::expected<void, std::string> callInChildProcess(const ChildProcessBody& body,
                                                    const std::string& whenStopped);

}  // namespace brindlecove
