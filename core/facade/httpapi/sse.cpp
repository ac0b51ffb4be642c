// Live job events as server-sent events.
//
// The stream subscribes before it reads the job, so no change after the read
// can be missed (one may arrive twice: in the snapshot and as an event). The
// headers and the first event (the snapshot) go out on the request's worker;
// then the connection is handed to the event stream writer (event_streams.h),
// which sends the rest and ends the stream on the job's terminal event, when
// the subscription closes, when the client leaves or when the server stops.
#include "core/base/log.h"
#include "core/facade/httpapi/conn.h"
#include "core/facade/httpapi/event_streams.h"
#include "core/facade/httpapi/internal.h"

namespace kavo::httpapi::internal {

namespace {

// The state of one stream until its hand-over, shared by the content
// provider and its releaser.
struct Stream {
  contract::Subscription sub;
  contract::Job snapshot;
  Context ctx = Context::Background();
  Duration heartbeat;

  // The only step on the worker: writes the first event, then hands the
  // connection over (or ends the stream when it is over already). Returns
  // false to end the library's response without another byte.
  bool Start(httplib::DataSink& sink) {
    const TimePoint next_ping = Clock::now() + heartbeat;
    contract::JobEvent first;
    first.Type = SnapshotType(snapshot.Status);
    first.Job = std::move(snapshot);
    snapshot = contract::Job();
    const std::string frame = EventFrame(first);
    if (!sink.write(frame.data(), frame.size())) return false;
    Conn* conn = CurrentConn();
    if (IsTerminalEvent(first) || ctx.IsDone() || conn == nullptr) {
      sink.done();
      return true;
    }
    conn->table->HandOverStream(conn, std::move(sub), next_ping, heartbeat);
    sub = contract::Subscription();  // the writer releases it now
    return false;
  }
};

}  // namespace

void Api::Events(Call& c) {
  std::string id = c.Var("id");
  auto sub = svc_->Subscribe(id);
  if (!sub.ok()) {
    WriteError(c.res, sub.err());
    return;
  }
  auto job = svc_->Job(id);
  if (!job.ok()) {
    if (sub->unsubscribe) sub->unsubscribe();
    WriteError(c.res, job.err());
    return;
  }
  auto st = std::make_shared<Stream>();
  st->sub = std::move(sub).value();
  st->snapshot = std::move(job).value();
  st->ctx = c.ctx;
  st->heartbeat = opts_.Heartbeat;
  // The stream only writes from here on.
  if (Conn* conn = CurrentConn()) conn->ReleaseReadBuffer();

  c.res.status = 200;
  SetHeader(c.res, "Cache-Control", "no-cache");
  SetHeader(c.res, "Connection", "keep-alive");
  SetHeader(c.res, "X-Accel-Buffering", "no");
  const Logger log = opts_.Log;
  const std::string path = c.path;
  c.res.set_chunked_content_provider(
      "text/event-stream",
      [st, log, path](size_t, httplib::DataSink& sink) {
        try {
          return st->Start(sink);
        } catch (const std::exception& e) {
          log.Error("http handler panic", {{"path", path}, {"panic", e.what()}});
        } catch (...) {
          log.Error("http handler panic", {{"path", path}, {"panic", "unknown"}});
        }
        return false;
      },
      [st](bool) {
        if (st->sub.unsubscribe) st->sub.unsubscribe();
      });
}

}  // namespace kavo::httpapi::internal
