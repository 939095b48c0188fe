#pragma once

#include <chrono>
#include <cstddef>
#include <string>

namespace brindlecove::bench {

// A plan document of the given size, shaped like the family server's: a mix of rule
// actions and limits, quiet-time windows (some across midnight) on Monday to Saturday only,
// grants for some of the rules and for any application, all expiring in 2100, and
// `blockedNames` site names to block.
std::string makePlanDocument(int rules, int windows, int grants, int blockedNames = 0);

// The largest such document with 10 windows and 10 grants that fits in `bytes`.
std::string makePlanDocumentOfAbout(std::size_t bytes);

// The identifier of the last rule of such a document: a limited application with a limit.
std::string lastRuleName(int rules);

// A Sunday noon (New York) at which none of the document's windows is in force, so `decide`
// walks every list to the end.
std::chrono::system_clock::time_point quietFreeSunday();

}  // namespace brindlecove::bench
