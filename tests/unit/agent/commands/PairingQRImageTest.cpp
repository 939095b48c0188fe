/*
 * Checks how a claim code becomes the text lines of a QR image: the message that is encoded, the
 * light frame, the colours and the cases that give no lines. The real generator supplies the
 * codes, optionally set in a wide margin, and the output descriptor decides the style, with a pipe
 * for plain text and a pseudo-terminal for colour.
 */
#include "agent/commands/PairingQRImage.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "core/base/UniqueFd.h"
#include "platform/linux/LinuxQrGenerator.h"

namespace brindlecove {
namespace {

// The real generator's code set in a light margin that makes it `side` modules across.
class MarginGenerator final : public QrGenerator {
 public:
  // A side of 0 passes the real code through unchanged.
  explicit MarginGenerator(std::size_t side = 0) : side_(side) {}

  std::optional<ModuleMatrix> matrix(std::string_view message) const override {
    messages.emplace_back(message);
    auto code = LinuxQrGenerator().matrix(message);
    if (!code || side_ == 0) {
      return code;
    }
    ModuleMatrix wide(side_, std::vector<bool>(side_, false));
    for (std::size_t r = 0; r < code->size(); ++r) {
      // The code starts one row and one column in, so the side must exceed the code's size. At 512
      // a 25-module code fills rows 1 to 25, leaving 1 light row above and 486 below.
      std::copy(code->at(r).begin(), code->at(r).end(), wide[r + 1].begin() + 1);
    }
    return wide;
  }

  // Mutable because matrix() is const but still has to record what it was asked to encode.
  mutable std::vector<std::string> messages;

 private:
  std::size_t side_;
};

class NoCodeGenerator final : public QrGenerator {
 public:
  std::optional<ModuleMatrix> matrix(std::string_view) const override { return std::nullopt; }
};

struct Pipe {
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    read = UniqueFd(fds[0]);
    write = UniqueFd(fds[1]);
  }
  UniqueFd read;
  UniqueFd write;
};

// The terminal end of a fresh pseudo-terminal.
UniqueFd openTerminal(UniqueFd& controller) {
  controller = UniqueFd(::posix_openpt(O_RDWR | O_NOCTTY));
  EXPECT_TRUE(controller.valid());
  EXPECT_EQ(::grantpt(controller.get()), 0);
  // The terminal end cannot be opened until it has been unlocked, so this has to precede the open
  // below. The caller keeps the controller open for as long as the terminal is used.
  EXPECT_EQ(::unlockpt(controller.get()), 0);
  return UniqueFd(::open(::ptsname(controller.get()), O_RDWR | O_NOCTTY));
}

TEST(PairingQRImageTest, PlainLinesWhenNotATerminal) {
  MarginGenerator generator;
  Pipe pipe;
  const auto lines = PairingQRImage::lines(generator, "K7Q2M9XD", "    ", pipe.write.get());
  ASSERT_TRUE(lines);
  EXPECT_EQ(generator.messages, (std::vector<std::string>{R"({"v":1,"t":"K7Q2M9XD"})"}));
  // A 25-module code, framed to 33 rows: 17 lines.
  ASSERT_EQ(lines->size(), 17u);
  for (const auto& line : *lines) {
    EXPECT_TRUE(line.starts_with("    ")) << line;
    EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;
  }
  // The first line lies wholly in the frame, so it is blank: 4 for the indent, then 25 modules
  // with 4 light ones on either side.
  EXPECT_EQ(lines->front(), std::string(4 + 33, ' '));
}

TEST(PairingQRImageTest, TerminalLinesAreBlackOnBrightWhite) {
  MarginGenerator generator;
  UniqueFd controller;
  const UniqueFd terminal = openTerminal(controller);
  ASSERT_TRUE(terminal.valid());
  Pipe pipe;
  const auto plain = PairingQRImage::lines(generator, "K7Q2M9XD", "  ", pipe.write.get());
  const auto framed = PairingQRImage::lines(generator, "K7Q2M9XD", "  ", terminal.get());
  ASSERT_TRUE(plain && framed);
  ASSERT_EQ(plain->size(), framed->size());
  for (std::size_t i = 0; i < plain->size(); ++i) {
    // The indent stays outside the colours and keeps the terminal's own background. Each line
    // resets them at its end, so nothing bleeds into the text that follows.
    EXPECT_EQ((*framed)[i], "  \x1b[30;107m" + (*plain)[i].substr(2) + "\x1b[0m");
  }
}

TEST(PairingQRImageTest, NoLinesWithoutAUsableCode) {
  Pipe pipe;
  const int out = pipe.write.get();
  EXPECT_FALSE(PairingQRImage::lines(NoCodeGenerator(), "K7Q2M9XD", "", out));
  // One module over the largest side accepted, which is drawn below.
  EXPECT_FALSE(PairingQRImage::lines(MarginGenerator(513), "K7Q2M9XD", "", out));
  // Too long for any symbol.
  EXPECT_FALSE(PairingQRImage::lines(MarginGenerator(), std::string(3000, 'x'), "", out));

  // The largest image still drawn: the margin is trimmed away again.
  const auto largest = PairingQRImage::lines(MarginGenerator(512), "K7Q2M9XD", "", out);
  ASSERT_TRUE(largest);
  // Same height as the code without a margin, so the 512 rows were cut back to 25 before framing.
  EXPECT_EQ(largest->size(), 17u);
}

}  // namespace
}  // namespace brindlecove
