// What the log sink costs a frame. Per frame the SDK makes its instance's
// route current once per public call and checks it before each of its three
// per-frame lines (raw ranges, decoded count, selected detection); when the
// route is on, it formats and hands over those lines.
#include <string>

#include <benchmark/benchmark.h>

#include "common/log_sink.h"

namespace {

using vostrel::LogLevel;

// Lines of the sizes a frame writes.
const std::string kRanges = "pose raw ranges: box=[-7.81234,9.12345] cls=[-20,4.5678] kpt=[-3.45678,6.78901]";
const std::string kCount = "pose decoded detections: 3";
const std::string kSelected =
    "selected detection score=0.377541, kpt_scores=[0.952574,0.952574,0.952574,0.952574,0.952574,0.952574,"
    "0.952574,0.952574,0.952574,0.952574,0.952574,2.06115e-09,2.06115e-09,2.06115e-09,2.06115e-09,"
    "2.06115e-09,2.06115e-09]";

void Discard(LogLevel, const char* text, void* sink) { *static_cast<const char**>(sink) = text; }

void Frame(const log_sink::Route& route) {
  const log_sink::Scope scope(&route);
  if (log_sink::Enabled(LogLevel::Info)) log_sink::Info(kRanges);
  if (log_sink::Enabled(LogLevel::Info)) log_sink::Info(kCount);
  if (log_sink::Enabled(LogLevel::Info)) log_sink::Info(kSelected);
}

void BM_FrameLinesOff(benchmark::State& state) {
  log_sink::Route route;
  route.configure("off");
  for (auto _ : state) Frame(route);
}
BENCHMARK(BM_FrameLinesOff);

void BM_FrameLinesToCallback(benchmark::State& state) {
  const char* last = nullptr;
  log_sink::Route route;
  route.set_callback(Discard, &last);
  for (auto _ : state) {
    Frame(route);
    benchmark::DoNotOptimize(last);
  }
}
BENCHMARK(BM_FrameLinesToCallback);

void BM_FrameLinesToFile(benchmark::State& state) {
  log_sink::Route route;
  route.configure("/dev/null");
  for (auto _ : state) Frame(route);
}
BENCHMARK(BM_FrameLinesToFile);

}  // namespace
