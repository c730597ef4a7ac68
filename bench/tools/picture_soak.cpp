// Memory soak over pictures of mixed sizes, three hosts of the library:
//   folder  vostrel-pose -p -t -o OUTFOLDER INFOLDER, annotated pictures written
//   host    one long-lived Vostrel fed every picture (sizes change every frame)
//   python  a Python loop: cv2.imread and vostrel.Detector over the pictures
// Every run is a child process; its peak resident memory over all pictures
// is compared with a run over the first few pictures only.
//
// Usage: picture_soak [--pictures N] [--baseline N] [--modes folder,host,python]
//                     [--backends onnxruntime,opencv]
// Exit status: 0 every ratio within the goal, 1 a ratio above it, 2 a run
// failed.
#include <sys/resource.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "vostrel/frame.h"
#include "vostrel/vostrel.h"

namespace fs = std::filesystem;

namespace {

// Peak resident memory of the whole run against the short run, at most.
constexpr double kGoal = 1.3;

struct Size2 {
  int width;
  int height;
};
// Landscape and portrait, from a thumbnail to 3 megapixels.
const Size2 kSizes[] = {{320, 240},  {640, 360},   {640, 480},   {800, 600},  {1024, 768}, {1280, 720},
                        {1280, 960}, {1600, 1200}, {1920, 1080}, {480, 640},  {720, 1280}, {2048, 1536}};
constexpr int kSizeCount = sizeof(kSizes) / sizeof(kSizes[0]);
constexpr int kSourceCount = 5;
// Distinct pictures: every source at every size (5 and 12 share no factor).
constexpr int kVariants = kSourceCount * kSizeCount;

std::vector<std::string> Split(const std::string& text) {
  std::vector<std::string> parts;
  std::stringstream in(text);
  for (std::string part; std::getline(in, part, ',');) {
    if (!part.empty()) parts.push_back(part);
  }
  return parts;
}

// People at a desk and in a hall: two sample pictures and three frames of
// the sample video.
std::vector<cv::Mat> Sources() {
  std::vector<cv::Mat> sources;
  for (const char* name : {"basketball1.png", "messi5.jpg"}) {
    cv::Mat img = cv::imread(std::string(VOSTREL_SAMPLE_DIR) + "/" + name, cv::IMREAD_COLOR);
    if (!img.empty()) sources.push_back(img);
  }
  cv::VideoCapture video(std::string(VOSTREL_SAMPLE_DIR) + "/vtest.avi", cv::CAP_FFMPEG);
  for (int frame = 0; video.isOpened() && frame <= 400 && sources.size() < kSourceCount; ++frame) {
    cv::Mat img;
    if (!video.read(img)) break;
    if (frame % 200 == 0) sources.push_back(img.clone());
  }
  return sources;
}

// Writes the distinct pictures into `dir`: JPEG mostly, some PNG, some grey
// and some with an alpha channel. Returns their paths, or none on failure.
std::vector<std::string> WriteVariants(const fs::path& dir) {
  const std::vector<cv::Mat> sources = Sources();
  if (sources.size() != kSourceCount) {
    std::fprintf(stderr, "picture_soak: the sample pictures are missing in %s\n", VOSTREL_SAMPLE_DIR);
    return {};
  }
  std::error_code ec;
  fs::create_directories(dir, ec);
  std::vector<std::string> paths;
  for (int v = 0; v < kVariants; ++v) {
    const Size2 size = kSizes[v % kSizeCount];
    cv::Mat img;
    cv::resize(sources[v % kSourceCount], img, cv::Size(size.width, size.height), 0, 0, cv::INTER_AREA);
    const bool png = v % 7 == 3;
    if (v % 11 == 5) cv::cvtColor(img, img, cv::COLOR_BGR2GRAY);
    if (png && v % 2 == 0) cv::cvtColor(img, img, cv::COLOR_BGR2BGRA);
    const fs::path path = dir / ("v" + std::to_string(v) + (png ? ".png" : ".jpg"));
    if (!cv::imwrite(path.string(), img)) {
      std::fprintf(stderr, "picture_soak: cannot write %s\n", path.c_str());
      return {};
    }
    paths.push_back(path.string());
  }
  return paths;
}

// A folder of `count` pictures, the variants in turn (hard links where the
// file system has them).
bool MakeFolder(const fs::path& dir, const std::vector<std::string>& variants, int count) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  for (int i = 0; i < count && !ec; ++i) {
    const fs::path& from = variants[static_cast<size_t>(i % kVariants)];
    char name[32];
    std::snprintf(name, sizeof name, "p%06d", i);
    const fs::path to = dir / (name + from.extension().string());
    fs::create_hard_link(from, to, ec);
    if (ec) {
      ec.clear();
      fs::copy_file(from, to, ec);
    }
  }
  return !ec;
}

// Runs `argv` with `backend` chosen for the runtime; its standard output
// is discarded, its standard error goes to `log` and is shown when it
// fails. Returns the child's peak resident memory in KiB, or -1 when it
// could not run or did not exit 0.
long RunChild(const std::vector<std::string>& argv, const std::string& backend, const fs::path& log) {
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    ::setenv("MODELINFER_BACKEND", backend.c_str(), 1);
    ::setenv("PYTHONPATH", VOSTREL_PYTHON_BUILD_DIR, 1);
    const int null = ::open("/dev/null", O_WRONLY);
    if (null >= 0) ::dup2(null, STDOUT_FILENO);
    const int err = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (err >= 0) ::dup2(err, STDERR_FILENO);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    std::perror("picture_soak: exec");
    ::_exit(127);
  }
  int status = 0;
  struct rusage usage {};
  if (::wait4(pid, &status, 0, &usage) != pid) return -1;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "picture_soak: %s ended with wait status %d; its standard error:\n", argv[0].c_str(),
                 status);
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) std::fprintf(stderr, "  %s\n", line.c_str());
    return -1;
  }
  return usage.ru_maxrss;
}

