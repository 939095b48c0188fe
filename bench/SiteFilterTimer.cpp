// Writes a list of blocked names, or times SiteFilter::apply on a hosts file with such a
// list, for site_filter_vs_shell.sh.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "core/SiteFilter.h"

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: site_filter_timer names COUNT FILE | apply HOSTS NAMES [REPETITIONS]\n");
  return 2;
}

// COUNT different usable names, one a line, in shuffled order, with every tenth one listed
// twice as plans often do; already lower-case so that a shell pipeline needs no case mapping.
int writeNames(int count, const char* path) {
  std::vector<std::string> names;
  for (int i = 0; i < count; ++i) {
    names.push_back("site" + std::to_string(i) + ".example" + std::to_string(i % 7) + ".com");
    if (i % 10 == 0) {
      names.push_back(names.back());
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
  std::ifstream in(namesPath, std::ios::binary);
  if (!in || repetitions < 1) {
    return usage();
  }
  std::vector<std::string> names;
  for (std::string line; std::getline(in, line);) {
    names.push_back(line);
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
