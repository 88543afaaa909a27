#include "http/server.h"

#include <array>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "http/body_plan.h"
#include "http/listen_address.h"
#include "http/request_parser.h"
#include "http/target.h"
#include "http/wire.h"
#include "http/worker_pool.h"

namespace vorlane::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

std::string formatRemoteAddr(const std::string& ip, bool v6, unsigned short port) {
  if (v6) return "[" + ip + "]:" + std::to_string(port);
  return ip + ":" + std::to_string(port);
}

struct Server::Impl {
  Impl(std::shared_ptr<const Router> r, ServerOptions o)
      : root(std::move(r)), opts(o), pool(o.minWorkers, o.maxWorkers) {
    // One single-threaded context per I/O thread: no scheduler lock is shared between threads,
    // and a connection's handlers never run concurrently, so no strand is needed.
    for (size_t i = 0; i < o.ioThreads; ++i) iocs.push_back(std::make_unique<asio::io_context>(1));
  }

  asio::io_context& nextContext() { return *iocs[next++ % iocs.size()]; }

  std::shared_ptr<const Router> root;
  ServerOptions opts;
  std::vector<std::unique_ptr<asio::io_context>> iocs;
  size_t next = 0;  // used by the accepting thread only
  WorkerPool pool;
};

namespace {

class Session;

// A request body handed to the handler thread chunk by chunk. The handler thread asks for a
// chunk and waits; the connection's I/O thread reads it into the session's chunk buffer and wakes
// the handler. Only one chunk is in flight, so the buffer is never written while it is read.
class StreamBody final : public BodySource, public std::enable_shared_from_this<StreamBody> {
 public:
  explicit StreamBody(std::shared_ptr<Session> s) : session_(std::move(s)) {}

  std::expected<std::string_view, std::string> next() override;

  // On the connection's I/O thread: a chunk (possibly the last) or an error arrived.
  void deliver(std::string_view chunk, bool done, std::optional<std::string> err) {
    std::lock_guard lock(mu_);
    chunk_ = chunk;
    done_ = done;
    err_ = std::move(err);
    ready_ = true;
    cv_.notify_all();
  }

  // Whether the whole body has come off the connection.
  bool finished() {
    std::lock_guard lock(mu_);
    return done_;
  }

  void detach() {
    std::lock_guard lock(mu_);
    session_.reset();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::shared_ptr<Session> session_;  // dropped when the request ends
  std::string_view chunk_;
  bool done_ = false;
  bool ready_ = false;
  std::optional<std::string> err_;
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, Server::Impl& srv)
      : socket_(std::move(socket)), srv_(srv), buffer_(srv.opts.headerLimit + 65536) {}

  void start() {
    beast::error_code ec;
    auto ep = socket_.remote_endpoint(ec);
    if (!ec) {
      auto addr = ep.address();
      if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
        addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
      }
      remoteAddr_ = formatRemoteAddr(addr.to_string(), addr.is_v6(), ep.port());
    }
    socket_.set_option(tcp::no_delay(true), ec);
    waitForRequest();
  }

  // On the I/O thread, for StreamBody: read the next chunk of the streamed body.
  void readChunk(std::shared_ptr<StreamBody> body);
  auto executor() { return socket_.get_executor(); }
  static constexpr size_t kStreamChunk = 256 * 1024;

