// The check of a finished annotated video, on real files of every container.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>

#include "finished_video.h"
#include "pose_process.h"
#include "test_support.h"
#include "video_codec.h"

namespace {

namespace fs = std::filesystem;
using vostrel_pose::CheckFinishedVideo;
using vostrel_pose::CodecsFor;
using vostrel_pose::OpenVideo;
using vostrel_pose::VideoCodec;

// Three frames of noise, so that no frame compresses to almost nothing, in
// the codec vostrel-pose writes that container with.
std::string WriteClip(const ScratchDir& dir, const std::string& ext) {
  // The caller gets a finished file: the writer is released before the path is returned, because a
  // container's closing index or trailer is written only then.
  const std::string path = dir.path("clip" + ext);
  cv::VideoWriter writer;
  EXPECT_NE(OpenVideo(writer, path, CodecsFor(ext), 10.0, cv::Size(64, 48)), nullptr) << path;
  cv::Mat frame(48, 64, CV_8UC3);
  for (int i = 0; i < 3; ++i) {
    // The noise differs in each frame and resists compression, which keeps the file well above the
    // size the cutting cases need.
    cv::randu(frame, 0, 255);
    writer.write(frame);
  }
  writer.release();
  return path;
}

// Each container is first accepted whole, then damaged in six ways. Every damaged copy must be
// refused with its own byte count in the message, so the empty case expects "(0 bytes)".
TEST(VostrelPose_FinishedVideo, WholeFilesPassAndCutOrPaddedOnesDoNot) {
  ScratchDir dir;
  for (const std::string ext : {".avi", ".mkv", ".mp4", ".m4v", ".mov"}) {
    SCOPED_TRACE(ext);
    const std::string whole = WriteClip(dir, ext);
    EXPECT_EQ(CheckFinishedVideo(whole, ext, 3), "");
    // The file is intact here; only the expected count is off, so this separates missing frames
    // from a damaged container.
    EXPECT_EQ(CheckFinishedVideo(whole, ext, 4), "the finished file holds 3 of 4 frames");

    const std::string bytes = ReadBytes(whole);
    // Above 1000 bytes, half the file is at least 500, so the halved case stays distinct from the
    // 12-byte header case.
    ASSERT_GT(bytes.size(), 1000u);
    const std::string broken = dir.path("broken" + ext);
    struct Case {
      const char* what;
      std::string bytes;
    };
    const Case cases[] = {
        {"last byte lost", bytes.substr(0, bytes.size() - 1)},
        {"second half lost", bytes.substr(0, bytes.size() / 2)},
        {"header only", bytes.substr(0, 12)},
        {"empty", ""},
        {"bytes after the end", bytes + std::string(16, '\0')},
        {"zeros, as a full device reads", std::string(bytes.size(), '\0')},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      WriteBytes(broken, c.bytes);
      EXPECT_EQ(CheckFinishedVideo(broken, ext, 3),
                "the finished file is incomplete (" + std::to_string(c.bytes.size()) + " bytes)");
    }
  }
}

// Three paths that are not regular finished files get three different answers: a device is an
// error, a pipe passes unread, and a missing path is reported as gone.
TEST(VostrelPose_FinishedVideo, DevicesCannotBeReadBackAndPipesAreLeftAlone) {
  ScratchDir dir;
  EXPECT_EQ(CheckFinishedVideo("/dev/null", ".avi", 3), "the finished file cannot be read back");
  const std::string fifo = dir.path("pipe.avi");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(CheckFinishedVideo(fifo, ".avi", 3), "") << "opening a pipe to read it back would wait for a writer";
  // Finding the text at position 0 makes this a prefix check, so whatever follows it in the
  // message is left open.
  EXPECT_EQ(CheckFinishedVideo(dir.path("gone.avi"), ".avi", 3).rfind("the finished file is gone", 0), 0u);
}

// The fourcc a written file reads back with.
std::string FourccOf(const std::string& path) {
  cv::VideoCapture cap(path, cv::CAP_FFMPEG);
  const int fourcc = static_cast<int>(cap.get(cv::CAP_PROP_FOURCC));
  // A fourcc holds its first character in the lowest byte: for "MJPG" the low byte is 'M', and
  // each further shift by 8 gives the next letter.
  return std::string{static_cast<char>(fourcc & 0xff), static_cast<char>((fourcc >> 8) & 0xff),
                     static_cast<char>((fourcc >> 16) & 0xff), static_cast<char>((fourcc >> 24) & 0xff)};
}

// Checks both the codec name OpenVideo returns and the tag found in the file, then the order of
// fallback in a hand-made codec list.
TEST(VostrelPose_VideoCodec, Mp4IsH264WhereFFmpegHasAnEncoderAndMpeg4PartTwoElse) {
  ScratchDir dir;
  struct Case {
    const char* ext;
    const char* codec;
    const char* fourcc;  // read back; null: a tag of the container's own
  };
  // Debian's FFmpeg has libx264, for every architecture.
  const Case cases[] = {{".mp4", "H.264", "avc1"}, {".m4v", "H.264", "avc1"}, {".mov", "H.264", "avc1"},
                        {".avi", "Motion JPEG", "MJPG"}, {".mkv", "Motion JPEG", nullptr}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ext);
    const std::string path = dir.path(std::string("codec") + c.ext);
    cv::VideoWriter writer;
    const char* codec = OpenVideo(writer, path, CodecsFor(c.ext), 10.0, cv::Size(64, 48));
    ASSERT_NE(codec, nullptr);
    EXPECT_STREQ(codec, c.codec);
    writer.write(cv::Mat(48, 64, CV_8UC3, cv::Scalar(10, 200, 30)));
    writer.release();
    // Matroska has no expected tag in the table, so for it only the codec name and the finished
    // file check apply.
    if (c.fourcc != nullptr) {
      EXPECT_EQ(FourccOf(path), c.fourcc);
    }
    EXPECT_EQ(CheckFinishedVideo(path, c.ext, 1), "");
  }

  // Without an encoder for the first codec, the next one is used; with none, nothing opens.
  const VideoCodec missing{cv::VideoWriter::fourcc('z', 'z', 'z', 'z'), "none"};
  // The unusable entry stands first, so opening succeeds only if OpenVideo goes on to the second.
  // The last codec listed for .mp4 is the MPEG-4 one, as the name below confirms.
  std::vector<VideoCodec> codecs = {missing, CodecsFor(".mp4").back()};
  cv::VideoWriter writer;
  const std::string fallback = dir.path("fallback.mp4");
  const char* codec = OpenVideo(writer, fallback, codecs, 10.0, cv::Size(64, 48));
  ASSERT_NE(codec, nullptr);
  EXPECT_STREQ(codec, "MPEG-4 Visual");
  writer.write(cv::Mat(48, 64, CV_8UC3, cv::Scalar(0)));
  writer.release();
  EXPECT_EQ(FourccOf(fallback), "mp4v");
  // The released writer is used again. Failure has to leave it closed and must not leave an empty
  // file behind.
  EXPECT_EQ(OpenVideo(writer, dir.path("none.mp4"), {missing}, 10.0, cv::Size(64, 48)), nullptr);
  EXPECT_FALSE(writer.isOpened());
  EXPECT_FALSE(fs::exists(dir.path("none.mp4")));
}

}  // namespace
