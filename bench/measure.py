#!/usr/bin/env python3
"""Measures the exporter against the fastest fetch of the same requests; see bench/README.md.

Started by bench/run, which installs what is missing first. Every figure goes to standard output
and, after a run of every part, between the markers into bench/results.md.
"""

import argparse
import collections
import datetime
import hashlib
import math
import os
import platform
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time
from contextlib import contextmanager

import again_part  # exporting again over an earlier export, beside this file
import markdown_part  # the Markdown side of the render part, beside this file

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
DOMAIN = "folvane.localhost"
ACCOUNT, USER, PASSWORD = "bench", "bencher", "keep-alive-please"
BEGIN, END = "<!-- bench:begin -->", "<!-- bench:end -->"
MIB = 1024 * 1024
PARTS = ("loopback", "latency", "ratelimit", "big", "render", "again")
DEFAULT_JOBS = 8  # the exporter's own default for -j

# What the issues ask of the exporter.
TARGET_LOOPBACK = {"plain": 1.0, "template": 1.15}  # x the sequential floor, default -j
TARGET_RSS_MIB = 32
TARGET_SPEEDUP = 5  # default -j against -j 1, over the round trip
TARGET_VS_PARALLEL = {8: 1.3, 32: 2.0}  # -j N against curl with N in flight, over the round trip
TARGET_RATELIMIT = 1.05  # x (API requests / allowed rate)
TARGET_RATELIMIT_BUSY = 0.05  # busy answers per API request when the limit is not announced
TARGET_BIG_GROWTH_MIB = 2
TARGET_RENDER_S = 1.0
# Doubling body and files doubles the work; some room is left for timing noise. A quadratic
# replacement would grow 4 x.
TARGET_RENDER_GROWTH = 2.3
RENDER_SIZES = ((10, 250), (20, 500), (40, 1000), (80, 2000))

RETRY_LINE = re.compile(r"^Warn: (Status (\d+)|No answer), trying again in (\d+) s: ")
BUSY_STATUSES = ("429", "502", "503", "504")


def say(line=""):
    print(line, flush=True)


def run_checked(command, **kwargs):
    result = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, **kwargs)
    if result.returncode != 0:
        sys.stdout.write(result.stdout)
        raise SystemExit(f"bench: failed: {' '.join(command)}")
    return result.stdout


def measured(command, stdout_path, stderr_path):
    """Runs the command; returns (exit status, wall seconds, peak resident KiB) of that process.

    The peak comes from GNU time: a child forked from this Python process would inherit the
    interpreter's own peak, which Linux keeps across exec."""
    figures = stdout_path + ".time"
    with open(stdout_path, "wb") as out, open(stderr_path, "wb") as err:
        start = time.monotonic()
        status = subprocess.run(["/usr/bin/time", "-o", figures, "-f", "%M"] + command, stdout=out,
                                stderr=err).returncode
        wall = time.monotonic() - start
    with open(figures) as source:
        # A command that failed has a line about its status before the figure.
        peak = int(source.read().split()[-1])
    return status, wall, peak


def tail_of(path, size=2000):
    with open(path, errors="replace") as text:
        return text.read()[-size:]


# ---------------------------------------------------------------------------------------------
# Build, account, template


def build(build_dir, port, jobs):
    say(f"Building the test build and render_bench in {build_dir} ...")
    run_checked(["cmake", "-S", REPO, "-B", build_dir, "-DCMAKE_BUILD_TYPE=Release",
                 "-DFOLVANE_BUILD_TESTS=ON", "-DFOLVANE_BUILD_BENCH=ON",
                 f"-DFOLVANE_TEST_DOMAIN={DOMAIN}:{port}",
                 f"-DFOLVANE_TEST_CA_BUNDLE={os.path.join(build_dir, 'test-ca', 'ca.pem')}",
                 # The rate-limit part measures the product's waits between attempts.
                 "-DFOLVANE_TEST_BACKOFF_SECOND_MS=1000"])
    run_checked(["cmake", "--build", build_dir, "-j", str(jobs), "--target", "folvane-export-test", "render_bench",
                 "markdown_bench"])
    run_checked([sys.executable, os.path.join(REPO, "tests", "support", "fake_service.py"),
                 "--make-ca", os.path.join(build_dir, "test-ca")])


def make_account(folder, port, **sizes):
    shutil.rmtree(folder, ignore_errors=True)
    command = [sys.executable, os.path.join(HERE, "make_account.py"), "--out", folder, "--port", str(port),
               "--account", ACCOUNT, "--user", USER, "--password", PASSWORD]
    for name, value in sizes.items():
        flag = "--" + name.replace("_", "-")
        command += [flag] if value is True else [flag, str(value)]
    run_checked(command)
    with open(os.path.join(folder, "requests.tsv")) as source:
        return [tuple(line.rstrip("\n").split("\t")) for line in source if line.strip()]


TEMPLATE_FILES = {
    "@article/@article.html": """<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>{{meta_title}}</title>
<meta name="description" content="{{meta_description}}">
<link rel="stylesheet" href="../assets/site.css">
</head>
<body>
<header><a href="../index.html">Home</a> / manual {{manual_id}} / chapter {{chapter_id}}</header>
<article id="a{{id}}">
<h1>{{title}}</h1>
{{html}}
</article>
<footer>Last edited by {{last_edited_by}} at {{last_edited_at}}; created {{created_at}}.</footer>
</body>
</html>
""",
    "@article/@article.json": "{{json}}\n",
    "@toc.html": """<!DOCTYPE html>
<html lang="en">
<head><meta charset="utf-8"><title>{{title}}</title><link rel="stylesheet" href="assets/site.css"></head>
<body>
<h1>{{title}}</h1>
{{chapter}}
<section>
<h2>{{title}}</h2>
<ul>
{{article}}  <li><a href="{{link}}">{{title}}</a> <small>{{last_edited_at}}</small></li>
{{article}}</ul>
</section>
{{chapter}}
<script type="application/json" id="manual">{{json}}</script>
</body>
</html>
""",
    "assets/site.css": "body { font-family: sans-serif; max-width: 50em; margin: auto; }\n",
    "index.html": "<!DOCTYPE html>\n<title>Documentation</title>\n<p>The manuals are listed beside this page.</p>\n",
}


