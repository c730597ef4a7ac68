#include "stream_source.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <sstream>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <pthread.h>
#include <stdlib.h>
#include <signal.h>

#include <opencv2/videoio.hpp>

namespace vostrel_pose {

namespace {

using Clock = std::chrono::steady_clock;

// Frames the reader may hold before the run takes them: enough to decode
// the next frame while the detector works on this one.
constexpr size_t kReadAhead = 2;
// How often a wait looks at the stop flag.
constexpr auto kPollSlice = std::chrono::milliseconds(50);
// FFmpeg's own timeouts come this much after ours, so that its reader
// returns by itself once we have given up on a stall.
constexpr int kBackstopMs = 2000;

// Reader threads still running, those of closed streams included.
std::mutex g_readers_mutex;
std::condition_variable g_readers_changed;
int g_readers = 0;

struct StreamFrame {
  cv::Mat image;
  int64_t index = 0;
  double stream_ms = NAN;  // the back end's time of the frame
  Clock::time_point arrived;
};

// What the reader thread and the source share; outlives either.
struct Channel {
  std::mutex mutex;
  std::condition_variable changed;
  // Written by the reader.
  bool open_done = false;
  bool opened = false;
  Clock::time_point opened_at;
  double fps = 0.0;
  double height = 0.0;  // rows of a frame as the back end describes it
  std::deque<StreamFrame> frames;
  int64_t read = 0;  // frames read or skipped over so far
  bool ended = false;
  // Written by the source: it is gone or has given up.
  bool closed = false;
};

std::string SecondsText(double seconds) {
  std::ostringstream text;
  text << seconds;
  return text.str();
}

// The stream's text as every line and record shows it.
std::string Shown(const StreamRequest& request) {
  return request.kind == InputKind::kPipeline ? MaskPipelineSecrets(request.text) : MaskCredentials(request.text);
}

bool OpenCapture(cv::VideoCapture& cap, const StreamRequest& request) {
  if (request.kind == InputKind::kPipeline) return cap.open(request.text, cv::CAP_GSTREAMER);
  const int backstop = static_cast<int>(request.timeout_s * 1000.0) + kBackstopMs;
  return cap.open(WithLowerCaseScheme(request.text), cv::CAP_FFMPEG,
                  {cv::CAP_PROP_OPEN_TIMEOUT_MSEC, backstop, cv::CAP_PROP_READ_TIMEOUT_MSEC, backstop});
}

// The reader thread: opens the stream, then reads ahead of the run until the
// stream ends or the source is closed. Owns the capture from start to end.
void ReadStream(std::shared_ptr<Channel> channel, StreamRequest request, int64_t every) {
  // Stop signals belong to the main thread, which waits for them.
  sigset_t blocked;
  sigemptyset(&blocked);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) sigaddset(&blocked, sig);
  pthread_sigmask(SIG_BLOCK, &blocked, nullptr);

