/*
 * Runs the pair command against a fake server and checks the request it sends, the text it prints
 * and what it leaves on disk. A test queues an answer first and then calls pair, which enrolls,
 * stores the session token and only then shows the claim code, either with a QR code or as text to
 * type. The session and plan paths are passed through environment variables of the whole process,
 * so they are set for each test and cleared after it. Standard output is a string stream here,
 * while the descriptor given to the command is a pipe, which keeps terminal colours out of the
 * result.
 */
#include "agent/commands/PairCommand.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sstream>

#include "agent/commands/PairingQRImage.h"
#include "agent/host/AgentMessages.h"
#include "core/base/Text.h"
#include "core/base/UniqueFd.h"
#include "platform/linux/FileKeychain.h"
#include "platform/linux/LinuxQrGenerator.h"
#include "support/FakeClock.h"
#include "support/FakeHttpTransport.h"
#include "support/TempDir.h"

namespace brindlecove {
namespace {

using nlohmann::json;
using testing::FakeClock;
using testing::FakeTransport;
using testing::readFile;
using testing::TempDir;
using testing::writeFile;

// Ends both forms of a successful run, with and without a QR code. The code in it has to match the
// claim_token that answerEnrollment() queues.
const std::string kTail =
    "\n"
    "    K7Q2M9XD\n"
    "\n"
    "This Mac is not protected until somebody does. The Brindlecove service\n"
    "notices within five minutes; check with:\n"
    "\n"
    "    sudo /usr/local/libexec/brindlecove/brindlecove-agent status\n";

// Follows the reason in each failure that pair reports and returns from. The exit for an unusable
// server address does not go through this text.
const std::string kFailureAdvice =
    "Check that this Mac is online and that you ran "
    "sudo /usr/local/libexec/brindlecove/brindlecove-agent pair, then try again.\n";

class NamedSystem final : public SystemInfo {
 public:
  explicit NamedSystem(std::string name) : name_(std::move(name)) {}
  std::string computerName() const override { return name_; }
  std::string osVersion() const override { return "Linux 6.1.0"; }

 private:
  std::string name_;
};

// Never yields a code, which drives the command into its output for typing the code by hand.
class NoCodeGenerator final : public QrGenerator {
 public:
  std::optional<ModuleMatrix> matrix(std::string_view) const override { return std::nullopt; }
};

class PairCommandTest : public ::testing::Test {
 protected:
  PairCommandTest() {
    context.settingsPath = dir / "agent.json";
    context.settings.apiBase = "https://family.example";
    ::setenv("BRINDLECOVE_SESSION_PATH", sessionPath().c_str(), 1);
    ::setenv("BRINDLECOVE_PLAN_PATH", (dir / "plan.json").c_str(), 1);
    // Neither end of a pipe is a terminal, so the result does not depend on where the tests are
    // run.
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    pipeRead = UniqueFd(fds[0]);
    pipeWrite = UniqueFd(fds[1]);
  }
  // Without this, later tests in the same process would inherit paths into a folder that has been
  // removed.
  ~PairCommandTest() override {
    ::unsetenv("BRINDLECOVE_SESSION_PATH");
    ::unsetenv("BRINDLECOVE_PLAN_PATH");
  }

  void runPair(const QrGenerator& qr, std::ostream& out) {
    // The qualified name is required, because the fixture's own pair() hides the function in the
    // namespace.
    brindlecove::pair(context, {services, qr, pipeWrite.get()}, out);
  }

  // Runs pair; standard output and standard error as written.
  std::pair<std::string, std::string> pair(const QrGenerator& qr) {
    std::ostringstream out;
    ::testing::internal::CaptureStderr();
    runPair(qr, out);
    return {out.str(), ::testing::internal::GetCapturedStderr()};
  }

  std::filesystem::path sessionPath() const { return dir / "session"; }

  // Both at() and value() throw, so a test that sent no request, or one without a body, fails here
  // instead of reading something undefined.
  json enrollmentBody() const { return json::parse(transport.requests.at(0).body.value()); }

  void answerEnrollment(const std::string& sessionToken = "s-9") {
    // Has to be queued before pair runs, since the request is answered during that call.
    transport.answers.push_back(HttpResponse{
        200, json{{"claim_token", "K7Q2M9XD"}, {"session_token", sessionToken}}.dump()});
  }

