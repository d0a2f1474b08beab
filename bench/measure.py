#!/usr/bin/env python3
"""Measures the exporter against the fastest fetch of the same requests; see bench/README.md.

Started by bench/run, which installs what is missing first. Every figure goes to standard output
and, between the markers, into bench/results.md.
"""

import argparse
import datetime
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

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
DOMAIN = "folvane.localhost"
ACCOUNT, USER, PASSWORD = "bench", "bencher", "keep-alive-please"
BEGIN, END = "<!-- bench:begin -->", "<!-- bench:end -->"
MIB = 1024 * 1024

# What the issue asks of the exporter.
TARGET_RATIO = 1.15
TARGET_RSS_MIB = 32
TARGET_BIG_GROWTH_MIB = 2
TARGET_RENDER_S = 1.0
# Doubling body and files doubles the work; some room is left for timing noise. A quadratic
# replacement would grow 4 x.
TARGET_RENDER_GROWTH = 2.3
RENDER_SIZES = ((10, 250), (20, 500), (40, 1000), (80, 2000))


def say(line=""):
    print(line, flush=True)


def run_checked(command, **kwargs):
    result = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, **kwargs)
    if result.returncode != 0:
        sys.stdout.write(result.stdout)
        raise SystemExit(f"bench: failed: {' '.join(command)}")
    return result.stdout


def measured(command, stdout_path):
    """Runs the command; returns (exit status, wall seconds, peak resident KiB) of that process.

    The peak comes from GNU time: a child forked from this Python process would inherit the
    interpreter's own peak, which Linux keeps across exec."""
    figures = stdout_path + ".time"
    with open(stdout_path, "wb") as out:
        start = time.monotonic()
        status = subprocess.run(["/usr/bin/time", "-o", figures, "-f", "%M"] + command, stdout=out,
                                stderr=subprocess.STDOUT).returncode
        wall = time.monotonic() - start
    with open(figures) as source:
        # A command that failed has a line about its status before the figure.
        peak = int(source.read().split()[-1])
    return status, wall, peak


# ---------------------------------------------------------------------------------------------
# Build, account, template


def build(build_dir, port, jobs):
    say(f"Building the test build and render_bench in {build_dir} ...")
    run_checked(["cmake", "-S", REPO, "-B", build_dir, "-DCMAKE_BUILD_TYPE=Release",
                 "-DFOLVANE_BUILD_TESTS=ON", "-DFOLVANE_BUILD_BENCH=ON",
                 f"-DFOLVANE_TEST_DOMAIN={DOMAIN}:{port}",
                 f"-DFOLVANE_TEST_CA_BUNDLE={os.path.join(build_dir, 'test-ca', 'ca.pem')}"])
    run_checked(["cmake", "--build", build_dir, "-j", str(jobs), "--target", "folvane-export-test", "render_bench"])
    run_checked([sys.executable, os.path.join(REPO, "tests", "support", "fake_service.py"),
                 "--make-ca", os.path.join(build_dir, "test-ca")])


def make_account(folder, port, **sizes):
    shutil.rmtree(folder, ignore_errors=True)
    command = [sys.executable, os.path.join(HERE, "make_account.py"), "--out", folder, "--port", str(port),
               "--account", ACCOUNT, "--user", USER, "--password", PASSWORD]
    for name, value in sizes.items():
        command += ["--" + name.replace("_", "-"), str(value)]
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


