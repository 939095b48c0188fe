/*
 * Tests the browser's picture host at three levels: serving framed messages over pipes, loading a
 * model release from a folder, and writing the browsers' manifests. The serving tests play both
 * sides on one thread, so they write the input first, run the host until that input ends, and then
 * read its replies. The loading tests commit a generated model to a real store and vary its
 * measurement, its preparation and the digest served for it. The manifest tests work in temporary
 * folders and compare text, modes and errors.
 */
#include "agent/browser/BrowserPictureHost.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>

#include <nlohmann/json.hpp>

#include "agent/host/VisionImageClassifier.h"
#include "core/base/UniqueFd.h"
#include "core/pictures/ModelReleaseStore.h"
#include "core/pictures/NativeMessaging.h"
#include "core/pictures/ServedRelease.h"
#include "platform/linux/LinkedPictureServices.h"
#include "platform/linux/LinuxNativeHostDirectories.h"
#include "platform/linux/OpenCvModelRuntime.h"
#include "support/FakeBrowserClassifier.h"
#include "support/ModelReleases.h"
#include "support/OnnxModels.h"
#include "support/TempDir.h"

namespace brindlecove {
namespace {

using nlohmann::json;
using testing::fileMode;
using testing::measuredCard;
using testing::readFile;
using testing::TempDir;
using testing::writeFile;

const std::string kId(32, 'k');
// The closing slash is part of the origin; one of the refused origins below differs from this just
// by lacking it.
const std::string kOrigin = "chrome-extension://" + kId + "/";

// The framed "status" reply of a host with the test card.
std::string readyFrame(const std::string& id) {
  // Replies are compared byte for byte, so the keys stand here in the order the host writes them,
  // which is alphabetical.
  return *NativeMessaging::frame(R"({"id":")" + id +
                                 R"(","model":{"measured_by_this_project":true,)"
                                 R"("name":"Test model","version":"2.1"},"state":"ready",)"
                                 R"("type":"status","v":1})");
}

TEST(BrowserPictureHostTest, ClassifiesOnlyWithAClassifier) {
  const uint8_t picture[] = {1, 2, 3};
  EXPECT_EQ(BrowserPictureHost(measuredCard(), std::nullopt).classify(picture), std::nullopt);

  // Filled by the classifier, to show that the picture's bytes reach it unchanged.
  std::vector<uint8_t> seen;
  const BrowserPictureHost host(measuredCard(), std::nullopt, [&](std::span<const uint8_t> data) {
    seen.assign(data.begin(), data.end());
    return std::optional<ImageVerdict>(ImageVerdict{true, 0.7, "unsafe"});
  });
  EXPECT_EQ(host.classify(picture), (ImageVerdict{true, 0.7, "unsafe"}));
  EXPECT_EQ(seen, std::vector<uint8_t>({1, 2, 3}));
}

// The browser's side of the pipes: what it sent, and what the host wrote back.
class ServeTest : public ::testing::Test {
 protected:
  ServeTest() {
    openPipes();
    // The id used by kOrigin comes second, so a host that compared just the first entry would fail
    // the tests.
    settings.browserExtensionIds = std::vector<std::string>{std::string(32, 'b'), kId};
  }

  // Resetting the descriptors closes the ends left from an earlier round, so a test can call this
  // again for a new conversation.
  void openPipes() {
    int in[2];
    int out[2];
    EXPECT_EQ(::pipe(in), 0);
    EXPECT_EQ(::pipe(out), 0);
    hostInput.reset(in[0]);
    browserWrites.reset(in[1]);
    browserReads.reset(out[0]);
    hostOutput.reset(out[1]);
  }

  // Nobody reads while this writes, so what a test sends must fit in the pipe's buffer; a larger
  // message would block here for good.
  void send(std::string_view bytes) {
    ASSERT_EQ(::write(browserWrites.get(), bytes.data(), bytes.size()),
              static_cast<ssize_t>(bytes.size()));
  }
  void sendFrame(std::string_view body) { send(*NativeMessaging::frame(body)); }