  // Declared first because the members below build their paths from it, and so that it is
  // destroyed after them.
  TempDir dir;
  ProcessContext context;
  FakeTransport transport;
  FileKeychain keychain{dir / "System.keychain"};
  DiagnosticMarker diagnostics{dir / "diagnostic.signal", dir / "diagnostic.pending"};
  FakeClock clock;
  NamedSystem system{"Den"};
  // Refers to the members above, so it must come after them. It also means a test can assign a new
  // system or keychain later and the command will see it.
  HostServices services{transport, keychain, diagnostics, clock, system};
  UniqueFd pipeRead;
  UniqueFd pipeWrite;
};

TEST_F(PairCommandTest, ShowsTheQrCodeAndTheClaimCode) {
  answerEnrollment();
  const LinuxQrGenerator qr;
  const auto [out, err] = pair(qr);
  EXPECT_EQ(err, "");

  // Made with the same generator, indent and descriptor as the command uses, so this test checks
  // the text around the code and leaves the drawing to the tests of PairingQRImage.
  const auto qrLines = PairingQRImage::lines(qr, "K7Q2M9XD", "    ", pipeWrite.get());
  ASSERT_TRUE(qrLines);
  std::string expected = std::string(agent_messages::kWhereToScanCode) + "\n\n";
  for (const auto& line : *qrLines) {
    expected += line + "\n";
  }
  expected += "\nOr tap \"Enter the code manually\" there and type this code:\n" + kTail;
  EXPECT_EQ(out, expected);
  // The descriptor is a pipe, so no colour sequences may appear in the output.
  EXPECT_EQ(out.find('\x1b'), std::string::npos);

  EXPECT_EQ(transport.requests.at(0).url, "https://family.example/device-enrollment/start");
  // The file holds the bare token, without a line break at the end.
  EXPECT_EQ(readFile(sessionPath()), "s-9");
}

TEST_F(PairCommandTest, TellsWhereToTypeTheCodeWhenNoQrCodeCanBeMade) {
  answerEnrollment();
  const auto [out, err] = pair(NoCodeGenerator());
  EXPECT_EQ(out,
            std::string(agent_messages::kWhereToEnterCode) + "\nThen type this code:\n" + kTail);
  EXPECT_EQ(err, "");
}

TEST_F(PairCommandTest, SendsANewInstallationIdAndKeepsIt) {
  answerEnrollment();
  pair(NoCodeGenerator());
  const json body = enrollmentBody();
  EXPECT_EQ(body["display_name"], "Den");
  EXPECT_EQ(body["platform"], "macos");
  const std::string id = body["installation_id"];
  // This is the length of a UUID in text form: 32 hexadecimal digits and 4 hyphens.
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(AgentSettings::load(context.settingsPath).installationId, id);
  // Storing the new id writes the settings as a whole, so the address already in them must not be
  // lost.
  EXPECT_EQ(AgentSettings::load(context.settingsPath).apiBase, "https://family.example");
}

TEST_F(PairCommandTest, AStoredInstallationIdIsSentAsItIs) {
  // Deliberately not shaped like a UUID, to show that a stored id is neither checked against that
  // form nor replaced.
  context.settings.installationId = "ID-FROM-SETTINGS";
  answerEnrollment();
  pair(NoCodeGenerator());
  EXPECT_EQ(enrollmentBody()["installation_id"], "ID-FROM-SETTINGS");
  // Nothing changed, so nothing was written.
  EXPECT_FALSE(std::filesystem::exists(context.settingsPath));
}

TEST_F(PairCommandTest, SettingsThatCannotBeSavedDoNotStopPairing) {
  writeFile(dir / "file", "");
  // The parent is a regular file, so saving fails whoever runs the test.
  context.settingsPath = dir / "file" / "agent.json";
  answerEnrollment();
  const auto [out, err] = pair(NoCodeGenerator());
  EXPECT_EQ(err, "");
  EXPECT_TRUE(out.ends_with(kTail));
  // The new id stays in the settings in memory even though it could not be saved, and it is the
  // one the server was given.
  EXPECT_EQ(enrollmentBody()["installation_id"], context.settings.installationId.value());
}

TEST_F(PairCommandTest, AComputerWithoutANameIsCalledMac) {
  // Replaces the value that services already refers to, so the empty name reaches the command.
  system = NamedSystem("");
  answerEnrollment();
  pair(NoCodeGenerator());
  EXPECT_EQ(enrollmentBody()["display_name"], "Mac");
}

TEST_F(PairCommandTest, FailuresGoToStandardErrorAndStoreNothing) {
  // The answer is either a response or the transport's error text. A status of 500 or 503 is
  // reported as transient and 400 as misconfigured, with the body added after a colon unless it is
  // empty. A 200 whose tokens are unusable is transient too, but without a status.
  struct Case {
    const char* name;
    std::expected<HttpResponse, std::string> answer;
    std::string reason;
  } cases[] = {
      {"server error", HttpResponse{500, "down for maintenance"},
       "transient (HTTP 500): down for maintenance"},
      {"refused without a body", HttpResponse{400, ""}, "misconfigured (HTTP 400)"},
      {"unreachable", std::unexpected("could not connect"), "transient: could not connect"},
      // A line break in the token would reach the Authorization header of later requests.
      {"control characters", HttpResponse{200, R"({"claim_token":"K","session_token":"a\r\nb"})"},
       "transient: the server's answer could not be read: the session token holds control "
       "characters"},
      // An empty token would be a credential that never works; a claim code is printed on
      // the administrator's terminal, where escape sequences would set its title or clear it.
      {"empty session token", HttpResponse{200, R"({"claim_token":"K","session_token":""})"},
       "transient: the server's answer could not be read: the session token is empty"},
      {"empty claim code", HttpResponse{200, R"({"claim_token":"","session_token":"s"})"},
       "transient: the server's answer could not be read: the claim code is empty"},
      {"title sequence",
       HttpResponse{200, R"({"claim_token":"\u001b]0;owned\u0007K","session_token":"s"})"},
       "transient: the server's answer could not be read: the claim code holds control "
       "characters"},
      {"clear screen", HttpResponse{200, R"({"claim_token":"\u001b[2JK","session_token":"s"})"},
       "transient: the server's answer could not be read: the claim code holds control "
       "characters"},
      {"delete", HttpResponse{200, R"({"claim_token":"K\u007f","session_token":"s"})"},
       "transient: the server's answer could not be read: the claim code holds control "
       "characters"},
      {"C1 control", HttpResponse{200, R"({"claim_token":"K\u009b2J","session_token":"s"})"},
       "transient: the server's answer could not be read: the claim code holds control "
       "characters"},
      // The server's own words are shown, not obeyed.
      {"refusal with escapes",
       HttpResponse{503,
                    "\x1b]0;owned\x07"
                    "down\x1b[2J"},
       "transient (HTTP 503): \\u001B]0;owned\\u0007down\\u001B[2J"},
  };
  for (const auto& c : cases) {
    // One answer is queued for each run, and the reasons line up only if each run uses up its own.
    transport.answers.push_back(c.answer);
    const auto [out, err] = pair(LinuxQrGenerator());
    EXPECT_EQ(out, "") << c.name;
    EXPECT_EQ(err, "pairing failed: " + c.reason + "\n" + kFailureAdvice) << c.name;
    std::string lines = err;
    std::erase(lines, '\n');
    EXPECT_FALSE(text::containsControlCharacter(lines)) << c.name;
    // All cases share one folder, so a token stored by mistake would also fail the cases after it.
    EXPECT_FALSE(std::filesystem::exists(sessionPath())) << c.name;
  }
}

TEST_F(PairCommandTest, ACredentialThatCannotBeStoredIsReported) {
  answerEnrollment();
  writeFile(dir / "file", "");
  ::setenv("BRINDLECOVE_SESSION_PATH", (dir / "file" / "session").c_str(), 1);
  const auto [out, err] = pair(LinuxQrGenerator());
  // The server has already handed out a claim code at this point, yet it is not shown. Storing the
  // token comes first, so nobody is asked to enter a code for a device that kept no credential.
  EXPECT_EQ(out, "");
  EXPECT_EQ(err, "pairing failed: Not a directory\n" + kFailureAdvice);
}

TEST_F(PairCommandTest, WithoutTheSystemKeychainTheSentenceSaysWhy) {
  answerEnrollment();
  writeFile(dir / "file", "");
  // With the session path variable cleared below, the token goes to the system keychain, and this
  // one cannot be created because its parent is a regular file.
  keychain = FileKeychain(dir / "file" / "System.keychain");
  ::unsetenv("BRINDLECOVE_SESSION_PATH");
  const auto [out, err] = pair(LinuxQrGenerator());
  EXPECT_EQ(out, "");
  const std::string expected =
      TokenStoreError{TokenStoreError::NoSystemKeychain{}}.description(keychain);
  EXPECT_EQ(err, "pairing failed: " + expected + "\n" + kFailureAdvice);
}

TEST_F(PairCommandTest, AnUnusableServerAddressStopsBeforeAnythingIsSent) {
  // Had a request gone out, the fake's empty answer would be a failed pairing, status 0.
  context.settings.apiBase = "http://family.example";
  std::ostringstream out;
  // The command exits here instead of returning, so it runs in a child process. The pattern has no
  // end anchor and fixes only the start of the message.
  EXPECT_EXIT(runPair(LinuxQrGenerator(), out), ::testing::ExitedWithCode(1),
              "^The configured Brindlecove server address cannot be used");
}

}  // namespace
}  // namespace brindlecove
