"""Writes a minimal pure-Python wheel: community_make_wheel.py FOLDER NAME VERSION.

Prints the wheel's path and its SHA-256, separated by a blank."""

import base64
import hashlib
import os
import sys
import zipfile


def record_line(path, data):
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return "%s,sha256=%s,%d" % (path, digest, len(data))


def main(folder, name, version):
    module = name.replace("-", "_")
    info = "%s-%s.dist-info" % (module, version)
    files = {
        module + "/__init__.py": ("VERSION = %r\n" % version).encode(),
        info + "/METADATA": ("Metadata-Version: 2.1\nName: %s\nVersion: %s\n" % (name, version)).encode(),
        info + "/WHEEL": b"Wheel-Version: 1.0\nGenerator: tindrel-tests\nRoot-Is-Purelib: true\nTag: py3-none-any\n",
    }
    record = [record_line(path, data) for path, data in files.items()] + [info + "/RECORD,,"]
    files[info + "/RECORD"] = ("\n".join(record) + "\n").encode()
    path = os.path.join(folder, "%s-%s-py3-none-any.whl" % (module, version))
    with zipfile.ZipFile(path, "w") as wheel:
        for member, data in files.items():
            wheel.writestr(zipfile.ZipInfo(member, date_time=(2020, 1, 1, 0, 0, 0)), data)
    with open(path, "rb") as built:
        print(path, hashlib.sha256(built.read()).hexdigest())


if __name__ == "__main__":
    main(*sys.argv[1:4])
