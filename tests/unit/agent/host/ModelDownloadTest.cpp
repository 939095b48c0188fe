/*
 * Checks the download of one model file over a fake network: a complete answer replaces the target
 * and returns its digest, while a failure returns nothing and leaves the old file alone. The tests
 * cover the size cap, the redirect limit, the https rule and cancelling, mostly by comparing the
 * folder and the list of requested addresses afterwards.
 */
#include "agent/host/ModelDownload.h"

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "core/base/Sha256.h"
#include "support/FakeHttpStreamer.h"
#include "support/TempDir.h"

namespace brindlecove {
namespace {

namespace fs = std::filesystem;
using testing::FakeStreamer;

// These are 11 bytes, so a cap of 11 lets them through and a cap of 10 does not.
const std::string kBody = "model bytes";

class ModelDownloadTest : public ::testing::Test {
 protected:
  ModelDownloadTest() { std::ofstream(target) << "what was there"; }

  // Nothing but the old file is left in the folder.
  void expectUntouched() {
    EXPECT_EQ(testing::readFile(target), "what was there");
    // Counting the entries finds a leftover partial file under any name, since it would make two.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
  }

  testing::TempDir dir;
  // Built from dir, which must therefore be declared before it.
  fs::path target = dir / "model.mlmodel";
  FakeStreamer streamer;
};

TEST_F(ModelDownloadTest, ACompleteAnswerReplacesTheFile) {
  streamer.answers["https://a.test/m"] = {200, std::nullopt, kBody};
  const ModelDownload download(streamer, kBody.size());
  EXPECT_EQ(download.fetch("https://a.test/m", target, nullptr), Sha256::hexOf(kBody));
  EXPECT_EQ(testing::readFile(target), kBody);
}

TEST_F(ModelDownloadTest, AFailedAnswerLeavesNoPartialFile) {
  struct Case {
    const char* name;
    // The fourth value is the announced length and the fifth makes the answer endless. "As
    // delivered" announces 1 byte under a cap of 10 and then sends 11, so the arriving bytes must
    // be counted too.
    FakeStreamer::Answer answer;
    std::uint64_t cap;
  };
  const std::vector<Case> cases = {
      {"over the cap as announced", {200, std::nullopt, kBody}, kBody.size() - 1},
      {"over the cap as delivered", {200, std::nullopt, kBody, 1}, kBody.size() - 1},
      {"endless", {200, std::nullopt, "", std::nullopt, true}, 100'000},
      {"not found", {404, std::nullopt, kBody}, ModelDownload::mostBytes},
      {"a redirect nowhere", {301}, ModelDownload::mostBytes},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    streamer.answers = {{"https://a.test/m", c.answer}};
    EXPECT_EQ(ModelDownload(streamer, c.cap).fetch("https://a.test/m", target, nullptr),
              std::nullopt);
    expectUntouched();
  }
}

TEST_F(ModelDownloadTest, RedirectsAreHttpsAndAtMostFive) {
  for (int hop = 0; hop < 7; ++hop) {
    streamer.answers["https://a.test/" + std::to_string(hop)] = {
        302, "https://a.test/" + std::to_string(hop + 1)};
  }
  streamer.answers["https://a.test/plain"] = {302, "HTTP://a.test/7"};
  streamer.answers["https://a.test/7"] = {200, std::nullopt, kBody};
  const ModelDownload download(streamer);
  // From /2 the redirects lead over 3, 4, 5 and 6 to 7, which makes five and is allowed. Starting
  // at /1 makes six, and the fetch gives up.
  EXPECT_EQ(download.fetch("https://a.test/2", target, nullptr), Sha256::hexOf(kBody));
  EXPECT_EQ(download.fetch("https://a.test/1", target, nullptr), std::nullopt);
  // Earlier fetches left their addresses here; clearing them lets the last check show that the
  // upper-case HTTP target was not requested.
  streamer.requested.clear();
  EXPECT_EQ(download.fetch("https://a.test/plain", target, nullptr), std::nullopt);
  EXPECT_EQ(streamer.requested, std::vector<std::string>{"https://a.test/plain"});
}

TEST_F(ModelDownloadTest, NothingIsRequestedForAnotherSchemeOrOnceCancelled) {
  streamer.answers["https://a.test/m"] = {200, std::nullopt, kBody};
  const ModelDownload download(streamer);
  for (const char* url : {"http://a.test/m", "ftp://a.test/m", "a.test/m", "https:a.test/m", ""}) {
    EXPECT_EQ(download.fetch(url, target, nullptr), std::nullopt) << url;
  }
  // The third argument is asked whether to give up; answering yes from the start must prevent even
  // the first request.
  EXPECT_EQ(download.fetch("https://a.test/m", target, [] { return true; }), std::nullopt);
  EXPECT_TRUE(streamer.requested.empty());
  // The scheme is compared without regard to letter case.
  EXPECT_TRUE(ModelDownload::isHttps("HTTPS://a.test/m"));
  expectUntouched();
}

}  // namespace
}  // namespace brindlecove
