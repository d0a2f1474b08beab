"""The Markdown side of the render part (bench/measure.py): the HTML to Markdown conversion alone
(markdown_bench, on three shapes of body), and a template export with {{html|markdown}} of the
loopback account against the sequential floor, interleaved like the loopback part."""

import subprocess

TARGET_MB_PER_S = 30  # the conversion of the bench account's bodies, by CPU time
TARGET_VS_FLOOR = 1.15  # the Markdown template export at the default -j, x the sequential floor
KINDS = ("prose", "sample", "markup")

# Pages for a Markdown site generator, with the bench template's @article folder and its table of
# contents: front matter through |json, the body through |markdown.
TEMPLATE_FILES = {
    "docs/@article/@article.md": "---\ntitle: {{title|json}}\nid: {{id|json}}\nlast_edited_at: "
                                 "{{last_edited_at|json}}\n---\n\n# {{title|markdown}}\n\n{{html|markdown}}\n",
    "docs/@toc.md": "# {{title|markdown}}\n{{chapter}}\n## {{title|markdown}}\n{{article}}\n"
                    "- [{{title|markdown}}](<{{link}}>){{article}}\n{{chapter}}",
    "mkdocs.yml": "site_name: Bench\ndocs_dir: docs\n",
}


def conversion_run(paths, megabytes=20):
    """Each shape converted to `megabytes` MB in all, best of five rounds in one process."""
    rows = []
    for kind in KINDS:
        fields = subprocess.run([paths["markdown_bench"], kind, str(megabytes), "5"], check=True,
                                capture_output=True, text=True).stdout.split()
        rows.append({"kind": kind, "mb": float(fields[2]), "wall": float(fields[3]), "cpu": float(fields[4]),
                     "mb_per_s": float(fields[5]), "gumbo_cpu": float(fields[6])})
    return rows


def export_run(args, paths, account, interleaved, default_jobs):
    """The sequential floor and the Markdown template export at the default -j, interleaved."""
    cases = [("floor", 1), ("markdown", default_jobs)]
    return interleaved("markdown", cases, args.repeat, args, paths, account)


def report(add, targets, rows, runs, summarise, default_jobs):
    add("### Markdown pages")
    add("")
    add("The conversion of `{{html|markdown}}` alone, by CPU time (on a shared machine the wall time says more "
        "about the other work), and gumbo's own parse of the same bodies:")
    add("")
    add("| bodies | MB | CPU s | MB/s | gumbo's parse alone, CPU s |")
    add("|---|---:|---:|---:|---:|")
    for row in rows:
        add(f"| {row['kind']} | {row['mb']:.1f} | {row['cpu']:.3f} | {row['mb_per_s']:.1f} | {row['gumbo_cpu']:.3f} |")
    add("")
    prose = next(row for row in rows if row["kind"] == "prose")
    targets.append((f"render: Markdown conversion of the bench account's bodies at least {TARGET_MB_PER_S} MB/s",
                    f"{prose['mb_per_s']:.1f} MB/s", prose["mb_per_s"] >= TARGET_MB_PER_S))
    if runs:
        summary, identical = summarise(runs)
        floor = summary[("floor", 1)]["wall"]
        case = ("markdown", default_jobs)
        ratio = summary[case]["wall"] / floor
        add(f"A template export with `{{{{html|markdown}}}}` of the loopback account at -j {default_jobs}: "
            f"{summary[case]['wall']:.2f} s (median), against the sequential floor's {floor:.2f} s; peak "
            f"{summary[case]['rss']:.1f} MiB.")
        add("")
        ok = ratio <= TARGET_VS_FLOOR and summary[case]["same"]
        targets.append((f"render: Markdown template export -j {default_jobs} at most {TARGET_VS_FLOOR} x the "
                        f"sequential floor on the loopback", f"{ratio:.3f} x", ok))
