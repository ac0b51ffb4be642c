"""py-echo: a Python test plugin speaking "kavo-sidecar/1" over stdin/stdout.

Standard library only. Every request runs on its own thread; stdout lines are
written under one lock so messages never interleave. The switches are listed
in testdata/plugins/README.md.
"""

import json
import math
import os
import signal
import struct
import sys
import threading
import time
import zlib

PROTOCOL = "kavo-sidecar/1"
PLUGIN_DIR = os.path.dirname(os.path.abspath(__file__))
DATA_DIR = os.environ.get("KAVO_DATA_DIR", "")
PID = os.getpid()

_out_lock = threading.Lock()
_state_lock = threading.Lock()
_journal_lock = threading.Lock()
_stdout = sys.stdout.buffer


def dump(obj):
    return json.dumps(obj, ensure_ascii=False, separators=(",", ":"))


def out_line(text):
    data = text.encode("utf-8", "replace") + b"\n"
    with _out_lock:
        try:
            _stdout.write(data)
            _stdout.flush()
        except (BrokenPipeError, OSError):
            pass


def send(msg):
    out_line(dump(msg))


def reply(rid, result):
    send({"jsonrpc": "2.0", "id": rid, "result": result})


def err_data(retryable, user_message, reason="", stage=""):
    d = {"retryable": retryable, "userMessage": user_message}
    if reason:
        d["reason"] = reason
    if stage:
        d["stage"] = stage
    return d


def reply_error(rid, code, message, data=None):
    e = {"code": code, "message": message}
    if data is not None:
        e["data"] = data
    send({"jsonrpc": "2.0", "id": rid, "error": e})


def reply_cancelled(rid):
    reply_error(rid, -32001, "cancelled", err_data(False, "Đã huỷ"))


def notify(method, params):
    send({"jsonrpc": "2.0", "method": method, "params": params})


def read_json_object(path):
    try:
        with open(path, "r", encoding="utf-8") as f:
            v = json.load(f)
        return v if isinstance(v, dict) else {}
    except (OSError, ValueError):
        return {}


def load_behave():
    """Start-up switches: plugin-dir behave.json < data-dir behave.json < ECHO_BEHAVE."""
    merged = read_json_object(os.path.join(PLUGIN_DIR, "behave.json"))
    if DATA_DIR:
        merged.update(read_json_object(os.path.join(DATA_DIR, "behave.json")))
    env = os.environ.get("ECHO_BEHAVE", "")
    if env:
        try:
            v = json.loads(env)
            if isinstance(v, dict):
                merged.update(v)
        except ValueError:
            pass
    return merged


MANIFEST = read_json_object(os.path.join(PLUGIN_DIR, "manifest.json"))
if "id" not in MANIFEST:
    MANIFEST["id"] = os.environ.get("KAVO_PLUGIN_ID", "")
BEHAVE = load_behave()
JOURNAL = BEHAVE.get("journal", True) is not False and not BEHAVE.get("bench")
BENCH = bool(BEHAVE.get("bench"))

counts = {}
jobs = {}  # jobId -> Job
attempts = {}
state = {"loggedIn": bool(BEHAVE.get("loggedIn", False)), "account": BEHAVE.get("account", "tester@echo")}


def journal(ev):
    if not JOURNAL or not DATA_DIR or not os.path.isdir(DATA_DIR):
        return
    ev["pid"] = PID
    with _journal_lock:
        try:
            with open(os.path.join(DATA_DIR, "echo-journal.jsonl"), "a", encoding="utf-8") as f:
                f.write(dump(ev) + "\n")
        except OSError:
            pass


def exit_now(code):
    journal({"event": "exit", "code": code})
    with _out_lock:
        os._exit(code)


def num(obj, key, default=0):
    v = obj.get(key, default) if isinstance(obj, dict) else default
    return v if isinstance(v, (int, float)) and not isinstance(v, bool) else default