  // Closing the browser's end first is what lets the host see the end of its input; otherwise its
  // next read would wait forever. Closing the host's output afterwards does the same for
  // received(). The loader passed in notes the directory it is given and returns a host with a
  // card and no classifier.
  int serve(const std::string& origin) {
    browserWrites.reset();  // the browser has said all it will say
    const int status = BrowserPictureHost::serve(
        origin, settings, hostInput.get(), hostOutput.get(), [this](const auto& directory) {
          loadedFrom.push_back(directory);
          return BrowserPictureHost(measuredCard(), std::nullopt);
        });
    hostOutput.reset();
    return status;
  }

  // Reads to the end of the stream, so call it after serve(), which closes the writing end.
  std::string received() {
    std::string all;
    char buffer[4096];
    ssize_t got;
    while ((got = ::read(browserReads.get(), buffer, sizeof buffer)) > 0) {
      all.append(buffer, static_cast<std::size_t>(got));
    }
    return all;
  }

  // What the host left in its input. This too ends because serve() has closed the writing end.
  std::string unread() {
    std::string rest;
    char buffer[4096];
    ssize_t got;
    while ((got = ::read(hostInput.get(), buffer, sizeof buffer)) > 0) {
      rest.append(buffer, static_cast<std::size_t>(got));
    }
    return rest;
  }

  UniqueFd hostInput, browserWrites, browserReads, hostOutput;
  AgentSettings settings;
  // One entry for each time the loader ran; empty when the origin was refused before a model was
  // loaded.
  std::vector<std::filesystem::path> loadedFrom;
};

TEST_F(ServeTest, AnOriginThatIsNotAllowedReadsAndWritesNothing) {
  const std::string status = R"({"v":1,"id":"a","type":"status"})";
  // Another extension's id, the allowed id without its closing slash, and no id at all.
  const std::string origins[] = {"chrome-extension://" + std::string(32, 'c') + "/",
                                 "chrome-extension://" + kId, "chrome-extension://"};
  for (const auto& origin : origins) {
    // The round before closed two of the pipe ends, so each origin needs new pipes.
    openPipes();
    sendFrame(status);
    EXPECT_EQ(serve(origin), 2) << origin;
    EXPECT_EQ(received(), "");
    // The whole frame is still in the pipe, so the host refused before it read a single byte.
    EXPECT_EQ(unread(), *NativeMessaging::frame(status));
    EXPECT_TRUE(loadedFrom.empty());
  }
}

TEST_F(ServeTest, NoConfiguredExtensionsRefusesEveryOrigin) {
  // An absent list allows nobody, even the origin that the other tests serve.
  settings.browserExtensionIds.reset();
  sendFrame(R"({"v":1,"id":"a","type":"status"})");
  EXPECT_EQ(serve(kOrigin), 2);
  EXPECT_EQ(received(), "");
}

TEST_F(ServeTest, ServesUntilTheInputEndsWithTheConfiguredModelDirectory) {
  settings.imageModelDirectory = "/models/here";
  sendFrame(R"({"v":1,"id":"a","type":"status"})");
  sendFrame(R"({"v":1,"id":"b","type":"status"})");
  EXPECT_EQ(serve(kOrigin), 0);
  EXPECT_EQ(received(), readyFrame("a") + readyFrame("b"));
  // Two messages but one entry: the model is loaded once per conversation, not per message.
  EXPECT_EQ(loadedFrom, std::vector<std::filesystem::path>{"/models/here"});
}

TEST_F(ServeTest, ABrokenFrameEndsServingWithStatusZero) {
  settings.imageModelDirectory.reset();
  sendFrame(R"({"v":1,"id":"a","type":"status"})");
  // The prefix reads as 10 in little-endian order, but six bytes follow before the input ends. The
  // explicit length of 4 keeps the zero bytes, which a plain C string would lose.
  send(std::string("\x0a\x00\x00\x00", 4) + "sixsix");
  EXPECT_EQ(serve(kOrigin), 0);
  EXPECT_EQ(received(), readyFrame("a"));
  EXPECT_EQ(loadedFrom,
            std::vector<std::filesystem::path>{BrowserPictureHost::kDefaultModelDirectory});
}

TEST_F(ServeTest, ABrowserThatStopsReadingDoesNotStopTheHost) {
  browserReads.reset();  // every write now fails with EPIPE (SIGPIPE is ignored by main)
  struct sigaction ignore {};
  struct sigaction previous {};
  // By default SIGPIPE would end the test process at the first failed write. The setting is
  // process-wide, so the earlier one is put back after serving.
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &previous);
  sendFrame(R"({"v":1,"id":"a","type":"status"})");
  sendFrame(R"({"v":1,"id":"b","type":"status"})");
  EXPECT_EQ(serve(kOrigin), 0);
  ::sigaction(SIGPIPE, &previous, nullptr);
  // Both frames were taken, so the failed first reply did not keep the host from reading the
  // second.
  EXPECT_EQ(unread(), "");
}

