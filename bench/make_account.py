#!/usr/bin/env python3
"""Writes a synthetic Folvane account as static files for nginx, plus the list of requests that an
export of it makes, in walk order.

  make_account.py --out DIR [--sites 2] [--manuals 10] [--chapters 10] [--articles 4000]
                  [--body-kb 20] [--images 3] [--image-kb 20] [--attachment-bytes 204800]
                  [--account bench] [--user bencher] [--password ...] [--port 47543]

DIR/api/api/v2/<endpoint>.json  the API answers (nginx serves $uri.json)
DIR/files/blob/image.png        the one body behind every image address
DIR/files/blob/attachment.pdf   the one body behind every attachment address (sparse when large)
DIR/htpasswd                    the Basic credentials, salted SHA-1
DIR/requests.tsv                "api" or "file", a tab, the address; one request a line, walk order

Every article has its own addresses; nginx maps them all onto the two blobs, so the account costs
little disk however many articles it has. With --separate-files every address also has its own
file at DIR/files/<its path>, a hard link to its blob (still no disk), which the "again" part
replaces by a file of its own to change that one download.
"""

import argparse
import base64
import hashlib
import json
import os

DOMAIN = "folvane.localhost"

FILLER = (
    "Folvane keeps every manual in chapters and every chapter in articles. This paragraph stands in "
    "for the prose of a real article: steps, notes, warnings and the odd table. Caf\u00e9 cr\u00e8me, "
    "\u4e2d\u6587 and \U0001F600 make sure that the JSON writer has characters to escape. "
)


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    mode = "wb" if isinstance(data, bytes) else "w"
    with open(path, mode) as out:
        out.write(data)


