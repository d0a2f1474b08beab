#!/usr/bin/env python3
"""A local stand-in for the Folvane service, over HTTPS, for the end-to-end tests.

  fake_service.py --make-ca DIR
      Makes a test CA (DIR/ca.pem, DIR/ca.key) and a server certificate signed by it
      (DIR/server.pem, DIR/server.key) for *.folvane.localhost, unless they are all there.

  fake_service.py --account FILE.json --cert-dir DIR [--port 47443] [--log FILE]
                  [--connections FILE] [--domain folvane.localhost]
      Serves the account described in FILE.json on 127.0.0.1 until SIGTERM. Prints "ready" once
      listening. Each request is appended to the log as one JSON line; the number of accepted TLS
      connections is kept in the connections file.

  fake_service.py --control [--port 47443] [--domain folvane.localhost]
      Listens at once, prints "ready", and serves nothing until an account is loaded. Takes
      commands on standard input, one a line, words separated by tabs, and answers each on
      standard output with one line ("ok", or "error: ...") unless said otherwise:
        load FILE.json CERT_DIR  serve this account with this certificate from now on; forgets the
                                 request log, the connection count and every counter
        clear                    serve nothing (connections are closed at once) until the next load
        mark                     remember the log length, the connection count and the counters
        rewind                   go back to the last mark (requests after it are forgotten)
        log                      the request log, one JSON object a line, then "end"
        connections              the number of TLS connections accepted since the load
      Connections accepted before a load or rewind are closed at their next request, unanswered
      and unlogged, and their slow answers stop. End of input stops the service.

Log records: {"host", "path" (raw, with query), "authorization" (or null), "connection" (number of
the TLS connection since the load, from 1), "arrival" (time.monotonic() seconds, the clock of
CLOCK_MONOTONIC), "status" (answered status, null until answered or when closed), "closed" (true
when the connection was closed without an answer)}.

Account file:
  {"account", "user", "password", "sites": [...nested manuals, chapters, articles...],
   "raw":   {endpoint: {"status", "body" | "body_base64", "content_type", BEHAVIOUR...}},
   "api":   {endpoint: {BEHAVIOUR...}},
   "files": {"/path?query": {"status", "body" | "body_base64", "headers", "redirect", "gzip",
                             BEHAVIOUR...}},
   "rate_limit": {"window_ms": 1000, "retry_after": 1}}

Instead of "body" or "body_base64", a "raw" answer or a file may give "body_parts": [[TEXT, COUNT],
...], the body being each TEXT repeated COUNT times, in order (large answers from a small account).

An endpoint is the API path after /api/v2/ ("sites/1/articles/1000"); "raw" replaces the answer
that the account would give, "api" only changes how that answer is delivered. The API host is
<account>.<domain>:<port>; every other host serves "files".

BEHAVIOUR keys, per endpoint or file path:
  "delay_ms": 300          wait before answering, so that later requests are answered first
  "sequence": [ITEM, ...]  the first requests are answered by these items, one each, in order;
                           after them the endpoint answers normally. ITEM is
                             429                     a status (shorthand)
                             "close"                 close the connection without answering
                             {"status": 503, "retry_after": 2}         Retry-After: 2
                             {"status": 429, "retry_after_date": 3}    Retry-After as an HTTP date
                                 3 s after the request arrived (rounded up to the whole second)
                             {"status": 502, "headers": {"Retry-After": "soon"}, "body": "...",
                              "delay_ms": 100}
                             {"close": true, "delay_ms": 100}
  "endless": true          a chunked body that never ends (chunks as fast as the client reads)
  "gzip_bomb_mib": 1024    a small Content-Encoding: gzip body that inflates to this many MiB
  "trickle_ms": 200        the body sent one byte every this many milliseconds
libcurl sends a request again by itself, once, when a kept-alive connection it reused closes
without an answer: there a single "close" is invisible to the exporter (the log shows both
requests); two in a row reach it.
A sequence item without "status" answers 503, without a body {"error": "Busy"} (API) or "Busy"
(files). Delays, endless and trickling bodies stop at the next load, clear or rewind; a body also
stops after 30 s in which the client reads nothing, an endless one after 10 minutes in any case.

Conditional requests: every file answered with status 200 (not a redirect, a sequence item or a
"status" other than 200) carries validators, and a request that carries conditions gets 304
(without a body, with the validators) when they match, as RFC 9110 says: If-None-Match (weak
comparison, "*" matches) decides when present, If-Modified-Since (a valid HTTP date at or after
the file's Last-Modified) only without it.
  ETag: "etag" of the file when given, else a strong tag made from its bytes: a changed body gets
        a new one.
  Last-Modified: "last_modified" of the file when given (an HTTP date), else
        "Wed, 01 Jan 2025 00:00:00 GMT" (give a later date with a changed body where a test
        relies on it).
How a server treats validators is "conditional", per account or per file (the file's wins):
  "normal"         (default) as above
  "none"           sends neither header and ignores conditions (always the full body)
  "changing_etag"  an ETag that differs on every answer (a count), Last-Modified as usual: the
                   If-None-Match never matches, so If-Modified-Since is never looked at
  "ignore"         sends both validators, answers every conditional request in full (200)
The log records of files also hold "if_none_match" and "if_modified_since" (the request's
headers, or null).

"rate_limit" (API only): every API request that arrives less than window_ms after the previous 429
the service sent is answered 429 (with Retry-After when "retry_after" is given), before any other
check; it does not use up a sequence item. A 429 from a sequence or "raw" starts the window.

"quota" (API only): {"limit": 10, "window_ms": 1000, "announce": FORM, "status": 429,
  "announced_limit": 50, "changes": [[20, 4], ...], "reset_in_past": true, "garbage": true}
  At most "limit" API requests are answered in each window of window_ms (the first window begins
  at the first API request); the others get "status" (429 by default) with Retry-After: the whole
  seconds left of the window, before any other check. From the Nth API request of a "changes" pair
  on, the limit is the pair's second number. Every API answer announces the limit in FORM:
    "ietf"        RateLimit-Limit, RateLimit-Remaining, RateLimit-Reset (whole seconds left, rounded up)
    "structured"  RateLimit-Policy: "fake";q=LIMIT;w=SECONDS and RateLimit: "fake";r=LEFT;t=SECONDS
    "x"           X-RateLimit-Limit, X-RateLimit-Remaining, X-RateLimit-Reset (seconds left)
    "x-date"      the same with X-RateLimit-Reset as seconds since the epoch, rounded up
    "none"        nothing (the default)
  "announced_limit" announces that limit instead of the true one (the requests left counted
  against it): a lie. "reset_in_past" announces the reset an hour ago (as a date for "x-date", as
  0 otherwise). "garbage" gives every field of the form a value that is not a number.
"""

