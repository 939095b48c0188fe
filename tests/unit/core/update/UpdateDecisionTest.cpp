#include "core/update/UpdateDecision.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace brindlecove {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

const std::set<std::string> kHosts = {"updates.example.test"};
const std::string kSum(64, 'a');
const std::string kUrl = "https://updates.example.test/Brindlecove-1.3.pkg";

json offer(const std::string& version = "1.3",
           const std::string& url = kUrl,
           const std::string& sum = kSum) {
  return {{"status", "update_available"},
          {"latest_version", version},
          {"download_url", url},
          {"download_sha256", sum}};
}

UpdatePlan planOf(const json& answer, std::optional<std::string> running = "1.2") {
  return UpdateDecision::plan(running, answer.dump(), kHosts);
}

TEST(UpdateDecisionTest, PlanStaysForTheFirstCheckThatFails) {
  json numberVersion = offer();
  numberVersion["latest_version"] = 13;
  json noStatus = offer();
  noStatus.erase("status");
  json otherStatus = offer();
  otherStatus["status"] = "up_to_date";
  json noSum = offer();
  noSum.erase("download_sha256");
  struct Case {
    std::string answer;
    std::optional<std::string> running;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"not json", "1.2", "the answer was not an object"},
      {"[1, 2]", "1.2", "the answer was not an object"},
      {noStatus.dump(), "1.2", "status unknown"},
      {otherStatus.dump(), "1.2", "status up_to_date"},
      {numberVersion.dump(), "1.2", "no download offered"},
      {noSum.dump(), "1.2", "no download offered"},
      {offer("1.3", "http://updates.example.test/a.pkg").dump(), "1.2",
       "the download address is not the https download host"},
      {offer("1.3", "https://user@updates.example.test/a.pkg").dump(), "1.2",
       "the download address is not the https download host"},
      {offer("1.3", "https://elsewhere.example.test/a.pkg").dump(), "1.2",
       "the download address is not the https download host"},
      {offer("1.3", "not a url").dump(), "1.2",
       "the download address is not the https download host"},
      {offer("1.3", kUrl, std::string(63, 'a')).dump(), "1.2", "no usable checksum"},
      {offer("1.3", kUrl, std::string(65, 'a')).dump(), "1.2", "no usable checksum"},
      {offer("1.3", kUrl, std::string(63, 'a') + "g").dump(), "1.2", "no usable checksum"},
      // Full-width digits are not hexadecimal digits of a checksum.
      {offer("1.3", kUrl, std::string(62, 'a') + "\xEF\xBC\x91").dump(), "1.2",
       "no usable checksum"},
      {offer().dump(), std::nullopt, "a version could not be read"},
      {offer("2.0-beta").dump(), "1.2", "a version could not be read"},
      {offer("1.2").dump(), "1.2.0.3", "1.2 is not newer than 1.2.0.3"},
      {offer("1.0").dump(), "1.0.0.0", "1.0 is not newer than 1.0.0.0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(UpdateDecision::plan(c.running, c.answer, kHosts), UpdatePlan::stay(c.reason))
        << c.answer;
  }
}

TEST(UpdateDecisionTest, PlanInstallsANewerWellFormedOffer) {
  json unsupported = offer();
  unsupported["status"] = "unsupported";
  unsupported["extra"] = {1, 2};
  const OfferedUpdate expected{"1.3", kUrl, kSum};
  EXPECT_EQ(planOf(offer()), UpdatePlan::install(expected));
  EXPECT_EQ(planOf(unsupported), UpdatePlan::install(expected));
  const std::string upper = "ABCDEF0123456789" + std::string(48, 'A');
  const auto plan = planOf(offer("1.3", kUrl, upper));
  ASSERT_NE(plan.offer(), nullptr);
  EXPECT_EQ(plan.offer()->sha256, "abcdef0123456789" + std::string(48, 'a'));
}

// Rollback: an older version, however well offered, is never installed.
TEST(UpdateDecisionTest, RefusesRollbackToAnOlderVersion) {
  EXPECT_EQ(planOf(offer("1.1.9"), "1.2"), UpdatePlan::stay("1.1.9 is not newer than 1.2"));
  EXPECT_EQ(planOf(offer("1.9"), "1.10"), UpdatePlan::stay("1.9 is not newer than 1.10"));
}

