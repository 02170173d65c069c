#!/usr/bin/env python3
"""Workers that change clients and port forwards over the API while the panel
is killed or merely busy, a model of every change the panel acknowledged, and
a check that db.json, the API, the interface files, the live peers and the
packet filter all agree with it.

Run inside srv's network namespace (the panel answers on 127.0.0.1); host
commands go through `nsenter` into the lab's mount namespace.

  faults.py crash       --holder PID --binary PATH --log FILE --seconds S --kills N
  faults.py concurrency --holder PID --binary PATH --log FILE --seconds S --workers N

Each check prints "ok   NAME" or "FAIL NAME" with details; the last line is
"N passed, N failed" and the exit status is 1 on any failure.
"""

import argparse
import http.client
import json
import os
import random
import re
import signal
import subprocess
import sys
import threading
import time
import urllib.parse

PORT = 8080
STATS_FIELDS = ("rx_bytes", "tx_bytes", "last_handshake", "endpoint")


class Results:
    def __init__(self):
        self.passed = 0
        self.failed = 0
        self.lock = threading.Lock()

    def check(self, name, ok, *details, quiet=False):
        with self.lock:
            if ok:
                self.passed += 1
                if not quiet:
                    print("ok   " + name, flush=True)
            else:
                self.failed += 1
                print("FAIL " + name, flush=True)
                for d in details:
                    print("     " + str(d)[:2000], flush=True)
        return ok

    def ok(self, name):
        with self.lock:
            self.passed += 1
        print("ok   " + name, flush=True)


R = Results()


class Lab:
    def __init__(self, args):
        self.holder = args.holder
        self.binary = args.binary
        self.log = args.log
        self.proc = None

    def run(self, *argv, check=True):
        out = subprocess.run(["nsenter", "--mount", "--net", "--target", str(self.holder), "--",
                              *argv], capture_output=True, text=True)
        if check and out.returncode != 0:
            raise RuntimeError("%s: %s" % (" ".join(argv), out.stderr.strip()))
        return out.stdout

    def spawn(self, env=None):
        log = open(self.log, "ab")
        # nsenter execs the panel, so the child's PID is the panel's own.
        self.proc = subprocess.Popen(
            ["nsenter", "--mount", "--net", "--target", str(self.holder), "--", self.binary,
             "serve"], stdin=subprocess.DEVNULL, stdout=log, stderr=log,
            env=dict(os.environ, **(env or {})))
        log.close()

    def start(self, env=None):
        self.spawn(env)
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError("the panel ended with status %d" % self.proc.returncode)
            try:
                c = http.client.HTTPConnection("127.0.0.1", PORT, timeout=2)
                c.request("GET", "/login")
                c.getresponse().read()
                c.close()
                return
            except OSError:
                time.sleep(0.05)
        raise RuntimeError("the panel did not answer within 60 s")

    def kill(self):
        os.kill(self.proc.pid, signal.SIGKILL)
        self.proc.wait()

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait()

    def password(self):
        password = json.loads(self.run("cat", "/opt/tunlark/config.json"))["password"]
        if SECRETS["file"]:
            with SECRETS["lock"], open(SECRETS["file"], "a") as f:
                f.write(password + "\n")
        return password

    def db_text(self):
        return self.run("cat", "/opt/tunlark/db.json")


SECRETS = {"file": None, "lock": threading.Lock()}


def note_secrets(data):
    """Keeps the private keys of a reply for the check that no log shows one."""
    if SECRETS["file"] is None or b"private_key" not in data:
        return
    keys = re.findall(rb'"private_key":"([^"]+)"', data)
    with SECRETS["lock"], open(SECRETS["file"], "ab") as f:
        for k in keys:
            f.write(k + b"\n")


