/*
 * Opens an input path or camera number and hands out its pictures one at a time through the
 * FrameSource interface. OpenFrameSource looks at what the input is and returns a source for a
 * single picture, a folder, or a video or camera; failures to open come back as an error text,
 * while pictures lost later go to the warning sink. The caller then calls Next until it returns
 * false. The sources share Normalise for the pixel format, and the view and copy helpers adapt a
 * finished frame for its users.
 */
#include "frame_source.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <chrono>
#include <filesystem>
#include <new>
#include <vector>

#include <sys/stat.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "stream_text.h"

namespace vostrel_pose {

namespace fs = std::filesystem;

namespace {

// Consecutive failed reads tolerated inside a video (or from a camera)
// before the input counts as ended.
constexpr int kMaxFailedReads = 16;

// A path ending in a slash, such as shots/, has an empty file name; the whole path is then used,
// so a label is not left blank.
std::string BaseName(const std::string& path) {
  const std::string name = fs::path(path).filename().string();
  return name.empty() ? path : name;
}

// Pictures keep their channels (the detector converts grey and BGRA
// itself, once); only the depth is brought to 8 bits.
void Normalise(cv::Mat& img, Frame& frame) {
  ToEightBit(img);
  // Copying a cv::Mat shares its pixels, so the frame and `img` refer to the same buffer. Anything
  // that draws should work on the result of BgrCopy.
  frame.image = img;
  frame.format = img.channels() == 1   ? vostrel::PixelFormat::GRAY
                 : img.channels() == 4 ? vostrel::PixelFormat::BGRA
                                       : vostrel::PixelFormat::BGR;
}

// Decodes one picture; empty when it cannot be. A decoder may also throw
// (a declared size beyond its limit, no memory for the pixels): `why` then
// says what went wrong, and the picture counts as undecodable all the same.
cv::Mat ReadPicture(const std::string& path, std::string& why) {
  why.clear();
  try {
    // An unreadable file normally gives an empty Mat without an exception, so callers test for
    // emptiness and `why` may stay empty.
    return cv::imread(path, cv::IMREAD_COLOR);
  } catch (const cv::Exception& e) {
    why = "OpenCV: " + e.err;
  } catch (const std::bad_alloc&) {
    why = "out of memory";
  } catch (const std::exception& e) {
    why = e.what();
  }
  return cv::Mat();
}

// " (why)" when there is a reason to add to a message.
std::string Reason(const std::string& why) { return why.empty() ? std::string() : " (" + why + ")"; }

// The limit of four digits keeps std::stoi within the range of int: "0" and "12" pass, while
// "12345" is not taken for a camera. The unsigned char matters because isdigit is undefined for
// negative values.
bool IsDigits(const std::string& s) {
  return !s.empty() && s.size() <= 4 &&
         std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); });
}

// Delivers one picture that was decoded before construction, so Next has no decoding error to
// report: it succeeds once and then returns false.
class ImageFileSource : public FrameSource {
 public:
  ImageFileSource(std::string path, cv::Mat image) : path_(std::move(path)), image_(std::move(image)) {
    label_ = BaseName(path_);
  }
  bool Next(Frame& frame) override {
    if (done_) return false;
    done_ = true;
    Normalise(image_, frame);
    frame.source = path_;
    frame.index = 0;
    frame.frame_id = BaseName(path_);
    frame.timestamp_ms.reset();
    return true;
  }
  int64_t FrameCount() const override { return 1; }
  const char* Kind() const override { return "image"; }

 private:
  std::string path_;
  cv::Mat image_;
  bool done_ = false;
};

// Walks a list of files in the given order and decodes each only when its turn comes. With `every`
// at 3 it tries files 0, 3 and 6, and the frame index is the position in the full list, not a
// count of delivered frames. A broken file is not replaced by its neighbour: if 3 fails, 6 is
// next. `every` must not be 0, as it is a divisor.
class FolderSource : public FrameSource {
 public:
  FolderSource(const std::string& folder, std::vector<std::string> files, int64_t every, WarningSink warn)
      : files_(std::move(files)), every_(every), warn_(std::move(warn)) {
    label_ = BaseName(folder);
  }
  bool Next(Frame& frame) override {
    while (next_ < static_cast<int64_t>(files_.size())) {
      const int64_t index = next_++;
      if (index % every_ != 0) continue;
      const std::string& path = files_[static_cast<size_t>(index)];
      std::string why;
      cv::Mat img = ReadPicture(path, why);
      if (img.empty()) {
        ++broken_frames_;
        warn_(path + ": cannot decode the image" + Reason(why) + "; skipped");
        continue;
      }
      Normalise(img, frame);
      frame.source = path;
      frame.index = index;
      frame.frame_id = BaseName(path);
      frame.timestamp_ms.reset();
      return true;
    }
    return false;
  }
  // Counts all files, including those that `every` passes over, to match the numbering of
  // frame.index.
  int64_t FrameCount() const override { return static_cast<int64_t>(files_.size()); }
  bool ShowsProgress() const override { return true; }
  const char* Kind() const override { return "folder"; }

