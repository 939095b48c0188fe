/*
 * Runs the background role: it wires the site filter, the SafeSearch pins and the server host
 * together, then drives the host's sync from one loop. A plan goes from the host through the
 * onPlan callback into the delivery, which was built with the filter and the pins. The callbacks
 * and the loop refer to locals of runDaemon, so that function must stay on the stack while the
 * loop runs; blocking in waitFor ensures it.
 */
#include "agent/Daemon.h"

#include <cstdlib>
#include <memory>

#include "agent/AgentLoop.h"
#include "agent/AppEnforcer.h"
#include "agent/DefaultPinResolver.h"
#include "agent/ForegroundWatcher.h"
#include "agent/HostFactory.h"
#include "agent/PlanDelivery.h"
#include "agent/TerminationSignal.h"
#include "core/Console.h"
#include "core/SafeSearchPins.h"
#include "core/SiteFilter.h"
#include "platform/CurlHttpTransport.h"
#include "platform/linux/DesktopNotifier.h"
#include "platform/linux/FileKeychain.h"
#include "platform/linux/LinuxSystemInfo.h"
#include "platform/linux/X11GraphicalSession.h"
#include "platform/linux/X11Workspace.h"

namespace brindlecove {
namespace {

constexpr char kSessionSocketPath[] = "/Library/Application Support/Brindlecove/session.sock";

// The enforcer of a daemon started inside a desktop session. Nothing ever gives it a plan,
// so under the default plan it never refuses anything.
struct DesktopEnforcer {
  // Members are constructed in this order: the watcher needs the workspace, and the enforcer needs
  // all three before it.
  X11Workspace workspace;
  DesktopNotifier notifier;
  ForegroundWatcher watcher{workspace};
  AppEnforcer enforcer{watcher, workspace, notifier};
};

}  // namespace

void runDaemon(ProcessContext& context) {
  SiteFilter filter;
  SafeSearchPins pins(kSafeSearchPinsPath, defaultPinResolver());
  PlanDelivery delivery(nullptr, filter, pins, console::out, console::err);

  CurlHttpTransport transport;
  FileKeychain keychain;
  DiagnosticMarker diagnostics;
  const SystemClock clock;
  const LinuxSystemInfo system;
  AgentHostCallbacks callbacks;
  callbacks.inventory = [] { return std::vector<RunningApp>{}; };
  callbacks.onPlan = [&delivery](std::string_view plan, bool armed) {
    delivery.deliverPlan(plan, armed);
  };
  callbacks.safeSearchHealth = [&delivery] { return delivery.pinsHealth(); };
  // Declared after the delivery and the services, so it would be destroyed before the things it
  // was given.
  const std::unique_ptr<AgentHost> host =
      makeHost(context, {transport, keychain, diagnostics, clock, system}, std::move(callbacks));

  std::unique_ptr<DesktopEnforcer> desktop;
  if (X11GraphicalSession().hasGraphicAccess()) {
    desktop = std::make_unique<DesktopEnforcer>();
  } else {
    console::out(
        std::string("Running as a daemon, outside any user session. Application rules and screen "
                    "time are applied by the per-user agent (brindlecove-agent session), which "
                    "connects to ") +
        kSessionSocketPath + "; this process does the sync, the site filter and the picture scan.");
  }

  // Stays empty outside a desktop session, so the loop is then handed no look step.
  AgentLoop::Look onLook;
  if (desktop) {
    onLook = [&desktop](std::chrono::system_clock::time_point now) {
      desktop->enforcer.tick(now, [](const std::string& notice) { console::out(notice); });
    };
  }
  AgentLoop loop([&host] { host->sync(); }, std::move(onLook), AgentCadence{}, clock);
  // No last step is passed, so SIGTERM ends the process from the waiting thread alone. Its sigwait
  // relies on the signal having been blocked before this role starts any thread.
  TerminationSignal::waitInBackground(nullptr);
  waitFor([&loop] { loop.run(); });
  std::exit(0);  // never reached: the loop runs for the life of the process
}

}  // namespace brindlecove
