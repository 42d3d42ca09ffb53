"""Port leases, announcements and the update check through tovra-cli against the demo platform."""
import json
import os
import unittest

from cli_host import CliHost
from demo_platform import DemoPlatform, free_port

ANNOUNCEMENTS = [
    {"id": 3, "kind": "release", "title": "新版本", "content": "**0.2.0** 已发布",
     "linked_version": "0.2.0", "pinned": False, "popup": True, "published": True},
    {"id": 3, "kind": "notice", "title": "草稿", "content": "未发布", "published": False},
]
RELEASE = {"id": 12, "version": "0.2.0", "platform": "linux", "channel": "stable",
           "title": "0.2.0", "changelog": "- 修复", "file_name": "TOVRA_0.2.0_x64-setup.exe",
           "file_size": 3, "sha256": "ab" * 32, "force_update": False, "published": True,
           "download_url": ""}


def stored(host):
    with open(os.path.join(host.data_dir, "client-config.json"), encoding="utf-8") as f:
        return json.load(f)


def use_platform(host, base):
    config = host.ok("get_config")
    config["apiBase"] = base + "//"
    config["proxies"][0]["enabled"] = True
    host.ok("save_client_config", {"config": config})
    return config


class PlatformThroughCli(unittest.TestCase):
    def test_lease_allocated_saved_and_released_even_when_platform_is_down(self):
        with DemoPlatform() as demo, CliHost() as host:
            config = use_platform(host, demo.base)
            config["serverPort"] = 1

            answer = host.ok("allocate_remote_port", {"config": config, "proxyIndex": 0})
            updated, record = answer
            self.assertEqual(list(record), ["leaseId", "port", "protocol", "serverAddr",
                                            "serverPort", "proxyName", "status"])
            self.assertEqual(updated, stored(host))
            tunnel = updated["proxies"][0]
            self.assertTrue(30000 <= tunnel["remotePort"] <= 30099)
            self.assertEqual(tunnel["remotePort"], record["port"])
            self.assertEqual(tunnel["leaseId"], record["leaseId"])
            self.assertNotEqual(tunnel["leaseId"], "")
            self.assertEqual(tunnel["name"], record["proxyName"])
            self.assertEqual(updated["serverAddr"], "127.0.0.1")
            self.assertEqual(updated["serverPort"], demo.frps_port, "the platform's frps port")

            missing = host.call("allocate_remote_port", {"config": updated, "proxyIndex": 1})
            self.assertEqual(missing, {"err": "隧道不存在"})

            demo.close()
            released = host.ok("release_remote_port", {"config": updated, "proxyIndex": 0})
            self.assertEqual(released["proxies"][0]["remotePort"], 0)
            self.assertEqual(released["proxies"][0]["leaseId"], "")
            self.assertEqual(released, stored(host))

    def test_announcements_and_update_check_keep_their_key_order(self):
        with DemoPlatform(announcements=ANNOUNCEMENTS, releases=[RELEASE]) as demo, \
                CliHost() as host:
            use_platform(host, demo.base)
            announcements = host.ok("fetch_announcements")
            self.assertEqual(len(announcements), 2, "unpublished and repeated ids pass through")
            for item in announcements:
                self.assertEqual(list(item), ["id", "title", "content", "kind", "linkedVersion",
                                              "published", "pinned", "popup"])
            self.assertEqual(announcements[0]["linkedVersion"], "0.2.0")
            self.assertEqual(announcements[1]["linkedVersion"], "")

            update = host.ok("check_app_update")
            self.assertEqual(list(update), ["updateAvailable", "currentVersion", "latest",
                                            "forceUpdate", "message"])
            self.assertTrue(update["updateAvailable"])
            self.assertEqual(list(update["latest"]), [
                "id", "version", "platform", "channel", "title", "changelog", "fileName",
                "fileSize", "sha256", "forceUpdate", "published", "downloadUrl"])
            self.assertEqual(update["latest"]["version"], "0.2.0")
            self.assertIsNone(update["message"])

    def test_unreachable_platform_messages(self):
        with CliHost() as host:
            use_platform(host, f"http://127.0.0.1:{free_port()}")
            for cmd, prefix in [("fetch_announcements", "拉取公告失败: "),
                                ("check_app_update", "检查更新失败: ")]:
                with self.subTest(cmd):
                    answer = host.call(cmd)
                    self.assertIn("err", answer)
                    self.assertTrue(answer["err"].startswith(prefix), answer["err"])
                    self.assertGreater(len(answer["err"]), len(prefix))


if __name__ == "__main__":
    unittest.main()
