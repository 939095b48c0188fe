/*
 * Keeps an in-memory list of the visible applications described by .desktop files and answers
 * lookups by id or window class from it. Every lookup first compares the folders' modification
 * times with those of the last load, and a difference rebuilds the whole list. A load walks the
 * folders in order of precedence, derives an id from each path, parses the file and keeps it only
 * if it is an application that is not hidden. The locale is turned into name keys once, at
 * construction, and each parse uses them to pick the best translated name.
 */
#include "platform/linux/DesktopEntries.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <sstream>

#include "core/base/FileRead.h"
#include "core/base/Text.h"

namespace brindlecove {
namespace {

namespace fs = std::filesystem;

// Larger files are no .desktop file a desktop would read either.
constexpr std::uintmax_t kMaxEntryBytes = 64 * 1024;
// Keeps a pathological tree (a link loop, a huge share folder) from stalling a look.
constexpr std::size_t kMaxFilesPerFolder = 20000;

// An unset variable and an empty one look the same to callers; getenv's null must not reach
// std::string.
std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// Empty parts are dropped: "/a::/b" gives "/a" and "/b". The min turns "not found" into the text's
// size, so the last part is taken and the next start lies past the end, which ends the loop.
std::vector<std::string> split(std::string_view text, char separator) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= text.size()) {
    const auto end = std::min(text.find(separator, start), text.size());
    if (end > start) {
      parts.emplace_back(text.substr(start, end - start));
    }
    start = end + 1;
  }
  return parts;
}

// "Name[...]" keys to try, most specific first: lang_COUNTRY@MODIFIER, lang_COUNTRY,
// lang@MODIFIER, lang.
std::vector<std::string> localeKeysFor(std::string_view locale) {
  // For "de_DE.UTF-8@euro" the keys are Name[de_DE@euro], Name[de_DE], Name[de@euro] and Name[de].
  // The modifier, kept with its '@', has to be cut off first, as it stands behind the codeset and
  // would be lost with it.
  std::string_view modifier;
  if (const auto at = locale.find('@'); at != std::string_view::npos) {
    modifier = locale.substr(at);
    locale = locale.substr(0, at);
  }
  locale = locale.substr(0, locale.find('.'));
  const std::string_view language = locale.substr(0, locale.find('_'));
  std::vector<std::string> candidates;
  // Without a country both are equal, and these candidates would only repeat the language's own.
  if (locale != language) {
    if (!modifier.empty()) {
      candidates.push_back(std::string(locale) + std::string(modifier));
    }
    candidates.emplace_back(locale);
  }
  if (!modifier.empty()) {
    candidates.push_back(std::string(language) + std::string(modifier));
  }
  if (!language.empty()) {
    candidates.emplace_back(language);
  }
  std::vector<std::string> keys;
  for (const auto& candidate : candidates) {
    keys.push_back("Name[" + candidate + "]");
  }
  return keys;
}

struct ParsedEntry {
  bool application = false;
  bool hidden = false;
  std::string name;
  std::string localizedName;
  // Index in the locale keys of the name held; SIZE_MAX means none yet, so any match is better.
  std::size_t localizedRank = SIZE_MAX;
  std::string startupWmClass;
};

ParsedEntry parseEntry(std::istream& in, const std::vector<std::string>& localeKeys) {
  ParsedEntry entry;
  bool inMainGroup = false;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') {
      line.pop_back();
    }
    if (line.empty() || line.front() == '#') {
      continue;
    }
    if (line.front() == '[') {
      // Other groups may have a Name of their own, which must not replace the application's.
      inMainGroup = line == "[Desktop Entry]";
      continue;
    }
    const auto equals = line.find('=');
    if (!inMainGroup || equals == std::string::npos) {
      continue;
    }
    const std::string key = text::trimmed(line.substr(0, equals));
    const std::string value = text::repairedUtf8(text::trimmed(line.substr(equals + 1)));
    if (key == "Type") {
      entry.application = value == "Application";
    } else if (key == "Hidden") {
      entry.hidden = value == "true";
    } else if (key == "Name") {
      entry.name = value;
    } else if (key == "StartupWMClass") {
      entry.startupWmClass = value;
    } else {
      // Only ranks better than the one held are compared, so the order of lines in the file
      // doesn't matter: once rank 0 is found, a later rank 1 is ignored, while the reverse order
      // replaces it.
      for (std::size_t rank = 0; rank < localeKeys.size() && rank < entry.localizedRank; ++rank) {
        if (key == localeKeys[rank]) {
          entry.localizedName = value;
          entry.localizedRank = rank;
        }
      }
    }
  }
  return entry;
}

