// What one local broker takes: N simulated boards, each a vostrel-pose MQTT
// client (the program's own, tools/vostrel-pose/mqtt_client.cpp) with its
// own connection, publish event-sized QoS 1 messages to a mosquitto broker
// started on 127.0.0.1; the figure is the messages per second the broker
// acknowledged to all of them together. The broker and the boards share
// this machine, so this is a floor for a broker on a machine of its own.
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <stdlib.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "mqtt_broker.h"
#include "mqtt_client.h"

namespace {

// An event line as the sample video gives them (180 bytes).
const std::string kEvent =
    R"({"schema":1,"event":"started","posture":"head_down_or_lying","code":2,"start_ms":3100.0,"end_ms":null,)"
    R"("duration_ms":null,"track_id":0,"source":"/dev/video0","pad":"xxxxxxxxxxxxxxxxxxxx"})";

struct Broker {
  std::string dir;
  std::unique_ptr<TestBroker> broker;
  std::string error;
  Broker() {
    char pattern[] = "/tmp/vostrel_mqtt_bench_XXXXXX";
    dir = ::mkdtemp(pattern) ? pattern : "/tmp";
    broker = std::make_unique<TestBroker>(dir);
    error = broker->Start(BrokerConfig{});
  }
};

Broker& SharedBroker() {
  static Broker b;
  return b;
}

void BM_BoardsPublishEvents(benchmark::State& state) {
  Broker& b = SharedBroker();
  if (!b.error.empty()) {
    state.SkipWithError(("no broker: " + b.error).c_str());
    return;
  }
  const int boards = static_cast<int>(state.range(0));
  const int per_board = static_cast<int>(state.range(1));
  int64_t total = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<std::unique_ptr<vostrel_pose::MqttClient>> clients;
    for (int i = 0; i < boards; ++i) {
      vostrel_pose::MqttConnection c;
      c.host = "127.0.0.1";
      c.port = b.broker->port();
      c.client_id = "bench-board-" + std::to_string(i);
      c.status_topic = "vostrel/board" + std::to_string(i) + "/video0/status";
      clients.push_back(std::make_unique<vostrel_pose::MqttClient>(c, per_board, [](const std::string&) {}));
      if (!clients.back()->Start(10.0).empty()) {
        state.SkipWithError("a board could not connect");
        return;
      }
    }
    state.ResumeTiming();
    for (int i = 0; i < boards; ++i) {
      const std::string topic = "vostrel/board" + std::to_string(i) + "/video0/events";
      for (int k = 0; k < per_board; ++k) clients[static_cast<size_t>(i)]->Event(topic, kEvent);
    }
    // Finishing waits for every acknowledgement: the time of the whole lot.
    for (auto& client : clients) {
      vostrel_pose::MqttTotals t;
      client->Finish(120.0, t);
      total += t.events_published;
      if (t.events_published != per_board) state.SkipWithError("messages were left unacknowledged");
    }
  }
  state.counters["msgs_per_s"] = benchmark::Counter(static_cast<double>(total), benchmark::Counter::kIsRate);
  state.counters["bytes_per_msg"] = static_cast<double>(kEvent.size());
}
BENCHMARK(BM_BoardsPublishEvents)
    ->ArgsProduct({{1, 8, 32, 128}, {2000}})
    ->ArgNames({"boards", "per_board"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