TEST(UpdateDecisionTest, AllowedDownloadTakesOnlyHttpsToTheDownloadHost) {
  struct Case {
    std::string url;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"https://updates.example.test/a.pkg", true},
      {"https://UPDATES.Example.Test/a.pkg", true},
      {"https://updates.example.test:8443/path/a.pkg?x=1", true},
      {"HTTPS://updates.example.test/a.pkg", false},
      {"http://updates.example.test/a.pkg", false},
      {"ftp://updates.example.test/a.pkg", false},
      {"https:///x", false},
      {"https://", false},
      {"https:updates.example.test/a.pkg", false},
      {"https://user@updates.example.test/a.pkg", false},
      {"https://user:secret@updates.example.test/a.pkg", false},
      {"https://:secret@updates.example.test/a.pkg", false},
      {"https://updates.example.test@evil.example/a.pkg", false},
      {"https://evil.example#@updates.example.test/a.pkg", false},
      {"https://evil.example?@updates.example.test/a.pkg", false},
      {"https://evil.example\\@updates.example.test/a.pkg", false},
      {"https://updates.example.test.evil.example/a.pkg", false},
      {"https://evil.example/updates.example.test", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(UpdateDecision::allowedDownload(c.url, kHosts), c.allowed) << c.url;
  }
}

TEST(UpdateDecisionTest, DownloadHostsHoldTheOneBuiltInHostInLowerCase) {
  const auto& hosts = UpdateDecision::downloadHosts();
  ASSERT_EQ(hosts.size(), 1u);
  const std::string& host = *hosts.begin();
  EXPECT_FALSE(host.empty());
  EXPECT_TRUE(std::none_of(host.begin(), host.end(), [](char c) { return c >= 'A' && c <= 'Z'; }));
  EXPECT_TRUE(UpdateDecision::allowedDownload("https://" + host + "/a.pkg"));
}

TEST(UpdateDecisionTest, CompareReadsOneToFourNumbers) {
  struct Case {
    std::string a;
    std::string b;
    std::optional<int> order;
  };
  const std::vector<Case> cases = {
      {"1.2", "1.2.0", 0},
      {"1.2", "1.2.0.0", 0},
      {" \t1.2\t ", "1.2", 0},
      {"1.10", "1.9", 1},
      {"1.9", "1.10", -1},
      {"2", "1.99.99.99", 1},
      {"1.2.3.4", "1.2.3.5", -1},
      {"9223372036854775807", "9223372036854775806", 1},
      {"9223372036854775808", "1", std::nullopt},
      {"1.2.3.4.5", "1", std::nullopt},
      {"1..2", "1", std::nullopt},
      {"1.2.", "1", std::nullopt},
      {".1", "1", std::nullopt},
      {"1.2-beta", "1", std::nullopt},
      {"v1.2", "1", std::nullopt},
      {"+1", "1", std::nullopt},
      {"1 .2", "1", std::nullopt},
      {"", "1", std::nullopt},
      {"1", "x", std::nullopt},
      {"\xD9\xA1", "1", std::nullopt},  // an Arabic-Indic digit one
  };
  for (const auto& c : cases) {
    EXPECT_EQ(UpdateDecision::compare(c.a, c.b), c.order) << c.a << " vs " << c.b;
  }
}

std::string pkgutilOutput(const std::string& firstCertificate,
                          bool notarized = true,
                          bool distribution = true) {
  std::string out = "Package \"Brindlecove.pkg\":\n";
  if (distribution) {
    out += "   Status: signed by a developer certificate issued by Apple for distribution\n";
  }
  if (notarized) {
    out += "   Notarization: trusted by the Apple notary service\r\n";
  }
  out +=
      "   Signed with a trusted timestamp on: 2026-12-01 10:00:00 +0000\n"
      "   Certificate Chain:\n" +
      firstCertificate +
      "\n       Expires: 2031-01-01 00:00:00 +0000\n"
      "    2. Developer ID Certification Authority (G2)\n"
      "    3. Apple Root CA\n";
  return out;
}