def find_cap(cap_id):
    for c in MANIFEST.get("capabilities") or []:
        if isinstance(c, dict) and c.get("id") == cap_id and "alias" not in c:
            return c
    return None


def cap_ids():
    return [c.get("id") for c in MANIFEST.get("capabilities") or [] if isinstance(c, dict) and "alias" not in c]


class Job:
    def __init__(self, ignore_cancel):
        self.event = threading.Event()
        self.ignore_cancel = ignore_cancel

    def cancelled(self):
        return self.event.is_set() and not self.ignore_cancel

    def sleep(self, ms):
        """Sleeps up to ms; False when cancelled first."""
        if ms <= 0:
            return not self.cancelled()
        if self.ignore_cancel:
            time.sleep(ms / 1000.0)
            return True
        return not self.event.wait(ms / 1000.0)


# ------------------------------------------------------------------ media

def make_png(w, h, seed):
    raw = bytearray()
    for y in range(h):
        raw.append(0)
        for x in range(w):
            raw += bytes(((x * 255 // max(w - 1, 1)) ^ (seed & 0xFF),
                          (y * 255 // max(h - 1, 1)) ^ ((seed >> 8) & 0xFF),
                          (seed >> 16) & 0xFF))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(bytes(raw))) + chunk(b"IEND", b""))


def make_wav(seconds, freq):
    rate = 8000
    pcm = b"".join(struct.pack("<h", int(8000 * math.sin(2 * math.pi * freq * i / rate)))
                   for i in range(rate * seconds))
    return (b"RIFF" + struct.pack("<I", 36 + len(pcm)) + b"WAVEfmt "
            + struct.pack("<IHHIIHH", 16, 1, 1, rate, rate * 2, 2, 16) + b"data" + struct.pack("<I", len(pcm)) + pcm)


# ------------------------------------------------------------------ generate

STAGES = [("prepare", "Đang chuẩn bị"), ("render", "Đang tạo"), ("encode", "Đang mã hoá")]


class Gen:
    pass


def progress(g, stage, pct, message):
    p = {"jobId": g.job_id, "stage": stage, "pct": pct}
    if message:
        p["message"] = message
    if num(g.behave, "etaSec"):
        p["etaSec"] = int(num(g.behave, "etaSec"))
    if g.behave.get("preview"):
        p["preview"] = g.behave["preview"]
    notify("progress", p)


def write_outputs(g):
    files = []
    if not g.output_dir:
        return files
    os.makedirs(g.output_dir, exist_ok=True)
    count = max(1, min(16, int(num(g.input, "count", 1))))
    prompt = g.input.get("prompt") if isinstance(g.input.get("prompt"), str) else ""
    for n in range(1, count + 1):
        if g.cap_type == "voice":
            seconds = max(1, min(30, int(num(g.input, "seconds", 1))))
            data = make_wav(seconds, 220.0 + 110.0 * n)
            path = os.path.join(g.output_dir, "voice-%d.wav" % n)
            f = {"path": path, "mime": "audio/wav", "bytes": len(data), "durationSec": seconds, "hasAudio": True}
        else:
            px = {"large": 32, "medium": 16}.get(g.input.get("size"), 8)
            data = make_png(px, px, (zlib.crc32(prompt.encode("utf-8")) + n) & 0xFFFFFFFF)
            path = os.path.join(g.output_dir, "image-%d.png" % n)
            f = {"path": path, "mime": "image/png", "bytes": len(data), "width": px, "height": px}
        with open(path, "wb") as fh:
            fh.write(data)
        files.append(f)
    return files


