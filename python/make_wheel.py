"""Makes the self-contained wheel of the quv_signing package:

    python3 make_wheel.py --stage STAGE-LIBDIR --out OUT-DIR [--version VERSION]

STAGE-LIBDIR is the library folder of an installed tree (``cmake --install``
into a scratch root, e.g. ``ROOT/usr/lib/x86_64-linux-gnu``). The wheel holds
the package's Python files, the C interface ``libquv_signing_c.so.0`` and every
one of our libraries it needs (read from the ELF files' DT_NEEDED entries,
transitively), each at the place it has relative to the C interface in the
installed tree, so that their RUNPATHs ($ORIGIN-relative) resolve inside the
package: the C interface beside ``__init__.py``, the layers in
``quv_mobile_signing/`` below it. The package loads the library from its own
folder first, so ``pip install`` of the wheel alone is enough to sign; only
system libraries (libc, libstdc++, libssl3) come from the machine.

The name is ``quv_signing-VERSION-py3-none-PLATFORM.whl`` (PLATFORM from
sysconfig.get_platform(), e.g. linux_x86_64): pure Python over ctypes, so any
Python 3 (no ABI tag), but machine code for one platform. The wheel is
reproducible: its entries are sorted, and every time stamp is
SOURCE_DATE_EPOCH's (else 1980-01-01, the earliest a zip file can hold).
"""

from __future__ import annotations

import argparse
import base64
import hashlib
import os
import re
import struct
import sys
import sysconfig
import time
import zipfile
from pathlib import Path
from typing import Dict, List, Set, Tuple

HERE = Path(__file__).resolve().parent
PACKAGE = "quv_signing"
C_INTERFACE = "libquv_signing_c.so.0"
SYSTEM_PREFIXES = ("libc.so", "libm.so", "libstdc++.so", "libgcc_s.so", "libssl.so",
                   "libcrypto.so", "libpthread.so", "libdl.so", "ld-linux", "librt.so")


def needed(path: Path) -> List[str]:
    """The DT_NEEDED names of an ELF shared object (64- or 32-bit, either byte
    order), read from its dynamic section."""
    data = path.read_bytes()
    if data[:4] != b"\x7fELF":
        raise ValueError(f"{path} is not an ELF file")
    wide, order = data[4] == 2, "<" if data[5] == 1 else ">"
    if wide:
        shoff, = struct.unpack_from(order + "Q", data, 0x28)
        shentsize, shnum = struct.unpack_from(order + "HH", data, 0x3A)
    else:
        shoff, = struct.unpack_from(order + "I", data, 0x20)
        shentsize, shnum = struct.unpack_from(order + "HH", data, 0x2E)
    sections = []
    for index in range(shnum):
        base = shoff + index * shentsize
        if wide:
            _, kind, _, _, offset, size, link = struct.unpack_from(order + "IIQQQQI", data, base)
        else:
            _, kind, _, _, offset, size, link = struct.unpack_from(order + "IIIIIII", data, base)
        sections.append((kind, offset, size, link))
    names: List[str] = []
    for kind, offset, size, link in sections:
        if kind != 6:  # SHT_DYNAMIC
            continue
        strings_offset = sections[link][1]
        entry = 16 if wide else 8
        for position in range(offset, offset + size, entry):
            tag, value = struct.unpack_from(order + ("qQ" if wide else "iI"), data, position)
            if tag == 0:
                break
            if tag == 1:  # DT_NEEDED
                end = data.index(b"\0", strings_offset + value)
                names.append(data[strings_offset + value:end].decode())
    return names