// A model folder of the real store, with the generated colour model.
class LoadTest : public ::testing::Test {
 protected:
  // A failed assertion here keeps the test body from running without a model file.
  void SetUp() override { ASSERT_TRUE(testing::makeOnnxModel(model)); }

  // With `prepared` false the store gets no runtime, which leaves the release committed but not
  // prepared.
  void install(const testing::ReleaseCard& card = {}, bool prepared = true) {
    const auto id = testing::commitRelease(store, model, card, prepared ? &runtime : nullptr);
    ASSERT_TRUE(id) << id.error();
  }
  std::string modelDigest() const { return *ModelReleaseStore::digestOfFile(model); }
  // Stands in for the server's answer: the file beside the releases that names the accepted model
  // by its digest.
  void serveDigest(const std::string& digest) {
    writeFile(root / ServedRelease::kFileName, R"({"sha256":")" + digest + "\"}");
  }
  BrowserPictureHost load() const { return BrowserPictureHost::load(root, pictures, ::geteuid()); }

  // Order matters here: members are initialised from top to bottom, and the paths need `temp`
  // while the store needs `root`.
  TempDir temp;
  std::filesystem::path root = temp / "image-model";
  std::filesystem::path model = temp / "colour.onnx";
  ModelReleaseStore store{root, ModelReleaseStore::systemClock(), ::geteuid()};
  OpenCvModelRuntime runtime;
  std::shared_ptr<const PictureServices> pictures = std::make_shared<LinkedPictureServices>();
};

TEST_F(LoadTest, NoReleaseMeansNoModel) {
  const auto host = load();
  EXPECT_EQ(host.card(), std::nullopt);
  EXPECT_EQ(host.unavailableReason(), "no picture model is installed");
  EXPECT_EQ(NativeMessaging::gate(&host).state, "unavailable");
}

TEST_F(LoadTest, AnUnmeasuredModelIsNotAcceptedWhateverTheServerSays) {
  testing::ReleaseCard card;
  card.measuredByThisProject = false;
  install(card);
  // The digest matches, so the missing measurement alone is what refuses the model; the state
  // differs from that of a model still waiting.
  serveDigest(modelDigest());
  const auto host = load();
  ASSERT_TRUE(host.card());
  EXPECT_EQ(host.card()->name, "Colour test model");
  EXPECT_EQ(host.unavailableReason(), "this model has not been measured by Brindlecove");
  EXPECT_EQ(NativeMessaging::gate(&host).state, "model_not_accepted");
}

TEST_F(LoadTest, AModelTheServerHasNotAcceptedWaits) {
  install();
  // No file, a digest other than the model's, and a value that is no digest. serveDigest wraps the
  // last in quotes, so the file itself is still valid JSON.
  const std::optional<std::string> served[] = {std::nullopt, std::string(64, '0'), "not json"};
  for (const auto& digest : served) {
    // Clears the file of the round before; in the first round there is none, which remove()
    // accepts.
    std::filesystem::remove(root / ServedRelease::kFileName);
    if (digest) {
      serveDigest(*digest);
    }
    const auto host = load();
    EXPECT_TRUE(host.card());
    EXPECT_EQ(host.unavailableReason(), "waiting for a validated safety model");
    EXPECT_EQ(NativeMessaging::gate(&host).state, "unavailable");
  }
}

TEST_F(LoadTest, AnAcceptedModelIsReadyWhateverTheDigestsCase) {
  install();
  std::string upper = modelDigest();
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  serveDigest(upper);
  const auto host = load();
  EXPECT_EQ(host.unavailableReason(), std::nullopt);
  EXPECT_EQ(NativeMessaging::gate(&host).state, "ready");
  // Four bytes that are no picture: even a ready host gives no verdict when nothing can be
  // decoded.
  const uint8_t notAPicture[] = {'n', 'o', 'p', 'e'};
  EXPECT_EQ(host.classify(notAPicture), std::nullopt);
}

