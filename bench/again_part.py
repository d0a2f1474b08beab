"""The "again" part of bench/measure.py: exporting again over an earlier export.

An account of 2,000 articles (--again-articles) with about 1 GiB of downloads, every address its own file behind
nginx (which answers conditional requests itself from the file's modification time and size), is
exported three times into the same folder, in plain and in template mode: a first run into an
empty folder, an unchanged second run, and a run after 1 % of the articles (their bodies) and
their downloads changed. The second run is compared with curl fetching the very same requests
with the very same conditional headers (read from the markers the first run left), 8 in flight,
on the loopback and at a round trip (the smaller account of the latency part there). Peak memory
is also measured for one site with 20,000 downloads (--again-many-downloads).

What counts as written: a file whose inode or modification time changed, or that is new.
"""

import json
import os
import re
import shutil

IMAGE_KB = 100                    # three images an article
ATTACHMENT_BYTES = 212 * 1024     # and an attachment: 512 KiB an article, 1,000 MiB in all
JOBS = 8
CHANGED_SHARE = 100               # one article in this many changes, with all its downloads

TARGET_BYTES_SHARE = 0.01   # second run's download bytes / first run's
TARGET_VS_CURL = 1.2        # second run / curl with the same conditional requests, 8 in flight
TARGET_RSS_MIB = 32

MARKER = ".folvane-export"
# Every address its own file: nginx sends ETag and Last-Modified and answers 304 by itself.
OWN_FILES = "location / { try_files $uri =404; }"


def prepare(bench, args, paths, name, **sizes):
    folder = os.path.join(paths["work"], "accounts", name)
    requests = bench.make_account(folder, args.port, separate_files=True, **sizes)
    return {"account": folder, "requests": requests, "api": sum(1 for kind, _ in requests if kind == "api"),
            "files": sum(1 for kind, _ in requests if kind == "file"), "sizes": sizes}


def snapshot(folder):
    """Every file below the folder: relative path -> (inode, modification time in ns)."""
    found = {}
    for root, _, names in os.walk(folder):
        for name in names:
            path = os.path.join(root, name)
            info = os.lstat(path)
            found[os.path.relpath(path, folder)] = (info.st_ino, info.st_mtime_ns)
    return found


def written_between(before, after):
    return sorted(path for path, stamp in after.items() if before.get(path) != stamp)


def marker_records(out):
    """The conditions the markers hold: address -> (ETag, Last-Modified)."""
    records = {}
    for root, _, names in os.walk(out):
        if MARKER not in names:
            continue
        with open(os.path.join(root, MARKER), encoding="utf-8", errors="replace") as source:
            for line in source:
                try:
                    record = json.loads(line)
                except ValueError:
                    continue
                if isinstance(record, dict) and "url" in record:
                    records[record["url"]] = (record.get("etag", ""), record.get("last_modified", ""))
    return records


def quoted(text):
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def conditional_config(bench, path, requests, records, out_dir, ca):
    """The floor's config with each download's recorded conditions as request headers."""
    groups = []
    for number, (kind, url) in enumerate(requests):
        lines = [f"url = {quoted(url)}", f'output = "{out_dir}/{number:06d}"', f'cacert = "{ca}"', "compressed",
                 "silent"]
        if kind == "api":
            lines.append(f'user = "{bench.USER}:{bench.PASSWORD}"')
        elif url in records:
            etag, modified = records[url]
            if etag:
                lines.append("header = " + quoted("If-None-Match: " + etag))
            if modified:
                lines.append("header = " + quoted("If-Modified-Since: " + modified))
        groups.append("\n".join(lines))
    with open(path, "w") as out:
        out.write("\nnext\n".join(groups) + "\n")


def served(bench, log):
    entries = bench.read_log(log)
    files = [e for e in entries if e.host.startswith("files.")]
    return {"requests": len(entries), "download_bytes": sum(e.size for e in files),
            "statuses": dict(sorted(bench.collections.Counter(e.status for e in files).items())),
            "connections": bench.connections_per_host(entries)}


def file_name(name):
    return re.sub(r"[^A-Za-z0-9.]+", "-", name)


