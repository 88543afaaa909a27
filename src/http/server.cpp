#include "http/server.h"

#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <functional>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/heap.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "http/answer_budget.h"
#include "http/body_plan.h"
#include "http/header_budget.h"
#include "http/listen_address.h"
#include "http/phase_clock.h"
#include "http/request_parser.h"
#include "http/spool_budget.h"
#include "http/spooled_body.h"
#include "http/target.h"
#include "http/wire.h"
#include "http/worker_pool.h"

namespace vorlane::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using Tcp = asio::ip::tcp;

struct Server::Impl {
  Impl(std::shared_ptr<const Router> r, ServerOptions o)
      : root(std::move(r)),
        opts(o),
        spool(o.spoolBudget),
        pool(o.minWorkers, o.maxWorkers, std::chrono::seconds(30), o.maxQueued) {
    // One single-threaded context per I/O thread: no scheduler lock is shared between threads,
    // and a connection's handlers never run concurrently, so no strand is needed.
    for (size_t i = 0; i < o.ioThreads; ++i) iocs.push_back(std::make_unique<asio::io_context>(1));
    shards.resize(o.ioThreads);
  }

  // Index of the context the next connection goes to; on the accepting thread only.
  size_t nextContext() { return next++ % iocs.size(); }

  // What the stop needs of a connection; the session implements it. Both run on the
  // connection's own I/O thread.
  struct Tracked {
    virtual ~Tracked() = default;
    // Closes the connection when it waits for a request with no byte of one arrived; true then.
    virtual bool closeIfIdle() = 0;
    // Closes the connection whatever it does; true when it was still serving a request.
    virtual bool closeNow() = 0;
  };
  // The connections of one context, kept on that context's thread only, so registering costs no
  // lock. Ended ones are pruned whenever the list has doubled.
  struct Shard {
    std::vector<std::weak_ptr<Tracked>> sessions;
    size_t pruneAt = 64;
  };

  // On context i's thread: applies `f` to every live connection of that context.
  template <typename F>
  void forEachSession(size_t i, F f) {
    for (auto& w : shards[i].sessions)
      if (auto s = w.lock()) f(*s);
  }

  // On the first context's thread. `stopping` was set before this ran, and each context sweeps
  // its idle connections in a task posted from here, so whatever a connection does after its
  // context's sweep sees the flag even through a relaxed load: one idle at the sweep is closed by
  // it, any other meets the flag when it next waits for a request or writes an answer.
  void beginStop(std::chrono::milliseconds grace) {
    if (stopAccepting) stopAccepting();
    for (size_t i = 0; i < iocs.size(); ++i)
      asio::post(*iocs[i], [this, i] { forEachSession(i, [](Tracked& s) { s.closeIfIdle(); }); });
    deadline.emplace(*iocs[0]);
    deadline->expires_after(grace);
    deadline->async_wait([this](beast::error_code ec) {
      if (ec) return;
      for (size_t i = 0; i < iocs.size(); ++i) {
        asio::post(*iocs[i], [this, i] {
          forEachSession(i, [this](Tracked& s) {
            if (s.closeNow()) closedAtDeadline.fetch_add(1, std::memory_order_relaxed);
          });
        });
      }
    });
    watchForEnd();
  }

  // Serving ends once no connection is left. A handler may still post to its connection's
  // context until the connection ends, so the contexts run until then. Polled: a session ends on
  // whichever thread drops it last, and the stop is no hot path.
  void watchForEnd() {
    if (liveSessions.load(std::memory_order_acquire) == 0) {
      deadline->cancel();
      for (auto& ioc : iocs) ioc->stop();
      return;
    }
    endPoll.emplace(*iocs[0]);
    endPoll->expires_after(std::chrono::milliseconds(10));
    endPoll->async_wait([this](beast::error_code ec) {
      if (!ec) watchForEnd();
    });
  }

  // Counts a new connection from `peer` (raw address bytes); false when its peer is at the cap.
  // On the accepting thread; `leave` on whichever thread ends the connection.
  bool admit(const std::string& peer) EXCLUDES(peersMu) {
    if (opts.maxConnsPerAddress == 0) return true;
    MutexLock lock(peersMu);
    size_t& n = peers[peer];
    if (n >= opts.maxConnsPerAddress) return false;
    ++n;
    return true;
  }
  void refused(ServerRefusal cause, std::string_view detail) const {
    if (opts.onRefusal) opts.onRefusal(cause, detail);
  }
  void leave(const std::string& peer) EXCLUDES(peersMu) {
    MutexLock lock(peersMu);
    auto it = peers.find(peer);
    if (it != peers.end() && --it->second == 0) peers.erase(it);
  }

