#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brindlecove {

// What an application's .desktop file tells about it.
struct DesktopEntry {
  // The desktop file id: its path below the applications folder, '/' written '-', without
  // ".desktop".
  std::string id;
  // Its name in the user's language, else its plain name.
  std::string name;
  std::string startupWmClass;
};

// The applications installed for the desktop, read from the .desktop files of the
// applications folders. A folder that changed is read again at the next look. Not safe for
// concurrent use; its owner serialises the calls.
class DesktopEntries {
 public:
  // Folders in order of precedence: an id found in an earlier folder hides later ones.
  explicit DesktopEntries(std::vector<std::filesystem::path> folders = defaultFolders(),
                          std::string locale = localeOfEnvironment());

  // $XDG_DATA_HOME (or ~/.local/share), then $XDG_DATA_DIRS (or /usr/local/share:/usr/share),
  // each with "applications".
  static std::vector<std::filesystem::path> defaultFolders();
  // The messages locale from LC_ALL, LC_MESSAGES or LANG; empty for "C" and "POSIX".
  static std::string localeOfEnvironment();

  std::optional<DesktopEntry> byId(std::string_view id);
  // The entry whose StartupWMClass is the window's class, else its instance name; letter
  // case is ignored.
  std::optional<DesktopEntry> byWindowClass(std::string_view className,
                                            std::string_view instanceName);

 private:
  void refreshIfChanged();
  void load();

  std::vector<std::filesystem::path> folders_;
  std::vector<std::string> localeKeys_;
  std::vector<std::filesystem::file_time_type> stamps_;
  bool loaded_ = false;
  std::vector<DesktopEntry> entries_;
};

}  // namespace brindlecove