 private:
  // Idle connections wait for readability without holding a read buffer.
  void waitForRequest() {
    if (buffer_.size() > 0) {
      readHeader();
      return;
    }
    if (buffer_.capacity() > 0) buffer_.shrink_to_fit();
    socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](beast::error_code ec) {
      if (ec) return self->close();
      self->readHeader();
    });
  }

  void readMore(std::shared_ptr<StreamBody> body);

  void readHeader() {
    req_ = std::make_unique<Request>();
    parser_.emplace(*req_, srv_.opts.headerLimit);
    bhttp::async_read_header(
        socket_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, size_t) { self->onHeader(ec); });
  }

  void onHeader(beast::error_code ec) {
    if (ec) {
      switch (classifyHeaderFailure(ec)) {
        case HeaderFailure::kClose:
          return close();
        case HeaderFailure::kTooLarge:
          return writeSimple(431, "431 Request Header Fields Too Large");
        case HeaderFailure::kBad:
          return writeSimple(400, "400 Bad Request");
      }
    }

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
    r.query = QueryParams::parse(r.rawQuery);

    res_ = srv_.root->resolve(r.method, parsed->routePath);
    r.params = res_.params;
    bool routed = res_.kind == Router::Resolution::Kind::kFound;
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
        parser_->setBodySink(RequestParser::BodySink::kStream, &streamBuf_);
        break;
      case BodyPlan::Read::kBuffer:
        parser_->setBodySink(RequestParser::BodySink::kBuffer);
        break;
      case BodyPlan::Read::kDiscard:
        parser_->setBodySink(RequestParser::BodySink::kDiscard);
        break;
    }
    parser_->body_limit(plan_.limit);
    if (plan_.sendContinue) {
      static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      asio::async_write(socket_, asio::buffer(kContinue),
                        [self = shared_from_this()](beast::error_code ec, size_t) {
                          if (ec) return self->close();
                          self->readBody();
                        });
      return;
    }
    readBody();
  }

  void readBody() {
    if (plan_.read == BodyPlan::Read::kStream) {
      stream_ = std::make_shared<StreamBody>(shared_from_this());
      req_->bodyStream = stream_.get();
      return dispatch();
    }
    if (plan_.reserve > 0) req_->body.reserve(plan_.reserve);
    bhttp::async_read(
        socket_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, size_t) { self->onBody(ec); });
  }

  void onBody(beast::error_code ec) {
    if (ec == bhttp::error::body_limit) {
      req_->body.clear();
      req_->bodyTooLarge = plan_.reportTooLarge;
      keepAlive_ = false;
      unreadBody_ = true;
      return dispatch();
    }
    if (ec) return writeSimple(400, "400 Bad Request");
    dispatch();
  }

  void dispatch() {
    srv_.pool.post([self = shared_from_this()] {
      auto w = std::make_unique<ResponseWriter>();
      self->srv_.root->serve(*w, *self->req_, self->res_);
      asio::post(self->socket_.get_executor(),
                 [self, w = std::move(w)]() mutable { self->writeAnswer(std::move(w)); });
    });
  }

  void writeAnswer(std::unique_ptr<ResponseWriter> w) {
    if (stream_) {
      if (!stream_->finished()) {
        keepAlive_ = false;
        unreadBody_ = true;
      }
      stream_->detach();
      stream_.reset();
    }
    if (w->closeAfter()) keepAlive_ = false;
    Framing framing{parser_ ? parser_->version() : 11, keepAlive_, req_ && req_->method == "HEAD"};
    int status = w->status();
    size_t bodySize = w->body().size();
    head_.clear();
    appendResponseHead(head_, status, w->sentHeaders(), bodySize, framing, httpDate());
    answer_ = std::move(w);
    // One gathered write; an empty second buffer adds nothing to it.
    std::array<asio::const_buffer, 2> bufs{
        asio::buffer(head_), bodyOnWire(status, framing, bodySize) ? asio::buffer(answer_->body())
                                                                   : asio::const_buffer()};
    asio::async_write(socket_, bufs, [self = shared_from_this()](beast::error_code ec, size_t) {
      self->afterWrite(ec);
    });
  }

  void afterWrite(beast::error_code ec) {
    answer_.reset();
    parser_.reset();
    req_.reset();
    res_ = {};
    plan_ = {};
    if (ec || !keepAlive_) return close();
    if (head_.capacity() > 4096) std::string().swap(head_);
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
    beast::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    if (unreadBody_ && !ec) return linger();
    socket_.close(ec);
  }

  // After answering a request whose body was not read, closing at once would make the kernel
  // reset the connection and could destroy the answer before the client reads it. Instead the
  // rest of the body is read and dropped, for a bounded number of bytes and time.
  void linger() {
    unreadBody_ = false;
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

  tcp::socket socket_;
  Server::Impl& srv_;
  beast::flat_buffer buffer_;
  std::string remoteAddr_;
  std::optional<RequestParser> parser_;
  bool unreadBody_ = false;  // the connection holds body bytes nobody read
  std::optional<asio::steady_timer> lingerTimer_;
  std::string lingerBuf_;
  std::shared_ptr<StreamBody> stream_;
  std::string streamBuf_;
  std::unique_ptr<Request> req_;
  Router::Resolution res_;
  BodyPlan plan_;
  bool keepAlive_ = true;
  std::string head_;
  std::unique_ptr<ResponseWriter> answer_;
};

std::expected<std::string_view, std::string> StreamBody::next() {
  std::unique_lock lock(mu_);
  if (err_) return std::unexpected(*err_);
  if (done_) return std::string_view();
  if (!session_) return std::unexpected(std::string("connection closed"));
  ready_ = false;
  auto session = session_;
  auto self = shared_from_this();
  lock.unlock();
  asio::post(session->executor(), [session, self] { session->readChunk(self); });
  lock.lock();
  cv_.wait(lock, [&] { return ready_; });
  if (err_) return std::unexpected(*err_);
  return chunk_;
}