  std::shared_ptr<const Router> root;
  ServerOptions opts;
  Mutex peersMu;  // alone: nothing else is taken while it is held
  std::unordered_map<std::string, size_t> peers GUARDED_BY(peersMu);  // open connections by peer
  // Counters outlive the contexts, whose destruction may still end sessions.
  std::atomic<bool> stopping{false};  // set once, by shutdown
  std::atomic<size_t> liveSessions{0};
  HeaderBudget headers{opts.headerBudget};  // bytes held by unfinished headers
  AnswerBudget answers{opts.answerBudget};  // bytes held by answers not yet sent
  const PhaseClock::Limits clockLimits{.idle = opts.idleTimeout,
                                       .header = opts.headerTimeout,
                                       .bodyGrace = opts.bodyGrace,
                                       .bodyMinRate = opts.bodyMinRate,
                                       .bodyWhole = opts.bodyTimeout,
                                       .writeGrace = opts.writeGrace,
                                       .writeMinRate = opts.writeMinRate};
  std::atomic<uint64_t> answeredAfterStop{0};
  std::atomic<uint64_t> closedAtDeadline{0};
  std::atomic<uint64_t> lastRequestId{0};
  SpoolBudget spool;  // what the bodies being read hold; outlives every session
  std::vector<std::unique_ptr<asio::io_context>> iocs;
  std::vector<Shard> shards;  // one per context
  size_t next = 0;            // used by the accepting thread only
  // Used on the first context's thread only.
  std::function<void()> stopAccepting;
  std::optional<asio::steady_timer> deadline;
  std::optional<asio::steady_timer> endPoll;
  WorkerPool pool;
};

namespace {

// The server's own 503 to a request or a connection it will not serve now, asking the client to
// come back after `retryAfter` seconds; `text`, when not empty, is its plain-text body. Written
// by the same head code as every other answer.
std::unique_ptr<ResponseWriter> unavailable(std::string_view text, std::string_view retryAfter) {
  auto w = std::make_unique<ResponseWriter>();
  if (!text.empty()) w->header().set("Content-Type", "text/plain; charset=utf-8");
  w->header().set("Retry-After", std::string(retryAfter));
  w->writeHeader(503);
  w->write(text);
  return w;
}

class Session final : public Server::Impl::Tracked, public std::enable_shared_from_this<Session> {
 public:
  using Clock = std::chrono::steady_clock;

  // `peer` is the key the connection was admitted under (Impl::admit); empty when not counted.
  Session(Tcp::socket socket, Server::Impl& srv, size_t shard, std::string peer)
      : socket_(std::move(socket)),
        srv_(srv),
        shard_(shard),
        peer_(std::move(peer)),
        buffer_(srv.opts.headerLimit + 65536),
        headerCharge_(srv.headers),
        clock_(srv.clockLimits),
        timer_(socket_.get_executor()) {
    srv_.liveSessions.fetch_add(1, std::memory_order_relaxed);
  }
  ~Session() override {
    // Such buffers come from the I/O threads' heaps, which keep what is freed in their middle: a
    // few hostile headers of a megabyte or two left the process 8 MiB larger for good.
    if (grewLarge_ || buffer_.capacity() > kLargeBuffer) releaseFreeMemory();
    headerCharge_.release();
    if (!peer_.empty()) srv_.leave(peer_);
    srv_.liveSessions.fetch_sub(1, std::memory_order_release);
  }

  // On the connection's own I/O thread.
  void start() {
    auto& shard = srv_.shards[shard_];
    if (shard.sessions.size() >= shard.pruneAt) {
      std::erase_if(shard.sessions, [](const auto& w) { return w.expired(); });
      shard.pruneAt = std::max<size_t>(64, 2 * shard.sessions.size());
    }
    shard.sessions.push_back(weak_from_this());

    beast::error_code ec;
    auto ep = socket_.remote_endpoint(ec);
    if (!ec) {
      auto addr = ep.address();
      if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
        addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
      }
      const std::string host = addr.to_string();
      const std::string port = std::to_string(ep.port());
      remoteAddr_ = addr.is_v6() ? "[" + host + "]:" + port : host + ":" + port;
    }
    socket_.set_option(Tcp::no_delay(true), ec);
    waitForRequest();
  }

  auto executor() { return socket_.get_executor(); }

  bool closeIfIdle() override {
    if (!idle_ || bytesWaiting()) return false;
    beast::error_code ec;
    socket_.close(ec);  // the pending wait ends with an error and closes the session
    return true;
  }

  bool closeNow() override {
    bool busy = socket_.is_open() && !lingering_;
    if (lingerTimer_) lingerTimer_->cancel();
    stopClock();
    beast::error_code ec;
    socket_.close(ec);
    return busy;
  }

 private:
  using Phase = PhaseClock::Phase;

  // The connection's clock (http/phase_clock.h) decides; the timer and the socket act.
  void startClock(Phase p) { arm(clock_.start(p, Clock::now(), moved(p))); }
  void stopClock() { clock_.stop(); }

  void arm(std::optional<PhaseClock::Wait> wait) {
    if (!wait) return;
    timer_.expires_at(wait->at);  // a wait still pending ends as aborted and is ignored
    timer_.async_wait([weak = weak_from_this(), n = wait->number](beast::error_code ec) {
      auto self = weak.lock();
      if (!self || ec) return;
      self->onTimer(n);
    });
  }

