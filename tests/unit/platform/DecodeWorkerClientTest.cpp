/*
 * Drives a client that sends pictures as bytes, and videos as open descriptors, to a separate
 * worker process, and checks what comes back. The first tests use the real decoder; the later ones
 * mostly use a fake one whose behaviour they pick by the text or the moment they send. Each test
 * makes its files in the fixture's folder, and a request starts the worker when none is running.
 * workerProcess() then tells whether a worker was kept, replaced or dropped.
 */
#include "platform/linux/DecodeWorkerClient.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "core/base/UniqueFd.h"
#include "platform/linux/ProcFs.h"
#include "support/MediaFixtures.h"
#include "support/TempDir.h"

namespace brindlecove {
namespace {

using namespace std::chrono_literals;
using testing::kBlue;
using testing::kRed;
using testing::near;
using testing::pixelAt;

// An expected value equals one of these only if it holds this very error, so comparing tells a
// failed decode from a missing frame; EXPECT_FALSE would accept either.
constexpr std::unexpected kFailed(VideoMiss::failed);
constexpr std::unexpected kNoFrame(VideoMiss::missing);

// The result only borrows the text. A temporary such as bytesOf(contentOf(...)) lives until the
// end of the full expression, so it may be passed straight into a call but not kept in a variable.
std::span<const uint8_t> bytesOf(const std::string& text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

std::string contentOf(const std::filesystem::path& path) {
  // A file that can't be opened reads as an empty string, not as an error.
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The worker's fixtures: a folder others may read, since a worker started by root reads as
// nobody.
class DecodeWorkerClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::permissions(folder_.path(), std::filesystem::perms(0755));
  }
  std::filesystem::path path(const std::string& name) const { return folder_ / name; }

  testing::TempDir folder_;
};

TEST_F(DecodeWorkerClientTest, PicturesComeBackFittedToTheEdgeAsked) {
  const DecodeWorkerClient client(BRINDLECOVE_DECODER);
  struct Case {
    std::string name;
    std::string filter;
    // The longest side allowed; width and height below are the size expected back.
    int edge;
    int width, height;
    testing::Rgb colour;
  };
  // The longer side is brought down to the edge and the shape kept: 64x48 at 32 halves to 32x24,
  // and 40x80 at 20 quarters to 10x20. The 8x6 picture already fits within 32 and is not enlarged.
  const Case cases[] = {{"red.jpg", "color=red:s=64x48", 32, 32, 24, kRed},
                        {"blue.png", "color=blue:s=40x80", 20, 10, 20, kBlue},
                        {"small.png", "color=red:s=8x6", 32, 8, 6, kRed}};
  // Formats whose loaders are modules of their own, made from a PNG by libvips.
  ASSERT_TRUE(testing::makePicture("color=blue:s=64x64", path("blue-source.png")));
  for (const char* name : {"blue.heic", "blue.webp", "blue.gif", "blue.tif"}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(testing::runTool({testing::kVips, "copy", path("blue-source.png"), path(name)}));
    const auto image = client.thumbnail(bytesOf(contentOf(path(name))), 16);
    ASSERT_TRUE(image);
    // The 64x64 source comes back 16 wide, so (8, 8) is its middle. The colour is compared loosely
    // because lossy formats shift it a little.
    EXPECT_TRUE(near(pixelAt(*image, 8, 8), kBlue));
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(testing::makePicture(c.filter, path(c.name)));
    const auto image = client.thumbnail(bytesOf(contentOf(path(c.name))), c.edge);
    ASSERT_TRUE(image);
    EXPECT_EQ((std::pair{image->width, image->height}), (std::pair{c.width, c.height}));
    EXPECT_TRUE(near(pixelAt(*image, c.width / 2, c.height / 2), c.colour));
  }
  EXPECT_FALSE(client.thumbnail(bytesOf("not a picture"), 32));
}

TEST_F(DecodeWorkerClientTest, AVideoGivesItsDurationAndFramesThroughItsDescriptor) {
  const auto video = path("blue.mp4");
  ASSERT_TRUE(testing::runFfmpeg({"-f", "lavfi", "-i", "color=blue:s=64x48:r=10", "-t", "3",
                                  "-pix_fmt", "yuv420p", video.string()}));
  const DecodeWorkerClient client(BRINDLECOVE_DECODER);
  // Both requests below use this one descriptor, which get() only lends, so it has to stay open
  // until the last of them.
  const UniqueFd descriptor(::open(video.c_str(), O_RDONLY | O_CLOEXEC));
  const auto seconds = client.duration(descriptor.get());
  ASSERT_TRUE(seconds);
  EXPECT_NEAR(*seconds, 3, 0.2);
  // A moment well inside the three seconds; 64x48 fitted to 32 gives 32x24, whose middle is (16,
  // 12).
  const auto frame = client.frame(descriptor.get(), 1.5, 32);
  ASSERT_TRUE(frame);
  EXPECT_EQ((std::pair{frame->width, frame->height}), (std::pair{32, 24}));
  EXPECT_TRUE(near(pixelAt(*frame, 16, 12), kBlue));
}

TEST_F(DecodeWorkerClientTest, RootsWorkerRunsAsNobody) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "only root's worker changes its user";
  }
  const DecodeWorkerClient client(BRINDLECOVE_DECODER);
  ASSERT_TRUE(testing::makePicture("color=red:s=8x8", path("red.png")));
  // The request has to come before workerProcess(), since it is what starts the worker.
  ASSERT_TRUE(client.thumbnail(bytesOf(contentOf(path("red.png"))), 8));
  const auto worker = client.workerProcess();
  ASSERT_TRUE(worker);
  // 65534 is the usual user id of nobody on Linux.
  EXPECT_EQ(procfs::realUser(*worker), 65534u);
}

