#!/usr/bin/python3
"""Starts one installer run and follows it to its end, cheaply enough not to
slow what it measures.

    run_watch.py PORT ROUTE [--body JSON | --upload FILE] [--step ID] [--rss-pid PID]

POSTs BODY (or the bytes of FILE) to ROUTE, then follows the run on
/api/events, one connection for the whole run, the way the page does: a
watcher that polled /api/progress with a new curl and python every tenth of
a second took a fifth of a core from the run it timed. With --rss-pid it
reads that process's VmRSS every 50 ms, in this process. Prints one JSON
line: "status" (the POST's), "postSeconds" (until its answer), "seconds"
(from the POST until the run ended), "stepSeconds" (from the step turning
running until it ended, as the events tell), "rssPeakAtAnswer" and
"rssPeak" (kB, until the POST's answer and until the run's end), "phase"
and "error".
"""
import argparse
import http.client
import json
import select
import socket
import sys
import time


def rss_kb(pid):
    try:
        with open(f"/proc/{pid}/status") as status:
            for line in status:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def main():
    p = argparse.ArgumentParser()
    p.add_argument("port", type=int)
    p.add_argument("route")
    p.add_argument("--body", default="{}")
    p.add_argument("--upload")
    p.add_argument("--step")
    p.add_argument("--rss-pid", type=int)
    a = p.parse_args()
    host = f"127.0.0.1:{a.port}"
    peak = 0

    def sample():
        nonlocal peak
        if a.rss_pid:
            peak = max(peak, rss_kb(a.rss_pid))

    sample()
    start = time.monotonic()
    post = http.client.HTTPConnection("127.0.0.1", a.port)
    if a.upload:
        # Sent in pieces, sampling between them: the upload is measured too.
        with open(a.upload, "rb") as f:
            size = f.seek(0, 2)
            f.seek(0)
            post.putrequest("POST", a.route, skip_host=True)
            post.putheader("Host", host)
            post.putheader("Content-Type", "application/octet-stream")
            post.putheader("Content-Length", str(size))
            post.endheaders()
            last = 0.0
            while chunk := f.read(1 << 20):
                post.send(chunk)
                if time.monotonic() - last >= 0.05:
                    sample()
                    last = time.monotonic()
    else:
        post.request("POST", a.route, body=a.body, headers={"Host": host, "Content-Type": "application/json"})
    post.sock.setblocking(False)
    while not select.select([post.sock], [], [], 0.05)[0]:
        sample()
    post.sock.setblocking(True)
    answer = post.getresponse()
    answer.read()
    post_seconds = time.monotonic() - start
    sample()
    result = {"status": answer.status, "postSeconds": post_seconds, "seconds": None, "stepSeconds": None,
              "rssPeakAtAnswer": peak, "rssPeak": peak, "phase": None, "error": None}
    if answer.status != 202:
        print(json.dumps(result))
        return

    # The stream has no length and no chunks: its lines follow the headers
    # until the connection closes.
    sock = socket.create_connection(("127.0.0.1", a.port))
    sock.sendall(f"GET /api/events HTTP/1.1\r\nHost: {host}\r\nAccept: text/event-stream\r\n\r\n".encode())
    step_start = step_end = None
    pending = b""
    headers_done = False
    while result["phase"] is None:
        ready = select.select([sock], [], [], 0.05)[0]
        sample()
        if not ready:
            continue
        got = sock.recv(1 << 16)
        if not got:
            break
        now = time.monotonic()
        pending += got
        if not headers_done:
            if b"\r\n\r\n" not in pending:
                continue
            pending = pending.split(b"\r\n\r\n", 1)[1]
            headers_done = True
        *lines, pending = pending.split(b"\n")
        for line in lines:
            if not line.startswith(b"data: "):
                continue
            doc = json.loads(line[6:])
            if a.step:
                state = next((s["state"] for s in doc.get("steps", []) if s.get("id") == a.step), "")
                if state == "running" and step_start is None:
                    step_start = now
                if state in ("done", "failed") and step_end is None:
                    step_end = now
                    if step_start is None:
                        step_start = now
            if doc.get("phase") in ("done", "error"):
                result["seconds"] = now - start
                result["phase"] = doc["phase"]
                result["error"] = doc.get("error")
                break
    sock.close()
    if step_start is not None:
        result["stepSeconds"] = (step_end or time.monotonic()) - step_start
    sample()
    result["rssPeak"] = peak
    print(json.dumps(result))


if __name__ == "__main__":
    sys.exit(main())
