#pragma once

#include <expected>

namespace brindlecove {

// Why a video gave nothing. `missing`: it was read and has nothing there (no video track, a
// container or codec that is not read, no frame at that moment). `failed`: its decode could
// not finish (it ran out of memory, its worker died or was killed), so what it holds is not
// known.
enum class VideoMiss { missing, failed };

// What was asked of a video, or why it is not there.
template <typename T>
using VideoRead = std::expected<T, VideoMiss>;

}  // namespace brindlecove
