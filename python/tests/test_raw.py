"""The raw layer: the 21 functions as the library exports them, and how the library is found."""

import ctypes
import ctypes.util
import os
import shutil
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import simbus  # noqa: E402
from simbus import CARD, PACKAGE_ROOT, run_python  # noqa: E402
from tavik import raw  # noqa: E402


class RawFunctionsTest(simbus.BoardsTestCase):
    def tearDown(self):
        raw.CloseDevice()
        super().tearDown()

    def test_every_function_has_its_prototype(self):
        self.assertEqual(len(raw.PROTOTYPES), 21)
        self.assertEqual(sorted(o for o, _, _ in raw.PROTOTYPES.values()), list(range(1, 22)))
        for name, (_ordinal, restype, argtypes) in raw.PROTOTYPES.items():
            function = getattr(raw, name)
            self.assertIs(function.restype, restype, name)
            self.assertEqual(tuple(function.argtypes), argtypes, name)

    def test_functions_drive_the_board(self):
        self.assertEqual(raw.OpenDevice(CARD), CARD)
        raw.WriteAllDigital(0x1C5)  # the board keeps the low byte
        raw.OutputAllAnalog(12, 34)
        board = self.sim.board(self.slot)
        self.assertEqual(board["digital_outputs"], 0xC5)
        self.assertEqual(board["analog_outputs"], [12, 34])
        raw.ClearDigitalChannel(1)
        raw.OutputAnalogChannel(2, 300)  # low byte: 44
        board = self.sim.board(self.slot)
        self.assertEqual(board["digital_outputs"], 0xC4)
        self.assertEqual(board["analog_outputs"], [12, 44])

    def test_reads_and_the_byte_boolean(self):
        self.sim.set_inputs(self.slot, 0x10)  # input 1 only
        self.sim.set_analog(self.slot, 1, 7)
        self.sim.set_analog(self.slot, 2, 8)
        self.sim.set_counter(self.slot, 2, 0x1234)
        self.assertEqual(raw.OpenDevice(CARD), CARD)
        self.assertIs(raw.ReadDigitalChannel(1), True)
        self.assertIs(raw.ReadDigitalChannel(2), False)
        self.assertEqual(raw.ReadAllDigital(), 1)
        first, second = ctypes.c_int32(-1), ctypes.c_int32(-1)
        raw.ReadAllAnalog(ctypes.byref(first), ctypes.byref(second))
        self.assertEqual((first.value, second.value), (7, 8))
        self.assertEqual(raw.ReadCounter(2), 0x1234)
        values = raw.ReadAllValues()
        raw.ReadAll(values)
        self.assertEqual(list(values), [0x10, CARD + 1, 7, 8, 0, 0, 0x34, 0x12])

    def test_read_all_refuses_a_short_array(self):
        # The library writes eight integers: ctypes must stop a smaller array before the call.
        with self.assertRaises(ctypes.ArgumentError):
            raw.ReadAll((ctypes.c_int32 * 4)())
        with self.assertRaises(ctypes.ArgumentError):
            raw.ReadAll(None)
        with self.assertRaises(ctypes.ArgumentError):
            raw.ReadAllAnalog(None, ctypes.byref(ctypes.c_int32()))
        with self.assertRaises(ctypes.ArgumentError):
            raw.ReadAllAnalog(ctypes.byref(ctypes.c_int32()), None)
        with self.assertRaises(ctypes.ArgumentError):
            raw.ReadAllAnalog(ctypes.byref(ctypes.c_int16()), ctypes.byref(ctypes.c_int32()))

    def test_card_without_board_and_after_close(self):
        self.assertEqual(raw.OpenDevice(1), -1)
        raw.CloseDevice()
        self.assertEqual(raw.ReadAllDigital(), 0)  # no server: reads give 0 without waiting
        self.assertIs(raw.ReadDigitalChannel(1), False)


