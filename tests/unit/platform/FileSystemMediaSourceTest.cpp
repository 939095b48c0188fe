#include "platform/linux/FileSystemMediaSource.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <thread>

#include "core/base/FileRead.h"
#include "core/base/Sha256.h"
#include "core/base/UniqueFd.h"
#include "core/pictures/MediaScanner.h"
#include "platform/linux/MountTable.h"
#include "support/FakeImageClassifier.h"
#include "support/MemoryFile.h"
#include "support/TempDir.h"

namespace brindlecove {
namespace {

namespace fs = std::filesystem;
using testing::FakeImageClassifier;
using testing::TempDir;
using testing::writeFile;

constexpr int64_t k64MiB = 64 * 1024 * 1024;
const std::string kEmptyHash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
const std::string kZeros64MiBHash =
    "3b6a07d0d404fab4e23b6d34bc6696a6a312dd92821332385e5af7c01c421351";

// Durations by the content of the open file it is given; writes down every content it was
// asked about.
constexpr std::unexpected kNoVideo(VideoMiss::missing);
constexpr std::unexpected kDecodeFailed(VideoMiss::failed);

class FakeVideoFrames final : public VideoFrames {
 public:
  std::map<std::string, VideoRead<double>> durations;
  mutable std::vector<std::string> asked;

  VideoRead<double> duration(int descriptor) const override {
    const std::string content = testing::contentOf(descriptor);
    asked.push_back(content);
    auto found = durations.find(content);
    return found == durations.end() ? kNoVideo : found->second;
  }
  VideoRead<DecodedImage> frame(int, double, int) const override { return kNoVideo; }
};

// Names the files opened in one folder (or the one file watched), through inotify.
class OpenWatch {
 public:
  explicit OpenWatch(const std::string& folder) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    ::inotify_add_watch(fd_.get(), folder.c_str(), IN_OPEN);
  }
  // The names opened since the last call, in order.
  std::vector<std::string> opened() {
    std::vector<std::string> names;
    alignas(inotify_event) char buffer[4096];
    ssize_t got = 0;
    while ((got = ::read(fd_.get(), buffer, sizeof buffer)) > 0) {
      for (char* at = buffer; at < buffer + got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(at);
        names.emplace_back(event->len > 0 ? event->name : "");
        at += sizeof(inotify_event) + event->len;
      }
    }
    return names;
  }

 private:
  UniqueFd fd_;
};

void sparseFile(const fs::path& path, int64_t size) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  ASSERT_TRUE(fd);
  ASSERT_EQ(::ftruncate(fd.get(), size), 0);
}

// A picture folder holding one of every kind of entry the source must tell apart.
class FileSystemMediaSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::canonical(dir.path()).string() + "/p";
    fs::create_directories(root + "/album/deeper");
    fs::create_directories(root + "/.hidden-folder");
    fs::create_directories(dir / "outside");
    writeFile(root + "/B.jpg", "upper");
    writeFile(root + "/a.jpg", "lower");
    writeFile(root + "/empty.png", "");
    writeFile(root + "/.hidden.jpg", "hidden");
    writeFile(root + "/album/in.jpg", "in");
    writeFile(dir / "outside/secret.jpg", "outside");
    sparseFile(root + "/limit.jpg", k64MiB);
    sparseFile(root + "/over.jpg", k64MiB + 1);
    ASSERT_EQ(::mkfifo((root + "/pipe.jpg").c_str(), 0600), 0);
    fs::create_symlink(dir / "outside/secret.jpg", root + "/out.jpg");
    fs::create_symlink("loop-b.jpg", root + "/loop-a.jpg");
    fs::create_symlink("loop-a.jpg", root + "/loop-b.jpg");
    fs::create_symlink("nowhere.jpg", root + "/broken.jpg");
    fs::create_symlink("album", root + "/album-link");
    fs::create_symlink("a.jpg", root + "/to-a.jpg");
    walk = source.root(root).value();
  }

  TempDir dir;
  std::string root;
  ScanRoot walk;
  FakeVideoFrames video;
  FileSystemMediaSource source{video};
};

