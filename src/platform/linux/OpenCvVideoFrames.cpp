#include "platform/linux/OpenCvVideoFrames.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <string>

#include <opencv2/core.hpp>
#include <opencv2/core/utils/logger.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "platform/linux/OpenCvPictures.h"

namespace brindlecove {
namespace {

// How far the frame taken may lie from the moment asked for.
constexpr double kToleranceSeconds = 0.5;

void quietOpenCv() {
  // Damaged videos are common on a disk and are refused, not reported.
  static const bool quiet = [] {
    cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_ERROR);
    return true;
  }();
  (void)quiet;
}

// The video open on `descriptor` with its rotation left to us, or none. Only a regular file
// is read: the open file keeps its type, so reopening it through /proc never waits.
std::optional<cv::VideoCapture> openVideo(int descriptor) {
  struct stat info {};
  if (::fstat(descriptor, &info) != 0 || !S_ISREG(info.st_mode)) {
    return std::nullopt;
  }
  quietOpenCv();
  cv::VideoCapture capture("/proc/self/fd/" + std::to_string(descriptor), cv::CAP_FFMPEG);
  if (!capture.isOpened()) {
    return std::nullopt;
  }
  // OpenCV 4.6 turns ±90° the wrong way when it rotates by itself.
  capture.set(cv::CAP_PROP_ORIENTATION_AUTO, 0);
  return capture;
}

std::optional<double> durationOf(cv::VideoCapture& capture) {
  const double frames = capture.get(cv::CAP_PROP_FRAME_COUNT);
  const double fps = capture.get(cv::CAP_PROP_FPS);
  if (!std::isfinite(frames) || !std::isfinite(fps) || frames <= 0 || fps <= 0) {
    return std::nullopt;
  }
  const double seconds = frames / fps;
  if (!std::isfinite(seconds) || seconds <= 0) {
    return std::nullopt;
  }
  return seconds;
}

// Turns `image` clockwise by the rotation the video asks for.
void rotateUpright(cv::Mat& image, double orientationMeta) {
  if (!std::isfinite(orientationMeta)) {
    return;
  }
  const int clockwise = ((360 - static_cast<int>(std::lround(orientationMeta)) % 360) + 360) % 360;
  switch (clockwise) {
    case 90:
      cv::rotate(image, image, cv::ROTATE_90_CLOCKWISE);
      break;
    case 180:
      cv::rotate(image, image, cv::ROTATE_180);
      break;
    case 270:
      cv::rotate(image, image, cv::ROTATE_90_COUNTERCLOCKWISE);
      break;
    default:
      break;
  }
}

}  // namespace

OpenCvVideoFrames::OpenCvVideoFrames() = default;

std::optional<double> OpenCvVideoFrames::duration(int descriptor) const {
  try {
    auto capture = openVideo(descriptor);
    return capture ? durationOf(*capture) : std::nullopt;
  } catch (const cv::Exception&) {
    return std::nullopt;
  }
}

std::optional<DecodedImage> OpenCvVideoFrames::frame(int descriptor,
                                                     double seconds,
                                                     int maxSide) const {
  if (maxSide <= 0 || !std::isfinite(seconds) || seconds < 0) {
    return std::nullopt;
  }
  try {
    auto capture = openVideo(descriptor);
    if (!capture || !durationOf(*capture)) {
      return std::nullopt;
    }
    capture->set(cv::CAP_PROP_POS_MSEC, seconds * 1000);
    cv::Mat bgr;
    if (!capture->read(bgr) || bgr.empty() || bgr.type() != CV_8UC3) {
      return std::nullopt;
    }
    // A damaged file claims frames it does not hold; the seek then lands elsewhere.
    const double landed = capture->get(cv::CAP_PROP_POS_MSEC) / 1000;
    if (!std::isfinite(landed) || std::abs(landed - seconds) > kToleranceSeconds) {
      return std::nullopt;
    }
    rotateUpright(bgr, capture->get(cv::CAP_PROP_ORIENTATION_META));
    return fittedRgb(std::move(bgr), maxSide);
  } catch (const cv::Exception&) {
    return std::nullopt;
  }
}

}  // namespace brindlecove
