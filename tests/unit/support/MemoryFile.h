#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>

#include "core/base/UniqueFd.h"

namespace brindlecove::testing {

// A regular file that lives only in memory, holding `bytes`: a real descriptor for fakes
// that hand one over, without a path anyone could swap.
inline UniqueFd memoryFile(std::string_view bytes) {
  UniqueFd fd(::memfd_create("bc-test", MFD_CLOEXEC));
  if (fd && ::write(fd.get(), bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
    fd.reset();
  }
  return fd;
}

// Everything the open file holds, read from its start without moving its offset.
inline std::string contentOf(int fd) {
  std::string content;
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::pread(fd, buffer, sizeof buffer, static_cast<off_t>(content.size()));
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      return content;
    }
    content.append(buffer, static_cast<std::size_t>(got));
  }
}

}  // namespace brindlecove::testing