  void onTimer(uint64_t wait) {
    const PhaseClock::Wake wake = clock_.fired(wait, Clock::now(), moved(clock_.phase()));
    if (wake.rearm) return arm(wake.rearm);
    if (!wake.expired) return;
    // Cancelling ends the phase's pending operation with operation_aborted; its handler sees
    // the clock expired and answers 408 or closes.
    beast::error_code ec;
    socket_.cancel(ec);
  }

  // What phase `p` has moved so far, which its deadline depends on: body bytes parsed, answer
  // bytes the peer took.
  uint64_t moved(Phase p) {
    if (p == Phase::kBody) return parser_ ? parser_->bodyBytes() : 0;
    if (p == Phase::kWrite) return taken();
    return 0;
  }

  // Bytes of the answer under way that the peer has acknowledged: those written less those still
  // in the socket's send queue. Bytes merely buffered by the kernel (megabytes on a fast link)
  // would otherwise credit a reader that takes nothing with minutes.
  uint64_t taken() {
    if (written_ == 0) return 0;
    int queued = 0;
    if (::ioctl(socket_.native_handle(), SIOCOUTQ, &queued) != 0 || queued < 0) return written_;
    return written_ - std::min<uint64_t>(written_, static_cast<uint64_t>(queued));
  }

  // The pending operation ended because its phase ran out of time.
  bool cut(beast::error_code ec) const {
    return clock_.expired() && ec == asio::error::operation_aborted;
  }

  // Whether request bytes have arrived that nobody has read yet.
  bool bytesWaiting() {
    beast::error_code ec;
    return socket_.available(ec) > 0 && !ec;
  }

  // Idle connections wait for readability without holding a read buffer. Once the stop began,
  // a connection with no request begun is closed instead; one whose request is on its way is
  // answered, with the connection's close.
  void waitForRequest() {
    if (buffer_.size() > 0) {
      readHeader();
      return;
    }
    if (srv_.stopping.load(std::memory_order_relaxed) && !bytesWaiting()) return close();
    if (buffer_.capacity() > kLargeBuffer) grewLarge_ = true;
    if (buffer_.capacity() > 0) buffer_.shrink_to_fit();
    idle_ = true;
    startClock(Phase::kIdle);
    socket_.async_wait(Tcp::socket::wait_read, [self = shared_from_this()](beast::error_code ec) {
      self->idle_ = false;
      if (ec) return self->close();
      self->readHeader();
    });
  }

  void readHeader() {
    started_ = Clock::now();
    startClock(Phase::kHeader);
    req_ = std::make_unique<Request>();
    parser_.emplace(*req_, srv_.opts.headerLimit);
    headerTaken_ = 0;
    readHeaderSome();
  }

  // Feeds the parser what is buffered, then reads more, as Beast's async_read_header would; ours
  // so that what an unfinished header holds is charged to the server's header budget. The parser
  // takes complete fields into the request as they come, so what the header holds is all it took
  // so far and what waits in the buffer.
  void readHeaderSome() {
    while (buffer_.size() > 0) {
      beast::error_code ec;
      size_t n = parser_->put(buffer_.data(), ec);
      buffer_.consume(n);
      headerTaken_ += n;
      if (ec == bhttp::error::need_more) break;
      if (ec || parser_->is_header_done()) return headerRead(ec);
    }
    if (!headerCharge_.hold(headerTaken_ + buffer_.size())) {
      headerCharge_.release();
      stopClock();
      srv_.refused(ServerRefusal::kHeaderBudget, "unfinished headers hold the header budget");
      begin();
      unreadBody_ = true;  // the rest of the header is drained, so the answer is read
      return writeSimple(503, "503 Service Unavailable: server busy");
    }
    size_t room = buffer_.max_size() - buffer_.size();
    if (room == 0) return headerRead(bhttp::error::buffer_overflow);
    socket_.async_read_some(buffer_.prepare(std::min<size_t>(room, 64 * 1024)),
                            [self = shared_from_this()](beast::error_code ec, size_t n) {
                              self->buffer_.commit(n);
                              if (ec == asio::error::eof) {
                                // As Beast reports it: a header begun is a partial message.
                                if (self->parser_->got_some()) {
                                  self->parser_->put_eof(ec);
                                  if (!ec) ec = bhttp::error::partial_message;
                                } else {
                                  ec = bhttp::error::end_of_stream;
                                }
                              }
                              if (ec) return self->headerRead(ec);
                              self->readHeaderSome();
                            });
  }

  void headerRead(beast::error_code ec) {
    headerCharge_.release();
    onHeader(ec);
  }

