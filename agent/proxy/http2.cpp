#include "agent/proxy/http2.h"

// GCC 12 with sanitizers reports Boost.Asio's coroutine frame allocation (its own recycling
// operator new and delete pair) as mismatched; the pair matches, so the warning is silenced here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <map>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "agent/logger/task_end.h"
#include "agent/proxy/proxy.h"

namespace agent::proxy {

namespace asio = boost::asio;

namespace {

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
// Response bytes queued per stream before the handler waits for the client to take them. The
// streams of one connection share kMaxQueuedPerConnection evenly, each within these two bounds: a
// client that opens many streams and reads none of them holds about the connection's share, not
// the per-stream bound times the streams, while a stream the client does read keeps at least a
// frame's worth queued, however many others stall.
constexpr std::size_t kMaxQueuedPerStream = 256 * 1024;
constexpr std::size_t kMinQueuedPerStream = 16 * 1024;
constexpr std::size_t kMaxQueuedPerConnection = 1024 * 1024;
// Streams a client may open at once.
constexpr std::uint32_t kMaxConcurrentStreams = 100;
// Request head and trailers of a stream (counted as HTTP/1.1 would) past which the stream is reset
// rather than answered 431 (see OnHeader).
constexpr std::size_t kResetHeaderBytes = 4 * kMaxRequestHeaderBytes;

// A timer used as an event: Wait suspends until Signal (or a spurious wake); callers re-check
// their condition in a loop. Everything runs on the connection's executor, one handler at a
// time, so no signal is lost between the check and the wait.
class Event {
 public:
  explicit Event(const asio::any_io_executor& ex)
      : timer_(ex, asio::steady_timer::time_point::max()) {}
  asio::awaitable<void> Wait() {
    timer_.expires_at(asio::steady_timer::time_point::max());
    co_await timer_.async_wait(kNoThrow);
  }
  void Signal() { timer_.cancel(); }

 private:
  asio::steady_timer timer_;
};

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

struct H2Stream {
  explicit H2Stream(std::int32_t i, const asio::any_io_executor& ex)
      : id(i), inWake(ex), outWake(ex) {}
  std::int32_t id;
  std::string method, path, authority, scheme;
  Fields headers;
  std::string cookies;
  // The request head's size as it is counted on HTTP/1.1 ("name: value" and a line end per
  // field); past kMaxRequestHeaderBytes the fields are let go and the stream is answered 431.
  std::size_t headBytes = 0;
  bool headTooLarge = false;
  bool started = false;  // a handler serves it
  // Request body.
  std::deque<std::string> in;
  bool inEnd = false;
  Event inWake;
  // Response body.
  std::string out;
  std::size_t outPos = 0;
  bool outEnd = false;
  bool deferred = false;
  bool responded = false;
  Event outWake;
  bool closed = false;
  std::function<void()> gone;
};

class Http2Session : public std::enable_shared_from_this<Http2Session> {
 public:
  Http2Session(std::shared_ptr<Proxy> proxy, ClientStream& stream, std::string peer,
               asio::any_io_executor ex)
      : proxy_(std::move(proxy)),
        stream_(stream),
        peer_(std::move(peer)),
        ex_(ex),
        writeWake_(ex),
        handlersDone_(ex),
        idleTimer_(ex),
        headerTimer_(ex) {}
  ~Http2Session() {
    if (session_ != nullptr) nghttp2_session_del(session_);
  }

  asio::awaitable<void> Run();
  void Drain();

 private:
  class Body;
  class Writer;

  bool Init();
  void WakeWriter() { writeWake_.Signal(); }
  asio::awaitable<void> WritePump();
  asio::awaitable<void> Handle(std::shared_ptr<H2Stream> s);
  void Kill() {
    dead_ = true;
    stream_.Close();
  }
  void ArmIdle();
  // The header time-out of the header block being received (HEADERS until END_HEADERS).
  void ArmHeaderDeadline();
  void DisarmHeaderDeadline() { ++headerGeneration_; }