def finish(g, rid=None, extra_meta=None):
    """Progress steps, files and the answer; a cancellation answers -32001."""
    rid = g.rid if rid is None else rid
    steps = max(0, min(1000, int(num(g.behave, "steps", 3))))
    step_ms = num(g.behave, "stepMs", 0)
    if isinstance(g.behave.get("progress"), list):
        # Progress notifications exactly as given (jobId filled in when absent).
        for item in g.behave["progress"]:
            if g.job.cancelled():
                return reply_cancelled(g.rid)
            p = dict(item) if isinstance(item, dict) else {}
            p.setdefault("jobId", g.job_id)
            notify("progress", p)
            if step_ms > 0 and not g.job.sleep(step_ms):
                return reply_cancelled(g.rid)
        steps = 0
    for i in range(steps):
        if g.job.cancelled():
            return reply_cancelled(g.rid)
        pct = (10, 50, 90)[i] if steps == 3 else (i + 1) * 95 // steps
        stage, message = STAGES[min(i, 2)]
        progress(g, stage, pct, message)
        if step_ms > 0 and not g.job.sleep(step_ms):
            return reply_cancelled(g.rid)
    if g.job.cancelled():
        return reply_cancelled(g.rid)
    try:
        files = write_outputs(g)
    except OSError as e:
        return reply_error(g.rid, -32099, "write_failed: %s" % e, err_data(False, "Không ghi được tệp kết quả"))
    meta = {"jobId": g.job_id, "capability": g.cap_id, "prompt": g.input.get("prompt", ""), "input": g.input,
            "brain": g.brain, "outputDir": g.output_dir, "deadlineMs": g.deadline_ms, "attempt": g.attempt,
            "pid": PID, "plugin": MANIFEST.get("id", "")}
    if extra_meta:
        meta.update(extra_meta)
    reply(rid, {"files": files, "meta": meta})


def run_generate(rid, params):
    g = Gen()
    g.rid = rid
    g.job_id = params.get("jobId") or ""
    g.cap_id = params.get("capability") or ""
    g.input = params.get("input") if isinstance(params.get("input"), dict) else {}
    g.brain = params.get("brain")
    g.output_dir = params.get("outputDir") or ""
    g.deadline_ms = num(params, "deadlineMs")
    b = g.input.get("behave")
    g.behave = {"mode": b} if isinstance(b, str) else (b if isinstance(b, dict) else {})
    mode = g.behave.get("mode", "ok")
    g.job = Job(bool(g.behave.get("ignoreCancel")) or mode == "hang")
    with _state_lock:
        if g.job_id:
            jobs[g.job_id] = g.job
        attempts[g.job_id] = attempts.get(g.job_id, 0) + 1
        g.attempt = attempts[g.job_id]
        logged_in = state["loggedIn"]
    try:
        cap = find_cap(g.cap_id)
        if cap is None:
            return reply_error(rid, -32602, "unknown_capability: " + g.cap_id, err_data(False, "Chức năng không tồn tại"))
        g.cap_type = cap.get("type", "")
        if MANIFEST.get("requires_login") and not logged_in:
            return reply_error(rid, -32002, "login_required", err_data(False, "Cần đăng nhập", "login_required", "login"))
        if not g.job.sleep(num(g.behave, "delayMs")):
            return reply_cancelled(rid)
        generate_mode(g, mode)
    finally:
        with _state_lock:
            if jobs.get(g.job_id) is g.job:
                del jobs[g.job_id]