TEST_F(FileSystemMediaSourceTest, ListsVisibleEntriesFilesAndFoldersApart) {
  const auto contents = source.contents(root, walk);
  ASSERT_TRUE(contents);
  const auto at = [&](std::vector<std::string> names) {
    for (auto& name : names)
      name = root + "/" + name;
    return names;
  };
  // Dot names, the broken link and the link loop are not there; the pipe is a file. The link
  // out of the folder is not followed there: it counts as a folder, which the walk finds
  // outside.
  EXPECT_EQ(contents->files.paths(),
            at({"B.jpg", "a.jpg", "empty.png", "limit.jpg", "over.jpg", "pipe.jpg", "to-a.jpg"}));
  EXPECT_EQ(contents->folders.paths(), at({"album", "album-link", "out.jpg"}));
}

TEST_F(FileSystemMediaSourceTest, ListingJoinsAFolderEndingInASlash) {
  const auto contents = source.contents(root + "/album/", walk);
  ASSERT_TRUE(contents);
  EXPECT_EQ(contents->files.paths(), std::vector<std::string>{root + "/album/in.jpg"});
  EXPECT_EQ(contents->folders.paths(), std::vector<std::string>{root + "/album/deeper"});
}

TEST_F(FileSystemMediaSourceTest, UnlistableFolders) {
  EXPECT_EQ(source.contents(root + "/missing", walk), std::nullopt);
  EXPECT_EQ(source.contents(root + "/a.jpg", walk), std::nullopt);
  EXPECT_EQ(source.contents(root + "/pipe.jpg", walk), std::nullopt);  // never waits
}

TEST_F(FileSystemMediaSourceTest, AttributesOfTheEntryItself) {
  const auto file = source.attributes(root + "/a.jpg", walk);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->sizeBytes, 5);
  EXPECT_FALSE(file->isSymlink);
  struct stat info {};
  ASSERT_EQ(::stat((root + "/a.jpg").c_str(), &info), 0);
  EXPECT_EQ(std::chrono::system_clock::to_time_t(file->modified), info.st_mtime);

  const auto link = source.attributes(root + "/out.jpg", walk);
  ASSERT_TRUE(link);
  EXPECT_TRUE(link->isSymlink);
  EXPECT_EQ(link->sizeBytes, static_cast<int64_t>((dir / "outside/secret.jpg").string().size()));
  EXPECT_TRUE(source.attributes(root + "/broken.jpg", walk));
  EXPECT_EQ(source.attributes(root + "/missing.jpg", walk), std::nullopt);
}

TEST_F(FileSystemMediaSourceTest, Resolve) {
  // Back into the folder through the folders above it, which are never looked at; through a
  // place beside it, which is not looked at either.
  fs::create_symlink(root + "/a.jpg", root + "/absolute-a.jpg");
  fs::create_symlink("../p/album", root + "/up-and-back");
  fs::create_symlink("../outside/../p/a.jpg", root + "/through-outside.jpg");
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {root + "/absolute-a.jpg", root + "/a.jpg"},
      {root + "/up-and-back/in.jpg", root + "/album/in.jpg"},
      {root + "/through-outside.jpg", std::nullopt},
      {root + "/album/", root + "/album"},
      {root + "/album/deeper/..", root + "/album"},
      {root + "/./album-link", root + "/album"},
      {root + "/to-a.jpg", root + "/a.jpg"},
      {root + "/out.jpg", std::nullopt},  // never looked at outside the folder
      {root + "/broken.jpg", std::nullopt},
      {root + "/loop-a.jpg", std::nullopt},
      {root + "/missing", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [path, resolved] : cases) {
    EXPECT_EQ(source.resolve(path, walk), resolved) << path;
  }
}

