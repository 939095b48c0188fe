/*
 * Turns an ONNX file into a prepared folder and later loads a classifier from that folder.
 * Compiling takes the labels from the model's metadata, tries the network on a blank input, and
 * writes a copy of the model beside a small JSON holding its SHA-256 and input size. Loading
 * accepts the folder only when both the JSON and the copy agree with the digest the caller gives.
 * The loaded model then scales each picture, runs it and pairs the scores with the labels by
 * position.
 */
#include "platform/linux/OpenCvModelRuntime.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <climits>
#include <cstdint>
#include <mutex>
#include <optional>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/wire_format_lite.h>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <opencv2/core/utils/logger.hpp>
#include <opencv2/dnn.hpp>

#include "core/base/AtomicFile.h"
#include "core/base/FileRead.h"
#include "core/base/JsonRead.h"
#include "core/base/Sha256.h"

namespace brindlecove {
namespace {

namespace fs = std::filesystem;
using google::protobuf::internal::WireFormatLite;
using google::protobuf::io::CodedInputStream;

// The largest model file the agent downloads, and so the largest it prepares.
constexpr std::size_t kMostModelBytes = 536'870'912;
constexpr std::size_t kMostPreparedBytes = 1 << 20;

// Fields of ONNX's ModelProto and of its StringStringEntryProto.
constexpr int kGraphField = 7;
constexpr int kMetadataField = 14;
constexpr int kEntryKeyField = 1;
constexpr int kEntryValueField = 2;
constexpr char kLabelsKey[] = "class_labels";

const std::string kNotOnnx = "the file is not an ONNX model";
const std::string kNoLabels = "the model does not name its class labels";
const std::string kBadLabels = "the model's class labels are not a list of names";
const std::string kUnreadable = "the model file could not be read";
const std::string kNotWritten = "the prepared model could not be written";
const std::string kIncomplete = "its prepared folder is incomplete";
const std::string kNotFromArtifact = "it was not prepared from this release's model file";

// What one walk over the model finds; the labels are still raw JSON text here, parsed later by
// classLabels.
struct OnnxFacts {
  bool hasGraph = false;
  std::optional<std::string> labels;  // the "class_labels" metadata value
};

// The field number alone is not enough: with another wire type, what follows the tag is not a
// length, so such a field is skipped like an unknown one.
bool isLengthDelimited(uint32_t tag) {
  return WireFormatLite::GetTagWireType(tag) == WireFormatLite::WIRETYPE_LENGTH_DELIMITED;
}

// One metadata entry (key and value); none when it does not parse.
std::optional<std::pair<std::string, std::string>> readEntry(CodedInputStream& input) {
  std::pair<std::string, std::string> entry;
  for (;;) {
    const uint32_t tag = input.ReadTag();
    if (tag == 0) {
      // ReadTag gives 0 at the limit but also for a bad tag; bytes left before the limit mark the
      // second case.
      return input.BytesUntilLimit() == 0 ? std::optional(entry) : std::nullopt;
    }
    const int field = WireFormatLite::GetTagFieldNumber(tag);
    // Other fields get no target and are skipped, so an entry with extra fields still parses.
    std::string* target = field == kEntryKeyField     ? &entry.first
                          : field == kEntryValueField ? &entry.second
                                                      : nullptr;
    uint32_t length = 0;
    if (target != nullptr && isLengthDelimited(tag)) {
      if (!input.ReadVarint32(&length) || !input.ReadString(target, static_cast<int>(length))) {
        return std::nullopt;
      }
    } else if (!WireFormatLite::SkipField(&input, tag)) {
      return std::nullopt;
    }
  }
}

// Walks the top level of a ModelProto: whether it has a graph and the class labels in its
// metadata. OpenCV does not read metadata, so protobuf's own reader does it here.
std::optional<OnnxFacts> readOnnxFacts(const std::string& bytes) {
  // The stream counts in int, so a larger size would not survive the cast below.
  if (bytes.size() > static_cast<std::size_t>(INT_MAX)) {
    return std::nullopt;
  }
  CodedInputStream input(reinterpret_cast<const uint8_t*>(bytes.data()),
                         static_cast<int>(bytes.size()));
  OnnxFacts facts;
  for (;;) {
    const uint32_t tag = input.ReadTag();
    if (tag == 0) {
      // A tag of 0 in the middle of the bytes is an error; only the true end completes the walk.
      return input.ExpectAtEnd() ? std::optional(facts) : std::nullopt;
    }
    const int field = WireFormatLite::GetTagFieldNumber(tag);
    if (field == kMetadataField && isLengthDelimited(tag)) {
      uint32_t length = 0;
      if (!input.ReadVarint32(&length)) {
        return std::nullopt;
      }
      // The limit makes the end of this entry look like the end of input to readEntry. It must be
      // popped before the next ReadTag, which would otherwise give 0 and end the walk early.
      const auto limit = input.PushLimit(static_cast<int>(length));
      const auto entry = readEntry(input);
      if (!entry || !input.ConsumedEntireMessage()) {
        return std::nullopt;
      }
      input.PopLimit(limit);
      if (entry->first == kLabelsKey) {
        facts.labels = entry->second;
      }
      continue;
    }
    // The graph is noted and skipped without a look inside; whether it is usable is for readNet to
    // find out.
    facts.hasGraph = facts.hasGraph || (field == kGraphField && isLengthDelimited(tag));
    if (!WireFormatLite::SkipField(&input, tag)) {
      return std::nullopt;
    }
  }
}

// The labels keep the order of the JSON array, which matters because score i is later given to
// label i. A list such as ["cat","dog"] gives two labels, while [] and ["cat",3] are refused
// whole.
std::expected<std::vector<std::string>, std::string> classLabels(const std::string& bytes) {
  const std::optional<OnnxFacts> facts = readOnnxFacts(bytes);
  if (!facts || !facts->hasGraph) {
    return std::unexpected(kNotOnnx);
  }
  if (!facts->labels) {
    return std::unexpected(kNoLabels);
  }
  const auto list = json_read::parse(*facts->labels);
  if (!list || !list->is_array() || list->empty()) {
    return std::unexpected(kBadLabels);
  }
  std::vector<std::string> labels;
  for (const nlohmann::json& item : *list) {
    if (!item.is_string()) {
      return std::unexpected(kBadLabels);
    }
    labels.push_back(item.get<std::string>());
  }
  return labels;
}

// OpenCV reports a model it cannot import by throwing, so the exception is turned into an error
// value here. The backend and target keep the work on the CPU in OpenCV's own code.
std::expected<cv::dnn::Net, std::string> readNet(const std::string& bytes) {
  try {
    cv::dnn::Net net = cv::dnn::readNetFromONNX(bytes.data(), bytes.size());
    if (net.empty()) {
      return std::unexpected(kNotOnnx);
    }
    net.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
    net.setPreferableTarget(cv::dnn::DNN_TARGET_CPU);
    return net;
  } catch (const cv::Exception&) {
    return std::unexpected(kNotOnnx);
  }
}

// Runs the network on one picture blob; its scores, which must be one per label.
std::expected<std::vector<float>, std::string> forward(cv::dnn::Net& net,
                                                       const cv::Mat& blob,
                                                       std::size_t labelCount) {
  // Setting the input and running both change the network, so a caller that shares it between
  // threads must hold a lock around this call.
  cv::Mat scores;
  try {
    net.setInput(blob);
    scores = net.forward();
  } catch (const cv::Exception& error) {
    return std::unexpected("the model could not be run: " + std::string(error.err));
  }
  // total() counts elements whatever the shape, so an output of 1 by 5 fits five labels. The depth
  // must be known before the values are read as floats.
  if (scores.total() != labelCount || scores.depth() != CV_32F) {
    return std::unexpected("the model gives " + std::to_string(scores.total()) + " scores for " +
                           std::to_string(labelCount) + " class labels");
  }
  // The scores are copied out, so the result stays valid after the lock is released and the next
  // picture runs.
  const auto* values = scores.ptr<float>();
  return std::vector<float>(values, values + scores.total());
}

// Can be shared between threads: the labels and input size stay as constructed, and the network,
// which a run changes, is used only under the lock.
class OpenCvLoadedModel final : public LoadedModel {
 public:
  OpenCvLoadedModel(cv::dnn::Net net, std::vector<std::string> labels, int inputSize)
      : net_(std::move(net)), labels_(std::move(labels)), inputSize_(inputSize) {}

