#pragma once

namespace brindlecove {

// Listening to game chat is not supported on this platform; only its status exists.
struct GameChatListening {
  GameChatListening() = delete;
  static constexpr char kStatus[] = "game-chat listening is not supported on macOS yet";
  static const char* status() { return kStatus; }
};

}  // namespace brindlecove