def libraries(libdir: Path) -> Dict[str, Path]:
    """The C interface and our libraries it needs: package path -> file."""
    ours = {path.name: path for path in libdir.rglob("*.so.*") if path.is_file()}
    found: Dict[str, Path] = {}
    todo = [C_INTERFACE]
    while todo:
        name = todo.pop()
        if name in found:
            continue
        if name not in ours:
            if not name.startswith(SYSTEM_PREFIXES):
                raise SystemExit(f"make_wheel: {name} is neither ours (in {libdir}) nor a system library")
            continue
        found[name] = ours[name]
        todo.extend(needed(ours[name]))
    return {f"{PACKAGE}/{path.resolve().relative_to(libdir.resolve()).parent / name}"
            .replace("/./", "/"): path for name, path in found.items()}


def record_hash(data: bytes) -> str:
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=")
    return f"sha256={digest.decode()}"


def metadata(version: str) -> str:
    project = (HERE / "pyproject.toml").read_text()
    summary = re.search(r'^description = "(.*)"$', project, re.M).group(1)
    python = re.search(r'^requires-python = "(.*)"$', project, re.M).group(1)
    return (f"Metadata-Version: 2.1\nName: quv-signing\nVersion: {version}\n"
            f"Summary: {summary}\nLicense: Apache-2.0\nRequires-Python: {python}\n")


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--stage", required=True, type=Path, help="an installed tree's LIBDIR")
    parser.add_argument("--out", required=True, type=Path)
    parser.add_argument("--version", help="checked against the package's own")
    args = parser.parse_args()

    init = (HERE / PACKAGE / "__init__.py").read_text()
    version = re.search(r'^__version__ = "(.*)"$', init, re.M).group(1)
    if args.version and args.version != version:
        raise SystemExit(f"make_wheel: the package says {version}, the build {args.version}")
    platform = re.sub(r"[-.]", "_", sysconfig.get_platform())
    tag = f"py3-none-{platform}"
    info = f"quv_signing-{version}.dist-info"

    entries: List[Tuple[str, bytes, int]] = []  # name, bytes, mode
    for path in sorted((HERE / PACKAGE).iterdir()):
        if path.is_file() and (path.suffix == ".py" or path.name == "py.typed"):
            entries.append((f"{PACKAGE}/{path.name}", path.read_bytes(), 0o644))
    for name, path in sorted(libraries(args.stage).items()):
        entries.append((name, path.read_bytes(), 0o755))
    if not any(name.endswith("/" + C_INTERFACE) for name, _, _ in entries):
        raise SystemExit(f"make_wheel: no {C_INTERFACE} in {args.stage}")
    entries.append((f"{info}/METADATA", metadata(version).encode(), 0o644))
    entries.append((f"{info}/WHEEL", (
        "Wheel-Version: 1.0\nGenerator: quv_signing make_wheel.py\n"
        f"Root-Is-Purelib: false\nTag: {tag}\n").encode(), 0o644))
    entries.append((f"{info}/top_level.txt", f"{PACKAGE}\n".encode(), 0o644))
    licence = HERE.parent / "LICENSE"
    if licence.is_file():
        entries.append((f"{info}/LICENSE", licence.read_bytes(), 0o644))
    record = "".join(f"{name},{record_hash(data)},{len(data)}\n" for name, data, _ in entries)
    entries.append((f"{info}/RECORD", (record + f"{info}/RECORD,,\n").encode(), 0o644))

    epoch = int(os.environ.get("SOURCE_DATE_EPOCH", "315532800"))
    stamp = time.gmtime(max(epoch, 315532800))[:6]
    args.out.mkdir(parents=True, exist_ok=True)
    wheel = args.out / f"quv_signing-{version}-{tag}.whl"
    partial = wheel.with_suffix(".partial")
    with zipfile.ZipFile(partial, "w", zipfile.ZIP_DEFLATED) as archive:
        for name, data, mode in entries:
            member = zipfile.ZipInfo(name, date_time=stamp)
            member.external_attr = (0o100000 | mode) << 16
            member.compress_type = zipfile.ZIP_DEFLATED
            member.create_system = 3  # Unix: the modes above count
            archive.writestr(member, data, compresslevel=9)
    partial.replace(wheel)
    print(wheel)
    return 0


if __name__ == "__main__":
    sys.exit(main())