def make_template(folder):
    shutil.rmtree(folder, ignore_errors=True)
    for name, text in TEMPLATE_FILES.items():
        path = os.path.join(folder, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as out:
            out.write(text)


def write_floor_config(path, requests, out_dir, ca):
    """One curl process for every request, in walk order: the connections stay open throughout."""
    groups = []
    for number, (kind, url) in enumerate(requests):
        lines = [f'url = "{url}"', f'output = "{out_dir}/{number:06d}"', f'cacert = "{ca}"', "compressed", "silent"]
        if kind == "api":
            lines.append(f'user = "{USER}:{PASSWORD}"')
        groups.append("\n".join(lines))
    with open(path, "w") as out:
        out.write("\nnext\n".join(groups) + "\n")


# ---------------------------------------------------------------------------------------------
# nginx


NGINX_CONF = """worker_processes 1;
daemon off;
master_process on;
pid {work}/nginx.pid;
error_log {work}/nginx-error.log warn;
events {{ worker_connections 256; }}
http {{
  types {{ application/json json; image/png png; application/pdf pdf; }}
  default_type application/octet-stream;
  log_format bench '$connection\\t$host\\t$request_uri\\t$status\\t$body_bytes_sent';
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
  ssl_certificate {ca}/server.pem;
  ssl_certificate_key {ca}/server.key;
  server {{
    listen 127.0.0.1:{port} ssl;
    {listen6}
    server_name {account}.{domain};
    root {account_dir}/api;
    location /api/v2/ {{
      auth_basic "folvane";
      auth_basic_user_file {account_dir}/htpasswd;
      try_files $uri.json =404;
    }}
    location / {{ return 404; }}
  }}
  server {{
    listen 127.0.0.1:{port} ssl;
    {listen6}
    server_name files.{domain};
    root {account_dir}/files;
    location ~ \\.png$ {{ try_files /blob/image.png =404; }}
    location ~ \\.pdf$ {{ try_files /blob/attachment.pdf =404; }}
    location / {{ return 404; }}
  }}
}}
"""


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


@contextmanager
def nginx(work, account_dir, ca, port, log):
    """A fresh server for one measurement, so that its log and its connections are its own."""
    os.makedirs(os.path.join(work, "nginx-tmp"), exist_ok=True)
    listen6 = f"listen [::1]:{port} ssl;" if has_ipv6_loopback() else ""
    conf = os.path.join(work, "nginx.conf")
    with open(conf, "w") as out:
        out.write(NGINX_CONF.format(work=work, log=log, ca=ca, port=port, listen6=listen6, account=ACCOUNT,
                                    domain=DOMAIN, account_dir=account_dir))
    if os.path.exists(log):
        os.remove(log)
    if port_open(port):
        raise SystemExit(f"bench: port {port} is already in use; choose another with --port")
    with open(os.path.join(work, "nginx-stderr.log"), "ab") as errors:
        server = subprocess.Popen(["nginx", "-c", conf, "-p", work], stdout=subprocess.DEVNULL, stderr=errors)
    try:
        deadline = time.monotonic() + 10
        while not port_open(port):
            if server.poll() is not None or time.monotonic() > deadline:
                with open(os.path.join(work, "nginx-stderr.log")) as err:
                    sys.stdout.write(err.read())
                raise SystemExit("bench: nginx did not start")
            time.sleep(0.02)
        yield
    finally:
        # A graceful stop writes out the log; the master waits for its worker.
        server.send_signal(signal.SIGQUIT)
        try:
            server.wait(timeout=15)
        except subprocess.TimeoutExpired:
            server.kill()
            server.wait()


def read_log(log):
    entries = []
    with open(log) as source:
        for line in source:
            connection, host, uri, status, size = line.rstrip("\n").split("\t")
            entries.append((connection, host.split(":")[0], uri, status, int(size)))
    return entries


def connections_per_host(entries):
    hosts = {}
    for connection, host, *_ in entries:
        hosts.setdefault(host, set()).add(connection)
    return {host: len(connections) for host, connections in sorted(hosts.items())}


# ---------------------------------------------------------------------------------------------
# Runs


def expected_requests(requests):
    return [(re.sub(r"^https://([^/:]+)(:\d+)?", "", url), re.match(r"^https://([^/:]+)", url).group(1))
            for _, url in requests]


def one_run(mode, args, paths, requests):
    """Runs the floor or the exporter once against a fresh server; returns its figures."""
    out = os.path.join(paths["work"], "out")
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)
    subprocess.run(["sync"])
    log = os.path.join(paths["work"], f"access-{mode}.log")
    console = os.path.join(paths["work"], f"console-{mode}.txt")
    exporter = [paths["exporter"], "-n", ACCOUNT, "-u", USER, "-p", PASSWORD, "-o", out]
    command = {
        "floor": ["curl", "-K", paths["floor_config"]],
        "plain": exporter,
        "template": exporter + ["-t", paths["template"]],
    }[mode]
    with nginx(paths["work"], paths["account"], paths["ca"], args.port, log):
        status, wall, rss = measured(command, console)
    entries = read_log(log)
    if status != 0:
        with open(console, errors="replace") as text:
            tail = text.read()[-2000:]
        raise SystemExit(f"bench: {mode} ended with status {status}:\n{tail}")
    seen = [(uri, host) for _, host, uri, _, _ in entries]
    failed = sum(1 for entry in entries if entry[3] != "200")
    figures = {
        "wall": wall, "rss_kib": rss, "requests": len(entries), "failed": failed,
        "bytes": sum(entry[4] for entry in entries), "connections": connections_per_host(entries),
        "same_requests": seen == expected_requests(requests),
    }
    if mode != "floor":
        figures["files"] = sum(len(files) for _, _, files in os.walk(out))
    shutil.rmtree(out, ignore_errors=True)
    return figures


