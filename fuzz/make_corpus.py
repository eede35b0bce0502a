#!/usr/bin/env python3
"""Writes a seed corpus of valid print job packages and groups for the
package fuzzer: one file per input, the first byte choosing the parser
(0: a package payload, 1: a group payload)."""
import io
import os
import struct
import sys
import zipfile


def package(data: bytes, description: bytes = b'{"type":0}') -> bytes:
    return struct.pack("<i", len(data)) + data + description


def zip_of(entries, compression=zipfile.ZIP_DEFLATED) -> bytes:
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", compression) as z:
        for name, content in entries:
            z.writestr(name, content)
    return out.getvalue()


def group(jobs) -> bytes:
    area, meta = b"", []
    for job in jobs:
        meta.append('{"startIndex":%d,"endIndex":%d}' % (len(area), len(area) + len(job) - 1))
        area += job
    metadata = ("[" + ",".join(meta) + "]").encode()
    return struct.pack("<ii", len(jobs), len(area)) + area + metadata


def main(folder: str) -> None:
    os.makedirs(folder, exist_ok=True)
    raw = package(b"PCC=3|\x1b@Hello\r\n\x1dV\x00")
    plain = package(b"^XA^FO50,50^FDLabel^FS^XZ", b'{"type":2,"port":"/dev/usb/lp0"}')
    pictures = package(zip_of([("2,1,b.txt", b"text file\n"), ("1,3,a.pdf", b"%PDF-1.4\n%%EOF\n"),
                               ("3,1,c d.png", b"\x89PNG\r\n\x1a\n")]),
                       b'{"type":1,"name":"Office","duplex":1,"paper":"A4"}')
    stored = package(zip_of([("1,1,x.txt", b"stored " * 20), ("dir/", b""), ("dir/2,1,y.txt", b"y")],
                            zipfile.ZIP_STORED),
                     b'{"type":4,"ip":"127.0.0.1","port":9100}')
    seeds = {
        "raw": b"\x00" + raw,
        "raw-port": b"\x00" + plain,
        "zip": b"\x00" + pictures,
        "zip-stored": b"\x00" + stored,
        "empty-raw": b"\x00" + package(b""),
        "group": b"\x01" + group([raw, pictures, stored]),
        "group-one": b"\x01" + group([plain]),
    }
    for name, data in seeds.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)


def wpdf_seeds(folder: str) -> None:
    """Seeds for the PDF job file fuzzer: the first byte's lowest bit chooses
    a whole job file (0) or a range text (1); the rest gives the page count."""
    os.makedirs(folder, exist_ok=True)

    def job(options: bytes, document: bytes = b"%PDF-1.4\n%%EOF\n") -> bytes:
        return b"\x08" + document + options + struct.pack("<i", len(options))

    seeds = {
        "options": job(b'{"manual_duplex":true,"grayscale":true,"annotations":false,"reverse":true,'
                       b'"auto_rotate":true,"auto_center":false,"rotation":1,"duplex_message":"Turn",'
                       b'"password":"x","range":"2-3,1","sizing":1}'),
        "empty-options": job(b"{}"),
        "bad-rotation": job(b'{"rotation":4}'),
        "range-spaces": b"\x09" + b" 1 - 3 , 2",
        "range-runs": b"\x41" + b"1-5,3,7-9,2-2",
    }
    for name, data in seeds.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)


def wtxt_seeds(folder: str) -> None:
    """Seeds for the laid-out text fuzzer: the first byte sets the width of a
    space, the rest is a whole job file."""
    os.makedirs(folder, exist_ok=True)
    text = (b"Zelvio lays out words on lines\r\n\r\n   \t \r\n"
            b"\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82 a \"quoted word\" averyveryverylongwordindeed\n")
    seeds = {
        "justified": b"\x03\xef\xbb\xbf0|3|Arial|10|1|0|0|0|#f00|0.5|0.5|0.5|0.5\r\n" + text * 8,
        "centred": b"\x02" + b"1|1|Sans|12|0|1|1|1|abc|0.1|0.2|0.3|0.4\n" + text,
        "as-is": b"\x01" + b"0|4|Serif|30|0|0|0|0|red|0|0|0|1.8\n" + text * 4,
        "zero-space": b"\x00" + b"0|3|Mono|8|0|0|0|0|000|0|0|0|0\n" + text,
        "short-header": b"\x02" + b"0|3|Mono|8\n" + text,
    }
    for name, data in seeds.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    if len(sys.argv) > 2 and sys.argv[2] == "wpdf":
        wpdf_seeds(sys.argv[1])
    elif len(sys.argv) > 2 and sys.argv[2] == "wtxt":
        wtxt_seeds(sys.argv[1])
    else:
        main(sys.argv[1] if len(sys.argv) > 1 else "corpus")