  std::expected<std::vector<ModelObservation>, std::string> classify(
      const DecodedImage& image) const override {
    // Three bytes a pixel without row padding, so 4 by 2 needs 24 bytes. The matrix below wraps
    // this buffer without copying it, and a shorter one would be read past its end.
    if (image.width <= 0 || image.height <= 0 ||
        image.rgb.size() != static_cast<std::size_t>(image.width) * image.height * 3) {
      return std::unexpected(std::string("the picture is empty"));
    }
    cv::Mat blob;
    // The const_cast is there because cv::Mat takes a plain pointer; the picture is only read.
    // Scaling by 1/255 maps 0 to 0.0, 51 to 0.2 and 255 to 1.0.
    try {
      const cv::Mat rgb(image.height, image.width, CV_8UC3, const_cast<uint8_t*>(image.rgb.data()));
      // Stretched to fill the input; the pixels are RGB already, so no channel swap.
      blob = cv::dnn::blobFromImage(rgb, 1.0 / 255.0, cv::Size(inputSize_, inputSize_),
                                    cv::Scalar(), false, false, CV_32F);
    } catch (const cv::Exception& error) {
      return std::unexpected("the picture could not be prepared: " + std::string(error.err));
    }
    // Declared outside the block so that the lock covers the run alone, not the scaling before it
    // or the pairing after it.
    std::expected<std::vector<float>, std::string> scores;
    {
      std::lock_guard guard(lock_);  // a network runs one picture at a time
      scores = forward(net_, blob, labels_.size());
    }
    if (!scores) {
      return std::unexpected(scores.error());
    }
    std::vector<ModelObservation> observations;
    observations.reserve(labels_.size());
    // forward has checked that there is one score per label, so the index fits both lists.
    for (std::size_t i = 0; i < labels_.size(); ++i) {
      observations.push_back({labels_[i], (*scores)[i]});
    }
    return observations;
  }