std::string SelfPath() {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : self.string();
}

std::vector<std::string> ChildCommand(const std::string& mode, const fs::path& in, const fs::path& out) {
  if (mode == "folder") {
    return {VOSTREL_POSE_PROGRAM, "-q", "--no-progress", "-p", "-t", "-m",
            std::string(VOSTREL_BUILD_MODEL_DIR) + "/default.onnx", "-o", out.string(), in.string()};
  }
  if (mode == "host") return {SelfPath(), "--host-child", in.string()};
  // Sorted like the folder path; no person in a picture is not a failure.
  const std::string script =
      "import os, sys, cv2, vostrel\n"
      "det = vostrel.Detector(model=sys.argv[2], log='off', enable_tracking=True)\n"
      "for name in sorted(os.listdir(sys.argv[1])):\n"
      "    frame = cv2.imread(os.path.join(sys.argv[1], name), cv2.IMREAD_UNCHANGED)\n"
      "    det(frame, posture=True)\n";
  return {VOSTREL_PYTHON_PROGRAM, "-c", script, in.string(), std::string(VOSTREL_BUILD_MODEL_DIR) + "/default.onnx"};
}

// The long-lived host, run as a child: one detector, every picture of the
// folder in name order, handed over as the decoder gave it.
int HostChild(const std::string& folder) {
  std::vector<std::string> files;
  for (const fs::directory_entry& e : fs::directory_iterator(folder)) files.push_back(e.path().string());
  std::sort(files.begin(), files.end());
  Vostrel detector;
  detector.set_log_callback([](vostrel::LogLevel, const char*, void*) {}, nullptr);
  if (detector.init((std::string(VOSTREL_BUILD_MODEL_DIR) + "/default.onnx").c_str()) != 0) return 2;
  VostrelParams params;
  params.enable_tracking = true;
  detector.set_param(params);
  PoseFrameResult result;
  for (const std::string& file : files) {
    const cv::Mat img = cv::imread(file, cv::IMREAD_UNCHANGED);
    if (img.empty() || img.depth() != CV_8U) return 2;
    vostrel::FrameView view;
    view.data = img.data;
    view.height = img.rows;
    view.width = img.cols;
    view.stride = static_cast<int64_t>(img.step[0]);
    view.format = img.channels() == 1   ? vostrel::PixelFormat::GRAY
                  : img.channels() == 4 ? vostrel::PixelFormat::BGRA
                                        : vostrel::PixelFormat::BGR;
    const int rc = detector.inference(view, result, true);
    if (rc != 0 && rc != -2) return 2;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--host-child") == 0) return HostChild(argv[2]);
  int pictures = 1000;
  int baseline = 20;
  std::vector<std::string> modes = {"folder", "host"};
  if (std::strlen(VOSTREL_PYTHON_PROGRAM) > 0) modes.push_back("python");
  std::vector<std::string> backends = {"onnxruntime", "opencv"};
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i];
    if (key == "--pictures") {
      pictures = std::atoi(argv[i + 1]);
    } else if (key == "--baseline") {
      baseline = std::atoi(argv[i + 1]);
    } else if (key == "--modes") {
      modes = Split(argv[i + 1]);
    } else if (key == "--backends") {
      backends = Split(argv[i + 1]);
    } else {
      std::fprintf(stderr, "picture_soak: unknown option %s\n", key.c_str());
      return 2;
    }
  }
  if (argc % 2 == 0 || baseline < 1 || pictures <= baseline) {
    std::fprintf(stderr,
                 "usage: picture_soak [--pictures N] [--baseline M < N] [--modes folder,host,python] "
                 "[--backends onnxruntime,opencv]\n");
    return 2;
  }

  std::error_code tmp_ec;
  std::string pattern = (fs::temp_directory_path(tmp_ec) / "picture_soak.XXXXXX").string();
  const char* made = ::mkdtemp(pattern.data());
  if (made == nullptr) return 2;
  const fs::path work = made;
  const std::vector<std::string> variants = WriteVariants(work / "variants");
  int status = variants.empty() ? 2 : 0;
  if (status == 0 &&
      (!MakeFolder(work / "short", variants, baseline) || !MakeFolder(work / "long", variants, pictures))) {
    status = 2;
  }
  for (const std::string& mode : status == 0 ? modes : std::vector<std::string>()) {
    for (const std::string& backend : backends) {
      long peak[2] = {0, 0};
      const char* folders[2] = {"short", "long"};
      for (int k = 0; k < 2; ++k) {
        std::error_code ec;
        fs::remove_all(work / "out", ec);
        peak[k] = RunChild(ChildCommand(mode, work / folders[k], work / "out"), backend, work / "child.log");
      }
      if (peak[0] <= 0 || peak[1] <= 0) {
        std::printf("%-6s %-11s failed\n", mode.c_str(), backend.c_str());
        status = 2;
        continue;
      }
      const double ratio = static_cast<double>(peak[1]) / static_cast<double>(peak[0]);
      std::printf("%-6s %-11s peak RSS %4d pictures %7.1f MiB, %5d pictures %7.1f MiB, ratio %.2f (goal %.2f: %s)\n",
                  mode.c_str(), backend.c_str(), baseline, static_cast<double>(peak[0]) / 1024.0, pictures,
                  static_cast<double>(peak[1]) / 1024.0, ratio, kGoal, ratio <= kGoal ? "met" : "missed");
      std::fflush(stdout);
      if (ratio > kGoal && status == 0) status = 1;
    }
  }
  std::error_code ec;
  fs::remove_all(work, ec);
  return status;
}
