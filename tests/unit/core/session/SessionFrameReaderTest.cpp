/*
 * Runs SessionFrameReader against a real Unix socket pair to check how it splits a byte stream
 * into frames at newlines and when it gives up. A writer thread sends the bytes and closes its end
 * while the test thread reads, because a large input would fill the socket's buffer and block a
 * single thread for good. Each thread uses its own end of the pair, so the two descriptors need no
 * lock.
 */
#include "core/session/SessionFrameReader.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <thread>
#include <vector>

#include "core/session/SessionChannel.h"
#include "core/base/UniqueFd.h"
#include "core/base/UnixSocket.h"

namespace brindlecove {
namespace {

class SessionFrameReaderTest : public ::testing::Test {
 protected:
  SessionFrameReaderTest() {
    int ends[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    reading.reset(ends[0]);
    writing.reset(ends[1]);
  }

  // Sends `bytes` from another thread (they may exceed the socket's buffer), then closes.
  std::vector<std::optional<std::string>> framesOf(std::string bytes,
                                                   std::size_t limit,
                                                   std::size_t reads) {
    std::thread writer([this, bytes = std::move(bytes)] {
      std::size_t at = 0;
      while (at < bytes.size()) {
        const ssize_t sent =
            ::send(writing.get(), bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
        // Once the reading end is closed, send fails with EPIPE and the loop ends here;
        // MSG_NOSIGNAL keeps SIGPIPE from killing the test process.
        if (sent <= 0) {
          break;
        }
        at += static_cast<std::size_t>(sent);
      }
      // Closing gives the reader its end of stream. Without it, a read past the last newline would
      // wait forever.
      writing.reset();
    });
    SessionFrameReader reader(reading.get(), limit);
    std::vector<std::optional<std::string>> frames;
    for (std::size_t i = 0; i < reads; ++i) {
      frames.push_back(reader.next());
    }
    // Must come before the join: a writer blocked on a full buffer wakes only because this end
    // closes. The reader was given the bare descriptor, so it must not be used after this.
    reading.reset();
    writer.join();
    return frames;
  }

  UniqueFd reading, writing;
};

using Frames = std::vector<std::optional<std::string>>;

TEST_F(SessionFrameReaderTest, SplitsAtNewlinesKeepingEmptyLinesAndEndsAtTheEndOfStream) {
  // Four lines, then two calls past them: the text after the last newline is not handed out as a
  // frame, and asking again after the end gives nullopt again.
  EXPECT_EQ(framesOf("{\"a\":1}\n\nnot json\n{\"b\":2}\npartial", 100, 6),
            (Frames{"{\"a\":1}", "", "not json", "{\"b\":2}", std::nullopt, std::nullopt}));
}

TEST_F(SessionFrameReaderTest, ReadsAFrameOfExactlyTheLimit) {
  const std::string longest(SessionChannel::kLongestFrame, 'x');
  EXPECT_EQ(framesOf(longest + "\nnext\n", SessionChannel::kLongestFrame, 3),
            (Frames{longest, "next", std::nullopt}));
}

TEST_F(SessionFrameReaderTest, OneByteOverTheLimitEndsTheConnection) {
  const std::string tooLong(SessionChannel::kLongestFrame + 1, 'x');
  // The frame after the long one is not recovered: once the limit is passed, the second call gives
  // nullopt too.
  EXPECT_EQ(framesOf(tooLong + "\nnext\n", SessionChannel::kLongestFrame, 2),
            (Frames{std::nullopt, std::nullopt}));
}

TEST_F(SessionFrameReaderTest, StopsReadingAStreamWithoutNewlinesAtTheLimit) {
  // Ends well before the sender is through: it does not wait for the 16 MiB.
  EXPECT_EQ(framesOf(std::string(16 * 1024 * 1024, 'x'), SessionChannel::kLongestFrame, 1),
            (Frames{std::nullopt}));
}

TEST_F(SessionFrameReaderTest, AppliesItsOwnLimitToEachFrame) {
  // The limit leaves out the newline: abcd is 4 bytes and passes although 5 are sent, while abcde
  // fails and the ab behind it is never returned.
  EXPECT_EQ(framesOf("abcd\nab\nabcde\nab\n", 4, 4),
            (Frames{"abcd", "ab", std::nullopt, std::nullopt}));
}

TEST_F(SessionFrameReaderTest, HandsOutViewsOfABurstOfFramesAcrossReads) {
  // Frames straddle the reader's chunks; each view holds until the next call.
  std::string bytes;
  std::vector<std::string> sent;
  for (int i = 0; i < 40; ++i) {
    // Lengths run from 1000 to 39883 bytes, and neighbours use different letters, so a view into
    // the wrong frame would not compare equal.
    sent.push_back(std::string(1000 + i * 997, static_cast<char>('a' + i % 26)));
    bytes += sent.back() + "\n";
  }
  std::thread writer([&] {
    // The last newline is cut off because writeFrame adds one itself; a second one would show up
    // as an extra empty frame.
    UnixSocket::writeFrame(writing.get(), std::string_view(bytes).substr(0, bytes.size() - 1));
    writing.reset();
  });
  SessionFrameReader reader(reading.get(), SessionChannel::kLongestFrame);
  for (const std::string& frame : sent) {
    const auto view = reader.nextView();
    ASSERT_TRUE(view);
    EXPECT_EQ(*view, frame);
  }
  EXPECT_FALSE(reader.nextView());
  writer.join();
}

}  // namespace
}  // namespace brindlecove