  // What one stream may have queued for the client now (see kMaxQueuedPerConnection). A stream
  // that queued more while fewer streams were open keeps it; it adds no more until it is below.
  std::size_t QueueShare() const {
    const std::size_t open = std::max<std::size_t>(streams_.size(), 1);
    return std::clamp(kMaxQueuedPerConnection / open, kMinQueuedPerStream, kMaxQueuedPerStream);
  }

  H2Stream* Find(std::int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second.get();
  }

  // nghttp2 callbacks.
  static int OnBeginFrame(nghttp2_session*, const nghttp2_frame_hd* hd, void* user);
  static int OnBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user);
  static int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                      size_t namelen, const uint8_t* value, size_t valuelen, uint8_t, void* user);
  static int OnFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user);
  static int OnInvalidFrameRecv(nghttp2_session*, const nghttp2_frame* frame, int, void* user);
  static int OnDataChunk(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len,
                         void* user);
  static int OnStreamClose(nghttp2_session*, int32_t id, uint32_t error, void* user);
  static ssize_t ReadData(nghttp2_session*, int32_t id, uint8_t* buf, size_t length,
                          uint32_t* flags, nghttp2_data_source* source, void* user);

  const std::shared_ptr<Proxy> proxy_;
  ClientStream& stream_;
  const std::string peer_;
  const asio::any_io_executor ex_;
  nghttp2_session* session_ = nullptr;
  std::map<std::int32_t, std::shared_ptr<H2Stream>> streams_;
  Event writeWake_;
  Event handlersDone_;
  asio::steady_timer idleTimer_;
  std::uint64_t idleGeneration_ = 0;
  asio::steady_timer headerTimer_;
  std::uint64_t headerGeneration_ = 0;
  int handlers_ = 0;
  bool dead_ = false;
  bool draining_ = false;
  bool writerDone_ = false;
};

// The request body of a stream; taking bytes opens the flow-control window again.
class Http2Session::Body final : public BodyReader {
 public:
  Body(Http2Session& session, std::shared_ptr<H2Stream> s) : session_(session), s_(std::move(s)) {}
  asio::awaitable<ReadResult> Read(std::span<char> buffer) override {
    while (true) {
      if (!s_->in.empty()) {
        std::string& front = s_->in.front();
        std::size_t k = std::min(buffer.size(), front.size());
        std::memcpy(buffer.data(), front.data(), k);
        front.erase(0, k);
        if (front.empty()) s_->in.pop_front();
        if (!session_.dead_ && !s_->closed) {
          nghttp2_session_consume(session_.session_, s_->id, k);
          session_.WakeWriter();
        }
        co_return ReadResult{k, s_->in.empty() && s_->inEnd, std::nullopt};
      }
      if (s_->inEnd) co_return ReadResult{0, true, std::nullopt};
      if (s_->closed || session_.dead_) {
        co_return ReadResult{0, false, Error("client closed the stream")};
      }
      co_await s_->inWake.Wait();
    }
  }
  Status Close() override { return Status::Ok(); }

 private:
  Http2Session& session_;
  std::shared_ptr<H2Stream> s_;
};

class Http2Session::Writer final : public ResponseWriter {
 public:
  Writer(Http2Session& session, std::shared_ptr<H2Stream> s)
      : session_(session), s_(std::move(s)) {}

  Status WriteHead(unsigned status, const Fields& fields, BodyMode mode,
                   std::uint64_t length) override {
    if (s_->closed || session_.dead_) return Error("client closed the stream");
    std::vector<std::string> texts;
    texts.reserve(fields.size() * 2 + 4);
    std::vector<nghttp2_nv> nva;
    auto add = [&](std::string name, std::string value) {
      texts.push_back(std::move(name));
      texts.push_back(std::move(value));
    };
    add(":status", std::to_string(status));
    for (const auto& f : fields) {
      std::string name = Lower(f.Name);
      // Connection-specific headers do not exist in HTTP/2.
      if (name == "connection" || name == "keep-alive" || name == "proxy-connection" ||
          name == "transfer-encoding" || name == "upgrade") {
        continue;
      }
      add(std::move(name), f.Value);
    }
    if (mode == BodyMode::kLength) add("content-length", std::to_string(length));
    for (std::size_t i = 0; i < texts.size(); i += 2) {
      nva.push_back({reinterpret_cast<uint8_t*>(texts[i].data()),
                     reinterpret_cast<uint8_t*>(texts[i + 1].data()), texts[i].size(),
                     texts[i + 1].size(), NGHTTP2_NV_FLAG_NONE});
    }
    nghttp2_data_provider provider{};
    provider.read_callback = &Http2Session::ReadData;
    int rc = nghttp2_submit_response(session_.session_, s_->id, nva.data(), nva.size(),
                                     mode == BodyMode::kNone ? nullptr : &provider);
    if (rc != 0) return Error(nghttp2_strerror(rc));
    s_->responded = true;
    hasBody_ = mode != BodyMode::kNone;
    session_.WakeWriter();
    return Status::Ok();
  }

