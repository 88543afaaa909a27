// A small HTTP/1.1 load client for the benchmark and fault scripts, for what wrk cannot do: bind
// each connection to its own loopback source address (the service limits some routes per client
// address), open thousands of idle or trickling connections, and record the ids that answers
// carry.
//
//   loadgen MODE --port P --request FILE [options]
//
// FILE holds the raw bytes of one request, sent as they are on every request of a connection.
// Modes:
//   load  each of --conns connections sends a request, reads the answer, and again, until
//         --duration seconds have passed (or --total answers came back);
//   once  --conns connections open together, each sends one request, reads one answer and
//         closes; ends when all are done or at --duration;
//   hold  --conns connections each get one answer, then stay open and idle; prints "ready N"
//         when all are idle, then holds them for --duration seconds;
//   slow  --conns connections send the request one byte every --interval seconds, for
//         --duration seconds, never finishing it;
//   stall --conns connections send FILE's bytes once (an unfinished request, or nothing when
//         FILE is empty), then wait without reading or sending until --duration seconds have
//         passed or the server closes them.
// Options:
//   --host A          server address (default 127.0.0.1)
//   --threads N       event loops (default 4)
//   --spread BASE     bind every new connection to the next loopback address from index BASE
//                     (127.s.t.u with s in 1..254, u in 1..254); without it the kernel chooses
//   --rotate N        after N answers, close and reconnect from a fresh source address
//   --record FILE     append the "id" of every 201 answer to FILE, one a line
//   --connect-rate N  open at most N connections per second per thread (hold, slow)
//
// Prints one JSON object: answers, seconds, rate, latency percentiles in milliseconds (from the
// first byte sent to the last byte read), answers by status, errors, connections opened, and for
// hold and slow how many connections the server still kept open at the end.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

enum class Mode { kLoad, kOnce, kHold, kSlow, kStall };

struct Options {
  Mode mode = Mode::kLoad;
  std::string host = "127.0.0.1";
  int port = 0;
  int conns = 64;
  int threads = 4;
  double duration = 10;
  long total = 0;
  std::string request;
  bool spread = false;
  uint32_t srcBase = 0;
  int rotate = 0;
  std::string record;
  double interval = 1.0;
  int connectRate = 0;
};

