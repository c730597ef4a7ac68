#include "mqtt_client.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <utility>
#include <vector>

#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <mosquitto.h>

namespace vostrel_pose {
namespace {

using Clock = std::chrono::steady_clock;

// Messages handed to the connection and not yet acknowledged, at most: enough
// to fill a local network's round trip, few to send again after a loss.
constexpr size_t kWindow = 20;
// Reconnection delays: doubled after every failed attempt, up to the
// maximum, and each drawn from its upper half so that a site's boards do not
// all come back at the same instant after a broker restart.
constexpr double kFirstDelayS = 1.0;
constexpr double kMaxDelayS = 60.0;
// Idle wake-ups of a connected client, for the keep-alive pings.
constexpr int kIdlePollMs = 5000;
// The "offline" status at the end may take this much past the deadline.
constexpr double kOfflineGraceS = 1.0;
// The last will and the last status of a client that goes.
constexpr char kOffline[] = "offline";

Clock::duration Seconds(double seconds) {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

std::atomic<int> g_left_behind{0};

void InitLibraryOnce() {
  static std::once_flag once;
  std::call_once(once, [] { mosquitto_lib_init(); });
}

}  // namespace

struct MqttClient::State {
  enum class Kind { kEvent, kState, kRestate };
  struct Pending {
    std::string topic;
    std::string payload;
    Kind kind = Kind::kEvent;
    int mid = -1;  // in flight under this message id; -1: not handed over
  };

  MqttConnection c;
  size_t limit = 0;
  size_t window = kWindow;
  Sink warn;
  int wake_fd = -1;

  // Shared with the callers, under `mu`.
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Pending> queue;  // oldest first; the first `in_flight` are handed over
  size_t in_flight = 0;
  std::map<std::string, std::string> acked_states;  // the newest state the broker took, per topic
  std::optional<Pending> frame;
  bool connected = false;
  bool first_outcome = false;
  std::string first_error;
  bool finishing = false;
  Clock::time_point finish_deadline;
  bool done = false;
  bool silent = false;
  bool warned_full = false;
  MqttTotals totals;

  // The network thread's own.
  mosquitto* m = nullptr;
  bool ever_connected = false;
  int connack = -1;  // from the callback: -1 none yet, else the broker's answer
  std::vector<int> acked;
  std::string last_log_error;
  int status_mid = -1;
  bool status_acked = false;
  std::thread thread;

  ~State() {
    if (m != nullptr) mosquitto_destroy(m);
    if (wake_fd >= 0) ::close(wake_fd);
  }

  void Wake() const {
    const uint64_t one = 1;
    if (wake_fd >= 0) (void)!::write(wake_fd, &one, sizeof one);
  }

  // Lines to print, collected under `mu` and printed outside it.
  void Say(std::vector<std::string>& lines) {
    if (lines.empty()) return;
    {
      std::lock_guard<std::mutex> lock(mu);
      if (silent) return;
    }
    for (const std::string& line : lines) warn(line);
    lines.clear();
  }

  std::string Broker() const {
    const bool v6 = c.host.find(':') != std::string::npos;
    return std::string(c.tls ? "mqtts://" : "mqtt://") + (v6 ? "[" + c.host + "]" : c.host) + ":" +
           std::to_string(c.port);
  }

  static void OnConnect(mosquitto*, void* self, int rc) { static_cast<State*>(self)->connack = rc; }
  static void OnPublish(mosquitto*, void* self, int mid) { static_cast<State*>(self)->acked.push_back(mid); }
  static void OnLog(mosquitto*, void* self, int level, const char* text) {
    if (level == MOSQ_LOG_ERR && text != nullptr) static_cast<State*>(self)->last_log_error = text;
  }