  cv::VideoCapture cap;
  try {
    const bool opened = OpenCapture(cap, request) && cap.isOpened();
    {
      std::lock_guard<std::mutex> lock(channel->mutex);
      channel->open_done = true;
      channel->opened = opened;
      channel->opened_at = Clock::now();
      if (opened) {
        channel->fps = cap.get(cv::CAP_PROP_FPS);
        channel->height = cap.get(cv::CAP_PROP_FRAME_HEIGHT);
      }
    }
    channel->changed.notify_all();
    for (int64_t index = 0; cap.isOpened(); ++index) {
      {
        std::unique_lock<std::mutex> lock(channel->mutex);
        channel->changed.wait(lock, [&] { return channel->closed || channel->frames.size() < kReadAhead; });
        if (channel->closed) break;
      }
      const bool wanted = index % every == 0;
      StreamFrame frame;
      const bool ok = wanted ? cap.read(frame.image) && !frame.image.empty() : cap.grab();
      if (ok && wanted) {
        frame.index = index;
        // A pipeline's position is no frame time (and asking warns).
        if (request.kind == InputKind::kUrl) frame.stream_ms = cap.get(cv::CAP_PROP_POS_MSEC);
        frame.arrived = Clock::now();
      }
      {
        std::lock_guard<std::mutex> lock(channel->mutex);
        if (!ok) {
          channel->ended = true;
        } else {
          ++channel->read;
          if (wanted) channel->frames.push_back(std::move(frame));
        }
      }
      channel->changed.notify_all();
      if (!ok) break;
    }
  } catch (const std::exception&) {
    // A back end that throws has ended its stream.
  }
  {
    std::lock_guard<std::mutex> lock(channel->mutex);
    channel->open_done = true;
    channel->ended = true;
  }
  channel->changed.notify_all();
  cap.release();
  {
    std::lock_guard<std::mutex> lock(g_readers_mutex);
    --g_readers;
  }
  g_readers_changed.notify_all();
}

void CloseChannel(Channel& channel) {
  {
    std::lock_guard<std::mutex> lock(channel.mutex);
    channel.closed = true;
  }
  channel.changed.notify_all();
}

// The pixel format a pipeline's 4:2:0 frames are in, as its last "format="
// says: OpenCV hands NV12, NV21, I420 and YV12 frames over alike, as one
// plane of 1.5 x height rows.
std::optional<vostrel::PixelFormat> SemiPlanarFormat(const std::string& pipeline) {
  const size_t at = pipeline.rfind("format=");
  if (at == std::string::npos) return std::nullopt;
  size_t from = at + 7;
  if (pipeline.compare(from, 8, "(string)") == 0) from += 8;
  size_t to = from;
  while (to < pipeline.size() && std::isalnum(static_cast<unsigned char>(pipeline[to]))) ++to;
  const std::string name = pipeline.substr(from, to - from);
  if (name == "NV12") return vostrel::PixelFormat::NV12;
  if (name == "NV21") return vostrel::PixelFormat::NV21;
  return std::nullopt;
}

class StreamSource : public FrameSource {
 public:
  StreamSource(const StreamRequest& request, std::shared_ptr<Channel> channel, WarningSink warn, StopRequested stop)
      : request_(request), channel_(std::move(channel)), warn_(std::move(warn)), stop_(std::move(stop)) {
    label_ = Shown(request_);
    prefix_ = (request_.kind == InputKind::kUrl ? "url" : "pipeline") + std::to_string(request_.ordinal);
    std::lock_guard<std::mutex> lock(channel_->mutex);
    fps_ = std::isfinite(channel_->fps) && channel_->fps > 0.0 && channel_->fps <= 1000.0 ? channel_->fps : 0.0;
    height_ = channel_->height;
    opened_at_ = channel_->opened_at;
    if (request_.kind == InputKind::kPipeline) semi_planar_ = SemiPlanarFormat(request_.text);
  }
  ~StreamSource() override { CloseChannel(*channel_); }

  bool Next(Frame& frame) override {
    if (ended_) return false;
    StreamFrame got;
    {
      const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                               std::chrono::duration<double>(request_.timeout_s));
      std::unique_lock<std::mutex> lock(channel_->mutex);
      while (channel_->frames.empty() && !channel_->ended) {
        // Stopping is the run's business, not a fault of the stream.
        if (stop_ && stop_()) return false;
        const auto now = Clock::now();
        if (now >= deadline) {
          const int64_t read = channel_->read;
          lock.unlock();
          End(label_ + ": the stream stalled (no frame for " + SecondsText(request_.timeout_s) + " s) after " +
              std::to_string(read) + " frames");
          return false;
        }
        channel_->changed.wait_for(lock, std::min<Clock::duration>(kPollSlice, deadline - now));
      }
      if (channel_->frames.empty()) {
        const int64_t read = channel_->read;
        lock.unlock();
        End(label_ + ": the stream ended after " + std::to_string(read) + " frames");
        return false;
      }
      got = std::move(channel_->frames.front());
      channel_->frames.pop_front();
    }
    channel_->changed.notify_all();
    if (!Describe(got.image, frame)) {
      End(label_ + ": frame " + std::to_string(got.index) +
          " is not in a pixel format the detector takes (BGR, BGRx, GRAY8, NV12 or NV21); end the pipeline with "
          "videoconvert ! video/x-raw,format=BGR");
      return false;
    }
    frame.source = label_;
    frame.index = got.index;
    frame.frame_id = prefix_ + ":" + std::to_string(got.index);
    frame.picture_stem = prefix_;
    frame.timestamp_ms = TimestampMs(got);
    return true;
  }

  int64_t FrameCount() const override { return -1; }
  double Fps() const override { return fps_; }
  const char* Kind() const override { return request_.kind == InputKind::kUrl ? "stream" : "pipeline"; }

 private:
  void End(const std::string& warning) {
    ended_ = true;
    CloseChannel(*channel_);
    warn_(warning);
  }