def big_attachment_run(args, paths, size):
    """Peak memory of a plain export of one article whose attachment has `size` bytes."""
    account = os.path.join(paths["work"], "accounts", f"big-{size}")
    make_account(account, args.port, sites=1, manuals=1, chapters=1, articles=1, body_kb=20, images=1,
                 image_kb=20, attachment_bytes=size)
    out = os.path.join(paths["work"], "out")
    shutil.rmtree(out, ignore_errors=True)
    log = os.path.join(paths["work"], "access-big.log")
    command = [paths["exporter"], "-n", ACCOUNT, "-u", USER, "-p", PASSWORD, "-o", out]
    with nginx(paths["work"], account, paths["ca"], args.port, log):
        status, wall, rss = measured(command, os.path.join(paths["work"], "console-big.txt"))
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
    return [
        f"- Date: {datetime.datetime.now(datetime.timezone.utc).strftime('%Y-%m-%d %H:%M UTC')}",
        f"- Machine: {platform.system()} {platform.release()} {platform.machine()}, {cpu}, "
        f"{os.cpu_count()} cores, {memory:.0f} GiB memory",
        f"- Output and account folder: {work} ({filesystem})",
        f"- Server: {nginx_version.replace('nginx version: ', '')}, one worker, HTTPS on 127.0.0.1",
        f"- Floor client: {curl_version}",
    ]


def median(values):
    return statistics.median(values)


def verdict(ok):
    return "met" if ok else "**missed**"


