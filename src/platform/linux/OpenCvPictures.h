#pragma once

#include <opencv2/core.hpp>

#include "platform/DecodedImage.h"

namespace brindlecove {

// An OpenCV picture (BGR) as RGB, its longer side brought down to at most `maxSide`.
DecodedImage fittedRgb(cv::Mat bgr, int maxSide);

}  // namespace brindlecove
