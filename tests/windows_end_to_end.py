#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""The Windows scanner end to end under Wine, over trees that the Linux side makes: exit statuses,
the two streams, CR LF line ends, links, code pages, the clear after 51 reports, and arguments.

Usage: windows_end_to_end.py WINE_RUN SCANNER_EXE STAND_IN_SHELL_EXE VERSION
"""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

WINE_RUN, SCANNER, STAND_IN_SHELL, VERSION = sys.argv[1:5]

BAD = b"MZ"                 # scores 17
GOOD = b"\xaa" * 50001      # scores 200004
SUMMARY = ("{0} TOTAL FILES SCANNED:\r\n{1} BAD FILES IN TOTAL. FILES CAN BE BINDED WITH GOOD FILES BUT "
           "ARE BAD FILES.\r\n{2} GOOD FILES IN TOTAL. FILES CAN BE BINDED OR ENCRYPTED. FILES CAN BE BAD "
           "BUT HAVE A VERY LESS CHANCE OF BEING BAD.\r\nENTER C TO CLOSE FILE SCANNER.\r\n")


def windows_path(linux_path):
    """Wine shows the Linux root as drive Z:."""
    return "Z:" + linux_path.replace("/", "\\")


def quoted(text):
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def run(arguments, stdin=b"C\n", together=False, through_shell=None, cwd=None):
    command = [WINE_RUN, SCANNER] + arguments
    if through_shell is not None:
        command = [WINE_RUN, "cmd", "/c", through_shell]
    result = subprocess.run(command, input=stdin, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT if together else subprocess.PIPE, timeout=120, cwd=cwd)
    err = "" if together else result.stderr.decode("utf-8", "replace")
    return result.returncode, result.stdout.decode("utf-8", "replace"), err


class WindowsScannerTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="queldrin-wine-")
        self.tree = os.path.join(self.root, "tree")
        os.makedirs(self.tree)

    def tearDown(self):
        shutil.rmtree(self.root, ignore_errors=True)

    def write(self, relative, content):
        path = os.path.join(self.tree, relative)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as stream:
            stream.write(content)
        return path

    def test_a_complete_run_follows_file_links_but_never_enters_linked_folders(self):
        self.write("good.exe", GOOD)
        self.write("bad.exe", BAD)
        self.write("sub/inner.exe", BAD)
        self.write("SHOUT.EXE", BAD)
        outside = os.path.join(self.root, "outside")
        os.makedirs(outside)
        with open(os.path.join(outside, "hidden.exe"), "wb") as stream:
            stream.write(BAD)
        os.symlink(outside, os.path.join(self.tree, "linked"))
        os.symlink("good.exe", os.path.join(self.tree, "filelink.exe"))
        status, out, err = run([windows_path(self.tree)])
        self.assertEqual((status, err), (0, ""))
        head = "QUELDRIN SCANNER:\r\nNUMBER OF FILES BEING SCANNED:\r\n"
        self.assertTrue(out.startswith(head), out)
        self.assertTrue(out.endswith(SUMMARY.format(4, 2, 2)), out)
        self.assertNotIn("\n", out.replace("\r\n", ""), "every line ends in CR LF")
        reported = set(re.findall(r'(".*")\r\nBAD FILE\.\r\n', out))
        tree = windows_path(self.tree)
        self.assertEqual(reported, {quoted(tree + "\\bad.exe"), quoted(tree + "\\sub\\inner.exe")})
        self.assertEqual(len(re.findall(r"<\d+>", out)), 4)
        self.assertNotIn("hidden.exe", out)

    def test_paths_past_the_classic_limit_are_scanned_and_shown_as_joined(self):
        name = "n" * 100
        deep = os.path.join(name, name, name)
        self.write(os.path.join(deep, "deep.exe"), BAD)
        shown = windows_path(self.tree) + "\\" + deep.replace("/", "\\") + "\\deep.exe"
        self.assertGreater(len(shown), 300)
        status, out, err = run([windows_path(self.tree)])
        self.assertEqual((status, err), (0, ""))
        self.assertIn("<1>" + quoted(shown) + "\r\nBAD FILE.\r\n", out)
        # A relative folder text with "..", from a current folder of its own.
        status, out, err = run(["..\\" + name + "\\.."], cwd=os.path.join(self.tree, name))
        self.assertEqual((status, err), (0, ""))
        relative = "..\\" + name + "\\..\\" + deep.replace("/", "\\") + "\\deep.exe"
        self.assertIn("<1>" + quoted(relative) + "\r\nBAD FILE.\r\n", out)

    def test_an_invalid_folder_exits_with_1_after_what_was_written_before(self):
        missing = windows_path(os.path.join(self.root, "missing"))
        status, out, err = run([missing])
        self.assertEqual(status, 1)
        self.assertEqual(out, "QUELDRIN SCANNER:\r\n")
        self.assertEqual(err, quoted(missing) + " IS NOT A VALID DIRECTORY.\r\n")
        status, out, _ = run([], stdin=(missing + "\n").encode(), together=True)
        self.assertEqual(status, 1)
        self.assertEqual(out, "QUELDRIN SCANNER:\r\nENTER THE FOLDER TO SCAN: " + quoted(missing) +
                         " IS NOT A VALID DIRECTORY.\r\n")

    def test_a_name_without_a_form_in_the_code_page_ends_the_run_with_2_naming_it(self):
        self.write("\u221e.exe", BAD)  # no form in the ANSI code pages that Wine chooses for C.UTF-8
        status, out, err = run([windows_path(self.tree)])
        self.assertEqual(status, 2)
        self.assertNotIn("TOTAL FILES SCANNED", out)
        prefix = '"' + windows_path(self.tree).replace("\\", "\\\\") + "\\\\\\u221E.exe\": "
        self.assertTrue(err.startswith(prefix), err)
        self.assertTrue(err.endswith("\r\n") and err.count("\n") == 1, err)

    def run_in_locale(self, locale, stdin, arguments=()):
        """The scanner under Wine with its ANSI code page taken from a Linux locale, made here with
        localedef in a folder of the test's own (LOCPATH), so no system locale is needed; gives
        the status and the raw bytes of both streams."""
        locales = os.path.join(self.root, "locales")
        os.makedirs(locales, exist_ok=True)
        language = locale.split(".")[0]
        if not os.path.isdir(os.path.join(locales, locale)):
            subprocess.run(["localedef", "-i", language, "-f", "UTF-8", os.path.join(locales, locale)],
                           check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        environment = dict(os.environ, LOCPATH=locales, QUELDRIN_WINE_LOCALE=locale)
        result = subprocess.run([WINE_RUN, SCANNER] + list(arguments), input=stdin, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, timeout=120, env=environment)
        return result.returncode, result.stdout, result.stderr

    def test_in_double_byte_code_pages_a_second_byte_0x5c_stays_part_of_its_character(self):
        cases = [("ja_JP.UTF-8", "cp932", ["\u8868", "\u30bd", "\u80fd"]),  # 表 ソ 能: 95 5C, 83 5C, 94 5C
                 ("zh_CN.UTF-8", "gbk", ["\u4e57"]),                          # 乗: 81 5C
                 ("zh_TW.UTF-8", "cp950", ["\u529f", "\u8a31"])]              # 功 許: A5 5C, B3 5C
        for locale, code_page, names in cases:
            with self.subTest(locale=locale):
                shutil.rmtree(self.tree)
                for name in names:
                    self.write(name + ".exe", BAD)
                status, out, err = self.run_in_locale(locale, b"C\n", [windows_path(self.tree)])
                self.assertEqual((status, err), (0, b""))
                folder = quoted(windows_path(self.tree))[1:-1].encode("ascii")
                reported = set(re.findall(rb'"(.*)"\r\nBAD FILE\.\r\n', out))
                self.assertEqual(reported, {folder + b"\\\\" + name.encode(code_page) + b".exe" for name in names})

                # Real backslashes and quotes beside a character ending in 0x5C are still escaped.
                typed = b"Z:\\missing\\" + names[0].encode(code_page) + b'"q'
                status, _, err = self.run_in_locale(locale, typed + b"\n")
                self.assertEqual(status, 1)
                expected = b'"Z:\\\\missing\\\\' + names[0].encode(code_page) + b'\\"q" IS NOT A VALID DIRECTORY.\r\n'
                self.assertEqual(err, expected)

                # A lead byte with nothing after it has no native form, and is shown as an escape.
                lead = names[0].encode(code_page)[:1]
                status, _, err = self.run_in_locale(locale, b"Z:\\missing\\" + lead + b"\n")
                self.assertEqual(status, 2)
                lone = b"\\%03o" % lead[0]
                self.assertTrue(err.startswith(b'"Z:\\\\missing\\\\' + lone + b'": '), err)

    def test_a_wildcard_argument_is_a_folder_text_not_a_list_of_files(self):
        self.write("a.exe", BAD)
        status, _, err = run(["*.exe"], cwd=self.tree)
        self.assertEqual(status, 1)
        self.assertEqual(err, '"*.exe" IS NOT A VALID DIRECTORY.\r\n')

    def test_help_and_version_answer_as_the_one_argument(self):
        for option in ["--help", "/?"]:
            status, out, err = run([option])
            self.assertEqual((status, err), (0, ""))
            self.assertTrue(out.startswith("Usage: queldrin-scanner [OPTION...] [FOLDER]\r\n"), out)
            self.assertNotIn("QUELDRIN SCANNER:", out)
            for form in ["/?", ".\\--help", ".\\queldrin-scanner.exe FOLDER", "--keep-going", "--format=json"]:
                self.assertIn(form, out)
        status, out, err = run(["--version"])
        self.assertEqual((status, out, err), (0, "queldrin-scanner %s\r\n" % VERSION, ""))
        status, _, err = run([".\\--help"], cwd=self.tree)
        self.assertEqual((status, err), (1, '".\\\\--help" IS NOT A VALID DIRECTORY.\r\n'))

    def test_the_options_for_scripts(self):
        self.write("bad.exe", BAD)
        self.write("SHOUT.EXE", BAD)
        self.write("skipped/inner.exe", BAD)
        self.write("good.exe", GOOD)
        tree = windows_path(self.tree)
        status, out, err = run(["--no-wait", tree], stdin=b"")
        self.assertEqual((status, err), (0, ""))
        self.assertTrue(out.endswith(SUMMARY.format(3, 2, 1).replace("ENTER C TO CLOSE FILE SCANNER.\r\n", "")), out)
        status, out, _ = run(["--ignore-case", "--exclude=skip*", "--fail-on-bad", tree])
        self.assertEqual(status, 3)
        self.assertTrue(out.endswith(SUMMARY.format(3, 2, 1)), out)
        self.assertIn(quoted(tree + "\\SHOUT.EXE"), out)
        self.assertNotIn("inner.exe", out)
        status, out, err = run(["--bogus", tree])
        self.assertEqual((status, out), (2, ""))
        self.assertEqual(err, "queldrin-scanner: unknown option '--bogus'\r\n"
                              "Try 'queldrin-scanner --help' for more information.\r\n")
        # A name with no form in the code page is gone past with --keep-going, and named in JSON.
        self.write("\u221e.exe", BAD)
        status, out, err = run(["--keep-going", "--format=json", tree])
        self.assertEqual(status, 2, err)
        objects = [json.loads(line) for line in out.splitlines()]
        self.assertEqual({o["path"] for o in objects if "verdict" in o},
                         {tree + "\\bad.exe", tree + "\\skipped\\inner.exe", tree + "\\good.exe"})
        failure = [o for o in objects if "error" in o]
        self.assertEqual(len(failure), 1, out)
        self.assertEqual(failure[0]["path"], tree + "\\\u221e.exe")
        self.assertEqual(objects[-1]["files_scanned"], 3)
        self.assertEqual(objects[-1]["failures"], 1)
        self.assertTrue(err.startswith('"') and err.endswith("\r\n"), err)

    def test_a_standard_output_whose_reader_has_gone_ends_the_run_with_2_in_silence(self):
        for index in range(3000):
            self.write("bad%04d.exe" % index, BAD)
        reader, writer = os.pipe()
        os.close(reader)
        try:
            result = subprocess.run([WINE_RUN, SCANNER, windows_path(self.tree)], stdin=subprocess.DEVNULL,
                                    stdout=writer, stderr=subprocess.PIPE, timeout=120)
        finally:
            os.close(writer)
        err = result.stderr.decode("utf-8", "replace")
        # The runtime maps the closed pipe to a mere EINVAL; the system's own code says what it is.
        self.assertEqual((result.returncode, err), (2, ""))

    def test_a_full_disk_is_told_in_the_system_s_own_words(self):
        for index in range(300):
            self.write("bad%03d.exe" % index, BAD)
        with open("/dev/full", "wb") as full:
            result = subprocess.run([WINE_RUN, SCANNER, windows_path(self.tree)], stdin=subprocess.DEVNULL,
                                    stdout=full, stderr=subprocess.PIPE, timeout=120)
        self.assertEqual(result.returncode, 2)
        self.assertEqual(result.stderr.decode("utf-8", "replace"), "standard output: Disk full\r\n")

    def test_the_console_is_cleared_by_the_command_processor_after_every_51_reports(self):
        for index in range(103):
            self.write("bad%03d.exe" % index, BAD)
        # Wine sets COMSPEC from its own registry, so the stand-in is named inside a cmd session.
        shell = "set COMSPEC=%s&& %s %s" % (windows_path(STAND_IN_SHELL), windows_path(SCANNER),
                                            windows_path(self.tree))
        status, out, err = run([], through_shell=shell)
        self.assertEqual((status, err), (0, ""))
        reports = out.split("[cls]")
        self.assertEqual(len(reports), 3, out)
        for before in reports[:2]:
            self.assertTrue(before.endswith("BAD FILE.\r\n"))
        self.assertEqual(reports[0].count("BAD FILE.\r\n"), 51)
        self.assertEqual(reports[1].count("BAD FILE.\r\n"), 51)
        self.assertTrue(out.endswith(SUMMARY.format(103, 103, 0)))


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
