#include "platform/linux/FfmpegVideoFrames.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <string_view>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/display.h>
#include <libavutil/mem.h>
#include <libswscale/swscale.h>
}

#include "core/pictures/NearestFrame.h"

namespace brindlecove {

const int64_t FfmpegVideoFrames::defaultMaxPixels = BRINDLECOVE_PICTURE_PIXEL_CAP;

namespace {

constexpr int kReadBufferBytes = 64 * 1024;

constexpr std::unexpected kFailed(VideoMiss::failed);
constexpr std::unexpected kMissing(VideoMiss::missing);

// What FFmpeg's error code says of the video: an allocation that failed (the decode ran out of
// memory) leaves it unread, anything else means it holds nothing that can be read.
VideoMiss missFor(int code) {
  return code == AVERROR(ENOMEM) ? VideoMiss::failed : VideoMiss::missing;
}

// The demuxers of the scanner's video extensions: mp4, mov and m4v; mkv and webm; avi.
constexpr char kAllowedDemuxers[] = "mov,matroska,avi";

// Box types that open a file of the MP4/QuickTime family (older QuickTime files start with
// something other than "ftyp").
constexpr std::array<std::string_view, 12> kMovFirstBoxes = {
    "ftyp", "moov", "mdat", "wide", "free", "skip", "pnot", "uuid", "junk", "moof", "styp", "sidx"};

// The one demuxer allowed to read the file, from its first bytes; none for anything else,
// playlists and scripts included, so no other demuxer ever sees the bytes.
const AVInputFormat* demuxerFor(int descriptor) {
  std::array<char, 12> head{};
  if (::pread(descriptor, head.data(), head.size(), 0) != static_cast<ssize_t>(head.size())) {
    return nullptr;
  }
  const std::string_view bytes(head.data(), head.size());
  const char* name = nullptr;
  if (bytes.substr(0, 4) == "\x1A\x45\xDF\xA3") {
    name = "matroska";
  } else if (bytes.substr(0, 4) == "RIFF" && bytes.substr(8, 4) == "AVI ") {
    name = "avi";
  } else if (std::ranges::find(kMovFirstBoxes, bytes.substr(4, 4)) != kMovFirstBoxes.end()) {
    name = "mov";
  }
  return name ? av_find_input_format(name) : nullptr;
}

// FFmpeg's reads and seeks, on the descriptor at a position of our own.
struct DescriptorInput {
  int descriptor = -1;
  int64_t position = 0;
};

int readInput(void* opaque, uint8_t* buffer, int size) {
  auto* input = static_cast<DescriptorInput*>(opaque);
  ssize_t got;
  do {
    got = ::pread(input->descriptor, buffer, static_cast<size_t>(size), input->position);
  } while (got < 0 && errno == EINTR);
  if (got < 0) {
    return AVERROR(errno);
  }
  if (got == 0) {
    return AVERROR_EOF;
  }
  input->position += got;
  return static_cast<int>(got);
}

int64_t seekInput(void* opaque, int64_t offset, int whence) {
  auto* input = static_cast<DescriptorInput*>(opaque);
  struct stat info {};
  if (::fstat(input->descriptor, &info) != 0) {
    return AVERROR(errno);
  }
  int64_t target;
  switch (whence & ~AVSEEK_FORCE) {
    case AVSEEK_SIZE:
      return info.st_size;
    case SEEK_SET:
      target = offset;
      break;
    case SEEK_CUR:
      target = input->position + offset;
      break;
    case SEEK_END:
      target = info.st_size + offset;
      break;
    default:
      return AVERROR(EINVAL);
  }
  if (target < 0) {
    return AVERROR(EINVAL);
  }
  input->position = target;
  return target;
}

// What a demuxer would open beside the file (a reference, a segment) is never opened.
int refuseOpen(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) {
  return AVERROR(EPERM);
}

struct InputCloser {
  void operator()(AVIOContext* io) const {
    av_freep(&io->buffer);
    avio_context_free(&io);
  }
};
struct FormatCloser {
  void operator()(AVFormatContext* format) const { avformat_close_input(&format); }
};
struct CodecCloser {
  void operator()(AVCodecContext* codec) const { avcodec_free_context(&codec); }
};
struct PacketFreer {
  void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
struct FrameFreer {
  void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
struct ScalerFreer {
  void operator()(SwsContext* scaler) const { sws_freeContext(scaler); }
};

// An open video and the stream its frames are taken from. Not movable: FFmpeg holds the
// address of `input`.
struct Video {
  DescriptorInput input;
  std::unique_ptr<AVIOContext, InputCloser> io;
  std::unique_ptr<AVFormatContext, FormatCloser> format;
  AVStream* stream = nullptr;
  const AVCodec* decoder = nullptr;
  double seconds = 0;

