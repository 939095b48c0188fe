#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace brindlecove {

// Root's code must come from a file only root can change: the file and each folder above it
// owned by root and not writable by group or others (a folder above may be sticky). Gives the
// file's real path, the one checked, so that what is loaded or run is what was checked: nobody
// but root can change what that path names. `what` names the file in the sentence of a refusal
// ("the picture module").
std::expected<std::filesystem::path, std::string> rootOnlyCode(const std::filesystem::path& file,
                                                               std::string_view what);

}  // namespace brindlecove