  void onHeader(beast::error_code ec) {
    stopClock();
    if (cut(ec)) {
      begin();
      return writeSimple(408, "408 Request Timeout");
    }
    if (ec) {
      const HeaderFailure failure = classifyHeaderFailure(ec);
      // The peer went away before a request was complete: nothing to answer or report.
      if (failure == HeaderFailure::kClose) return close();
      begin();
      if (failure == HeaderFailure::kTooLarge)
        return writeSimple(431, "431 Request Header Fields Too Large");
      if (failure == HeaderFailure::kNotImplemented) {
        unreadBody_ = true;  // the body follows; drain it so the answer is read
        return writeSimple(501, "501 Not Implemented: transfer coding");
      }
      return writeSimple(400, "400 Bad Request");
    }
    begin();

    Request& r = *req_;
    r.remoteAddr = remoteAddr_;
    keepAlive_ = parser_->keep_alive();
    if (parser_->version() == 11 && !r.headers.has("Host")) {
      return writeSimple(400, "400 Bad Request: missing required Host header");
    }
    if (r.method == "OPTIONS" && r.target == "*") {
      // A request about the server as a whole: nothing to route.
      return finishSimple(200);
    }
    auto parsed = parseTarget(r.method, r.target);
    if (!parsed) return writeSimple(400, "400 Bad Request");
    r.rawPath = std::move(parsed->rawPath);
    r.path = std::move(parsed->path);
    r.rawQuery = std::move(parsed->rawQuery);
    r.paramLimit = srv_.opts.maxParams;
    r.query = QueryParams::parse(r.rawQuery, r.paramLimit);

    res_ = srv_.root->resolve(r.method, parsed->routePath);
    r.params = res_.params;
    bool routed = res_.kind == Router::Resolution::Kind::kFound;
    if (routed && res_.body.admit) {
      auto w = std::make_unique<ResponseWriter>();
      res_.body.admit(*w, r);
      if (w->wroteHeader()) {
        keepAlive_ = false;
        unreadBody_ = !parser_->is_done();
        return writeAnswer(std::move(w));
      }
    }
    auto cl = parser_->content_length();
    BodyFacts facts{parser_->is_done(), cl ? std::optional<uint64_t>(*cl) : std::nullopt,
                    parser_->version(), r.headers.value("Expect")};
    plan_ = planBody(facts, routed, res_.body, srv_.opts.discardLimit);

    switch (plan_.read) {
      case BodyPlan::Read::kNone:
        return dispatch();
      case BodyPlan::Read::kRefuse:
        r.bodyTooLarge = plan_.reportTooLarge;
        keepAlive_ = false;
        unreadBody_ = true;
        return dispatch();
      case BodyPlan::Read::kStream:
      case BodyPlan::Read::kBuffer:
        // A buffered body is spooled too while it arrives, and made one string only once it is
        // whole: a client that stops short of the end then holds at most the spool's memory part
        // (20 bodies of 31 MB stopped 10 bytes short held 606 MB when read into memory).
        parser_->setBodySink(RequestParser::BodySink::kStream, &streamBuf_);
        if (facts.contentLength && !srv_.spool.couldHold(*facts.contentLength)) {
          // It could never be held whole: refused before a byte of it is read.
          unreadBody_ = true;
          return refuseSpool("a body larger than the spool budget lets one client hold");
        }
        spool_ = std::make_unique<SpooledBody>();
        charge_ = SpoolCharge(&srv_.spool, spoolKey(r));
        break;
      case BodyPlan::Read::kDiscard:
        parser_->setBodySink(RequestParser::BodySink::kDiscard);
        break;
    }
    parser_->body_limit(plan_.limit);
    // Parse as far as the bytes go, so that what stays unconsumed while waiting is framing.
    parser_->eager(true);
    if (plan_.sendContinue) {
      static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      asio::async_write(socket_, asio::buffer(kContinue),
                        [self = shared_from_this()](beast::error_code ec, size_t) {
                          if (ec) {
                            self->end(0, false);
                            return self->close();
                          }
                          self->readBody();
                        });
      return;
    }
    readBody();
  }

  // The whole body is read on this thread, whatever the plan, so the handler never waits for the
  // network; a streamed route's body goes to the spool as it comes.
  void readBody() {
    startClock(Phase::kBody);
    readBodySome();
  }

  // Feeds the parser what is buffered, then reads more. The reads are ours rather than Beast's
  // read_some, which goes on reading for as long as the parser makes no progress: a chunk line
  // that ends in a bare LF never completes, and only here can the waiting bytes be looked at.
  void readBodySome() {
    while (!parser_->is_done() && buffer_.size() > 0) {
      beast::error_code ec;
      size_t n = parser_->put(buffer_.data(), ec);
      buffer_.consume(n);
      if (ec == bhttp::error::need_more) break;
      if (ec) return onBodyFailed(ec);
    }
    if (spool_ && !chargeBody()) return;
    constexpr size_t kSpoolWrite = 64 * 1024;
    if (spool_ && streamBuf_.size() >= kSpoolWrite && !flushSpool()) return;
    if (parser_->is_done()) return onBodyDone();
    auto unparsed = buffer_.data();
    if (parser_->chunked() &&
        bareLineFeed({static_cast<const char*>(unparsed.data()), unparsed.size()})) {
      stopClock();
      unreadBody_ = true;
      return writeSimple(400, "400 Bad Request: chunk lines must end in CRLF");
    }
    size_t room = buffer_.max_size() - buffer_.size();
    if (room == 0) return onBodyFailed(bhttp::error::buffer_overflow);
    socket_.async_read_some(buffer_.prepare(std::min<size_t>(room, 64 * 1024)),
                            [self = shared_from_this()](beast::error_code ec, size_t n) {
                              self->buffer_.commit(n);
                              if (ec) return self->onBodyFailed(ec);
                              self->readBodySome();
                            });
  }