  Video() = default;
  Video(const Video&) = delete;
  Video& operator=(const Video&) = delete;
};

// The file's length, as its header gives it (the movie's, the segment's), whatever the
// video stream's own; the stream's only when the container gives none.
std::optional<double> lengthOf(const AVFormatContext& format, const AVStream& stream) {
  double seconds = 0;
  if (format.duration > 0 && format.duration != AV_NOPTS_VALUE) {
    seconds = static_cast<double>(format.duration) / AV_TIME_BASE;
  } else if (stream.duration > 0 && stream.duration != AV_NOPTS_VALUE && stream.time_base.num > 0 &&
             stream.time_base.den > 0) {
    seconds = static_cast<double>(stream.duration) * av_q2d(stream.time_base);
  }
  if (!std::isfinite(seconds) || seconds <= 0) {
    return std::nullopt;
  }
  return seconds;
}

// The video on `descriptor` read by an allowed demuxer, with a stream whose frames the
// header says are within `maxPixels`. Only a regular file is read.
VideoRead<std::unique_ptr<Video>> openVideo(int descriptor, int64_t maxPixels) {
  struct stat info {};
  if (::fstat(descriptor, &info) != 0 || !S_ISREG(info.st_mode)) {
    return kMissing;
  }
  const AVInputFormat* demuxer = demuxerFor(descriptor);
  if (!demuxer) {
    return kMissing;
  }
  auto video = std::make_unique<Video>();
  video->input.descriptor = descriptor;
  auto* buffer = static_cast<unsigned char*>(av_malloc(kReadBufferBytes));
  if (!buffer) {
    return kFailed;
  }
  video->io.reset(avio_alloc_context(buffer, kReadBufferBytes, 0, &video->input, &readInput,
                                     nullptr, &seekInput));
  if (!video->io) {
    av_free(buffer);
    return kFailed;
  }
  AVFormatContext* format = avformat_alloc_context();
  if (!format) {
    return kFailed;
  }
  format->pb = video->io.get();
  format->flags |= AVFMT_FLAG_CUSTOM_IO;
  format->io_open = &refuseOpen;
  // No protocol and no other format, should a demuxer still try.
  format->protocol_whitelist = av_strdup("");
  format->format_whitelist = av_strdup(kAllowedDemuxers);
  if (!format->protocol_whitelist || !format->format_whitelist) {
    avformat_free_context(format);
    return kFailed;
  }
  AVDictionary* options = nullptr;
  // QuickTime references to other files stay unread (already FFmpeg's default).
  if (av_dict_set(&options, "enable_drefs", "0", 0) < 0) {
    avformat_free_context(format);
    return kFailed;
  }
  const int opened = avformat_open_input(&format, nullptr, demuxer, &options);
  av_dict_free(&options);
  if (opened < 0) {
    return std::unexpected(missFor(opened));  // FFmpeg has freed the context
  }
  video->format.reset(format);

  for (unsigned i = 0; i < format->nb_streams; ++i) {
    AVStream* stream = format->streams[i];
    const bool picture = stream->codecpar->codec_type == AVMEDIA_TYPE_VIDEO &&
                         !(stream->disposition & AV_DISPOSITION_ATTACHED_PIC);
    const AVCodec* decoder = picture ? avcodec_find_decoder(stream->codecpar->codec_id) : nullptr;
    if (decoder && !video->stream) {
      video->stream = stream;
      video->decoder = decoder;
    } else {
      stream->discard = AVDISCARD_ALL;
    }
  }
  if (!video->stream) {
    return kMissing;
  }
  const AVCodecParameters& parameters = *video->stream->codecpar;
  if (parameters.width < 0 || parameters.height < 0 ||
      static_cast<int64_t>(parameters.width) * parameters.height > maxPixels) {
    return kMissing;
  }
  const auto seconds = lengthOf(*format, *video->stream);
  if (!seconds) {
    return kMissing;
  }
  video->seconds = *seconds;
  return video;
}

// A decoder for the video's stream that holds one frame at a time and refuses a frame above
// `maxPixels` whatever the container said.
VideoRead<std::unique_ptr<AVCodecContext, CodecCloser>> openDecoder(const Video& video,
                                                                    int64_t maxPixels) {
  std::unique_ptr<AVCodecContext, CodecCloser> codec(avcodec_alloc_context3(video.decoder));
  if (!codec) {
    return kFailed;
  }
  if (const int copied = avcodec_parameters_to_context(codec.get(), video.stream->codecpar);
      copied < 0) {
    return std::unexpected(missFor(copied));
  }
  codec->pkt_timebase = video.stream->time_base;
  codec->max_pixels = maxPixels;
  // Each decoding thread keeps frames of its own in flight, so memory grows with threads;
  // the frames asked for are few and far apart, and one thread keeps a decode's memory to
  // the frame and its references.
  codec->thread_count = 1;
  if (const int opened = avcodec_open2(codec.get(), video.decoder, nullptr); opened < 0) {
    return std::unexpected(missFor(opened));
  }
  return codec;
}

// How a player shows the decoded picture: turned clockwise by `degrees` (0, 90, 180 or 270),
// then mirrored left to right when the display matrix flips it.
struct Orientation {
  int degrees = 0;
  bool mirrored = false;
};

// The stream's display matrix read whole, as FFmpeg's own autorotation reads it: a negative
// determinant means a mirror, taken out before the angle is read (the angle alone reads a
// mirror as a half turn and misses a flip upside down).
Orientation orientationOf(const AVStream& stream) {
  size_t size = 0;
  const uint8_t* matrix = av_stream_get_side_data(&stream, AV_PKT_DATA_DISPLAYMATRIX, &size);
  if (!matrix || size < 9 * sizeof(int32_t)) {
    return {};
  }
  std::array<int32_t, 9> values{};
  std::memcpy(values.data(), matrix, sizeof(values));
  Orientation orientation;
  const int64_t determinant =
      static_cast<int64_t>(values[0]) * values[4] - static_cast<int64_t>(values[1]) * values[3];
  if (determinant < 0) {
    orientation.mirrored = true;
    // What is left once the mirror that follows the turn is undone: a rotation.
    av_display_matrix_flip(values.data(), 1, 0);
  }
  // The matrix gives the counter-clockwise angle.
  const double counterClockwise = av_display_rotation_get(values.data());
  if (std::isfinite(counterClockwise)) {
    const long quarterTurns = std::lround(-counterClockwise / 90);
    orientation.degrees = static_cast<int>(((quarterTurns % 4) + 4) % 4) * 90;
  }
  return orientation;
}

DecodedImage turnedClockwise(const DecodedImage& image, int degrees) {
  if (degrees == 0) {
    return image;
  }
  const int w = image.width;
  const int h = image.height;
  DecodedImage turned{degrees == 180 ? w : h, degrees == 180 ? h : w, {}};
  turned.rgb.resize(image.rgb.size());
  for (int y = 0; y < turned.height; ++y) {
    for (int x = 0; x < turned.width; ++x) {
      int fromX;
      int fromY;
      if (degrees == 90) {
        fromX = y;
        fromY = h - 1 - x;
      } else if (degrees == 180) {
        fromX = w - 1 - x;
        fromY = h - 1 - y;
      } else {
        fromX = w - 1 - y;
        fromY = x;
      }
      const auto from = (static_cast<size_t>(fromY) * w + fromX) * 3;
      const auto to = (static_cast<size_t>(y) * turned.width + x) * 3;
      std::copy_n(image.rgb.begin() + from, 3, turned.rgb.begin() + to);
    }
  }
  return turned;
}

DecodedImage mirroredLeftToRight(DecodedImage image) {
  for (int y = 0; y < image.height; ++y) {
    auto row = image.rgb.begin() + static_cast<ptrdiff_t>(y) * image.width * 3;
    for (int left = 0, right = image.width - 1; left < right; ++left, --right) {
      std::swap_ranges(row + left * 3, row + left * 3 + 3, row + right * 3);
    }
  }
  return image;
}

DecodedImage shown(const DecodedImage& image, Orientation orientation) {
  DecodedImage turned = turnedClockwise(image, orientation.degrees);
  return orientation.mirrored ? mirroredLeftToRight(std::move(turned)) : turned;
}

// The frame as RGB, its longer side brought down to at most `maxSide`, scaled straight from
// the decoded planes so no full-size copy is made.
VideoRead<DecodedImage> fittedRgb(const AVFrame& frame, int maxSide) {
  const int w = frame.width;
  const int h = frame.height;
  if (w <= 0 || h <= 0) {
    return kMissing;
  }
  int fittedW = w;
  int fittedH = h;
  const int longer = std::max(w, h);
  if (longer > maxSide) {
    const double scale = static_cast<double>(maxSide) / longer;
    fittedW = std::max(1, static_cast<int>(std::lround(w * scale)));
    fittedH = std::max(1, static_cast<int>(std::lround(h * scale)));
  }
  const auto format = static_cast<AVPixelFormat>(frame.format);
  std::unique_ptr<SwsContext, ScalerFreer> scaler(
      sws_getContext(w, h, format, fittedW, fittedH, AV_PIX_FMT_RGB24, SWS_AREA | SWS_ACCURATE_RND,
                     nullptr, nullptr, nullptr));
  if (!scaler) {
    // Of sizes this small, a format it reads can only fail for want of memory.
    return std::unexpected(sws_isSupportedInput(format) ? VideoMiss::failed : VideoMiss::missing);
  }
  // swscale wants aligned rows and may write a little past the last one.
  const int stride = (fittedW * 3 + 63) & ~63;
  std::vector<uint8_t> rows(static_cast<size_t>(stride) * fittedH + 64);
  uint8_t* planes[4] = {rows.data(), nullptr, nullptr, nullptr};
  const int strides[4] = {stride, 0, 0, 0};
  const int scaled = sws_scale(scaler.get(), frame.data, frame.linesize, 0, h, planes, strides);
  if (scaled != fittedH) {
    return std::unexpected(missFor(scaled));
  }
  DecodedImage image{fittedW, fittedH, {}};
  image.rgb.resize(static_cast<size_t>(fittedW) * fittedH * 3);
  for (int y = 0; y < fittedH; ++y) {
    std::copy_n(rows.begin() + static_cast<ptrdiff_t>(y) * stride, fittedW * 3,
                image.rgb.begin() + static_cast<ptrdiff_t>(y) * fittedW * 3);
  }
  return image;
}

// Where the video track ends: its stream's duration when the container gives one, else the end
// of the last of its packets read.
class TrackEnd {
 public:
  explicit TrackEnd(const AVStream& stream) : stream_(stream) {}