def generate_mode(g, mode):
    rid = g.rid
    if mode == "ok":
        return finish(g)
    if mode == "sleep":
        progress(g, "render", 20, "Đang chờ")
        if not g.job.sleep(num(g.behave, "sleepMs", 60000)):
            return reply_cancelled(rid)
        return finish(g)
    if mode == "hang":
        progress(g, "render", 20, "Đang treo")
        while True:
            time.sleep(3600)
    if mode == "fail":
        times = num(g.behave, "times", -1)
        if 0 <= times < g.attempt:
            return finish(g)
        if g.behave.get("afterProgress", True):
            progress(g, "render", 40, "Sắp lỗi")
        code = int(num(g.behave, "code", -32010))
        if "data" in g.behave:
            data = g.behave["data"]
        else:
            data = err_data(bool(g.behave.get("retryable", code == -32010)),
                            g.behave.get("userMessage", "Lỗi tạm thời của plugin thử nghiệm"),
                            g.behave.get("reason", ""))
        return reply_error(rid, code, g.behave.get("message", "transient_failure"), data)
    if mode == "crash":
        progress(g, "render", 30, "Sắp dừng đột ngột")
        exit_now(int(num(g.behave, "exitCode", 3)))
    if mode == "garbage":
        text = g.behave.get("text", "this is not json")
        for _ in range(int(num(g.behave, "lines", 25))):
            out_line(text)
        return finish(g)
    if mode == "bigline":
        size = int(num(g.behave, "bytes", 8388608 + 1024))
        if g.behave.get("valid"):
            head = '{"jsonrpc":"2.0","method":"log","params":{"level":"debug","message":"'
            tail = '"}}'
            out_line(head + "x" * max(0, size - len(head) - len(tail)) + tail)
        else:
            out_line("x" * size)
        return finish(g)
    if mode == "numeric-id":
        return finish(g, g.behave.get("idValue", 7))
    reply_error(rid, -32602, "unknown behave mode: " + str(mode), err_data(False, "Chế độ thử nghiệm không hợp lệ"))


# ------------------------------------------------------------------ other methods

def run_describe(rid):
    delay = num(BEHAVE, "describeDelayMs")
    if delay > 0:
        time.sleep(delay / 1000.0)
    mode = BEHAVE.get("describe", "ok")
    if mode == "silent":
        return
    if mode == "crash":
        exit_now(4)
    if mode == "garbage":
        for i in range(int(num(BEHAVE, "garbageLines", 25))):
            out_line("garbage line %d" % i)
        return
    if mode == "error":
        return reply_error(rid, -32099, "describe_broken", err_data(False, "Plugin lỗi khi mô tả"))
    caps = cap_ids()
    if mode == "extra-cap":
        caps.append("undeclared.cap")
    r = {"protocol": "kavo-sidecar/0" if mode == "wrong-protocol" else PROTOCOL,
         "id": MANIFEST.get("id", "") + ("-wrong" if mode == "wrong-id" else ""),
         "version": MANIFEST.get("version", "") + (".0" if mode == "wrong-version" else ""),
         "capabilities": caps, "ready": mode != "not-ready"}
    if mode == "not-ready" and BEHAVE.get("describeReason"):
        r["reason"] = BEHAVE["describeReason"]
    reply(7 if mode == "numeric-id" else rid, r)
    exit_after = num(BEHAVE, "exitAfterMs", -1)
    if exit_after >= 0:
        code = int(num(BEHAVE, "exitCode", 3))
        t = threading.Timer(exit_after / 1000.0, exit_now, args=(code,))
        t.daemon = True
        t.start()


def run_health(rid):
    b = load_behave()  # re-read: tests flip health while the plugin runs
    mode = b.get("health", "ok")
    if mode == "silent":
        return
    if mode == "error":
        return reply_error(rid, -32099, "health_broken", err_data(False, "Plugin lỗi khi kiểm tra"))
    with _state_lock:
        busy = len(jobs)
        logged_in, account = state["loggedIn"], state["account"]
    r = {}
    if mode != "invalid":
        r["status"] = "down" if mode == "down" else "ok"
    if MANIFEST.get("requires_login"):
        r["login"] = {"required": True, "loggedIn": logged_in}
        if logged_in:
            r["login"]["account"] = account
    if busy:
        r["busy"] = busy
    if mode == "down":
        r["detail"] = "echo is down"
    reply(rid, r)


def run_auth_login(rid):
    delay = num(BEHAVE, "loginDelayMs")
    if delay > 0:
        time.sleep(delay / 1000.0)
    mode = BEHAVE.get("login", "ok")
    if mode == "error":
        return reply_error(rid, -32002, "login_failed", err_data(True, "Đăng nhập thất bại", "login_failed"))
    with _state_lock:
        state["loggedIn"] = mode != "fail"
        r = {"loggedIn": state["loggedIn"]}
        if state["loggedIn"]:
            r["account"] = state["account"]
    reply(rid, r)