 private:
  std::vector<std::string> files_;
  int64_t every_;
  WarningSink warn_;
  int64_t next_ = 0;
};

// Reads a video or camera in sequence; `next_` numbers every read attempt, failed or not, so
// indexes stay tied to positions in the stream. Failed reads are held in `failed_in_row_` until it
// is known what they mean: a later good read shows they were broken frames, while the end of the
// input makes the first of them the point where it stopped.
class VideoSource : public FrameSource {
 public:
  VideoSource(cv::VideoCapture capture, std::string source, std::string id_prefix, bool camera, int64_t every,
              WarningSink warn)
      : cap_(std::move(capture)),
        source_(std::move(source)),
        id_prefix_(std::move(id_prefix)),
        camera_(camera),
        every_(every),
        warn_(std::move(warn)),
        opened_at_(std::chrono::steady_clock::now()) {
    label_ = camera_ ? source_ : BaseName(source_);
    const double fps = cap_.get(cv::CAP_PROP_FPS);
    // An implausible rate becomes 0, meaning unknown, and Next then takes timestamps from the
    // capture instead of computing them.
    fps_ = std::isfinite(fps) && fps > 0.0 && fps < 10000.0 ? fps : 0.0;
    const double count = cap_.get(cv::CAP_PROP_FRAME_COUNT);
    // A header can claim any count; one beyond int64 cannot be converted.
    count_ = !camera_ && std::isfinite(count) && count >= 1.0 && count < 9.0e18 ? static_cast<int64_t>(count) : -1;
  }

  bool Next(Frame& frame) override {
    while (!ended_) {
      const int64_t index = next_++;
      const bool wanted = index % every_ == 0;
      // A new Mat each round makes the read allocate its own pixels, so a frame delivered earlier
      // and still in use is not overwritten.
      cv::Mat img;
      // Frames that `every` passes over still have to be grabbed to move the stream forward, but
      // their pixels are not retrieved.
      const bool ok = wanted ? cap_.read(img) && !img.empty() : cap_.grab();
      if (!ok) {
        // A failure is tolerated only for a camera or before the claimed end of a video. Take a
        // count of 100: if 40 fails and 41 succeeds, 40 is reported as broken and reading goes on.
        // If 95 to 99 fail, the failure at 100 ends the input at 95. If reads fail from 40
        // onwards, 40 to 55 fill the list and the one at 56 ends it at 40. With an unknown count,
        // the first failure ends a video.
        if (failed_in_row_.size() < kMaxFailedReads && (camera_ || (count_ > 0 && index < count_))) {
          failed_in_row_.push_back(index);
          continue;
        }
        End(failed_in_row_.empty() ? index : failed_in_row_.front());
        return false;
      }
      // Reads failed in between, so those frames are broken, not the end.
      for (int64_t broken : failed_in_row_) {
        ++broken_frames_;
        warn_(label_ + ": frame " + std::to_string(broken) + " cannot be decoded; skipped");
      }
      failed_in_row_.clear();
      // This comes after the broken frames are reported, because a good grab also proves that the
      // stream goes on.
      if (!wanted) continue;
      Normalise(img, frame);
      frame.source = source_;
      frame.index = index;
      frame.frame_id = id_prefix_ + ":" + std::to_string(index);
      if (camera_) {
        frame.timestamp_ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - opened_at_).count();
      } else if (fps_ > 0.0) {
        // Frame 45 at 30 frames a second gives 1500 ms. The index includes skipped and broken
        // frames, so their time is not lost.
        frame.timestamp_ms = static_cast<double>(index) * 1000.0 / fps_;
      } else {
        frame.timestamp_ms = cap_.get(cv::CAP_PROP_POS_MSEC);
      }
      return true;
    }
    return false;
  }

  int64_t FrameCount() const override { return count_; }
  double Fps() const override { return fps_; }
  bool ShowsProgress() const override { return !camera_; }
  const char* Kind() const override { return camera_ ? "camera" : "video"; }

 private:
  // `first_missing` is the index of the first frame that never arrived.
  void End(int64_t first_missing) {
    ended_ = true;
    failed_in_row_.clear();
    cap_.release();
    if (camera_) {
      warn_(label_ + ": the camera stopped delivering frames after " + std::to_string(first_missing) + " frames");
    } else if (count_ > 0 && first_missing < count_) {
      warn_(label_ + ": the video ended early, after " + std::to_string(first_missing) + " of " +
            std::to_string(count_) + " frames");
    }
  }

  cv::VideoCapture cap_;
  std::string source_;
  std::string id_prefix_;
  bool camera_;
  int64_t every_;
  WarningSink warn_;
  std::chrono::steady_clock::time_point opened_at_;
  double fps_ = 0.0;
  int64_t count_ = -1;
  int64_t next_ = 0;
  bool ended_ = false;
  std::vector<int64_t> failed_in_row_;
};