import argparse
import base64
import email.utils
import fcntl
import gzip
import hashlib
import http.server
import json
import math
import os
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
import zlib

CA_FILES = ("ca.pem", "ca.key", "server.pem", "server.key")

SERVER_EXTENSIONS = """\
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature, keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = DNS:*.folvane.localhost, DNS:folvane.localhost, DNS:localhost, IP:127.0.0.1
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid, issuer
"""


def make_ca(directory):
    if all(os.path.isfile(os.path.join(directory, name)) for name in CA_FILES):
        return
    os.makedirs(directory, exist_ok=True)
    # Two test programs starting at once must not end up with files from two different CAs.
    with open(os.path.join(directory, ".lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if not all(os.path.isfile(os.path.join(directory, name)) for name in CA_FILES):
            make_ca_files(directory)


def make_ca_files(directory):
    # Built in a scratch folder and moved in at the end, so a half-made set is never used.
    work = tempfile.mkdtemp(prefix=".ca-", dir=directory)
    try:
        def openssl(*args):
            subprocess.run(("openssl",) + args, cwd=work, check=True,
                           stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)

        openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                "-nodes", "-keyout", "ca.key", "-out", "ca.pem", "-days", "3650",
                "-subj", "/CN=Folvane Test CA",
                "-addext", "basicConstraints=critical,CA:TRUE",
                "-addext", "keyUsage=critical,keyCertSign,cRLSign",
                "-addext", "subjectKeyIdentifier=hash")
        openssl("req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                "-nodes", "-keyout", "server.key", "-out", "server.csr",
                "-subj", "/CN=folvane.localhost")
        with open(os.path.join(work, "server.ext"), "w") as ext:
            ext.write(SERVER_EXTENSIONS)
        openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
                "-CAcreateserial", "-out", "server.pem", "-days", "3650",
                "-extfile", "server.ext")
        for name in CA_FILES:
            os.replace(os.path.join(work, name), os.path.join(directory, name))
    except subprocess.CalledProcessError as failure:
        sys.stderr.write(failure.stderr.decode(errors="replace"))
        raise SystemExit(f"fake_service: openssl failed: {' '.join(failure.cmd)}")
    finally:
        shutil.rmtree(work, ignore_errors=True)