class LibraryLoadingTest(unittest.TestCase):
    """Where the library is found; each case runs in a fresh interpreter."""

    @classmethod
    def setUpClass(cls):
        cls.library = os.path.realpath(os.environ["TAVIKD_LIBRARY"])

    def test_environment_variable(self):
        result = run_python(f"""
            import sys; sys.path.insert(0, {PACKAGE_ROOT!r})
            from tavik import raw
            print(raw.library()._name)
            print(raw.OpenDevice(1))
            raw.CloseDevice()
        """, {"TAVIKD_LIBRARY": self.library})
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout.splitlines(), [self.library, "-1"])

    def test_environment_variable_naming_a_missing_file(self):
        result = run_python(f"""
            import sys; sys.path.insert(0, {PACKAGE_ROOT!r})
            from tavik import raw
            try:
                raw.OpenDevice(3)
            except raw.LibraryNotFoundError as error:
                print("not found:", error)
        """, {"TAVIKD_LIBRARY": "/nonexistent/libTavikD.so"})
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("not found: libTavikD could not be loaded from the file named by "
                      "TAVIKD_LIBRARY", result.stdout)
        self.assertIn("/nonexistent/libTavikD.so", result.stdout)

    def test_beside_the_package_and_on_the_library_path(self):
        with tempfile.TemporaryDirectory() as directory:
            # Without the install's record, so that only the places around it count.
            shutil.copytree(os.path.join(PACKAGE_ROOT, "tavik"),
                            os.path.join(directory, "tavik"),
                            ignore=shutil.ignore_patterns("__pycache__", "_install.py"))
            beside = os.path.join(directory, "tavik", "libTavikD.so")
            # A link: the library resolves its own path and starts the servers beside the target.
            os.symlink(self.library, beside)
            code = f"""
                import sys; sys.path.insert(0, {directory!r})
                from tavik import raw
                print(raw.library()._name)
                print(raw.OpenDevice(1))
                raw.CloseDevice()
            """
            result = run_python(code, {"TAVIKD_LIBRARY": None, "LD_LIBRARY_PATH": None})
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertEqual(result.stdout.splitlines(), [beside, "-1"])

            os.unlink(beside)
            result = run_python(code, {"TAVIKD_LIBRARY": None,
                                       "LD_LIBRARY_PATH": os.path.dirname(self.library)})
            self.assertEqual(result.returncode, 0, result.stderr)
            name, probe = result.stdout.splitlines()
            self.assertTrue(name.startswith("libTavikD.so"), name)
            self.assertEqual(probe, "-1")

            if ctypes.util.find_library("TavikD") is None:
                # Only where the system has no library of its own (not with the Debian package).
                result = run_python(code, {"TAVIKD_LIBRARY": None, "LD_LIBRARY_PATH": None})
                self.assertNotEqual(result.returncode, 0)
                self.assertIn("LibraryNotFoundError", result.stderr)
        self.assertEqual(simbus.wait_no_servers(), [])

    def test_the_library_recorded_by_the_install_and_the_prefix(self):
        # Installs as CMake and pip lay them out under a prefix: the record (relative to the
        # package) comes first; without one, the prefix's lib directory is searched.
        layouts = [
            ("cmake", "lib/python3/dist-packages", "lib/elsewhere", True),
            ("pip", "lib/python3.11/site-packages", "lib", False),
        ]
        for name, package_dir, library_dir, record in layouts:
            with self.subTest(layout=name), tempfile.TemporaryDirectory() as prefix:
                package = os.path.join(prefix, package_dir, "tavik")
                shutil.copytree(os.path.join(PACKAGE_ROOT, "tavik"), package,
                                ignore=shutil.ignore_patterns("__pycache__", "_install.py"))
                os.makedirs(os.path.join(prefix, library_dir), exist_ok=True)
                library = os.path.join(prefix, library_dir, "libTavikD.so.1")
                os.symlink(self.library, library)
                with open(os.path.join(package, "_install.py"), "w") as f:
                    target = os.path.relpath(library, package) if record else None
                    f.write(f"VERSION = '9.8.7'\nLIBRARY = {target!r}\n")
                result = run_python(f"""
                    import sys; sys.path.insert(0, {os.path.dirname(package)!r})
                    import tavik
                    from tavik import raw
                    print(tavik.__version__)
                    print(raw.library()._name)
                    print(raw.OpenDevice(1))
                    raw.CloseDevice()
                """, {"TAVIKD_LIBRARY": None, "LD_LIBRARY_PATH": None}, cwd=prefix)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(result.stdout.splitlines(), ["9.8.7", library, "-1"])
        self.assertEqual(simbus.wait_no_servers(), [])


if __name__ == "__main__":
    unittest.main(verbosity=2)
