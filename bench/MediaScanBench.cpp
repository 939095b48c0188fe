// Side-by-side timings of the scan pass's file work against the standard tools, each side a
// whole process, alternating run by run, with the median wall time and the peak resident
// memory of each side:
//   1. MediaScanState::hashFile against `openssl dgst -sha256` on one 1 GiB file;
//   2. a pass over 1,000 already-seen 1 MiB pictures (hashing only) against
//      `openssl dgst -sha256` of the same files;
//   3. MediaTraversal::next at the end of a 100,000-file tree against
//      `find DIR -type f | LC_ALL=C sort`.
// The page cache is warm: each side runs once, checked for the right answer, before timing.
// Every run goes through peak_rss (built beside this program), which measures it.
//
//   media_scan_bench [RUNS [WORK_DIR]]    (WORK_DIR is made and removed when not given)
//   media_scan_bench hash FILE | pass DIR STATE | walk DIR INDEX    (the timed children)
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "core/pictures/MediaScanState.h"
#include "core/pictures/MediaScanner.h"
#include "core/pictures/MediaTraversal.h"
#include "platform/linux/FileSystemMediaSource.h"
#include "support/FakeImageClassifier.h"

// Runs in two roles from one binary. As the driver it builds its test files, checks that both
// sides answer correctly, then times them; as a child it does one hash, pass or walk and exits.
// The driver starts its own executable again for the agent's side, so start-up cost is counted on
// both sides. Each timed command runs under the launcher, which leaves its measurements in one
// figures file that is read back before the next run starts. Preparation must come first, because
// the state it saves is what lets the pass child find the pictures already seen.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace brindlecove;

constexpr int64_t kMiB = 1024 * 1024;
// The expected line "looked 0, already seen 1000" in drive spells this number out, so the two must
// change together.
constexpr int kPictures = 1000;
constexpr int kTreeFolders = 100;
constexpr int kFilesPerFolder = 1000;
// The braces make the first factor 64-bit before multiplying: 100 folders of 1,000 files give
// 100,000.
constexpr int64_t kTreeFiles = int64_t{kTreeFolders} * kFilesPerFolder;
// Number of entries expected from the last window of the walk. drive starts at 100,000 - 1,000 =
// 99,000 and requires exactly this many back, with the end reached.
constexpr int64_t kWindow = 1000;

// Fills the video dependency of FileSystemMediaSource. The test folders hold only .jpg files, so
// reporting each video as missing is enough.
class NoVideo final : public VideoFrames {
 public:
  VideoRead<double> duration(int) const override { return std::unexpected(VideoMiss::missing); }
  VideoRead<DecodedImage> frame(int, double, int) const override {
    return std::unexpected(VideoMiss::missing);
  }
};

ImageModelCard benchCard() {
  ImageModelCard card;
  card.name = "bench";
  card.version = "1";
  return card;
}

MediaScanner::Limits passLimits() {
  // runPass replaces this value with its own argument. The other limits leave room for the test
  // data: 1,000 entries against 2,000, and 1,000 MiB of pictures against 4 GiB.
  return {.filesPerPass = 40,
          .maxFileBytes = 64 * kMiB,
          .framesPerVideo = 8,
          .framesToFlagVideo = 2,
          .maxDepth = 8,
          .entriesPerPass = 2000,
          .longestPass = 180,
          .bytesPerPass = int64_t{4} << 30};
}

MediaScanPass runPass(const std::string& folder, MediaScanState& state, int64_t filesPerPass) {
  NoVideo video;
  FileSystemMediaSource source(video);
  testing::FakeImageClassifier classifier;
  // Preparation and the pass child both come through here, so the state is written and later read
  // under the same model name and version.
  classifier.modelCard = benchCard();
  MediaScanner::Limits limits = passLimits();
  // Preparation passes 1,000 to cover all pictures in one pass, the child only 40. The child is
  // still expected to report 1,000 already seen, so those files must not count against this limit.
  limits.filesPerPass = filesPerPass;
  MediaScanner scanner(classifier, source, state, limits);
  return scanner.scan(folder, MediaScanner::Kinds::both, std::chrono::system_clock::now());
}