def remove_dot_segments(path):
    """RFC 3986 5.2.4, as HTTP clients apply it before sending."""
    output = []
    segments = path.split("/")
    for index, segment in enumerate(segments):
        last = index == len(segments) - 1
        if segment == ".":
            if last:
                output.append("")
        elif segment == "..":
            if len(output) > 1:
                output.pop()
            if last:
                output.append("")
        else:
            output.append(segment)
    return "/".join(output)


def id_text(value):
    if isinstance(value, str):
        return value
    return json.dumps(value)


def without(obj, member):
    return {name: value for name, value in obj.items() if name != member}


def build_endpoints(account):
    """Maps every endpoint to its answer document."""
    sites = account.get("sites", [])
    answers = {"sites": {"sites": [without(site, "manuals") for site in sites]}}

    def add(endpoint, document):
        answers.setdefault(endpoint, document)

    for site in sites:
        s = id_text(site.get("id"))
        manuals = site.get("manuals", [])
        add(f"sites/{s}", {"site": dict(without(site, "manuals"),
                                         manuals=[without(m, "chapters") for m in manuals])})
        for manual in manuals:
            m = id_text(manual.get("id"))
            chapters = manual.get("chapters", [])
            add(f"sites/{s}/manuals/{m}",
                {"manual": dict(without(manual, "chapters"),
                                chapters=[without(c, "articles") for c in chapters])})
            for chapter in chapters:
                c = id_text(chapter.get("id"))
                articles = chapter.get("articles", [])
                entries = [{"id": a.get("id"), "title": a.get("list_title", a.get("title"))}
                           for a in articles]
                add(f"sites/{s}/chapters/{c}",
                    {"chapter": dict(without(chapter, "articles"), articles=entries)})
                for article in articles:
                    a = id_text(article.get("id"))
                    add(f"sites/{s}/articles/{a}", {"article": without(article, "list_title")})
    return answers


