"""The folder actions through tovra-cli: where the desktop has no program to open a folder, the
answer says where the folder is instead of seeming to work."""
import os
import tempfile
import time
import unittest

from cli_host import CliHost


def fake_bin(folder, file_manager, log):
    """xdg-mime naming `file_manager` (nothing when empty) and an xdg-open that logs."""
    os.makedirs(folder, exist_ok=True)
    for name, body in (("xdg-mime", f"#!/bin/sh\nprintf '%s' '{file_manager}'\n"),
                       ("xdg-open", f"#!/bin/sh\nprintf '%s\\n' \"$1\" >> '{log}'\n")):
        path = os.path.join(folder, name)
        with open(path, "w") as f:
            f.write(body)
        os.chmod(path, 0o755)


class FolderActions(unittest.TestCase):
    def test_a_folder_that_cannot_be_opened_is_named(self):
        for manager in ("", "org.example.Files.desktop"):
            with self.subTest(manager=manager or "none"), tempfile.TemporaryDirectory() as tmp:
                log = os.path.join(tmp, "opened.log")
                fake_bin(os.path.join(tmp, "bin"), manager, log)
                env = {"PATH": os.path.join(tmp, "bin") + ":" + os.environ["PATH"]}
                with CliHost(env=env) as host:
                    answer = host.call("open_working_dir")
                    if manager:
                        self.assertEqual(answer, {"ok": None})
                        deadline = time.time() + 5
                        while not os.path.exists(log) and time.time() < deadline:
                            time.sleep(0.05)
                        with open(log) as f:
                            self.assertEqual(f.read().strip(), host.data_dir)
                    else:
                        self.assertIn("没有可以打开文件夹的程序", answer["err"])
                        self.assertTrue(answer["err"].endswith("文件夹位置: " + host.data_dir),
                                        answer)
                        self.assertFalse(os.path.exists(log))


if __name__ == "__main__":
    unittest.main()
