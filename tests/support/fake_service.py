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

Account file: {"account", "user", "password", "sites": [...nested manuals, chapters, articles...],
"raw": {endpoint: {"status", "body" | "body_base64", "content_type"}},
"files": {"/path?query": {"status", "body" | "body_base64", "headers", "redirect", "gzip"}}}.
The API host is <account>.<domain>:<port>; every other host serves "files".
"""

import argparse
import base64
import fcntl
import gzip
import http.server
import json
import os
import shutil
import signal
import ssl
import subprocess
import sys
import tempfile
import threading
import urllib.parse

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


def body_bytes(entry):
    if "body_base64" in entry:
        return base64.b64decode(entry["body_base64"])
    return entry.get("body", "").encode("utf-8")


class Service:
    def __init__(self, account, domain, port, log_path, connections_path):
        self.account = account
        self.api_host = f"{account['account']}.{domain}:{port}".lower()
        expected = f"{account.get('user', '')}:{account.get('password', '')}"
        self.authorization = "Basic " + base64.b64encode(expected.encode("utf-8")).decode("ascii")
        self.raw = account.get("raw", {})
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
        self.log_path = log_path
        self.connections_path = connections_path
        self.lock = threading.Lock()
        self.connections = 0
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
            return self.connections

    def log(self, record):
        if not self.log_path:
            return
        with self.lock:
            with open(self.log_path, "a", encoding="utf-8") as out:
                out.write(json.dumps(record) + "\n")
                out.flush()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "FolvaneFake/1.0"
    sys_version = ""
    timeout = 120

    def __init__(self, *args, connection_number=0, **kwargs):
        self.connection_number = connection_number
        super().__init__(*args, **kwargs)

    def log_message(self, format, *args):
        pass

    def answer(self, status, body, content_type="application/json; charset=utf-8",
               headers=None, compress=False):
        if compress:
            body = gzip.compress(body)
        self.send_response(status)
        names = set()
        for name, value in (headers or {}).items():
            self.send_header(name, value)
            names.add(name.lower())
        if "content-type" not in names and content_type:
            self.send_header("Content-Type", content_type)
        if compress:
            self.send_header("Content-Encoding", "gzip")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
        self.wfile.flush()

    def do_GET(self):
        service = self.server.service
        host = self.headers.get("Host", "")
        service.log({"host": host, "path": self.path,
                     "authorization": self.headers.get("Authorization"),
                     "connection": self.connection_number})
        if host.lower() == service.api_host and self.path.startswith("/api/v2/"):
            self.serve_api(service)
        else:
            self.serve_file(service)

    def serve_api(self, service):
        if self.headers.get("Authorization") != service.authorization:
            self.answer(401, b'{"error": "Unauthorized"}',
                        headers={"WWW-Authenticate": 'Basic realm="folvane"'})
            return
        path = urllib.parse.urlsplit(self.path).path
        endpoint = path[len("/api/v2/"):]
        for key in (endpoint, urllib.parse.unquote(endpoint)):
            if key in service.raw:
                entry = service.raw[key]
                self.answer(entry.get("status", 200), body_bytes(entry),
                            entry.get("content_type", "application/json; charset=utf-8"))
                return
        found = service.api.get(path) or service.api.get(urllib.parse.unquote(path))
        if found is None:
            self.answer(404, b'{"error": "Not found"}')
            return
        self.answer(200, json.dumps(found[1]).encode("utf-8"))

    def serve_file(self, service):
        path = urllib.parse.urlsplit(self.path).path
        entry = service.files.get(self.path)
        if entry is None:
            entry = service.files.get(path)
        if entry is None:
            self.answer(404, b"Not found", "text/plain")
            return
        headers = dict(entry.get("headers", {}))
        if "redirect" in entry:
            headers["Location"] = entry["redirect"]
            self.answer(entry.get("status", 302), body_bytes(entry), "text/plain", headers)
            return
        self.answer(entry.get("status", 200), body_bytes(entry), "application/octet-stream",
                    headers, entry.get("gzip", False))


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    block_on_close = False
    allow_reuse_address = True

    def __init__(self, address, service, context):
        self.service = service
        self.context = context
        super().__init__(address, Handler)

    def finish_request(self, request, client_address):
        # The handshake runs here, in the connection's own thread, so a slow or failing
        # client never holds up the accepting loop.
        request.settimeout(30)
        try:
            tls = self.context.wrap_socket(request, server_side=True)
        except (ssl.SSLError, OSError):
            return
        tls.settimeout(None)
        number = self.service.new_connection()
        Handler(tls, client_address, self, connection_number=number)

    def handle_error(self, request, client_address):
        kind = sys.exc_info()[0]
        if kind is not None and issubclass(kind, (ConnectionError, ssl.SSLError, TimeoutError)):
            return
        super().handle_error(request, client_address)


def serve(arguments):
    with open(arguments.account, encoding="utf-8") as source:
        account = json.load(source)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(os.path.join(arguments.cert_dir, "server.pem"),
                            os.path.join(arguments.cert_dir, "server.key"))
    service = Service(account, arguments.domain, arguments.port, arguments.log,
                      arguments.connections)
    try:
        server = Server(("127.0.0.1", arguments.port), service, context)
    except OSError as failure:
        raise SystemExit(f"fake_service: cannot listen on 127.0.0.1:{arguments.port}: {failure}")

    stopping = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stopping.set())
    signal.signal(signal.SIGINT, lambda *_: stopping.set())
    thread = threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.1},
                              daemon=True)
    thread.start()
    print("ready", flush=True)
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
    parser.add_argument("--port", type=int, default=47443)
    parser.add_argument("--log", metavar="FILE")
    parser.add_argument("--connections", metavar="FILE")
    parser.add_argument("--domain", default="folvane.localhost")
    arguments = parser.parse_args()
    if arguments.make_ca:
        make_ca(arguments.make_ca)
        return
    if not arguments.account or not arguments.cert_dir:
        parser.error("--account and --cert-dir are required to serve")
    serve(arguments)


if __name__ == "__main__":
    main()
