#!/usr/bin/env python3
"""The daemon's resident memory under connections that cost it the most.

    bench/daemon_rss.py BUILD web     # 30 readers of a 20 MB file that never read
    bench/daemon_rss.py BUILD local   # 3,000 control-socket connections that never say hello
    bench/daemon_rss.py BUILD resize  # one session asked for at 8192x8192
    bench/daemon_rss.py BUILD cc-stalled [NAME_BYTES [COMMANDS]]
        # a control-mode client that renames its session (4,000,000 bytes)
        # and asks for the name (300 times) without reading the answers

BUILD is a build tree (with app/marrowquill and platform/p2p/marrowquill-relay).
Prints the daemon's RSS idle, at the peak of the load and after the load ended.
"""
import os
import resource
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def main():
    build, mode = sys.argv[1], sys.argv[2]
    resource.setrlimit(resource.RLIMIT_NOFILE, (20000, 20000))
    work = tempfile.mkdtemp(prefix="mq-rss")
    web = os.path.join(work, "web")
    os.makedirs(web)
    with open(os.path.join(web, "index.html"), "w") as f:
        f.write("<html></html>")
    with open(os.path.join(web, "big.bin"), "wb") as f:
        f.write(os.urandom(20 << 20))
    relay_port, web_port = free_port(), free_port()
    relay = subprocess.Popen([os.path.join(build, "platform/p2p/marrowquill-relay"), "--listen",
                              f"127.0.0.1:{relay_port}"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(0.5)
    home = os.path.join(work, "home")
    out = os.path.join(work, "out")
    daemon = subprocess.Popen([os.path.join(build, "app/marrowquill"), "--home", home, "start", "--relay-url",
                               f"http://127.0.0.1:{relay_port}/", "--serve-web", f"127.0.0.1:{web_port}",
                               "--web-dir", web], stdout=open(out, "w"), stderr=subprocess.DEVNULL)
    try:
        for _ in range(200):
            if "open:" in open(out).read():
                break
            time.sleep(0.1)

        def rss():
            for line in open(f"/proc/{daemon.pid}/status"):
                if line.startswith("VmRSS"):
                    return int(line.split()[1]) // 1024

        time.sleep(1)
        print(f"idle: {rss()} MB")
        held = []
        if mode == "resize":
            exe = os.path.join(build, "app/marrowquill")
            subprocess.run([exe, "--home", home, "new", "8192", "8192", "cat"], stdout=subprocess.DEVNULL, timeout=60)
            time.sleep(3)
            ls = subprocess.run([exe, "--home", home, "ls"], capture_output=True, text=True, timeout=60)
            print(f"one session asked for at 8192x8192: {rss()} MB; ls: {ls.stdout.splitlines()[-1]}")
            return
        if mode == "cc-stalled":
            name_bytes = int(sys.argv[3]) if len(sys.argv) > 3 else 4_000_000
            commands = int(sys.argv[4]) if len(sys.argv) > 4 else 300
            exe = os.path.join(build, "app/marrowquill")
            cc = subprocess.Popen([exe, "--home", home, "cc"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  stderr=subprocess.DEVNULL)
            asked = b"rename-session " + b"n" * name_bytes + b"\n"
            asked += b"display-message -p '#{session_name}'\n" * commands

            def ask():
                # A daemon that ends the client reads no more of it.
                try:
                    cc.stdin.write(asked)
                    cc.stdin.flush()
                except OSError:
                    pass

            threading.Thread(target=ask, daemon=True).start()
            peak = 0
            for _ in range(20):
                time.sleep(0.5)
                peak = max(peak, rss())
            print(f"{len(asked)} bytes of commands from a client that does not read: {peak} MB")
            # What the client finds once it reads again.
            tail = b""
            os.set_blocking(cc.stdout.fileno(), False)
            deadline = time.time() + 20
            while time.time() < deadline:
                try:
                    chunk = os.read(cc.stdout.fileno(), 1 << 20)
                except BlockingIOError:
                    time.sleep(0.05)
                    continue
                if not chunk:
                    break
                tail = (tail + chunk)[-4096:]
            ended = b"%exit too far behind" in tail
            print(f"after it reads again: {'ended as too far behind' if ended else 'not ended'}; {rss()} MB")
            cc.kill()
            cc.wait()
            return
        if mode == "web":
            for _ in range(30):
                s = socket.socket()
                s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
                s.connect(("127.0.0.1", web_port))
                s.sendall(b"GET /big.bin HTTP/1.1\r\nhost: x\r\n\r\n")
                held.append(s)
        else:
            for _ in range(3000):
                s = socket.socket(socket.AF_UNIX)
                s.connect(os.path.join(home, "sock"))
                held.append(s)
        peak = 0
        for _ in range(8):
            time.sleep(0.5)
            peak = max(peak, rss())
        print(f"under load: {peak} MB")
        for s in held:
            s.close()
        time.sleep(3)
        print(f"after it ended: {rss()} MB")
    finally:
        daemon.terminate()
        daemon.wait()
        relay.terminate()
        relay.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