std::unique_ptr<FrameSource> OpenCamera(cv::VideoCapture cap, const std::string& source, const std::string& prefix,
                                        int64_t every, WarningSink warn, std::string& error) {
  if (!cap.isOpened()) {
    error = "cannot open camera " + source;
    return nullptr;
  }
  return std::make_unique<VideoSource>(std::move(cap), source, prefix, true, every, std::move(warn));
}

}  // namespace

// The view points into the frame's own pixels, so the frame must outlive it and keep its image
// unchanged in size.
vostrel::FrameView ViewOf(const Frame& frame) {
  const cv::Mat& image = frame.image;
  vostrel::FrameView view;
  view.data = image.data;
  view.width = image.cols;
  view.height = image.rows;
  view.stride = static_cast<int64_t>(image.step[0]);
  view.format = frame.format;
  // The chroma rows follow the luma rows in the same buffer.
  if (frame.format == vostrel::PixelFormat::NV12 || frame.format == vostrel::PixelFormat::NV21) {
    // A picture 480 rows high is stored as 720 rows, 480 of luma and 240 of chroma, and 720 * 2 /
    // 3 gives back 480.
    view.height = image.rows * 2 / 3;
  }
  return view;
}

// Each branch produces separate pixels, and the default clones for that reason, so drawing on the
// result leaves the frame as the detector saw it.
cv::Mat BgrCopy(const Frame& frame) {
  cv::Mat bgr;
  switch (frame.format) {
    case vostrel::PixelFormat::GRAY: cv::cvtColor(frame.image, bgr, cv::COLOR_GRAY2BGR); break;
    case vostrel::PixelFormat::BGRA: cv::cvtColor(frame.image, bgr, cv::COLOR_BGRA2BGR); break;
    case vostrel::PixelFormat::NV12: cv::cvtColor(frame.image, bgr, cv::COLOR_YUV2BGR_NV12); break;
    case vostrel::PixelFormat::NV21: cv::cvtColor(frame.image, bgr, cv::COLOR_YUV2BGR_NV21); break;
    default: bgr = frame.image.clone(); break;
  }
  return bgr;
}

// The format is set without a check, so the caller must pass three-channel, 8-bit pixels, such as
// those from BgrCopy, and keep them alive while the view is used.
vostrel::FrameView ViewOfBgr(cv::Mat& bgr) {
  vostrel::FrameView view;
  view.data = bgr.data;
  view.width = bgr.cols;
  view.height = bgr.rows;
  view.stride = static_cast<int64_t>(bgr.step[0]);
  view.format = vostrel::PixelFormat::BGR;
  return view;
}

void ToEightBit(cv::Mat& image) {
  if (image.depth() == CV_8U) return;
  // Dividing by 257 maps the 16-bit range exactly onto 8 bits: 65535 becomes 255 and 257 becomes
  // 1. Other depths are not scaled; their values are rounded and clamped to 0 to 255.
  const double scale = image.depth() == CV_16U ? 1.0 / 257.0 : 1.0;
  cv::Mat converted;
  image.convertTo(converted, CV_8U, scale);
  image = converted;
}