  void onBodyFailed(beast::error_code ec) {
    stopClock();
    if (cut(ec)) {
      unreadBody_ = true;
      return writeSimple(408, "408 Request Timeout");
    }
    if (ec == bhttp::error::body_limit) {
      dropBody();
      req_->bodyTooLarge = plan_.reportTooLarge;
      keepAlive_ = false;
      unreadBody_ = true;
      return dispatch();
    }
    writeSimple(400, "400 Bad Request");
  }

  // The key a body from this request is charged under in the spool budget: the client address
  // as the rate limits count it, an IPv6 client by its /64, so that a client behind a trusted
  // proxy is held to its own share and not to the proxy's.
  std::string spoolKey(const Request& r) const {
    if (!srv_.spool.bounded()) return {};
    static const TrustedProxies kNone;
    const TrustedProxies& trusted = srv_.opts.capExempt ? *srv_.opts.capExempt : kNone;
    return limitKey(clientAddress(remoteAddr_, r.headers, trusted));
  }

  // Charges the spool budget for the body bytes parsed so far; false (with a 503 under way, the
  // body dropped and the connection to close) when the budget cannot take them.
  bool chargeBody() {
    const auto refusal = charge_.grow(parser_->bodyBytes());
    if (refusal == SpoolBudget::Refusal::kNone) return true;
    stopClock();
    dropBody();
    unreadBody_ = true;
    refuseSpool(refusal == SpoolBudget::Refusal::kShare
                    ? "one client's bodies hold its share of the spool"
                    : "request bodies hold the whole spool budget");
    return false;
  }

  // Answers 503 for a body the spool budget cannot take, and closes the connection after.
  void refuseSpool(std::string_view why) {
    srv_.refused(ServerRefusal::kBodySpool, why);
    keepAlive_ = false;
    // Spooled bodies end over seconds (an upload, or a stalled one cut by the body limits).
    writeAnswer(unavailable("503 Service Unavailable: too many request bodies in progress", "5"));
  }

  // Lets go of the request's body and gives its charge back: once the answer is under way, the
  // handler is done with it, and a refused or cut body is not read further.
  void dropBody() {
    spool_.reset();
    streamBuf_.clear();
    if (req_) std::string().swap(req_->body);
    charge_.release();
  }

  // Moves what the parser produced into the spool; false (with the answer under way) when the
  // spool cannot take it.
  bool flushSpool() {
    auto r = spool_->append(streamBuf_);
    streamBuf_.clear();
    if (r) return true;
    srv_.refused(ServerRefusal::kBodySpool, r.error().message);
    stopClock();
    spool_.reset();
    unreadBody_ = true;
    writeSimple(503, "503 Service Unavailable: cannot hold the request body");
    return false;
  }

  void onBodyDone() {
    stopClock();
    if (spool_) {
      if (!flushSpool()) return;
      if (plan_.read == BodyPlan::Read::kBuffer) {
        auto whole = spool_->take();
        spool_.reset();
        if (!whole) {
          srv_.refused(ServerRefusal::kBodySpool, whole.error().message);
          unreadBody_ = true;
          return writeSimple(503, "503 Service Unavailable: cannot hold the request body");
        }
        req_->body = std::move(*whole);
      } else {
        req_->bodyStream = spool_.get();
      }
    }
    dispatch();
  }

  void dispatch() {
    // Answers waiting for their readers hold the budget: refused before the handler runs, so
    // nothing it would do is lost with its answer.
    if (srv_.answers.spent()) {
      srv_.refused(ServerRefusal::kAnswerBudget, "unsent answers hold the answer budget");
      return writeUnavailable("503 Service Unavailable: server busy");
    }
    if (res_.runOn == RunOn::kIoThread) {
      auto w = std::make_unique<ResponseWriter>();
      req_->onIoThread = true;
      srv_.root->serve(*w, *req_, res_);
      req_->onIoThread = false;
      if (!w->handedOff()) return writeAnswer(std::move(w));
    }
    bool taken = srv_.pool.tryPost([self = shared_from_this()] {
      auto w = std::make_unique<ResponseWriter>();
      self->srv_.root->serve(*w, *self->req_, self->res_);
      asio::post(self->socket_.get_executor(),
                 [self, w = std::move(w)]() mutable { self->writeAnswer(std::move(w)); });
    });
    if (taken) return;
    // Every handler thread is busy and the queue is full: say so now rather than wait.
    srv_.refused(ServerRefusal::kBusy, "every handler thread busy and the queue full");
    writeUnavailable("503 Service Unavailable: server busy");
  }