def report(args, paths, runs, big, render, requests):
    lines = []
    add = lines.append
    add("## Latest run")
    add("")
    add(f"Command: `{' '.join(['bench/run'] + args.original)}`")
    add("")
    lines.extend(machine_lines(paths["work"]))
    add(f"- Account: {args.articles} articles in {args.sites} sites, {args.manuals} manuals per site, "
        f"{args.chapters} chapters per manual; each article a {args.body_kb} KB body, {args.images} images of "
        f"{args.image_kb} KB and one attachment of {args.attachment_kb} KB: {len(requests)} requests")
    add(f"- Each mode ran {args.repeat} times, interleaved; times are medians, memory the highest peak")
    add("")
    add("| | wall s | requests/s | exporter / floor | peak RSS MiB | TLS connections per host | same requests as floor |")
    add("|---|---:|---:|---:|---:|---|---|")
    floor_wall = median([r["wall"] for r in runs["floor"]])
    summary = {}
    for mode in ("floor", "plain", "template"):
        rows = runs[mode]
        wall = median([r["wall"] for r in rows])
        rss = max(r["rss_kib"] for r in rows) / 1024
        connections = {}
        for r in rows:
            for host, count in r["connections"].items():
                connections[host] = max(connections.get(host, 0), count)
        same = all(r["same_requests"] for r in rows)
        ratio = wall / floor_wall
        summary[mode] = {"wall": wall, "rss": rss, "connections": connections, "ratio": ratio, "same": same}
        add(f"| {mode if mode != 'floor' else 'floor (curl)'} | {wall:.2f} | {rows[0]['requests'] / wall:,.0f} | "
            f"{'' if mode == 'floor' else f'{ratio:.3f}'} | {rss:.1f} | "
            f"{', '.join(f'{h}: {c}' for h, c in connections.items())} | {'yes' if same else 'NO'} |")
    add("")
    add("All walls: " + "; ".join(f"{mode} " + ", ".join(f"{r['wall']:.2f}" for r in runs[mode])
                                  for mode in ("floor", "plain", "template")) + " s")
    add("")

    targets = []
    for mode in ("plain", "template"):
        targets.append((f"{mode} time at most {TARGET_RATIO} x floor", f"{summary[mode]['ratio']:.3f} x",
                        summary[mode]["ratio"] <= TARGET_RATIO))
    single = all(count == 1 for mode in ("plain", "template") for count in summary[mode]["connections"].values())
    targets.append(("one TLS connection per host for the whole run",
                    "; ".join(f"{mode}: " + ", ".join(f"{c}" for c in summary[mode]["connections"].values())
                              for mode in ("plain", "template")), single))
    peak = max(summary["plain"]["rss"], summary["template"]["rss"])
    targets.append((f"peak RSS at most {TARGET_RSS_MIB} MiB (default account)", f"{peak:.1f} MiB",
                    peak <= TARGET_RSS_MIB))
    if big:
        growth = (big[1]["rss_kib"] - big[0]["rss_kib"]) / 1024
        targets.append((f"peak RSS grows at most {TARGET_BIG_GROWTH_MIB} MiB from a 1 MiB to a 1 GiB attachment",
                        f"{big[0]['rss_kib'] / 1024:.1f} -> {big[1]['rss_kib'] / 1024:.1f} MiB ({growth:+.2f} MiB; "
                        f"the 1 GiB export took {big[1]['wall']:.1f} s)", growth <= TARGET_BIG_GROWTH_MIB))
    if render:
        small = next(row for row in render if (row["mb"], row["files"]) == (20, 500))
        large = next(row for row in render if (row["mb"], row["files"]) == (40, 1000))
        worst = max(small["html"], small["json"])
        targets.append((f"page with a {small['mb']} MB body and {small['files']} files in under {TARGET_RENDER_S:.0f} s",
                        f"HTML {small['html']:.3f} s, JSON {small['json']:.3f} s", worst < TARGET_RENDER_S))
        growth_html = large["html"] / small["html"]
        growth_json = large["json"] / small["json"]
        targets.append((f"linear growth at {large['mb']} MB / {large['files']} files "
                        f"(at most {TARGET_RENDER_GROWTH} x)",
                        f"HTML {large['html']:.3f} s ({growth_html:.2f} x), JSON {large['json']:.3f} s "
                        f"({growth_json:.2f} x)", max(growth_html, growth_json) <= TARGET_RENDER_GROWTH))
    add("| target | measured | |")
    add("|---|---|---|")
    for name, value, ok in targets:
        add(f"| {name} | {value} | {verdict(ok)} |")
    add("")
    if render:
        add("Page rendering, seconds: the first render in a fresh process (best of five processes), "
            "then in brackets the best of three renders in one process, whose memory the allocator may reuse "
            "below 32 MiB:")
        add("")
        add("| body MB | files | HTML template | JSON template | plain page | HTML ns per body byte |")
        add("|---:|---:|---:|---:|---:|---:|")
        for row in render:
            add(f"| {row['mb']} | {row['files']} | {row['html']:.3f} ({row['html_warm']:.3f}) | "
                f"{row['json']:.3f} ({row['json_warm']:.3f}) | {row['plain']:.3f} ({row['plain_warm']:.3f}) | "
                f"{row['html'] / (row['mb'] * 1e6) * 1e9:.2f} |")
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