class Api:
    """One keep-alive connection with its own session."""

    def __init__(self, password):
        self.password = password
        self.conn = None
        self.cookie = None

    def close(self):
        if self.conn:
            self.conn.close()
        self.conn = None

    def raw(self, method, path, fields=None, multipart=False):
        if self.conn is None:
            self.conn = http.client.HTTPConnection("127.0.0.1", PORT, timeout=30)
        headers = {}
        body = None
        if fields is not None:
            if multipart:
                boundary = "b%016x" % random.getrandbits(64)
                parts = []
                for k, v in fields.items():
                    parts.append('--%s\r\nContent-Disposition: form-data; name="%s"\r\n\r\n%s\r\n'
                                 % (boundary, k, v))
                body = ("".join(parts) + "--%s--\r\n" % boundary).encode()
                headers["Content-Type"] = "multipart/form-data; boundary=" + boundary
            else:
                body = urllib.parse.urlencode(fields).encode()
                headers["Content-Type"] = "application/x-www-form-urlencoded"
        if self.cookie:
            headers["Cookie"] = "auth=" + self.cookie
        try:
            self.conn.request(method, path, body=body, headers=headers)
            res = self.conn.getresponse()
            data = res.read()
        except (OSError, http.client.HTTPException):
            self.close()
            raise
        return res.status, res.getheader("Content-Type"), data, res

    def login(self):
        status, _, _, res = self.raw("POST", "/login",
                                     {"username": "admin", "password": self.password})
        m = re.search(r"auth=([0-9a-f]{64})", res.getheader("Set-Cookie") or "")
        if status != 303 or not m:
            raise RuntimeError("login failed: %d" % status)
        self.cookie = m.group(1)

    def call(self, method, path, fields=None, multipart=False):
        """Status and body; logs in again after a restart. Raises OSError when
        the panel gave no reply."""
        status, ctype, data, _ = self.raw(method, path, fields, multipart)
        if status == 401:
            self.login()
            status, ctype, data, _ = self.raw(method, path, fields, multipart)
        note_secrets(data)
        return status, ctype, data


def well_formed(status, ctype, data, want_json):
    """Why a reply is not what the panel promises, or None."""
    if status != 200:
        if ctype != "text/plain; charset=utf-8" or not data.endswith(b"\n"):
            return "error reply %d with %r: %r" % (status, ctype, data[:200])
        return None
    if want_json:
        if ctype != "application/json" or not data.endswith(b"\n"):
            return "JSON reply with %r: %r" % (ctype, data[:200])
        try:
            json.loads(data)
        except ValueError as e:
            return "JSON reply does not parse (%s): %r" % (e, data[:200])
    return None


# --- the model ---------------------------------------------------------------

def client_view(c):
    """What a worker's changes decide about a client."""
    forwards = sorted((f["port"], f["protocol"], f["description"])
                      for f in (c.get("port_forwards") or []))
    return {"server_id": c["server_id"], "name": c["name"], "comment": c["comment"],
            "enabled": c["enabled"], "forwards": forwards}


class Addresses:
    """A server hands each address out once (10.x.y.2 to .254), so creates
    stop before a server's last one; a create without a reply counts too."""

    PER_SERVER = 250

    def __init__(self):
        self.lock = threading.Lock()
        self.taken = {}

    def set_servers(self, servers):
        self.taken = {s: 0 for s in servers}

    def left(self):
        with self.lock:
            return any(n < self.PER_SERVER for n in self.taken.values())

    def take(self, rng):
        with self.lock:
            free = [s for s, n in self.taken.items() if n < self.PER_SERVER]
            if not free:
                return None
            server = rng.choice(sorted(free))
            self.taken[server] += 1
            return server


ADDRESSES = Addresses()


