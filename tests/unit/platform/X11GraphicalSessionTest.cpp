#include "platform/linux/X11GraphicalSession.h"

#include <stdlib.h>

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/XvfbServer.h"

namespace brindlecove {
namespace {

using testing::XvfbServer;

// Sets an environment variable for one test and puts the old value back.
class ScopedEnvironment {
 public:
  ScopedEnvironment(const char* name, const char* value) : name_(name) {
    if (const char* old = ::getenv(name)) {
      old_ = old;
    }
    value ? ::setenv(name, value, 1) : ::unsetenv(name);
  }
  ~ScopedEnvironment() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(X11GraphicalSessionTest, HasGraphicAccessOnlyWhereAnXDisplayOpens) {
  if (!XvfbServer::installed()) {
    GTEST_SKIP() << "Xvfb is not installed";
  }
  XvfbServer server;
  ASSERT_TRUE(server.running());
  EXPECT_TRUE(X11GraphicalSession(server.display()).hasGraphicAccess());
  {
    ScopedEnvironment display("DISPLAY", server.display().c_str());
    EXPECT_TRUE(X11GraphicalSession().hasGraphicAccess());
  }
  // A display nobody serves. (The stopped server's own number may already belong to an Xvfb
  // of a test running beside this one.)
  server.stop();
  EXPECT_FALSE(X11GraphicalSession(":64999").hasGraphicAccess());
}

TEST(X11GraphicalSessionTest, RefusesAWaylandSessionWithoutAnXDisplay) {
  ScopedEnvironment display("DISPLAY", nullptr);
  ScopedEnvironment wayland("WAYLAND_DISPLAY", "wayland-0");
  EXPECT_FALSE(X11GraphicalSession().hasGraphicAccess());
}

}  // namespace
}  // namespace brindlecove