def run_extra(rid, method, params):
    b = params.get("behave") if isinstance(params, dict) else None
    b = {"mode": b} if isinstance(b, str) else (b if isinstance(b, dict) else {})
    mode = b.get("mode", "ok")
    delay = num(b, "delayMs") + (num(b, "sleepMs", 60000) if mode == "sleep" else 0)
    if delay > 0:
        time.sleep(delay / 1000.0)
    if mode == "crash":
        exit_now(int(num(b, "exitCode", 3)))
    if mode == "fail":
        code = int(num(b, "code", -32010))
        return reply_error(rid, code, b.get("message", "transient_failure"),
                           err_data(bool(b.get("retryable", code == -32010)), b.get("userMessage", "Lỗi thử nghiệm")))
    if method == "echo.ping":
        return reply(rid, {"pong": True, "params": params, "pid": PID})
    with _state_lock:
        reply(rid, {"counts": dict(counts), "pid": PID, "loggedIn": state["loggedIn"], "running": list(jobs)})


def spawn(fn, *args):
    threading.Thread(target=fn, args=args, daemon=True).start()


def handle_line(line):
    try:
        msg = json.loads(line)
    except ValueError:
        return
    if not isinstance(msg, dict):
        return
    rid = msg.get("id")
    method = msg.get("method") or ""
    params = msg.get("params")
    if params is None:
        params = {}
    if not method:
        return  # replies to requests of our own: py-echo sends none
    with _state_lock:
        counts[method] = counts.get(method, 0) + 1
    ev = {"event": "recv", "method": method, "id": rid}
    if isinstance(params, dict) and "jobId" in params:
        ev["jobId"] = params["jobId"]
    journal(ev)
    if rid is None:
        return
    if method == "generate":
        if BENCH:
            return reply(rid, {"files": []})
        spawn(run_generate, rid, params)
    elif method == "describe":
        spawn(run_describe, rid)
    elif method == "health":
        spawn(run_health, rid)
    elif method == "cancel":
        with _state_lock:
            job = jobs.get(params.get("jobId", "") if isinstance(params, dict) else "")
        # "found": a running job that this request cancelled (one cancelled
        # before may still be registered while it answers).
        found = job is not None and not job.event.is_set()
        if job is not None:
            job.event.set()
        reply(rid, {"ok": True, "found": found})
    elif method == "shutdown":
        mode = BEHAVE.get("shutdown", "exit")
        if mode == "ignore":
            return
        reply(rid, {})
        if mode != "answer-only":
            exit_now(0)
    elif method == "auth.status":
        with _state_lock:
            r = {"loggedIn": state["loggedIn"]}
            if state["loggedIn"]:
                r["account"] = state["account"]
        reply(rid, r)
    elif method == "auth.login":
        spawn(run_auth_login, rid)
    elif method == "auth.logout":
        with _state_lock:
            state["loggedIn"] = False
        reply(rid, {"ok": True})
    elif method in ("echo.ping", "echo.stats"):
        spawn(run_extra, rid, method, params)
    else:
        reply_error(rid, -32601, "method not found: " + method, err_data(False, "Plugin không hỗ trợ yêu cầu này"))


def main():
    if BEHAVE.get("ignoreSigterm"):
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
    journal({"event": "start"})
    stdin = sys.stdin.buffer
    while True:
        raw = stdin.readline()
        if not raw:
            break
        line = raw.decode("utf-8", "replace").strip()
        if line:
            handle_line(line)
    # stdin closed: the core is gone. A plugin told to ignore shutdown lingers.
    if BEHAVE.get("shutdown") == "ignore":
        while True:
            time.sleep(3600)
    exit_now(0)


if __name__ == "__main__":
    main()