void Session::readChunk(std::shared_ptr<StreamBody> body) {
  if (!parser_) return body->deliver({}, false, "no body");
  streamBuf_.clear();
  if (parser_->is_done()) return body->deliver({}, true, std::nullopt);
  // Large reads, handed over in large chunks: one hand-off per small socket read would cost a
  // thread switch for every few hundred bytes of an upload.
  if (buffer_.capacity() - buffer_.size() < kStreamChunk)
    buffer_.reserve(buffer_.size() + kStreamChunk);
  readMore(std::move(body));
}

void Session::readMore(std::shared_ptr<StreamBody> body) {
  bhttp::async_read_some(socket_, buffer_, *parser_,
                         [self = shared_from_this(), body](beast::error_code ec, size_t) mutable {
                           if (ec) {
                             self->keepAlive_ = false;
                             return body->deliver(
                                 {}, false,
                                 ec == bhttp::error::body_limit ? "body too large" : ec.message());
                           }
                           bool done = self->parser_->is_done();
                           if (!done && self->streamBuf_.size() < kStreamChunk) {
                             return self->readMore(std::move(body));
                           }
                           body->deliver(self->streamBuf_, done, std::nullopt);
                         });
}

class Listener : public std::enable_shared_from_this<Listener> {
 public:
  Listener(Server::Impl& srv, tcp::acceptor acceptor)
      : srv_(srv), acceptor_(std::move(acceptor)), retry_(acceptor_.get_executor()) {}

  void accept() {
    acceptor_.async_accept(srv_.nextContext(),
                           [self = shared_from_this()](beast::error_code ec, tcp::socket s) {
                             self->onAccept(ec, std::move(s));
                           });
  }

 private:
  void onAccept(beast::error_code ec, tcp::socket s) {
    if (ec) {
      // Out of descriptors or a transient failure: back off briefly instead of spinning.
      retry_.expires_after(std::chrono::milliseconds(10));
      retry_.async_wait([self = shared_from_this()](beast::error_code) { self->accept(); });
      return;
    }
    std::make_shared<Session>(std::move(s), srv_)->start();
    accept();
  }

  Server::Impl& srv_;
  tcp::acceptor acceptor_;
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
  const auto kNumericPort = tcp::resolver::passive | tcp::resolver::numeric_service;

  beast::error_code ec;
  tcp::endpoint endpoint;
  if (host.empty()) {
    // Every interface: a dual-stack socket serves IPv4 and IPv6 alike.
    tcp::resolver resolver(*impl_->iocs[0]);
    auto results = resolver.resolve("::", port, kNumericPort | tcp::resolver::numeric_host, ec);
    if (ec) return "listen tcp " + addr + ": unknown port";
    endpoint = results.begin()->endpoint();
  } else {
    tcp::resolver resolver(*impl_->iocs[0]);
    auto results = resolver.resolve(host, port, kNumericPort, ec);
    if (ec || results.empty())
      return "listen tcp " + addr + ": lookup " + host + ": " + lowerFirst(ec.message());
    endpoint = results.begin()->endpoint();
  }

  tcp::acceptor acceptor(*impl_->iocs[0]);
  acceptor.open(endpoint.protocol(), ec);
  if (ec && host.empty()) {
    endpoint = tcp::endpoint(tcp::v4(), endpoint.port());
    ec = {};
    acceptor.open(endpoint.protocol(), ec);
  }
  if (ec) return "listen tcp " + addr + ": socket: " + lowerFirst(ec.message());
  if (endpoint.protocol() == tcp::v6() && host.empty())
    acceptor.set_option(asio::ip::v6_only(false), ec);
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  acceptor.bind(endpoint, ec);
  if (ec) return "listen tcp " + addr + ": bind: " + lowerFirst(ec.message());
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return "listen tcp " + addr + ": listen: " + lowerFirst(ec.message());
  if (onListening) onListening(acceptor.local_endpoint().port());

  std::make_shared<Listener>(*impl_, std::move(acceptor))->accept();
  std::vector<std::thread> threads;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  for (auto& ioc : impl_->iocs) guards.push_back(asio::make_work_guard(*ioc));
  for (size_t i = 1; i < impl_->iocs.size(); ++i) {
    threads.emplace_back([this, i] { impl_->iocs[i]->run(); });
  }
  impl_->iocs[0]->run();
  for (auto& t : threads) t.join();
  return "server stopped";
}

}  // namespace vorlane::http