class Worker(threading.Thread):
    """Owns the clients whose names start with its prefix and changes them at
    random. `known` holds every client as last acknowledged; `doubt` the one
    change that got no reply, with the state it would have made."""

    MAX_CLIENTS = 4
    MAX_FORWARDS = 2

    def __init__(self, n, servers, password, stop, gate, rng_seed, multipart):
        super().__init__(daemon=True)
        self.n = n
        self.prefix = "w%d-" % n
        self.servers = servers
        self.api = Api(password)
        self.stop = stop
        self.gate = gate  # set while the panel is meant to be up
        self.rng = random.Random(rng_seed)
        self.multipart = multipart
        self.known = {}  # id -> view
        self.doubt = None  # (kind, id or name, view after or None)
        self.seq = 0
        self.parked = threading.Event()
        self.acked = 0
        self.errors = []
        self.port_base = 20000 + n * 100

    def view_after(self, cid, **change):
        v = dict(self.known[cid])
        v.update(change)
        return v

    def pick_op(self):
        ids = sorted(self.known)
        choices = []
        if len(ids) < self.MAX_CLIENTS and ADDRESSES.left():
            choices += ["create"] * 3
        if ids:
            choices += ["toggle", "update", "update", "fwd_add", "fwd_remove", "delete"]
        return (self.rng.choice(choices) if choices else None), ids

    def one_change(self):
        op, ids = self.pick_op()
        rng = self.rng
        if op is None:
            time.sleep(0.05)  # every address is used up and no client is left
            return None
        if op == "create":
            self.seq += 1
            name = "%s%d" % (self.prefix, self.seq)
            server = ADDRESSES.take(rng)
            if server is None:
                return None
            comment = rng.choice(["", "c&<%d>" % self.seq, "комментарий"])
            fields = {"server_id": server, "name": name, "comment": comment}
            after = {"server_id": server, "name": name, "comment": comment, "enabled": True,
                     "forwards": []}
            return ("create", name, after), "/api/client/create", fields, True
        cid = rng.choice(ids)
        cur = self.known[cid]
        if op == "toggle":
            return (("set", cid, self.view_after(cid, enabled=not cur["enabled"])),
                    "/api/client/toggle", {"id": cid}, True)
        if op == "update":
            self.seq += 1
            name = "%s%d" % (self.prefix, self.seq)
            comment = "u%d" % self.seq
            return (("set", cid, self.view_after(cid, name=name, comment=comment)),
                    "/api/client/update", {"id": cid, "name": name, "comment": comment}, True)
        if op == "delete":
            return ("delete", cid, None), "/api/client/delete", {"id": cid}, False
        if op == "fwd_add" and len(cur["forwards"]) < self.MAX_FORWARDS:
            used = {f[0] for c in self.known.values() for f in c["forwards"]}
            free = [p for p in range(self.port_base, self.port_base + 100) if p not in used]
            port = rng.choice(free)
            proto = rng.choice(["tcp", "udp", "both"])
            desc = rng.choice(["", "web", "игра"])
            fwds = sorted(cur["forwards"] + [(port, proto, desc)])
            return (("set", cid, self.view_after(cid, forwards=fwds)),
                    "/api/client/portforward/add",
                    {"client_id": cid, "port": port, "protocol": proto, "description": desc}, True)
        if op == "fwd_add" or not cur["forwards"]:
            return None
        port, proto, desc = rng.choice(cur["forwards"])
        fwds = [f for f in cur["forwards"] if f[0] != port]
        return (("set", cid, self.view_after(cid, forwards=fwds)),
                "/api/client/portforward/remove",
                {"client_id": cid, "port": port, "protocol": proto}, True)

    def acknowledge(self, change, data):
        kind, key, after = change
        if kind == "create":
            c = json.loads(data)
            self.known[c["id"]] = after
            if client_view(c) != after:
                self.errors.append("create answered %r, expected %r" % (client_view(c), after))
        elif kind == "delete":
            del self.known[key]
        else:
            c = json.loads(data)
            self.known[key] = after
            if client_view(c) != after:
                self.errors.append("%s answered %r, expected %r" % (key, client_view(c), after))
        self.acked += 1

    def run(self):
        while not self.stop.is_set():
            if not self.gate.is_set():
                self.parked.set()
                self.gate.wait(1)
                continue
            self.parked.clear()
            planned = self.one_change()
            if planned is None:
                continue
            change, path, fields, want_json = planned
            try:
                status, ctype, data = self.api.call("POST", path, fields,
                                                    self.multipart and self.rng.random() < 0.5)
            except (OSError, http.client.HTTPException, RuntimeError):
                # No reply: the change may or may not have been made. The
                # worker waits for the check that settles it.
                self.doubt = change
                self.parked.set()
                while self.doubt is not None and not self.stop.is_set():
                    time.sleep(0.02)
                continue
            problem = well_formed(status, ctype, data, want_json)
            if problem:
                self.errors.append("%s: %s" % (path, problem))
            elif status != 200:
                self.errors.append("%s %r: %d %r" % (path, fields, status, data[:200]))
            else:
                self.acknowledge(change, data)

    def settle(self, stored):
        """Checks this worker's clients in `stored` (id -> view) against the
        model and takes the stored outcome of the change in doubt. Returns
        problems."""
        problems = []
        mine = {cid: v for cid, v in stored.items() if v["name"].startswith(self.prefix)}
        doubt = self.doubt
        for cid, want in self.known.items():
            got = mine.get(cid)
            if doubt and doubt[1] == cid:
                kind, _, after = doubt
                if kind == "delete":
                    if got is not None and got != want:
                        problems.append("%s: %r is neither before nor deleted" % (cid, got))
                elif got not in (want, after):
                    problems.append("%s: %r is neither %r nor %r" % (cid, got, want, after))
                continue
            if got != want:
                problems.append("acknowledged %s is %r in db.json, expected %r" % (cid, got, want))
        extra = {cid: v for cid, v in mine.items() if cid not in self.known}
        for cid, v in extra.items():
            if doubt and doubt[0] == "create" and v == doubt[2]:
                continue
            problems.append("unacknowledged client %s %r in db.json" % (cid, v))
        if len(extra) > 1:
            problems.append("more than one new client of %s: %r" % (self.prefix, extra))
        if not problems:
            # The stored state is now the known state.
            self.known = {cid: v for cid, v in mine.items()}
        return problems

    def release(self):
        self.doubt = None