// The window at `index` of the walk from `folder`, reached as a pass reaches it; none when the
// folder is not there that way.
std::optional<TraversalWindow> walkTo(const std::string& folder, int64_t index) {
  NoVideo video;
  FileSystemMediaSource source(video);
  const std::optional<ScanRoot> found = source.root(folder);
  if (!found) {
    return std::nullopt;
  }
  const ScanRoot& root = *found;
  // The callbacks capture source and root by reference, so both must outlive this call. The depth
  // of 8 equals maxDepth in passLimits.
  return MediaTraversal::next(
      root.path, {0, index, std::nullopt}, MediaTraversal::defaultEntryCeiling, 8,
      [&](const std::string& path) {
        auto contents = source.contents(path, root);
        return contents ? DirectoryListing{true, std::move(contents->files),
                                           std::move(contents->folders)}
                        : DirectoryListing::refused;
      },
      [&](const std::string& path) -> std::optional<std::string> {
        auto resolved = source.resolve(path, root);
        // The added slash keeps the walk inside the root: with root /w/tree, /w/tree/a passes,
        // while /w/tree2/a and /w/tree itself do not.
        if (resolved && resolved->starts_with(root.path + "/")) {
          return resolved;
        }
        return std::nullopt;
      });
}

// --- the timed children ---

int childHash(const char* file) {
  const auto hash = MediaScanState::hashFile(file);
  // outputOf does not look at the exit status, so the word "unreadable" is what makes the digest
  // check fail; timed relies on the status instead.
  std::printf("%s\n", hash.value_or("unreadable").c_str());
  return hash ? 0 : 1;
}

int childPass(const char* folder, const char* statePath) {
  // The state is loaded afresh and not saved here, so repeated timed runs start from the same
  // file.
  MediaScanState state = MediaScanState::load(statePath);
  const MediaScanPass pass = runPass(folder, state, 40);
  // A reason that never occurred may have no entry in the map, which is printed as 0. drive
  // compares this line word for word, so its format is part of the check.
  const auto seen = pass.skipped.find(MediaScanSkip::alreadySeen);
  std::printf("looked %lld, already seen %lld\n", static_cast<long long>(pass.looked),
              static_cast<long long>(seen == pass.skipped.end() ? 0 : seen->second));
  return 0;
}

int childWalk(const char* folder, const char* index) {
  const std::optional<TraversalWindow> window = walkTo(folder, std::atoll(index));
  if (!window) {
    std::fprintf(stderr, "%s is not there\n", folder);
    return 1;
  }
  // drive compares this text exactly and expects "1000 entries, end 1" for the last window.
  std::printf("%zu entries, end %d\n", window->entries.size(), window->reachedEnd ? 1 : 0);
  return 0;
}

// --- the driver ---

struct Run {
  double milliseconds = 0;
  long peakKiB = 0;
};

// Runs the command through peak_rss with its output thrown away: its wall time and peak
// resident memory.
Run timed(const std::string& launcher,
          const std::string& figures,
          const std::vector<std::string>& command) {
  // The pointers refer to the caller's strings, which stay alive until the child has been waited
  // for. The launcher takes the figures path first, then the command to measure.
  std::vector<char*> argv = {const_cast<char*>(launcher.c_str()),
                             const_cast<char*>(figures.c_str())};
  for (const std::string& word : command) {
    argv.push_back(const_cast<char*>(word.c_str()));
  }
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Only standard output is discarded; error messages from the command still reach the terminal.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int started = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  // The order matters: pid is set only if the spawn succeeded, and status is meaningful only after
  // waitpid returned that pid. A failed run ends the benchmark instead of entering the median.
  if (started != 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "%s failed\n", command[0].c_str());
    std::exit(1);
  }
  long long micros = 0;
  Run run;
  // The file holds microseconds, then KiB. For example, 1234567 becomes 1234.567 ms.
  std::ifstream(figures) >> micros >> run.peakKiB;
  run.milliseconds = static_cast<double>(micros) / 1000;
  return run;
}

// The first line a command prints.
std::string outputOf(const std::string& command) {
  // Stays empty when the command cannot be started or prints nothing, which the checks in drive
  // treat as a wrong answer.
  std::string line;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[512];
    if (std::fgets(buffer, sizeof buffer, pipe)) {
      line = buffer;
    }
    ::pclose(pipe);
  }
  // Dropping the newline lets callers compare the line with plain text.
  while (!line.empty() && line.back() == '\n') {
    line.pop_back();
  }
  return line;
}