[[noreturn]] void die(const std::string& msg) {
  std::fprintf(stderr, "loadgen: %s\n", msg.c_str());
  std::exit(2);
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Loopback source number `i` as an address in network order; avoids .0 and .255 in the last
// octet and 127.0.x.x, where the server itself listens.
in_addr_t sourceAddress(uint32_t i) {
  uint32_t u = 1 + i % 254;
  uint32_t t = (i / 254) % 256;
  uint32_t s = 1 + (i / (254 * 256)) % 254;
  return htonl((127u << 24) | (s << 16) | (t << 8) | u);
}

std::atomic<uint32_t> nextSource{0};

struct Stats {
  std::vector<uint32_t> latencyUs;
  std::map<int, long> statuses;
  long errors = 0;
  long connects = 0;
  long open = 0;  // hold/slow: connections still open at the end
  std::vector<std::string> ids;
};

enum class State { kConnecting, kSending, kReading, kIdle, kTrickling, kDone, kRetry };

struct Conn {
  int fd = -1;
  State state = State::kDone;
  size_t sent = 0;
  std::string in;
  Clock::time_point start;
  Clock::time_point retryAt;
  Clock::time_point nextByte;
  int answered = 0;  // answers on this connection
  bool answeredOnce = false;
};

class Loop {
 public:
  Loop(const Options& o, int nconns, Clock::time_point deadline, std::atomic<long>& answered,
       std::atomic<int>& idleCount, std::atomic<bool>& stop)
      : o_(o),
        conns_(static_cast<size_t>(nconns)),
        deadline_(deadline),
        answered_(answered),
        idleCount_(idleCount),
        stop_(stop) {
    ep_ = epoll_create1(EPOLL_CLOEXEC);
    if (ep_ < 0) die("epoll_create1");
  }
  ~Loop() { close(ep_); }

  void run() {
    auto t0 = Clock::now();
    size_t opened = 0;
    auto openSome = [&] {
      // Connections open at the connect rate, if any, so a burst of SYNs does not overflow the
      // server's accept queue.
      size_t allowed = conns_.size();
      if (o_.connectRate > 0) {
        allowed =
            std::min(allowed, static_cast<size_t>(seconds(Clock::now() - t0) * o_.connectRate) + 1);
      }
      while (opened < allowed) connect(conns_[opened++]);
    };
    openSome();
    std::vector<epoll_event> events(256);
    while (true) {
      auto now = Clock::now();
      if (now >= deadline_ || stop_.load()) break;
      if (o_.mode == Mode::kLoad && o_.total > 0 && answered_.load() >= o_.total) break;
      if (o_.mode == Mode::kOnce && finished_ == conns_.size()) break;
      if (opened < conns_.size()) openSome();
      int n = epoll_wait(ep_, events.data(), static_cast<int>(events.size()), 5);
      for (int i = 0; i < n; ++i)
        onEvent(*static_cast<Conn*>(events[i].data.ptr), events[i].events);
      now = Clock::now();
      for (Conn& c : conns_) {
        if (c.state == State::kRetry && now >= c.retryAt) connect(c);
        if (c.state == State::kTrickling && now >= c.nextByte) trickle(c);
      }
    }
    for (Conn& c : conns_) {
      if (c.fd >= 0) {
        if (c.state == State::kIdle || c.state == State::kTrickling) {
          // Still open from the server's side? A closed one reads as EOF or an error.
          char b;
          ssize_t r = recv(c.fd, &b, 1, MSG_DONTWAIT | MSG_PEEK);
          if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) ++stats.open;
        }
        close(c.fd);
        c.fd = -1;
      }
    }
  }

  Stats stats;

 private:
  void connect(Conn& c) {
    c.in.clear();
    c.sent = 0;
    c.answered = 0;
    c.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (c.fd < 0) return fail(c);
    int one = 1;
    setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (o_.spread) {
      // The port is picked at connect time, per destination, so many sources never exhaust it.
      setsockopt(c.fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
      sockaddr_in src{};
      src.sin_family = AF_INET;
      src.sin_addr.s_addr = sourceAddress(o_.srcBase + nextSource.fetch_add(1));
      if (bind(c.fd, reinterpret_cast<sockaddr*>(&src), sizeof src) < 0) return fail(c);
    }
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_port = htons(static_cast<uint16_t>(o_.port));
    if (inet_pton(AF_INET, o_.host.c_str(), &dst.sin_addr) != 1) die("bad --host");
    ++stats.connects;
    int r = ::connect(c.fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst);
    if (r < 0 && errno != EINPROGRESS) return fail(c);
    c.state = State::kConnecting;
    epoll_event ev{};
    ev.events = EPOLLOUT;
    ev.data.ptr = &c;
    epoll_ctl(ep_, EPOLL_CTL_ADD, c.fd, &ev);
  }

  void watch(Conn& c, uint32_t events) {
    epoll_event ev{};
    ev.events = events;
    ev.data.ptr = &c;
    epoll_ctl(ep_, EPOLL_CTL_MOD, c.fd, &ev);
  }

  // A failed connection: counted, and retried shortly (load), or given up (other modes).
  void fail(Conn& c) {
    ++stats.errors;
    if (c.fd >= 0) close(c.fd);
    c.fd = -1;
    if (o_.mode == Mode::kLoad || (o_.mode == Mode::kHold && !c.answeredOnce)) {
      c.state = State::kRetry;
      c.retryAt = Clock::now() + std::chrono::milliseconds(10);
    } else {
      finish(c);
    }
  }

  void finish(Conn& c) {
    if (c.state != State::kDone) ++finished_;
    c.state = State::kDone;
  }

  void onEvent(Conn& c, uint32_t ev) {
    if (c.fd < 0) return;
    switch (c.state) {
      case State::kConnecting: {
        int err = 0;
        socklen_t len = sizeof err;
        getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err != 0) return fail(c);
        if (o_.mode == Mode::kSlow) {
          c.state = State::kTrickling;
          c.nextByte = Clock::now();
          watch(c, EPOLLIN);
          return;
        }
        beginRequest(c);
        return;
      }
      case State::kSending:
        if (ev & (EPOLLERR | EPOLLHUP)) return fail(c);
        sendMore(c);
        return;
      case State::kReading:
        readAnswer(c);
        return;
      case State::kIdle:
      case State::kTrickling: {
        // Anything from the server now is an answer to an unfinished request or a close.
        char buf[4096];
        ssize_t r = recv(c.fd, buf, sizeof buf, 0);
        if (r > 0) return;
        close(c.fd);
        c.fd = -1;
        if (c.state == State::kIdle) idleCount_.fetch_sub(1);
        finish(c);
        return;
      }
      default:
        return;
    }
  }

  void beginRequest(Conn& c) {
    c.sent = 0;
    c.in.clear();
    c.start = Clock::now();
    c.state = State::kSending;
    sendMore(c);
  }

  void sendMore(Conn& c) {
    while (c.sent < o_.request.size()) {
      ssize_t w = send(c.fd, o_.request.data() + c.sent, o_.request.size() - c.sent, MSG_NOSIGNAL);
      if (w < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) return watch(c, EPOLLOUT);
        return fail(c);
      }
      c.sent += static_cast<size_t>(w);
    }
    if (o_.mode == Mode::kStall) {
      c.state = State::kIdle;
      idleCount_.fetch_add(1);
      watch(c, EPOLLIN);
      return;
    }
    c.state = State::kReading;
    watch(c, EPOLLIN);
  }

  void trickle(Conn& c) {
    char b = o_.request[c.sent % o_.request.size()];
    ssize_t w = send(c.fd, &b, 1, MSG_NOSIGNAL);
    if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      close(c.fd);
      c.fd = -1;
      finish(c);
      return;
    }
    if (w == 1) ++c.sent;
    c.nextByte += std::chrono::microseconds(static_cast<int64_t>(o_.interval * 1e6));
  }

  void readAnswer(Conn& c) {
    char buf[65536];
    while (true) {
      ssize_t r = recv(c.fd, buf, sizeof buf, 0);
      if (r > 0) {
        c.in.append(buf, static_cast<size_t>(r));
        continue;
      }
      if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      // EOF or error before a whole answer: the request failed.
      if (!parse(c)) return fail(c);
      break;
    }
    parse(c);
  }

  // Completes the answer in c.in when it is whole. True when one was taken.
  bool parse(Conn& c) {
    if (c.state != State::kReading) return true;
    size_t end = c.in.find("\r\n\r\n");
    if (end == std::string::npos) return false;
    std::string_view head(c.in.data(), end + 2);
    if (head.size() < 12 || head.substr(0, 5) != "HTTP/") return false;
    int status = std::atoi(std::string(head.substr(9, 3)).c_str());
    size_t length = 0;
    bool closeAfter = false;
    size_t pos = head.find("\r\n") + 2;
    while (pos < head.size()) {
      size_t eol = head.find("\r\n", pos);
      std::string line(head.substr(pos, eol - pos));
      pos = eol + 2;
      size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon);
      std::transform(name.begin(), name.end(), name.begin(), ::tolower);
      std::string value = line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(' '));
      if (name == "content-length") length = std::strtoull(value.c_str(), nullptr, 10);
      if (name == "connection") {
        std::transform(value.begin(), value.end(), value.begin(), ::tolower);
        closeAfter = value.find("close") != std::string::npos;
      }
    }
    if (c.in.size() < end + 4 + length) return false;

    auto now = Clock::now();
    stats.latencyUs.push_back(static_cast<uint32_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(now - c.start).count()));
    ++stats.statuses[status];
    answered_.fetch_add(1);
    ++c.answered;
    if (status == 201 && !o_.record.empty()) {
      std::string_view body(c.in.data() + end + 4, length);
      size_t at = body.find("\"id\":\"");
      if (at != std::string_view::npos) {
        size_t from = at + 6;
        size_t to = body.find('"', from);
        if (to != std::string_view::npos) stats.ids.emplace_back(body.substr(from, to - from));
      }
    }

    bool firstAnswer = !c.answeredOnce;
    c.answeredOnce = true;
    if (o_.mode == Mode::kOnce) {
      close(c.fd);
      c.fd = -1;
      finish(c);
      return true;
    }
    if (o_.mode == Mode::kHold) {
      c.state = State::kIdle;
      if (firstAnswer) idleCount_.fetch_add(1);
      return true;
    }
    if (closeAfter || (o_.rotate > 0 && c.answered >= o_.rotate)) {
      close(c.fd);
      c.fd = -1;
      connect(c);
      return true;
    }
    beginRequest(c);
    return true;
  }

  const Options& o_;
  std::vector<Conn> conns_;
  Clock::time_point deadline_;
  std::atomic<long>& answered_;
  std::atomic<int>& idleCount_;
  std::atomic<bool>& stop_;
  size_t finished_ = 0;
  int ep_;
};

