/*
 * Writes a mosquitto configuration, runs the broker as a child process and records what a
 * libmosquitto client receives from it. Start picks ports and hands over to Launch, which stops an
 * earlier child, rewrites the configuration, spawns the broker and probes its ports until they
 * accept. Failures come back as text, and an empty string means success. On the subscriber's side
 * the library's network thread fills the message list and the subscribed flag under one mutex, and
 * the test's thread waits on the condition variable for them.
 */
#include "mqtt_broker.h"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mosquitto.h>

namespace {

using Clock = std::chrono::steady_clock;

// Probes with a full TCP connection that is closed again without sending a byte. Success shows
// that something listens on the port, not that it speaks MQTT.
bool Accepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// Returns the child's id, or -1 when fork fails. A failure after the fork can only show up as the
// child's exit status: 126 when the redirections fail, 127 when the program cannot be executed.
pid_t Spawn(const std::vector<std::string>& args, const std::string& log) {
  // execv wants writable char pointers, so they point into this copy. It is built before the fork
  // because allocating in the child of a multithreaded process can deadlock.
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  for (std::string& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int in = ::open("/dev/null", O_RDONLY);
    // Appending keeps the output of earlier launches when the broker is restarted on the same log.
    const int out = log.empty() ? ::open("/dev/null", O_WRONLY) : ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (in < 0 || out < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0) _exit(126);
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    // Ignored signals and the signal mask survive exec, so a SIGTERM ignored by the test runner
    // would leave Stop waiting forever. The calls for SIGKILL and SIGSTOP fail, which changes
    // nothing.
    for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &action, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execv(argv[0], argv.data());
    _exit(127);
  }
  return pid;
}

}  // namespace

// Gives -1 when the fork or the wait fails or a signal ended the program, so a caller that tests
// for 0 covers these cases too.
int RunProgram(const std::vector<std::string>& argv) {
  const pid_t pid = Spawn(argv, "");
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// Binds to port 0, which makes the kernel choose a free port, and reads the choice back with
// getsockname. The socket is closed before returning, so the port is not reserved. Returns 0 on
// failure.
int FreeLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof addr;
  int port = 0;
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &size) == 0) {
    port = ntohs(addr.sin_port);
  }
  if (fd >= 0) ::close(fd);
  return port;
}

std::string TestBroker::Start(const BrokerConfig& config) {
  config_ = config;
  const std::string mosquitto = FindProgram("mosquitto");
  if (mosquitto.empty()) return "the mosquitto broker is not installed";
  if (!config_.user.empty()) {
    const std::string passwd = FindProgram("mosquitto_passwd");
    if (passwd.empty()) return "mosquitto_passwd is not installed";
    // The -c option creates the password file anew, so a second Start does not keep users of the
    // first.
    if (RunProgram({passwd, "-b", "-c", dir_ + "/passwords", config_.user, config_.password}) != 0) {
      return "mosquitto_passwd failed";
    }
  }
  // Another process may take a free port before the broker binds it.
  std::string error;
  for (int attempt = 0; attempt < 3; ++attempt) {
    // Tests the caller's config, not the copy: config_.port is non-zero after the first attempt,
    // and testing it would retry the same port. A port fixed by the caller is kept for all three
    // attempts.
    if (config.port == 0) config_.port = FreeLoopbackPort();
    if (!config_.cert.empty()) tls_port_ = FreeLoopbackPort();
    error = Launch();
    if (error.empty()) return {};
  }
  return error;
}

// Leaves config_ and tls_port_ alone, which is why Restart comes back on the same ports. Stopping
// first lets the old broker save its store and release its ports before the new one starts.
std::string TestBroker::Launch() {
  Stop();
  const std::string conf = dir_ + "/mosquitto.conf";
  {
    // The enclosing block closes the stream, so the whole file is on disk before the broker reads
    // it.
    std::ofstream out(conf);
    // Run as root (tests in CI), mosquitto would switch to its own user, who
    // cannot read this folder.
    out << "user root\nper_listener_settings false\n"
        << "persistence true\npersistence_location " << dir_ << "/\n"
        << "log_dest stderr\nlog_type error\nlog_type warning\nlog_type notice\n";
    if (config_.user.empty()) {
      out << "allow_anonymous true\n";
    } else {
      out << "allow_anonymous false\npassword_file " << dir_ << "/passwords\n";
    }
    out << "listener " << config_.port << " 127.0.0.1\n";
    if (!config_.cert.empty()) {
      out << "listener " << tls_port_ << " 127.0.0.1\ncertfile " << config_.cert << "\nkeyfile " << config_.key << "\n";
    }
  }
  const std::string mosquitto = FindProgram("mosquitto");
  pid_ = Spawn({mosquitto, "-c", conf}, dir_ + "/broker.log");
  if (pid_ < 0) return "cannot start mosquitto";
  const auto deadline = Clock::now() + std::chrono::seconds(10 * TimeScale());
  while (Clock::now() < deadline) {
    int status = 0;
    // Checked before probing, because a broker that lost its port exits while the process that
    // took the port may accept the connection. The child is reaped here, so pid_ is cleared to
    // keep Stop from signalling a reused id.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      std::ifstream log(dir_ + "/broker.log");
      std::stringstream text;
      text << log.rdbuf();
      return "mosquitto ended at once: " + text.str();
    }
    if (Accepts(config_.port) && (tls_port_ == 0 || Accepts(tls_port_))) return {};
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  Stop();
  return "mosquitto did not listen within 10 s";
}

