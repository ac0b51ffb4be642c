// Live job events as server-sent events.
//
// The stream subscribes before it reads the job, so no change after the read
// can be missed (one may arrive twice: in the snapshot and as an event). It
// ends on the job's terminal event, when the subscription closes, when the
// client leaves or when the server's base context ends.
#include "core/base/log.h"
#include "core/facade/httpapi/conn.h"
#include "core/facade/httpapi/internal.h"

namespace kavo::httpapi::internal {

namespace {

std::string SnapshotType(const std::string& status) {
  if (status == contract::kJobDone || status == contract::kJobFailed || status == contract::kJobCancelled) {
    return status;
  }
  return contract::kEventProgress;
}

bool IsTerminalEvent(const contract::JobEvent& ev) {
  return ev.Type == contract::kJobDone || ev.Type == contract::kJobFailed ||
         ev.Type == contract::kJobCancelled || contract::IsTerminal(ev.Job.Status);
}

bool WriteSSE(httplib::DataSink& sink, const contract::JobEvent& ev) {
  std::string frame = "event: " + ev.Type + "\ndata: " + Dump(ev.ToJson()) + "\n\n";
  return sink.write(frame.data(), frame.size());
}

// The state of one open stream, shared by the content provider and its
// releaser.
struct Stream {
  contract::Subscription sub;
  contract::Job snapshot;
  Context ctx = Context::Background();
  Duration heartbeat;
  Logger log;
  std::string path;
  bool started = false;
  TimePoint next_ping;

  // One step of the stream: writes the next frame, or ends the stream.
  // Returns false to drop the connection (a failed write).
  bool Step(httplib::DataSink& sink) {
    if (!started) {
      started = true;
      next_ping = Clock::now() + heartbeat;
      contract::JobEvent first;
      first.Type = SnapshotType(snapshot.Status);
      first.Job = std::move(snapshot);
      snapshot = contract::Job();  // not needed again for the stream's life
      if (!WriteSSE(sink, first)) return false;
      if (IsTerminalEvent(first)) sink.done();
      return true;
    }
    for (;;) {
      std::optional<contract::JobEvent> ev = sub.events->PopUntil(next_ping, ctx.Done());
      if (ev) {
        if (ev->Type.empty()) ev->Type = SnapshotType(ev->Job.Status);
        if (!WriteSSE(sink, *ev)) return false;
        if (IsTerminalEvent(*ev)) sink.done();
        return true;
      }
      if (ctx.IsDone() || sub.events->Closed()) {
        sink.done();
        return true;
      }
      if (Clock::now() >= next_ping) {
        next_ping += heartbeat;
        static const char kPing[] = ": ping\n\n";
        return sink.write(kPing, sizeof kPing - 1);
      }
    }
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
  st->log = opts_.Log;
  st->path = c.path;
  // The stream only writes from here on.
  if (Conn* conn = CurrentConn()) conn->ReleaseReadBuffer();

  c.res.status = 200;
  SetHeader(c.res, "Cache-Control", "no-cache");
  SetHeader(c.res, "Connection", "keep-alive");
  SetHeader(c.res, "X-Accel-Buffering", "no");
  c.res.set_chunked_content_provider(
      "text/event-stream",
      [st](size_t, httplib::DataSink& sink) {
        try {
          return st->Step(sink);
        } catch (const std::exception& e) {
          st->log.Error("http handler panic", {{"path", st->path}, {"panic", e.what()}});
        } catch (...) {
          st->log.Error("http handler panic", {{"path", st->path}, {"panic", "unknown"}});
        }
        return false;
      },
      [st](bool) {
        if (st->sub.unsubscribe) st->sub.unsubscribe();
      });
}

}  // namespace kavo::httpapi::internal
