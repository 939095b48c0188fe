#pragma once

#include <string>

namespace brindlecove {

// Why a step of an update attempt failed; the message is what the attempt logs.
struct UpdateError {
  std::string message;
};

}  // namespace brindlecove
