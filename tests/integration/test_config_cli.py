"""The configuration commands as a new user meets them, through tovra-cli."""
import json
import os
import subprocess
import tempfile
import tomllib
import unittest

from cli_host import CliHost, bin_dir, build_version


def config_file(host):
    return os.path.join(host.data_dir, "client-config.json")


def write_config(host, text):
    os.makedirs(host.data_dir, exist_ok=True)
    with open(config_file(host), "wb") as f:
        f.write(text if isinstance(text, bytes) else text.encode("utf-8"))


class ConfigThroughCli(unittest.TestCase):
    def test_first_run_save_and_read_back(self):
        with CliHost() as host:
            self.assertEqual(host.ok("get_app_version"), build_version())
            first = host.ok("get_config")
            second = host.ok("get_config")
            self.assertEqual([p["name"] for p in first["proxies"]], ["ssh"])
            self.assertFalse(first["proxies"][0]["enabled"])
            self.assertNotEqual(first["clientId"], second["clientId"])
            self.assertFalse(os.path.exists(config_file(host)), "reading writes nothing")

            first["proxies"].append({"name": "网站", "type": "http", "localIp": "127.0.0.1",
                                     "localPort": 8080, "remotePort": 0, "leaseId": "",
                                     "enabled": False, "remark": "备注"})
            self.assertIsNone(host.ok("save_client_config", {"config": first}))
            self.assertEqual(host.ok("get_config"), first)
            with open(config_file(host), "rb") as f:
                raw = f.read()
            self.assertEqual(raw, json.dumps(first, ensure_ascii=False, indent=2).encode("utf-8"))
            self.assertEqual(os.stat(config_file(host)).st_mode & 0o777, 0o600)

    def test_unusable_files_give_the_factory_configuration(self):
        minimal = '{"serverAddr":"10.0.0.1","serverPort":7000,"proxies":[]}'
        forms = {
            "byte-order mark": b"\xef\xbb\xbf" + minimal.encode(),
            "trailing value": minimal + " []",
            "duplicate key": '{"serverAddr":"a","serverAddr":"b","serverPort":7000}',
            "port 70000": '{"serverAddr":"a","serverPort":70000}',
            "missing serverAddr": '{"serverPort":7000}',
        }
        with CliHost() as host:
            write_config(host, minimal)
            self.assertEqual(host.ok("get_config")["serverAddr"], "10.0.0.1")
            for label, text in forms.items():
                with self.subTest(label):
                    write_config(host, text)
                    config = host.ok("get_config")
                    self.assertEqual(config["serverAddr"], "127.0.0.1", label)
                    # No factory tunnel passes for the user's own while their file is unusable.
                    self.assertEqual(config["proxies"], [], label)

    def test_migration_cases(self):
        cases = [(" HTTP://LOCALHOST:9100/ ", True), ("http://127.0.0.1:9100/x", True),
                 ("http://localhost", True), ("http://localhost:8080", False),
                 ("https://localhost", False)]
        with CliHost() as host:
            default_base = host.ok("get_config")["apiBase"]
            for base, migrated in cases:
                with self.subTest(base):
                    write_config(host, json.dumps({"serverAddr": "a", "serverPort": 1,
                                                   "apiBase": base}))
                    got = host.ok("get_config")["apiBase"]
                    self.assertEqual(got, default_base if migrated else base)
                    with open(config_file(host), encoding="utf-8") as f:
                        stored = json.load(f)["apiBase"]
                    self.assertEqual(stored, got, "a migrated base is saved at once")

    def test_blank_server_address_is_refused_and_changes_nothing(self):
        with CliHost() as host:
            config = host.ok("get_config")
            host.ok("save_client_config", {"config": config})
            blank = dict(config, serverAddr="   ")
            # The text stays under "err"; the cause beside it lets a caller decide without it.
            self.assertEqual(host.call("save_client_config", {"config": blank}),
                             {"err": "服务器地址不能为空", "cause": "config-invalid"})
            self.assertEqual(host.ok("get_config"), config)

    def test_protocol_errors_keep_the_host_going(self):
        with CliHost() as host:
            for line in ["not json", "[1]", '{"args":{}}', '{"cmd":1}']:
                self.assertIn("err", host.send_raw(line))
            unknown = host.call("Get_Config")
            self.assertIn("Get_Config", unknown["err"])
            self.assertEqual(host.ok("get_app_version"), build_version())
            self.assertEqual(host.close(), 0)

    def test_hostile_request_lines_are_refused_and_the_host_goes_on(self):
        deep = "[" * 150000 + "]" * 150000
        deep_arg = '{"cmd":"allocate_remote_port","args":{"proxyIndex":' + "[" * 90000 + "1" + "]" * 90000 + "}}"
        with CliHost() as host:
            self.assertEqual(host.send_raw(deep)["err"], "请求不是合法的 JSON: nesting deeper than 64 levels")
            self.assertIn("nesting deeper than 64 levels", host.send_raw(deep_arg)["err"])
            config = host.ok("get_config")
            wrong = host.call("allocate_remote_port", {"config": config, "proxyIndex": [[[["x" * 100000]]]]})
            self.assertIn("的参数 proxyIndex 无效", wrong["err"])
            self.assertLess(len(wrong["err"]), 200)
            repeated = host.send_raw('{"cmd":"set_autostart_enabled","args":{"enabled":true,"enabled":false}}')
            self.assertEqual(repeated["err"],
                             "命令 set_autostart_enabled 的参数 enabled 无效: duplicate field `enabled`")
            self.assertEqual(host.ok("get_app_version"), build_version())
            self.assertEqual(host.close(), 0)


