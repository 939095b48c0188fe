/*
 * Maps command words to Command values and back through one table, and holds the text that
 * describes them. Both lookups read the same rows, so a word that parses to a command is also the
 * word given back for it. Options are left to the commands themselves.
 */
#include "agent/Command.h"

#include "core/base/RawValueTable.h"

namespace brindlecove {
namespace {

// The 11 is the number of rows. A new command needs an enumerator, a row here, a larger count and
// a line in the usage text, which is written by hand and not built from this table.
constexpr RawValueTable<Command, 11> kWords{{{
    {Command::configure, "configure"},
    {Command::pair, "pair"},
    {Command::status, "status"},
    {Command::folders, "folders"},
    {Command::run, "run"},
    {Command::session, "session"},
    {Command::model, "model"},
    {Command::installModel, "install-model"},
    {Command::removeModel, "remove-model"},
    {Command::forget, "forget"},
    {Command::unfilter, "unfilter"},
}}};

// The option spellings appear again as literals where configure parses them, so a renamed option
// has to change in both places.
constexpr std::string_view kUsage =
    "brindlecove-agent <command>\n"
    "\n"
    "  configure --api <url> [--image-model <dir>] [--browser-extension <id>] "
    "[--auto-update on|off]\n"
    "                          where the Brindlecove server is, where a\n"
    "                          picture-checking model is installed if one is, and\n"
    "                          which browser extension may ask about pictures\n"
    "  pair                    show a code for a parent to enter in the Brindlecove app\n"
    "  status                  what this Mac thinks is happening\n"
    "  folders                 the folders this Mac would offer a parent to choose from\n"
    "  run                     the loop; what the launchd daemon starts\n"
    "  session                 the per-user half; what the launchd agent starts at login\n"
    "  model                   what picture-checking model this Mac has\n"
    "  install-model [<name>]  fetch, verify and install one this build names\n"
    "  remove-model            take the model off this Mac\n"
    "  forget                  unlink this Mac and delete its credential\n"
    "  unfilter                remove this agent's block from /etc/hosts\n"
    "\n"
    "Which folder is checked is chosen by a parent on their phone, from the list\n"
    "`folders` prints. There is no option here that points this at a folder, and none\n"
    "that means the whole disk.\n";

}  // namespace

// An unknown word gives nothing rather than a default: "install-model" gives installModel, while
// "installModel" matches no row.
std::optional<Command> commandFromWord(std::string_view word) {
  return kWords.member(word);
}

std::string_view commandWord(Command command) {
  return kWords.rawValue(command);
}

std::string_view usageText() {
  return kUsage;
}

}  // namespace brindlecove