  asio::awaitable<Status> WriteBody(std::string_view bytes, bool last) override {
    if (s_->closed || session_.dead_) co_return Error("client closed the stream");
    if (!hasBody_) co_return Status::Ok();
    // Bytes are queued only up to the stream's share: the rest waits in `bytes` (the caller's
    // buffer, which exists anyway) until the client has taken some, so a queue never holds more
    // than its share.
    do {
      const std::size_t queued = s_->out.size() - s_->outPos;
      const std::size_t share = session_.QueueShare();
      if (queued >= share && !bytes.empty()) {
        co_await s_->outWake.Wait();
        if (s_->closed || session_.dead_) co_return Error("client closed the stream");
        continue;
      }
      // What the client took already goes before more is added, once it is at least half of the
      // text: the text then holds about what waits, however long the body, at a copy of what
      // waits per take.
      if (s_->outPos > 0 && s_->outPos >= queued) {
        s_->out.erase(0, s_->outPos);
        s_->outPos = 0;
      }
      const std::size_t take = std::min(bytes.size(), share - std::min(queued, share));
      s_->out.append(bytes.substr(0, take));
      bytes.remove_prefix(take);
      if (bytes.empty() && last) s_->outEnd = true;
      Resume();
    } while (!bytes.empty());
    co_return Status::Ok();
  }

  asio::awaitable<Status> Finish() override {
    if (s_->closed || session_.dead_) co_return Error("client closed the stream");
    s_->outEnd = true;
    if (hasBody_) Resume();
    co_return Status::Ok();
  }

  void Abort() override {
    if (s_->closed || session_.dead_) return;
    nghttp2_submit_rst_stream(session_.session_, NGHTTP2_FLAG_NONE, s_->id, NGHTTP2_INTERNAL_ERROR);
    session_.WakeWriter();
  }

  asio::awaitable<void> Tunnel(std::unique_ptr<BackendConnection> backend, std::string) override {
    // No upgrades on HTTP/2 streams: such requests are never marked as WebSocket upgrades.
    backend->stream.Close();
    Abort();
    co_return;
  }

 private:
  void Resume() {
    if (s_->deferred) {
      s_->deferred = false;
      nghttp2_session_resume_data(session_.session_, s_->id);
    }
    session_.WakeWriter();
  }

  Http2Session& session_;
  std::shared_ptr<H2Stream> s_;
  bool hasBody_ = false;
};

int Http2Session::OnBeginFrame(nghttp2_session*, const nghttp2_frame_hd* hd, void* user) {
  // A frame other than CONTINUATION means that the header block before it has ended, also one
  // that the session decoded without passing it on (a reset stream's).
  if (hd->type != NGHTTP2_CONTINUATION) static_cast<Http2Session*>(user)->DisarmHeaderDeadline();
  return 0;
}