class FrpcProgramByPath(unittest.TestCase):
    """tovra-cli --frpc PATH: the frpc every later start runs, asked for its release first."""

    def choose(self, data_home, path):
        return subprocess.run([os.path.join(bin_dir(), "tovra-cli"), "--frpc", path],
                              env=dict(os.environ, TOVRA_DATA_HOME=data_home),
                              capture_output=True, text=True, timeout=30)

    def test_a_release_is_saved_an_unusable_program_refused_and_empty_goes_back(self):
        with tempfile.TemporaryDirectory(prefix="tovra-frpc-choice-") as home:
            def script(name, body):
                path = os.path.join(home, name)
                with open(path, "w", encoding="utf-8") as f:
                    f.write("#!/bin/sh\n" + body + "\n")
                os.chmod(path, 0o755)
                return path

            def saved():
                with open(os.path.join(home, "com.molvek.tovra", "client-config.json"),
                          encoding="utf-8") as f:
                    return json.load(f)

            tested = script("frpc", "echo 0.65.0")
            done = self.choose(home, tested)
            self.assertEqual(done.returncode, 0, done.stderr)
            self.assertIn("frpc 0.65.0", done.stderr)
            self.assertNotIn("不在已测试的范围内", done.stderr)
            self.assertEqual(saved()["frpcProgram"], tested)
            with CliHost(data_home=home) as host:
                self.assertEqual(host.ok("resolve_frpc_path"), tested, "the settings show it")

            newer = self.choose(home, script("newer", "echo 9.0.0"))
            self.assertEqual(newer.returncode, 0, newer.stderr)
            self.assertIn("不在已测试的范围内", newer.stderr)

            for name, body, said in (("old", "echo 0.51.3", "0.51.3"),
                                     ("foreign", "echo frpc version 0.30.0", "frpc version 0.30.0")):
                with self.subTest(name):
                    before = saved()
                    refused = self.choose(home, script(name, body))
                    self.assertEqual(refused.returncode, 1)
                    self.assertIn(said, refused.stderr)
                    self.assertEqual(saved(), before, "nothing saved")
            missing = self.choose(home, os.path.join(home, "nowhere"))
            self.assertEqual(missing.returncode, 1)
            self.assertIn("找不到所选的 frpc 程序", missing.stderr)

            self.assertEqual(self.choose(home, "").returncode, 0)
            self.assertNotIn("frpcProgram", saved())


class PreviewTomlIsSafe(unittest.TestCase):
    HOSTILE = [
        'quote " inside',
        "back\\slash and \\\" both",
        "line\nbreak",
        'evil"\n[[proxies]]\nname = "x',
        "cr\rand\ttab",
        "ctl\x01\x08\x0b\x0c\x1f\x7f",
        "中文 名称",
        "",
    ]

    def test_ordinary_values_match_the_documented_text(self):
        with CliHost() as host:
            config = host.ok("get_config")
            config["proxies"][0].update(enabled=True, remotePort=30022)
            config["token"] = "  tk  "
            self.assertEqual(host.ok("preview_toml", {"config": config}),
                             'serverAddr = "127.0.0.1"\nserverPort = 7000\n\n'
                             'log.level = "info"\nlog.to = "console"\nlog.disablePrintColor = true\n\n'
                             'webServer.addr = "127.0.0.1"\nwebServer.port = 7400\n'
                             'webServer.user = "{{ .Envs.TOVRA_FRPC_ADMIN_USER }}"\n'
                             'webServer.password = "{{ .Envs.TOVRA_FRPC_ADMIN_PASSWORD }}"\n\n'
                             '[auth]\ntoken = "tk"\n\n'
                             '[[proxies]]\nname = "ssh"\ntype = "tcp"\nlocalIP = "127.0.0.1"\n'
                             'localPort = 22\nremotePort = 30022\n\n')

    def test_hostile_values_read_back_exactly_with_no_extra_keys(self):
        with CliHost() as host:
            base = host.ok("get_config")
            for value in self.HOSTILE:
                with self.subTest(value=value):
                    config = json.loads(json.dumps(base))
                    config.update(serverAddr=value, token="t" + value + "t", frpcLogLevel=value)
                    # A name is refused with a line break or a control character in it; the
                    # other values are written escaped.
                    plain = not any(ord(c) < 0x20 or ord(c) == 0x7F for c in value)
                    name = value if plain else "plain"
                    config["proxies"] = [{"name": value, "type": value, "localIp": value,
                                          "localPort": 1, "remotePort": 2, "leaseId": "",
                                          "enabled": True, "remark": ""}]
                    if not plain:
                        refused = host.call("preview_toml", {"config": config})
                        self.assertIn("名称含有换行或控制字符", refused.get("err", ""))
                        config["proxies"][0]["name"] = name
                    text = host.ok("preview_toml", {"config": config})
                    parsed = tomllib.loads(text)
                    self.assertEqual(set(parsed), {"serverAddr", "serverPort", "log",
                                                   "webServer", "auth", "proxies"})
                    self.assertEqual(parsed["serverAddr"], value)
                    self.assertEqual(parsed["log"], {"level": value, "to": "console",
                                                     "disablePrintColor": True})
                    self.assertEqual(parsed["auth"], {"token": ("t" + value + "t").strip()})
                    self.assertEqual(parsed["proxies"], [{
                        "name": name, "type": value, "localIP": value,
                        "localPort": 1, "remotePort": 2}])

    def test_refusals(self):
        with CliHost() as host:
            config = host.ok("get_config")
            self.assertEqual(host.call("preview_toml", {"config": config}),
                             {"err": "请至少启用一条隧道"})
            config["proxies"][0]["enabled"] = True
            self.assertEqual(host.call("preview_toml", {"config": config}),
                             {"err": "隧道「ssh」尚未分配远程端口，请稍候自动申请完成后再启动"})


if __name__ == "__main__":
    unittest.main()