Options parseArgs(int argc, char** argv) {
  Options o;
  if (argc < 2) die("usage: loadgen load|once|hold|slow|stall --port P --request FILE [options]");
  std::string mode = argv[1];
  if (mode == "load")
    o.mode = Mode::kLoad;
  else if (mode == "once")
    o.mode = Mode::kOnce;
  else if (mode == "hold")
    o.mode = Mode::kHold;
  else if (mode == "slow")
    o.mode = Mode::kSlow;
  else if (mode == "stall")
    o.mode = Mode::kStall;
  else
    die("unknown mode " + mode);
  std::string requestFile;
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    if (i + 1 >= argc) die("missing value for " + a);
    std::string v = argv[++i];
    if (a == "--host")
      o.host = v;
    else if (a == "--port")
      o.port = std::atoi(v.c_str());
    else if (a == "--conns")
      o.conns = std::atoi(v.c_str());
    else if (a == "--threads")
      o.threads = std::atoi(v.c_str());
    else if (a == "--duration")
      o.duration = std::atof(v.c_str());
    else if (a == "--total")
      o.total = std::atol(v.c_str());
    else if (a == "--request")
      requestFile = v;
    else if (a == "--spread")
      o.spread = true, o.srcBase = static_cast<uint32_t>(std::atol(v.c_str()));
    else if (a == "--rotate")
      o.rotate = std::atoi(v.c_str());
    else if (a == "--record")
      o.record = v;
    else if (a == "--interval")
      o.interval = std::atof(v.c_str());
    else if (a == "--connect-rate")
      o.connectRate = std::atoi(v.c_str());
    else
      die("unknown option " + a);
  }
  if (o.port <= 0) die("--port is required");
  std::ifstream f(requestFile, std::ios::binary);
  if (!f) die("cannot read --request " + requestFile);
  std::stringstream ss;
  ss << f.rdbuf();
  o.request = ss.str();
  if (o.request.empty() && o.mode != Mode::kStall) die("empty request");
  o.threads = std::max(1, std::min(o.threads, o.conns));
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  Options o = parseArgs(argc, argv);
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }

  std::atomic<long> answered{0};
  std::atomic<int> idle{0};
  auto start = Clock::now();
  std::atomic<bool> stop{false};
  const auto holdFor = std::chrono::microseconds(static_cast<int64_t>(o.duration * 1e6));
  // Hold mode gets up to a minute to connect, then holds for --duration from "ready".
  auto deadline = start + holdFor;
  if (o.mode == Mode::kHold) deadline += std::chrono::seconds(60);

  std::vector<std::unique_ptr<Loop>> loops;
  for (int t = 0; t < o.threads; ++t) {
    int n = o.conns / o.threads + (t < o.conns % o.threads ? 1 : 0);
    loops.push_back(std::make_unique<Loop>(o, n, deadline, answered, idle, stop));
  }
  std::vector<std::thread> threads;
  for (auto& l : loops) threads.emplace_back([&l] { l->run(); });

  if (o.mode == Mode::kHold) {
    while (Clock::now() < deadline && idle.load() < o.conns) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::printf("ready %d\n", idle.load());
    std::fflush(stdout);
    std::this_thread::sleep_until(std::min(deadline, Clock::now() + holdFor));
    stop.store(true);
  }
  for (auto& t : threads) t.join();
  double elapsed = seconds(Clock::now() - start);

  Stats all;
  for (auto& l : loops) {
    Stats& s = l->stats;
    all.latencyUs.insert(all.latencyUs.end(), s.latencyUs.begin(), s.latencyUs.end());
    for (auto [k, v] : s.statuses) all.statuses[k] += v;
    all.errors += s.errors;
    all.connects += s.connects;
    all.open += s.open;
    all.ids.insert(all.ids.end(), s.ids.begin(), s.ids.end());
  }
  if (!o.record.empty()) {
    std::ofstream rec(o.record, std::ios::app);
    for (const auto& id : all.ids) rec << id << '\n';
  }
  std::sort(all.latencyUs.begin(), all.latencyUs.end());
  auto pct = [&](double p) {
    if (all.latencyUs.empty()) return 0.0;
    size_t i = std::min(all.latencyUs.size() - 1, static_cast<size_t>(p * all.latencyUs.size()));
    return all.latencyUs[i] / 1000.0;
  };
  long n = static_cast<long>(all.latencyUs.size());
  std::string statuses;
  for (auto [k, v] : all.statuses) {
    if (!statuses.empty()) statuses += ",";
    char item[64];
    std::snprintf(item, sizeof item, "\"%d\":%ld", k, v);
    statuses += item;
  }
  std::printf(
      "{\"answers\":%ld,\"seconds\":%.3f,\"rate\":%.1f,\"p50_ms\":%.3f,\"p90_ms\":%.3f,"
      "\"p99_ms\":%.3f,\"max_ms\":%.3f,\"statuses\":{%s},\"errors\":%ld,\"connects\":%ld,"
      "\"open\":%ld}\n",
      n, elapsed, n / elapsed, pct(0.50), pct(0.90), pct(0.99),
      all.latencyUs.empty() ? 0.0 : all.latencyUs.back() / 1000.0, statuses.c_str(), all.errors,
      all.connects, all.open);
  return 0;
}
