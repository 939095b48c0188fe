#pragma once

#include <string>

namespace brindlecove {

// A random (version 4) UUID in its canonical text form with upper-case hexadecimal
// digits: 8-4-4-4-12, 36 characters.
std::string makeUpperCaseUuid();

}  // namespace brindlecove