TEST_F(DecodeWorkerClientTest, AWorkerIdleForItsTimeEndsAndTheNextRequestStartsAnother) {
  DecodeLimits limits;
  limits.idle = 1s;
  const DecodeWorkerClient real(BRINDLECOVE_DECODER, limits);
  ASSERT_TRUE(testing::makePicture("color=red:s=8x8", path("red.png")));
  const std::string red = contentOf(path("red.png"));
  ASSERT_TRUE(real.thumbnail(bytesOf(red), 8));
  const auto idle = real.workerProcess();
  ASSERT_TRUE(idle);
  // Waits up to 200 times 50 ms, ten seconds in all against an idle time of one, and stops as soon
  // as the process is gone.
  for (int i = 0; i < 200 && procfs::isLive(*idle); ++i) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_FALSE(procfs::isLive(*idle));
  ASSERT_TRUE(real.thumbnail(bytesOf(red), 8));
  EXPECT_NE(real.workerProcess(), idle);
}

TEST_F(DecodeWorkerClientTest, AnAnswerBeyondWhatWasAskedOrAWorkerThatDiesGivesNone) {
  DecodeLimits limits;
  // Time enough to start a worker on a loaded machine (each case that ends one starts
  // another); only the hang waits it out.
  limits.picture = 2s;
  const DecodeWorkerClient client(BRINDLECOVE_FAKE_DECODER, limits);
  // Each text makes the fake worker misbehave in one way: it dies, stays silent, or gives an
  // answer that does not fit a picture of at most 8 pixels a side.
  for (const char* told :
       {"crash", "hang", "idle", "wider than asked", "empty image", "wrong byte count",
        "duration for a picture", "failed for a picture", "unknown kind", "half an image"}) {
    SCOPED_TRACE(told);
    EXPECT_FALSE(client.thumbnail(bytesOf(told), 8));
    // That worker is gone; the next request has a new one.
    EXPECT_FALSE(client.workerProcess());
    const auto image = client.thumbnail(bytesOf("ok"), 8);
    ASSERT_TRUE(image);
    // Twelve bytes are four pixels of three colour bytes each.
    EXPECT_EQ(image->rgb.size(), 12u);
  }
}