  // A fresh client for every connection: nothing the library kept of the
  // last one is sent again behind our back, so the queue alone decides.
  bool Reset(std::string& error) {
    const int rc = m == nullptr ? MOSQ_ERR_SUCCESS : mosquitto_reinitialise(m, c.client_id.c_str(), true, this);
    if (m == nullptr) m = mosquitto_new(c.client_id.c_str(), true, this);
    if (m == nullptr || rc != MOSQ_ERR_SUCCESS) {
      error = "cannot create the client";
      return false;
    }
    mosquitto_int_option(m, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    mosquitto_connect_callback_set(m, OnConnect);
    mosquitto_publish_callback_set(m, OnPublish);
    mosquitto_log_callback_set(m, OnLog);
    mosquitto_max_inflight_messages_set(m, 0);  // the window is kept here
    int step = mosquitto_will_set(m, c.status_topic.c_str(), sizeof kOffline - 1, kOffline, 1, true);
    if (step == MOSQ_ERR_SUCCESS && c.has_username) {
      step = mosquitto_username_pw_set(m, c.username.c_str(), c.has_password ? c.password.c_str() : nullptr);
    }
    if (step == MOSQ_ERR_SUCCESS && c.tls) {
      if (c.ca_file.empty()) {
        step = mosquitto_int_option(m, MOSQ_OPT_TLS_USE_OS_CERTS, 1);
      } else {
        step = mosquitto_tls_set(m, c.ca_file.c_str(), nullptr, nullptr, nullptr, nullptr);
      }
    }
    if (step != MOSQ_ERR_SUCCESS) {
      error = std::string("cannot set up the client: ") + mosquitto_strerror(step);
      return false;
    }
    connack = -1;
    acked.clear();
    last_log_error.clear();
    status_mid = -1;
    status_acked = false;
    return true;
  }

  std::string Reason(int rc) const {
    if (rc == MOSQ_ERR_ERRNO) return std::strerror(errno);
    if (rc == MOSQ_ERR_EAI) return "the host name cannot be resolved";
    if (rc == MOSQ_ERR_TLS && !last_log_error.empty()) return "TLS: " + last_log_error;
    if (rc == MOSQ_ERR_KEEPALIVE) return "the broker stopped answering";
    return mosquitto_strerror(rc);
  }

  // Everything in flight goes back to unsent; the next connection sends it
  // again, oldest first. Called with `mu` held.
  void ForgetFlight() {
    for (size_t i = 0; i < in_flight; ++i) queue[i].mid = -1;
    in_flight = 0;
    frame.reset();
    connected = false;
  }

  // Called with `mu` held.
  void TakeAcks() {
    for (const int mid : acked) {
      if (mid == status_mid) {
        status_acked = true;
        continue;
      }
      for (size_t i = 0; i < in_flight; ++i) {
        if (queue[i].mid != mid) continue;
        Pending& p = queue[i];
        if (p.kind == Kind::kEvent) ++totals.events_published;
        if (p.kind == Kind::kState) ++totals.states_published;
        if (p.kind != Kind::kEvent) acked_states[p.topic] = std::move(p.payload);
        queue.erase(queue.begin() + static_cast<std::ptrdiff_t>(i));
        --in_flight;
        break;
      }
    }
    acked.clear();
  }

  // A broker that restarted without its store has forgotten the retained
  // states: each topic's newest one goes first, unless a newer one waits.
  // Called with `mu` held, nothing in flight.
  void Restate() {
    for (auto it = acked_states.rbegin(); it != acked_states.rend(); ++it) {
      const bool newer = std::any_of(queue.begin(), queue.end(), [&](const Pending& p) {
        return p.kind != Kind::kEvent && p.topic == it->first;
      });
      if (!newer) queue.push_front({it->first, it->second, Kind::kRestate, -1});
    }
  }

  // Hands over what the window takes. Called with `mu` held.
  // ensures: MOSQ_ERR_SUCCESS, or the error of a connection gone bad.
  int Pump() {
    while (in_flight < queue.size() && in_flight < window) {
      Pending& p = queue[in_flight];
      int mid = 0;
      const int rc = mosquitto_publish(m, &mid, p.topic.c_str(), static_cast<int>(p.payload.size()),
                                       p.payload.data(), 1, p.kind != Kind::kEvent);
      if (rc != MOSQ_ERR_SUCCESS) return rc;
      p.mid = mid;
      ++in_flight;
    }
    if (frame) {
      const int rc = mosquitto_publish(m, nullptr, frame->topic.c_str(), static_cast<int>(frame->payload.size()),
                                       frame->payload.data(), 0, false);
      frame.reset();
      if (rc != MOSQ_ERR_SUCCESS) return rc;
      ++totals.frames_published;
    }
    return MOSQ_ERR_SUCCESS;
  }

  // Events and states left, restatements not counted. Called with `mu` held.
  int64_t Unsent() const {
    return std::count_if(queue.begin(), queue.end(), [](const Pending& p) { return p.kind != Kind::kRestate; });
  }

  bool Drained() const { return queue.empty(); }

  void Queue(const std::string& topic, std::string payload, bool state) {
    bool warn_now = false;
    {
      std::lock_guard<std::mutex> lock(mu);
      if (finishing) return;
      queue.push_back({topic, std::move(payload), state ? Kind::kState : Kind::kEvent, -1});
      if (queue.size() > limit) {
        // The oldest that is not in flight; the window never exceeds the limit.
        const auto oldest = queue.begin() + static_cast<std::ptrdiff_t>(in_flight);
        if (oldest->kind == Kind::kEvent) ++totals.events_dropped;
        if (oldest->kind == Kind::kState) ++totals.states_dropped;
        queue.erase(oldest);
        warn_now = !warned_full && !silent;
        warned_full = true;
      }
    }
    if (warn_now) {
      warn("warning: mqtt: " + std::to_string(limit) +
           " messages are waiting for the broker; the oldest are dropped from now on (the summary counts them)");
    }
    Wake();
  }

  void Run();
};

void MqttClient::State::Run() {
  std::minstd_rand random(static_cast<unsigned>(Clock::now().time_since_epoch().count()));
  double delay = kFirstDelayS;
  Clock::time_point next_attempt = Clock::now();
  Clock::time_point answer_deadline;
  enum class Link { kDown, kWaitingForAnswer, kUp } link = Link::kDown;
  bool offline_sent = false;
  Clock::time_point down_since = Clock::now();
  std::string told;  // the last failure reason printed in this outage
  std::vector<std::string> lines;

  // Ends the connection attempt or the connection with `reason`.
  const auto fail = [&](const std::string& reason) {
    const bool was_up = link == Link::kUp;
    link = Link::kDown;
    {
      std::lock_guard<std::mutex> lock(mu);
      // Acknowledgements read just before the connection broke still count.
      TakeAcks();
      ForgetFlight();
      if (!first_outcome) {
        first_outcome = true;
        first_error = reason;
        told = reason;
        cv.notify_all();
      } else if (was_up) {
        lines.push_back("warning: mqtt: lost the connection to " + Broker() + " (" + reason +
                        "); the run goes on and events wait in memory (at most " + std::to_string(limit) + ")");
        told.clear();
        down_since = Clock::now();
      } else if (reason != told && !finishing) {
        lines.push_back("warning: mqtt: cannot connect to " + Broker() + ": " + reason + "; trying again");
        told = reason;
      }
    }
    if (was_up) delay = kFirstDelayS;
    std::uniform_real_distribution<double> draw(delay / 2.0, delay);
    next_attempt = Clock::now() + Seconds(draw(random));
    delay = std::min(delay * 2.0, kMaxDelayS);
    std::string ignored;
    Reset(ignored);
  };

  for (;;) {
    Say(lines);
    bool finishing_now = false;
    Clock::time_point deadline;
    {
      std::lock_guard<std::mutex> lock(mu);
      finishing_now = finishing;
      deadline = finish_deadline;
    }
    const Clock::time_point now = Clock::now();
    const bool past_deadline = finishing_now && now >= deadline;
    if (link != Link::kUp && past_deadline) break;

    if (link == Link::kDown && now >= next_attempt) {
      std::string error;
      if (!Reset(error)) {
        fail(error);
        continue;
      }
      const int rc = mosquitto_connect(m, c.host.c_str(), c.port, c.keepalive_s);
      if (rc != MOSQ_ERR_SUCCESS) {
        fail(Reason(rc));
        continue;
      }
      link = Link::kWaitingForAnswer;
      answer_deadline = Clock::now() + Seconds(c.answer_timeout_s);
    }

    if (link == Link::kUp && finishing_now) {
      bool drained = false;
      {
        std::lock_guard<std::mutex> lock(mu);
        drained = Drained();
      }
      if ((drained || past_deadline) && !offline_sent) {
        status_acked = false;
        if (mosquitto_publish(m, &status_mid, c.status_topic.c_str(), sizeof kOffline - 1, kOffline, 1, true) !=
            MOSQ_ERR_SUCCESS) {
          break;
        }
        offline_sent = true;
      }
      const bool grace_over = now >= deadline + Seconds(kOfflineGraceS);
      if (offline_sent && (status_acked || grace_over)) {
        mosquitto_disconnect(m);
        mosquitto_loop_write(m, 1);
        break;
      }
    }

    // Wait for the socket, a caller, or the next timer.
    int timeout_ms = kIdlePollMs;
    const auto until = [&](Clock::time_point t) {
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t - Clock::now()).count();
      timeout_ms = static_cast<int>(std::clamp<long long>(ms + 1, 0, timeout_ms));
    };
    if (link == Link::kDown) until(next_attempt);
    if (link == Link::kWaitingForAnswer) until(answer_deadline);
    if (finishing_now) {
      until(offline_sent ? deadline + Seconds(kOfflineGraceS) : deadline);
    }
    pollfd fds[2] = {{wake_fd, POLLIN, 0}, {-1, 0, 0}};
    const int sock = link == Link::kDown ? -1 : mosquitto_socket(m);
    if (sock >= 0) fds[1] = {sock, static_cast<short>(POLLIN | (mosquitto_want_write(m) ? POLLOUT : 0)), 0};
    if (::poll(fds, sock >= 0 ? 2 : 1, timeout_ms) < 0 && errno != EINTR) break;
    if (fds[0].revents & POLLIN) {
      uint64_t count = 0;
      (void)!::read(wake_fd, &count, sizeof count);
    }
    if (link == Link::kDown) continue;

    int rc = MOSQ_ERR_SUCCESS;
    if (sock >= 0 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) rc = mosquitto_loop_read(m, 1);
    if (rc == MOSQ_ERR_SUCCESS && sock >= 0 && (fds[1].revents & POLLOUT)) rc = mosquitto_loop_write(m, 1);
    if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_loop_misc(m);

    if (link == Link::kWaitingForAnswer && connack >= 0) {
      if (connack != 0) {
        fail(std::string("the broker refused the connection: ") + mosquitto_connack_string(connack));
        continue;
      }
      link = Link::kUp;
      delay = kFirstDelayS;
      static const char kOnline[] = "online";
      rc = mosquitto_publish(m, &status_mid, c.status_topic.c_str(), sizeof kOnline - 1, kOnline, 1, true);
      std::lock_guard<std::mutex> lock(mu);
      connected = true;
      Restate();
      if (!first_outcome) {
        first_outcome = true;
        cv.notify_all();
      } else {
        if (ever_connected) ++totals.reconnects;
        const auto outage = std::chrono::duration<double>(Clock::now() - down_since).count();
        char seconds[32];
        std::snprintf(seconds, sizeof seconds, "%.1f", outage);
        lines.push_back("mqtt: connected to " + Broker() + (ever_connected ? " again after " + std::string(seconds) + " s" : "") +
                        "; " + std::to_string(Unsent()) + " messages waiting are sent now");
      }
      ever_connected = true;
    }
    if (rc != MOSQ_ERR_SUCCESS) {
      fail(Reason(rc));
      continue;
    }
    if (link == Link::kWaitingForAnswer && Clock::now() >= answer_deadline) {
      char seconds[32];
      std::snprintf(seconds, sizeof seconds, "%g", c.answer_timeout_s);
      fail(std::string("no answer within ") + seconds + " s");
      continue;
    }
    if (link == Link::kUp) {
      std::lock_guard<std::mutex> lock(mu);
      TakeAcks();
      rc = Pump();
      if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_loop_write(m, 1);
    }
    if (rc != MOSQ_ERR_SUCCESS) fail(Reason(rc));
  }
  {
    std::lock_guard<std::mutex> lock(mu);
    if (link == Link::kUp) TakeAcks();
    ForgetFlight();
    if (!first_outcome) {
      first_outcome = true;
      first_error = "stopped before the broker answered";
    }
    done = true;
    cv.notify_all();
  }
  Say(lines);
}

MqttClient::MqttClient(MqttConnection connection, int64_t queue_limit, Sink warn) : state_(std::make_shared<State>()) {
  InitLibraryOnce();
  state_->c = std::move(connection);
  state_->limit = static_cast<size_t>(std::max<int64_t>(1, queue_limit));
  state_->window = std::min(kWindow, state_->limit);
  state_->warn = std::move(warn);
  state_->wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

MqttClient::~MqttClient() {
  if (state_->thread.joinable()) {
    MqttTotals ignored;
    Finish(0.0, ignored);
  }
}

std::string MqttClient::BrokerText() const { return state_->Broker(); }

std::string MqttClient::Start(double timeout_s) {
  State& s = *state_;
  if (s.wake_fd < 0) return std::string("cannot create the client's wake-up descriptor: ") + std::strerror(errno);
  // The thread keeps the state alive if it has to be left behind.
  std::shared_ptr<State> keep = state_;
  s.thread = std::thread([keep] { keep->Run(); });
  std::unique_lock<std::mutex> lock(s.mu);
  // A connection attempt itself may block before the answer's own timeout starts.
  const auto wait = std::chrono::duration<double>(timeout_s + s.c.answer_timeout_s);
  if (!s.cv.wait_for(lock, wait, [&] { return s.first_outcome; })) {
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%g", timeout_s);
    return std::string("no answer within ") + seconds + " s";
  }
  return s.first_error;
}

void MqttClient::Event(const std::string& topic, std::string payload) { state_->Queue(topic, std::move(payload), false); }

void MqttClient::Retain(const std::string& topic, std::string payload) { state_->Queue(topic, std::move(payload), true); }

void MqttClient::Frame(const std::string& topic, std::string payload) {
  State& s = *state_;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    if (s.finishing || !s.connected) return;
    s.frame = State::Pending{topic, std::move(payload), State::Kind::kEvent, -1};
  }
  s.Wake();
}

bool MqttClient::Finish(double timeout_s, MqttTotals& totals) {
  State& s = *state_;
  if (!s.thread.joinable()) {
    std::lock_guard<std::mutex> lock(s.mu);
    totals = s.totals;
    totals.queued = s.Unsent();
    return true;
  }
  const auto timeout = Seconds(timeout_s);
  std::unique_lock<std::mutex> lock(s.mu);
  s.finishing = true;
  s.finish_deadline = Clock::now() + timeout;
  s.Wake();
  const auto grace = Seconds(kOfflineGraceS + 1.0);
  const bool ended = s.cv.wait_until(lock, s.finish_deadline + grace, [&] { return s.done; });
  s.silent = true;
  totals = s.totals;
  totals.queued = s.Unsent();
  lock.unlock();
  if (ended) {
    s.thread.join();
  } else {
    s.thread.detach();
    ++g_left_behind;
  }
  return ended;
}

bool MqttThreadsLeftBehind() { return g_left_behind.load() > 0; }

}  // namespace vostrel_pose
