#!/usr/bin/env python3
"""Drives the test plugins over pipes, as the core would, and checks that they
speak the protocol and misbehave exactly when told to.

Usage: drive_test.py --src <testdata/plugins> --bin <build>/testdata/plugins
"""

import argparse
import json
import os
import queue
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

ARGS = None
WAIT = 15.0  # deadline for any expected message; never a timing assertion


def runtimes():
    """(name, plugin dir, command builder) for each runtime available here."""
    out = []
    # The running interpreter is a python 3 like the one the core finds on PATH
    # (and skips version-manager shims, which are slow to start).
    py = sys.executable or shutil.which("python3")
    if py:
        out.append(("py", os.path.join(ARGS.src, "py-echo"), lambda d: [py, "-I", "-B", "-u", os.path.join(d, "main.py")]))
    node = shutil.which("node")
    if node:
        out.append(("node", os.path.join(ARGS.src, "node-echo"), lambda d: [node, os.path.join(d, "main.js")]))
    out.append(("bin", os.path.join(ARGS.bin, "bin-echo"), lambda d: [os.path.join(d, "kavo-test-plugin")]))
    return out


class Plugin:
    """One plugin process with a reader thread that sorts its stdout lines."""

    def __init__(self, cmd, plugin_dir, data_dir, env_extra=None):
        env = {k: v for k, v in os.environ.items() if k in ("PATH", "HOME", "LANG", "LC_ALL", "TMPDIR")}
        env.update({"KAVO_PLUGIN_ID": os.path.basename(plugin_dir), "KAVO_DATA_DIR": data_dir,
                    "KAVO_OUTPUT_ROOT": os.path.join(data_dir, "out")})
        env.update(env_extra or {})
        self.proc = subprocess.Popen(cmd, cwd=plugin_dir, env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, start_new_session=True)
        self.seq = 0
        self.responses = {}
        self.cond = threading.Condition()
        self.notes = []  # notifications, in arrival order
        self.requests = []  # requests the plugin sent us
        self.garbage = []  # raw lines that are not JSON objects
        self.stderr_bytes = 0
        self.stderr_head = b""  # first 64 KiB, searched for sanitizer reports
        self.eof = threading.Event()
        threading.Thread(target=self._read, daemon=True).start()
        self.stderr_thread = threading.Thread(target=self._drain_stderr, daemon=True)
        self.stderr_thread.start()

    def _read(self):
        for raw in self.proc.stdout:
            line = raw.strip()
            if not line:
                continue
            try:
                msg = json.loads(line)
            except ValueError:
                msg = None
            with self.cond:
                if not isinstance(msg, dict):
                    self.garbage.append(line)
                elif msg.get("method") and msg.get("id") is not None:
                    self.requests.append(msg)
                elif msg.get("method"):
                    self.notes.append(msg)
                elif "id" in msg:
                    self.responses[json.dumps(msg["id"])] = msg
                else:
                    self.garbage.append(line)
                self.cond.notify_all()
        self.eof.set()
        with self.cond:
            self.cond.notify_all()

    def _drain_stderr(self):
        while True:
            chunk = self.proc.stderr.read1(65536)
            if not chunk:
                return
            with self.cond:
                if self.stderr_bytes < 65536:
                    self.stderr_head += chunk[:65536 - self.stderr_bytes]
                self.stderr_bytes += len(chunk)
                self.cond.notify_all()

    def send(self, msg):
        self.proc.stdin.write((json.dumps(msg, ensure_ascii=False) + "\n").encode("utf-8"))
        self.proc.stdin.flush()

    def request(self, method, params=None):
        self.seq += 1
        rid = "c-%d" % self.seq
        self.send({"jsonrpc": "2.0", "id": rid, "method": method, "params": {} if params is None else params})
        return rid

    def wait_for(self, pred, timeout=WAIT):
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                v = pred()
                if v:
                    return v
                left = deadline - time.monotonic()
                if left <= 0:
                    return None
                self.cond.wait(left)

    def response(self, rid, timeout=WAIT):
        key = json.dumps(rid)
        return self.wait_for(lambda: self.responses.get(key), timeout)

    def call(self, method, params=None, timeout=WAIT):
        msg = self.response(self.request(method, params), timeout)
        if msg is None:
            raise AssertionError("no answer to %s" % method)
        return msg

    def progress(self, job_id):
        with self.cond:
            return [n["params"] for n in self.notes if n["method"] == "progress" and n["params"].get("jobId") == job_id]

    def wait_exit(self, timeout=WAIT):
        try:
            code = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            return None
        # The last lines may still sit in the pipe: let the reader reach end of
        # output (bounded, since a grandchild may hold the pipe open).
        self.eof.wait(5)
        return code

    def kill(self):
        try:
            os.killpg(self.proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        self.proc.wait()
        self.stderr_thread.join(2)  # a grandchild may still hold the pipe
        for f in (self.proc.stdin, self.proc.stdout, self.proc.stderr):
            try:
                f.close()
            except OSError:
                pass


class Base(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="kavo-plugins-")
        self.plugins = []
        self.extra_pids = []

    def tearDown(self):
        for p in self.plugins:
            p.kill()
        for p in self.plugins:
            head = p.stderr_head.decode("utf-8", "replace")
            self.assertNotIn("Sanitizer", head)
            self.assertNotIn("runtime error:", head)
            self.assertNotIn("Traceback", head)
        for pid in self.extra_pids:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        shutil.rmtree(self.tmp, ignore_errors=True)

    def start(self, rt, behave=None, plugin_dir=None, env=None):
        name, src_dir, cmd = rt
        data = tempfile.mkdtemp(dir=self.tmp, prefix=name + "-data-")
        if behave is not None:
            with open(os.path.join(data, "behave.json"), "w") as f:
                json.dump(behave, f)
        d = plugin_dir or src_dir
        p = Plugin(cmd(d), d, data, env)
        p.data = data
        p.out = os.path.join(data, "out")
        self.plugins.append(p)
        return p

    def copy_plugin(self, rt, edit):
        """A copy of the runtime's plugin folder with its manifest edited."""
        name, src_dir, cmd = rt
        dst = os.path.join(tempfile.mkdtemp(dir=self.tmp), os.path.basename(src_dir))
        shutil.copytree(src_dir, dst)
        mpath = os.path.join(dst, "manifest.json")
        with open(mpath) as f:
            m = json.load(f)
        edit(m)
        with open(mpath, "w") as f:
            json.dump(m, f)
        return (name, dst, cmd), m

    def manifest(self, rt):
        with open(os.path.join(rt[1], "manifest.json")) as f:
            return json.load(f)

    def generate(self, p, cap, inp, job="job_1", out=None):
        return p.request("generate", {"jobId": job, "capability": cap, "input": inp, "brain": None,
                                      "outputDir": p.out if out is None else out, "deadlineMs": 60000})

    def journal(self, p):
        path = os.path.join(p.data, "echo-journal.jsonl")
        if not os.path.exists(path):
            return []
        with open(path) as f:
            return [json.loads(line) for line in f if line.strip()]


class AllRuntimes(Base):
    """Main paths every runtime supports."""

    def test_describe_health_generate_shutdown(self):
        for rt in runtimes():
            with self.subTest(runtime=rt[0]):
                m = self.manifest(rt)
                caps = [c["id"] for c in m["capabilities"]]
                image = next(c for c in caps if c.endswith(".image"))
                voice = next(c for c in caps if c.endswith(".voice"))
                p = self.start(rt)
                d = p.call("describe", {"core": {"version": "1.2.0", "protocol": "kavo-sidecar/1", "os": "linux",
                                                 "arch": "amd64"}, "dataDir": p.data})["result"]
                self.assertEqual(d, {"protocol": "kavo-sidecar/1", "id": m["id"], "version": m["version"],
                                     "capabilities": caps, "ready": True})
                self.assertEqual(p.call("health")["result"]["status"], "ok")

                inp = {"prompt": "một con mèo", "count": 2, "size": "medium"}
                r = p.response(self.generate(p, image, inp, job="job_img"))
                self.assertIn("result", r, r)
                res = r["result"]
                self.assertEqual(res["meta"]["input"], inp)
                self.assertEqual(res["meta"]["capability"], image)
                self.assertEqual(res["meta"]["attempt"], 1)
                self.assertEqual(len(res["files"]), 2)
                for f in res["files"]:
                    with open(f["path"], "rb") as fh:
                        data = fh.read()
                    self.assertTrue(data.startswith(b"\x89PNG\r\n\x1a\n"))
                    self.assertEqual(f["bytes"], len(data))
                    self.assertEqual((f["mime"], f["width"], f["height"]), ("image/png", 16, 16))
                    self.assertEqual(struct.unpack(">II", data[16:24]), (16, 16))
                prog = p.progress("job_img")
                self.assertEqual([(x["stage"], x["pct"]) for x in prog],
                                 [("prepare", 10), ("render", 50), ("encode", 90)])

                r = p.response(self.generate(p, voice, {"prompt": "xin chào", "seconds": 2}, job="job_voice"))
                f = r["result"]["files"][0]
                with open(f["path"], "rb") as fh:
                    data = fh.read()
                self.assertEqual(data[:4] + data[8:12], b"RIFFWAVE")
                self.assertEqual(len(data), 44 + 2 * 8000 * 2)
                self.assertEqual((f["mime"], f["durationSec"], f["hasAudio"], f["bytes"]),
                                 ("audio/wav", 2, True, len(data)))

                # No output folder: success without files.
                r = p.response(self.generate(p, image, {"prompt": "x"}, job="job_nodir", out=""))
                self.assertEqual(r["result"]["files"], [])

                self.assertEqual(p.call("generate", {"jobId": "j", "capability": "no.such", "input": {}})
                                 ["error"]["code"], -32602)
                self.assertEqual(p.call("nope.method")["error"]["code"], -32601)
                ping = p.call("echo.ping", {"a": 1})["result"]
                self.assertEqual((ping["pong"], ping["params"]), (True, {"a": 1}))
                stats = p.call("echo.stats")["result"]
                self.assertEqual(stats["counts"]["generate"], 4)
                self.assertEqual(stats["counts"]["describe"], 1)

                self.assertEqual(p.call("shutdown")["result"], {})
                self.assertEqual(p.wait_exit(), 0)
                events = [e.get("event") for e in self.journal(p)]
                self.assertEqual((events[0], events[-1]), ("start", "exit"))

    def test_fail_retry_and_crash(self):
        for rt in runtimes():
            with self.subTest(runtime=rt[0]):
                image = self.manifest(rt)["capabilities"][0]["id"]
                p = self.start(rt)
                fail = {"mode": "fail", "code": -32010, "message": "busy_engine", "times": 1}
                r = p.response(self.generate(p, image, {"prompt": "x", "behave": fail}, job="job_f"))
                self.assertEqual(r["error"], {"code": -32010, "message": "busy_engine", "data": {
                    "retryable": True, "userMessage": "Lỗi tạm thời của plugin thử nghiệm"}})
                r = p.response(self.generate(p, image, {"prompt": "x", "behave": fail}, job="job_f"))
                self.assertEqual(r["result"]["meta"]["attempt"], 2)

                r = p.response(self.generate(p, image, {"prompt": "x", "behave": {
                    "mode": "fail", "code": -32003, "data": None}}, job="job_nodata"))
                self.assertEqual(r["error"], {"code": -32003, "message": "transient_failure"})

                self.generate(p, image, {"prompt": "x", "behave": {"mode": "crash", "exitCode": 7}}, job="job_c")
                self.assertEqual(p.wait_exit(), 7)
                self.assertEqual([x["pct"] for x in p.progress("job_c")], [30])

    def test_cancel_stops_sleeping_job(self):
        for rt in runtimes():
            with self.subTest(runtime=rt[0]):
                image = self.manifest(rt)["capabilities"][0]["id"]
                p = self.start(rt)
                rid = self.generate(p, image, {"prompt": "x", "behave": {"mode": "sleep", "sleepMs": 600000}},
                                    job="job_s")
                self.assertTrue(p.wait_for(lambda: p.progress("job_s")))
                # A second job runs beside the sleeping one.
                r = p.response(self.generate(p, image, {"prompt": "y"}, job="job_other"))
                self.assertIn("result", r)
                self.assertEqual(p.call("cancel", {"jobId": "job_s"})["result"], {"ok": True, "found": True})
                r = p.response(rid)
                self.assertEqual(r["error"]["code"], -32001)
                self.assertEqual(r["error"]["message"], "cancelled")
                self.assertEqual(p.call("cancel", {"jobId": "job_s"})["result"]["found"], False)
                cancels = [e for e in self.journal(p) if e.get("method") == "cancel"]
                self.assertEqual(cancels[0]["jobId"], "job_s")
                # ignoreCancel: the job runs on to its normal answer.
                rid = self.generate(p, image, {"prompt": "x", "behave": {"mode": "sleep", "sleepMs": 300,
                                                                         "ignoreCancel": True}}, job="job_i")
                self.assertTrue(p.wait_for(lambda: p.progress("job_i")))
                p.call("cancel", {"jobId": "job_i"})
                self.assertIn("result", p.response(rid))

    def test_auth_and_login_variant(self):
        for rt in runtimes():
            with self.subTest(runtime=rt[0]):
                p = self.start(rt)
                self.assertEqual(p.call("auth.status")["result"], {"loggedIn": False})
                self.assertEqual(p.call("auth.login", {"interactive": True})["result"],
                                 {"loggedIn": True, "account": "tester@echo"})
                self.assertEqual(p.call("auth.status")["result"]["loggedIn"], True)
                p.call("auth.logout")
                self.assertEqual(p.call("auth.status")["result"]["loggedIn"], False)

                def needs_login(m):
                    m["requires_login"] = True
                    m["login"] = {"label": "Đăng nhập Echo"}
                if rt[0] == "bin":
                    lrt = (rt[0], os.path.join(ARGS.bin, "bin-login"), rt[2])
                    m = self.manifest(lrt)
                else:
                    lrt, m = self.copy_plugin(rt, needs_login)
                cap = m["capabilities"][0]["id"]
                p = self.start(lrt)
                self.assertEqual(p.call("health")["result"]["login"], {"required": True, "loggedIn": False})
                r = p.response(self.generate(p, cap, {"prompt": "x"}))
                self.assertEqual((r["error"]["code"], r["error"]["data"]["stage"]), (-32002, "login"))
                p.call("auth.login", {"interactive": True})
                self.assertEqual(p.call("health")["result"]["login"]["loggedIn"], True)
                self.assertIn("result", p.response(self.generate(p, cap, {"prompt": "x"}, job="job_2")))

                p = self.start(lrt, behave={"login": "fail"})
                self.assertEqual(p.call("auth.login", {"interactive": True})["result"], {"loggedIn": False})

    def test_startup_switches(self):
        cases = [
            ({"describe": "wrong-id"}, lambda m, r: r["result"]["id"] == m["id"] + "-wrong"),
            ({"describe": "wrong-version"}, lambda m, r: r["result"]["version"] == m["version"] + ".0"),
            ({"describe": "wrong-protocol"}, lambda m, r: r["result"]["protocol"] == "kavo-sidecar/0"),
            ({"describe": "extra-cap"}, lambda m, r: "undeclared.cap" in r["result"]["capabilities"]),
            ({"describe": "not-ready", "describeReason": "no_gpu"},
             lambda m, r: (r["result"]["ready"], r["result"]["reason"]) == (False, "no_gpu")),
            ({"describe": "error"}, lambda m, r: r["error"]["code"] == -32099),
            ({"describeDelayMs": 200}, lambda m, r: r["result"]["ready"]),
        ]
        for rt in runtimes():
            m = self.manifest(rt)
            for behave, check in cases:
                with self.subTest(runtime=rt[0], behave=behave):
                    p = self.start(rt, behave=behave)
                    r = p.call("describe", {"core": {}, "dataDir": p.data})
                    self.assertTrue(check(m, r), r)
                    p.kill()
            with self.subTest(runtime=rt[0], behave="numeric describe id"):
                p = self.start(rt, behave={"describe": "numeric-id"})
                p.request("describe")
                self.assertTrue(p.response(7))
            with self.subTest(runtime=rt[0], behave="silent describe"):
                p = self.start(rt, behave={"describe": "silent"})
                rid = p.request("describe")
                self.assertEqual(p.call("echo.ping")["result"]["pong"], True)
                self.assertIsNone(p.response(rid, timeout=0.5))
            with self.subTest(runtime=rt[0], behave="describe garbage"):
                p = self.start(rt, behave={"describe": "garbage", "garbageLines": 21})
                p.request("describe")
                self.assertTrue(p.wait_for(lambda: len(p.garbage) == 21))
            with self.subTest(runtime=rt[0], behave="describe crash"):
                p = self.start(rt, behave={"describe": "crash"})
                p.request("describe")
                self.assertEqual(p.wait_exit(), 4)
            with self.subTest(runtime=rt[0], behave="exitAfterMs"):
                p = self.start(rt, behave={"exitAfterMs": 0, "exitCode": 9})
                p.call("describe")
                self.assertEqual(p.wait_exit(), 9)
            with self.subTest(runtime=rt[0], behave="health flips"):
                p = self.start(rt, behave={"health": "down"})
                self.assertEqual(p.call("health")["result"]["status"], "down")
                with open(os.path.join(p.data, "behave.json"), "w") as f:
                    json.dump({"health": "invalid"}, f)
                self.assertNotIn("status", p.call("health")["result"])
                with open(os.path.join(p.data, "behave.json"), "w") as f:
                    json.dump({"health": "silent"}, f)
                self.assertIsNone(p.response(p.request("health"), timeout=0.5))
            with self.subTest(runtime=rt[0], behave="shutdown ignored, SIGTERM ignored"):
                p = self.start(rt, behave={"shutdown": "ignore", "ignoreSigterm": True})
                p.call("describe")
                self.assertIsNone(p.response(p.request("shutdown"), timeout=0.5))
                os.killpg(p.proc.pid, signal.SIGTERM)
                self.assertIsNone(p.wait_exit(timeout=0.5))
                self.assertEqual(p.call("echo.ping")["result"]["pong"], True)
                p.kill()
                self.assertEqual(p.proc.returncode, -signal.SIGKILL)
            with self.subTest(runtime=rt[0], behave="SIGTERM ends by default"):
                p = self.start(rt)
                p.call("describe")
                os.killpg(p.proc.pid, signal.SIGTERM)
                self.assertIsNotNone(p.wait_exit())
            with self.subTest(runtime=rt[0], behave="stdin closed"):
                p = self.start(rt)
                p.call("describe")
                p.proc.stdin.close()
                self.assertEqual(p.wait_exit(), 0)

    def test_script_misbehaviours(self):
        """Line-level misbehaviours that every runtime offers."""
        for rt in runtimes():
            image = self.manifest(rt)["capabilities"][0]["id"]
            with self.subTest(runtime=rt[0], mode="garbage"):
                p = self.start(rt)
                r = p.response(self.generate(p, image, {"prompt": "x", "behave": {"mode": "garbage", "lines": 19}}))
                self.assertIn("result", r)
                self.assertEqual(len(p.garbage), 19)
            with self.subTest(runtime=rt[0], mode="numeric-id"):
                p = self.start(rt)
                self.generate(p, image, {"prompt": "x", "behave": "numeric-id"})
                self.assertIn("result", p.response(7))
            with self.subTest(runtime=rt[0], mode="bigline exact"):
                p = self.start(rt)
                r = p.response(self.generate(p, image, {"prompt": "x", "behave": {
                    "mode": "bigline", "bytes": 8388608, "valid": True}}), timeout=60)
                self.assertIn("result", r)
                logs = [n for n in p.notes if n["method"] == "log"]
                self.assertEqual(len(json.dumps(logs[0], separators=(",", ":"))), 8388608)
            with self.subTest(runtime=rt[0], mode="bigline oversized"):
                p = self.start(rt)
                r = p.response(self.generate(p, image, {"prompt": "x", "behave": "bigline"}), timeout=60)
                self.assertIn("result", r)
                self.assertEqual(len(p.garbage[0]), 8388608 + 1024)
            with self.subTest(runtime=rt[0], mode="progress extras"):
                p = self.start(rt)
                r = p.response(self.generate(p, image, {"prompt": "x", "behave": {
                    "steps": 5, "stepMs": 10, "etaSec": 12, "preview": "data:image/png;base64,AAAA"}}))
                self.assertIn("result", r)
                prog = p.progress("job_1")
                self.assertEqual([x["pct"] for x in prog], [19, 38, 57, 76, 95])
                self.assertTrue(all(x["etaSec"] == 12 and x["preview"].startswith("data:") for x in prog))
            with self.subTest(runtime=rt[0], mode="progress list"):
                p = self.start(rt)
                given = [{"stage": "", "pct": -1, "message": "chỉ tin nhắn"}, {"stage": "x", "pct": 5, "jobId": "job_z"}]
                r = p.response(self.generate(p, image, {"prompt": "x", "behave": {"progress": given}}))
                self.assertIn("result", r)
                self.assertEqual(p.progress("job_1"), [dict(given[0], jobId="job_1")])
                self.assertEqual(p.progress("job_z"), [given[1]])
            with self.subTest(runtime=rt[0], mode="hang"):
                p = self.start(rt)
                rid = self.generate(p, image, {"prompt": "x", "behave": "hang"}, job="job_h")
                self.assertTrue(p.wait_for(lambda: p.progress("job_h")))
                p.call("cancel", {"jobId": "job_h"})
                self.assertIsNone(p.response(rid, timeout=0.5))
            with self.subTest(runtime=rt[0], mode="bench"):
                p = self.start(rt, behave={"bench": True})
                r = p.response(self.generate(p, image, {"prompt": "x"}))
                self.assertEqual(r["result"], {"files": []})
                self.assertEqual(p.progress("job_1"), [])
                self.assertEqual(self.journal(p), [])


class Binary(Base):
    """The compiled plugin supports every switch; these are the ones only it has."""

    def setUp(self):
        super().setUp()
        self.rt = [rt for rt in runtimes() if rt[0] == "bin"][0]

    def gen(self, behave, job="job_1", p=None):
        p = p or self.start(self.rt)
        return p, p.response(self.generate(p, "binecho.image", {"prompt": "x", "behave": behave}, job=job))

    def test_result_shapes(self):
        _, r = self.gen("no-result")
        self.assertEqual(set(r), {"jsonrpc", "id"})
        _, r = self.gen("null-result")
        self.assertIsNone(r["result"])
        _, r = self.gen("bad-result")
        self.assertEqual(r["result"], {"files": "nope"})

    def test_notifications(self):
        p, r = self.gen("log")
        levels = [n["params"].get("level") for n in p.notes if n["method"] == "log"]
        self.assertEqual(levels, ["debug", "info", "warn", "warning", "error", "Info", None])
        p, r = self.gen("foreign-progress")
        self.assertEqual(p.progress("job_other")[0]["pct"], 77)
        self.assertIn("result", r)
        p, r = self.gen("unknown-notification")
        self.assertIn("mystery.event", [n["method"] for n in p.notes])

    def test_request_to_core(self):
        p = self.start(self.rt)
        rid = self.generate(p, "binecho.image", {"prompt": "x", "behave": {"mode": "request", "requestId": 5}})
        req = p.wait_for(lambda: p.requests)[0]
        self.assertEqual((req["id"], req["method"]), (5, "core.hello"))
        answer = {"jsonrpc": "2.0", "id": 5, "error": {"code": -32601, "message": "method not found: core.hello"}}
        p.send(answer)
        self.assertEqual(p.response(rid)["result"]["meta"]["coreReply"], answer)

    def test_stderr_and_health_sequence(self):
        p, r = self.gen({"mode": "stderr", "bytes": 300000})
        self.assertIn("result", r)
        self.assertTrue(p.wait_for(lambda: p.stderr_bytes >= 300000))
        p = self.start(self.rt, behave={"healthSeq": ["down", "down", "ok", "invalid"], "quota": 3,
                                        "healthDetail": "gpu warm"})
        got = [p.call("health")["result"] for _ in range(5)]
        self.assertEqual([h.get("status") for h in got], ["down", "down", "ok", None, None])
        self.assertEqual((got[2]["quota"]["remaining"], got[2]["detail"]), (3, "gpu warm"))

    def test_startup_garbage_and_stderr(self):
        p = self.start(self.rt, behave={"startupGarbage": 3, "startupStderrBytes": 100000})
        self.assertTrue(p.wait_for(lambda: len(p.garbage) == 3))
        self.assertTrue(p.call("describe")["result"]["ready"])
        self.assertTrue(p.wait_for(lambda: p.stderr_bytes >= 100000))

    def test_grandchild_holds_stdout(self):
        for escape in (False, True):
            with self.subTest(escape=escape):
                p = self.start(self.rt)
                self.generate(p, "binecho.image", {"prompt": "x", "behave": {
                    "mode": "grandchild", "sleepSec": 120, "escape": escape, "exitCode": 5}})
                self.assertEqual(p.wait_exit(), 5)
                child = [e["child"] for e in self.journal(p) if e.get("event") == "grandchild"][0]
                self.extra_pids.append(child)
                # The plugin is gone, yet its stdout stays open in the grandchild.
                self.assertFalse(p.eof.wait(0.3))
                self.assertEqual(os.getsid(child) == child, escape)
                os.kill(child, signal.SIGKILL)
                self.assertTrue(p.eof.wait(WAIT))

    def test_exit_after_answer_and_shutdown_delay(self):
        p, r = self.gen({"mode": "exit-after-answer", "exitCode": 2})
        self.assertIn("result", r)
        self.assertEqual(p.wait_exit(), 2)
        p = self.start(self.rt, behave={"shutdownDelayMs": 100})
        self.assertEqual(p.call("shutdown")["result"], {})
        self.assertEqual(p.wait_exit(), 0)
        p = self.start(self.rt, behave={"shutdown": "answer-only"})
        self.assertEqual(p.call("shutdown")["result"], {})
        self.assertIsNone(p.wait_exit(timeout=0.3))

    def test_concurrent_jobs_and_stats(self):
        p = self.start(self.rt)
        rids = [self.generate(p, "binecho.voice", {"prompt": "x", "behave": {"mode": "sleep", "sleepMs": 600000}},
                              job="job_%d" % i) for i in range(4)]
        deadline = time.monotonic() + WAIT
        while len(p.call("echo.stats")["result"]["running"]) < 4 and time.monotonic() < deadline:
            time.sleep(0.01)
        self.assertEqual(p.call("health")["result"]["busy"], 4)
        for i in range(4):
            self.assertTrue(p.call("cancel", {"jobId": "job_%d" % i})["result"]["found"])
        for rid in rids:
            self.assertEqual(p.response(rid)["error"]["code"], -32001)

    def test_bench_folder(self):
        rt = ("bin", os.path.join(ARGS.bin, "bin-bench"), self.rt[2])
        m = self.manifest(rt)
        p = self.start(rt, env={"ECHO_BEHAVE": m["env"]["ECHO_BEHAVE"]})
        self.assertEqual(p.call("describe")["result"]["capabilities"], ["bench.noop"])
        r = p.response(self.generate(p, "bench.noop", {}))
        self.assertEqual(r["result"], {"files": []})


def main():
    global ARGS
    ap = argparse.ArgumentParser()
    ap.add_argument("--src", required=True)
    ap.add_argument("--bin", required=True)
    ARGS, rest = ap.parse_known_args()
    ARGS.src = os.path.abspath(ARGS.src)
    ARGS.bin = os.path.abspath(ARGS.bin)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
