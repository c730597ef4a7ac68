/*
 * Points descriptors 1 and 2 at temporary files and keeps duplicates of the old ones. Stopping
 * puts the duplicates back and reads both files into strings. The accessors stop the capture
 * themselves, so reading either stream ends both.
 */
#include "support/capture_output.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>
#include <iostream>

namespace {
int TempFile() {
  std::string pattern = (std::filesystem::temp_directory_path() / "vostrel_capture_XXXXXX").string();
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  const int fd = mkstemp(name.data());
  if (fd < 0) std::abort();
  // With its name gone, the file lasts only as long as a descriptor to it is open.
  unlink(name.data());
  return fd;
}

std::string ReadAll(int fd) {
  std::string text;
  // Writes through the duplicate moved the shared offset to the end, so it must be rewound.
  lseek(fd, 0, SEEK_SET);
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  return text;
}
}  // namespace

CaptureOutput::CaptureOutput() {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  saved_out_ = dup(1);
  saved_err_ = dup(2);
  file_out_ = TempFile();
  file_err_ = TempFile();
  dup2(file_out_, 1);
  dup2(file_err_, 2);
}

CaptureOutput::~CaptureOutput() { stop(); }

void CaptureOutput::stop() {
  if (stopped_) return;
  stopped_ = true;
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  dup2(saved_out_, 1);
  dup2(saved_err_, 2);
  close(saved_out_);
  close(saved_err_);
  out_ = ReadAll(file_out_);
  err_ = ReadAll(file_err_);
  close(file_out_);
  close(file_err_);
}

const std::string& CaptureOutput::out() {
  stop();
  return out_;
}

const std::string& CaptureOutput::err() {
  stop();
  return err_;
}