int Http2Session::OnBeginHeaders(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
  auto* self = static_cast<Http2Session*>(user);
  if (frame->hd.type != NGHTTP2_HEADERS) return 0;
  self->ArmHeaderDeadline();  // a request's head or a body's trailers
  if (frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  auto s = std::make_shared<H2Stream>(frame->hd.stream_id, self->ex_);
  nghttp2_session_set_stream_user_data(session, frame->hd.stream_id, s.get());
  self->streams_[frame->hd.stream_id] = std::move(s);
  ++self->idleGeneration_;  // not idle while a stream is open
  return 0;
}

int Http2Session::OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                           size_t namelen, const uint8_t* value, size_t valuelen, uint8_t,
                           void* user) {
  auto* self = static_cast<Http2Session*>(user);
  H2Stream* s = self->Find(frame->hd.stream_id);
  if (s == nullptr) return 0;
  // The header table lets a few bytes name a field of kilobytes: the bound is on what the fields
  // add up to, not on the bytes received. Each field costs the session a check of its full length,
  // so past a few times the bound (only a block that names large fields again and again gets
  // there) the stream is reset, and the rest of its block is decoded without checks or calls.
  s->headBytes += namelen + valuelen + 4;
  if (s->headBytes > kResetHeaderBytes) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  if (s->started) return 0;  // trailers are not passed on
  // Past the bound the block is still decoded to its end (the table must stay in step with the
  // client's), but nothing more of it is kept: the stream is answered 431.
  if (s->headTooLarge) return 0;
  if (s->headBytes > kMaxRequestHeaderBytes) {
    s->headTooLarge = true;
    Fields().swap(s->headers);
    std::string().swap(s->cookies);
    for (std::string* text : {&s->method, &s->path, &s->authority, &s->scheme}) {
      std::string().swap(*text);
    }
    return 0;
  }
  std::string_view n(reinterpret_cast<const char*>(name), namelen);
  std::string_view v(reinterpret_cast<const char*>(value), valuelen);
  if (n == ":method") {
    s->method = v;
  } else if (n == ":path") {
    s->path = v;
  } else if (n == ":authority") {
    s->authority = v;
  } else if (n == ":scheme") {
    s->scheme = v;
  } else if (n == "host") {
    if (s->authority.empty()) s->authority = v;
  } else if (n == "cookie") {
    // Cookies may arrive split over several fields; HTTP/1.1 wants one.
    if (!s->cookies.empty()) s->cookies += "; ";
    s->cookies += v;
  } else {
    s->headers.push_back({std::string(n), std::string(v)});
  }
  return 0;
}

int Http2Session::OnFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  auto* self = static_cast<Http2Session*>(user);
  // A whole header block (HEADERS and its CONTINUATION frames) has arrived.
  if (frame->hd.type == NGHTTP2_HEADERS) self->DisarmHeaderDeadline();
  H2Stream* s = self->Find(frame->hd.stream_id);
  if (s == nullptr) return 0;
  const bool end = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
  if (frame->hd.type == NGHTTP2_HEADERS && !s->started &&
      (frame->hd.flags & NGHTTP2_FLAG_END_HEADERS) != 0) {
    s->started = true;
    s->inEnd = end;
    asio::co_spawn(self->ex_, self->Handle(self->streams_[frame->hd.stream_id]),
                   logger::LogTaskEnd(self->proxy_->Log(), "[proxy] HTTP/2 stream"));
    return 0;
  }
  if (end) {
    s->inEnd = true;
    s->inWake.Signal();
  }
  return 0;
}

int Http2Session::OnInvalidFrameRecv(nghttp2_session*, const nghttp2_frame* frame, int,
                                     void* user) {
  // A header block refused by the session has arrived whole all the same.
  if (frame->hd.type == NGHTTP2_HEADERS) static_cast<Http2Session*>(user)->DisarmHeaderDeadline();
  return 0;
}

int Http2Session::OnDataChunk(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data,
                              size_t len, void* user) {
  auto* self = static_cast<Http2Session*>(user);
  H2Stream* s = self->Find(id);
  if (s == nullptr) return 0;
  s->in.emplace_back(reinterpret_cast<const char*>(data), len);
  s->inWake.Signal();
  return 0;
}

int Http2Session::OnStreamClose(nghttp2_session*, int32_t id, uint32_t error, void* user) {
  auto* self = static_cast<Http2Session*>(user);
  auto it = self->streams_.find(id);
  if (it == self->streams_.end()) return 0;
  std::shared_ptr<H2Stream> s = it->second;
  self->streams_.erase(it);
  s->closed = true;
  s->inWake.Signal();
  s->outWake.Signal();
  if (error != NGHTTP2_NO_ERROR && s->gone) {
    auto gone = std::move(s->gone);
    gone();
  }
  if (self->streams_.empty()) self->ArmIdle();
  return 0;
}

