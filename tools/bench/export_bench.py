#!/usr/bin/env python3
"""The runs of tools/bench-export, inside the development root.

Each export is a fresh tindrel_export_bench process (one per format and run, all with one export
time); every measured process is started by tindrel_measure_process, which reports its wall time
and its own peak memory. The peers run on the same lines in the same run: pandoc
from the MD export to DOCX and to standalone HTML, paps from the TXT export to PDF. After the
timings every file is read back by its reader (tests/exports/read_export.py); an export missing
any line makes the tool exit 1 (a peer's missing lines are only reported). One JSON line per run, then a last line of medians.
"""
import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

FORMATS = ["txt", "md", "html", "csv", "pdf", "docx"]
PEERS = ["pandoc_docx", "pandoc_html", "paps_pdf"]


def run_measured(measure, argv):
    """Runs argv to its end through the measuring parent; returns (wall seconds, peak RSS in MB,
    the command's own output)."""
    done = subprocess.run([measure, *argv], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    *printed, figures = done.stdout.splitlines() or [""]
    if done.returncode != 0:
        raise SystemExit(f"bench-export: {' '.join(argv)} failed ({done.returncode}): {done.stderr}")
    measured = json.loads(figures)
    return measured["seconds"], measured["rss_mb"], "\n".join(printed)


def read_lines(path):
    with open(path, encoding="utf-8") as source:
        return source.read().splitlines()


def letters_and_digits(text):
    return "".join(c for c in text if c.isalnum())


def check(reader, kind, fmt, path, expected, title):
    """The number of expected lines the file is missing (0: complete)."""
    if kind == "chat":
        if fmt == "csv":
            rows = reader.read_csv(path)["rows"][1:]
            return len(expected) - reader.found_in_order(expected, [" / ".join(f for f in row if f) for row in rows])
        wanted = ([title] if fmt in ("md", "html", "pdf", "docx") else []) + expected
    else:
        # The CSV of a summary holds its text only, without the title and the metadata.
        wanted = expected[4:] if fmt == "csv" else expected
    return len(wanted) - reader.found_in_order(wanted, reader.reader_text(fmt, path))


def check_peer(reader, fmt, path, expected):
    # pandoc reads the Markdown as Markdown (marks and line breaks go, headings and lists come),
    # so a peer's file is compared by its letters and digits, an HTML file by all of its text.
    if fmt == "html":
        import html5lib

        with open(path, "rb") as source:
            pieces = list(html5lib.parse(source, treebuilder="etree", namespaceHTMLElements=False).itertext())
    else:
        pieces = reader.reader_text(fmt, path)
    return len(expected) - reader.found_in_order(expected, pieces, letters_and_digits)


def pdf_pages(path):
    info = subprocess.run(["pdfinfo", path], check=True, capture_output=True, text=True).stdout
    for line in info.splitlines():
        if line.startswith("Pages:"):
            return int(line.split(":", 1)[1])
    return 0


def main():
    parser = argparse.ArgumentParser(prog="bench-export")
    parser.add_argument("--program", required=True)
    parser.add_argument("--measure", required=True)
    parser.add_argument("--reader", required=True)
    parser.add_argument("--utterances", type=int, default=10000)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--data-dir")
    which = parser.add_mutually_exclusive_group()
    which.add_argument("--dialog-id", type=int)
    which.add_argument("--summary-id", type=int)
    parser.add_argument("--exported-at", type=float)
    parser.add_argument("--keep")
    args = parser.parse_args()
    if args.data_dir and args.dialog_id is None and args.summary_id is None:
        parser.error("--data-dir needs --dialog-id or --summary-id")
    if not args.data_dir and (args.dialog_id is not None or args.summary_id is not None):
        parser.error("--dialog-id and --summary-id need --data-dir")
    if args.runs < 1 or args.utterances < 0:
        parser.error("--runs must be at least 1 and --utterances at least 0")

    sys.dont_write_bytecode = True  # the checkout stays as it was
    sys.path.insert(0, os.path.dirname(args.reader))
    import read_export as reader

    scratch = tempfile.mkdtemp(prefix="tindrel-bench-export-")
    work = os.path.abspath(args.keep) if args.keep else scratch
    os.makedirs(work, exist_ok=True)
    try:
        data_dir = args.data_dir
        source = []
        if data_dir:
            source = ["--dialog-id", str(args.dialog_id)] if args.dialog_id is not None else [
                "--summary-id", str(args.summary_id)]
        else:
            data_dir = os.path.join(scratch, "data")
            stored = subprocess.run([args.program, "store", "--data-dir", data_dir, "--utterances",
                                     str(args.utterances)], check=True, capture_output=True, text=True)
            source = ["--dialog-id", str(json.loads(stored.stdout)["dialog_id"])]
        kind = "summary" if args.summary_id is not None else "chat"
        lines_path = os.path.join(scratch, "expected.txt")
        described = json.loads(subprocess.run([args.program, "lines", "--data-dir", data_dir, *source, "--out",
                                               lines_path], check=True, capture_output=True, text=True).stdout)
        expected = read_lines(lines_path)
        exported_at = args.exported_at if args.exported_at is not None else time.time()

        runs = []
        incomplete = []
        for run in range(1, args.runs + 1):
            out = os.path.join(work, f"run-{run}")
            figures = {"run": run}
            files = {}
            for fmt in FORMATS:
                _, rss, printed = run_measured(args.measure, [args.program, "export", "--data-dir", data_dir, *source, "--format",
                                                fmt, "--exported-at", repr(exported_at), "--out", out])
                result = json.loads(printed)
                files[fmt] = result["path"]
                figures.setdefault("read_s", []).append(result["read_s"])
                figures[f"{fmt}_s"] = round(result["export_s"], 4)
                figures[f"{fmt}_rss_mb"] = rss
            peers = {
                "pandoc_docx": (["pandoc", "-f", "markdown", "-t", "docx", "-o", os.path.join(out, "pandoc.docx"),
                                 files["md"]], os.path.join(out, "pandoc.docx"), "docx"),
                "pandoc_html": (["pandoc", "-f", "markdown", "-t", "html", "-s", "--metadata",
                                 f"pagetitle={described['title']}", "-o", os.path.join(out, "pandoc.html"),
                                 files["md"]], os.path.join(out, "pandoc.html"), "html"),
                "paps_pdf": (["paps", "--format=pdf", "--paper=a4", "--font=DejaVu Sans 10", "--top-margin=72",
                              "--bottom-margin=72", "--left-margin=72", "--right-margin=72", "-o",
                              os.path.join(out, "paps.pdf"), files["txt"]], os.path.join(out, "paps.pdf"), "pdf"),
            }
            for name, (argv, _, _) in peers.items():
                seconds, rss, _ = run_measured(args.measure, argv)
                figures[f"{name}_s"] = round(seconds, 4)
                figures[f"{name}_rss_mb"] = rss
            figures["read_s"] = round(statistics.median(figures["read_s"]), 4)
            figures["pdf_pages"] = pdf_pages(files["pdf"])
            figures["paps_pdf_pages"] = pdf_pages(peers["paps_pdf"][1])

            # Read back after the timings, so the readers' work is not timed.
            for fmt in FORMATS:
                missing = check(reader, kind, fmt, files[fmt], expected, described["title"])
                if missing:
                    incomplete.append(f"run {run}: {files[fmt]} misses {missing} of its lines")
            for name, (_, path, fmt) in peers.items():
                # A peer reads the text as Markdown and may drop what looks like markup (a word in
                # angle brackets is raw HTML to pandoc): reported, but not the tool's failure.
                missing = check_peer(reader, fmt, path, expected[4:] if kind == "summary" else expected)
                figures[f"{name}_missing_lines"] = missing
                if missing:
                    print(f"bench-export: run {run}: {name} ({path}) misses {missing} lines", file=sys.stderr)
            print(json.dumps(figures, ensure_ascii=False), flush=True)
            runs.append(figures)

        medians = {"utterances": described["lines"] if kind == "chat" else 0, "runs": len(runs),
                   "read_s": round(statistics.median(r["read_s"] for r in runs), 4)}
        if kind == "summary":
            medians["summary_lines"] = len(expected) - 4
        for fmt in FORMATS:
            for key in (f"{fmt}_s", f"{fmt}_rss_mb"):
                medians[key] = round(statistics.median(r[key] for r in runs), 4)
        medians["pdf_pages"] = runs[-1]["pdf_pages"]
        for name in PEERS:
            for key in (f"{name}_s", f"{name}_rss_mb"):
                medians[key] = round(statistics.median(r[key] for r in runs), 4)
        for message in incomplete:
            print(f"bench-export: {message}", file=sys.stderr)
        print(json.dumps(medians, ensure_ascii=False), flush=True)
        return 1 if incomplete else 0
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
