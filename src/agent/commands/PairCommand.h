#pragma once

#include <unistd.h>

#include <ostream>
#include <string>

#include "agent/Process.h"
#include "agent/host/AgentHost.h"
#include "agent/host/HostFactory.h"
#include "platform/QrGenerator.h"
#include "platform/SystemKeychain.h"

namespace brindlecove {

// What `pair` works with; runPair hands in the system's own.
struct PairingServices {
  const HostServices& host;
  const QrGenerator& qr;
  // The QR code is coloured when this descriptor, the one behind `out`, is a terminal.
  int output = STDOUT_FILENO;
};

// `pair`: starts an enrollment, stores its credential for the daemon and shows the claim code
// as text and as a QR code. A failed pairing is reported on standard error and still ends
// with status 0; an unusable server address stops with status 1 before anything is sent.
void runPair(ProcessContext& context);

// runPair with its collaborators given; the claim code and its QR code go to `out`.
void pair(ProcessContext& context, const PairingServices& services, std::ostream& out);

// Why pairing failed, for the administrator: a server error's kind, HTTP status and message,
// or the credential store's sentence.
std::string pairingErrorText(const AgentHost::PairingError& error, const SystemKeychain& keychain);

}  // namespace brindlecove
