// Captures what the process writes to its standard output and error (file
// descriptors 1 and 2, so both iostreams and stdio are seen).
#ifndef VOSTREL_TESTS_CAPTURE_OUTPUT_H
#define VOSTREL_TESTS_CAPTURE_OUTPUT_H

#include <string>

class CaptureOutput {
 public:
  CaptureOutput();   // starts capturing
  ~CaptureOutput();  // stops if still capturing
  CaptureOutput(const CaptureOutput&) = delete;
  CaptureOutput& operator=(const CaptureOutput&) = delete;

  // Stops capturing and keeps what was written.
  void stop();
  const std::string& out();
  const std::string& err();

 private:
  int saved_out_ = -1;
  int saved_err_ = -1;
  int file_out_ = -1;
  int file_err_ = -1;
  bool stopped_ = false;
  std::string out_;
  std::string err_;
};

#endif  // VOSTREL_TESTS_CAPTURE_OUTPUT_H
