#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The channel between the root daemon and the per-user agents: newline-delimited JSON
// objects over a root-owned Unix-domain stream socket.
namespace brindlecove {

struct SessionChannel {
  static constexpr char kSocketPath[] = "/Library/Application Support/Brindlecove/session.sock";
  // The longest frame, without its newline, that the daemon reads from an agent.
  static constexpr std::size_t kLongestFrame = 65536;
  // The longest plan frame an agent reads from the daemon it trusts: a family's plan may well
  // outgrow the report limit, and a plan cut off there would never arrive at all.
  static constexpr std::size_t kLongestPlanFrame = 4 * 1024 * 1024;
  static constexpr char kAgentLabel[] = "com.brindlecove.session";
};

// One running application.
struct SessionApp {
  std::string bundle;
  std::string name;
  friend bool operator==(const SessionApp&, const SessionApp&) = default;
};

// Agent to daemon: "hello" when connected, then "apps".
struct SessionReport {
  std::string type;
  std::optional<std::string> user;
  std::optional<std::vector<SessionApp>> apps;
  std::optional<std::string> foreground;

  // Compact JSON without the newline. Text that is not UTF-8 is repaired, never refused.
  std::string encoded() const;
  // None when the frame is not an object with the required keys of their types.
  static std::optional<SessionReport> decode(std::string_view frame);
  friend bool operator==(const SessionReport&, const SessionReport&) = default;
};

// Daemon to agent: the plan in force.
struct SessionPlanMessage {
  std::string type = "plan";
  bool armed = false;
  // The plan document as JSON text; written only when armed.
  std::optional<std::string> plan;

  static std::optional<SessionPlanMessage> decode(std::string_view frame);
  friend bool operator==(const SessionPlanMessage&, const SessionPlanMessage&) = default;
};

// The frame the daemon sends for its plan bytes, byte for byte what the JSON library would
// write for it: the plan travels only when armed and valid UTF-8.
std::string encodedPlanFrame(std::optional<std::string_view> plan, bool armed);

inline constexpr std::string_view kFallbackPlanFrame = R"({"type":"plan","armed":false})";

}  // namespace brindlecove
