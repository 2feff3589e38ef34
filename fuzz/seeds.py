#!/usr/bin/env python3
"""Writes the seed corpus of every fuzz target into OUT/<target>/, from the
unit tests' tables and typical inputs. Input layouts follow the targets: a
leading mode byte where the target reads one, NUL between fields."""
import base64
import hashlib
import json
import os
import subprocess
import sys
import tempfile

root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
out = sys.argv[1]
seeds = {}


def add(target, data):
    if isinstance(data, str):
        data = data.encode()
    seeds.setdefault(target, []).append(data)


def b(*parts):
    return b"\0".join(p.encode() if isinstance(p, str) else p for p in parts)


# --- URL parser: every case of the URL table ---------------------------------
with open(os.path.join(root, "tests/unit/data/url_cases.json"), encoding="utf-8") as f:
    table = json.load(f)
for c in table["parse"]:
    mode = 1 if c["base"] else 0
    add("url", bytes([mode]) + b(c["input"], "../x?y#z"))
for i, c in enumerate(table["set_scheme"]):
    add("url", bytes([0]) + b(c["href"], c.get("scheme", "")))
for c in table["set_path"]:
    add("url", bytes([2]) + b(c.get("href", ""), c.get("path", "")))
for c in table["append"]:
    add("url", bytes([4]) + b(c.get("href", ""), "token"))

# --- base64 ------------------------------------------------------------------
for t in ["", "Zg==", "Zm8=", "Zm9v", "Zm9vYg==", "Zm9vYmE=", "Zm9vYmFy", "Zh==", "Zg", "Zg=", "Z===", "****",
          "SGVsbG8sIHdvcmxkIQ=="]:
    add("base64", t)

# --- record reader (mode 0: record, 1: any value, 2: a parsed value) ---------
records = [
    '{"name":"a","flag":true,"port":8080,"offset":-5,"size":18446744073709551615,"path":"/x/y",'
    '"tags":["a","b"],"counts":{"x":1,"y":255},"env":{"A":"1"},"inner":{"a":"s","b":-3},'
    '"list":[{"a":"1"},["2",7]],"any":[1,2.5,"x",null,{"k":false}]}',
    '["n", true, 7]',
    '{"name":"a","name":"b"}',
    '{"flag":true}',
    '{"name":"a","port":70000}',
    '{"name":"\\ud83d\\ude00 \\u00e9\\n"}',
    '{"name":"a"} x',
    '{"name":"a","inner":["x"]}',
    '[[[[[[[[[[]]]]]]]]]]',
    '1e400', '-0', '0.1', '"\\uDC00"', 'nul', '{"a":1,}', '[1,]',
]
for r in records:
    for mode in range(3):
        add("record", bytes([mode]) + r.encode())

# --- settings file -----------------------------------------------------------
for s in ['{\n  "autostart": true,\n  "keep_tray_on_close": false,\n  "notify_on_done": true,\n'
          '  "workspace_root": "/home/u/zorbu"\n}\n',
          '{}', '{"autostart": "yes"}', '{"workspace_root": null}', '[true, false, true, "/w"]',
          '{"autostart": true, "autostart": false}', '\ufeff{}', '{"workspace_root": "\\u0000"}', '']:
    add("settings_file", s)

# --- update manifest (bit 0: a running version follows; bit 1: two targets) ---
manifest = {"version": "0.3.0", "notes": "first\r\n\r\n  second  \r\n", "pub_date": "2026-12-01T00:00:00Z",
            "platforms": {"linux-x86_64": {"url": "http://x/p.tar.gz", "signature": "SIG"}}}
for body in [json.dumps(manifest), '{"version":"v0.3.0","url":"http://x/s","signature":"S"}',
             '{"platforms":{}}', '{"version":"0.3","platforms":{}}', '{"version":"1.0.0-rc.1+b.5","url":"u",'
             '"signature":"s"}', 'not json']:
    add("update_manifest", bytes([0]) + body.encode())
    add("update_manifest", bytes([3]) + b("0.2.7-alpha.1", body))