# --- the checks of host state ------------------------------------------------

def stored_views(db):
    return {c["id"]: client_view(c) for c in (db.get("clients") or [])}


def check_host(lab, db, label):
    """Interface files, live peers and forward rules against db.json."""
    problems = []
    servers = db.get("servers") or []
    clients = db.get("clients") or []
    by_if = {s["interface"]: s for s in servers}
    enabled_peers = {}
    for s in servers:
        enabled_peers[s["interface"]] = sorted(
            (c["public_key"], c["address"] + "/32") for c in clients
            if c["server_id"] == s["id"] and c["enabled"])

    files = lab.run("sh", "-c", "cd /etc/wireguard && ls").split()
    for f in files:
        name = f[:-5] if f.endswith(".conf") else None
        if name is None or name not in by_if:
            problems.append("stray file /etc/wireguard/%s" % f)
            continue
        text = lab.run("cat", "/etc/wireguard/" + f)
        peers = sorted(re.findall(r"\[Peer\]\nPublicKey = (\S+)\nAllowedIPs = (\S+)\n", text))
        if peers != enabled_peers[name]:
            problems.append("%s lists peers %r, db.json %r" % (f, peers, enabled_peers[name]))
    for s in servers:
        if s["enabled"] and s["interface"] + ".conf" not in files:
            problems.append("no file for enabled %s" % s["interface"])

    live = {}
    for line in lab.run("wg", "show", "all", "dump").splitlines():
        fields = line.split("\t")
        if len(fields) == 5:
            live.setdefault(fields[0], [])
        elif len(fields) >= 9:
            live.setdefault(fields[0], []).append((fields[1], fields[4]))
    want_live = {s["interface"] for s in servers if s["enabled"]}
    if set(live) != want_live:
        problems.append("running interfaces %r, enabled servers %r" % (sorted(live), sorted(want_live)))
    for iface, peers in live.items():
        if iface in by_if and sorted(peers) != enabled_peers[iface]:
            problems.append("live peers of %s %r, db.json %r" % (iface, sorted(peers),
                                                                   enabled_peers[iface]))

    want_dnat, want_accept = [], []
    enabled_servers = {s["id"] for s in servers if s["enabled"]}
    for c in clients:
        if not c["enabled"] or c["server_id"] not in enabled_servers:
            continue
        for f in c.get("port_forwards") or []:
            for p in (["tcp", "udp"] if f["protocol"] == "both" else [f["protocol"]]):
                want_dnat.append((p, str(f["port"]), "%s:%d" % (c["address"], f["port"])))
                want_accept.append((p, c["address"] + "/32", str(f["port"])))
    nat = lab.run("iptables-save", "-t", "nat")
    dnat = re.findall(r"-A PREROUTING .*?-p (\w+) -m \w+ --dport (\d+) -j DNAT --to-destination (\S+)",
                      nat)
    filt = lab.run("iptables-save", "-t", "filter")
    accept = re.findall(r"-A FORWARD -d (\S+) -p (\w+) -m \w+ --dport (\d+) -j ACCEPT", filt)
    accept = [(p, d, port) for d, p, port in accept]
    if sorted(dnat) != sorted(want_dnat):
        problems.append("DNAT rules %r, db.json %r" % (sorted(dnat), sorted(want_dnat)))
    if sorted(accept) != sorted(want_accept):
        problems.append("FORWARD rules %r, db.json %r" % (sorted(accept), sorted(want_accept)))
    return R.check(label + ": interface files, live peers and forward rules match db.json",
                   not problems, *problems, quiet=label.startswith("kill"))