// Does nothing when no child is held, so repeated calls and the destructor are harmless. The
// blocking wait returns only when the broker has ended.
void TestBroker::Stop() {
  if (pid_ < 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

TestSubscriber::~TestSubscriber() { Close(); }

void TestSubscriber::Close() {
  if (m_ == nullptr) return;
  // The order matters: the loop thread ends by itself only after a requested disconnect, and
  // loop_stop without force joins it. After that no callback can use the client or this object,
  // and the client can be destroyed.
  mosquitto_disconnect(m_);
  mosquitto_loop_stop(m_, false);
  mosquitto_destroy(m_);
  m_ = nullptr;
}

// Runs on the library's thread. Topic and payload are copied because the library frees the message
// after the callback. The payload is taken by length, so zero bytes in it survive.
void TestSubscriber::OnMessage(mosquitto*, void* self, const mosquitto_message* message) {
  auto* s = static_cast<TestSubscriber*>(self);
  MqttMessage m;
  m.topic = message->topic;
  m.payload.assign(static_cast<const char*>(message->payload), static_cast<size_t>(message->payloadlen));
  m.retain = message->retain;
  m.qos = message->qos;
  std::lock_guard<std::mutex> lock(s->mu_);
  s->messages_.push_back(std::move(m));
  s->cv_.notify_all();
}

void TestSubscriber::OnSubscribe(mosquitto*, void* self, int, int, const int*) {
  auto* s = static_cast<TestSubscriber*>(self);
  std::lock_guard<std::mutex> lock(s->mu_);
  s->subscribed_ = true;
  s->cv_.notify_all();
}

std::string TestSubscriber::Connect(int port, const std::string& client_id, const BrokerConfig& credentials,
                                    const std::string& filter, bool persistent) {
  // A static local is initialised once, even with several subscribers, as the library's global
  // setup requires.
  static const int init = mosquitto_lib_init();
  (void)init;
  // The second argument asks for a clean session, hence the negation. The last one is the pointer
  // the callbacks receive as self.
  m_ = mosquitto_new(client_id.c_str(), !persistent, this);
  if (m_ == nullptr) return "mosquitto_new failed";
  mosquitto_message_callback_set(m_, OnMessage);
  mosquitto_subscribe_callback_set(m_, OnSubscribe);
  mosquitto_reconnect_delay_set(m_, 1, 1, false);
  if (!credentials.user.empty()) mosquitto_username_pw_set(m_, credentials.user.c_str(), credentials.password.c_str());
  // Subscribed again after every reconnection, in case the broker lost the session.
  filter_ = filter;
  // A lambda without captures converts to the C callback type. When the broker refuses the login,
  // rc is not 0, nothing is subscribed and the wait below runs out.
  mosquitto_connect_callback_set(m_, [](mosquitto* m, void* self, int rc) {
    if (rc == 0) mosquitto_subscribe(m, nullptr, static_cast<TestSubscriber*>(self)->filter_.c_str(), 1);
  });
  if (mosquitto_connect(m_, "127.0.0.1", port, 30) != MOSQ_ERR_SUCCESS) return "cannot connect the subscriber";
  if (mosquitto_loop_start(m_) != MOSQ_ERR_SUCCESS) return "cannot start the subscriber's thread";
  std::unique_lock<std::mutex> lock(mu_);
  // The predicate is tested before sleeping, so a confirmation that arrived before this wait is
  // not missed.
  if (!cv_.wait_for(lock, std::chrono::seconds(10 * TimeScale()), [&] { return subscribed_; })) {
    return "the subscription was not confirmed";
  }
  return {};
}

std::vector<MqttMessage> TestSubscriber::Messages() {
  std::lock_guard<std::mutex> lock(mu_);
  return messages_;
}

std::vector<std::string> TestSubscriber::Payloads(const std::string& suffix) {
  std::vector<std::string> out;
  for (const MqttMessage& m : Messages()) {
    if (m.retain) continue;
    // The size check keeps the subtraction from wrapping. With suffix "/events", the topic
    // "a/events" is compared from position 8 - 7 = 1 and matches.
    if (m.topic.size() >= suffix.size() && m.topic.compare(m.topic.size() - suffix.size(), suffix.size(), suffix) == 0) {
      out.push_back(m.payload);
    }
  }
  return out;
}

// The predicate runs with the mutex held, so it must use the vector it is given: calling Messages
// or Payloads from it would lock the same mutex again.
bool TestSubscriber::WaitFor(const std::function<bool(const std::vector<MqttMessage>&)>& done, double seconds) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, std::chrono::duration<double>(seconds * TimeScale()), [&] { return done(messages_); });
}
