#!/usr/bin/env python3
"""Checks cross-built Windows binaries by reading their PE tables (python3-pefile).

  check_pe.py exports TavikD.dll   the 21 plain names at their fixed ordinals, nothing else
                                   exported, directory name "TavikD.dll"
  check_pe.py imports FILE...      only DLLs that every Windows system has are imported
  check_pe.py client FILE...       an application linked with the import library takes plain
                                   names from "TavikD.dll"
  check_pe.py application FILE...  a program we ship beside TavikD.dll (tavik-hub): system DLLs
                                   and TavikD.dll alone, and from it only what it exports
  check_pe.py i686 FILE...         built for i686 (x86_64 alike): where an installation put the
                                   files of each architecture

Prints one line per finding and exits non-zero when anything is wrong.
"""
import sys

import pefile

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


def load(path):
    """The PE file's tables, parsed as data (no disassembler text to scrape)."""
    pe = pefile.PE(path, fast_load=True)
    pe.parse_data_directories(directories=[
        pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_EXPORT"],
        pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_IMPORT"],
    ])
    return pe


def text(value):
    return value.decode("ascii", "replace") if isinstance(value, bytes) else value


def check_exports(path):
    pe = load(path)
    exports = getattr(pe, "DIRECTORY_ENTRY_EXPORT", None)
    if exports is None:
        return ["has no export directory"]
    problems = []
    directory = text(pe.get_string_at_rva(exports.struct.Name))
    if directory != "TavikD.dll":
        problems.append(f"export directory name is {directory!r}, not 'TavikD.dll'")
    if exports.struct.Base != 1:
        problems.append(f"ordinal base is {exports.struct.Base}, not 1")
    if exports.struct.NumberOfFunctions != len(EXPECTED):
        problems.append(f"export address table has {exports.struct.NumberOfFunctions} entries, "
                        f"not {len(EXPECTED)}")
    # pefile gives each symbol its ordinal with the base already added.
    names = {text(symbol.name): symbol.ordinal for symbol in exports.symbols if symbol.name}
    for name, ordinal in sorted(EXPECTED.items(), key=lambda kv: kv[1]):
        got = names.get(name)
        if got is None:
            problems.append(f"{name} is not exported by name")
        elif got != ordinal:
            problems.append(f"{name} is at ordinal {got}, not {ordinal}")
    for name in sorted(set(names) - set(EXPECTED)):
        problems.append(f"unexpected export {name}")
    return problems


def imported(path):
    """{DLL name: [imported names, or '#ordinal']}."""
    pe = load(path)
    return {text(entry.dll): [text(i.name) if i.name else f"#{i.ordinal}" for i in entry.imports]
            for entry in getattr(pe, "DIRECTORY_ENTRY_IMPORT", [])}


def check_client(path):
    names = imported(path).get("TavikD.dll", [])
    if not names:
        return ["imports nothing from TavikD.dll"]
    return [f"imports {name!r} from TavikD.dll, which it does not export"
            for name in names if name not in EXPECTED]


def check_imports(path):
    return [f"imports {dll}, which is not a system DLL"
            for dll in imported(path) if dll.lower() not in SYSTEM_DLLS]


def check_application(path):
    return [problem for problem in check_imports(path) if "TavikD.dll" not in problem] + \
        check_client(path)


MACHINES = {"i686": pefile.MACHINE_TYPE["IMAGE_FILE_MACHINE_I386"],
            "x86_64": pefile.MACHINE_TYPE["IMAGE_FILE_MACHINE_AMD64"]}


def machine_check(name):
    def check(path):
        machine = pefile.PE(path, fast_load=True).FILE_HEADER.Machine
        if machine == MACHINES[name]:
            return []
        return [f"is built for machine type {machine:#x}, not {name}"]
    return check


def main(argv):
    checks = {"exports": check_exports, "imports": check_imports, "client": check_client,
              "application": check_application}
    checks.update({name: machine_check(name) for name in MACHINES})
    if len(argv) < 3 or argv[1] not in checks:
        print(__doc__)
        return 2
    mode, files = argv[1], argv[2:]
    failed = False
    for path in files:
        try:
            problems = checks[mode](path)
        except (OSError, pefile.PEFormatError) as error:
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