  void saw(const AVPacket& packet) {
    const int64_t start = packet.pts != AV_NOPTS_VALUE ? packet.pts : packet.dts;
    if (start == AV_NOPTS_VALUE) {
      return;
    }
    // In doubles: a hostile file's times may be anything.
    const double end =
        static_cast<double>(start) + static_cast<double>(std::max<int64_t>(packet.duration, 0));
    lastEnd_ = std::max(lastEnd_.value_or(end), end);
  }

  // In seconds from `origin`, once every packet of the stream has been read.
  std::optional<double> seconds(int64_t origin) const {
    const double tick = av_q2d(stream_.time_base);
    if (stream_.duration > 0 && stream_.duration != AV_NOPTS_VALUE) {
      return static_cast<double>(stream_.duration) * tick;
    }
    if (lastEnd_) {
      return (*lastEnd_ - static_cast<double>(origin)) * tick;
    }
    return std::nullopt;
  }

 private:
  const AVStream& stream_;
  std::optional<double> lastEnd_;  // in ticks
};

// The frame nearest `seconds` within the tolerance, or else the one on screen then, decoded
// forward from the key frame before the moment: the last frame before it is kept until the
// first at or after it, or the end of the stream, shows which one stands for the moment.
VideoRead<std::unique_ptr<AVFrame, FrameFreer>> frameAt(Video& video,
                                                        AVCodecContext& codec,
                                                        double seconds) {
  const AVStream& stream = *video.stream;
  const AVRational base = stream.time_base;
  if (base.num <= 0 || base.den <= 0) {
    return kMissing;
  }
  const int64_t origin = stream.start_time != AV_NOPTS_VALUE ? stream.start_time : 0;
  const auto target = origin + static_cast<int64_t>(std::llround(seconds / av_q2d(base)));
  // A file without an index cannot seek: it is then decoded from its start.
  if (av_seek_frame(video.format.get(), stream.index, target, AVSEEK_FLAG_BACKWARD) ==
      AVERROR(ENOMEM)) {
    return kFailed;
  }

  std::unique_ptr<AVPacket, PacketFreer> packet(av_packet_alloc());
  std::unique_ptr<AVFrame, FrameFreer> decoded(av_frame_alloc());
  std::unique_ptr<AVFrame, FrameFreer> before(av_frame_alloc());
  if (!packet || !decoded || !before) {
    return kFailed;
  }
  std::optional<double> beforeMoment;
  TrackEnd track(stream);
  const auto chosen =
      [&](std::optional<double> afterMoment,
          std::optional<double> trackEnd) -> VideoRead<std::unique_ptr<AVFrame, FrameFreer>> {
    switch (NearestFrame::choose(seconds, beforeMoment, afterMoment, trackEnd)) {
      case NearestFrame::Side::before:
        return std::move(before);
      case NearestFrame::Side::after:
        return std::move(decoded);
      case NearestFrame::Side::none:
        break;
    }
    return kMissing;
  };
  int read = 0;
  while (read >= 0) {
    read = av_read_frame(video.format.get(), packet.get());
    int sent = 0;
    if (read < 0) {
      sent = avcodec_send_packet(&codec, nullptr);
    } else {
      const bool ours = packet->stream_index == stream.index;
      // A damaged packet is skipped; the frames after it may still decode.
      if (ours) {
        track.saw(*packet);
        sent = avcodec_send_packet(&codec, packet.get());
      }
      av_packet_unref(packet.get());
      if (!ours) {
        continue;
      }
    }
    if (read == AVERROR(ENOMEM) || sent == AVERROR(ENOMEM)) {
      return kFailed;
    }
    int received;
    while ((received = avcodec_receive_frame(&codec, decoded.get())) == 0) {
      if (decoded->best_effort_timestamp == AV_NOPTS_VALUE) {
        av_frame_unref(decoded.get());
        continue;
      }
      // In whole ticks first, so that a frame on a whole second is exactly there.
      const double moment =
          static_cast<double>(decoded->best_effort_timestamp - origin) * base.num / base.den;
      if (moment >= seconds) {
        return chosen(moment, std::nullopt);
      }
      av_frame_unref(before.get());
      av_frame_move_ref(before.get(), decoded.get());
      beforeMoment = moment;
    }
    if (received == AVERROR(ENOMEM)) {
      return kFailed;
    }
  }
  return chosen(std::nullopt, track.seconds(origin));
}

}  // namespace

FfmpegVideoFrames::FfmpegVideoFrames(int64_t maxPixels) : maxPixels_(maxPixels) {
  // Damaged videos are common on a disk and are refused, not reported.
  static const bool quiet = [] {
    av_log_set_level(AV_LOG_QUIET);
    return true;
  }();
  (void)quiet;
}

VideoRead<double> FfmpegVideoFrames::duration(int descriptor) const {
  try {
    const auto video = openVideo(descriptor, maxPixels_);
    if (!video) {
      return std::unexpected(video.error());
    }
    return (*video)->seconds;
  } catch (const std::bad_alloc&) {
    return kFailed;
  } catch (const std::exception&) {
    return kMissing;
  }
}

VideoRead<DecodedImage> FfmpegVideoFrames::frame(int descriptor,
                                                 double seconds,
                                                 int maxSide) const {
  if (maxSide <= 0 || !std::isfinite(seconds) || seconds < 0) {
    return kMissing;
  }
  try {
    const auto video = openVideo(descriptor, maxPixels_);
    if (!video) {
      return std::unexpected(video.error());
    }
    const auto codec = openDecoder(**video, maxPixels_);
    if (!codec) {
      return std::unexpected(codec.error());
    }
    const auto decoded = frameAt(**video, **codec, seconds);
    if (!decoded) {
      return std::unexpected(decoded.error());
    }
    const auto image = fittedRgb(**decoded, maxSide);
    if (!image) {
      return std::unexpected(image.error());
    }
    return shown(*image, orientationOf(*(*video)->stream));
  } catch (const std::bad_alloc&) {
    // Out of memory in our own buffers, as in FFmpeg's.
    return kFailed;
  } catch (const std::exception&) {
    return kMissing;
  }
}

}  // namespace brindlecove
