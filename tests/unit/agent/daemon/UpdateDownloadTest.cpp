/*
 * Tests the two halves of UpdateDownload: fetching an offered package and verifying the file
 * before it is installed. The download tests use the real curl transport against a local TLS
 * server shared by the suite, whose paths choose the answer: a package, a redirect, a status or a
 * slow or endless body. The verify tests need no network; ScriptedToolRunner answers for pkgutil,
 * spctl and xar and records their calls. Refusals are mostly compared by their exact message, so
 * that a download failing for the wrong reason does not pass.
 */
#include "agent/daemon/UpdateDownload.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/base/Sha256.h"
#include "core/base/Text.h"
#include "platform/CurlHttpTransport.h"
#include "support/LocalTestServer.h"
#include "support/ScriptedToolRunner.h"
#include "support/TempDir.h"
#include "support/UpdateFixtures.h"

namespace brindlecove {
namespace {

namespace fs = std::filesystem;
using testing::fileMode;
using testing::LocalTestServer;
using testing::packageBytes;
using testing::ScriptedToolRunner;
using testing::TempDir;

constexpr char kHost[] = "updates.example.test";
// Named in the certificate and mapped to the local server like the first host, but not on the
// downloader's list, so only the host check can refuse it.
constexpr char kOtherHost[] = "mirror.example.test";

// Streams real answers over TLS from the local package server, whose certificate names the
// update host; the host is mapped to 127.0.0.1 through the transport's options.
class UpdateDownloadTest : public ::testing::Test {
 protected:
  // Has to run before a fixture object exists, because the transport's initialiser asks the server
  // for its port and CA file.
  static void SetUpTestSuite() {
    server_ = new LocalTestServer("package_server.py", /*tls=*/true,
                                  {"--name", kHost, "--name", kOtherHost});
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  static std::string base(const std::string& host = kHost) {
    return "https://" + host + ":" + std::to_string(server_->port());
  }

  static CurlHttpTransport::Options transportOptions() {
    const std::string port = std::to_string(server_->port());
    // Each entry has curl's host:port:address form. It changes only where the connection goes; the
    // certificate is still checked against the host name.
    return {.caFile = server_->caFile().string(),
            .resolve = {std::string(kHost) + ":" + port + ":127.0.0.1",
                        std::string(kOtherHost) + ":" + port + ":127.0.0.1"}};
  }

  UpdateDownload downloader(UpdateDownload::Limits limits = {}) {
    return UpdateDownload(folder_ / "updates", transport_, tools_, {kHost}, limits);
  }

  // `bytes` is what the offer promises, not what the path serves, so a test can make the two
  // differ. Tests that expect a refusal before the digest matters pass "".
  static OfferedUpdate offer(const std::string& path, const std::string& bytes) {
    return {"1.3", base() + path, Sha256::hexOf(bytes)};
  }

  // A download that succeeds unexpectedly gives an empty string, so the caller's comparison fails
  // as well and no absent error is read.
  std::string failureOf(const OfferedUpdate& offer, UpdateDownload::Limits limits = {}) {
    const auto result = downloader(limits).download(offer);
    EXPECT_FALSE(result);
    return result ? std::string() : result.error().message;
  }

  fs::path packagePath() const { return folder_ / "updates" / "Brindlecove-1.3.pkg"; }

  static LocalTestServer* server_;
  TempDir folder_;
  CurlHttpTransport transport_{transportOptions()};
  ScriptedToolRunner tools_;
};

LocalTestServer* UpdateDownloadTest::server_ = nullptr;

TEST_F(UpdateDownloadTest, DownloadsThePackageIntoTheRootOnlyDirectory) {
  // Made beforehand with ordinary permissions, so the 0700 below shows that an existing directory
  // is tightened too.
  fs::create_directories(folder_ / "updates");
  testing::writeFile(folder_ / "updates" / "Brindlecove-1.2.pkg", "old");
  testing::writeFile(folder_ / "updates" / "last-attempt.json", "{}");
  const std::string bytes = packageBytes(70'000);  // one full chunk and a rest of 4,464

  const auto path = downloader().download(offer("/package/70000", bytes));

  ASSERT_TRUE(path) << path.error().message;
  EXPECT_EQ(*path, packagePath());
  EXPECT_EQ(testing::readFile(*path), bytes);
  EXPECT_EQ(fileMode(*path), 0600u);
  EXPECT_EQ(fileMode(folder_ / "updates"), 0700u);
  // The package of another version is cleared out, while a file that is not a package stays.
  EXPECT_FALSE(fs::exists(folder_ / "updates" / "Brindlecove-1.2.pkg"));
  EXPECT_TRUE(fs::exists(folder_ / "updates" / "last-attempt.json"));
}

TEST_F(UpdateDownloadTest, FollowsARedirectOnTheDownloadHost) {
  const std::string bytes = packageBytes(1000);
  // The redirect names the same host, so the answer still comes from where it should and the
  // digest decides.
  const OfferedUpdate redirected{"1.3", base() + "/redirect?to=" + base() + "/package/1000",
                                 Sha256::hexOf(bytes)};
  const auto path = downloader().download(redirected);
  ASSERT_TRUE(path) << path.error().message;
  EXPECT_EQ(testing::readFile(*path), bytes);
}

TEST_F(UpdateDownloadTest, RefusesAnswersThatDidNotComeFromTheDownloadHost) {
  const std::string bytes = packageBytes(1000);
  // This address serves exactly the promised bytes. The digest would match, so it is the origin
  // alone that gets it refused.
  const std::string elsewhere = base(kOtherHost) + "/package/1000";
  // The right host and port but without TLS: the scheme counts as well as the name.
  const std::string plainHttp =
      "http://" + std::string(kHost) + ":" + std::to_string(server_->port()) + "/package/1000";
  for (const std::string& path : {"/redirect?to=" + elsewhere, "/redirect?to=" + plainHttp,
                                  std::string("/status/404"), std::string("/status/500")}) {
    EXPECT_EQ(failureOf(offer(path, bytes)), "the download did not come from the download host")
        << path;
  }
}

TEST_F(UpdateDownloadTest, RefusesAnAnnouncedOversizeBeforeWritingAnything) {
  EXPECT_EQ(failureOf(offer("/announce/600000000", "")), "too large");
  // The file is created before the length is judged, so it exists but holds nothing.
  EXPECT_EQ(fs::file_size(packagePath()), 0u);
}

// TUF "endless data": a body that never ends is cut at the cap.
TEST_F(UpdateDownloadTest, StopsAnEndlessBodyAtTheCap) {
  const UpdateDownload::Limits limits{.maxBytes = 1024 * 1024};
  EXPECT_EQ(failureOf(offer("/endless", ""), limits), "too large");
  // What arrives is written up to the cap of 1,048,576 bytes and not one byte beyond it.
  EXPECT_EQ(fs::file_size(packagePath()), limits.maxBytes);
}

// TUF "arbitrary package": bytes other than the offered ones are never handed on.
TEST_F(UpdateDownloadTest, RefusesAPackageWithAnotherDigest) {
  // The server sends 2,000 bytes while the digest is that of 1,999, so the transfer itself
  // succeeds and only the comparison fails.
  EXPECT_EQ(failureOf(offer("/package/2000", packageBytes(1999))), "checksum mismatch");
}

TEST_F(UpdateDownloadTest, RefusesAnEmptyPackage) {
  // The offered digest is that of no bytes and would match an empty body, so the size has to be
  // checked separately.
  EXPECT_EQ(failureOf(offer("/package/0", "")), "unexpected size 0");
}

TEST_F(UpdateDownloadTest, FailsWhenThePackageFileCannotBeCreated) {
  // A directory with something in it sits where the package belongs, so no file can be opened or
  // put there.
  fs::create_directories(packagePath() / "inside");
  EXPECT_EQ(failureOf(offer("/package/10", packageBytes(10))),
            "could not create the download file");
}

TEST_F(UpdateDownloadTest, PassesATransferErrorOn) {
  // The name is mapped for the server's port only, and nothing is expected to answer on port 1.
  // The error text depends on the transport, so the test asks just for one that is not the host
  // refusal.
  const OfferedUpdate unreachable{"1.3", "https://" + std::string(kHost) + ":1/package/10",
                                  Sha256::hexOf(packageBytes(10))};
  const std::string error = failureOf(unreachable);
  EXPECT_FALSE(error.empty());
  EXPECT_NE(error, "the download did not come from the download host");
}

// Only silence ends a download: a byte every 1.2 s is under one byte a second on average, which
// an average-speed limit over the 2 s idle time would cut off.
TEST_F(UpdateDownloadTest, ASlowButMovingPackageArrivesWhole) {
  const std::string bytes = packageBytes(4);
  // Four bytes 1.2 s apart take at least 3.6 s, longer than the 2 s limit, yet no single gap
  // reaches it.
  const auto path = downloader({.idleTimeout = std::chrono::milliseconds(2000)})
                        .download(offer("/trickle/4?every=1.2", bytes));
  ASSERT_TRUE(path) << path.error().message;
  EXPECT_EQ(testing::readFile(*path), bytes);
}

TEST_F(UpdateDownloadTest, SilenceAfterTheHeadersEndsTheDownload) {
  // The gap of 3 s is twice the limit of 1.5 s, and the message repeats the limit in milliseconds.
  EXPECT_EQ(failureOf(offer("/trickle/2?every=3", packageBytes(2)),
                      {.idleTimeout = std::chrono::milliseconds(1500)}),
            "no data arrived for 1500 milliseconds");
}

TEST_F(UpdateDownloadTest, NeverSendsACredentialOrCookie) {
  const std::string bytes = packageBytes(100);
  // Goes through a redirect so that the request made when following it is checked as well as the
  // first.
  ASSERT_TRUE(downloader().download(
      {"1.3", base() + "/redirect?to=" + base() + "/package/100", Sha256::hexOf(bytes)}));
  const auto log = transport_.send({"GET", base() + "/_requests"});
  ASSERT_TRUE(log && log->status == 200);
  const auto requests = nlohmann::json::parse(log->body);
  // At least the redirect and its target. The server is shared with the other tests, so no exact
  // count is asked for.
  ASSERT_GE(requests.size(), 2u);
  for (const auto& request : requests) {
    for (const auto& [name, value] : request["headers"].items()) {
      // Header names are case-insensitive, so they are compared in lower case.
      const std::string lower = text::lowercased(name);
      EXPECT_NE(lower, "authorization") << request["path"];
      EXPECT_NE(lower, "cookie") << request["path"];
    }
  }
}

class UpdateVerifyTest : public ::testing::Test {
 protected:
  // The content does not matter, as the scripted tools answer without reading the file.
  void SetUp() override { testing::writeFile(package_, "package"); }

  bool verify(const std::string& version = "1.3.0") {
    return downloader_.verify(package_, testing::kTeam, version);
  }

  // verify() unpacks into a folder with this prefix beside the package and has to remove it
  // whether it accepts or refuses.
  bool scratchLeft() const {
    for (const auto& entry : fs::directory_iterator(folder_.path())) {
      if (entry.path().filename().string().starts_with("distribution-")) {
        return true;
      }
    }
    return false;
  }

  TempDir folder_;
  fs::path package_ = folder_ / "Brindlecove-1.3.0.pkg";
  // Needed only to construct the downloader; these tests download nothing.
  CurlHttpTransport transport_;
  ScriptedToolRunner tools_;
  UpdateDownload downloader_{folder_.path(), transport_, tools_, {kHost}};
};

TEST_F(UpdateVerifyTest, AcceptsAPackageOfTheTeamThatDeclaresTheOfferedVersion) {
  // The package declares 1.3 and the offer says 1.3.0: the two count as the same version.
  testing::scriptPackageTools(tools_, testing::kTeam, "1.3");
  EXPECT_TRUE(verify("1.3.0"));
  EXPECT_EQ(tools_.callsTo("/usr/sbin/pkgutil"),
            (std::vector<std::vector<std::string>>{{"--check-signature", package_.string()}}));
  EXPECT_EQ(tools_.callsTo("/usr/sbin/spctl"),
            (std::vector<std::vector<std::string>>{
                {"--assess", "--type", "install", package_.string()}}));
  const auto xar = tools_.callsTo("/usr/bin/xar");
  ASSERT_EQ(xar.size(), 1u);
  EXPECT_EQ(xar[0][0], "-xf");
  EXPECT_EQ(xar[0][1], package_.string());
  // Argument 3 is the folder to unpack into and argument 4 the single member wanted, so the rest
  // of the archive is not extracted.
  EXPECT_EQ(fs::path(xar[0][3]).parent_path(), folder_.path());
  EXPECT_EQ(xar[0][4], "Distribution");
  EXPECT_FALSE(scratchLeft());
}

// TUF "wrong signer": another team's package, or one not notarised, never reaches spctl.
TEST_F(UpdateVerifyTest, RefusesAPackageOfAnotherSigner) {
  testing::scriptPackageTools(tools_, "ZZ99ZZ99ZZ", "1.3");
  EXPECT_FALSE(verify());
  // Replaces only pkgutil's answer: now the team is right but the notarisation is missing.
  tools_.answer("/usr/sbin/pkgutil", 0, testing::pkgutilOutput(testing::kTeam, false));
  EXPECT_FALSE(verify());
  EXPECT_TRUE(tools_.callsTo("/usr/sbin/spctl").empty());
}

// TUF "wrong version in the package": the Distribution must declare the offered version.
TEST_F(UpdateVerifyTest, RefusesAPackageThatDeclaresAnotherVersion) {
  // A higher version, a suffixed one that must not pass for 1.3.0, and a package that declares
  // none.
  for (const std::optional<std::string>& declared :
       {std::optional<std::string>("1.4"), std::optional<std::string>("1.3-beta"),
        std::optional<std::string>()}) {
    testing::scriptPackageTools(tools_, testing::kTeam, declared);
    EXPECT_FALSE(verify()) << declared.value_or("(none)");
    EXPECT_FALSE(scratchLeft());
  }
}

TEST_F(UpdateVerifyTest, FailsClosedWhenAToolFailsOrIsMissing) {
  struct Case {
    std::string tool;
    std::optional<int> status;  // none: the tool cannot be started
  };
  const std::vector<Case> cases = {
      {"/usr/sbin/pkgutil", std::nullopt}, {"/usr/sbin/spctl", 3},
      {"/usr/sbin/spctl", std::nullopt},   {"/usr/bin/xar", 1},
      {"/usr/bin/xar", std::nullopt},
  };
  for (const auto& c : cases) {
    // Scripted afresh each round, which brings back the tool that the round before broke or
    // removed. Exactly one tool fails per case.
    testing::scriptPackageTools(tools_, testing::kTeam, "1.3.0");
    if (c.status) {
      tools_.answer(c.tool, *c.status,
                    c.tool == "/usr/sbin/pkgutil" ? testing::pkgutilOutput(testing::kTeam) : "");
    } else {
      tools_.remove(c.tool);
    }
    EXPECT_FALSE(verify()) << c.tool;
    EXPECT_FALSE(scratchLeft()) << c.tool;
  }
}

TEST_F(UpdateVerifyTest, NeverReadsADistributionThroughALink) {
  // The planted file declares the right version, so following the link would end in acceptance;
  // the refusal can only come from the link.
  const fs::path planted = folder_ / "planted.xml";
  testing::writeFile(planted, testing::distributionXml("1.3.0"));
  testing::scriptPackageTools(tools_, testing::kTeam, "1.3.0");
  // Must follow scriptPackageTools, whose own xar script it replaces. Like the real tool it
  // reports success, but leaves a link where the extracted file should be.
  tools_.script("/usr/bin/xar", [planted](const std::vector<std::string>& arguments) {
    fs::create_symlink(planted, fs::path(arguments.at(3)) / "Distribution");
    return std::optional<ToolResult>(ToolResult{0, ""});
  });
  EXPECT_FALSE(verify());
}

}  // namespace
}  // namespace brindlecove
