/*
 * Shrinks a BGR picture when its longer side exceeds the limit, then repacks it as RGB bytes.
 */
#include "platform/linux/OpenCvPictures.h"

#include <algorithm>
#include <cmath>

#include <opencv2/imgproc.hpp>

namespace brindlecove {

DecodedImage fittedRgb(cv::Mat bgr, int maxSide) {
  const int longer = std::max(bgr.cols, bgr.rows);
  if (longer > maxSide) {
    const double scale = static_cast<double>(maxSide) / longer;
    // A 4000x1 picture at maxSide 100 would round to height 0, so each side stays at least 1.
    cv::resize(bgr, bgr,
               cv::Size(std::max(1, static_cast<int>(std::lround(bgr.cols * scale))),
                        std::max(1, static_cast<int>(std::lround(bgr.rows * scale)))),
               0, 0, cv::INTER_AREA);
  }
  cv::Mat rgb;
  cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
  DecodedImage decoded{rgb.cols, rgb.rows, {}};
  // The fresh matrix has no row padding, so one flat copy suffices.
  decoded.rgb.assign(rgb.data, rgb.data + rgb.total() * rgb.elemSize());
  return decoded;
}

}  // namespace brindlecove