def main():
    parser = argparse.ArgumentParser(description="Exporter benchmark; see bench/README.md")
    parser.add_argument("--articles", type=int, default=4000)
    parser.add_argument("--sites", type=int, default=2)
    parser.add_argument("--manuals", type=int, default=10, help="per site")
    parser.add_argument("--chapters", type=int, default=10, help="per manual")
    parser.add_argument("--body-kb", type=int, default=20)
    parser.add_argument("--images", type=int, default=3)
    parser.add_argument("--image-kb", type=int, default=20)
    parser.add_argument("--attachment-kb", type=int, default=200)
    parser.add_argument("--repeat", type=int, default=5, help="runs of each mode; times are medians")
    parser.add_argument("--port", type=int, default=47543)
    parser.add_argument("--work", default=default_work(), help="scratch folder (deleted at the end)")
    parser.add_argument("--build", default=os.path.join(REPO, "build", "bench"))
    parser.add_argument("--jobs", type=int, default=2)
    parser.add_argument("--no-build", action="store_true", help="use the binaries already in --build")
    parser.add_argument("--skip-big", action="store_true", help="skip the 1 MiB / 1 GiB attachment check")
    parser.add_argument("--skip-render", action="store_true", help="skip the large page rendering")
    parser.add_argument("--results", default=os.path.join(HERE, "results.md"), help='"-" writes no file')
    parser.add_argument("--keep", action="store_true", help="keep the scratch folder")
    args = parser.parse_args()
    args.original = sys.argv[1:]

    work = os.path.abspath(args.work)
    build_dir = os.path.abspath(args.build)
    os.makedirs(work, exist_ok=True)
    if not args.no_build:
        build(build_dir, args.port, args.jobs)
    ca = os.path.join(build_dir, "test-ca")
    paths = {
        "work": work, "ca": ca, "exporter": os.path.join(build_dir, "folvane-export-test"),
        "render_bench": os.path.join(build_dir, "bench", "render_bench"),
        "account": os.path.join(work, "accounts", "main"), "template": os.path.join(work, "template"),
        "floor_config": os.path.join(work, "floor.cfg"),
    }
    try:
        say(f"Generating the account in {paths['account']} ...")
        requests = make_account(paths["account"], args.port, sites=args.sites, manuals=args.manuals,
                                chapters=args.chapters, articles=args.articles, body_kb=args.body_kb,
                                images=args.images, image_kb=args.image_kb,
                                attachment_bytes=args.attachment_kb * 1024)
        make_template(paths["template"])
        write_floor_config(paths["floor_config"], requests, os.path.join(work, "out"),
                           os.path.join(ca, "ca.pem"))

        runs = {"floor": [], "plain": [], "template": []}
        for round_number in range(1, args.repeat + 1):
            for mode in runs:
                figures = one_run(mode, args, paths, requests)
                runs[mode].append(figures)
                say(f"round {round_number} {mode:8} {figures['wall']:6.2f} s  {figures['rss_kib'] / 1024:6.1f} MiB  "
                    f"{figures['requests']} requests ({figures['failed']} not 200)  connections {figures['connections']}"
                    f"{'' if figures['same_requests'] else '  REQUESTS DIFFER FROM THE FLOOR'}")

        big = []
        if not args.skip_big:
            for size in (MIB, 1024 * MIB):
                big.append(big_attachment_run(args, paths, size))
                say(f"one attachment of {size // MIB} MiB: {big[-1]['wall']:.2f} s, "
                    f"peak {big[-1]['rss_kib'] / 1024:.1f} MiB")
        render = []
        if not args.skip_render:
            render = render_run(paths)
            for row in render:
                say(f"render {row['mb']} MB / {row['files']} files: HTML {row['html']:.3f} s, "
                    f"JSON {row['json']:.3f} s, plain {row['plain']:.3f} s (first render in a fresh process)")

        lines, all_met = report(args, paths, runs, big, render, requests)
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