  // The server's own 503 to a request it will not run now; the connection then closes.
  void writeUnavailable(std::string_view text) {
    keepAlive_ = false;
    writeAnswer(unavailable(text, "1"));
  }

  void writeAnswer(std::unique_ptr<ResponseWriter> w) {
    dropBody();
    if (srv_.stopping.load(std::memory_order_relaxed)) keepAlive_ = false;
    Framing framing{parser_ ? parser_->version() : 11, keepAlive_, req_ && req_->method == "HEAD"};
    int status = w->status();
    size_t bodySize = w->bodySize();
    head_.clear();
    appendResponseHead(head_, status, w->sentHeaders(), bodySize, framing, httpDate());
    answerCharge_ = srv_.answers.charge(*w);
    answer_ = std::move(w);
    // One gathered write of the head and the body's runs, shared ones included, uncopied.
    std::vector<asio::const_buffer> bufs{asio::buffer(head_)};
    if (bodyOnWire(status, framing, bodySize)) {
      for (std::string_view run : answer_->bodyRuns()) bufs.push_back(asio::buffer(run));
    }
    written_ = 0;
    startClock(Phase::kWrite);
    // The completion condition is told how much went out so far, which the write clock reads;
    // it asks for at most 64 KiB a step, as asio's transfer_all does.
    asio::async_write(
        socket_, bufs,
        [this](beast::error_code ec, size_t n) -> size_t {
          written_ = n;
          return ec ? 0 : 65536;
        },
        [self = shared_from_this()](beast::error_code ec, size_t n) {
          self->stopClock();
          self->end(n, !ec);
          self->afterWrite(ec);
        });
  }

  // A request is to be answered: numbers it and tells the observer.
  void begin() {
    req_->id = srv_.lastRequestId.fetch_add(1, std::memory_order_relaxed) + 1;
    if (auto* o = srv_.opts.observer) {
      exchangeBegun_ = true;
      o->begun();
    }
  }

  // Tells the observer how the request that began last ended; does nothing after the first call.
  void end(uint64_t bytesSent, bool complete) {
    auto* o = srv_.opts.observer;
    if (!o || !exchangeBegun_) return;
    exchangeBegun_ = false;
    Exchange e;
    if (req_) {
      e.id = req_->id;
      e.method = req_->method;
      e.target = req_->target;
      e.headers = &req_->headers;
    }
    e.route = res_.route;
    e.status = answer_ ? answer_->status() : 0;
    e.bytesSent = bytesSent;
    e.duration = Clock::now() - started_;
    e.remoteAddr = remoteAddr_;
    e.complete = complete;
    o->ended(e);
  }

  void afterWrite(beast::error_code ec) {
    if (!ec && srv_.stopping.load(std::memory_order_relaxed))
      srv_.answeredAfterStop.fetch_add(1, std::memory_order_relaxed);
    answerCharge_.release();
    answer_.reset();
    parser_.reset();
    dropBody();
    req_.reset();
    res_ = {};
    plan_ = {};
    if (ec || !keepAlive_) return close();
    if (head_.capacity() > 4096) std::string().swap(head_);
    if (streamBuf_.capacity() > 4096) std::string().swap(streamBuf_);
    waitForRequest();
  }

  // An answer that the connection gives on its own (malformed request, oversized header): plain
  // text, then the connection closes.
  void writeSimple(int status, std::string_view text) {
    keepAlive_ = false;
    auto w = std::make_unique<ResponseWriter>();
    w->header().set("Content-Type", "text/plain; charset=utf-8");
    w->writeHeader(status);
    w->write(text);
    writeAnswer(std::move(w));
  }

  void finishSimple(int status) {
    auto w = std::make_unique<ResponseWriter>();
    w->writeHeader(status);
    writeAnswer(std::move(w));
  }

  void close() {
    stopClock();
    timer_.cancel();
    beast::error_code ec;
    socket_.shutdown(Tcp::socket::shutdown_send, ec);
    if (unreadBody_ && !ec) return linger();
    socket_.close(ec);
  }

  // After answering a request whose body was not read, closing at once would make the kernel
  // reset the connection and could destroy the answer before the client reads it. Instead the
  // rest of the body is read and dropped, for a bounded number of bytes and time.
  void linger() {
    unreadBody_ = false;
    lingering_ = true;
    lingerTimer_.emplace(socket_.get_executor());
    lingerTimer_->expires_after(std::chrono::seconds(2));
    lingerTimer_->async_wait([self = shared_from_this()](beast::error_code ec) {
      if (!ec) {
        beast::error_code ignored;
        self->socket_.close(ignored);
      }
    });
    lingerBuf_.resize(64 * 1024);
    lingerRead(0);
  }

