#!/usr/bin/env python3
"""Serial servers on loopback for the network-device tests. Test scaffolding.

    net_rig.py BUILD PROGRAM.exe ARGS...

Runs PROGRAM under the build tree's Wine rig (tests/rig/rig.sh run) with TALVOR_NET_CONTROL
set to a port on 127.0.0.1 where this script takes one command a line and answers one line:

    raw              socat relaying two listeners: "A B" (the library connects to A, the
                     test's device end to B)
    rfc2217          ser2net serving a pty as RFC 2217 on S, the pty's other end relayed by
                     socat to D: "S D"
    kill NAME        ends server NAME (raw, ser2net or socat of rfc2217) at once: "ok"
    start NAME       starts it again on the same ports: "ok"
    tty              the line settings of the pty behind ser2net: "SPEED BITS PARITY STOP"
    keepalive PORT   "yes" when a connection to PORT has TCP keep-alive on, else "no"
    free             a port with nothing listening on it: "P"

Every process started here is ended by its PID when the program ends. Ports are chosen free
at run time, on 127.0.0.1 only.
"""
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import termios
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_listening(port, deadline=5.0):
    end = time.time() + deadline
    while time.time() < end:
        with open("/proc/net/tcp") as f:
            if any(line.split()[1].endswith(":%04X" % port) and line.split()[3] == "0A"
                   for line in f.readlines()[1:]):
                return True
        time.sleep(0.02)
    return False


class Rig:
    def __init__(self, build):
        self.build = build
        self.dir = tempfile.mkdtemp(prefix="talvor-net-")
        self.procs = {}
        self.ports = {}
        self.shim = os.path.join(build, "rig", "shim", "x86_64", "modem_shim.so")
        self.log = open(os.path.join(self.dir, "servers.log"), "w")

    def spawn(self, name, argv, env=None, listen=None):
        self.stop(name)
        full = dict(os.environ)
        full.update(env or {})
        self.procs[name] = subprocess.Popen(argv, stdout=self.log, stderr=self.log, env=full,
                                            stdin=subprocess.DEVNULL)
        if listen is not None and not wait_listening(listen):
            raise RuntimeError("%s does not listen on %d" % (name, listen))

    def stop(self, name):
        p = self.procs.pop(name, None)
        if p is not None and p.poll() is None:
            p.kill()
            p.wait(5)

    def start_raw(self):
        a, b = self.ports.setdefault("raw", (free_port(), free_port()))
        self.spawn("raw", ["socat", "TCP-LISTEN:%d,bind=127.0.0.1,reuseaddr" % a,
                           "TCP-LISTEN:%d,bind=127.0.0.1,reuseaddr" % b], listen=a)
        return "%d %d" % (a, b)

    def start_socat(self):
        s, d = self.ports["rfc2217"]
        tty = os.path.join(self.dir, "tty")
        self.spawn("socat", ["socat", "pty,raw,echo=0,link=%s" % tty,
                             "TCP-LISTEN:%d,bind=127.0.0.1,reuseaddr" % d], listen=d)

    def start_ser2net(self):
        s, d = self.ports["rfc2217"]
        conf = os.path.join(self.dir, "ser2net.yaml")
        with open(conf, "w") as f:
            f.write("connection: &dev\n"
                    "  accepter: telnet(rfc2217),tcp,127.0.0.1,%d\n"
                    "  connector: serialdev,%s,9600n81,local\n" % (s, os.path.join(self.dir, "tty")))
        # ser2net needs modem-control calls on the pty: the rig's shim answers them.
        self.spawn("ser2net", ["ser2net", "-n", "-d", "-c", conf],
                   env={"LD_PRELOAD": self.shim}, listen=s)

    def start_rfc2217(self):
        self.ports.setdefault("rfc2217", (free_port(), free_port()))
        self.start_socat()
        self.start_ser2net()
        return "%d %d" % self.ports["rfc2217"]

    def tty(self):
        with open(os.path.join(self.dir, "tty"), "rb", buffering=0) as f:
            a = termios.tcgetattr(f.fileno())
        speeds = {getattr(termios, n): n[1:] for n in dir(termios)
                  if n.startswith("B") and n[1:].isdigit()}
        bits = {termios.CS5: 5, termios.CS6: 6, termios.CS7: 7, termios.CS8: 8}[a[2] & termios.CSIZE]
        parity = "N" if not a[2] & termios.PARENB else ("O" if a[2] & termios.PARODD else "E")
        stop = 2 if a[2] & termios.CSTOPB else 1
        return "%s %d %s %d" % (speeds.get(a[4], "?"), bits, parity, stop)

    def keepalive(self, port):
        out = subprocess.run(["ss", "-tnoH", "state", "established", "( dport = :%d )" % port],
                             capture_output=True, text=True).stdout
        return "yes" if "keepalive" in out else "no"

    def command(self, line):
        words = line.split()
        if not words:
            return "error empty"
        what, args = words[0], words[1:]
        if what == "raw":
            return self.start_raw()
        if what == "rfc2217":
            return self.start_rfc2217()
        if what == "kill":
            self.stop(args[0])
            return "ok"
        if what == "start":
            {"raw": self.start_raw, "ser2net": self.start_ser2net,
             "socat": self.start_socat}[args[0]]()
            return "ok"
        if what == "tty":
            return self.tty()
        if what == "keepalive":
            return self.keepalive(int(args[0]))
        if what == "free":
            return str(free_port())
        return "error unknown command"

    def serve(self, listener):
        while True:
            try:
                conn, _ = listener.accept()
            except OSError:
                return
            threading.Thread(target=self.session, args=(conn,), daemon=True).start()

    def session(self, conn):
        with conn, conn.makefile("rw") as f:
            for line in f:
                try:
                    answer = self.command(line)
                except Exception as e:  # the test reads the reason
                    answer = "error %s" % e
                f.write(answer + "\n")
                f.flush()

    def close(self):
        for name in list(self.procs):
            self.stop(name)
        self.log.close()


def main():
    build, program = sys.argv[1], sys.argv[2:]
    rig = Rig(os.path.abspath(build))
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(4)
    threading.Thread(target=rig.serve, args=(listener,), daemon=True).start()
    env = dict(os.environ, TALVOR_NET_CONTROL=str(listener.getsockname()[1]))
    status = 1
    run = None
    try:
        run = subprocess.Popen([os.path.join(ROOT, "tests", "rig", "rig.sh"), "run", build] + program,
                               env=env, start_new_session=True)
        status = run.wait()
    finally:
        if run is not None and run.poll() is None:
            os.killpg(run.pid, signal.SIGKILL)
        listener.close()
        rig.close()
        if status != 0:
            with open(os.path.join(rig.dir, "servers.log")) as f:
                sys.stderr.write(f.read()[-4000:])
        shutil.rmtree(rig.dir, ignore_errors=True)
    sys.exit(status)


if __name__ == "__main__":
    main()
