// Writes a list of blocked names, or runs SiteFilter::apply on a hosts file with such a
// list, for bench/compare.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/FileRead.h"
#include "core/sites/SiteFilter.h"

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: site_filter_timer names COUNT FILE | apply HOSTS NAMES [REPETITIONS]\n");
  return 2;
}

// COUNT different usable names, one a line, in shuffled order, as plans send them: every
// tenth one listed twice, every third in capitals, every fifth with blanks around it, and
// one unusable entry (no dot, a slash, no letter) for every ten names, so that both sides
// trim, lower-case, filter and deduplicate.
int writeNames(int count, const char* path) {
  std::vector<std::string> names;
  for (int i = 0; i < count; ++i) {
    std::string name = "site" + std::to_string(i) + ".example" + std::to_string(i % 7) + ".com";
    if (i % 3 == 0) {
      std::transform(name.begin(), name.end(), name.begin(),
                     [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    }
    if (i % 5 == 0) {
      name = "  " + name + "\t";
    }
    names.push_back(name);
    if (i % 10 == 0) {
      names.push_back(name);
      static const char* const kUnusable[] = {"localhost", "example.com/path", "10.0.0.1"};
      names.push_back(std::string(kUnusable[(i / 10) % 3]) + std::to_string(i));
    }
  }
  std::shuffle(names.begin(), names.end(), std::mt19937(20240611));
  std::ofstream out(path, std::ios::binary);
  for (const std::string& name : names) {
    out << name << '\n';
  }
  return out.good() ? 0 : 1;
}

int apply(const char* hosts, const char* namesPath, int repetitions) {
  // The names as the daemon hands them over: a string each, as the plan listed them.
  const auto text = brindlecove::readWholeFile(namesPath);
  if (!text || repetitions < 1) {
    return usage();
  }
  std::vector<std::string> names;
  names.reserve(static_cast<std::size_t>(std::count(text->begin(), text->end(), '\n')) + 1);
  for (std::size_t start = 0; start < text->size();) {
    const std::size_t end = std::min(text->find('\n', start), text->size());
    names.emplace_back(std::string_view(*text).substr(start, end - start));
    start = end + 1;
  }
  brindlecove::SiteFilter filter(hosts);
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < repetitions; ++i) {
    if (!filter.apply(names, {})) {
      std::fprintf(stderr, "apply failed on %s\n", hosts);
      return 1;
    }
  }
  const std::chrono::duration<double, std::milli> elapsed =
      std::chrono::steady_clock::now() - start;
  std::printf("%.3f\n", elapsed.count() / repetitions);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string_view(argv[1]) == "names") {
    return writeNames(std::atoi(argv[2]), argv[3]);
  }
  if (argc >= 4 && std::string_view(argv[1]) == "apply") {
    return apply(argv[2], argv[3], argc >= 5 ? std::atoi(argv[4]) : 1);
  }
  return usage();
}
