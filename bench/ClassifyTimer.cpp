// Per-picture cost of VisionImageClassifier::classify on a 12-megapixel JPEG, side by side
// with the bare OpenCV forward pass on the same input:
//   decode     the JPEG decoded to a thumbnail (the same decoder for both)
//   classify   the classifier: decode, thumbnail, text check, forward, verdict
//   bare       decode, then blobFromImage and Net::forward on the same ONNX model
// The three alternate within one run; medians are printed. Peak memory comes from one
// child process per variant.
//
//   classify_timer [ROUNDS] [INPUT_SIZE]   (defaults 30 and 224)
//
// The libvips decoder is not part of this build: pictures are decoded with OpenCV's JPEG
// reader at 1/8 scale (its shrink-on-load) and then fitted to the thumbnail size.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/core/utils/logger.hpp>
#include <opencv2/dnn.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "agent/host/VisionImageClassifier.h"
#include "platform/linux/OpenCvModelRuntime.h"
#include "support/ModelReleases.h"
#include "support/OnnxModels.h"
#include "support/TempDir.h"

namespace {

namespace fs = std::filesystem;
using namespace brindlecove;
using Clock = std::chrono::steady_clock;

// Decodes JPEG files with OpenCV at the largest 1/2^k scale still above the thumbnail,
// then fits the result within maxSide x maxSide.
class OpenCvJpegDecoder final : public ImageDecoder {
 public:
  std::optional<DecodedImage> thumbnail(std::span<const uint8_t> bytes,
                                        int maxSide) const override {
    const cv::Mat buffer(1, static_cast<int>(bytes.size()), CV_8U,
                         const_cast<uint8_t*>(bytes.data()));
    return fit(cv::imdecode(buffer, cv::IMREAD_REDUCED_COLOR_8), maxSide);
  }

  static std::optional<DecodedImage> fit(const cv::Mat& bgr, int maxSide) {
    if (bgr.empty()) {
      return std::nullopt;
    }
    const double scale = std::min(1.0, double(maxSide) / std::max(bgr.cols, bgr.rows));
    cv::Mat small, rgb;
    cv::resize(bgr, small, cv::Size(), scale, scale, cv::INTER_AREA);
    cv::cvtColor(small, rgb, cv::COLOR_BGR2RGB);
    DecodedImage image{rgb.cols, rgb.rows, {}};
    image.rgb.assign(rgb.data, rgb.data + rgb.total() * 3);
    return image;
  }
};

class NoVideo final : public VideoFrames {
 public:
  VideoRead<double> duration(int) const override { return std::unexpected(VideoMiss::missing); }
  VideoRead<DecodedImage> frame(int, double, int) const override {
    return std::unexpected(VideoMiss::missing);
  }
};

void writeTwelveMegapixelJpeg(const fs::path& path) {
  cv::Mat picture(3000, 4000, CV_8UC3);
  cv::randu(picture, cv::Scalar(0, 0, 0), cv::Scalar(255, 255, 255));
  cv::GaussianBlur(picture, picture, cv::Size(0, 0), 3);  // photo-like, not pure noise
  cv::rectangle(picture, cv::Rect(500, 500, 2000, 1500), cv::Scalar(20, 20, 220), cv::FILLED);
  cv::imwrite(path.string(), picture, {cv::IMWRITE_JPEG_QUALITY, 90});
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

double millisecondsOf(const std::function<void()>& body) {
  const auto start = Clock::now();
  body();
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Peak resident memory, in MiB, of a child process that runs `body` `rounds` times.
double peakMiB(const std::function<void()>& body, int rounds) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    for (int i = 0; i < rounds; ++i) {
      body();
    }
    ::_exit(0);
  }
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  return usage.ru_maxrss / 1024.0;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 30;
  const int inputSize = argc > 2 ? std::atoi(argv[2]) : 224;
  ::setenv("BRINDLECOVE_SOURCE_DIR", BRINDLECOVE_SOURCE_DIR, 0);
  cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_ERROR);

  testing::TempDir temp;
  const fs::path picture = temp / "twelve-megapixels.jpg";
  const fs::path model = temp / "colour.onnx";
  writeTwelveMegapixelJpeg(picture);
  if (!testing::makeOnnxModel(model, {"--input-size", std::to_string(inputSize)})) {
    std::fprintf(stderr, "could not generate the model (python3-onnx missing?)\n");
    return 1;
  }
  const OpenCvModelRuntime runtime;
  const ModelReleaseStore store(temp / "image-model", ModelReleaseStore::systemClock(),
                                ::geteuid());
  testing::ReleaseCard card;
  card.inputSize = inputSize;
  if (auto id = testing::commitRelease(store, model, card, &runtime); !id) {
    std::fprintf(stderr, "could not install the model: %s\n", id.error().c_str());
    return 1;
  }
  const OpenCvJpegDecoder decoder;
  const NoVideo video;
  const VisionImageClassifier classifier = VisionImageClassifier::load(
      store.root(), {decoder, video, runtime, nullptr, {}, ::geteuid()});
  if (!classifier.card()) {
    std::fprintf(stderr, "%s\n", classifier.unavailableReason().value_or("").c_str());
    return 1;
  }
  cv::dnn::Net net = cv::dnn::readNetFromONNX(model.string());

  // The file is read into memory once, as the scan pass reads it before hashing.
  const std::string file = testing::readFile(picture);
  const std::vector<uint8_t> bytes(file.begin(), file.end());
  const auto decode = [&] { (void)decoder.thumbnail(bytes, inputSize); };
  const auto classify = [&] { (void)classifier.classify(bytes); };
  const auto bare = [&] {
    const auto image = decoder.thumbnail(bytes, inputSize);
    const cv::Mat rgb(image->height, image->width, CV_8UC3,
                      const_cast<uint8_t*>(image->rgb.data()));
    net.setInput(cv::dnn::blobFromImage(rgb, 1.0 / 255.0, cv::Size(inputSize, inputSize)));
    (void)net.forward();
  };

  classify();  // warm both up: first runs allocate the network's buffers
  bare();
  std::vector<double> decodeTimes, classifyTimes, bareTimes;
  for (int i = 0; i < rounds; ++i) {
    decodeTimes.push_back(millisecondsOf(decode));
    classifyTimes.push_back(millisecondsOf(classify));
    bareTimes.push_back(millisecondsOf(bare));
  }
  const double d = median(decodeTimes), c = median(classifyTimes), b = median(bareTimes);
  std::printf("12-megapixel JPEG (%lld bytes), input %dx%d, %d rounds alternated, medians:\n",
              static_cast<long long>(fs::file_size(picture)), inputSize, inputSize, rounds);
  std::printf("  decode to thumbnail      %8.3f ms\n", d);
  std::printf("  classify (ours)          %8.3f ms\n", c);
  std::printf("  bare OpenCV forward      %8.3f ms\n", b);
  std::printf("  beyond decoding: ours %.3f ms, bare %.3f ms, ratio %.2fx\n", c - d, b - d,
              (b - d) > 0 ? (c - d) / (b - d) : 0.0);
  std::printf("peak memory (own process each, %d pictures): classify %.1f MiB, bare %.1f MiB\n",
              rounds, peakMiB(classify, rounds), peakMiB(bare, rounds));
  return 0;
}
