#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/ChildProcess.h"

namespace brindlecove::testing {

// Writes a tiny ONNX colour classifier with tests/support/onnx_model.py (Debian's
// python3-onnx): red pictures score "unsafe", blue ones "safe". `options` are the
// script's own (--no-labels, --outputs N, --junk, --input-size S). True when it was written.
inline bool makeOnnxModel(const std::filesystem::path& out,
                          const std::vector<std::string>& options = {}) {
  const char* source = std::getenv("BRINDLECOVE_SOURCE_DIR");
  const std::filesystem::path script =
      std::filesystem::path(source != nullptr ? source : ".") / "tests/support/onnx_model.py";
  std::vector<std::string> arguments{"/usr/bin/python3", script.string(), out.string()};
  arguments.insert(arguments.end(), options.begin(), options.end());
  ChildProcess python(arguments);
  return exitedWith(python.wait(), 0) && std::filesystem::exists(out);
}

}  // namespace brindlecove::testing
