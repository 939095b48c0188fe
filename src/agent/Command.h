#pragma once

#include <optional>
#include <string_view>

namespace brindlecove {

// The command words, in the order the usage text lists them.
enum class Command {
  configure,
  pair,
  status,
  folders,
  run,
  session,
  model,
  installModel,
  removeModel,
  forget,
  unfilter,
};

// Exact, case-sensitive match with one of the eleven words.
std::optional<Command> commandFromWord(std::string_view word);
std::string_view commandWord(Command command);

// The usage text, one line feed after its last line.
std::string_view usageText();

inline constexpr std::string_view kBrowserOriginPrefix = "chrome-extension://";

}  // namespace brindlecove