def export(bench, args, paths, account, out, mode, name, rtt_ms=0):
    """One export into `out` as it stands, at -j 8; its figures and what it wrote."""
    work = paths["work"]
    log = os.path.join(work, f"access-again-{file_name(name)}.log")
    stdout_path = os.path.join(work, f"stdout-again-{file_name(name)}.txt")
    stderr_path = os.path.join(work, f"stderr-again-{file_name(name)}.txt")
    command = [paths["exporter"], "-n", bench.ACCOUNT, "-u", bench.USER, "-p", bench.PASSWORD, "-o", out,
               "-j", str(JOBS)]
    if mode == "template":
        command += ["-t", paths["template"]]
    os.makedirs(out, exist_ok=True)
    before = snapshot(out)
    bench.subprocess.run(["sync"])
    with bench.service(args, paths, account["account"], log, rtt_ms, files_locations=OWN_FILES):
        status, wall, rss = bench.measured(command, stdout_path, stderr_path)
    if status != 0:
        raise SystemExit(f"bench: again {name} ended with status {status}:\n{bench.tail_of(stderr_path)}")
    with open(stderr_path, errors="replace") as text:
        errors = text.read().splitlines()
    figures = {"name": name, "wall": wall, "rss_kib": rss, "summary": errors[-1] if errors else "",
               "written": written_between(before, snapshot(out))}
    figures.update(served(bench, log))
    return figures


def floor(bench, args, paths, account, out, name, rtt_ms=0):
    """curl with the markers' conditions, 8 in flight."""
    work = paths["work"]
    config = os.path.join(work, f"floor-again-{file_name(name)}.cfg")
    bodies = os.path.join(work, "floor-bodies")
    shutil.rmtree(bodies, ignore_errors=True)
    os.makedirs(bodies)
    conditional_config(bench, config, account["requests"], marker_records(out), bodies,
                       os.path.join(paths["ca"], "ca.pem"))
    log = os.path.join(work, f"access-again-{file_name(name)}.log")
    command = ["curl", "--parallel", "--parallel-max", str(JOBS), "-K", config]
    with bench.service(args, paths, account["account"], log, rtt_ms, files_locations=OWN_FILES):
        status, wall, rss = bench.measured(command, os.path.join(work, "stdout-again-floor.txt"),
                                           os.path.join(work, "stderr-again-floor.txt"))
    shutil.rmtree(bodies, ignore_errors=True)
    if status != 0:
        raise SystemExit(f"bench: curl ({name}) ended with status {status}")
    figures = {"name": name, "wall": wall, "rss_kib": rss}
    figures.update(served(bench, log))
    return figures


def change_some(account):
    """Changes one article in CHANGED_SHARE (its body and edit time) and every download of it.
    Returns the changed article IDs and the IDs of their manuals."""
    api = os.path.join(account["account"], "api", "api", "v2", "sites")
    articles = sorted((os.path.join(root, name) for root, _, names in os.walk(api)
                       for name in names if os.path.basename(root) == "articles"))
    changed, manuals = set(), set()
    for path in articles[::CHANGED_SHARE]:
        with open(path, encoding="utf-8") as source:
            document = json.load(source)
        article = document["article"]
        article["html_body"] += "<p>Changed since the last export.</p>\n"
        article["last_edited_at"] = "2025-06-01T10:00:00Z"
        with open(path, "w", encoding="utf-8") as out:
            json.dump(document, out, ensure_ascii=False)
        changed.add(str(article["id"]))
        manuals.add(str(article["manual_id"]))
        prefix = re.compile(r"^https://[^/]+/")
        for block in article["content_blocks"]:
            if "url" not in block:
                continue
            file_path = os.path.join(account["account"], "files", prefix.sub("", block["url"]).split("?", 1)[0])
            with open(file_path, "rb") as source:
                data = bytearray(source.read())
            data[:16] = b"changed download"
            os.remove(file_path)  # a hard link to the blob: the others stay as they were
            with open(file_path, "wb") as out:
                out.write(data)
    return changed, manuals


def unexpected_writes(written, changed, manuals):
    """Files written that belong neither to a changed article (its pages, its downloads) nor to a
    table of contents of one of their manuals; the marker files are listed apart."""
    article = re.compile(r"(?:^|[/_a-])(\d+)(?=[-./]|$)")
    others, markers = [], []
    for path in written:
        if os.path.basename(path) == MARKER:
            markers.append(path)
            continue
        numbers = set(article.findall(path))
        if numbers & changed:
            continue
        stem = os.path.splitext(os.path.basename(path))[0]
        if stem in manuals:
            continue
        others.append(path)
    return others, markers


def missed_writes(first_files, written, changed):
    """Files of changed articles (as the first run left them) that the run after the change did not write."""
    article = re.compile(r"(?:^|[/_a-])(\d+)(?=[-./]|$)")
    return sorted(path for path in first_files
                  if os.path.basename(path) != MARKER and set(article.findall(path)) & changed
                  and path not in written)


def show(bench, figures):
    bench.say(f"again {figures['name']:28} {figures['wall']:7.2f} s  {figures['rss_kib'] / 1024:6.1f} MiB  "
              f"{figures['requests']} requests, downloads {figures['statuses']}, "
              f"{figures['download_bytes'] / bench.MIB:.1f} MiB of download bodies"
              + (f", {len(figures['written'])} files written" if "written" in figures else ""))