def make_template(folder, files=TEMPLATE_FILES):
    shutil.rmtree(folder, ignore_errors=True)
    for name, text in files.items():
        path = os.path.join(folder, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as out:
            out.write(text)


def write_floor_config(path, requests, out_dir, ca):
    """Every request in walk order, each with its own options (credentials for the API only): one
    curl process, so the connections stay open throughout. The same file serves --parallel."""
    groups = []
    for number, (kind, url) in enumerate(requests):
        lines = [f'url = "{url}"', f'output = "{out_dir}/{number:06d}"', f'cacert = "{ca}"', "compressed", "silent"]
        if kind == "api":
            lines.append(f'user = "{USER}:{PASSWORD}"')
        groups.append("\n".join(lines))
    with open(path, "w") as out:
        out.write("\nnext\n".join(groups) + "\n")


def prepare_account(name, args, paths, articles):
    """An account of `articles` articles, the other sizes as given, and its floor's curl config."""
    folder = os.path.join(paths["work"], "accounts", name)
    requests = make_account(folder, args.port, sites=args.sites, manuals=args.manuals, chapters=args.chapters,
                            articles=articles, body_kb=args.body_kb, images=args.images, image_kb=args.image_kb,
                            attachment_bytes=args.attachment_kb * 1024)
    config = os.path.join(paths["work"], f"floor-{name}.cfg")
    write_floor_config(config, requests, os.path.join(paths["work"], "out"), os.path.join(paths["ca"], "ca.pem"))
    return {"account": folder, "requests": requests, "floor_config": config, "articles": articles,
            "api": sum(1 for kind, _ in requests if kind == "api")}


# ---------------------------------------------------------------------------------------------
# nginx and the relay


NGINX_CONF = """worker_processes 1;
daemon off;
master_process on;
pid {work}/nginx.pid;
error_log {work}/nginx-error.log warn;
events {{ worker_connections 256; }}
http {{
  types {{ application/json json; image/png png; application/pdf pdf; }}
  default_type application/octet-stream;
  log_format bench '$connection\\t$host\\t$request_uri\\t$status\\t$body_bytes_sent\\t$server_protocol\\t$msec\\t$request_time';
  access_log {log} bench;
  sendfile on;
  tcp_nopush on;
  tcp_nodelay on;
  keepalive_requests 100000000;
  keepalive_timeout 600s;
  gzip off;
  client_body_temp_path {work}/nginx-tmp;
  proxy_temp_path {work}/nginx-tmp;
  fastcgi_temp_path {work}/nginx-tmp;
  uwsgi_temp_path {work}/nginx-tmp;
  scgi_temp_path {work}/nginx-tmp;
  # As a service of today would: TLS 1.3 takes one round trip to connect, 1.2 two.
  ssl_protocols TLSv1.2 TLSv1.3;
  ssl_certificate {ca}/server.pem;
  ssl_certificate_key {ca}/server.key;
  {limit_zone}
  server {{
    listen 127.0.0.1:{port} ssl http2;
    {listen6}
    server_name {account}.{domain};
    root {account_dir}/api;
    location /api/v2/ {{
      {limit_api}
      auth_basic "folvane";
      auth_basic_user_file {account_dir}/htpasswd;
      try_files $uri.json =404;
    }}
    {limited_location}
    location / {{ return 404; }}
  }}
  server {{
    listen 127.0.0.1:{port} ssl http2;
    {listen6}
    server_name files.{domain};
    root {account_dir}/files;
    {files_locations}
  }}
}}
"""


# Every image address served by the one image blob, every attachment by the other.
BLOB_LOCATIONS = """location ~ \\.png$ { try_files /blob/image.png =404; }
    location ~ \\.pdf$ { try_files /blob/attachment.pdf =404; }
    location / { return 404; }"""


def announced_policy(limit):
    """The RateLimit-Policy field that tells nginx's limit truthfully: the burst it lets through at
    once, in the whole seconds that the rate takes to allow as many again."""
    window = max(1, math.ceil(limit["burst"] * 60 / limit["per_minute"]))
    return f'"api";q={limit["burst"]};w={window}'


def limit_directives(limit):
    """nginx's lines for a rate limit on the API, all requests of the account counted together:
    {"per_minute": 300, "burst": 5, "status": 429 or 503, "retry_after": seconds or None,
    "announce": True to add a RateLimit-Policy field to every API answer}."""
    if not limit:
        return {"limit_zone": "", "limit_api": "", "limited_location": ""}
    api = [f"limit_req zone=api burst={limit['burst']} nodelay;", f"limit_req_status {limit['status']};"]
    announce = ""
    if limit.get("announce"):
        announce = f"add_header RateLimit-Policy '{announced_policy(limit)}' always; "
        api.append(announce.strip())
    limited = ""
    if limit.get("retry_after") is not None:
        # The limited answers come from a named location, the only place that adds the header
        # (a location with headers of its own inherits none).
        api.append(f"error_page {limit['status']} = @limited;")
        limited = (f"location @limited {{ {announce}add_header Retry-After {limit['retry_after']} always; "
                   f"return {limit['status']}; }}")
    return {"limit_zone": f"limit_req_zone $host zone=api:1m rate={limit['per_minute']}r/m;",
            "limit_api": "\n      ".join(api), "limited_location": limited}


def has_ipv6_loopback():
    try:
        with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as probe:
            probe.bind(("::1", 0))
        return True
    except OSError:
        return False


def port_open(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.2):
            return True
    except OSError:
        return False


def wait_for_port(port, process, what, log_path):
    deadline = time.monotonic() + 10
    while not port_open(port):
        if process.poll() is not None or time.monotonic() > deadline:
            with open(log_path) as err:
                sys.stdout.write(err.read())
            raise SystemExit(f"bench: {what} did not start")
        time.sleep(0.02)


def stop_process(process, signal_number):
    process.send_signal(signal_number)
    try:
        process.wait(timeout=15)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


@contextmanager
def nginx(work, account_dir, ca, port, log, limit=None, files_locations=BLOB_LOCATIONS):
    """A fresh server for one measurement, so that its log and its connections are its own."""
    os.makedirs(os.path.join(work, "nginx-tmp"), exist_ok=True)
    listen6 = f"listen [::1]:{port} ssl http2;" if has_ipv6_loopback() else ""
    conf = os.path.join(work, "nginx.conf")
    with open(conf, "w") as out:
        out.write(NGINX_CONF.format(work=work, log=log, ca=ca, port=port, listen6=listen6, account=ACCOUNT,
                                    domain=DOMAIN, account_dir=account_dir, files_locations=files_locations,
                                    **limit_directives(limit)))
    if os.path.exists(log):
        os.remove(log)
    if port_open(port):
        raise SystemExit(f"bench: port {port} is already in use; choose another with --port")
    errors_path = os.path.join(work, "nginx-stderr.log")
    with open(errors_path, "ab") as errors:
        server = subprocess.Popen(["nginx", "-c", conf, "-p", work], stdout=subprocess.DEVNULL, stderr=errors)
    try:
        wait_for_port(port, server, "nginx", errors_path)
        yield
    finally:
        # A graceful stop writes out the log; the master waits for its worker.
        stop_process(server, signal.SIGQUIT)


@contextmanager
def relay(work, listen, to, rtt_ms):
    """The round trip: latency_proxy.py between the exporter's port and nginx's."""
    if port_open(listen):
        raise SystemExit(f"bench: port {listen} is already in use; choose another with --port")
    errors_path = os.path.join(work, "relay-stderr.log")
    with open(errors_path, "ab") as errors:
        process = subprocess.Popen([sys.executable, os.path.join(HERE, "latency_proxy.py"), "--listen", str(listen),
                                    "--to", str(to), "--rtt-ms", str(rtt_ms), "--max-seconds", "3600"],
                                   stdout=subprocess.DEVNULL, stderr=errors)
    try:
        wait_for_port(listen, process, "the latency relay", errors_path)
        yield
    finally:
        stop_process(process, signal.SIGTERM)


@contextmanager
def service(args, paths, account_dir, log, rtt_ms=0, limit=None, files_locations=BLOB_LOCATIONS):
    """nginx on the exporter's port, or behind the relay (nginx one port higher) with a round trip."""
    if rtt_ms > 0:
        with nginx(paths["work"], account_dir, paths["ca"], args.port + 1, log, limit, files_locations), \
                relay(paths["work"], args.port, args.port + 1, rtt_ms):
            yield
    else:
        with nginx(paths["work"], account_dir, paths["ca"], args.port, log, limit, files_locations):
            yield


LogEntry = collections.namedtuple("LogEntry", "connection host uri status size protocol end seconds")


def read_log(log):
    entries = []
    with open(log) as source:
        for line in source:
            connection, host, uri, status, size, protocol, end, seconds = line.rstrip("\n").split("\t")
            entries.append(LogEntry(connection, host.split(":")[0], uri, status, int(size), protocol, float(end),
                                    float(seconds)))
    return entries


def connections_per_host(entries):
    hosts = {}
    for entry in entries:
        hosts.setdefault(entry.host, set()).add(entry.connection)
    return {host: len(connections) for host, connections in sorted(hosts.items())}


def in_flight(entries, rtt_ms):
    """Requests in flight at the client, as nginx's log shows them: each from half a round trip
    before it reached nginx to half a round trip after nginx sent its answer. Mean and peak."""
    if not entries:
        return 0.0, 0
    half = rtt_ms / 2000
    spans = [(e.end - e.seconds - half, e.end + half) for e in entries]
    first = min(start for start, _ in spans)
    last = max(end for _, end in spans)
    mean = sum(end - start for start, end in spans) / max(last - first, 1e-3)
    events = sorted([(start, 1) for start, _ in spans] + [(end, -1) for _, end in spans], key=lambda e: (e[0], -e[1]))
    peak = current = 0
    for _, step in events:
        current += step
        peak = max(peak, current)
    return mean, peak


# ---------------------------------------------------------------------------------------------
# Runs


def expected_requests(requests):
    return [(re.sub(r"^https://([^/:]+)(:\d+)?", "", url), re.match(r"^https://([^/:]+)", url).group(1))
            for _, url in requests]


def tree_digest(folder):
    """Every file's path and content, and every folder's path, as one digest; and the file count."""
    whole = hashlib.sha256()
    files = 0
    for root, folders, names in os.walk(folder):
        folders.sort()
        relative = os.path.relpath(root, folder)
        whole.update(f"D {relative}\n".encode("utf-8", "surrogateescape"))
        for name in sorted(names):
            with open(os.path.join(root, name), "rb") as source:
                content = hashlib.file_digest(source, "sha256").hexdigest()
            whole.update(f"F {os.path.join(relative, name)} {content}\n".encode("utf-8", "surrogateescape"))
            files += 1
    return whole.hexdigest(), files


def file_digest(path):
    with open(path, "rb") as source:
        return hashlib.file_digest(source, "sha256").hexdigest()


def label(kind, jobs):
    if kind == "floor":
        return "curl, one at a time"
    if kind == "parallel":
        return f"curl, {jobs} in flight"
    return f"{kind} -j {jobs}"


def one_run(case, args, paths, setting, rtt_ms=0, limit=None, allow_failure=False):
    """Runs a floor or the exporter once against a fresh server; returns its figures."""
    kind, jobs = case
    work = paths["work"]
    out = os.path.join(work, "out")
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)
    subprocess.run(["sync"])
    name = f"{kind}-{jobs}"
    log = os.path.join(work, f"access-{name}.log")
    stdout_path = os.path.join(work, f"stdout-{name}.txt")
    stderr_path = os.path.join(work, f"stderr-{name}.txt")
    exporter = [paths["exporter"], "-n", ACCOUNT, "-u", USER, "-p", PASSWORD, "-o", out, "-j", str(jobs)]
    command = {
        "floor": ["curl", "-K", setting["floor_config"]],
        "parallel": ["curl", "--parallel", "--parallel-max", str(jobs), "-K", setting["floor_config"]],
        "plain": exporter,
        "template": exporter + ["-t", paths["template"]],
        "markdown": exporter + ["-t", paths["markdown_template"]],
    }[kind]
    with service(args, paths, setting["account"], log, rtt_ms, limit):
        status, wall, rss = measured(command, stdout_path, stderr_path)
    entries = read_log(log)
    if status != 0 and not allow_failure:
        raise SystemExit(f"bench: {label(kind, jobs)} ended with status {status}:\n{tail_of(stderr_path)}")
    # Busy answers are asked again; every other request is compared with the walk's.
    seen = [(e.uri, e.host) for e in entries if e.status not in BUSY_STATUSES]
    expected = expected_requests(setting["requests"])
    sequential = kind == "floor" or jobs == 1
    figures = {
        "kind": kind, "jobs": jobs, "status": status, "wall": wall, "rss_kib": rss, "requests": len(entries),
        "statuses": collections.Counter(e.status for e in entries),
        "failed": sum(1 for e in entries if e.status != "200"),
        "connections": connections_per_host(entries),
        "protocols": sorted({e.protocol for e in entries}),
        "in_flight": in_flight(entries, rtt_ms) if rtt_ms > 0 else (0.0, 0),
        "same_requests": seen == expected if sequential else sorted(seen) == sorted(expected),
        "entries": entries if limit else None,
    }
    if kind in ("plain", "template", "markdown"):
        with open(stderr_path, errors="replace") as text:
            errors = text.read().splitlines()
        figures["retry_lines"] = [line for line in errors if RETRY_LINE.match(line)]
        figures["summary"] = errors[-1] if errors else ""
        figures["tree"], figures["files"] = tree_digest(out)
        figures["stdout"] = file_digest(stdout_path)
        figures["stderr_tail"] = "\n".join(errors[-5:])
    shutil.rmtree(out, ignore_errors=True)
    return figures