 private:
  mutable std::mutex lock_;
  mutable cv::dnn::Net net_;
  std::vector<std::string> labels_;
  int inputSize_;
};

// Writes the prepared folder under a temporary name beside `compiled`, then renames it,
// so that a reader sees no folder or a complete one.
std::expected<void, std::string> writePrepared(const fs::path& compiled,
                                               const std::string& model,
                                               const std::string& prepared) {
  // mkdtemp replaces the six X's and makes the folder for its owner alone; the parent must already
  // exist. Sharing a parent with `compiled` keeps the rename within one directory.
  std::string pattern =
      (compiled.parent_path() / ("." + compiled.filename().string() + ".tmp-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    return std::unexpected(kNotWritten);
  }
  const fs::path temporary = pattern;
  // The order counts: both files and the wider mode are in place before the rename makes the
  // folder visible. A rename onto a folder that already has entries fails, which leaves that
  // folder as it was and removes the temporary one.
  const bool written =
      writeFileAtomically(temporary / OpenCvModelRuntime::kModelName, model).has_value() &&
      writeFileAtomically(temporary / OpenCvModelRuntime::kPreparedName, prepared).has_value() &&
      ::chmod(temporary.c_str(), 0755) == 0 && ::rename(temporary.c_str(), compiled.c_str()) == 0;
  if (!written) {
    std::error_code ignored;
    fs::remove_all(temporary, ignored);
    return std::unexpected(kNotWritten);
  }
  return {};
}

}  // namespace

// The log level belongs to OpenCV as a whole, so this affects its other users in the process too.
OpenCvModelRuntime::OpenCvModelRuntime() {
  cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_ERROR);
}

std::expected<void, std::string> OpenCvModelRuntime::compile(const fs::path& artifact,
                                                             const fs::path& compiled,
                                                             int inputSize) const {
  // The file is read once, and the labels, network, digest and copy all come from these bytes, so
  // a file replaced meanwhile cannot mix two models. Nothing is written until the checks have
  // passed.
  const auto bytes = readRegularFile(artifact, kMostModelBytes);
  if (!bytes) {
    return std::unexpected(kUnreadable);
  }
  const auto labels = classLabels(*bytes);
  if (!labels) {
    return std::unexpected(labels.error());
  }
  auto net = readNet(*bytes);
  if (!net) {
    return std::unexpected(net.error());
  }
  // A dry run at the card's input size: the network must take it and give one score per
  // label, or every picture would fail later.
  const int shape[] = {1, 3, inputSize, inputSize};
  // One picture, three channels, height and width, in floats: the same shape and type that
  // classify feeds in.
  const cv::Mat blank(4, shape, CV_32F, cv::Scalar(0));
  const auto scores = forward(*net, blank, labels->size());
  if (!scores) {
    return std::unexpected(scores.error());
  }
  const nlohmann::json prepared = {{"artifact_sha256", Sha256::hexOf(*bytes)},
                                   {"input_size", inputSize}};
  return writePrepared(compiled, *bytes, prepared.dump());
}

std::expected<std::shared_ptr<const LoadedModel>, std::string> OpenCvModelRuntime::load(
    const fs::path& compiled,
    const std::string& artifactSha256) const {
  // Stays empty when the JSON is absent, too large or malformed, and each of these ends as an
  // incomplete folder below.
  std::optional<nlohmann::json> prepared;
  if (const auto text = readRegularFile(compiled / kPreparedName, kMostPreparedBytes)) {
    if (auto parsed = json_read::parse(*text)) {
      prepared = std::move(*parsed);
    }
  }
  const auto madeFrom =
      prepared ? json_read::text(json_read::member(*prepared, "artifact_sha256")) : std::nullopt;
  const auto inputSize =
      prepared ? json_read::integer(json_read::member(*prepared, "input_size")) : std::nullopt;
  // The range is checked before the value is narrowed to int and sizes the input: at 4096 one blob
  // is 3 * 4096 * 4096 floats, about 201 MB.
  if (!madeFrom || !inputSize || *inputSize < 1 || *inputSize > 4096) {
    return std::unexpected(kIncomplete);
  }
  // Tested before the large model file is read. The digests are compared as text, so the caller's
  // must be written just as hexOf writes them.
  if (*madeFrom != artifactSha256) {
    return std::unexpected(kNotFromArtifact);
  }
  // The copy is checked too: the bytes handed to OpenCV are the ones the digest covers.
  const auto bytes = readRegularFile(compiled / kModelName, kMostModelBytes);
  if (!bytes) {
    return std::unexpected(kIncomplete);
  }
  if (Sha256::hexOf(*bytes) != artifactSha256) {
    return std::unexpected(kNotFromArtifact);
  }
  // The labels are taken from the checked copy again rather than from the JSON, so the digest
  // covers them as well.
  auto labels = classLabels(*bytes);
  if (!labels) {
    return std::unexpected(labels.error());
  }
  auto net = readNet(*bytes);
  if (!net) {
    return std::unexpected(net.error());
  }
  return std::make_shared<const OpenCvLoadedModel>(std::move(*net), std::move(*labels),
                                                   static_cast<int>(*inputSize));
}

}  // namespace brindlecove
