// The reference for picture checks through the browser host: in one process, a JPEG's bytes
// made into a thumbnail by libvips (shrink-on-load, fitted within SIZE x SIZE, as RGB pixels)
// and a bare OpenCV DNN forward pass of the same ONNX model on it (stretched to SIZE x SIZE,
// scaled to 0..1). libvips runs with the browser host's settings (one worker thread, no
// operation cache), so that both sides decode alike. Start-up and the model's loading are not
// timed.
//
//   picture_check_reference check MODEL.onnx SIZE PICTURE.jpg COUNT   prints checks per second
//   picture_check_reference jpeg OUT.jpg WIDTH HEIGHT                 writes a test picture
#include <vips/vips.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/core/utils/logger.hpp>
#include <opencv2/dnn.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: picture_check_reference check MODEL SIZE PICTURE COUNT |"
               " jpeg OUT WIDTH HEIGHT\n");
  return 2;
}

// A photograph-like picture: smooth colour fields with fine grain, so that it compresses as
// a camera's picture does rather than as a flat colour.
int writeJpeg(const char* path, int width, int height) {
  cv::Mat small(height / 16, width / 16, CV_8UC3);
  cv::randu(small, cv::Scalar::all(0), cv::Scalar::all(255));
  cv::Mat picture;
  cv::resize(small, picture, cv::Size(width, height), 0, 0, cv::INTER_CUBIC);
  cv::Mat grain(height, width, CV_8UC3);
  cv::randn(grain, cv::Scalar::all(0), cv::Scalar::all(6));
  picture += grain;
  return cv::imwrite(path, picture, {cv::IMWRITE_JPEG_QUALITY, 88}) ? 0 : 1;
}

int check(const char* modelPath, int size, const char* picturePath, int count) {
  std::ifstream in(picturePath, std::ios::binary);
  const std::vector<char> bytes((std::istreambuf_iterator<char>(in)),
                                std::istreambuf_iterator<char>());
  if (bytes.empty() || size < 1 || count < 1) {
    return usage();
  }
  cv::dnn::Net net = cv::dnn::readNetFromONNX(modelPath);
  net.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
  net.setPreferableTarget(cv::dnn::DNN_TARGET_CPU);
  float checksum = 0;
  std::chrono::steady_clock::duration forwarding{};
  cv::Mat blob;  // kept from one picture to the next
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < count; ++i) {
    VipsImage* thumbnail = nullptr;
    if (vips_thumbnail_buffer(const_cast<char*>(bytes.data()), bytes.size(), &thumbnail, size,
                              "height", size, "size", VIPS_SIZE_DOWN, nullptr) != 0) {
      std::fprintf(stderr, "libvips: %s\n", vips_error_buffer());
      return 1;
    }
    std::size_t length = 0;
    void* pixels = vips_image_write_to_memory(thumbnail, &length);
    const cv::Mat rgb(vips_image_get_height(thumbnail), vips_image_get_width(thumbnail), CV_8UC3,
                      pixels);
    const auto forwardStart = std::chrono::steady_clock::now();
    cv::dnn::blobFromImage(rgb, blob, 1.0 / 255.0, cv::Size(size, size), cv::Scalar(), false, false,
                           CV_32F);
    net.setInput(blob);
    const cv::Mat scores = net.forward();
    checksum += scores.ptr<float>()[0];
    forwarding += std::chrono::steady_clock::now() - forwardStart;
    g_free(pixels);
    g_object_unref(thumbnail);
  }
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  std::printf("%.3f checks/s (%d checks, %.3f ms each in blob and forward, first score sum %.3f)\n",
              count / elapsed.count(), count,
              std::chrono::duration<double, std::milli>(forwarding).count() / count, checksum);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (VIPS_INIT(argv[0]) != 0) {
    return 1;
  }
  vips_cache_set_max(0);
  vips_concurrency_set(1);
  cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_ERROR);
  if (argc == 5 && std::string_view(argv[1]) == "jpeg") {
    return writeJpeg(argv[2], std::atoi(argv[3]), std::atoi(argv[4]));
  }
  if (argc == 6 && std::string_view(argv[1]) == "check") {
    return check(argv[2], std::atoi(argv[3]), argv[4], std::atoi(argv[5]));
  }
  return usage();
}