  // 8-bit frames as they come: three channels are BGR, four BGRx, one grey,
  // or 4:2:0 when they have half as many rows again as the stream's height.
  bool Describe(cv::Mat& image, Frame& frame) const {
    ToEightBit(image);
    frame.image = image;
    switch (image.channels()) {
      case 3:
        frame.format = vostrel::PixelFormat::BGR;
        return true;
      case 4:
        frame.format = vostrel::PixelFormat::BGRA;
        return true;
      case 1:
        if (height_ > 0.0 && static_cast<double>(image.rows) == height_) {
          frame.format = vostrel::PixelFormat::GRAY;
          return true;
        }
        if (semi_planar_ && height_ > 0.0 && static_cast<double>(image.rows) == height_ * 1.5) {
          frame.format = *semi_planar_;
          return true;
        }
        return false;
      default:
        return false;
    }
  }

  // A network stream's own clock while it has one (the time of each frame
  // in the stream, increasing); from a frame without one on, the capture
  // clock, continued from the last stream time. A pipeline gives no frame
  // time of its own through OpenCV, so its frames are timed on arrival.
  double TimestampMs(const StreamFrame& f) {
    const double captured = std::chrono::duration<double, std::milli>(f.arrived - opened_at_).count();
    if (request_.kind == InputKind::kUrl && stream_clock_) {
      const bool usable = std::isfinite(f.stream_ms) && f.stream_ms >= 0.0 && (!last_ms_ || f.stream_ms > *last_ms_);
      if (usable) {
        last_ms_ = f.stream_ms;
        last_captured_ms_ = captured;
        return f.stream_ms;
      }
      stream_clock_ = false;
      if (last_ms_) clock_offset_ms_ = *last_ms_ - last_captured_ms_;
      warn_(label_ + ": frame " + std::to_string(f.index) +
            " has no usable stream time; the capture clock times the frames from here on");
    }
    return captured + clock_offset_ms_;
  }

  StreamRequest request_;
  std::shared_ptr<Channel> channel_;
  WarningSink warn_;
  StopRequested stop_;
  std::string prefix_;
  double fps_ = 0.0;
  double height_ = 0.0;
  std::optional<vostrel::PixelFormat> semi_planar_;
  Clock::time_point opened_at_;
  bool ended_ = false;
  bool stream_clock_ = true;
  std::optional<double> last_ms_;
  double last_captured_ms_ = 0.0;
  double clock_offset_ms_ = 0.0;
};

}  // namespace

void PrepareStreams(const std::vector<InputEntry>& inputs) {
  const bool urls = std::any_of(inputs.begin(), inputs.end(), [](const InputEntry& s) { return s.kind == InputKind::kUrl; });
  if (!urls) return;
  // OpenCV hands FFmpeg the options of this variable, "key;value|key;value".
  const char* const name = "OPENCV_FFMPEG_CAPTURE_OPTIONS";
  const char* given = std::getenv(name);
  std::string options = given ? given : "";
  std::istringstream pairs(options);
  for (std::string pair; std::getline(pairs, pair, '|');) {
    if (pair.substr(0, pair.find(';')) == "tls_verify") return;  // the user's own choice
  }
  // FFmpeg takes any certificate unless told to check it.
  if (!options.empty()) options += '|';
  options += "tls_verify;1";
  ::setenv(name, options.c_str(), 1);
}

std::unique_ptr<FrameSource> OpenStreamSource(const StreamRequest& request, int64_t every, WarningSink warn,
                                              StopRequested stop, std::string& error) {
  const std::string what = request.kind == InputKind::kUrl ? "stream " : "GStreamer pipeline ";
  const std::string shown = Shown(request);
  auto channel = std::make_shared<Channel>();
  {
    std::lock_guard<std::mutex> lock(g_readers_mutex);
    ++g_readers;
  }
  try {
    std::thread(ReadStream, channel, request, every).detach();
  } catch (const std::exception& e) {
    {
      std::lock_guard<std::mutex> lock(g_readers_mutex);
      --g_readers;
    }
    error = "cannot open " + what + shown + ": " + e.what();
    return nullptr;
  }
  std::unique_lock<std::mutex> lock(channel->mutex);
  const bool answered = channel->changed.wait_for(lock, std::chrono::duration<double>(request.timeout_s),
                                                  [&] { return channel->open_done; });
  const bool opened = answered && channel->opened;
  lock.unlock();
  if (!opened) {
    CloseChannel(*channel);
    error = "cannot open " + what + shown;
    if (!answered) error += ": no answer within " + SecondsText(request.timeout_s) + " s";
    return nullptr;
  }
  return std::make_unique<StreamSource>(request, std::move(channel), std::move(warn), std::move(stop));
}

bool WaitForStreamReaders(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(g_readers_mutex);
  return g_readers_changed.wait_for(lock, limit, [] { return g_readers == 0; });
}

}  // namespace vostrel_pose
