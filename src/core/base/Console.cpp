#include "core/base/Console.h"

#include <string>

#include "core/base/AtomicFile.h"

namespace brindlecove::console {

void writeLine(int fd, std::string_view line) {
  std::string whole;
  whole.reserve(line.size() + 1);
  whole.append(line);
  whole += '\n';
  // The whole line in one write, finished if a pipe takes less; a failed write has nowhere
  // to be reported.
  static_cast<void>(writeAll(fd, whole));
}

}  // namespace brindlecove::console
