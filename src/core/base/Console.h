#pragma once

#include <string_view>

// Output of the long-running roles: each line goes out in one unbuffered write of the
// whole line, line feed included, so that a log collector never sees half a line.
namespace brindlecove::console {

void writeLine(int fd, std::string_view line);
inline void out(std::string_view line) {
  writeLine(1, line);
}
inline void err(std::string_view line) {
  writeLine(2, line);
}

}  // namespace brindlecove::console