def load_db(lab, label):
    text = lab.db_text()
    try:
        return json.loads(text)
    except ValueError as e:
        R.check(label + ": db.json parses", False, e, text[:500])
        return None


# --- the scenarios -------------------------------------------------------------

def setup(lab, password):
    api = Api(password)
    api.login()
    servers = []
    for i, (addr, port) in enumerate([("10.70.0.1/24", 51820), ("10.71.0.1/24", 51821)]):
        status, _, data = api.call("POST", "/api/server/create",
                                   {"name": "s%d" % i, "address": addr, "port": port, "dns": ""})
        if status != 200:
            raise RuntimeError("server create: %d %r" % (status, data))
        servers.append(json.loads(data)["id"])
    api.close()
    ADDRESSES.set_servers(servers)
    return servers


def park_all(workers, label):
    deadline = time.monotonic() + 30
    for w in workers:
        while not w.parked.is_set():
            if time.monotonic() > deadline:
                R.check(label + ": workers stop", False, "worker %d did not stop" % w.n)
                return False
            time.sleep(0.01)
    return True


def settle_all(workers, db, label):
    stored = stored_views(db)
    problems = []
    for w in workers:
        problems += w.settle(stored)
    return R.check(label, not problems, *problems, quiet=label.startswith("kill"))


def worker_errors(workers):
    errors = []
    for w in workers:
        errors += ["worker %d: %s" % (w.n, e) for e in w.errors]
    return errors


def crash(args):
    lab = Lab(args)
    lab.start()
    password = lab.password()
    servers = setup(lab, password)
    stop, gate = threading.Event(), threading.Event()
    gate.set()
    workers = [Worker(n, servers, password, stop, gate, args.seed + n, multipart=True)
               for n in range(args.workers)]
    for w in workers:
        w.start()
    rng = random.Random(args.seed)
    kills = 0
    bad = 0
    restart_time = 0.0
    deadline = time.monotonic() + args.seconds
    while time.monotonic() < deadline or kills < args.kills:
        # A random moment: mostly while requests are in flight, sometimes
        # right after the start or during a statistics pass.
        time.sleep(rng.uniform(0.02, 0.6))
        lab.kill()
        gate.clear()
        kills += 1
        if not park_all(workers, "kill %d" % kills):
            bad += 1
            break
        label = "kill %d" % kills
        db = load_db(lab, label)
        if db is None or not settle_all(workers, db, label + ": db.json after the kill"):
            bad += 1
            break
        if rng.random() < 0.15 and kills < args.kills:
            # Once in a while the start-up itself is cut short, in the middle
            # of resetting the filter or starting the interfaces.
            lab.spawn()
            time.sleep(rng.uniform(0.05, 0.8))
            lab.kill()
            kills += 1
            label = "kill %d (during the start-up)" % kills
            db = load_db(lab, label)
            if db is None or not settle_all(workers, db, label + ": db.json after the kill"):
                bad += 1
                break
        leftovers = lab.run("sh", "-c", "ls /opt/tunlark /etc/wireguard")
        started = time.monotonic()
        lab.start()
        restart_time += time.monotonic() - started
        db = load_db(lab, label + " restart")
        if db is None or not settle_all(workers, db, label + ": db.json after the restart"):
            bad += 1
            break
        if not check_host(lab, db, label):
            bad += 1
            break
        # A save of the new panel may be under way: only the files from
        # before the start count.
        after = lab.run("sh", "-c", "ls /opt/tunlark /etc/wireguard")
        stale = set(re.findall(r"\S+\.tmp[0-9a-f]{16}", leftovers)) & set(after.split())
        if stale:
            R.check(label + ": no temporary file is left after the start", False, *sorted(stale))
            bad += 1
            break
        for w in workers:
            w.release()
        gate.set()
        if kills >= args.kills and time.monotonic() >= deadline:
            break
    stop.set()
    gate.set()
    for w in workers:
        w.release()
        w.join(10)
    acked = sum(w.acked for w in workers)
    R.check("%d kills at random moments, every check held" % kills, bad == 0 and kills >= args.kills)
    R.check("%d acknowledged changes" % acked, acked > kills, "too few changes went through")
    errors = worker_errors(workers)
    R.check("every reply while the panel ran was a well-formed 200", not errors, *errors[:20])
    log = open(args.log, encoding="utf-8", errors="replace").read()
    swept = re.findall("Удалено оставшихся временных файлов: (\\d+)", log)
    print("info %d kills, %d start-ups removed %d leftover temporary files, %.2f s a start-up"
          % (kills, len(swept), sum(map(int, swept)), restart_time / max(kills, 1)), flush=True)
    lab.stop()