double median(std::vector<double> values) {
  // Sorts its own copy, leaving the caller's order alone. The list must not be empty; main
  // guarantees at least one run. With an even count the upper middle value is taken, so four
  // values give the third.
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Times both sides alternately and prints one line of figures.
void compare(const std::string& launcher,
             const std::string& figures,
             const char* title,
             const std::vector<std::string>& ours,
             const std::vector<std::string>& theirs,
             int runs,
             double goal,
             const char* goalText) {
  std::vector<double> ourTimes;
  std::vector<double> theirTimes;
  long ourPeak = 0;
  long theirPeak = 0;
  // Taking turns spreads any drift in machine load over both sides instead of charging it to one.
  for (int i = 0; i < runs; ++i) {
    const Run a = timed(launcher, figures, ours);
    const Run b = timed(launcher, figures, theirs);
    ourTimes.push_back(a.milliseconds);
    theirTimes.push_back(b.milliseconds);
    // Memory is reported as the highest peak over all runs, unlike time, which is a median.
    ourPeak = std::max(ourPeak, a.peakKiB);
    theirPeak = std::max(theirPeak, b.peakKiB);
  }
  const double ourMedian = median(ourTimes);
  const double theirMedian = median(theirTimes);
  // Above 1 means the agent is faster. With 2,000 ms for ours and 1,900 ms for theirs the ratio is
  // 0.95, printed beside a time of 1.05x.
  const double ratio = theirMedian / ourMedian;  // our speed relative to theirs
  std::printf("%s\n", title);
  std::printf("  agent  %9.1f ms  peak %7ld KiB\n", ourMedian, ourPeak);
  std::printf("  tool   %9.1f ms  peak %7ld KiB\n", theirMedian, theirPeak);
  std::printf("  speed  %.2fx the tool's (time %.2fx); goal %s: %s\n\n", ratio, 1 / ratio, goalText,
              ratio >= goal ? "met" : "NOT met");
}

void writeBytes(const fs::path& path, std::string_view bytes, int64_t repeat) {
  std::ofstream out(path, std::ios::binary);
  for (int64_t i = 0; i < repeat; ++i) {
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
}

void prepare(const fs::path& work) {
  std::string block(kMiB, '\0');
  // The fixed seed gives the same bytes on each preparation, so files kept in a reused work folder
  // match newly made ones.
  std::mt19937_64 random(20261217);
  for (std::size_t i = 0; i + 8 <= block.size(); i += 8) {
    const uint64_t value = random();
    std::memcpy(block.data() + i, &value, 8);
  }
  if (!fs::exists(work / "big.bin")) {
    // The 1 MiB block written 1,024 times makes 1 GiB.
    writeBytes(work / "big.bin", block, 1024);
  }
  if (!fs::exists(work / "pictures")) {
    // The folder is filled under a temporary name and renamed once complete, so an interrupted run
    // leaves no half-filled "pictures" for the exists check to accept.
    fs::create_directories(work / "pictures.new");
    for (int i = 0; i < kPictures; ++i) {
      // Overwrites the first four bytes with the index; the rest of the block is shared, so this
      // alone gives each picture its own digest.
      std::memcpy(block.data(), &i, sizeof i);  // every picture different
      writeBytes(work / "pictures.new" / ("IMG_" + std::to_string(1000 + i) + ".jpg"), block, 1);
    }
    fs::rename(work / "pictures.new", work / "pictures");
  }
  // Built from an empty state on each preparation, even when the pictures are reused, so it
  // matches the files now in the folder.
  MediaScanState state;
  runPass((work / "pictures").string(), state, kPictures);
  state.save(work / "media-scan.json");
  if (!fs::exists(work / "tree")) {
    for (int folder = 0; folder < kTreeFolders; ++folder) {
      // Ten months in each of ten years: folder 37 becomes year2003/month7.
      const fs::path path = work / "tree.new" / ("year" + std::to_string(2000 + folder / 10)) /
                            ("month" + std::to_string(folder % 10));
      fs::create_directories(path);
      for (int file = 0; file < kFilesPerFolder; ++file) {
        // The temporary stream creates an empty file and closes it at once; the walk needs names,
        // not contents.
        std::ofstream(path / ("photo" + std::to_string(file) + ".jpg"));
      }
    }
    fs::rename(work / "tree.new", work / "tree");
  }
}

int drive(int runs, fs::path work) {
  // Must be noted before work is reassigned, since it decides whether the folder is deleted at the
  // end. A folder given by the user is kept for reuse.
  const bool ownWork = work.empty();
  if (ownWork) {
    // mkdtemp replaces the X characters in place, so it needs a writable string.
    std::string pattern = (fs::temp_directory_path() / "media-scan-bench-XXXXXX").string();
    work = ::mkdtemp(pattern.data());
  }
  fs::create_directories(work);
  std::printf("preparing %s ...\n", work.c_str());
  std::fflush(stdout);
  prepare(work);
  // The resolved absolute path lets the children and peak_rss be found whatever the current
  // directory is.
  const fs::path self = fs::canonical("/proc/self/exe");
  const std::string launcher = (self.parent_path() / "peak_rss").string();
  const std::string figures = (work / "figures").string();
  const std::string big = (work / "big.bin").string();
  const std::string pictures = (work / "pictures").string();
  const std::string tree = (work / "tree").string();

  // Warm the cache and check that both sides give the same answer.
  const std::string ourHash = outputOf(self.string() + " hash " + big);
  // With -r the digest comes first on the line, followed by the file name, so a prefix comparison
  // is enough.
  const std::string theirHash = outputOf("openssl dgst -sha256 -r " + big);
  // The empty check is needed because any string starts with an empty one, so a failed child would
  // otherwise pass.
  if (ourHash.empty() || !theirHash.starts_with(ourHash)) {
    std::fprintf(stderr, "the digests differ: %s / %s\n", ourHash.c_str(), theirHash.c_str());
    return 1;
  }
  const std::string passLine =
      outputOf(self.string() + " pass " + pictures + " " + (work / "media-scan.json").string());
  if (passLine != "looked 0, already seen 1000") {
    std::fprintf(stderr, "the pass did not find every picture seen: %s\n", passLine.c_str());
    return 1;
  }
  outputOf("openssl dgst -sha256 " + pictures + "/*.jpg");
  const std::string index = std::to_string(kTreeFiles - kWindow);
  const std::string walkLine = outputOf(self.string() + " walk " + tree + " " + index);
  if (walkLine != std::to_string(kWindow) + " entries, end 1") {
    std::fprintf(stderr, "the walk gave %s\n", walkLine.c_str());
    return 1;
  }
  // Run for warming only; its answer is not compared. tail leaves one line, and sort still has to
  // take in the whole list first.
  outputOf("find " + tree + " -type f | LC_ALL=C sort | tail -1");

  std::vector<std::string> pictureFiles;
  // The timed command runs without a shell, so no wildcard is expanded and each file is named.
  // Directory order is unspecified, hence the sort.
  for (const auto& entry : fs::directory_iterator(pictures)) {
    pictureFiles.push_back(entry.path().string());
  }
  std::sort(pictureFiles.begin(), pictureFiles.end());
  std::vector<std::string> opensslPictures = {"openssl", "dgst", "-sha256"};
  opensslPictures.insert(opensslPictures.end(), pictureFiles.begin(), pictureFiles.end());

  std::printf("median of %d alternating runs each, whole processes, warm page cache\n\n", runs);
  compare(launcher, figures, "hashFile vs openssl dgst -sha256, one 1 GiB file",
          {self, "hash", big}, {"openssl", "dgst", "-sha256", big}, runs, 0.95, ">= 0.95x");
  compare(launcher, figures,
          "pass over 1,000 already-seen 1 MiB pictures vs openssl dgst -sha256 of them",
          {self, "pass", pictures, (work / "media-scan.json").string()}, opensslPictures, runs, 0.9,
          ">= 0.9x");
  // The goal is a speed ratio, so a time of at most 1.5x becomes 1 / 1.5, about 0.67. In the shell
  // command the second "sh" fills $0 and the tree path becomes $1.
  compare(launcher, figures,
          "MediaTraversal::next at the end of 100,000 files vs find -type f | LC_ALL=C sort",
          {self, "walk", tree, index},
          {"sh", "-c", "find \"$1\" -type f | LC_ALL=C sort", "sh", tree}, runs, 1 / 1.5,
          "time <= 1.5x");
  if (ownWork) {
    fs::remove_all(work);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode == "hash" && argc == 3) {
    return childHash(argv[2]);
  }
  if (mode == "pass" && argc == 4) {
    return childPass(argv[2], argv[3]);
  }
  if (mode == "walk" && argc == 4) {
    return childWalk(argv[2], argv[3]);
  }
  // A child mode with the wrong number of arguments also lands here: atoi("hash") is 0, which
  // leads to the usage message.
  const int runs = argc > 1 ? std::atoi(argv[1]) : 11;
  if (runs < 1) {
    std::fprintf(stderr,
                 "usage: media_scan_bench [RUNS [WORK_DIR]]\n"
                 "       media_scan_bench hash FILE | pass DIR STATE | walk DIR INDEX\n");
    return 2;
  }
  // An empty path tells drive to make a temporary work folder and remove it afterwards.
  return drive(runs, argc > 2 ? fs::path(argv[2]) : fs::path());
}