TEST_F(FileSystemMediaSourceTest, ARegularFileIsMeasuredAndHashedThroughOneOpening) {
  using Reading = MediaFileSource::Reading;
  struct Case {
    std::string name;
    int64_t sizeBytes;
    std::optional<std::string> hash;
  } cases[] = {
      {"a.jpg", 5, Sha256::hexOf("lower")},
      {"empty.png", 0, kEmptyHash},
      {"limit.jpg", k64MiB, kZeros64MiBHash},
      {"over.jpg", k64MiB + 1, std::nullopt},  // not read
  };
  for (const Case& c : cases) {
    for (const Reading reading : {Reading::picture, Reading::video}) {
      SCOPED_TRACE(c.name + (reading == Reading::picture ? " as a picture" : " as a video"));
      const auto file = source.open(root + "/" + c.name, walk, reading, k64MiB);
      ASSERT_TRUE(file);
      EXPECT_EQ(file->sizeBytes, c.sizeBytes);
      EXPECT_EQ(file->hash, c.hash);
      if (reading == Reading::picture) {
        // The bytes hashed are the bytes handed on; nothing stays open.
        EXPECT_EQ(file->bytes.size(), static_cast<std::size_t>(c.hash ? c.sizeBytes : 0));
        EXPECT_FALSE(file->descriptor);
      } else {
        EXPECT_TRUE(file->bytes.empty());
        ASSERT_TRUE(file->descriptor);
        struct stat opened {};
        ASSERT_EQ(::fstat(file->descriptor.get(), &opened), 0);
        EXPECT_EQ(opened.st_size, c.sizeBytes);
      }
    }
  }
  const auto picture = source.open(root + "/a.jpg", walk, Reading::picture, k64MiB);
  ASSERT_TRUE(picture);
  EXPECT_EQ(picture->bytes, "lower");
}

TEST_F(FileSystemMediaSourceTest, RefusesWhatIsNoRegularFileReachedWithoutLinks) {
  fs::create_symlink("album", root + "/album-via");
  const std::string cases[] = {
      root + "/pipe.jpg",          // never waited on
      root + "/to-a.jpg",          // a last link: the pass hands over resolved paths only
      root + "/album-via/in.jpg",  // a folder swapped for a link since the path was resolved
      root + "/out.jpg",           // a link out of the folder
      root + "/album",             // a folder
      "/dev/null",                 // a device
      root + "/missing.jpg",
  };
  OpenWatch watch(dir.path().string() + "/outside");
  for (const std::string& path : cases) {
    for (const auto reading :
         {MediaFileSource::Reading::picture, MediaFileSource::Reading::video}) {
      EXPECT_EQ(source.open(path, walk, reading, k64MiB), std::nullopt) << path;
    }
  }
  EXPECT_TRUE(watch.opened().empty());  // outside/secret.jpg was never opened
}

TEST_F(FileSystemMediaSourceTest, ReadsAFileOnlyThroughItsOneOpening) {
  video.durations = {{"upper", 3.0}, {"lower", 8.0}};
  OpenWatch watch(root);
  const auto picture =
      source.open(root + "/a.jpg", walk, MediaFileSource::Reading::picture, k64MiB);
  const auto clip = source.open(root + "/B.jpg", walk, MediaFileSource::Reading::video, k64MiB);
  ASSERT_TRUE(picture && clip);
  EXPECT_EQ(watch.opened(), (std::vector<std::string>{"a.jpg", "B.jpg"}));
  // Another file renamed over the video after its opening: the open file is what is read,
  // and no path is opened again.
  fs::rename(root + "/a.jpg", root + "/B.jpg");
  EXPECT_EQ(source.videoDuration(*clip), 3.0);
  EXPECT_EQ(clip->hash, Sha256::hexOf("upper"));
  EXPECT_TRUE(watch.opened().empty());
}