std::optional<fs::file_time_type> stampOf(const fs::path& folder) {
  std::error_code error;
  const auto stamp = fs::last_write_time(folder, error);
  if (error) {
    return std::nullopt;
  }
  return stamp;
}

// The .desktop files below `folder`, sorted so that the same tree always gives the same
// answers.
std::vector<fs::path> entryFilesBelow(const fs::path& folder) {
  std::vector<fs::path> paths;
  std::error_code error;
  fs::recursive_directory_iterator files(folder, error);
  std::size_t visited = 0;
  // A folder that cannot be opened yields no files; an error midway ends the walk but keeps the
  // paths found so far.
  for (; !error && files != fs::recursive_directory_iterator(); files.increment(error)) {
    if (++visited > kMaxFilesPerFolder) {
      break;
    }
    std::error_code statError;
    if (files->path().extension() == ".desktop" && files->is_regular_file(statError) &&
        files->file_size(statError) <= kMaxEntryBytes && !statError) {
      paths.push_back(files->path());
    }
  }
  std::sort(paths.begin(), paths.end());
  return paths;
}

}  // namespace

DesktopEntries::DesktopEntries(std::vector<fs::path> folders, std::string locale)
    : folders_(std::move(folders)), localeKeys_(localeKeysFor(locale)) {}

std::vector<fs::path> DesktopEntries::defaultFolders() {
  std::vector<fs::path> folders;
  std::string dataHome = environment("XDG_DATA_HOME");
  if (dataHome.empty() && !environment("HOME").empty()) {
    dataHome = environment("HOME") + "/.local/share";
  }
  if (!dataHome.empty()) {
    folders.push_back(fs::path(dataHome) / "applications");
  }
  std::string dataDirs = environment("XDG_DATA_DIRS");
  if (dataDirs.empty()) {
    dataDirs = "/usr/local/share:/usr/share";
  }
  for (const auto& dir : split(dataDirs, ':')) {
    folders.push_back(fs::path(dir) / "applications");
  }
  return folders;
}

std::string DesktopEntries::localeOfEnvironment() {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const std::string value = environment(name);
    if (!value.empty()) {
      // The first variable that is set decides, even when it is "C". The empty result yields no
      // locale keys, so plain names are used.
      return value == "C" || value == "POSIX" || value.starts_with("C.") ? "" : value;
    }
  }
  return "";
}

std::optional<DesktopEntry> DesktopEntries::byId(std::string_view id) {
  refreshIfChanged();
  for (const auto& entry : entries_) {
    if (entry.id == id) {
      return entry;
    }
  }
  return std::nullopt;
}

std::optional<DesktopEntry> DesktopEntries::byWindowClass(std::string_view className,
                                                          std::string_view instanceName) {
  refreshIfChanged();
  // The class is tried against all entries before the instance name. An empty one is skipped
  // because it would match every entry without a StartupWMClass.
  for (const std::string_view wanted : {className, instanceName}) {
    if (wanted.empty()) {
      continue;
    }
    for (const auto& entry : entries_) {
      if (text::equalsIgnoringCase(entry.startupWmClass, wanted)) {
        return entry;
      }
    }
  }
  return std::nullopt;
}

void DesktopEntries::refreshIfChanged() {
  std::vector<fs::file_time_type> stamps;
  for (const auto& folder : folders_) {
    // A missing folder gets a fixed stamp, so its later appearance counts as a change.
    stamps.push_back(stampOf(folder).value_or(fs::file_time_type::min()));
  }
  if (loaded_ && stamps == stamps_) {
    return;
  }
  // Taken before the files are read, so a folder changed during the load differs at the next look.
  stamps_ = std::move(stamps);
  load();
  loaded_ = true;
}

void DesktopEntries::load() {
  entries_.clear();
  std::set<std::string> seen;
  for (const auto& folder : folders_) {
    for (const auto& path : entryFilesBelow(folder)) {
      // "kde/viewer.desktop" below the folder becomes "kde-viewer".
      std::string id = path.lexically_relative(folder).replace_extension().string();
      std::replace(id.begin(), id.end(), '/', '-');
      // The first folder that has an id decides it, even when its entry is hidden.
      if (!seen.insert(id).second) {
        continue;
      }
      // An unreadable file parses as empty and is dropped as no application, yet its id stays
      // taken.
      std::istringstream in(readWholeFile(path).value_or(""));
      const ParsedEntry parsed = parseEntry(in, localeKeys_);
      if (!parsed.application || parsed.hidden) {
        continue;
      }
      entries_.push_back({text::repairedUtf8(id),
                          parsed.localizedName.empty() ? parsed.name : parsed.localizedName,
                          parsed.startupWmClass});
    }
  }
}

}  // namespace brindlecove