def show(part, round_number, figures):
    mean, peak = figures["in_flight"]
    extra = ""
    if figures.get("retry_lines"):
        extra = f"  {len(figures['retry_lines'])} retry lines"
    say(f"{part} round {round_number} {label(figures['kind'], figures['jobs']):22} {figures['wall']:7.2f} s  "
        f"{figures['rss_kib'] / 1024:6.1f} MiB  {figures['requests']} requests ({figures['failed']} not 200)  "
        f"{'in flight ' + flight(figures['in_flight']) + '  ' if mean else ''}connections {figures['connections']} {','.join(figures['protocols'])}"
        f"{'' if figures['same_requests'] else '  REQUESTS DIFFER FROM THE WALK'}{extra}")


def interleaved(part, cases, rounds, args, paths, setting, rtt_ms=0, once=()):
    """Runs every case `rounds` times, interleaved; those in `once` in the first round only."""
    runs = {case: [] for case in cases}
    for round_number in range(1, rounds + 1):
        for case in cases:
            if case in once and round_number > 1:
                continue
            figures = one_run(case, args, paths, setting, rtt_ms)
            runs[case].append(figures)
            show(part, round_number, figures)
    return runs


def big_attachment_run(args, paths, size):
    """Peak memory of a plain export of one article whose attachment has `size` bytes."""
    account = os.path.join(paths["work"], "accounts", f"big-{size}")
    make_account(account, args.port, sites=1, manuals=1, chapters=1, articles=1, body_kb=20, images=1,
                 image_kb=20, attachment_bytes=size)
    out = os.path.join(paths["work"], "out")
    shutil.rmtree(out, ignore_errors=True)
    log = os.path.join(paths["work"], "access-big.log")
    command = [paths["exporter"], "-n", ACCOUNT, "-u", USER, "-p", PASSWORD, "-o", out]
    with service(args, paths, account, log):
        status, wall, rss = measured(command, os.path.join(paths["work"], "stdout-big.txt"),
                                     os.path.join(paths["work"], "stderr-big.txt"))
    if status != 0:
        raise SystemExit(f"bench: the export with a {size}-byte attachment ended with status {status}")
    stored = [os.path.getsize(os.path.join(root, name))
              for root, _, names in os.walk(out) for name in names if name.endswith(".pdf")]
    shutil.rmtree(out, ignore_errors=True)
    shutil.rmtree(account, ignore_errors=True)
    if stored != [size]:
        raise SystemExit(f"bench: the attachment was stored as {stored} bytes, not {size}")
    return {"size": size, "wall": wall, "rss_kib": rss}