TEST_F(FileSystemMediaSourceTest, VideoDurationOnlyForRegularFilesAndUsableLengths) {
  const std::pair<VideoRead<double>, VideoRead<double>> cases[] = {
      {8.0, 8.0},
      {0.0, kNoVideo},
      {-1.0, kNoVideo},
      {std::nan(""), kNoVideo},
      {std::numeric_limits<double>::infinity(), kNoVideo},
      {kNoVideo, kNoVideo},
      {kDecodeFailed, kDecodeFailed},
  };
  const auto clip = source.open(root + "/a.jpg", walk, MediaFileSource::Reading::video, k64MiB);
  ASSERT_TRUE(clip);
  for (const auto& [reported, answer] : cases) {
    video.durations["lower"] = reported;
    EXPECT_EQ(source.videoDuration(*clip), answer);
  }
  // A picture's opening keeps no descriptor to ask about.
  video.asked.clear();
  const auto picture =
      source.open(root + "/a.jpg", walk, MediaFileSource::Reading::picture, k64MiB);
  EXPECT_EQ(source.videoDuration(*picture), kNoVideo);
  EXPECT_TRUE(video.asked.empty());
}

TEST_F(FileSystemMediaSourceTest, TheChosenFolderIsReachedThroughRootsLinksOnly) {
  const fs::path base = dir.path();
  fs::create_symlink(root, base / "roots");
  fs::create_symlink(base, base / "roots-above");
  fs::create_symlink(root, base / "childs");
  fs::create_symlink(base, base / "childs-above");
  fs::create_symlink(base / "roots", base / "childs-to-roots");
  for (const char* link : {"childs", "childs-above", "childs-to-roots"}) {
    if (::lchown((base / link).c_str(), 4242, 4242) != 0) {
      GTEST_SKIP() << "needs root to give a link away";
    }
  }
  const std::pair<fs::path, std::optional<std::string>> cases[] = {
      {root, root},
      {root + "/album/deeper/..", root + "/album"},
      {base / "roots", root},
      {base / "roots-above/p/album", root + "/album"},
      {base / "childs", std::nullopt},
      {base / "childs-above/p", std::nullopt},
      {base / "childs-to-roots", std::nullopt},
      {root + "/album-link", root + "/album"},  // root's own link inside the folder
      {root + "/a.jpg", std::nullopt},
      {root + "/missing", std::nullopt},
  };
  for (const auto& [folder, expected] : cases) {
    const std::optional<ScanRoot> found = source.root(folder);
    EXPECT_EQ(found ? std::optional(found->path) : std::nullopt, expected) << folder;
    if (found) {
      struct stat info {};
      struct stat opened {};
      ASSERT_EQ(::stat(found->path.c_str(), &info), 0);
      ASSERT_EQ(::fstat(found->folder.get(), &opened), 0);
      EXPECT_EQ(opened.st_ino, info.st_ino) << folder;
    }
  }
}

TEST_F(FileSystemMediaSourceTest, MountPointsAndOtherFileSystemsAreNotEntered) {
  // A mount table naming the folder's own mount, one above it, two under it and one elsewhere.
  const fs::path table = dir / "mountinfo";
  const auto line = [](const std::string& point) {
    return "36 25 0:31 / " + point + " rw,relatime shared:1 - tmpfs tmpfs rw\n";
  };
  writeFile(table, line("/") + line(root) + line(dir.path().string()) + line(root + "/album") +
                       line(root + "/a.jpg") + line("/proc"));
  const FileSystemMediaSource mounted(video, table.string());
  const ScanRoot walk = mounted.root(root).value();
  EXPECT_EQ(walk.mountPoints,
            (std::vector<std::string>{"/proc", root + "/a.jpg", root + "/album"}));

  // Links through a mount point lead nowhere; the mount point is listed as it stands.
  EXPECT_EQ(mounted.resolve(root + "/album-link", walk), std::nullopt);
  EXPECT_EQ(mounted.resolve(root + "/to-a.jpg", walk), std::nullopt);
  EXPECT_EQ(mounted.resolve(root + "/album/../B.jpg", walk), std::nullopt);
  EXPECT_EQ(mounted.resolve(root + "/B.jpg", walk), root + "/B.jpg");
  const auto contents = mounted.contents(root, walk);
  ASSERT_TRUE(contents);
  EXPECT_EQ(contents->folders.paths(),
            (std::vector<std::string>{root + "/album", root + "/album-link", root + "/out.jpg",
                                      root + "/to-a.jpg"}));
}