  void lingerRead(size_t total) {
    constexpr size_t kLingerBytes = 8 << 20;
    socket_.async_read_some(asio::buffer(lingerBuf_),
                            [self = shared_from_this(), total](beast::error_code ec, size_t n) {
                              if (ec || total + n > kLingerBytes) {
                                beast::error_code ignored;
                                self->lingerTimer_->cancel();
                                self->socket_.close(ignored);
                                return;
                              }
                              self->lingerRead(total + n);
                            });
  }

  Tcp::socket socket_;
  Server::Impl& srv_;
  size_t shard_;      // index of the connection's context
  std::string peer_;  // the key counted in Impl::peers; empty when not counted
  beast::flat_buffer buffer_;
  std::string remoteAddr_;
  std::optional<RequestParser> parser_;
  size_t headerTaken_ = 0;             // header bytes the parser took of the request under way
  HeaderBudget::Charge headerCharge_;  // what the unfinished header holds in the header budget
  bool unreadBody_ = false;            // the connection holds body bytes nobody read
  bool idle_ = false;                  // waiting for the first byte of a request
  // The read buffer once held more than kLargeBuffer: the heap is trimmed when the session ends.
  static constexpr size_t kLargeBuffer = 256 * 1024;
  bool grewLarge_ = false;
  bool lingering_ = false;  // answered; only draining what the client still sends
  // The observer was told a request began and not yet how it ended.
  bool exchangeBegun_ = false;
  Clock::time_point started_;  // the current request's first byte came
  PhaseClock clock_;           // what the timer times, and which of its waits counts
  asio::steady_timer timer_;   // the connection's one timer, armed as clock_ says
  uint64_t written_ = 0;       // bytes of the answer under way that went out so far
  std::optional<asio::steady_timer> lingerTimer_;
  std::string lingerBuf_;
  std::unique_ptr<SpooledBody> spool_;  // a streamed route's body, handed whole to the handler
  std::string streamBuf_;               // body bytes parsed but not yet in the spool
  // What the body under way is charged in the spool budget: its bytes parsed so far, memory and
  // file alike, until the request's answer begins.
  SpoolCharge charge_;
  std::unique_ptr<Request> req_;
  Router::Resolution res_;
  BodyPlan plan_;
  bool keepAlive_ = true;
  std::string head_;
  std::unique_ptr<ResponseWriter> answer_;
  // What answer_ adds to the answer budget; after answer_, so it ends first.
  AnswerBudget::Charge answerCharge_;
};

// Answers a connection refused by a connection cap with a 503 of no body and closes it, without
// a session: no request is read. A non-blocking send into an empty socket buffer never waits;
// when it does not take the bytes, the close alone tells the client.
void refuseConnection(Tcp::socket& s) {
  const auto w = unavailable({}, "1");
  std::string head;
  appendResponseHead(head, w->status(), w->sentHeaders(), w->bodySize(),
                     Framing{.version = 11, .keepAlive = false}, httpDate());
  beast::error_code ec;
  s.non_blocking(true, ec);
  if (!ec) s.send(asio::buffer(head), 0, ec);
  s.shutdown(Tcp::socket::shutdown_send, ec);
  s.close(ec);
}

// The peer's address, an IPv4-mapped IPv6 address read as the IPv4 one; none when unknown.
std::optional<IpAddress> peerAddress(const Tcp::socket& s) {
  beast::error_code ec;
  auto ep = s.remote_endpoint(ec);
  if (ec) return std::nullopt;
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  }
  IpAddress a;
  a.v6 = addr.is_v6();
  if (a.v6) {
    a.bytes = addr.to_v6().to_bytes();
  } else {
    auto b = addr.to_v4().to_bytes();
    std::copy(b.begin(), b.end(), a.bytes.begin());
  }
  return a;
}

// The key a peer's connections are counted under (Impl::admit); empty when they are not counted.
std::string peerKey(const std::optional<IpAddress>& a, const ServerOptions& o) {
  if (!a || o.maxConnsPerAddress == 0 || (o.capExempt && o.capExempt->contains(*a))) return {};
  // An IPv6 peer counts by its /64, as the rate limits count it.
  const IpAddress n = limitNetwork(*a);
  return std::string(n.v6 ? "6" : "4") + std::string(n.bytes.begin(), n.bytes.end());
}

class Listener : public std::enable_shared_from_this<Listener> {
 public:
  Listener(Server::Impl& srv, Tcp::acceptor acceptor)
      : srv_(srv), acceptor_(std::move(acceptor)), retry_(acceptor_.get_executor()) {}

  void accept() {
    size_t i = srv_.nextContext();
    acceptor_.async_accept(*srv_.iocs[i],
                           [self = shared_from_this(), i](beast::error_code ec, Tcp::socket s) {
                             self->onAccept(ec, std::move(s), i);
                           });
  }

  void stop() {
    beast::error_code ec;
    acceptor_.close(ec);
    retry_.cancel();
  }