def render_run(paths):
    """Seconds to render one large page of each kind in a fresh process, as an export pays for it
    (the best of five processes: timing noise only ever adds); and the best of three renders
    within one process."""
    rows = []
    for megabytes, files in RENDER_SIZES:
        row = {"mb": megabytes, "files": files}
        for kind in ("html", "json", "plain"):
            first, warm = [], []
            for _ in range(5):
                fields = run_checked([paths["render_bench"], str(megabytes), str(files), kind]).split()
                first.append(float(fields[4]))
                warm.append(float(fields[5]))
            row[kind] = min(first)
            row[kind + "_warm"] = min(warm)
        rows.append(row)
    return rows


def round_trip_check(args, paths, setting, rtt_ms):
    """What one fresh connection and one request cost directly and through the relay: curl's
    TLS handshake done (time_appconnect) and first byte (time_starttransfer), best of five."""
    url = f"https://{ACCOUNT}.{DOMAIN}:{args.port}/api/v2/sites"
    command = ["curl", "-s", "-o", "/dev/null", "--cacert", os.path.join(paths["ca"], "ca.pem"), "-u",
               f"{USER}:{PASSWORD}", "-w", "%{http_code} %{http_version} %{time_appconnect} %{time_starttransfer}", url]
    figures = {}
    for name, delay in (("direct", 0), ("relayed", rtt_ms)):
        samples = []
        with service(args, paths, setting["account"], os.path.join(paths["work"], "access-rtt.log"), delay):
            for _ in range(5):
                code, version, tls, first = run_checked(command).split()
                if code != "200":
                    raise SystemExit(f"bench: the round trip check got status {code}")
                samples.append((float(tls) * 1000, float(first) * 1000))
        # The best of five: a busy machine only ever adds.
        figures[name] = {"tls_ms": min(s[0] for s in samples), "first_ms": min(s[1] for s in samples),
                         "http": version}
    direct, relayed = figures["direct"], figures["relayed"]
    # The request itself: from the TLS handshake's end to the first byte of the answer.
    figures["request_added_ms"] = (relayed["first_ms"] - relayed["tls_ms"]) - (direct["first_ms"] - direct["tls_ms"])
    # Connecting: the TCP handshake and TLS 1.3's one round trip.
    figures["connect_added_ms"] = relayed["tls_ms"] - direct["tls_ms"]
    # Relayed, nothing can take less than its round trips; nor, with room for a busy machine (the
    # relay is a Python program), much more than the direct time and those round trips. A relay
    # that held chunks back twice, or not at all, is caught. (Part of the direct time, such as
    # the client's own TLS work, overlaps the relay's waiting: the differences above can come
    # out a little short.)
    def within(relayed_ms, direct_ms, round_trips):
        wait = round_trips * rtt_ms
        return wait * 0.95 <= relayed_ms <= direct_ms + wait * 1.3 + 5
    figures["ok"] = (within(relayed["first_ms"] - relayed["tls_ms"], direct["first_ms"] - direct["tls_ms"], 1)
                     and within(relayed["tls_ms"], direct["tls_ms"], 2))
    return figures


# ---------------------------------------------------------------------------------------------
# Parts


def loopback_part(args, paths, account):
    jobs = args.loopback_jobs
    cases = [("floor", 1)] + [("parallel", n) for n in jobs if n > 1]
    cases += [(mode, n) for n in jobs for mode in ("plain", "template")]
    return interleaved("loopback", cases, args.repeat, args, paths, account)


def latency_part(args, paths, account):
    check = round_trip_check(args, paths, account, args.rtt_ms)
    say(f"round trip: direct TLS {check['direct']['tls_ms']:.1f} ms, first byte {check['direct']['first_ms']:.1f} ms; "
        f"relayed TLS {check['relayed']['tls_ms']:.1f} ms, first byte {check['relayed']['first_ms']:.1f} ms; "
        f"added per request {check['request_added_ms']:.1f} ms, per connection {check['connect_added_ms']:.1f} ms")
    jobs = args.latency_jobs
    cases = [("floor", 1)] + [("parallel", n) for n in jobs if n > 1]
    cases += [(mode, n) for n in jobs for mode in ("plain", "template")]
    # One request at a time, each run is its round trips: once is enough, and saves minutes.
    once = [case for case in cases if case[0] == "floor" or case[1] == 1]
    runs = interleaved("latency", cases, args.latency_repeat, args, paths, account, args.rtt_ms, once)
    return {"check": check, "runs": runs}


