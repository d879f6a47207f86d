#!/usr/bin/env python3
"""Reads an exported file back with a real reader and prints what it found as one JSON object.

    read_export.py docx PATH        python-docx: {"paragraphs": [{"style", "text"}...]}
    read_export.py pandoc PATH      pandoc -f docx: {"blocks": [{"kind", "level", "text"}...]}
    read_export.py html PATH        html5lib: {"lang", "title", "h1", "p", "li", "pre", "pre_class", "style"}
    read_export.py csv PATH         Python's csv module: {"rows": [[field...]...]}
    read_export.py pdfwords PATH    pdftotext -bbox: {"pages": [[{"text", "x_min", "y_min", "x_max", "y_max"}...]...]}
    read_export.py complete FORMAT PATH EXPECTED
                                    whether every line of the UTF-8 file EXPECTED appears, in order,
                                    in what the format's reader finds (white space aside):
                                    {"complete": bool, "expected": n, "found": n}
"""
import csv
import json
import subprocess
import sys
import xml.etree.ElementTree as ElementTree


def read_docx(path):
    import docx

    document = docx.Document(path)
    return {"paragraphs": [{"style": p.style.name, "text": p.text} for p in document.paragraphs]}


def inline_text(inlines):
    out = []
    for item in inlines:
        kind = item["t"]
        if kind == "Str":
            out.append(item["c"])
        elif kind in ("Space", "SoftBreak"):
            out.append(" ")
        elif kind == "LineBreak":
            out.append("\n")
        elif kind in ("Emph", "Strong", "Underline", "Strikeout", "SmallCaps", "Superscript", "Subscript"):
            out.append(inline_text(item["c"]))
        elif kind in ("Span", "Link", "Quoted"):
            out.append(inline_text(item["c"][1]))
        elif kind == "Code":
            out.append(item["c"][1])
    return "".join(out)


def read_pandoc(path):
    ast = json.loads(subprocess.run(["pandoc", "-f", "docx", "-t", "json", path], check=True,
                                    capture_output=True, text=True).stdout)
    blocks = []
    for block in ast["blocks"]:
        if block["t"] == "Header":
            blocks.append({"kind": "heading", "level": block["c"][0], "text": inline_text(block["c"][2])})
        elif block["t"] in ("Para", "Plain"):
            blocks.append({"kind": "paragraph", "level": 0, "text": inline_text(block["c"])})
        else:
            blocks.append({"kind": block["t"], "level": 0, "text": ""})
    return {"blocks": blocks}


def read_html(path):
    import html5lib

    with open(path, "rb") as source:
        tree = html5lib.parse(source, treebuilder="etree", namespaceHTMLElements=False)

    def text_of(element):
        return "".join(element.itertext()) if element is not None else None

    pre = tree.find(".//pre")
    style = tree.find(".//style")
    return {
        "lang": tree.get("lang"),
        "title": text_of(tree.find(".//title")),
        "h1": text_of(tree.find(".//h1")),
        "p": [text_of(p) for p in tree.iter("p")],
        "li": [text_of(li) for li in tree.iter("li")],
        "pre": text_of(pre),
        "pre_class": pre.get("class") if pre is not None else None,
        "style": text_of(style),
    }


def read_csv(path):
    with open(path, newline="", encoding="utf-8") as source:
        return {"rows": list(csv.reader(source))}


def read_pdf_words(path):
    xhtml = subprocess.run(["pdftotext", "-bbox", path, "-"], check=True, capture_output=True).stdout
    root = ElementTree.fromstring(xhtml)
    pages = []
    for page in root.iter("{http://www.w3.org/1999/xhtml}page"):
        words = []
        for word in page.iter("{http://www.w3.org/1999/xhtml}word"):
            words.append({"text": word.text or "", **{key.replace("Min", "_min").replace("Max", "_max").lower():
                                                      float(word.get(key))
                                                      for key in ("xMin", "yMin", "xMax", "yMax")}})
        pages.append(words)
    return {"pages": pages}


def reader_text(export_format, path):
    """Everything the format's reader finds, one piece per line."""
    if export_format in ("txt", "md"):
        with open(path, encoding="utf-8") as source:
            return source.read().splitlines()
    if export_format == "html":
        found = read_html(path)
        pieces = [found["title"] or "", found["h1"] or ""] + found["p"] + found["li"]
        return pieces + (found["pre"] or "").splitlines()
    if export_format == "csv":
        return [line for row in read_csv(path)["rows"] for field in row for line in field.splitlines()]
    if export_format == "docx":
        return [p["text"] for p in read_docx(path)["paragraphs"]]
    if export_format == "pdf":
        return subprocess.run(["pdftotext", "-enc", "UTF-8", path, "-"], check=True, capture_output=True,
                              text=True).stdout.splitlines()
    raise SystemExit(f"read_export.py: unknown format {export_format}")


def without_blanks(text):
    return "".join(text.split())


def found_in_order(expected, pieces, key=without_blanks):
    """How many of the expected lines appear one after another in the pieces, compared by key."""
    found_text = key("".join(pieces))
    position = 0
    found = 0
    for line in expected:
        line = key(line)
        at = found_text.find(line, position)
        if at < 0:
            break
        position = at + len(line)
        found += 1
    return found


def complete(export_format, path, expected_path):
    with open(expected_path, encoding="utf-8") as source:
        expected = source.read().splitlines()
    found = found_in_order(expected, reader_text(export_format, path))
    return {"complete": found == len(expected), "expected": len(expected), "found": found}


def main(argv):
    readers = {"docx": read_docx, "pandoc": read_pandoc, "html": read_html, "csv": read_csv,
               "pdfwords": read_pdf_words}
    if len(argv) == 3 and argv[1] in readers:
        result = readers[argv[1]](argv[2])
    elif len(argv) == 5 and argv[1] == "complete":
        result = complete(argv[2], argv[3], argv[4])
    else:
        raise SystemExit(__doc__)
    json.dump(result, sys.stdout, ensure_ascii=False)
    sys.stdout.write("\n")


if __name__ == "__main__":
    main(sys.argv)