ssize_t Http2Session::ReadData(nghttp2_session* session, int32_t id, uint8_t* buf, size_t length,
                               uint32_t* flags, nghttp2_data_source*, void*) {
  auto* s = static_cast<H2Stream*>(nghttp2_session_get_stream_user_data(session, id));
  if (s == nullptr) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  std::size_t avail = s->out.size() - s->outPos;
  std::size_t k = std::min(length, avail);
  std::memcpy(buf, s->out.data() + s->outPos, k);
  s->outPos += k;
  if (s->outPos == s->out.size()) {
    s->out.clear();
    s->outPos = 0;
  }
  if (k > 0) s->outWake.Signal();
  if (s->out.empty() && s->outEnd) {
    *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(k);
  }
  if (k == 0) {
    s->deferred = true;
    return NGHTTP2_ERR_DEFERRED;
  }
  return static_cast<ssize_t>(k);
}

bool Http2Session::Init() {
  nghttp2_session_callbacks* cbs = nullptr;
  if (nghttp2_session_callbacks_new(&cbs) != 0) return false;
  nghttp2_session_callbacks_set_on_begin_frame_callback(cbs, &OnBeginFrame);
  nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, &OnBeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(cbs, &OnHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &OnFrameRecv);
  nghttp2_session_callbacks_set_on_invalid_frame_recv_callback(cbs, &OnInvalidFrameRecv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &OnDataChunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &OnStreamClose);
  nghttp2_option* opt = nullptr;
  nghttp2_option_new(&opt);
  // Windows open as the handlers take request bytes: a slow backend slows the client down.
  nghttp2_option_set_no_auto_window_update(opt, 1);
  int rc = nghttp2_session_server_new2(&session_, cbs, this, opt);
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cbs);
  if (rc != 0) return false;
  nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMaxConcurrentStreams}};
  return nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, 1) == 0;
}

void Http2Session::ArmIdle() {
  std::uint64_t g = ++idleGeneration_;
  idleTimer_.expires_after(std::chrono::seconds(kHttp2IdleSeconds));
  idleTimer_.async_wait([self = shared_from_this(), g](boost::system::error_code ec) {
    if (!ec && g == self->idleGeneration_ && self->streams_.empty()) self->Kill();
  });
}

void Http2Session::ArmHeaderDeadline() {
  // A header block must be finished before the connection can carry anything else, so one that
  // never ends holds the whole connection: it is closed, as an HTTP/1.1 connection would be.
  std::uint64_t g = ++headerGeneration_;
  headerTimer_.expires_after(proxy_->HeaderTimeout());
  headerTimer_.async_wait([self = shared_from_this(), g](boost::system::error_code ec) {
    if (!ec && g == self->headerGeneration_) self->Kill();
  });
}

void Http2Session::Drain() {
  if (dead_ || draining_) return;
  draining_ = true;
  nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE,
                        nghttp2_session_get_last_proc_stream_id(session_), NGHTTP2_NO_ERROR,
                        nullptr, 0);
  WakeWriter();
}