def ratelimit_part(args, paths, account):
    case = ("plain", args.ratelimit_jobs)
    reference = one_run(case, args, paths, account, args.ratelimit_rtt_ms)
    show("ratelimit", "unlimited", reference)
    results = {"reference": reference, "limited": []}
    for status, retry_after, announce in ((429, 1, False), (503, None, False), (429, 1, True)):
        limit = {"per_minute": args.rate_per_minute, "burst": args.burst, "status": status, "retry_after": retry_after,
                 "announce": announce}
        figures = one_run(case, args, paths, account, args.ratelimit_rtt_ms, limit, allow_failure=True)
        figures["limit"] = limit
        figures["timeline"] = api_timeline(figures["entries"], str(status))
        results["limited"].append(figures)
        show("ratelimit", f"{status}" + (", announced" if announce else ""), figures)
        if figures["status"] != 0:
            say(figures["stderr_tail"])
    return results


def api_timeline(entries, busy):
    """How the API requests went over a limited run: answers per second (200 and busy), and the
    pauses of more than half a second between two API requests reaching nginx."""
    api = sorted((e for e in entries if e.host.startswith(ACCOUNT + ".")), key=lambda e: e.end - e.seconds)
    if not api:
        return {}
    start = api[0].end - api[0].seconds
    seconds = collections.defaultdict(lambda: [0, 0])
    for e in api:
        second = int(e.end - start)
        seconds[second][0 if e.status == "200" else 1] += 1
    arrivals = [e.end - e.seconds for e in api]
    pauses = [b - a for a, b in zip(arrivals, arrivals[1:]) if b - a > 0.5]
    profile = [seconds[s] for s in range(int(api[-1].end - start) + 1)]
    return {"per_second": profile, "pauses": len(pauses), "paused": sum(pauses), "longest": max(pauses, default=0),
            "busy": sum(1 for e in api if e.status == busy)}


# ---------------------------------------------------------------------------------------------
# Report


def machine_lines(work):
    cpu = "unknown"
    try:
        with open("/proc/cpuinfo") as info:
            for line in info:
                if line.startswith("model name"):
                    cpu = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    memory = os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES") / (1 << 30)
    filesystem = subprocess.run(["stat", "-f", "-c", "%T", work], stdout=subprocess.PIPE, text=True).stdout.strip()
    nginx_version = subprocess.run(["nginx", "-v"], stderr=subprocess.PIPE, text=True).stderr.strip()
    curl_version = subprocess.run(["curl", "--version"], stdout=subprocess.PIPE, text=True).stdout.splitlines()[0]
    load = " ".join(f"{value:.2f}" for value in os.getloadavg())
    return [
        f"- Date: {datetime.datetime.now(datetime.timezone.utc).strftime('%Y-%m-%d %H:%M UTC')}",
        f"- Machine: {platform.system()} {platform.release()} {platform.machine()}, {cpu}, "
        f"{os.cpu_count()} cores, {memory:.0f} GiB memory; load average at the end {load} (1, 5, 15 min)",
        f"- Output and account folder: {work} ({filesystem})",
        f"- Server: {nginx_version.replace('nginx version: ', '')}, one worker, HTTPS with HTTP/2 on 127.0.0.1",
        f"- Floor client: {curl_version}",
    ]


def median(values):
    return statistics.median(values)


def verdict(ok):
    return "met" if ok else "**missed**"


def account_line(args, account):
    return (f"{account['articles']} articles in {args.sites} sites, {args.manuals} manuals per site, "
            f"{args.chapters} chapters per manual; each article a {args.body_kb} KB body, {args.images} images of "
            f"{args.image_kb} KB and one attachment of {args.attachment_kb} KB: {len(account['requests'])} requests, "
            f"{account['api']} of them to the API")


def summarise(runs):
    """Per case: median wall, highest peak, connections, and whether all runs were as expected;
    per mode: whether every exporter run left the same output and standard output."""
    summary = {}
    outputs = {}
    for case, rows in runs.items():
        connections = {}
        for r in rows:
            for host, count in r["connections"].items():
                connections[host] = max(connections.get(host, 0), count)
        summary[case] = {
            "wall": median([r["wall"] for r in rows]), "walls": [r["wall"] for r in rows],
            "rss": max(r["rss_kib"] for r in rows) / 1024, "connections": connections,
            "protocols": sorted({p for r in rows for p in r["protocols"]}),
            "same": all(r["same_requests"] for r in rows), "requests": rows[0]["requests"],
            "failed": sum(r["failed"] for r in rows),
            "in_flight": (median([r["in_flight"][0] for r in rows]), max(r["in_flight"][1] for r in rows)),
        }
        if case[0] in ("plain", "template", "markdown"):
            outputs.setdefault(case[0], set()).update((r["tree"], r["stdout"]) for r in rows)
    identical = {mode: len(found) == 1 for mode, found in outputs.items()}
    return summary, identical


def flight(figures):
    # Without a round trip nginx's log (in milliseconds) cannot tell how many were in flight.
    return f"{figures[0]:.1f} / {figures[1]}" if figures[0] > 0 else ""


def runs_table(add, summary, identical, reference):
    """One row per run kind; `reference(case)` gives the floor that the ratio column compares with."""
    add("| | wall s | requests/s | / floor | peak RSS MiB | TLS connections per host | HTTP | in flight mean / peak "
        "| requests as the walk's | output as every other run |")
    add("|---|---:|---:|---:|---:|---|---|---|---|---|")
    for case, s in summary.items():
        ref = reference(case)
        ratio = f"{s['wall'] / summary[ref]['wall']:.3f} ({label(*ref)})" if ref and ref in summary else ""
        add(f"| {label(*case)} | {s['wall']:.2f} | {s['requests'] / s['wall']:,.0f} | {ratio} | {s['rss']:.1f} | "
            f"{', '.join(f'{h}: {c}' for h, c in s['connections'].items())} | {', '.join(s['protocols'])} | "
            f"{flight(s['in_flight'])} | {'yes' if s['same'] else 'NO'} | "
            f"{'' if case[0] not in identical else 'yes' if identical[case[0]] else 'NO'} |")
    add("")
    add("All walls (s): " + "; ".join(f"{label(*case)} " + ", ".join(f"{w:.2f}" for w in s["walls"])
                                     for case, s in summary.items()))
    add("")


def connection_target(targets, part, summary):
    # curl with N in flight counts too: the floor is only fair when it multiplexes as well.
    exporter = {case: s for case, s in summary.items() if case[0] in ("plain", "template", "parallel")}
    single = all(count == 1 for s in exporter.values() for count in s["connections"].values())
    http2 = all(s["protocols"] == ["HTTP/2.0"] for s in exporter.values())
    worst = max((count for s in exporter.values() for count in s["connections"].values()), default=0)
    targets.append((f"{part}: one TLS connection per host over HTTP/2, every exporter run and curl with N in flight",
                    f"at most {worst} per host; protocols {', '.join(sorted({p for s in exporter.values() for p in s['protocols']}))}",
                    single and http2))