def run(bench, args, paths):
    results = {"modes": {}, "latency": {}, "many": {}}
    big = prepare(bench, args, paths, "again", articles=args.again_articles, sites=args.sites, manuals=args.manuals,
                  chapters=args.chapters, body_kb=args.body_kb, images=3, image_kb=IMAGE_KB,
                  attachment_bytes=ATTACHMENT_BYTES)
    results["account"] = big
    for mode in ("plain", "template"):
        out = os.path.join(paths["work"], f"again-{mode}")
        shutil.rmtree(out, ignore_errors=True)
        first = export(bench, args, paths, big, out, mode, f"{mode} first")
        show(bench, first)
        first_files = snapshot(out)
        seconds, floors = [], []
        for round_number in range(args.again_repeat):
            floors.append(floor(bench, args, paths, big, out, f"{mode} curl {round_number + 1}"))
            show(bench, floors[-1])
            seconds.append(export(bench, args, paths, big, out, mode, f"{mode} second {round_number + 1}"))
            show(bench, seconds[-1])
        results["modes"][mode] = {"first": first, "seconds": seconds, "floors": floors, "out": out,
                                  "first_files": first_files}
    # The change applies to both outputs: the account is changed once, then each mode runs again.
    changed, manuals = change_some(big)
    for mode in ("plain", "template"):
        entry = results["modes"][mode]
        after = export(bench, args, paths, big, entry["out"], mode, f"{mode} after 1 % changed")
        show(bench, after)
        others, markers = unexpected_writes(after["written"], changed, manuals)
        entry.update(after=after, others=others, markers=markers,
                     missed=missed_writes(entry["first_files"], after["written"], changed))
        shutil.rmtree(entry["out"], ignore_errors=True)
    results["changed"] = (len(changed), len(manuals))
    shutil.rmtree(big["account"], ignore_errors=True)

    # At a round trip: the smaller account, first exported on the loopback.
    small = prepare(bench, args, paths, "again-small", articles=args.small_articles, sites=args.sites,
                    manuals=args.manuals, chapters=args.chapters, body_kb=args.body_kb, images=args.images,
                    image_kb=args.image_kb, attachment_bytes=args.attachment_kb * 1024)
    results["small"] = small
    for mode in ("plain", "template"):
        out = os.path.join(paths["work"], f"again-small-{mode}")
        shutil.rmtree(out, ignore_errors=True)
        export(bench, args, paths, small, out, mode, f"{mode} small first")
        relayed = floor(bench, args, paths, small, out, f"{mode} curl at {args.rtt_ms:g} ms", args.rtt_ms)
        show(bench, relayed)
        second = export(bench, args, paths, small, out, mode, f"{mode} second at {args.rtt_ms:g} ms", args.rtt_ms)
        show(bench, second)
        results["latency"][mode] = {"floor": relayed, "second": second}
        shutil.rmtree(out, ignore_errors=True)
    shutil.rmtree(small["account"], ignore_errors=True)

    # Memory with many records: one site, 20,000 downloads of 1 KiB.
    many = prepare(bench, args, paths, "again-many", articles=args.again_many_downloads // 4, sites=1, manuals=1, chapters=10,
                   body_kb=2, images=3, image_kb=1, attachment_bytes=1024)
    for mode in ("plain", "template"):
        out = os.path.join(paths["work"], f"again-many-{mode}")
        shutil.rmtree(out, ignore_errors=True)
        first = export(bench, args, paths, many, out, mode, f"{mode} 20,000 downloads first")
        show(bench, first)
        second = export(bench, args, paths, many, out, mode, f"{mode} 20,000 downloads second")
        show(bench, second)
        results["many"][mode] = {"first": first, "second": second}
        shutil.rmtree(out, ignore_errors=True)
    shutil.rmtree(many["account"], ignore_errors=True)
    return results


def median_of(bench, rows, key="wall"):
    return bench.median([row[key] for row in rows])


