// Commits a release made from a model file into a model store, as an install would:
//   bc-model-release --root DIR --model FILE [--name N] [--version V] [--input-size S]
//                    [--labels a,b] [--flag-label L] [--threshold T] [--unmeasured]
//                    [--unprepared] [--owner UID]
// Prints the release id. For end-to-end tests, which need an installed model while the
// product's catalogue is empty.
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>

#include "platform/linux/OpenCvModelRuntime.h"
#include "support/ModelReleases.h"

namespace {

std::vector<std::string> split(const std::string& text) {
  std::vector<std::string> parts;
  std::stringstream in(text);
  for (std::string part; std::getline(in, part, ',');) {
    parts.push_back(part);
  }
  return parts;
}

int usage() {
  std::cerr << "usage: bc-model-release --root DIR --model FILE [--name N] [--version V] "
               "[--input-size S] [--labels a,b] [--flag-label L] [--threshold T] "
               "[--unmeasured] [--unprepared] [--owner UID]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace brindlecove;
  std::string root, model;
  testing::ReleaseCard card;
  bool prepare = true;
  uid_t owner = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    const bool hasValue = i + 1 < argc;
    const auto value = [&]() { return std::string(argv[++i]); };
    if (option == "--unmeasured") {
      card.measuredByThisProject = false;
    } else if (option == "--unprepared") {
      prepare = false;
    } else if (!hasValue) {
      return usage();
    } else if (option == "--root") {
      root = value();
    } else if (option == "--model") {
      model = value();
    } else if (option == "--name") {
      card.name = value();
    } else if (option == "--version") {
      card.version = value();
    } else if (option == "--input-size") {
      card.inputSize = std::atoi(value().c_str());
    } else if (option == "--labels") {
      card.labels = split(value());
    } else if (option == "--flag-label") {
      card.flagLabel = value();
    } else if (option == "--threshold") {
      card.threshold = std::atof(value().c_str());
    } else if (option == "--owner") {
      owner = static_cast<uid_t>(std::atoi(value().c_str()));
    } else {
      return usage();
    }
  }
  if (root.empty() || model.empty()) {
    return usage();
  }
  const ModelReleaseStore store(root, ModelReleaseStore::systemClock(), owner);
  const OpenCvModelRuntime runtime;
  const auto id = testing::commitRelease(store, model, card, prepare ? &runtime : nullptr);
  if (!id) {
    std::cerr << id.error() << "\n";
    return 1;
  }
  std::cout << *id << "\n";
  return 0;
}