def reader(api, stop, errors, servers):
    """Reads lists, statistics and downloads while the writers work."""
    rng = random.Random()
    while not stop.is_set():
        path, want_json = rng.choice([("/api/clients", True), ("/api/servers", True),
                                      ("/api/stats", True),
                                      ("/api/clients?server_id=" + rng.choice(servers), True)])
        try:
            status, ctype, data = api.call("GET", path)
        except (OSError, http.client.HTTPException, RuntimeError) as e:
            errors.append("%s: no reply (%s)" % (path, e))
            return
        problem = well_formed(status, ctype, data, want_json) or (
            None if status == 200 else "%s: %d" % (path, status))
        if problem:
            errors.append(problem)
        if path == "/api/clients" and status == 200:
            for c in json.loads(data) or []:
                if c["name"].startswith("w"):
                    try:
                        st, ct, body = api.call("GET", "/api/client/download?id=" + c["id"])
                    except (OSError, http.client.HTTPException, RuntimeError) as e:
                        errors.append("download: no reply (%s)" % e)
                        return
                    if st == 200 and b"[Interface]" not in body:
                        errors.append("download %s: %r" % (c["id"], body[:200]))
                    break


def concurrency(args):
    lab = Lab(args)
    env = {}
    lab.start(env)
    password = lab.password()
    servers = setup(lab, password)
    stop, gate = threading.Event(), threading.Event()
    gate.set()
    writers = args.workers - args.readers
    workers = [Worker(n, servers, password, stop, gate, args.seed + n, multipart=True)
               for n in range(writers)]
    for w in workers:
        w.start()
    read_errors = []
    readers = []
    for _ in range(args.readers):
        api = Api(password)
        t = threading.Thread(target=reader, args=(api, stop, read_errors, servers), daemon=True)
        t.start()
        readers.append(t)
    time.sleep(args.seconds)
    stop.set()
    for t in workers + readers:
        t.join(30)
    R.check("the panel still runs", lab.proc.poll() is None, "status %r" % lab.proc.returncode)
    acked = sum(w.acked for w in workers)
    print("info %d acknowledged changes by %d writers and %d readers in %d s"
          % (acked, writers, args.readers, args.seconds), flush=True)
    errors = worker_errors(workers) + read_errors
    R.check("every reply was well-formed and every change answered 200", not errors, *errors[:20])
    for w in workers:
        if w.doubt:
            R.check("worker %d got every reply" % w.n, False, w.doubt)
    # One statistics pass after the last change, so both reads see its values.
    time.sleep(6)
    api = Api(password)
    api.login()
    status, _, data = api.call("GET", "/api/clients")
    listed = json.loads(data) or []
    db = load_db(lab, "end")
    if db is None:
        return
    R.check("/api/clients and db.json agree exactly", listed == (db.get("clients") or []),
            "api: %r" % listed[:3], "db:  %r" % (db.get("clients") or [])[:3])
    settle_all(workers, db, "every acknowledged change is in db.json and nothing else")
    check_host(lab, db, "end")
    lab.stop()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("mode", choices=["crash", "concurrency"])
    p.add_argument("--holder", type=int, required=True)
    p.add_argument("--binary", required=True)
    p.add_argument("--log", required=True)
    p.add_argument("--seconds", type=float, default=60)
    p.add_argument("--kills", type=int, default=100)
    p.add_argument("--workers", type=int, default=4)
    p.add_argument("--readers", type=int, default=4)
    p.add_argument("--seed", type=int, default=int(time.time()))
    p.add_argument("--secrets", help="file that collects every private key and password seen")
    args = p.parse_args()
    SECRETS["file"] = args.secrets
    print("info seed %d" % args.seed, flush=True)
    try:
        (crash if args.mode == "crash" else concurrency)(args)
    except Exception as e:  # a broken lab or panel is a failure, not a traceback
        R.check("the run completed", False, repr(e))
    print("%d passed, %d failed" % (R.passed, R.failed), flush=True)
    return 1 if R.failed else 0


if __name__ == "__main__":
    sys.exit(main())
