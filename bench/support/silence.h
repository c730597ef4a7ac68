// Swallows what the code under measurement writes to std::cout (the
// decoder's per-frame lines), for the length of a scope.
#ifndef VOSTREL_BENCH_SILENCE_H
#define VOSTREL_BENCH_SILENCE_H

#include <iostream>
#include <streambuf>

class Silence {
 public:
  Silence() : saved_(std::cout.rdbuf(&null_)) {}
  ~Silence() { std::cout.rdbuf(saved_); }
  Silence(const Silence&) = delete;
  Silence& operator=(const Silence&) = delete;

 private:
  class NullBuffer : public std::streambuf {
   protected:
    int overflow(int c) override { return c; }
    std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
  };
  NullBuffer null_;
  std::streambuf* saved_;
};

#endif  // VOSTREL_BENCH_SILENCE_H