def report_loopback(add, targets, args, account, runs):
    add("### Plain loopback")
    add("")
    add(f"- Account: {account_line(args, account)}")
    add(f"- Each run {args.repeat} times, interleaved; times are medians, memory the highest peak")
    add("")
    summary, identical = summarise(runs)
    runs_table(add, summary, identical, lambda case: ("floor", 1) if case[0] != "floor" else None)
    floor = summary[("floor", 1)]["wall"]
    for mode in ("plain", "template"):
        case = (mode, DEFAULT_JOBS)
        if case in summary:
            ratio = summary[case]["wall"] / floor
            targets.append((f"loopback: {mode} -j {DEFAULT_JOBS} at most {TARGET_LOOPBACK[mode]} x the sequential floor",
                            f"{ratio:.3f} x", ratio <= TARGET_LOOPBACK[mode]))
    connection_target(targets, "loopback", summary)
    peaks = [s["rss"] for case, s in summary.items() if case[0] in ("plain", "template") and case[1] == DEFAULT_JOBS]
    if peaks:
        targets.append((f"loopback: peak RSS at most {TARGET_RSS_MIB} MiB at -j {DEFAULT_JOBS} (default account)",
                        f"{max(peaks):.1f} MiB", max(peaks) <= TARGET_RSS_MIB))
    targets.append(("loopback: every run's requests as the walk's, output identical for every -j",
                    "yes" if all(s["same"] for s in summary.values()) and all(identical.values()) else "NO",
                    all(s["same"] for s in summary.values()) and all(identical.values())))


def report_latency(add, targets, args, account, result):
    check, runs = result["check"], result["runs"]
    add(f"### {args.rtt_ms:g} ms round trip")
    add("")
    add(f"- Account: {account_line(args, account)}")
    add(f"- The relay (`latency_proxy.py`) holds every chunk back {args.rtt_ms / 2:g} ms each way, and a new "
        f"connection's first bytes one round trip more. Measured with curl, best of five fresh connections: TLS "
        f"done after {check['direct']['tls_ms']:.1f} ms direct, {check['relayed']['tls_ms']:.1f} ms relayed; first "
        f"byte after {check['direct']['first_ms']:.1f} / {check['relayed']['first_ms']:.1f} ms: "
        f"{check['request_added_ms']:.1f} ms added per request, {check['connect_added_ms']:.1f} ms per connection")
    add(f"- Runs at more than one in flight {args.latency_repeat} times, interleaved (medians); one at a time once")
    add("")
    summary, identical = summarise(runs)

    def reference(case):
        if case[0] in ("floor", "parallel"):
            return None
        return ("floor", 1) if case[1] == 1 else ("parallel", case[1])
    runs_table(add, summary, identical, reference)
    targets.append((f"latency: the relay adds {args.rtt_ms:g} ms per request, twice that per connection",
                    f"{check['request_added_ms']:.1f} ms, {check['connect_added_ms']:.1f} ms", check["ok"]))
    for mode in ("plain", "template"):
        default, single = (mode, DEFAULT_JOBS), (mode, 1)
        if default in summary and single in summary:
            speedup = summary[single]["wall"] / summary[default]["wall"]
            targets.append((f"latency: {mode} -j {DEFAULT_JOBS} at least {TARGET_SPEEDUP} x faster than -j 1",
                            f"{speedup:.2f} x", speedup >= TARGET_SPEEDUP))
        for jobs, most in TARGET_VS_PARALLEL.items():
            case, floor = (mode, jobs), ("parallel", jobs)
            if case in summary and floor in summary:
                ratio = summary[case]["wall"] / summary[floor]["wall"]
                targets.append((f"latency: {mode} -j {jobs} at most {most} x curl with {jobs} in flight",
                                f"{ratio:.3f} x", ratio <= most))
    connection_target(targets, "latency", summary)
    targets.append(("latency: every run's requests as the walk's, output identical for every -j",
                    "yes" if all(s["same"] for s in summary.values()) and all(identical.values()) else "NO",
                    all(s["same"] for s in summary.values()) and all(identical.values())))


def report_ratelimit(add, targets, args, account, result):
    reference = result["reference"]
    add(f"### API limited to {args.rate_per_minute} requests a minute")
    add("")
    add(f"- Account: {account_line(args, account)}")
    add(f"- nginx: `limit_req` on the API location, {args.rate_per_minute} r/m, burst {args.burst} nodelay; "
        f"plain export, -j {args.ratelimit_jobs}"
        + (f", {args.ratelimit_rtt_ms:g} ms round trip" if args.ratelimit_rtt_ms else ", no added round trip"))
    allowed = account["api"] / (args.rate_per_minute / 60)
    add(f"- {account['api']} API requests at {args.rate_per_minute / 60:g} a second: {allowed:.1f} s; target at most "
        f"{TARGET_RATELIMIT} x that, {allowed * TARGET_RATELIMIT:.1f} s. Unlimited, the same export took "
        f"{reference['wall']:.2f} s")
    add("")
    add("| limited answers | exit status | wall s | / (API requests / rate) | busy answers in nginx's log | retry lines "
        "| retries in the summary | API pauses > 0.5 s: count, total, longest | TLS connections per host | output and standard output as unlimited |")
    add("|---|---:|---:|---:|---:|---:|---:|---:|---|---|")
    for figures in result["limited"]:
        limit = figures["limit"]
        kind = f"{limit['status']}" + (f", Retry-After: {limit['retry_after']}" if limit["retry_after"] is not None
                                       else ", no Retry-After")
        if limit.get("announce"):
            kind += f", RateLimit-Policy: {announced_policy(limit)}"
        busy = figures["statuses"].get(str(limit["status"]), 0)
        retries = re.search(r"([\d,]+) retr(y|ies)", figures["summary"])
        same = figures["tree"] == reference["tree"] and figures["stdout"] == reference["stdout"]
        ratio = figures["wall"] / allowed
        timeline = figures["timeline"]
        add(f"| {kind} | {figures['status']} | {figures['wall']:.2f} | {ratio:.3f} | {busy} | "
            f"{len(figures['retry_lines'])} | {retries.group(1) if retries else '?'} | "
            f"{timeline.get('pauses', 0)}, {timeline.get('paused', 0):.1f} s, {timeline.get('longest', 0):.1f} s | "
            f"{', '.join(f'{h}: {c}' for h, c in figures['connections'].items())} | {'yes' if same else 'NO'} |")
        ok = figures["status"] == 0 and same and figures["same_requests"] and ratio <= TARGET_RATELIMIT
        targets.append((f"ratelimit: {kind}: status 0, output as unlimited, at most {TARGET_RATELIMIT} x "
                        f"(API requests / rate)",
                        f"status {figures['status']}, output {'identical' if same else 'DIFFERENT'}, {ratio:.3f} x",
                        ok))
        targets.append((f"ratelimit: {kind}: a retry line for every busy answer",
                        f"{busy} busy, {len(figures['retry_lines'])} lines", busy == len(figures["retry_lines"])))
        if limit.get("announce"):
            targets.append((f"ratelimit: {kind}: no busy answer", f"{busy} busy", busy == 0))
        else:
            most = TARGET_RATELIMIT_BUSY * account["api"]
            targets.append((f"ratelimit: {kind}: busy answers at most {TARGET_RATELIMIT_BUSY:.0%} of the API requests",
                            f"{busy} busy of {account['api']} ({busy / account['api']:.1%})", busy <= most))
    runs = [reference] + result["limited"]
    single = all(count == 1 for r in runs for count in r["connections"].values())
    http2 = all(r["protocols"] == ["HTTP/2.0"] for r in runs)
    targets.append(("ratelimit: one TLS connection per host over HTTP/2, every exporter run",
                    "; ".join(", ".join(str(c) for c in r["connections"].values()) for r in runs)
                    + f"; protocols {', '.join(sorted({p for r in runs for p in r['protocols']}))}", single and http2))
    add("")
    for figures in result["limited"]:
        profile = figures["timeline"].get("per_second", [])
        add(f"API answers per second with {figures['limit']['status']}"
            + (", announced" if figures["limit"].get("announce") else "") + " (200 / busy): "
            + " ".join(f"{ok}/{busy}" for ok, busy in profile))
        add("")


