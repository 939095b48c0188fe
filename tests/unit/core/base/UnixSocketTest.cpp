/*
 * Tests the socket address builder and the newline-terminated frame writers over a connected pair
 * of local stream sockets. Tests write on near and let far play the peer: read by a thread, closed
 * early or left unread. Frames of several megabytes force partial writes, so a reader thread has
 * to drain far while writeFrame is still sending.
 */
#include "core/base/UnixSocket.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cstring>
#include <thread>

#include "core/base/UniqueFd.h"

namespace brindlecove {
namespace {

struct Pair {
  UniqueFd near, far;
};

Pair socketPair() {
  int ends[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
  return {UniqueFd(ends[0]), UniqueFd(ends[1])};
}

// Returns once recv reports end of stream or an error, so the other end must be closed or this
// blocks forever.
std::string readAll(int socket) {
  std::string all;
  char chunk[4096];
  ssize_t got;
  while ((got = ::recv(socket, chunk, sizeof(chunk), 0)) > 0) {
    all.append(chunk, static_cast<std::size_t>(got));
  }
  return all;
}

// The limit counts bytes, not characters: "/tmp/" is 5, the accented letter 2 and the 96 letters
// bring it to 103. An embedded NUL is refused, since sun_path read as a C string would end there.
TEST(UnixSocketTest, AddressTakesPathsUpTo103Bytes) {
  struct Case {
    std::string path;
    bool gives;
  };
  const Case cases[] = {
      {"/" + std::string(102, 'a'), true},
      {"/" + std::string(103, 'a'), false},
      {"/tmp/\xc3\xa9" + std::string(96, 'b'), true},
      {"/tmp/\xc3\xa9" + std::string(97, 'b'), false},
      {"", false},
      {std::string("/tmp/a\0b", 8), false},
  };
  for (const auto& c : cases) {
    const auto address = UnixSocket::address(c.path);
    ASSERT_EQ(address.has_value(), c.gives) << c.path.size();
    if (address) {
      EXPECT_EQ(address->address.sun_family, AF_UNIX);
      EXPECT_EQ(std::string(address->address.sun_path), c.path);
      EXPECT_EQ(address->length, sizeof(sockaddr_un));
    }
  }
}

TEST(UnixSocketTest, WriteFrameSendsEveryByteAndOneNewline) {
  auto [near, far] = socketPair();
  // Far more than a socket buffer holds, so the frame goes out in several writes.
  const std::string frame(4 * 1024 * 1024, 'x');
  std::string received;
  std::thread reader([&, fd = far.get()] { received = readAll(fd); });
  EXPECT_TRUE(UnixSocket::writeFrame(near.get(), frame));
  EXPECT_TRUE(UnixSocket::writeFrame(near.get(), "{}"));
  // Closing near gives the reader its end of stream. Joining first would deadlock.
  near.reset();
  reader.join();
  EXPECT_EQ(received, frame + "\n{}\n");
}

TEST(UnixSocketTest, WriteFrameNowWritesWhatFitsAndWriteFrameTheRest) {
  auto [near, far] = socketPair();
  // A short frame fits at once, newline and all.
  EXPECT_EQ(UnixSocket::writeFrameNow(near.get(), "{}"), 3u);
  // From the newline on.
  EXPECT_EQ(UnixSocket::writeFrameNow(near.get(), "{}", 2), 3u);
  // One larger than the socket's buffer stops where the buffer is full, without waiting.
  const std::string frame = [] {
    std::string bytes(4 * 1024 * 1024, 'x');
    // Marker letters at every 4093rd byte make a resume at the wrong offset visible. Identical
    // bytes would hide a skipped or repeated stretch of equal length.
    for (std::size_t i = 0; i < bytes.size(); i += 4093) {
      bytes[i] = static_cast<char>('a' + i % 26);
    }
    return bytes;
  }();
  // The result is a position counted from the start of the frame, not the bytes sent by this call,
  // so it can be passed straight to writeFrame as the offset.
  const auto sent = UnixSocket::writeFrameNow(near.get(), frame);
  ASSERT_TRUE(sent);
  EXPECT_GT(*sent, 0u);
  EXPECT_LT(*sent, frame.size());
  std::string received;
  std::thread reader([&, fd = far.get()] { received = readAll(fd); });
  EXPECT_TRUE(UnixSocket::writeFrame(near.get(), frame, *sent));
  near.reset();
  reader.join();
  EXPECT_EQ(received, "{}\n\n" + frame + "\n");
}

TEST(UnixSocketTest, WriteFrameToAGonePeerFailsWithoutSignal) {
  auto [near, far] = socketPair();
  far.reset();
  // SIGPIPE would end the whole test program here.
  EXPECT_FALSE(UnixSocket::writeFrame(near.get(), "{}"));
  // This asks for no value at all, which differs from a result of zero bytes written.
  EXPECT_FALSE(UnixSocket::writeFrameNow(near.get(), "{}"));
}

TEST(UnixSocketTest, WriteFrameGivesUpWhenThePeerStopsReading) {
  auto [near, far] = socketPair();
  // A tenth of a second. far stays open but unread, so the buffer fills and the blocked send has
  // to end by this timeout.
  const timeval shortWait{.tv_sec = 0, .tv_usec = 100000};
  ASSERT_EQ(::setsockopt(near.get(), SOL_SOCKET, SO_SNDTIMEO, &shortWait, sizeof(shortWait)), 0);
  EXPECT_FALSE(UnixSocket::writeFrame(near.get(), std::string(8 * 1024 * 1024, 'x')));
}

}  // namespace
}  // namespace brindlecove