// Runs `body` on a thread with a mount namespace of its own, so that what it mounts is seen by
// that thread only and goes with it; false when this process may not make one.
bool onAThreadOfItsOwnMounts(const std::function<void()>& body) {
  bool made = false;
  std::thread thread([&] {
    made = ::unshare(CLONE_NEWNS) == 0 &&
           ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    if (made) {
      body();
    }
  });
  thread.join();
  return made;
}

TEST_F(FileSystemMediaSourceTest, AMountMadeAfterTheFolderWasOpenedIsNeverCrossed) {
  fs::create_symlink("album/deeper", root + "/deeper-link");
  const std::string album = root + "/album";
  const bool made = onAThreadOfItsOwnMounts([&] {
    // Opened here, where the mount is made: a descriptor opened before the namespace was
    // would still see the folder of the old one.
    const ScanRoot here = source.root(root).value();
    // Mounted once the pass has read the mount table, with the names the folder had there: a
    // look that crossed would find them.
    ASSERT_EQ(::mount("tmpfs", album.c_str(), "tmpfs", 0, "size=1m"), 0);
    fs::create_directories(album + "/deeper");
    writeFile(album + "/in.jpg", "mounted");
    writeFile(album + "/deeper/more.jpg", "mounted");
    OpenWatch mounted(album);
    OpenWatch mountedDeeper(album + "/deeper");
    using Reading = MediaFileSource::Reading;
    const std::pair<const char*, std::function<bool()>> refusals[] = {
        {"the mount point's attributes", [&] { return !source.attributes(album, here); }},
        {"the mount point's listing", [&] { return !source.contents(album, here); }},
        {"a file under it, its attributes",
         [&] { return !source.attributes(album + "/in.jpg", here); }},
        {"a file under it, opened as a picture",
         [&] { return !source.open(album + "/in.jpg", here, Reading::picture, k64MiB); }},
        {"a file under it, opened as a video",
         [&] { return !source.open(album + "/in.jpg", here, Reading::video, k64MiB); }},
        {"a folder under it, listed", [&] { return !source.contents(album + "/deeper", here); }},
        {"a link through it", [&] { return !source.resolve(root + "/deeper-link", here); }},
        {"a file through a link through it",
         [&] { return !source.resolve(root + "/deeper-link/more.jpg", here); }},
    };
    for (const auto& [name, refused] : refusals) {
      EXPECT_TRUE(refused()) << name;
    }
    // Met before any link, the mount point leaves a path as it is, unexamined; above it the
    // mount point and the link through it are listed as folders that cannot be entered.
    EXPECT_EQ(source.resolve(album + "/in.jpg", here), album + "/in.jpg");
    const auto contents = source.contents(root, here);
    ASSERT_TRUE(contents);
    EXPECT_EQ(contents->folders.paths(),
              (std::vector<std::string>{album, root + "/album-link", root + "/deeper-link",
                                        root + "/out.jpg"}));
    EXPECT_TRUE(mounted.opened().empty());
    EXPECT_TRUE(mountedDeeper.opened().empty());
    ::umount2(album.c_str(), MNT_DETACH);
  });
  if (!made) {
    GTEST_SKIP() << "needs root to make a mount namespace";
  }
}