TEST(UpdateDecisionTest, InstallerTeamReadsTheSignerOfADistributedPackage) {
  struct Case {
    std::string output;
    std::optional<std::string> team;
  };
  const std::vector<Case> cases = {
      {pkgutilOutput("    1. Developer ID Installer: Brindlecove Ltd (AB12CD34EF)"), "AB12CD34EF"},
      {pkgutilOutput("\t1. Developer ID Installer: Tools (Europe) Ltd (AB12CD34EF)  "),
       "AB12CD34EF"},
      {pkgutilOutput("    1. Developer ID Installer: Brindlecove Ltd (AB12CD34EF)", false),
       std::nullopt},
      {pkgutilOutput("    1. Developer ID Installer: Brindlecove Ltd (AB12CD34EF)", true, false),
       std::nullopt},
      {pkgutilOutput("    1. Developer ID Application: Brindlecove Ltd (AB12CD34EF)"),
       std::nullopt},
      {pkgutilOutput("    1. Developer ID Installer: Brindlecove Ltd (AB12CD34E)"), std::nullopt},
      {pkgutilOutput("    1. Developer ID Installer: Brindlecove Ltd (AB12CD34EFG)"), std::nullopt},
      {pkgutilOutput("    1. Developer ID Installer: Brindlecove Ltd (ab12cd34ef)"), std::nullopt},
      {pkgutilOutput("    1. Developer ID Installer: Brindlecove Ltd (AB12CD34EF) x"),
       std::nullopt},
      {pkgutilOutput("    1. Developer ID Installer: Brindlecove Ltd AB12CD34EF)"), std::nullopt},
      {pkgutilOutput("    Developer ID Installer: Brindlecove Ltd (AB12CD34EF)"), std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(UpdateDecision::installerTeam(c.output), c.team) << c.output;
  }
}

TEST(UpdateDecisionTest, DistributionVersionTakesTheFirstMatchingPackageReference) {
  const std::string id = "io.brindlecove.agent";
  struct Case {
    std::string xml;
    std::optional<std::string> version;
  };
  const std::vector<Case> cases = {
      {R"(<installer-gui-script><pkg-ref id="io.brindlecove.agent" version="1.3"/>)"
       R"(</installer-gui-script>)",
       "1.3"},
      {R"(<a><pkg-ref id="other" version="9.9"/><pkg-ref id="io.brindlecove.agent"/>)"
       R"(<pkg-ref id="io.brindlecove.agent" version="1.3.0">x</pkg-ref>)"
       R"(<b><pkg-ref id="io.brindlecove.agent" version="2.0"/></b></a>)",
       "1.3.0"},
      {R"(<a><pkg-ref id="other" version="9.9"/></a>)", std::nullopt},
      {R"(<a><pkg-ref id="io.brindlecove.agent"/></a>)", std::nullopt},
      {R"(<a><pkg-ref id="io.brindlecove.agent" version="1.3">)", std::nullopt},
      {"", std::nullopt},
      // An attribute given twice makes the document malformed, wherever it is.
      {R"(<a><pkg-ref id="other" version="1.3" id="io.brindlecove.agent"/></a>)", std::nullopt},
      {R"(<a><pkg-ref id="io.brindlecove.agent" version="1.3" version="2.0"/></a>)", std::nullopt},
      {R"(<a><b x="1" x="2"/><pkg-ref id="io.brindlecove.agent" version="1.3"/></a>)",
       std::nullopt},
      {R"(<a><b x="1" y="1"/><pkg-ref id="io.brindlecove.agent" version="1.3"/></a>)", "1.3"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(UpdateDecision::distributionVersion(c.xml, id), c.version) << c.xml;
  }
  // The identifier is only ever compared, never read as a query.
  const std::string quoted = R"(<a><pkg-ref id="x' or '1'='1" version="1.0"/></a>)";
  EXPECT_EQ(UpdateDecision::distributionVersion(quoted, "x' or '1'='1"), "1.0");
  EXPECT_EQ(UpdateDecision::distributionVersion(R"(<a><pkg-ref id="y" version="1.0"/></a>)",
                                                "x' or '1'='1"),
            std::nullopt);
}

TEST(UpdateDecisionTest, DistributionVersionNeedsAWellFormedDocument) {
  const std::string id = "io.brindlecove.agent";
  const std::string pkgRef = "<pkg-ref id='io.brindlecove.agent' version='4.0'/>";
  const std::string root = "<r>" + pkgRef + "</r>";
  struct Case {
    std::string xml;
    std::optional<std::string> version;
  };
  const std::vector<Case> cases = {
      // Not well-formed: a second root, or text outside the root.
      {"<r/>" + root, std::nullopt},
      {root + "<r/>", std::nullopt},
      {root + "trailing text", std::nullopt},
      {"text before" + root, std::nullopt},
      {"<?xml version='1.0'?>x" + root, std::nullopt},
      {root + "<!-- c -->x", std::nullopt},
      {root + "&amp;", std::nullopt},
      {root + "&#32;", std::nullopt},
      {"<![CDATA[x]]>" + root, std::nullopt},
      {root + "<![CDATA[]]>", std::nullopt},
      {root + "\v", std::nullopt},
      {root + "\xC2\xA0", std::nullopt},  // no-break space is not XML white space
      {"only text", std::nullopt},
      {"<!-- only a comment -->", std::nullopt},
      // Not well-formed in other ways.
      {root + "<?xml version='1.0'?>", std::nullopt},
      {root + "<!DOCTYPE r>", std::nullopt},
      {"<r>&undefined;" + pkgRef + "</r>", std::nullopt},
      {"<r>\x01" + pkgRef + "</r>", std::nullopt},
      {"<r>]]>" + pkgRef + "</r>", std::nullopt},
      {"<r a='<'>" + pkgRef + "</r>", std::nullopt},
      {"<r>\xC3\x28" + pkgRef + "</r>", std::nullopt},
      {"<r>&#0;" + pkgRef + "</r>", std::nullopt},
      {"<!-- a -- b -->" + root, std::nullopt},
      // Well-formed, but entities of its own or a DTD not held whole could change what is read.
      {"<!DOCTYPE r [<!ENTITY v '4.0'>]><r><pkg-ref id='io.brindlecove.agent' version='&v;'/></r>",
       std::nullopt},
      {"<!DOCTYPE r [<!ENTITY a 'aaaaaaaaaa'><!ENTITY b '&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;'>"
       "<!ENTITY c '&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;'><!ENTITY d '&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;'>]>"
       "<r x='&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;'>" +
           pkgRef + "</r>",
       std::nullopt},
      {"<!DOCTYPE r SYSTEM 'r.dtd'>" + root, std::nullopt},
      {"<!DOCTYPE r [<!ENTITY % p SYSTEM 'p.dtd'>]>" + root, std::nullopt},
      // A default from the DTD is not the element's own version.
      {"<!DOCTYPE r [<!ATTLIST pkg-ref version CDATA '9.9'>]>"
       "<r><pkg-ref id='io.brindlecove.agent'/></r>",
       std::nullopt},
      // Well-formed: declaration, comments, instructions, a DOCTYPE and white space around.
      {root, "4.0"},
      {" \t\r\n" + root + " \t\r\n", "4.0"},
      {"<?xml version='1.0' encoding='UTF-8'?>\n" + root + "\n", "4.0"},
      {"<?xml version='1.0'?><!-- before --><?pi x?>\n<!DOCTYPE r>\n" + root +
           "\n<!-- after -->\n<?pi y?>\n",
       "4.0"},
      {"\xEF\xBB\xBF" + root, "4.0"},
      {"\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"utf-8\" standalone=\"no\"?>\n" + root, "4.0"},
      {"<!DOCTYPE r [\n<!ELEMENT r ANY>\n<!ATTLIST pkg-ref version CDATA '9.9'>\n"
       "<!-- inside --><?pi z?>\n]>\n" +
           root,
       "4.0"},
      {"<?xml version='1.0' standalone='yes'?><!DOCTYPE r SYSTEM 'r.dtd'>" + root, "4.0"},
      {"<r><!-- c --><?pi x?><![CDATA[<x>]]>&lt;&#x41;" + pkgRef + "</r>", "4.0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(UpdateDecision::distributionVersion(c.xml, id), c.version) << c.xml;
  }
}

TEST(UpdateDecisionTest, DistributionVersionReadsDeepAndWideDocuments) {
  const std::string id = "io.brindlecove.agent";
  const std::string reference = "<pkg-ref id='io.brindlecove.agent' version='4.0'";
  // Some 4 MB of nesting: a walk that recursed per level would run out of stack.
  const std::size_t depth = 600'000;
  std::string nested;
  for (std::size_t i = 0; i < depth; ++i) {
    nested += "<a>";
  }
  nested += reference + "/>";
  for (std::size_t i = 0; i < depth; ++i) {
    nested += "</a>";
  }
  EXPECT_EQ(UpdateDecision::distributionVersion(nested, id), "4.0");
  // Half a million attributes on one element: comparing them pairwise would never end.
  std::string wide = "<r>" + reference;
  for (int i = 0; i < 500'000; ++i) {
    wide += " a" + std::to_string(i) + "=''";
  }
  EXPECT_EQ(UpdateDecision::distributionVersion(wide + "/></r>", id), "4.0");
  EXPECT_EQ(UpdateDecision::distributionVersion(wide + " a7=''/></r>", id), std::nullopt);
}

TEST(UpdateDecisionTest, BackingOffHoldsTheSameVersionForTheRetryInterval) {
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000));
  struct Case {
    std::optional<UpdateAttempt> last;
    bool backingOff;
  };
  const std::vector<Case> cases = {
      {std::nullopt, false},
      {UpdateAttempt{"1.3", now - 23h}, true},
      {UpdateAttempt{"1.3", now - 24h + 1s}, true},
      {UpdateAttempt{"1.3", now - 24h}, false},
      {UpdateAttempt{"1.3", now - 25h}, false},
      {UpdateAttempt{"1.3.0", now - 1h}, false},  // texts are compared exactly
      {UpdateAttempt{"1.4", now - 1h}, false},
      {UpdateAttempt{"1.3", now + 1h}, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(UpdateDecision::backingOff("1.3", c.last, now, 86'400s), c.backingOff);
  }
}

}  // namespace
}  // namespace brindlecove