TEST_F(DecodeWorkerClientTest, AVideoHasOneTimeBudgetForItsDurationAndAllItsFrames) {
  DecodeLimits limits;
  limits.video = 2s;  // as above: the budget holds the start of a worker
  const DecodeWorkerClient client(BRINDLECOVE_FAKE_DECODER, limits);
  // The fake worker reports five seconds whatever the file holds, so a single letter does for a
  // video.
  testing::writeFile(path("a.mp4"), "a");
  testing::writeFile(path("b.mp4"), "b");
  const UniqueFd a(::open(path("a.mp4").c_str(), O_RDONLY | O_CLOEXEC));
  const UniqueFd b(::open(path("b.mp4").c_str(), O_RDONLY | O_CLOEXEC));
  // The moment asked for steers the fake worker: 1 and 2 get a frame, 100 gets no answer at all.
  EXPECT_EQ(client.duration(a.get()), 5);
  EXPECT_TRUE(client.frame(a.get(), 1, 8));
  EXPECT_EQ(client.frame(a.get(), 100, 8), kFailed);  // never comes: killed at the budget's end
  // Moment 2 is one the worker does answer, as the last line shows, so this refusal comes from the
  // client. The check after it shows that no new worker was started for it.
  EXPECT_EQ(client.frame(a.get(), 2, 8), kFailed);    // the budget is spent
  EXPECT_FALSE(client.workerProcess());
  EXPECT_TRUE(client.frame(b.get(), 2, 8));  // another file, another budget
  // Asking for the duration is what opens a new budget; the frame asked for just after the old one
  // ran out was still refused.
  EXPECT_EQ(client.duration(a.get()), 5);    // the video asked again starts afresh
  EXPECT_TRUE(client.frame(a.get(), 2, 8));
}

TEST_F(DecodeWorkerClientTest, AVideoWhoseWorkerDiedIsDoneWith) {
  const DecodeWorkerClient client(BRINDLECOVE_FAKE_DECODER);
  testing::writeFile(path("a.mp4"), "a");
  testing::writeFile(path("b.mp4"), "b");
  const UniqueFd a(::open(path("a.mp4").c_str(), O_RDONLY | O_CLOEXEC));
  const UniqueFd b(::open(path("b.mp4").c_str(), O_RDONLY | O_CLOEXEC));
  EXPECT_EQ(client.duration(a.get()), 5);
  // Moment 50 makes the fake worker die, well before any time limit matters.
  EXPECT_EQ(client.frame(a.get(), 50, 8), kFailed);  // its worker crashes
  // The rest of its frames would only start more workers for the same file.
  EXPECT_EQ(client.frame(a.get(), 2, 8), kFailed);
  EXPECT_FALSE(client.workerProcess());
  // Only the video that lost its worker is given up; another one gets a new worker.
  EXPECT_TRUE(client.frame(b.get(), 2, 8));
}

// A decode the worker could not finish is a failure, as its death is; a frame that is not
// there is not. Either way the worker serves on.
TEST_F(DecodeWorkerClientTest, AVideoTheWorkerRanOutOnFailedAndOneWithoutAFrameDidNot) {
  const DecodeWorkerClient client(BRINDLECOVE_FAKE_DECODER);
  testing::writeFile(path("a.mp4"), "a");
  const UniqueFd a(::open(path("a.mp4").c_str(), O_RDONLY | O_CLOEXEC));
  // Moment 30 is answered with no frame and moment 20 with a failure, both by a living worker. No
  // duration was asked for first, so a frame request can stand alone.
  EXPECT_EQ(client.frame(a.get(), 30, 8), kNoFrame);
  EXPECT_EQ(client.frame(a.get(), 20, 8), kFailed);
  const auto worker = client.workerProcess();
  EXPECT_TRUE(worker);
  // Unlike a failure through the worker's death, one the worker reports itself does not close the
  // video to later frames.
  EXPECT_TRUE(client.frame(a.get(), 2, 8));
  // The same process id shows that the worker was kept and not replaced.
  EXPECT_EQ(client.workerProcess(), worker);
}

TEST_F(DecodeWorkerClientTest, RootStartsOnlyAWorkerOthersCannotChange) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "the ownership check applies to root only";
  }
  const auto worker = path("worker");
  std::filesystem::copy_file(BRINDLECOVE_FAKE_DECODER, worker);
  ::chmod(worker.c_str(), 0775);
  // Mode 0775 lets the group write the file, so root's client refuses to start it. The 0755 tried
  // next differs in that one bit alone, which shows that the refusal came from it.
  EXPECT_FALSE(DecodeWorkerClient(worker).thumbnail(bytesOf("ok"), 8));
  ::chmod(worker.c_str(), 0755);
  EXPECT_TRUE(DecodeWorkerClient(worker).thumbnail(bytesOf("ok"), 8));
}

TEST_F(DecodeWorkerClientTest, AMissingWorkerLeavesEverythingUnreadable) {
  // Creating the client succeeds even though nothing is at the path; the lack shows only as a
  // request without a result.
  const DecodeWorkerClient client(path("absent"));
  EXPECT_FALSE(client.thumbnail(bytesOf("ok"), 8));
  EXPECT_FALSE(client.workerProcess());
}

}  // namespace
}  // namespace brindlecove