TEST(MountTableTest, MountPointsAreTheFifthFieldUnescaped) {
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {"22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n", {"/"}},
      {"36 22 0:31 / /home/kim/My\\040Pictures rw - tmpfs tmpfs rw\n", {"/home/kim/My Pictures"}},
      {"36 22 0:31 / /a\\011b\\012c\\134d rw - tmpfs x rw", {"/a\tb\nc\\d"}},
      {"36 22 0:31 / /not\\08escape rw - tmpfs x rw\n", {"/not\\08escape"}},
      {"1 2 3:4 /\n\n22 1 8:1 / /mnt rw - ext4 x rw\n", {"/mnt"}},  // a cut line, an empty one
      {"", {}},
  };
  for (const auto& [text, points] : cases) {
    EXPECT_EQ(MountTable::parse(text).mountPoints(), points) << text;
  }
  const MountTable table = MountTable::parse(
      "1 0 0:1 / / rw - x x rw\n2 1 0:2 / /home rw - x x rw\n3 2 0:3 / /home/kim/Pictures/usb rw "
      "- x x rw\n4 1 0:4 / /proc rw - x x rw\n5 1 0:5 / /home/kimberly rw - x x rw\n"
      "6 3 0:6 / /home/kim/Pictures/usb rw - x x rw\n");
  EXPECT_EQ(table.apartFrom("/home/kim/Pictures"),
            (std::vector<std::string>{"/home/kim/Pictures/usb", "/home/kimberly", "/proc"}));
  EXPECT_EQ(table.apartFrom("/home/kim/Pictures/usb"),
            (std::vector<std::string>{"/home/kimberly", "/proc"}));
  EXPECT_EQ(table.apartFrom("/"), (std::vector<std::string>{"/home", "/home/kim/Pictures/usb",
                                                            "/home/kimberly", "/proc"}));
}

TEST_F(FileSystemMediaSourceTest, AVideosStampChangesWithItsContentOnly) {
  const std::string clip = root + "/clip.mp4";
  struct Case {
    const char* name;
    std::function<void()> change;
    bool same;
  } cases[] = {
      {"untouched", [] {}, true},
      {"read", [&] { readOpenFile(UniqueFd(::open(clip.c_str(), O_RDONLY)).get(), 100); }, true},
      {"written over in place, same size",
       [&] {
         UniqueFd fd(::open(clip.c_str(), O_WRONLY));
         ASSERT_EQ(::pwrite(fd.get(), "CLIP", 4, 0), 4);
       },
       false},
      {"grown", [&] { fs::resize_file(clip, 20); }, false},
      {"truncated", [&] { fs::resize_file(clip, 2); }, false},
      {"modified time put back",
       [&] {
         struct stat info {};
         ASSERT_EQ(::stat(clip.c_str(), &info), 0);
         const timespec times[2] = {info.st_atim, info.st_mtim};
         ASSERT_EQ(::utimensat(AT_FDCWD, clip.c_str(), times, 0), 0);
       },
       false},
  };
  for (const Case& c : cases) {
    writeFile(clip, "the clip");
    const auto opened = source.open(clip, walk, MediaFileSource::Reading::video, k64MiB);
    ASSERT_TRUE(opened) << c.name;
    // Past the file system's clock tick, so that a change shows in the times.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    c.change();
    EXPECT_EQ(source.stamp(*opened) == opened->stamp, c.same) << c.name;
  }
}

const MediaScanner::Limits kPassLimits{.filesPerPass = 40,
                                       .maxFileBytes = k64MiB,
                                       .framesPerVideo = 8,
                                       .framesToFlagVideo = 2,
                                       .maxDepth = 8,
                                       .entriesPerPass = 2000,
                                       .longestPass = 180,
                                       .bytesPerPass = 4LL << 30};