# --- Minisign: a real key, signatures of both kinds, and broken ones ---------
with tempfile.TemporaryDirectory() as d:
    pub, key, msg = (os.path.join(d, n) for n in ("k.pub", "k.key", "m"))
    with open(msg, "wb") as f:
        f.write(b"package bytes")
    try:
        subprocess.run(["minisign", "-G", "-W", "-f", "-p", pub, "-s", key], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for extra in ([], ["-l"]):
            sig = os.path.join(d, "m.sig")
            subprocess.run(["minisign", "-S", *extra, "-s", key, "-m", msg, "-x", sig, "-t",
                            "timestamp:1\tfile:zorbu.tar.gz\tversion:0.3.0"], check=True,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            with open(pub, "rb") as f:
                pub64 = base64.b64encode(f.read())
            with open(sig, "rb") as f:
                sig64 = base64.b64encode(f.read())
            add("minisign", b(sig64, pub64, "0.3.0", b"package bytes"))
            add("minisign", b(sig64, pub64, "v0.3.0", b"package bytez"))
    except (OSError, subprocess.CalledProcessError):
        pass  # the tool is missing: the fuzzer starts from the broken ones
add("minisign", b(base64.b64encode(b"hello\nworld\n"), "", "0.3.0", "x"))
add("minisign", b("%%%", "", "", ""))

# --- callback URL (mode 1: the parameter as JSON) -----------------------------
for base, token, job, event in [("http://127.0.0.1:9/cb/", "t k&n=", "job-1", "started"),
                                ("https://h.example/a/b//", "", "j", "done"),
                                ("not a url", "t", "j", "done"), ("http://h/#frag", "t", "j?x", "done")]:
    add("callback_url", bytes([0]) + b(base, token, job, event))
for p in ['{"callback":{"base_url":"http://h/cb","token":"t"}}', '{"callback":null}', '{}',
          '{"callback":["http://h","t"]}', '{"callback":{"base_url":1}}', '{"callback":"x"}']:
    add("callback_url", bytes([1]) + p.encode())

# --- activity details (mode 1: parameters of a call) --------------------------
for parts in [["  a \t b\n", "c  "], ["x" * 130], ["\u00e9" * 119 + " z"], ["\xa0\u3000a\u2028b"],
              ["", "", ""], ["\x80\xff bad"]]:
    add("activity_detail", bytes([0]) + b(*[p.encode("utf-8", "surrogateescape") for p in parts]))
for p in ['{"argv":["git","status"," -s "]}', '{"command":"npm   run\\tbuild"}',
          '{"path":"/home/u/zorbu/w/src/a.ts"}', '{"abs_path":"/elsewhere/x"}', '{"target":"localhost:3000"}',
          '{"argv":"x","command":7}', '[]']:
    add("activity_detail", bytes([1]) + p.encode())

# --- tail_lines (lines, repeat, needle, text) --------------------------------
for n, rep, needle, text in [(3, 0, "err", "a\nb\r\nERROR c\nd\n"), (0, 0, "", "x"), (5, 0x80, "", "line\n"),
                             (2, 0x81, "\u00c9", "\u00e9\u00e9\r\n\u00c9x\n"), (255, 0x90, "z", "\r\n"),
                             (1, 0, "", "no end")]:
    add("tail_lines", bytes([n, rep]) + b(needle, text))

# --- remote frames: one call of every method ---------------------------------
calls = [
    ("info", None), ("sys.info", {}), ("fs.stat", {"path": "w"}), ("fs.make_dir", {"path": "w/new/deep"}),
    ("fs.remove", {"path": "w/new", "recursive": True}), ("fs.dir_size", {"path": "w"}),
    ("list_files", {"path": "w", "depth": 2}), ("find_files", {"abs_root": "/w", "pattern": "**/*.txt"}),
    ("upload_file", {"abs_path": "/w/a.txt", "content_b64": "aGVsbG8K"}),
    ("download_file", {"abs_path": "/w/a.txt"}), ("download_file", {"abs_path": "/w/a.txt", "offset": 1, "length": 2}),
    ("run", {"argv": ["true", "a"], "timeout_sec": 5, "env": {"A": "1"}, "cwd": "/w"}),
    ("exec", {"command": "true", "timeout_sec": 1}),
    ("job.start", {"workspace": "/w", "job_id": "j1", "command": "true", "env": {"X": "y"}}),
    ("job.start", {"workspace": "/w", "job_id": "s1", "command": "true", "service": "web", "port": 3000}),
    ("job.run", {"workspace": "/w", "job_id": "j2", "command": "true", "timeout_sec": 1}),
    ("job.list", {"workspace": "/w"}), ("job.tail", {"workspace": "/w", "job_id": "j1", "lines": 5, "grep": "x"}),
    ("job.exit", {"workspace": "/w", "job_id": "j1"}), ("job.meta", {"workspace": "/w", "job_id": "j1"}),
    ("job.kill", {"workspace": "/w", "job_ids": ["j1", "../x"]}), ("ports.list", {}),
    ("daemon.ensure", {"workspace": "/w", "name": "d", "argv": ["true"], "log_path": "/w/d.log",
                       "fingerprint": "f1"}),
    ("services.sync", {"workspace": "/w", "services": [{"name": "web", "command": "true", "cwd": ".", "port": 3000,
                                                        "env": {"A": "1"}}]}),
    ("services.boot", {"workspace": "/w"}), ("services.ports", {"workspace": "/w"}),
    ("window.capture", {"app": "x"}), ("no.such.method", {}), ("job.start", []), ("run", {"argv": []}),
]
for i, (method, params) in enumerate(calls):
    frame = {"t": "rpc", "id": i, "method": method}
    if params is not None:
        frame["params"] = params
    add("remote_frames", json.dumps(frame))
add("remote_frames", '{"t":"rpc","id":"s","method":7}')
add("remote_frames", '{"t":"ping"}')
# Lone surrogate escapes, as JavaScript writes them for a string cut inside a pair.
add("remote_frames", r'{"t":"rpc","id":"\ud800","method":"run","params":{"argv":["echo","\ud83d\ude00\ude00"],"\udc00":1}}')

# --- tunnels file ------------------------------------------------------------
for t in ['{\n  "localhost:3000": 41234,\n  "web:80": 0\n}', '{}', '{"a": 70000}', '{"a": -1}', '{"a": 1.5}',
          '[1]', '{"a": 1, "a": 2}', '{"\\u00e9": 65535}', '']:
    add("tunnels_file", t)

# --- services file -----------------------------------------------------------
for t in ['[\n  {\n    "name": "web",\n    "command": "npm run dev",\n    "cwd": "app",\n    "env": {"A": "1"},\n'
          '    "callback": {"base_url": "http://h/cb", "token": "protected:AAAA"},\n    "current": "job-1",\n'
          '    "port": 3000,\n    "host_port": 41000\n  }\n]',
          '[]', '[{"name": "w", "command": "c"}]', '[{"name": "w", "command": "c", "cwd": ".", "port": 70000}]',
          '[["w", "c", "."], ["v", "c", ".", null, null, null, 80]]',
          '[{"note": {"x": [1]}, "cwd": "app", "env": null, "command": "c", "name": "w", "callback": null}]',
          '{"name": "w"}']:
    add("services_file", t)

for target, items in seeds.items():
    d = os.path.join(out, target)
    os.makedirs(d, exist_ok=True)
    for data in items:
        with open(os.path.join(d, hashlib.sha1(data).hexdigest()), "wb") as f:
            f.write(data)