bool HasImageExtension(const std::string& path) {
  static const char* const kExtensions[] = {".jpg", ".jpeg", ".jpe", ".png", ".bmp", ".dib", ".tif", ".tiff",
                                            ".webp", ".pbm", ".pgm", ".ppm", ".pnm", ".pxm", ".sr",  ".ras",
                                            ".jp2",  ".exr", ".hdr", ".pic"};
  const std::string ext = AsciiLower(fs::path(path).extension().string());
  return std::any_of(std::begin(kExtensions), std::end(kExtensions), [&](const char* e) { return ext == e; });
}

// An empty result means failure. The path is made absolute without needing the file to exist, so
// this also works for an output still to be created.
std::string PlainFilePath(const std::string& path) {
  std::error_code ec;
  const fs::path absolute = fs::absolute(path, ec);
  return ec ? std::string() : absolute.string();
}

bool ListImageFiles(const std::string& folder, std::vector<std::string>& files, std::string& error) {
  files.clear();
  std::error_code ec;
  // A failed increment sets `ec` and ends the loop, so the check after it tells a listing cut
  // short from a complete one.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code file_ec;
    // A separate error code keeps one unreadable entry from ending the whole listing; that entry
    // is simply left out.
    if (it->is_regular_file(file_ec) && HasImageExtension(it->path().string())) files.push_back(it->path().string());
  }
  if (ec) {
    error = "cannot list folder " + folder + ": " + ec.message();
    return false;
  }
  // Directory order is arbitrary, so sorting is what makes frame indexes repeatable. The order is
  // by character, which puts img10.jpg before img2.jpg.
  std::sort(files.begin(), files.end());
  return true;
}

std::unique_ptr<FrameSource> OpenFrameSource(const std::string& input, int64_t every, WarningSink warn,
                                             std::string& error) {
  std::error_code ec;
  const fs::file_status status = fs::status(input, ec);
  if (!fs::exists(status)) {
    // Digits count as a camera only when no such path exists, so a folder named 0 takes precedence
    // over camera 0.
    if (IsDigits(input)) {
      const int index = std::stoi(input);
      // V4L2 directly: probing every camera back end is slow and some of
      // them leak on a missing device.
      return OpenCamera(cv::VideoCapture(index, cv::CAP_V4L2), "camera:" + input, "camera" + input, every,
                        std::move(warn), error);
    }
    error = "no such file, folder or camera: " + input;
    return nullptr;
  }
  if (fs::is_directory(status)) {
    std::vector<std::string> files;
    if (!ListImageFiles(input, files, error)) return nullptr;
    if (files.empty()) {
      error = "no image files in folder " + input;
      return nullptr;
    }
    return std::make_unique<FolderSource>(input, std::move(files), every, std::move(warn));
  }
  if (fs::is_character_file(status)) {
    // The device's base name becomes the prefix of the frame ids: frame 12 of /dev/video0 is
    // video0:12.
    return OpenCamera(cv::VideoCapture(input, cv::CAP_V4L2), input, BaseName(input), every, std::move(warn), error);
  }
  if (!fs::is_regular_file(status)) {
    error = "not a file, folder or camera: " + input;
    return nullptr;
  }
  if (HasImageExtension(input)) {
    std::string why;
    // The picture is decoded here rather than in Next, so an unreadable one fails at opening with
    // an error.
    cv::Mat img = ReadPicture(input, why);
    if (img.empty()) {
      error = "cannot read image " + input + Reason(why);
      return nullptr;
    }
    return std::make_unique<ImageFileSource>(input, std::move(img));
  }
  // The FFmpeg back end only: it never reads a name as a pipeline or an
  // image-sequence pattern, and given an absolute path never as a protocol.
  const std::string plain = PlainFilePath(input);
  if (plain.empty()) {
    error = "cannot resolve the path of " + input + ": the working folder is unknown";
    return nullptr;
  }
  cv::VideoCapture cap(plain, cv::CAP_FFMPEG);
  if (!cap.isOpened()) {
    error = "cannot open video " + input;
    return nullptr;
  }
  // Frames report the input as the caller wrote it; the absolute path serves only to open the
  // file.
  return std::make_unique<VideoSource>(std::move(cap), input, BaseName(input), false, every, std::move(warn));
}

}  // namespace vostrel_pose