TEST_F(LoadTest, AnAcceptedModelThatWasNotPreparedIsUnavailableWithItsCard) {
  install({}, /*prepared=*/false);
  serveDigest(modelDigest());
  const auto host = load();
  // The card is still there to be shown, although the model can't be used.
  ASSERT_TRUE(host.card());
  EXPECT_EQ(host.unavailableReason(), VisionImageClassifier::kNotPrepared);
  EXPECT_EQ(NativeMessaging::gate(&host).state, "unavailable");
}

TEST(InstallManifestsTest, WritesOneManifestPerBrowserChromeFirst) {
  TempDir dir;
  // Chrome's folders don't exist yet, while Edge's parent is made beforehand with mode 0700, so
  // one run covers both created and existing folders.
  const LinuxNativeHostDirectories directories({dir / "chrome/hosts", dir / "edge/hosts"});
  ::mkdir((dir / "edge").c_str(), 0700);
  const std::vector<std::string> ids = {std::string(32, 'p'), kId};

  const auto written =
      BrowserPictureHost::installManifests("/usr/local/bin/agent", ids, directories);
  ASSERT_TRUE(written) << written.error().message();
  const std::string name = "com.brindlecove.visual_filter.json";
  EXPECT_EQ(*written, (std::vector<std::filesystem::path>{dir / "chrome/hosts" / name,
                                                          dir / "edge/hosts" / name}));
  const std::string text = readFile(written->at(0));
  EXPECT_EQ(readFile(written->at(1)), text);
  // Compared as a whole: the ids keep the order they were given in, the keys are sorted, and no
  // line feed follows the last brace.
  EXPECT_EQ(text,
            "{\n"
            "  \"allowed_origins\": [\n"
            "    \"chrome-extension://" +
                ids[0] +
                "/\",\n"
                "    \"chrome-extension://" +
                ids[1] +
                "/\"\n"
                "  ],\n"
                "  \"description\": \"Brindlecove: checks pictures on this computer for the "
                "Brindlecove browser extension\",\n"
                "  \"name\": \"com.brindlecove.visual_filter\",\n"
                "  \"path\": \"/usr/local/bin/agent\",\n"
                "  \"type\": \"stdio\"\n"
                "}");
  for (const auto& path : *written) {
    EXPECT_EQ(fileMode(path), 0644u);
  }
  EXPECT_EQ(fileMode(dir / "chrome"), 0755u);
  EXPECT_EQ(fileMode(dir / "chrome/hosts"), 0755u);
  EXPECT_EQ(fileMode(dir / "edge"), 0700u);  // folders that exist keep their mode
}

TEST(InstallManifestsTest, ReplacesAnOldManifestAndSetsItsMode) {
  TempDir dir;
  const LinuxNativeHostDirectories directories({dir / "chrome", dir / "edge"});
  std::filesystem::create_directories(dir / "chrome");
  const auto old = dir / "chrome/com.brindlecove.visual_filter.json";
  // Longer than the new manifest, so old text left behind its end would show in the comparison.
  writeFile(old, std::string(4096, ' '));
  ::chmod(old.c_str(), 0600);
  ASSERT_TRUE(BrowserPictureHost::installManifests("/agent", {kId}, directories));
  EXPECT_EQ(readFile(old), BrowserPictureHost::manifest("/agent", {kId}));
  EXPECT_EQ(fileMode(old), 0644u);
}

TEST(InstallManifestsTest, StopsAtTheFirstFailureKeepingWhatWasWritten) {
  TempDir dir;
  writeFile(dir / "file", "a file where a folder should be");
  // The second folder would lie under a regular file, so creating it fails with ENOTDIR after
  // Chrome's manifest has been written.
  const LinuxNativeHostDirectories directories({dir / "chrome", dir / "file/edge"});
  const auto written = BrowserPictureHost::installManifests("/agent", {kId}, directories);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), std::errc::not_a_directory);
  EXPECT_TRUE(std::filesystem::exists(dir / "chrome/com.brindlecove.visual_filter.json"));
}

}  // namespace
}  // namespace brindlecove
