/*
 * Answers questions about the peer of a socket with values the test chose. One class keeps its
 * peer behind a mutex, so a test can swap it while other threads ask; the other fixes its answers
 * at construction and needs no lock.
 */
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "platform/CodeSignature.h"
#include "platform/PeerIdentity.h"

namespace brindlecove::testing {

// Names every peer as the one set, whatever the socket.
class FakePeerIdentity final : public PeerIdentity {
 public:
  std::optional<SessionPeer> of(int) const override {
    std::lock_guard guard(gate_);
    return peer_;
  }
  std::optional<uint32_t> userOf(int) const override {
    // Taken from the same peer as of(), so the two agree; with no peer set there is no user
    // either.
    std::lock_guard guard(gate_);
    return peer_ ? std::optional<uint32_t>(peer_->uid) : std::nullopt;
  }
  void set(std::optional<SessionPeer> peer) {
    std::lock_guard guard(gate_);
    peer_ = std::move(peer);
  }

 private:
  mutable std::mutex gate_;
  std::optional<SessionPeer> peer_;
};

// By default both answers are nullopt, which callers can tell apart from an explicit false.
class FakeCodeSignature final : public CodeSignature {
 public:
  explicit FakeCodeSignature(std::optional<bool> answer = std::nullopt,
                             std::optional<std::string> team = std::nullopt)
      : answer_(answer), team_(std::move(team)) {}
  std::optional<bool> peerMeetsOwnRequirement(const SessionPeer&) const override { return answer_; }
  std::optional<std::string> ownTeam() const override { return team_; }

 private:
  std::optional<bool> answer_;
  std::optional<std::string> team_;
};

}  // namespace brindlecove::testing