TEST_F(FileSystemMediaSourceTest, APassOverTheRealFolder) {
  FakeImageClassifier classifier;
  classifier.modelCard = ImageModelCard{.name = "m", .version = "1"};
  MediaScanState state;
  MediaScanner scanner(classifier, source, state, kPassLimits);
  const MediaScanPass pass =
      scanner.scan(root + "/", MediaScanner::Kinds::both, std::chrono::system_clock::now());
  // B, a, empty, limit and album/in are examined; to-a is a's content again.
  EXPECT_EQ(pass.looked, 5);
  EXPECT_EQ(pass.skipped, (std::map<MediaScanSkip, int64_t>{{MediaScanSkip::alreadySeen, 1},
                                                            {MediaScanSkip::tooLarge, 1},
                                                            {MediaScanSkip::unreadable, 1},
                                                            {MediaScanSkip::outsideFolder, 1}}));
  EXPECT_TRUE(pass.finished);
  EXPECT_TRUE(pass.sweptWholeScope);
  EXPECT_EQ(state.scope(), root + "|m/1");
}

// The real source, except that resolving the album folder swaps it for a link to the folder
// outside right after its check, as a child racing the pass would.
class SwapAfterCheck final : public MediaFileSource {
 public:
  SwapAfterCheck(const MediaFileSource& real, std::string folder, fs::path target)
      : real_(real), folder_(std::move(folder)), target_(std::move(target)) {}

  std::optional<ScanRoot> root(const std::string& folder) const override {
    return real_.root(folder);
  }
  std::optional<Contents> contents(const std::string& folder, const ScanRoot& root) const override {
    return real_.contents(folder, root);
  }
  std::optional<Attributes> attributes(const std::string& path,
                                       const ScanRoot& root) const override {
    return real_.attributes(path, root);
  }
  std::optional<std::string> resolve(const std::string& path, const ScanRoot& root) const override {
    std::optional<std::string> resolved = real_.resolve(path, root);
    if (path == folder_ && fs::is_directory(fs::symlink_status(folder_))) {
      fs::rename(folder_, folder_ + "-moved");
      fs::create_symlink(target_, folder_);
    }
    return resolved;
  }
  std::optional<OpenedFile> open(const std::string& path,
                                 const ScanRoot& root,
                                 Reading reading,
                                 int64_t maxBytes) const override {
    return real_.open(path, root, reading, maxBytes);
  }
  std::optional<FileStamp> stamp(const OpenedFile& video) const override {
    return real_.stamp(video);
  }
  VideoRead<double> videoDuration(const OpenedFile& video) const override {
    return real_.videoDuration(video);
  }

 private:
  const MediaFileSource& real_;
  std::string folder_;
  fs::path target_;
};

TEST_F(FileSystemMediaSourceTest, AFolderSwappedForALinkAfterItsCheckIsNeverListed) {
  const SwapAfterCheck swapping(source, root + "/album", dir / "outside");
  FakeImageClassifier classifier;
  classifier.modelCard = ImageModelCard{.name = "m", .version = "1"};
  MediaScanState state;
  MediaScanner scanner(classifier, swapping, state, kPassLimits);
  OpenWatch outside((dir / "outside").string());
  // Videos only: the walk is what is looked at, not the pictures.
  const MediaScanPass pass = scanner.scan(root, {.videos = true}, std::chrono::system_clock::now());
  ASSERT_TRUE(fs::is_symlink(root + "/album"));
  EXPECT_TRUE(outside.opened().empty());
  for (const std::string& path : pass.enumerated) {
    EXPECT_FALSE(path.ends_with("/secret.jpg")) << path;
  }
  // The album, listed no more, is unreadable; album-link now leads outside, as out.jpg does.
  EXPECT_EQ(pass.skipped.at(MediaScanSkip::unreadable), 1);
  EXPECT_EQ(pass.skipped.at(MediaScanSkip::outsideFolder), 2);
}

}  // namespace
}  // namespace brindlecove
