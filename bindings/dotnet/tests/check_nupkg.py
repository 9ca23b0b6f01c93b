#!/usr/bin/env python3
"""Checks a Kestrun.IO package as scripts/nuget-package makes it.

    check_nupkg.py PACKAGE SOURCE_DIR

Every part is there and named in [Content_Types].xml and _rels/.rels; the
nuspec has the project's version (from SOURCE_DIR/CMakeLists.txt), its
project and repository URLs, release notes, and a readme and an icon that
are in the package; the
assembly is a .NET assembly; each native library is a PE file for its
machine that exports every function of io_library/exports.txt.
"""

import re
import struct
import sys
import xml.etree.ElementTree as ET
import zipfile

MACHINES = {"win-x64": 0x8664, "win-x86": 0x014C}
NUSPEC_NS = "{http://schemas.microsoft.com/packaging/2013/05/nuspec.xsd}"
CONTENT_NS = "{http://schemas.openxmlformats.org/package/2006/content-types}"
RELS_NS = "{http://schemas.openxmlformats.org/package/2006/relationships}"
PARTS = [
    "[Content_Types].xml",
    "_rels/.rels",
    "Kestrun.IO.nuspec",
    "LICENSE.txt",
    "lib/netstandard2.0/Kestrun.IO.dll",
    "lib/netstandard2.0/Kestrun.IO.xml",
    "lib/netstandard2.0/Kestrun.IO.dll.config",
] + [f"runtimes/{rid}/native/Kestrun_IO.dll" for rid in MACHINES]

problems = []


def fail(message):
    problems.append(message)


def project_version(source):
    text = open(f"{source}/CMakeLists.txt", encoding="utf-8").read()
    parts = re.search(r"project\(Kestrun_IO\s+VERSION\s+([0-9.]+)", text).group(1).split(".")
    # As NuGet writes it: three parts, a fourth only when it is not zero.
    parts = (parts + ["0"] * 4)[:4]
    return ".".join(parts[:3] + ([parts[3]] if parts[3] != "0" else []))


class Pe:
    def __init__(self, data):
        if data[:2] != b"MZ":
            raise ValueError("no MZ header")
        pe = struct.unpack_from("<I", data, 0x3C)[0]
        if data[pe:pe + 4] != b"PE\0\0":
            raise ValueError("no PE signature")
        self.data = data
        self.machine, sections, _, _, _, optional_size, _ = struct.unpack_from("<HHIIIHH", data, pe + 4)
        optional = pe + 24
        magic = struct.unpack_from("<H", data, optional)[0]
        directories = optional + (112 if magic == 0x20B else 96)
        self.directories = [struct.unpack_from("<II", data, directories + 8 * i) for i in range(16)]
        table = optional + optional_size
        self.sections = [struct.unpack_from("<IIII", data, table + 40 * i + 8) for i in range(sections)]

    def offset(self, rva):
        for size, address, raw_size, raw in self.sections:
            if address <= rva < address + max(size, raw_size):
                return raw + rva - address
        raise ValueError(f"address 0x{rva:X} in no section")

    def exports(self):
        rva, size = self.directories[0]
        if not size:
            return set()
        d = self.offset(rva)
        count, names = struct.unpack_from("<I", self.data, d + 24)[0], self.offset(struct.unpack_from("<I", self.data, d + 32)[0])
        result = set()
        for i in range(count):
            at = self.offset(struct.unpack_from("<I", self.data, names + 4 * i)[0])
            result.add(self.data[at:self.data.index(b"\0", at)].decode())
        return result

    def is_assembly(self):
        return self.directories[14][1] != 0  # the CLI header


def main():
    package, source = sys.argv[1:3]
    version = project_version(source)
    exports = {line.split("#")[0].strip() for line in open(f"{source}/io_library/exports.txt", encoding="utf-8")} - {""}
    with zipfile.ZipFile(package) as z:
        names = set(z.namelist())
        for part in PARTS:
            if part not in names:
                fail(f"{part} is missing")
        psmdcp = [n for n in names if re.fullmatch(r"package/services/metadata/core-properties/[0-9a-f]+\.psmdcp", n)]
        if len(psmdcp) != 1:
            fail(f"expected one core-properties part, found {psmdcp}")
        if problems:
            return

        types = ET.fromstring(z.read("[Content_Types].xml"))
        defaults = {e.get("Extension").lower() for e in types.iter(f"{CONTENT_NS}Default")}
        for name in names:
            extension = name.rsplit(".", 1)[-1].lower()
            if name != "[Content_Types].xml" and extension not in defaults:
                fail(f"[Content_Types].xml gives no type for {name}")

        targets = {r.get("Target").lstrip("/") for r in ET.fromstring(z.read("_rels/.rels")).iter(f"{RELS_NS}Relationship")}
        for part in ["Kestrun.IO.nuspec"] + psmdcp:
            if part not in targets:
                fail(f"_rels/.rels does not point to {part}")

        metadata = ET.fromstring(z.read("Kestrun.IO.nuspec")).find(f"{NUSPEC_NS}metadata")
        if metadata is None:
            fail("the nuspec has no metadata in the nuspec namespace")
            return
        for field, expected in (("id", "Kestrun.IO"), ("version", version)):
            actual = metadata.findtext(f"{NUSPEC_NS}{field}")
            if actual != expected:
                fail(f"nuspec {field} is {actual!r}, expected {expected!r}")
        for field in ("authors", "description"):
            if not (metadata.findtext(f"{NUSPEC_NS}{field}") or "").strip():
                fail(f"nuspec has no {field}")
        for field in ("projectUrl", "releaseNotes"):
            if not (metadata.findtext(f"{NUSPEC_NS}{field}") or "").strip():
                fail(f"nuspec has no {field}")
        if not (metadata.findtext(f"{NUSPEC_NS}projectUrl") or "").startswith("https://"):
            fail("nuspec's projectUrl is no https URL")
        repository = metadata.find(f"{NUSPEC_NS}repository")
        if repository is None or not (repository.get("url") or "").startswith("https://"):
            fail("nuspec's repository has no https URL")
        for field, kind in (("readme", b"# "), ("icon", b"\x89PNG")):
            part = metadata.findtext(f"{NUSPEC_NS}{field}")
            if part not in names:
                fail(f"nuspec's {field} {part!r} is not in the package")
            elif not z.read(part).startswith(kind):
                fail(f"nuspec's {field} {part} is not what it should be")
        license = metadata.find(f"{NUSPEC_NS}license")
        if license is None or license.get("type") != "file" or license.text not in names:
            fail("nuspec's license is not a file in the package")

        if not Pe(z.read("lib/netstandard2.0/Kestrun.IO.dll")).is_assembly():
            fail("lib/netstandard2.0/Kestrun.IO.dll is no .NET assembly")
        for rid, machine in MACHINES.items():
            part = f"runtimes/{rid}/native/Kestrun_IO.dll"
            try:
                pe = Pe(z.read(part))
            except ValueError as e:
                fail(f"{part} is no PE file: {e}")
                continue
            if pe.machine != machine:
                fail(f"{part} is for machine 0x{pe.machine:04X}, expected 0x{machine:04X}")
            missing = exports - pe.exports()
            if missing:
                fail(f"{part} lacks the exports {', '.join(sorted(missing))}")


main()
for problem in problems:
    print(f"check_nupkg: {problem}", file=sys.stderr)
if problems:
    sys.exit(1)
print(f"check_nupkg: {sys.argv[1]}: every part present, version {project_version(sys.argv[2])}, x64 and x86 libraries")