def report_big(add, targets, big):
    growth = (big[1]["rss_kib"] - big[0]["rss_kib"]) / 1024
    targets.append((f"big: peak RSS grows at most {TARGET_BIG_GROWTH_MIB} MiB from a 1 MiB to a 1 GiB attachment",
                    f"{big[0]['rss_kib'] / 1024:.1f} -> {big[1]['rss_kib'] / 1024:.1f} MiB ({growth:+.2f} MiB; "
                    f"the 1 GiB export took {big[1]['wall']:.1f} s)", growth <= TARGET_BIG_GROWTH_MIB))


def report_render(add, targets, render):
    small = next(row for row in render if (row["mb"], row["files"]) == (20, 500))
    large = next(row for row in render if (row["mb"], row["files"]) == (40, 1000))
    worst = max(small["html"], small["json"])
    targets.append((f"render: page with a {small['mb']} MB body and {small['files']} files in under {TARGET_RENDER_S:.0f} s",
                    f"HTML {small['html']:.3f} s, JSON {small['json']:.3f} s", worst < TARGET_RENDER_S))
    growth_html = large["html"] / small["html"]
    growth_json = large["json"] / small["json"]
    targets.append((f"render: linear growth at {large['mb']} MB / {large['files']} files "
                    f"(at most {TARGET_RENDER_GROWTH} x)",
                    f"HTML {large['html']:.3f} s ({growth_html:.2f} x), JSON {large['json']:.3f} s "
                    f"({growth_json:.2f} x)", max(growth_html, growth_json) <= TARGET_RENDER_GROWTH))
    add("### Page rendering")
    add("")
    add("Seconds: the first render in a fresh process (best of five processes), then in brackets the best of "
        "three renders in one process, whose memory the allocator may reuse below 32 MiB:")
    add("")
    add("| body MB | files | HTML template | JSON template | plain page | HTML ns per body byte |")
    add("|---:|---:|---:|---:|---:|---:|")
    for row in render:
        add(f"| {row['mb']} | {row['files']} | {row['html']:.3f} ({row['html_warm']:.3f}) | "
            f"{row['json']:.3f} ({row['json_warm']:.3f}) | {row['plain']:.3f} ({row['plain_warm']:.3f}) | "
            f"{row['html'] / (row['mb'] * 1e6) * 1e9:.2f} |")
    add("")


def report(args, paths, parts, accounts, results):
    lines = []
    add = lines.append
    targets = []
    add("## Latest run")
    add("")
    add(f"Command: `{' '.join(['bench/run'] + args.original)}`")
    add("")
    lines.extend(machine_lines(paths["work"]))
    add("")
    if "loopback" in parts:
        report_loopback(add, targets, args, accounts["main"], results["loopback"])
    if "latency" in parts:
        report_latency(add, targets, args, accounts["small"], results["latency"])
    if "ratelimit" in parts:
        report_ratelimit(add, targets, args, accounts["small"], results["ratelimit"])
    if "big" in parts:
        report_big(add, targets, results["big"])
    if "render" in parts:
        report_render(add, targets, results["render"])
        markdown_part.report(add, targets, results["markdown"], results["markdown_export"], summarise, DEFAULT_JOBS)
    if "again" in parts:
        again_part.report(sys.modules[__name__], add, targets, args, results["again"])
    add("### Targets")
    add("")
    add("| target | measured | |")
    add("|---|---|---|")
    for name, value, ok in targets:
        add(f"| {name} | {value} | {verdict(ok)} |")
    add("")
    return lines, all(ok for _, _, ok in targets)


def write_results(path, lines):
    block = BEGIN + "\n" + "\n".join(lines) + "\n" + END
    text = ""
    if os.path.exists(path):
        with open(path) as source:
            text = source.read()
    if BEGIN in text and END in text:
        text = text[: text.index(BEGIN)] + block + text[text.index(END) + len(END):]
    else:
        text = "# Benchmark results\n\n" + block + "\n" + text
    with open(path, "w") as out:
        out.write(text)


# ---------------------------------------------------------------------------------------------


def default_work():
    # Memory-backed when there is room: the disk's write-back otherwise adds seconds of noise to
    # every run, for the exporter and for the floor alike.
    if os.path.isdir("/dev/shm"):
        stat = os.statvfs("/dev/shm")
        if stat.f_bavail * stat.f_frsize > 8 << 30:
            return "/dev/shm/folvane-bench"
    return os.path.join(tempfile.gettempdir(), "folvane-bench")


def job_list(text):
    try:
        values = [int(part) for part in text.split(",") if part.strip()]
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a comma-separated list of numbers: {text}")
    if not values or any(not 1 <= value <= 64 for value in values):
        raise argparse.ArgumentTypeError(f"each value must be from 1 to 64: {text}")
    return sorted(set(values))


def part_list(text):
    values = [part.strip() for part in text.split(",") if part.strip()]
    unknown = [value for value in values if value not in PARTS]
    if unknown or not values:
        raise argparse.ArgumentTypeError(f"parts are {', '.join(PARTS)}; not {', '.join(unknown) or 'nothing'}")
    return values