def write_blob(path, size):
    """A file of `size` bytes; past 8 MiB only the first block is written and the rest is a hole."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    block = bytes((i * 131 + 7) & 0xFF for i in range(min(size, 1 << 16)))
    with open(path, "wb") as out:
        if size <= 8 << 20:
            written = 0
            while written < size:
                chunk = block[: size - written]
                out.write(chunk)
                written += len(chunk)
        else:
            out.write(block)
            out.truncate(size)


def html_body(size, image_urls, attachment_url, article_id):
    parts = [f"<h1>Article {article_id}</h1>\n"]
    for url in image_urls:
        plain = url.split("?", 1)[0]
        parts.append(f'<p><img src="{url}" alt="figure"></p>\n')
        # The thumbnail variant, as the service writes it into bodies.
        parts.append(f'<p><img src="{plain.replace("/original/", "/medium/")}" alt="thumb"></p>\n')
    parts.append(f'<p><a href="{attachment_url}">Download the guide</a></p>\n')
    paragraph = "<p>" + FILLER + "</p>\n"
    missing = size - len("".join(parts).encode("utf-8"))
    step = len(paragraph.encode("utf-8"))
    parts.append(paragraph * max(0, -(-missing // step)))
    return "".join(parts)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--out", required=True)
    parser.add_argument("--sites", type=int, default=2)
    parser.add_argument("--manuals", type=int, default=10, help="per site")
    parser.add_argument("--chapters", type=int, default=10, help="per manual")
    parser.add_argument("--articles", type=int, default=4000, help="in all, spread evenly over the chapters")
    parser.add_argument("--body-kb", type=int, default=20)
    parser.add_argument("--images", type=int, default=3)
    parser.add_argument("--image-kb", type=int, default=20)
    parser.add_argument("--attachment-bytes", type=int, default=200 * 1024)
    parser.add_argument("--account", default="bench")
    parser.add_argument("--user", default="bencher")
    parser.add_argument("--password", default="keep-alive-please")
    parser.add_argument("--port", type=int, default=47543)
    parser.add_argument("--separate-files", action="store_true", help="a file per address (hard links)")
    args = parser.parse_args()

    api_root = os.path.join(args.out, "api", "api", "v2")
    api_base = f"https://{args.account}.{DOMAIN}:{args.port}/api/v2/"
    files_base = f"https://files.{DOMAIN}:{args.port}/f"
    requests = []

    def answer(endpoint, document):
        write(os.path.join(api_root, endpoint + ".json"), json.dumps(document, ensure_ascii=False))
        requests.append(("api", api_base + endpoint))

    chapter_count = args.sites * args.manuals * args.chapters
    base_share, extra = divmod(args.articles, chapter_count)
    body_size = args.body_kb * 1024

    site_ids = [101 + s for s in range(args.sites)]
    answer("sites", {"sites": [{"id": s, "title": f"Bench site {s}", "url": f"https://docs.example/{s}"}
                               for s in site_ids]})
    chapter_number = 0
    next_manual, next_chapter, next_article = 2001, 30001, 400001
    for site_id in site_ids:
        manual_ids = list(range(next_manual, next_manual + args.manuals))
        next_manual += args.manuals
        answer(f"sites/{site_id}", {"site": {"id": site_id, "title": f"Bench site {site_id}",
                                             "manuals": [{"id": m, "title": f"Manual {m}"} for m in manual_ids]}})
        for manual_id in manual_ids:
            chapter_ids = list(range(next_chapter, next_chapter + args.chapters))
            next_chapter += args.chapters
            answer(f"sites/{site_id}/manuals/{manual_id}",
                   {"manual": {"id": manual_id, "title": f"Manual {manual_id}", "site_id": site_id,
                               "chapters": [{"id": c, "title": f"Chapter {c}", "position": i}
                                            for i, c in enumerate(chapter_ids)]}})
            for chapter_id in chapter_ids:
                count = base_share + (1 if chapter_number < extra else 0)
                chapter_number += 1
                article_ids = list(range(next_article, next_article + count))
                next_article += count
                answer(f"sites/{site_id}/chapters/{chapter_id}",
                       {"chapter": {"id": chapter_id, "title": f"Chapter {chapter_id}",
                                    "articles": [{"id": a, "title": f"Article {a}"} for a in article_ids]}})
                for article_id in article_ids:
                    folder = f"{files_base}/{site_id}/{article_id}"
                    image_urls = [f"{folder}/original/a{article_id}-{i}.png?v=1" for i in range(1, args.images + 1)]
                    attachment_url = f"{folder}/a{article_id}-guide.pdf"
                    blocks = [{"type": "TextContent", "text": "Intro"}]
                    blocks += [{"type": "ImageContent", "url": u, "alt": "figure"} for u in image_urls]
                    blocks.append({"type": "AttachmentContent", "url": attachment_url, "name": "Guide"})
                    answer(f"sites/{site_id}/articles/{article_id}", {"article": {
                        "id": article_id, "title": f"Article {article_id}", "manual_id": manual_id,
                        "chapter_id": chapter_id, "last_edited_by": "bencher",
                        "last_edited_at": "2024-05-01T10:00:00Z", "meta_title": f"Article {article_id}",
                        "meta_description": "A generated article", "meta_search": None,
                        "created_at": "2024-01-01T09:00:00Z", "views": 12345, "rating": 4.5,
                        "html_body": html_body(body_size, image_urls, attachment_url, article_id),
                        "content_blocks": blocks}})
                    for url in image_urls + [attachment_url]:
                        requests.append(("file", url))

    write_blob(os.path.join(args.out, "files", "blob", "image.png"), args.image_kb * 1024)
    write_blob(os.path.join(args.out, "files", "blob", "attachment.pdf"), args.attachment_bytes)
    if args.separate_files:
        prefix = f"https://files.{DOMAIN}:{args.port}"
        for kind, url in requests:
            if kind != "file":
                continue
            path = os.path.join(args.out, "files", url[len(prefix) + 1:].split("?", 1)[0])
            os.makedirs(os.path.dirname(path), exist_ok=True)
            blob = "image.png" if path.endswith(".png") else "attachment.pdf"
            os.link(os.path.join(args.out, "files", "blob", blob), path)

    salt = os.urandom(8)
    digest = hashlib.sha1(args.password.encode() + salt).digest()
    write(os.path.join(args.out, "htpasswd"),
          f"{args.user}:{{SSHA}}{base64.b64encode(digest + salt).decode()}\n")
    write(os.path.join(args.out, "requests.tsv"), "".join(f"{kind}\t{url}\n" for kind, url in requests))


if __name__ == "__main__":
    main()