asio::awaitable<void> Http2Session::Handle(std::shared_ptr<H2Stream> s) {
  auto self = shared_from_this();
  ++handlers_;
  // Started from within the session's reading (a spawned task runs at once up to its first wait):
  // the rest of what was read is taken in first, a reset of this very stream included.
  co_await asio::post(ex_, asio::use_awaitable);
  IncomingRequest req;
  req.Method = s->method;
  req.Target = s->path;
  req.Host = s->authority;
  req.Version = 20;
  req.Headers = std::move(s->headers);
  if (!s->cookies.empty()) req.Headers.push_back({"cookie", s->cookies});
  req.Tls = true;
  req.PeerAddress = peer_;
  if (!s->inEnd) {
    req.Body = std::make_unique<Body>(*this, s);
    req.Framing = BodyFraming::kChunked;
    if (const std::string* cl = FindField(req.Headers, "content-length")) {
      char* end = nullptr;
      unsigned long long n = std::strtoull(cl->c_str(), &end, 10);
      if (end != cl->c_str() && *end == '\0') {
        req.Framing = BodyFraming::kLength;
        req.ContentLength = n;
      }
    }
  }
  // A stream the client has reset already has nobody waiting for its answer: the exchange ends
  // at once (a client that opens and resets streams in a loop must not keep the backend busy
  // past the streams it may have open).
  req.WatchClient = [s](std::function<void()> gone) {
    if (s->closed) {
      gone();
    } else {
      s->gone = std::move(gone);
    }
  };
  req.StopWatching = [s] { s->gone = nullptr; };
  req.ClientGone = [s] { return s->closed; };
  Writer writer(*this, s);
  const unsigned refused = s->headTooLarge                           ? 431
                           : s->path.size() > kMaxRequestTargetBytes ? 414
                                                                     : 0;
  if (refused != 0) {
    // As an HTTP/1.1 connection answers, but only this stream ends.
    const std::string_view text = StatusText(refused);
    Status w = writer.WriteHead(refused, {{"Content-Type", "text/plain; charset=utf-8"}},
                                BodyMode::kLength, text.size());
    if (w) (void)co_await writer.WriteBody(text, true);
  } else if (!s->closed) {
    co_await proxy_->ServeHTTP(req, writer);
  }
  s->gone = nullptr;
  if (!s->responded && !s->closed && !dead_) writer.Abort();
  --handlers_;
  handlersDone_.Signal();
  WakeWriter();
}

asio::awaitable<void> Http2Session::WritePump() {
  auto self = shared_from_this();
  std::string out;
  while (!dead_) {
    out.clear();
    while (out.size() < 64 * 1024) {
      const uint8_t* data = nullptr;
      ssize_t n = nghttp2_session_mem_send(session_, &data);
      if (n < 0) {
        Kill();
        break;
      }
      if (n == 0) break;
      out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
    }
    if (dead_) break;
    if (!out.empty()) {
      auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(out), kNoThrow);
      (void)n;
      if (ec) Kill();
      continue;
    }
    if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) {
      Kill();
      break;
    }
    if (draining_ && streams_.empty() && handlers_ == 0) {
      Kill();
      break;
    }
    co_await writeWake_.Wait();
  }
  writerDone_ = true;
  handlersDone_.Signal();
}

asio::awaitable<void> Http2Session::Run() {
  if (!Init()) co_return;
  asio::co_spawn(ex_, WritePump(), logger::LogTaskEnd(proxy_->Log(), "[proxy] HTTP/2 writer"));
  ArmIdle();
  std::vector<char> buf(16 * 1024);
  while (!dead_) {
    auto [ec, n] = co_await stream_.async_read_some(asio::buffer(buf), kNoThrow);
    if (ec) break;
    ssize_t rc =
        nghttp2_session_mem_recv(session_, reinterpret_cast<const uint8_t*>(buf.data()), n);
    if (rc < 0) break;
    WakeWriter();
  }
  Kill();
  // Every stream ends with the connection; handlers waiting on a backend are released.
  auto streams = std::move(streams_);
  streams_.clear();
  for (auto& [id, s] : streams) {
    s->closed = true;
    s->inWake.Signal();
    s->outWake.Signal();
    if (s->gone) {
      auto gone = std::move(s->gone);
      gone();
    }
  }
  WakeWriter();
  while (handlers_ > 0 || !writerDone_) co_await handlersDone_.Wait();
  ++idleGeneration_;
  idleTimer_.cancel();
  DisarmHeaderDeadline();
  headerTimer_.cancel();
}

void Http2Control::Drain() {
  if (auto s = session_.lock()) s->Drain();
}

asio::awaitable<void> ServeHttp2(std::shared_ptr<Proxy> proxy, ClientStream& stream,
                                 std::string peer, std::shared_ptr<Http2Control> control) {
  auto ex = co_await asio::this_coro::executor;
  auto session = std::make_shared<Http2Session>(std::move(proxy), stream, std::move(peer), ex);
  control->session_ = session;
  co_await session->Run();
}

}  // namespace agent::proxy