def main():
    parser = argparse.ArgumentParser(description="Exporter benchmark; see bench/README.md")
    parser.add_argument("--only", type=part_list, help=f"comma-separated parts to run: {', '.join(PARTS)} "
                                                         "(default: all)")
    parser.add_argument("--articles", type=int, default=4000, help="articles of the loopback account")
    parser.add_argument("--small-articles", type=int, default=200,
                        help="articles of the latency and rate-limit account")
    parser.add_argument("--sites", type=int, default=2)
    parser.add_argument("--manuals", type=int, default=10, help="per site")
    parser.add_argument("--chapters", type=int, default=10, help="per manual")
    parser.add_argument("--body-kb", type=int, default=20)
    parser.add_argument("--images", type=int, default=3)
    parser.add_argument("--image-kb", type=int, default=20)
    parser.add_argument("--attachment-kb", type=int, default=200)
    parser.add_argument("--repeat", type=int, default=5, help="loopback: runs of each kind; times are medians")
    parser.add_argument("--loopback-jobs", type=job_list, default=[1, DEFAULT_JOBS],
                        help="loopback: the exporter's -j values, comma-separated (default 1,8)")
    parser.add_argument("--rtt-ms", type=float, default=50, help="latency: the round trip added by the relay")
    parser.add_argument("--latency-repeat", type=int, default=3,
                        help="latency: runs of each kind with more than one request in flight")
    parser.add_argument("--latency-jobs", type=job_list, default=[1, DEFAULT_JOBS, 32],
                        help="latency: the exporter's -j values, comma-separated (default 1,8,32)")
    parser.add_argument("--rate-per-minute", type=int, default=300, help="ratelimit: API requests allowed a minute")
    parser.add_argument("--burst", type=int, default=5, help="ratelimit: requests allowed beyond the rate at once")
    parser.add_argument("--ratelimit-jobs", type=int, default=DEFAULT_JOBS, help="ratelimit: the exporter's -j")
    parser.add_argument("--ratelimit-rtt-ms", type=float, default=0, help="ratelimit: a round trip to add (default none)")
    parser.add_argument("--again-articles", type=int, default=2000,
                        help="again: articles of the account with about 1 GiB of downloads")
    parser.add_argument("--again-many-downloads", type=int, default=20000,
                        help="again: downloads of the one site of the memory check")
    parser.add_argument("--again-repeat", type=int, default=3,
                        help="again: unchanged second runs (and curl runs with their conditions); times are medians")
    parser.add_argument("--port", type=int, default=47543,
                        help="the test build's port; with a round trip nginx listens on the next one")
    parser.add_argument("--work", default=default_work(), help="scratch folder (deleted at the end)")
    parser.add_argument("--build", default=os.path.join(REPO, "build", "bench"))
    parser.add_argument("--jobs", type=int, default=2, help="parallel jobs of the build")
    parser.add_argument("--no-build", action="store_true", help="use the binaries already in --build")
    parser.add_argument("--skip-big", action="store_true", help="leave out the 1 MiB / 1 GiB attachment part")
    parser.add_argument("--skip-render", action="store_true", help="leave out the large page rendering part")
    parser.add_argument("--results", help='file for the results block (default bench/results.md after a run of '
                                          'every part, none after a partial run); "-" writes no file')
    parser.add_argument("--keep", action="store_true", help="keep the scratch folder")
    args = parser.parse_args()
    args.original = sys.argv[1:]
    parts = [part for part in (args.only or PARTS)
             if not (part == "big" and args.skip_big) and not (part == "render" and args.skip_render)]
    if args.results is None:
        args.results = os.path.join(HERE, "results.md") if len(parts) == len(PARTS) else "-"
    if args.rtt_ms <= 0 and "latency" in parts:
        parser.error("--rtt-ms must be more than 0")

    work = os.path.abspath(args.work)
    build_dir = os.path.abspath(args.build)
    os.makedirs(work, exist_ok=True)
    if not args.no_build:
        build(build_dir, args.port, args.jobs)
    ca = os.path.join(build_dir, "test-ca")
    paths = {
        "work": work, "ca": ca, "exporter": os.path.join(build_dir, "folvane-export-test"),
        "render_bench": os.path.join(build_dir, "bench", "render_bench"),
        "markdown_bench": os.path.join(build_dir, "bench", "markdown_bench"),
        "template": os.path.join(work, "template"),
        "markdown_template": os.path.join(work, "markdown-template"),
    }
    try:
        make_template(paths["template"])
        make_template(paths["markdown_template"], markdown_part.TEMPLATE_FILES)
        accounts, results = {}, {}
        if "loopback" in parts:
            say(f"Generating the account of {args.articles} articles ...")
            accounts["main"] = prepare_account("main", args, paths, args.articles)
            results["loopback"] = loopback_part(args, paths, accounts["main"])
        if "latency" in parts or "ratelimit" in parts:
            say(f"Generating the account of {args.small_articles} articles ...")
            accounts["small"] = prepare_account("small", args, paths, args.small_articles)
        if "latency" in parts:
            results["latency"] = latency_part(args, paths, accounts["small"])
        if "ratelimit" in parts:
            results["ratelimit"] = ratelimit_part(args, paths, accounts["small"])
        if "big" in parts:
            results["big"] = []
            for size in (MIB, 1024 * MIB):
                results["big"].append(big_attachment_run(args, paths, size))
                say(f"one attachment of {size // MIB} MiB: {results['big'][-1]['wall']:.2f} s, "
                    f"peak {results['big'][-1]['rss_kib'] / 1024:.1f} MiB")
        if "render" in parts:
            results["render"] = render_run(paths)
            for row in results["render"]:
                say(f"render {row['mb']} MB / {row['files']} files: HTML {row['html']:.3f} s, "
                    f"JSON {row['json']:.3f} s, plain {row['plain']:.3f} s (first render in a fresh process)")
            results["markdown"] = markdown_part.conversion_run(paths)
            for row in results["markdown"]:
                say(f"markdown {row['kind']}: {row['mb_per_s']:.1f} MB/s by CPU time "
                    f"(gumbo's parse alone {row['gumbo_cpu']:.3f} s CPU for {row['mb']:.0f} MB)")
            if "main" not in accounts:
                say(f"Generating the account of {args.articles} articles ...")
                accounts["main"] = prepare_account("main", args, paths, args.articles)
            results["markdown_export"] = markdown_part.export_run(args, paths, accounts["main"], interleaved,
                                                                  DEFAULT_JOBS)

        if "again" in parts:
            results["again"] = again_part.run(sys.modules[__name__], args, paths)

        lines, all_met = report(args, paths, parts, accounts, results)
        say()
        for line in lines:
            say(line)
        if args.results != "-":
            write_results(args.results, lines)
            say(f"Written to {args.results}")
        return 0 if all_met else 3
    finally:
        if not args.keep:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
