#!/usr/bin/env python3
"""Checks cross-built Windows binaries from their `objdump -p` dump.

  check_pe.py exports OBJDUMP TavikD.dll   the 21 plain names at their fixed ordinals, nothing
                                           else exported, directory name "TavikD.dll"
  check_pe.py imports OBJDUMP FILE...      only DLLs that every Windows system has are imported
  check_pe.py client OBJDUMP FILE...       an application linked with the import library takes
                                           plain names from "TavikD.dll"

Prints one line per finding and exits non-zero when anything is wrong.
"""
import re
import subprocess
import sys

EXPECTED = {
    "SetCounterDebounceTime": 1, "ResetCounter": 2, "ReadCounter": 3, "ReadAll": 4,
    "ReadAllDigital": 5, "ReadDigitalChannel": 6, "SetAllDigital": 7, "SetDigitalChannel": 8,
    "ClearAllDigital": 9, "ClearDigitalChannel": 10, "WriteAllDigital": 11, "SetAllAnalog": 12,
    "SetAnalogChannel": 13, "ClearAllAnalog": 14, "ClearAnalogChannel": 15, "OutputAllAnalog": 16,
    "OutputAnalogChannel": 17, "ReadAllAnalog": 18, "ReadAnalogChannel": 19, "CloseDevice": 20,
    "OpenDevice": 21,
}

# DLLs that ship with Windows itself. Anything else (the MinGW C++ runtime, winpthread, libgcc)
# would have to be shipped beside our files.
SYSTEM_DLLS = {
    "kernel32.dll", "user32.dll", "gdi32.dll", "advapi32.dll", "msvcrt.dll", "winmm.dll",
    "setupapi.dll", "hid.dll", "shell32.dll", "ole32.dll", "comctl32.dll", "ntdll.dll",
    "ws2_32.dll", "cfgmgr32.dll", "bcrypt.dll", "shlwapi.dll", "version.dll", "imm32.dll",
}


def dump(objdump, path):
    return subprocess.run([objdump, "-p", path], check=True, capture_output=True,
                          text=True).stdout


def parse_exports(text):
    """Returns (directory name, ordinal base, address table size, {name: ordinal})."""
    directory = None
    base = None
    table_size = None
    names = {}
    in_names = False
    for line in text.splitlines():
        m = re.match(r"^Name\s+[0-9a-fA-F]+\s+(\S+)\s*$", line)
        if m and directory is None:
            directory = m.group(1)
        m = re.match(r"^Ordinal Base\s+(\d+)", line)
        if m:
            base = int(m.group(1))
        m = re.match(r"^\s*Export Address Table\s+([0-9a-fA-F]+)\s*$", line)
        if m and table_size is None:
            table_size = int(m.group(1), 16)
        if line.startswith("[Ordinal/Name Pointer] Table"):
            in_names = True
            continue
        if in_names:
            m = re.match(r"^\s+\[\s*(\d+)\]\s+(\S+)\s*$", line)
            if not m:
                in_names = False
                continue
            # objdump lists the unbiased index into the address table.
            names[m.group(2)] = int(m.group(1)) + (base or 0)
    return directory, base, table_size, names


def parse_imports(text):
    return [m.group(1) for m in re.finditer(r"DLL Name:\s*(\S+)", text)]


def check_exports(objdump, path):
    problems = []
    directory, base, table_size, names = parse_exports(dump(objdump, path))
    if directory != "TavikD.dll":
        problems.append(f"export directory name is {directory!r}, not 'TavikD.dll'")
    if base != 1:
        problems.append(f"ordinal base is {base}, not 1")
    if table_size != len(EXPECTED):
        problems.append(f"export address table has {table_size} entries, not {len(EXPECTED)}")
    for name, ordinal in sorted(EXPECTED.items(), key=lambda kv: kv[1]):
        got = names.get(name)
        if got is None:
            problems.append(f"{name} is not exported by name")
        elif got != ordinal:
            problems.append(f"{name} is at ordinal {got}, not {ordinal}")
    for name in sorted(set(names) - set(EXPECTED)):
        problems.append(f"unexpected export {name}")
    return problems


def parse_client(text):
    """Names imported from TavikD.dll."""
    names = []
    inside = False
    for line in text.splitlines():
        m = re.match(r"\s*DLL Name:\s*(\S+)", line)
        if m:
            inside = m.group(1) == "TavikD.dll"
            continue
        if inside:
            m = re.match(r"^\s+[0-9a-fA-F]+\s+\d+\s+(\S+)\s*$", line)
            if m:
                names.append(m.group(1))
            elif line.strip() == "":
                inside = False
    return names


def check_client(objdump, path):
    names = parse_client(dump(objdump, path))
    if not names:
        return ["imports nothing from TavikD.dll"]
    return [f"imports {name!r} from TavikD.dll, which it does not export"
            for name in names if name not in EXPECTED]


def check_imports(objdump, path):
    return [f"imports {dll}, which is not a system DLL"
            for dll in parse_imports(dump(objdump, path)) if dll.lower() not in SYSTEM_DLLS]


def main(argv):
    checks = {"exports": check_exports, "imports": check_imports, "client": check_client}
    if len(argv) < 4 or argv[1] not in checks:
        print(__doc__)
        return 2
    mode, objdump, files = argv[1], argv[2], argv[3:]
    failed = False
    for path in files:
        try:
            problems = checks[mode](objdump, path)
        except (OSError, subprocess.CalledProcessError) as error:
            problems = [f"cannot read it: {error}"]
        for p in problems:
            print(f"FAIL {path}: {p}")
        if problems:
            failed = True
        else:
            print(f"ok   {path}: {mode}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