class RepeatedParts:
    """A body of texts repeated, sent as it is made: a large one neither waits to be built whole
    before its headers go out nor sits in memory."""

    def __init__(self, parts):
        self.parts = [(text.encode("utf-8"), count) for text, count in parts]

    def __len__(self):
        return sum(len(text) * count for text, count in self.parts)

    def __bytes__(self):
        return b"".join(text * count for text, count in self.parts)

    def chunks(self):
        for text, count in self.parts:
            per_chunk = max(1, 65536 // max(1, len(text)))
            while count > 0:
                taken = min(per_chunk, count)
                yield text * taken
                count -= taken


def body_bytes(entry):
    """The entry's body: bytes, or RepeatedParts for "body_parts"."""
    if "body_base64" in entry:
        return base64.b64decode(entry["body_base64"])
    if "body_parts" in entry:
        return RepeatedParts(entry["body_parts"])
    return entry.get("body", "").encode("utf-8")


MIB = 1 << 20
bombs = {}
bombs_lock = threading.Lock()


def gzip_bomb(mib):
    """A gzip member that inflates to `mib` MiB of zeros, made of one compressed MiB repeated."""
    with bombs_lock:
        if mib not in bombs:
            zeros = bytes(MIB)
            compressor = zlib.compressobj(9, zlib.DEFLATED, -15)
            # A full flush ends on a byte boundary and forgets the window: the same bytes can
            # follow themselves.
            block = compressor.compress(zeros) + compressor.flush(zlib.Z_FULL_FLUSH)
            crc = 0
            for _ in range(mib):
                crc = zlib.crc32(zeros, crc)
            header = b"\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\xff"
            last_block = b"\x03\x00"  # an empty final block
            trailer = crc.to_bytes(4, "little") + ((mib * MIB) & 0xFFFFFFFF).to_bytes(4, "little")
            bombs[mib] = header + block * mib + last_block + trailer
        return bombs[mib]


class Account:
    """What one loaded account answers."""

    def __init__(self, account, domain, port):
        self.api_host = f"{account['account']}.{domain}:{port}".lower()
        expected = f"{account.get('user', '')}:{account.get('password', '')}"
        self.authorization = "Basic " + base64.b64encode(expected.encode("utf-8")).decode("ascii")
        self.raw = account.get("raw", {})
        self.api_behaviour = account.get("api", {})
        # Also under the form a client sends after removing dot segments ("/p/..?x" as "/?x").
        self.files = dict(account.get("files", {}))
        for key, entry in account.get("files", {}).items():
            path, mark, query = key.partition("?")
            self.files.setdefault(remove_dot_segments(path) + mark + query, entry)
        # Keyed by the full path, also in the form a client sends after removing dot segments,
        # so that IDs such as ".." still find their object.
        self.api = {}
        for endpoint, document in build_endpoints(account).items():
            for key in ("/api/v2/" + endpoint, remove_dot_segments("/api/v2/" + endpoint)):
                self.api.setdefault(key, (endpoint, document))
        self.conditional = account.get("conditional", "normal")
        limit = account.get("rate_limit")
        self.rate_window = limit.get("window_ms", 0) / 1000 if limit else None
        self.rate_retry_after = limit.get("retry_after") if limit else None
        self.quota = account.get("quota")


class Service:
    def __init__(self, domain, port, log_path=None, connections_path=None):
        self.domain = domain
        self.port = port
        self.log_path = log_path
        self.connections_path = connections_path
        self.lock = threading.Lock()
        self.account = None
        self.context = None
        self.contexts = {}
        # Bumped by every load and rewind: connections and answers of an older epoch stop.
        self.epoch = 0
        # Never reset, so that a changing ETag is never sent twice, whatever was loaded between.
        self.answers_with_tags = 0
        self._start_afresh()

    def load(self, account_path, cert_dir):
        with open(account_path, encoding="utf-8") as source:
            account = Account(json.load(source), self.domain, self.port)
        context = self.contexts.get(cert_dir)
        if context is None:
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(os.path.join(cert_dir, "server.pem"),
                                    os.path.join(cert_dir, "server.key"))
            self.contexts[cert_dir] = context
        with self.lock:
            self.account = account
            self.context = context
            self._start_afresh()

    def clear(self):
        with self.lock:
            self.account = None
            self.context = None
            self._start_afresh()

    def _start_afresh(self):
        """Forgets the requests, connections and counters of the account before; the lock is held."""
        self.epoch += 1
        self.records = []
        self.connections = 0
        self.counters = {}
        self.last_429 = None
        self.quota_state = {}
        self.saved = (0, 0, {}, None, {})
        self.write_connections()

    def mark(self):
        with self.lock:
            self.saved = (len(self.records), self.connections, dict(self.counters), self.last_429,
                          dict(self.quota_state))

    def rewind(self):
        with self.lock:
            length, self.connections, counters, self.last_429, quota_state = self.saved
            self.counters = dict(counters)
            self.quota_state = dict(quota_state)
            del self.records[length:]
            self.epoch += 1
            self.write_connections()

    def write_connections(self):
        if not self.connections_path:
            return
        temporary = self.connections_path + ".tmp"
        with open(temporary, "w") as out:
            out.write(f"{self.connections}\n")
        os.replace(temporary, self.connections_path)

    def new_connection(self):
        with self.lock:
            self.connections += 1
            self.write_connections()
            return self.connections, self.epoch

    def arrived(self, record, epoch):
        """Logs a request; None when its connection belongs to an older epoch."""
        with self.lock:
            if epoch != self.epoch:
                return None
            self.records.append(record)
            if self.log_path:
                with open(self.log_path, "a", encoding="utf-8") as out:
                    out.write(json.dumps(record) + "\n")
            return record

    def take_sequence_item(self, key, sequence):
        with self.lock:
            used = self.counters.get(key, 0)
            if used >= len(sequence):
                return None
            self.counters[key] = used + 1
        item = sequence[used]
        if isinstance(item, int):
            return {"status": item}
        if item == "close":
            return {"close": True}
        return item

    def next_tag_count(self):
        with self.lock:
            self.answers_with_tags += 1
            return self.answers_with_tags

    def rate_limited(self, arrival):
        with self.lock:
            window = self.account.rate_window
            return (window is not None and self.last_429 is not None
                    and arrival - self.last_429 < window)

    def sent_429(self):
        with self.lock:
            self.last_429 = time.monotonic()

    def count_quota(self, arrival, arrival_wall):
        """For an account with a quota: (refused, headers) for an API request arriving now."""
        quota = self.account.quota
        with self.lock:
            state = self.quota_state
            if "start" not in state:
                state.update(start=arrival, window=0, used=0, requests=0)
            state["requests"] += 1
            limit = quota.get("limit", 10)
            for after, changed in quota.get("changes", []):
                if state["requests"] > after:
                    limit = changed
            window = quota.get("window_ms", 1000) / 1000
            index = int((arrival - state["start"]) // window)
            if index != state["window"]:
                state.update(window=index, used=0)
            refused = state["used"] >= limit
            if not refused:
                state["used"] += 1
            used = state["used"]
            left_seconds = state["start"] + (index + 1) * window - arrival
        announced = quota.get("announced_limit", limit)
        remaining = max(0, announced - used)
        reset = math.ceil(left_seconds)
        reset_date = math.ceil(arrival_wall + left_seconds)
        if quota.get("reset_in_past"):
            reset, reset_date = 0, int(arrival_wall) - 3600
        values = {"limit": str(announced), "remaining": str(remaining), "reset": str(reset),
                  "date": str(reset_date), "window": str(max(1, round(window)))}
        if quota.get("garbage"):
            values = {"limit": "many", "remaining": "-1", "reset": "soon", "date": "1e9",
                      "window": "x"}
        form = quota.get("announce", "none")
        headers = {}
        if form == "ietf":
            headers = {"RateLimit-Limit": values["limit"], "RateLimit-Remaining": values["remaining"],
                       "RateLimit-Reset": values["reset"]}
        elif form == "structured":
            headers = {"RateLimit-Policy": f'"fake";q={values["limit"]};w={values["window"]}',
                       "RateLimit": f'"fake";r={values["remaining"]};t={values["reset"]}'}
        elif form in ("x", "x-date"):
            headers = {"X-RateLimit-Limit": values["limit"], "X-RateLimit-Remaining": values["remaining"],
                       "X-RateLimit-Reset": values["date" if form == "x-date" else "reset"]}
        return refused, max(1, math.ceil(left_seconds)), headers


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "FolvaneFake/1.0"
    sys_version = ""
    timeout = 120

    def __init__(self, *args, connection_number=0, epoch=0, **kwargs):
        self.connection_number = connection_number
        self.epoch = epoch
        self.record = {}
        self.on_api_host = False
        self.quota_headers = {}
        super().__init__(*args, **kwargs)

    def log_message(self, format, *args):
        pass

    def stale(self):
        return self.epoch != self.server.service.epoch

    def pause(self, seconds):
        """Waits; False when the service moved on to another test meanwhile."""
        deadline = time.monotonic() + seconds
        while not self.stale():
            left = deadline - time.monotonic()
            if left <= 0:
                return True
            time.sleep(min(left, 0.05))
        return False

    def close_unanswered(self):
        self.record["closed"] = True
        self.close_connection = True
        try:
            self.connection.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass

    def send_head(self, status, headers, content_type):
        self.send_response(status)
        if self.on_api_host:
            headers = dict(self.quota_headers, **headers)
        names = set()
        for name, value in headers.items():
            self.send_header(name, value)
            names.add(name.lower())
        if "content-type" not in names and content_type:
            self.send_header("Content-Type", content_type)
        return names

    def answered(self, status):
        self.record["status"] = status
        if status == 429 and self.on_api_host:
            self.server.service.sent_429()

    def answer(self, status, body, content_type="application/json; charset=utf-8",
               headers=None, compress=False):
        if compress:
            body = gzip.compress(bytes(body))
        names = self.send_head(status, headers or {}, content_type)
        if compress:
            self.send_header("Content-Encoding", "gzip")
        if status == 304:
            self.end_headers()
            self.answered(status)
            self.wfile.flush()
            return
        if "content-length" not in names:
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.answered(status)
        if isinstance(body, RepeatedParts):
            for chunk in body.chunks():
                self.wfile.write(chunk)
        else:
            self.wfile.write(body)
        self.wfile.flush()

    def answer_endless(self, status, body, content_type, headers):
        self.send_head(status, headers, content_type)
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        self.answered(status)
        chunk = body or b"x"
        chunk = chunk * (16384 // len(chunk) + 1)
        frame = b"%x\r\n" % len(chunk) + chunk + b"\r\n"
        # A client that stops reading (or a forgotten one) does not hold the thread for long.
        self.connection.settimeout(30)
        deadline = time.monotonic() + 600
        while not self.stale() and time.monotonic() < deadline:
            try:
                self.wfile.write(frame)
            except OSError:
                break
        self.close_connection = True

    def answer_trickle(self, status, body, content_type, headers, interval):
        self.send_head(status, headers, content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.answered(status)
        self.connection.settimeout(30)
        for index in range(len(body)):
            if not self.pause(interval):
                self.close_connection = True
                return
            try:
                self.wfile.write(body[index:index + 1])
            except OSError:
                self.close_connection = True
                return

    def deliver(self, status, body, content_type, headers, behaviour, compress=False):
        """The normal answer, delivered as the behaviour says."""
        if not self.pause(behaviour.get("delay_ms", 0) / 1000):
            self.close_unanswered()
            return
        if isinstance(body, RepeatedParts) and (behaviour.get("endless") or "trickle_ms" in behaviour):
            body = bytes(body)
        if behaviour.get("endless"):
            self.answer_endless(status, body, content_type, headers)
        elif "gzip_bomb_mib" in behaviour:
            headers = dict(headers, **{"Content-Encoding": "gzip"})
            self.answer(status, gzip_bomb(int(behaviour["gzip_bomb_mib"])), content_type, headers)
        elif "trickle_ms" in behaviour:
            self.answer_trickle(status, body, content_type, headers, behaviour["trickle_ms"] / 1000)
        else:
            self.answer(status, body, content_type, headers, compress)

    def scripted(self, key, behaviour, content_type):
        """Answers with the next sequence item, if any is left; False otherwise."""
        item = self.server.service.take_sequence_item(key, behaviour.get("sequence") or [])
        if item is None:
            return False
        if not self.pause(item.get("delay_ms", 0) / 1000) or item.get("close"):
            self.close_unanswered()
            return True
        headers = dict(item.get("headers", {}))
        if "retry_after" in item:
            headers["Retry-After"] = str(item["retry_after"])
        if "retry_after_date" in item:
            when = math.ceil(self.arrival_wall + item["retry_after_date"])
            headers["Retry-After"] = email.utils.formatdate(when, usegmt=True)
        status = item.get("status", 503)
        body = body_bytes(item) if ("body" in item or "body_base64" in item) else (
            b'{"error": "Busy"}' if content_type.startswith("application/json") else b"Busy")
        self.answer(status, body, content_type, headers)
        return True

    def do_GET(self):
        service = self.server.service
        arrival = time.monotonic()
        self.arrival_wall = time.time()
        host = self.headers.get("Host", "")
        self.record = service.arrived({"host": host, "path": self.path,
                                       "authorization": self.headers.get("Authorization"),
                                       "connection": self.connection_number, "arrival": arrival,
                                       "status": None, "closed": False,
                                       "if_none_match": self.headers.get("If-None-Match"),
                                       "if_modified_since": self.headers.get("If-Modified-Since")},
                                      self.epoch)
        if self.record is None:
            self.record = {}
            self.close_unanswered()
            return
        account = service.account
        if account is None:
            self.answer(404, b"Nothing loaded", "text/plain")
        elif host.lower() == account.api_host and self.path.startswith("/api/v2/"):
            self.on_api_host = True
            self.serve_api(service, account, arrival)
        else:
            self.serve_file(service, account)

    def serve_api(self, service, account, arrival):
        self.quota_headers = {}
        if account.quota is not None:
            refused, wait, self.quota_headers = service.count_quota(arrival, self.arrival_wall)
            if refused:
                headers = dict(self.quota_headers, **{"Retry-After": str(wait)})
                self.answer(account.quota.get("status", 429), b'{"error": "Too many requests"}',
                            headers=headers)
                return
        if service.rate_limited(arrival):
            headers = {}
            if account.rate_retry_after is not None:
                headers["Retry-After"] = str(account.rate_retry_after)
            self.answer(429, b'{"error": "Too many requests"}', headers=headers)
            return
        if self.headers.get("Authorization") != account.authorization:
            self.answer(401, b'{"error": "Unauthorized"}',
                        headers={"WWW-Authenticate": 'Basic realm="folvane"'})
            return
        path = urllib.parse.urlsplit(self.path).path
        endpoint = path[len("/api/v2/"):]
        raw = None
        behaviour = {}
        for key in (endpoint, urllib.parse.unquote(endpoint)):
            if key in account.api_behaviour or key in account.raw:
                behaviour = dict(account.api_behaviour.get(key, {}))
                raw = account.raw.get(key)
                behaviour.update(raw or {})
                break
        json_type = "application/json; charset=utf-8"
        if self.scripted(("api", key), behaviour, json_type):
            return
        if raw is not None:
            self.deliver(raw.get("status", 200), body_bytes(raw), raw.get("content_type", json_type),
                         {}, behaviour)
            return
        found = account.api.get(path) or account.api.get(urllib.parse.unquote(path))
        if found is None:
            self.deliver(404, b'{"error": "Not found"}', json_type, {}, behaviour)
            return
        self.deliver(200, json.dumps(found[1]).encode("utf-8"), json_type, {}, behaviour)

    def serve_file(self, service, account):
        path = urllib.parse.urlsplit(self.path).path
        key = self.path
        entry = account.files.get(key)
        if entry is None:
            key = path
            entry = account.files.get(key)
        if entry is None:
            self.answer(404, b"Not found", "text/plain")
            return
        if self.scripted(("files", key), entry, "text/plain"):
            return
        headers = dict(entry.get("headers", {}))
        if "redirect" in entry:
            headers["Location"] = entry["redirect"]
            self.deliver(entry.get("status", 302), body_bytes(entry), "text/plain", headers, entry)
            return
        status = entry.get("status", 200)
        body = body_bytes(entry)
        if status == 200:
            mode = entry.get("conditional", account.conditional)
            if mode != "none":
                headers.update(self.validators(service, entry, body, mode))
                if mode != "ignore" and self.not_modified(headers):
                    if not self.pause(entry.get("delay_ms", 0) / 1000):
                        self.close_unanswered()
                        return
                    self.answer(304, b"", None, headers)
                    return
        self.deliver(status, body, "application/octet-stream", headers, entry, entry.get("gzip", False))

    @staticmethod
    def validators(service, entry, body, mode):
        if "etag" in entry:
            tag = entry["etag"]
        else:
            digest = hashlib.sha256()
            if isinstance(body, RepeatedParts):
                for chunk in body.chunks():
                    digest.update(chunk)
            else:
                digest.update(body)
            tag = '"' + digest.hexdigest()[:20] + '"'
        if mode == "changing_etag":
            tag = tag[:-1] + "-" + str(service.next_tag_count()) + '"'
        return {"ETag": tag,
                "Last-Modified": entry.get("last_modified", "Wed, 01 Jan 2025 00:00:00 GMT")}

    def not_modified(self, validators):
        """RFC 9110 13.2.2: If-None-Match decides when present; If-Modified-Since only without it."""
        if_none_match = self.headers.get("If-None-Match")
        if if_none_match is not None:
            def weak(tag):
                tag = tag.strip()
                return tag[2:] if tag.startswith("W/") else tag
            tags = [tag.strip() for tag in if_none_match.split(",")]
            return "*" in tags or weak(validators["ETag"]) in [weak(tag) for tag in tags]
        if_modified_since = self.headers.get("If-Modified-Since")
        if if_modified_since is None:
            return False
        try:
            since = email.utils.parsedate_to_datetime(if_modified_since)
            modified = email.utils.parsedate_to_datetime(validators["Last-Modified"])
        except (TypeError, ValueError):
            return False  # an invalid date is ignored
        if since is None or modified is None or since.tzinfo is None:
            return False
        return modified <= since


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    block_on_close = False
    allow_reuse_address = True

    def __init__(self, address, service):
        self.service = service
        super().__init__(address, Handler)

    def finish_request(self, request, client_address):
        # The handshake runs here, in the connection's own thread, so a slow or failing
        # client never holds up the accepting loop.
        context = self.service.context
        if context is None:
            return
        request.settimeout(30)
        # Headers and body go out as separate writes: without this, each answer waits for the
        # client's delayed acknowledgement.
        request.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        try:
            tls = context.wrap_socket(request, server_side=True)
        except (ssl.SSLError, OSError):
            return
        tls.settimeout(None)
        number, epoch = self.service.new_connection()
        Handler(tls, client_address, self, connection_number=number, epoch=epoch)

    def handle_error(self, request, client_address):
        kind = sys.exc_info()[0]
        if kind is not None and issubclass(kind, (ConnectionError, ssl.SSLError, TimeoutError)):
            return
        super().handle_error(request, client_address)


def control(service):
    """Takes commands on standard input until it ends (see the module's text)."""
    def say(text):
        sys.stdout.write(text + "\n")
        sys.stdout.flush()

    for line in sys.stdin:
        words = line.rstrip("\n").split("\t")
        command = words[0]
        try:
            if command == "load" and len(words) == 3:
                service.load(words[1], words[2])
                say("ok")
            elif command == "clear":
                service.clear()
                say("ok")
            elif command == "mark":
                service.mark()
                say("ok")
            elif command == "rewind":
                service.rewind()
                say("ok")
            elif command == "log":
                with service.lock:
                    lines = [json.dumps(record) for record in service.records]
                for text in lines:
                    say(text)
                say("end")
            elif command == "connections":
                with service.lock:
                    say(str(service.connections))
            else:
                say(f"error: unknown command {line.strip()!r}")
        except (OSError, ValueError, KeyError, TypeError, AttributeError, ssl.SSLError) as failure:
            say(f"error: {command}: {failure!r}".replace("\n", " "))


def serve(arguments):
    service = Service(arguments.domain, arguments.port, arguments.log, arguments.connections)
    if not arguments.control:
        service.load(arguments.account, arguments.cert_dir)
    try:
        server = Server(("127.0.0.1", arguments.port), service)
    except OSError as failure:
        raise SystemExit(f"fake_service: cannot listen on 127.0.0.1:{arguments.port}: {failure}")

    thread = threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.1},
                              daemon=True)
    thread.start()
    print("ready", flush=True)
    if arguments.control:
        control(service)
    else:
        stopping = threading.Event()
        signal.signal(signal.SIGTERM, lambda *_: stopping.set())
        signal.signal(signal.SIGINT, lambda *_: stopping.set())
        while not stopping.wait(0.2):
            pass
    server.shutdown()
    server.server_close()


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--make-ca", metavar="DIR")
    parser.add_argument("--account", metavar="FILE")
    parser.add_argument("--cert-dir", metavar="DIR")
    parser.add_argument("--control", action="store_true")
    parser.add_argument("--port", type=int, default=47443)
    parser.add_argument("--log", metavar="FILE")
    parser.add_argument("--connections", metavar="FILE")
    parser.add_argument("--domain", default="folvane.localhost")
    arguments = parser.parse_args()
    if arguments.make_ca:
        make_ca(arguments.make_ca)
        return
    if not arguments.control and (not arguments.account or not arguments.cert_dir):
        parser.error("--account and --cert-dir are required to serve")
    serve(arguments)


if __name__ == "__main__":
    main()
