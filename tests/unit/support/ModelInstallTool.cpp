// Installs a release from a catalogue given as a JSON file, as `install-model` would with a
// catalogue of its own:
//   bc-model-install --root DIR --catalogue FILE --name N
// The catalogue is a JSON array of {"name", "version", "url", "sha256", "card"}. Prints
// "installed NAME VERSION" (or "unmeasured NAME VERSION") and exits 0, or prints the
// refusal on standard error and exits 1. For end-to-end tests, since the product's own
// catalogue is empty.
#include <curl/curl.h>

#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/host/ImageModelProvisioning.h"
#include "platform/CurlHttpTransport.h"
#include "platform/linux/OpenCvModelRuntime.h"

namespace {

int usage() {
  std::cerr << "usage: bc-model-install --root DIR --catalogue FILE --name N\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace brindlecove;
  std::string root, cataloguePath, name;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    if (option == "--root") {
      root = argv[i + 1];
    } else if (option == "--catalogue") {
      cataloguePath = argv[i + 1];
    } else if (option == "--name") {
      name = argv[i + 1];
    } else {
      return usage();
    }
  }
  if (root.empty() || cataloguePath.empty() || name.empty()) {
    return usage();
  }
  std::ifstream in(cataloguePath);
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  const auto document = nlohmann::json::parse(text, nullptr, false);
  if (!document.is_array()) {
    std::cerr << "the catalogue is not a JSON array\n";
    return 2;
  }
  std::vector<MacModelRelease> catalogue;
  for (const auto& entry : document) {
    catalogue.push_back({entry.value("name", ""), entry.value("version", ""),
                         entry.value("url", ""), entry.value("sha256", ""),
                         entry.value("card", "")});
  }
  curl_global_init(CURL_GLOBAL_DEFAULT);
  CurlHttpTransport transport;
  const OpenCvModelRuntime runtime;
  ImageModelProvisioning provisioning(root, catalogue, runtime, ModelDownload(transport));
  const MacInstallOutcome outcome = provisioning.install(name);
  if (const auto* installed = std::get_if<MacInstallOutcome::Installed>(&outcome.value)) {
    std::cout << "installed " << installed->name << " " << installed->version << "\n";
    return 0;
  }
  if (const auto* unmeasured =
          std::get_if<MacInstallOutcome::InstalledUnmeasured>(&outcome.value)) {
    std::cout << "unmeasured " << unmeasured->name << " " << unmeasured->version << "\n";
    return 0;
  }
  std::cerr << outcome.sentence() << "\n";
  return 1;
}
