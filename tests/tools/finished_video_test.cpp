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

namespace {

namespace fs = std::filesystem;
using vostrel_pose::CheckFinishedVideo;

std::string ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteBytes(const std::string& path, const std::string& bytes) {
  // The temporary stream closes at the end of the statement, so the bytes are on file before the
  // caller opens it. Opening truncates, so a shorter case keeps nothing of the longer one before
  // it.
  std::ofstream(path, std::ios::binary) << bytes;
}

// Three frames of noise, so that no frame compresses to almost nothing.
std::string WriteClip(const ScratchDir& dir, const std::string& ext) {
  const std::string path = dir.path("clip" + ext);
  const int fourcc = ext == ".avi" || ext == ".mkv" ? cv::VideoWriter::fourcc('M', 'J', 'P', 'G')
                                                    : cv::VideoWriter::fourcc('m', 'p', '4', 'v');
  cv::VideoWriter writer(path, cv::CAP_FFMPEG, fourcc, 10.0, cv::Size(64, 48));
  EXPECT_TRUE(writer.isOpened()) << path;
  cv::Mat frame(48, 64, CV_8UC3);
  for (int i = 0; i < 3; ++i) {
    cv::randu(frame, 0, 255);
    writer.write(frame);
  }
  // The container is completed here; an .mp4 gets its index only when the writer closes.
  writer.release();
  return path;
}

// Each container gets one whole clip, checked with the right and a wrong frame count. Damaged
// copies of its bytes then take turns at a second path, leaving the whole clip as it was.
TEST(VostrelPose_FinishedVideo, WholeFilesPassAndCutOrPaddedOnesDoNot) {
  ScratchDir dir;
  for (const std::string ext : {".avi", ".mkv", ".mp4", ".m4v", ".mov"}) {
    SCOPED_TRACE(ext);
    const std::string whole = WriteClip(dir, ext);
    EXPECT_EQ(CheckFinishedVideo(whole, ext, 3), "");
    // The clip is intact and only the expected count is wrong, so the message is about frames, not
    // an incomplete file.
    EXPECT_EQ(CheckFinishedVideo(whole, ext, 4), "the finished file holds 3 of 4 frames");

    const std::string bytes = ReadBytes(whole);
    // Guards the cases below: a tiny clip would make the 12-byte header or the half cut
    // meaningless.
    ASSERT_GT(bytes.size(), 1000u);
    const std::string broken = dir.path("broken" + ext);
    struct Case {
      const char* what;
      std::string bytes;
    };
    // The zero-filled copy is exactly as long as the whole clip, so size alone cannot give it
    // away.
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
      // The message carries the damaged file's own size, so the empty case expects "(0 bytes)".
      EXPECT_EQ(CheckFinishedVideo(broken, ext, 3),
                "the finished file is incomplete (" + std::to_string(c.bytes.size()) + " bytes)");
    }
  }
}

TEST(VostrelPose_FinishedVideo, DevicesCannotBeReadBackAndPipesAreLeftAlone) {
  ScratchDir dir;
  EXPECT_EQ(CheckFinishedVideo("/dev/null", ".avi", 3), "the finished file cannot be read back");
  const std::string fifo = dir.path("pipe.avi");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(CheckFinishedVideo(fifo, ".avi", 3), "") << "opening a pipe to read it back would wait for a writer";
  // Searching backwards from position 0 can match only at the start, so this checks the prefix and
  // leaves the rest of the message open.
  EXPECT_EQ(CheckFinishedVideo(dir.path("gone.avi"), ".avi", 3).rfind("the finished file is gone", 0), 0u);
}

}  // namespace