 private:
  void onAccept(beast::error_code ec, Tcp::socket s, size_t i) {
    if (!ec) {
      const ServerOptions& o = srv_.opts;
      std::string peer = peerKey(peerAddress(s), o);
      if (o.maxConns > 0 && srv_.liveSessions.load(std::memory_order_relaxed) >= o.maxConns) {
        refuseConnection(s);
        srv_.refused(ServerRefusal::kConnectionCap, "every allowed connection open");
      } else if (!peer.empty() && !srv_.admit(peer)) {
        refuseConnection(s);
        srv_.refused(ServerRefusal::kConnectionCap, "a peer at its connection cap");
      } else {
        auto session = std::make_shared<Session>(std::move(s), srv_, i, std::move(peer));
        asio::post(session->executor(), [session] { session->start(); });
      }
    }
    if (!acceptor_.is_open()) return;
    if (ec) {
      // Out of descriptors or a transient failure: back off briefly instead of spinning.
      retry_.expires_after(std::chrono::milliseconds(10));
      retry_.async_wait([self = shared_from_this()](beast::error_code e) {
        if (!e) self->accept();
      });
      return;
    }
    accept();
  }

  Server::Impl& srv_;
  Tcp::acceptor acceptor_;
  asio::steady_timer retry_;
};

std::string lowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

}  // namespace

Server::Server(std::shared_ptr<const Router> root, ServerOptions opts) {
  if (opts.ioThreads == 0) opts.ioThreads = std::max(1u, std::thread::hardware_concurrency());
  impl_ = std::make_unique<Impl>(std::move(root), opts);
}

Server::~Server() = default;

std::string Server::listenAndServe(const std::string& addr,
                                   const std::function<void(uint16_t)>& onListening) {
  auto parsed = parseListenAddress(addr);
  if (!parsed) return parsed.error();
  const std::string& host = parsed->host;
  // Numeric from here on, so the resolver never looks the port up again.
  std::string port = std::to_string(parsed->port);
  const auto kNumericPort = Tcp::resolver::passive | Tcp::resolver::numeric_service;

  beast::error_code ec;
  Tcp::endpoint endpoint;
  if (host.empty()) {
    // Every interface: a dual-stack socket serves IPv4 and IPv6 alike.
    Tcp::resolver resolver(*impl_->iocs[0]);
    auto results = resolver.resolve("::", port, kNumericPort | Tcp::resolver::numeric_host, ec);
    if (ec) return "listen tcp " + addr + ": unknown port";
    endpoint = results.begin()->endpoint();
  } else {
    Tcp::resolver resolver(*impl_->iocs[0]);
    auto results = resolver.resolve(host, port, kNumericPort, ec);
    if (ec || results.empty())
      return "listen tcp " + addr + ": lookup " + host + ": " + lowerFirst(ec.message());
    endpoint = results.begin()->endpoint();
  }

  Tcp::acceptor acceptor(*impl_->iocs[0]);
  acceptor.open(endpoint.protocol(), ec);
  if (ec && host.empty()) {
    endpoint = Tcp::endpoint(Tcp::v4(), endpoint.port());
    ec = {};
    acceptor.open(endpoint.protocol(), ec);
  }
  if (ec) return "listen tcp " + addr + ": socket: " + lowerFirst(ec.message());
  if (endpoint.protocol() == Tcp::v6() && host.empty())
    acceptor.set_option(asio::ip::v6_only(false), ec);
  acceptor.set_option(Tcp::acceptor::reuse_address(true), ec);
  acceptor.bind(endpoint, ec);
  if (ec) return "listen tcp " + addr + ": bind: " + lowerFirst(ec.message());
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return "listen tcp " + addr + ": listen: " + lowerFirst(ec.message());
  if (onListening) onListening(acceptor.local_endpoint().port());

  auto listener = std::make_shared<Listener>(*impl_, std::move(acceptor));
  listener->accept();
  impl_->stopAccepting = [weak = std::weak_ptr<Listener>(listener)] {
    if (auto l = weak.lock()) l->stop();
  };
  std::vector<std::thread> threads;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  for (auto& ioc : impl_->iocs) guards.push_back(asio::make_work_guard(*ioc));
  for (size_t i = 1; i < impl_->iocs.size(); ++i) {
    threads.emplace_back([this, i] { impl_->iocs[i]->run(); });
  }
  impl_->iocs[0]->run();
  for (auto& t : threads) t.join();
  return "";
}

void Server::shutdown(std::chrono::milliseconds grace) {
  Impl& s = *impl_;
  if (s.stopping.exchange(true)) return;
  // Runs once the first context runs, so a stop asked for before serving began still applies.
  asio::post(*s.iocs[0], [&s, grace] { s.beginStop(grace); });
}

Server::DrainReport Server::drainReport() const {
  return {impl_->answeredAfterStop.load(), impl_->closedAtDeadline.load()};
}

}  // namespace vorlane::http