def report(bench, add, targets, args, results):
    account = results["account"]
    add("### Exporting again")
    add("")
    add(f"- Account: {args.again_articles} articles in {args.sites} sites, {args.manuals} manuals per site, {args.chapters} "
        f"chapters per manual; each article a {args.body_kb} KB body, 3 images of {IMAGE_KB} KB and an attachment "
        f"of {ATTACHMENT_BYTES // 1024} KB, each address its own file (nginx answers conditional requests): "
        f"{len(account['requests'])} requests, {account['files']} of them downloads")
    add(f"- Exports at -j {JOBS} into the same folder: a first run, an unchanged second run ({args.again_repeat} "
        f"times, interleaved with curl sending the same requests with the conditions from the markers, {JOBS} in "
        f"flight; medians), then a run after {results['changed'][0]} articles (1 %) and their downloads changed, in "
        f"{results['changed'][1]} manuals")
    add("")
    add("| mode | run | wall s | / curl | peak RSS MiB | requests | download answers | download bytes | "
        "files written | summary line |")
    add("|---|---|---:|---:|---:|---:|---|---:|---:|---|")
    for mode, entry in results["modes"].items():
        first, seconds, floors, after = entry["first"], entry["seconds"], entry["floors"], entry["after"]
        curl_wall = median_of(bench, floors)
        second_wall = median_of(bench, seconds)
        for label, row, wall, ratio in (
                ("first", first, first["wall"], ""),
                ("curl, same conditions", floors[-1], curl_wall, ""),
                ("second", seconds[-1], second_wall, f"{second_wall / curl_wall:.3f}"),
                ("after 1 % changed", after, after["wall"], "")):
            add(f"| {mode} | {label} | {wall:.2f} | {ratio} | {row['rss_kib'] / 1024:.1f} | {row['requests']} | "
                f"{', '.join(f'{s}: {n}' for s, n in row['statuses'].items())} | {row['download_bytes']:,} | "
                f"{len(row['written']) if 'written' in row else ''} | {row.get('summary', '')} |")
        share = max(s["download_bytes"] for s in seconds) / max(first["download_bytes"], 1)
        written = max(len(s["written"]) for s in seconds)
        targets.append((f"again: {mode} unchanged second run at most {TARGET_BYTES_SHARE:.0%} of the first run's "
                        f"download bytes, 0 files written",
                        f"{share:.4%}, {written} files written", share <= TARGET_BYTES_SHARE and written == 0))
        targets.append((f"again: {mode} unchanged second run at most {TARGET_VS_CURL} x curl with the same "
                        f"conditions, {JOBS} in flight, loopback", f"{second_wall / curl_wall:.3f} x",
                        second_wall / curl_wall <= TARGET_VS_CURL))
        others, missed = entry["others"], entry["missed"]
        add("")
        add(f"{mode}: after the change, {len(after['written'])} files written; outside the changed articles and "
            f"their manuals' tables of contents: {len(others)}"
            + (f" ({', '.join(others[:5])}{' ...' if len(others) > 5 else ''})" if others else "")
            + f"; files of changed articles not written: {len(missed)}"
            + (f" ({', '.join(missed[:5])})" if missed else "")
            + f"; marker files written: {len(entry['markers'])}.")
        targets.append((f"again: {mode} after 1 % changed, only the changed pages, downloads and their manuals' "
                        f"tables of contents written", f"{len(others)} others, {len(missed)} missed",
                        not others and not missed))
    add("")
    small = results["small"]
    add(f"At a {args.rtt_ms:g} ms round trip, the account of {small['sizes']['articles']} articles "
        f"({len(small['requests'])} requests), exported once on the loopback, then again through the relay:")
    add("")
    add("| mode | curl, same conditions, s | second run s | / curl | download bytes (curl / exporter) |")
    add("|---|---:|---:|---:|---|")
    for mode, entry in results["latency"].items():
        ratio = entry["second"]["wall"] / entry["floor"]["wall"]
        add(f"| {mode} | {entry['floor']['wall']:.2f} | {entry['second']['wall']:.2f} | {ratio:.3f} | "
            f"{entry['floor']['download_bytes']:,} / {entry['second']['download_bytes']:,} |")
        targets.append((f"again: {mode} unchanged second run at most {TARGET_VS_CURL} x curl with the same "
                        f"conditions at {args.rtt_ms:g} ms", f"{ratio:.3f} x", ratio <= TARGET_VS_CURL))
    add("")
    add(f"Memory with {args.again_many_downloads:,} downloads in one site ({args.again_many_downloads // 4:,} "
        f"articles, downloads of 1 KiB):")
    add("")
    add("| mode | first run MiB | second run MiB | second run download answers |")
    add("|---|---:|---:|---|")
    peaks = []
    for mode, entry in results["many"].items():
        add(f"| {mode} | {entry['first']['rss_kib'] / 1024:.1f} | {entry['second']['rss_kib'] / 1024:.1f} | "
            f"{', '.join(f'{s}: {n}' for s, n in entry['second']['statuses'].items())} |")
        peaks += [entry["first"]["rss_kib"], entry["second"]["rss_kib"]]
    peaks += [row["rss_kib"] for entry in results["modes"].values()
              for row in [entry["first"], entry["after"]] + entry["seconds"]]
    add("")
    targets.append((f"again: peak RSS at most {TARGET_RSS_MIB} MiB, also with {args.again_many_downloads:,} downloads "
                    f"in a site",
                    f"{max(peaks) / 1024:.1f} MiB", max(peaks) / 1024 <= TARGET_RSS_MIB))
