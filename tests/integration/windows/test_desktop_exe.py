"""tovra.exe, the Windows desktop app, under Wine with Xvfb and a real tray (trayer): the console
and its guards, the tray icon in its states (screenshots kept in build/windows/screens), the window
address handed to TOVRA_OPEN_WITH, the first close of the window told once from the tray, a second
launch that hands over and ends, and 退出 from the tray menu, confirmed while a tunnel runs, ending
the app and frpc.exe. Beside tovra-cli.exe --run on the same data folder, tovra.exe is a window
and tray of that service rather than a second copy."""
import json
import os
import queue
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))
from console_checks import check_guards, invoke, open_session, parse_console_line, request, trade_ticket  # noqa: E402
from loopback import EchoServer, free_port, free_range, wait_port  # noqa: E402
from prerequisite import missing  # noqa: E402
from test_cli_exe import FRPS, LINUX_BIN, WIN_BIN, WINE_RUN, unix_pids_with  # noqa: E402

ROOT = os.path.abspath(os.path.join(HERE, "..", "..", ".."))
SCREENS = os.path.join(ROOT, "build", "windows", "screens")


def wine_path(path):
    return "Z:" + path.replace("/", "\\")


class Display:
    """Xvfb on a free display number with trayer, a real XEmbed notification area, at its top right."""

    def __init__(self):
        read, write = os.pipe()
        self.xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-screen", "0", "1280x800x24",
                                      "-nolisten", "tcp"], pass_fds=(write,),
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write)
        with os.fdopen(read) as f:
            self.name = ":" + f.readline().strip()
        self.env = dict(os.environ, DISPLAY=self.name)
        self.trayer = subprocess.Popen(["trayer", "--edge", "top", "--align", "right", "--widthtype",
                                        "request", "--height", "32", "--transparent", "false",
                                        "--tint", "0xcccccc", "--SetDockType", "true"],
                                       env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def tray_box(self):
        """(x, y, w, h) of the tray's icon area, or None before an icon is in it."""
        out = subprocess.run(["xdotool", "search", "--class", "trayer"], env=self.env,
                             capture_output=True, text=True).stdout.split()
        for window in out:
            geo = subprocess.run(["xdotool", "getwindowgeometry", "--shell", window], env=self.env,
                                 capture_output=True, text=True).stdout
            values = dict(line.split("=", 1) for line in geo.split() if "=" in line)
            w, h = int(values.get("WIDTH", 0)), int(values.get("HEIGHT", 0))
            if w >= 16 and h >= 16:
                return int(values["X"]), int(values["Y"]), w, h
        return None

    def shot(self, box, name):
        """A screenshot of the box, kept for a person to look at; its bytes."""
        os.makedirs(SCREENS, exist_ok=True)
        path = os.path.join(SCREENS, name)
        x, y, w, h = box
        subprocess.run(["import", "-window", "root", "-crop", f"{w}x{h}+{x}+{y}", "+repage", path],
                       env=self.env, check=True)
        return subprocess.run(["convert", path, "rgb:-"], capture_output=True, check=True).stdout

    def close(self):
        for p in (self.trayer, self.xvfb):
            p.terminate()
            p.wait(timeout=10)


class DesktopExe(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        for tool in ("Xvfb", "trayer", "xdotool", "import", "convert", "xclip"):
            if shutil.which(tool) is None:
                missing(f"{tool} is not installed")
        for path in (os.path.join(WIN_BIN, "tovra.exe"), os.path.join(WIN_BIN, "record-url.exe"),
                     os.path.join(WIN_BIN, "frpc.exe"), os.path.join(WIN_BIN, "ui", "index.html"),
                     FRPS, os.path.join(LINUX_BIN, "tovra-demo-platform")):
            if not os.path.exists(path):
                missing(path)

    def setUp(self):
        # A Wine server left by earlier tests that ran with no display would serve the app without
        # one: no tray and no window. It starts afresh under this test's display.
        subprocess.run(["wineserver", "-k"], capture_output=True)
        subprocess.run(["wineserver", "-w"], capture_output=True)
        self.tmp = tempfile.TemporaryDirectory(prefix="tovra-desktop-")
        self.addCleanup(self.tmp.cleanup)
        data = os.path.join(self.tmp.name, "demo.json")
        with open(data, "w") as f:
            json.dump({"announcements": [], "releases": []}, f)
        self.api_port, self.frps_port = free_port(), free_port()
        first = free_range(20)
        demo = subprocess.Popen(
            [os.path.join(LINUX_BIN, "tovra-demo-platform"), "--listen", f"127.0.0.1:{self.api_port}",
             "--frps-port", str(self.frps_port), "--frps-bin", FRPS, "--data", data,
             "--port-range", f"{first}-{first + 19}"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: (demo.terminate(), demo.wait(timeout=15)))
        wait_port(self.api_port)
        self.echo = EchoServer()
        self.display = Display()
        self.addCleanup(self.display.close)
        self.data_home = os.path.join(self.tmp.name, "data")
        os.makedirs(self.data_home)
        self.url_file = os.path.join(self.tmp.name, "urls.txt")
        open(self.url_file, "w").close()
        self.alert_file = os.path.join(self.tmp.name, "alerts.txt")
        # Each child program the app starts, with its creation flags.
        self.child_trace = os.path.join(self.tmp.name, "children.txt")
        # The browser stand-in keeps running, as a browser with the window open, while this exists.
        self.hold_file = os.path.join(self.tmp.name, "window-open")
        open(self.hold_file, "w").close()
        self.env = dict(self.display.env, TOVRA_DATA_HOME=wine_path(self.data_home),
                        TOVRA_OPEN_WITH=wine_path(os.path.join(WIN_BIN, "record-url.exe")),
                        TOVRA_URL_FILE=wine_path(self.url_file), TOVRA_URL_HOLD=wine_path(self.hold_file),
                        TOVRA_ALERT_TRACE=wine_path(self.alert_file),
                        TOVRA_CHILD_TRACE=wine_path(self.child_trace))
        # The prefix outlives the run: the first-close notice must be due again.
        subprocess.run([WINE_RUN, "reg", "delete", r"HKCU\Software\molvek\TOVRA\tray", "/v",
                        "closeNoticeShown", "/f"], env=self.env, capture_output=True)

    def launch(self):
        return subprocess.Popen([WINE_RUN, os.path.join(WIN_BIN, "tovra.exe")], env=self.env,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def frpc_pids(self):
        """This test's frpc.exe: its command line names the test's own data folder."""
        pids = []
        for pid in unix_pids_with(os.path.basename(self.tmp.name)):
            try:
                with open(f"/proc/{pid}/cmdline", "rb") as f:
                    # The program, not a folder that happens to hold the word (a checkout path).
                    if b"frpc.exe" in f.read().lower():
                        pids.append(pid)
            except OSError:
                pass
        return pids

    def urls(self):
        with open(self.url_file, encoding="utf-8") as f:
            return [line.strip() for line in f if line.strip()]

    def close_notices(self):
        if not os.path.exists(self.alert_file):
            return []
        with open(self.alert_file, encoding="utf-8") as f:
            # In the app's language: Wine's locale decides until a language is saved.
            return [line for line in f
                    if line.startswith(("TOVRA 仍在运行 | ", "TOVRA is still running | "))]

    def page_stream(self, port, secret, view):
        """The event stream of a page named `view`, as a raw socket (its end is read as such)."""
        sock = socket.create_connection(("127.0.0.1", port), timeout=20)
        self.addCleanup(sock.close)
        sock.sendall(f"GET /api/events?view={view} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
                     f"X-Tovra-Session: {secret}\r\nConnection: close\r\n\r\n".encode())
        self.assertIn(b" 200 ", sock.recv(4096))
        return sock

    @staticmethod
    def ended_within(sock, seconds):
        """True when the console ends the stream within `seconds`."""
        deadline = time.monotonic() + seconds
        try:
            while time.monotonic() < deadline:
                sock.settimeout(max(0.1, deadline - time.monotonic()))
                if not sock.recv(65536):
                    return True
        except socket.timeout:
            pass
        except OSError:
            return True
        return False

    def page_gone(self, port, secret, view, sock):
        status, _, _ = request(port, "POST", "/api/view",
                               {"Host": f"127.0.0.1:{port}", "X-Tovra-Session": secret,
                                "Content-Type": "application/json"},
                               json.dumps({"view": view, "state": "gone"}))
        self.assertEqual(status, 204)
        self.assertTrue(self.ended_within(sock, 5), "a page that goes ends its stream at once")

    def check_first_close(self, port, secret):
        """The window's page is reloaded (not a close); then its browser ends: the page's stream
        ends at once and the tray says once that TOVRA keeps running. A later page that says it
        goes is not told again."""
        before = self.page_stream(port, secret, "before-reload")
        self.page_gone(port, secret, "before-reload", before)
        after = self.page_stream(port, secret, "after-reload")
        time.sleep(6)
        self.assertEqual(self.close_notices(), [], "a reloaded page is no close")
        os.remove(self.hold_file)  # the browser's window closes, and its process ends
        self.assertTrue(self.ended_within(after, 10), "the browser's end ends its page's stream")
        self.wait("the first close told from the tray", lambda: len(self.close_notices()) == 1, 30)
        again = self.page_stream(port, secret, "reopened")
        self.page_gone(port, secret, "reopened", again)
        time.sleep(6)
        self.assertEqual(len(self.close_notices()), 1, "told once only")

    def wait(self, what, check, timeout=120):
        deadline = time.time() + timeout
        while time.time() < deadline:
            value = check()
            if value:
                return value
            time.sleep(0.5)
        self.fail(f"{what}: not within {timeout} s")

    def confirm_quit(self):
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            found = subprocess.run(["xdotool", "search", "--name", "^退出 TOVRA$"], env=self.display.env,
                                   capture_output=True, text=True).stdout.split()
            if found:
                box = found[-1]
                subprocess.run(["xdotool", "windowfocus", "--sync", box], env=self.display.env)
                subprocess.run(["xdotool", "key", "--window", box, "y"], env=self.display.env)
                return
            time.sleep(0.5)

    def test_tray_window_single_instance_and_quit(self):
        app = self.launch()
        self.addCleanup(lambda: app.poll() is None and app.kill())
        # The window opens at once: its address, with a one-time ticket and no secret, is all the
        # browser's command line holds; the page trades it for its session.
        url = self.wait("the window address", lambda: self.urls() and self.urls()[0])
        _, port, ticket = parse_console_line("console: " + url)
        secret = open_session(port, ticket)
        check_guards(self, port, secret, ticket)
        self.check_first_close(port, secret)

        box = self.wait("the tray icon", self.display.tray_box)
        stopped = self.display.shot(box, "tray-stopped.png")

        # A leased tunnel switched on: the real frpc.exe connects to the real frps.
        config = invoke(port, secret, "get_config")["ok"]
        config.update(apiBase=f"http://127.0.0.1:{self.api_port}/", serverAddr="127.0.0.1",
                      serverPort=self.frps_port, bypassProxy=True)
        # The quit question is read in Chinese; under Wine the app would follow Wine's locale.
        config["language"] = "zh-CN"
        self.assertIn("ok", invoke(port, secret, "save_client_config", {"config": config}))
        config["proxies"] = [{"name": "echo", "type": "tcp", "localIp": "127.0.0.1",
                              "localPort": self.echo.port, "remotePort": 0, "leaseId": "",
                              "enabled": False, "remark": ""}]
        config, _ = invoke(port, secret, "allocate_remote_port", {"config": config, "proxyIndex": 0})["ok"]
        config["proxies"][0]["enabled"] = True
        self.assertIn("ok", invoke(port, secret, "start_engine", {"config": config}))
        self.wait("connected", lambda: invoke(port, secret, "get_engine_status")["ok"]["status"] == "connected")
        self.wait("frpc.exe runs", self.frpc_pids, 30)
        # The pickers read the system's tables (no program runs for them): the local service the
        # tunnel forwards to is listed (under Wine a Linux program's socket has no Windows owner),
        # and the loopback entry heads the address list.
        ports = invoke(port, secret, "list_listening_ports")["ok"]
        self.assertTrue(any(p["port"] == self.echo.port and p["protocol"] == "tcp"
                            for group in ports for p in group["ports"]), ports)
        ips = invoke(port, secret, "list_local_ips")["ok"]
        self.assertEqual(ips[0], {"ip": "127.0.0.1", "name": "本机回环"})
        # The icon follows the state: once every tunnel runs it settles on the running mark.
        def settled():
            first = self.display.shot(box, "tray-running.png")
            time.sleep(1.5)
            return first != stopped and self.display.shot(box, "tray-running.png") == first
        self.wait("the icon settles on the running state", settled, 30)

        # A second launch hands over to the first, which shows its window again, and ends. The
        # browser it runs ends at once, as one that hands the address to a running browser does:
        # that is no close, and a page open meanwhile keeps its stream.
        page = self.page_stream(port, secret, "open-page")
        second = self.launch()
        self.assertEqual(second.wait(timeout=120), 0)
        self.wait("the first copy shows its window", lambda: len(self.urls()) == 2, 30)
        # Each browser gets a fresh ticket; what the first one's command line held opens nothing.
        _, again_port, again = parse_console_line("console: " + self.urls()[1])
        self.assertEqual(again_port, port)
        self.assertNotEqual(again, ticket)
        self.assertEqual(trade_ticket(port, ticket, f"http://127.0.0.1:{port}")[0], 403)
        open_session(port, again)
        self.assertFalse(self.ended_within(page, 8), "a browser that handed over is no close")
        page.close()

        # A browser that lives on without a window (Edge and Chrome keep running in the background
        # after their last window closes; the held stand-in has none): a second launch gives it the
        # address again, which opens a window, rather than raising nothing.
        open(self.hold_file, "w").close()
        self.assertEqual(self.launch().wait(timeout=120), 0)
        self.wait("a browser started again", lambda: len(self.urls()) == 3, 30)
        time.sleep(6)  # past the moment its first window may still be on the way
        self.assertEqual(self.launch().wait(timeout=120), 0)
        self.wait("the background browser asked again", lambda: len(self.urls()) == 4, 30)
        os.remove(self.hold_file)

        # 退出 from the tray's menu: the last item, chosen with the keyboard once the menu is open.
        # Under a busy Wine the menu may open after the keys were sent; then it is tried again.
        x, y, w, h = box
        for _ in range(4):
            subprocess.run(["xdotool", "mousemove", str(x + w // 2), str(y + h // 2), "click", "3"],
                           env=self.display.env, check=True)
            time.sleep(3)
            subprocess.run(["xdotool", "key", "Up", "Return"], env=self.display.env, check=True)
            # A tunnel runs, so 退出 asks first: "Y" confirms, sent to the question's own window
            # (nothing gives it the keyboard on a display without a window manager).
            self.confirm_quit()
            try:
                app.wait(timeout=20)
                break
            except subprocess.TimeoutExpired:
                subprocess.run(["xdotool", "key", "Escape"], env=self.display.env)
        self.assertEqual(app.wait(timeout=60), 0)
        self.wait("frpc.exe ends with the app", lambda: not self.frpc_pids(), 30)
        self.check_children_had_no_window()

    def test_logon_launch_stays_in_the_tray_when_chosen(self):
        """With 登录时不打开窗口 on, the log-on entry (which starts tovra.exe with --logon) leaves
        the window closed and the icon in the tray; a second launch opens it. A launch by hand
        still opens the window."""
        app = self.launch()
        self.addCleanup(lambda: app.poll() is None and app.kill())
        url = self.wait("the window address", lambda: self.urls() and self.urls()[0])
        _, port, ticket = parse_console_line("console: " + url)
        secret = open_session(port, ticket)
        config = invoke(port, secret, "get_config")["ok"]
        self.assertFalse(config["hideWindowAtLogon"], "off by default")
        config["hideWindowAtLogon"] = True
        self.assertIn("ok", invoke(port, secret, "save_client_config", {"config": config}))
        self.assertIn("ok", invoke(port, secret, "set_autostart_enabled", {"enabled": True}))
        self.addCleanup(lambda: subprocess.run(
            [WINE_RUN, "reg", "delete", r"HKCU\Software\Microsoft\Windows\CurrentVersion\Run",
             "/v", "TOVRA", "/f"], env=self.env, capture_output=True))
        entry = subprocess.run([WINE_RUN, "reg", "query", r"HKCU\Software\Microsoft\Windows\CurrentVersion\Run",
                                "/v", "TOVRA"], env=self.env, capture_output=True, text=True).stdout
        self.assertIn('tovra.exe" --logon', entry)
        subprocess.run([WINE_RUN, "taskkill", "/im", "tovra.exe"], env=self.env, capture_output=True)
        self.assertEqual(app.wait(timeout=60), 0)

        logon = subprocess.Popen([WINE_RUN, os.path.join(WIN_BIN, "tovra.exe"), "--logon"], env=self.env,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: logon.poll() is None and logon.kill())
        self.wait("the tray icon", self.display.tray_box)
        time.sleep(5)
        self.assertEqual(len(self.urls()), 1, "no window at log-on")
        self.assertEqual(self.launch().wait(timeout=120), 0)
        self.wait("the window opened by a second launch", lambda: len(self.urls()) == 2, 30)
        subprocess.run([WINE_RUN, "taskkill", "/im", "tovra.exe"], env=self.env, capture_output=True)
        self.assertEqual(logon.wait(timeout=60), 0)

    def test_no_browser_is_told_and_the_address_offered(self):
        """No browser window can be opened (the program named is gone): the tray says so, and the
        question that follows puts the window's address on the clipboard."""
        self.env["TOVRA_OPEN_WITH"] = wine_path(os.path.join(self.tmp.name, "no-such-browser.exe"))
        app = self.launch()
        self.addCleanup(lambda: app.poll() is None and app.kill())
        titles = ("无法打开 TOVRA 的窗口", "Cannot open the TOVRA window")

        def notices():
            if not os.path.exists(self.alert_file):
                return []
            with open(self.alert_file, encoding="utf-8") as f:
                return [line.strip() for line in f]
        self.wait("the tray's notice", lambda: any(n.startswith(titles) for n in notices()), 120)
        def question():
            for title in titles:
                found = subprocess.run(["xdotool", "search", "--name", f"^{title}$"], env=self.display.env,
                                       capture_output=True, text=True).stdout.split()
                if found:
                    return found[-1]
            return None
        box = self.wait("the question", question, 30)
        subprocess.run(["xdotool", "windowfocus", "--sync", box], env=self.display.env)
        subprocess.run(["xdotool", "key", "--window", box, "y"], env=self.display.env)
        self.wait("the address copied", lambda: "clipboard | window address" in notices(), 30)
        copied = self.wait("the address on the clipboard", lambda: subprocess.run(
            ["xclip", "-o", "-selection", "clipboard"], env=self.display.env, capture_output=True,
            text=True).stdout.strip(), 30)
        _, port, ticket = parse_console_line("console: " + copied)
        secret = open_session(port, ticket)
        self.assertIn("ok", invoke(port, secret, "get_app_version"))
        subprocess.run([WINE_RUN, "taskkill", "/im", "tovra.exe"], env=self.env, capture_output=True)
        self.assertEqual(app.wait(timeout=60), 0)

    def check_children_had_no_window(self):
        """Every program the app started (frpc.exe, the browser) was created without a console
        window: a GUI program's console child would otherwise show one for as long as it runs."""
        with open(self.child_trace, encoding="utf-8") as f:
            children = [line.strip().split(" ", 1) for line in f if line.strip()]
        programs = [program.lower() for _, program in children]
        for name in ("frpc.exe", "record-url.exe"):
            self.assertTrue(any(p.endswith(name) for p in programs), f"{name} not among {programs}")
        for flags, program in children:
            self.assertTrue(int(flags, 16) & 0x08000000, f"{program} started with {flags}")

    def echo_through(self, port):
        """What the echo service behind the tunnel sends back through the public port, or None."""
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=5) as c:
                c.sendall(b"no page needed")
                return c.recv(4096)
        except OSError:
            return None

    def test_saved_tunnels_come_up_with_no_page_and_the_tray_restarts_frpc(self):
        """Saved as on before the launch, with no port leased yet: tovra.exe leases it and starts
        frpc.exe by itself while the window program opens nothing; the tray's 重新连接 then starts
        frpc.exe afresh, still with no page."""
        folder = os.path.join(self.data_home, "com.molvek.tovra")
        os.makedirs(folder)
        config_file = os.path.join(folder, "client-config.json")
        with open(config_file, "w", encoding="utf-8") as f:
            json.dump({"serverAddr": "127.0.0.1", "serverPort": self.frps_port,
                       "apiBase": f"http://127.0.0.1:{self.api_port}/", "bypassProxy": True,
                       "language": "zh-CN", "webPort": free_port(),
                       "proxies": [{"name": "echo", "type": "tcp", "localIp": "127.0.0.1",
                                    "localPort": self.echo.port, "enabled": True}]}, f)
        app = self.launch()
        self.addCleanup(lambda: app.poll() is None and app.kill())

        def leased():
            with open(config_file, encoding="utf-8") as f:
                return json.load(f)["proxies"][0].get("remotePort", 0)
        port = self.wait("the port leased at launch", leased, 120)
        self.assertEqual(self.wait("bytes through the public port", lambda: self.echo_through(port), 120),
                         b"NO PAGE NEEDED")
        first = self.wait("frpc.exe runs", self.frpc_pids, 30)

        # 重新连接: the second item of the tray's menu, chosen with the keyboard once it is open.
        box = self.wait("the tray icon", self.display.tray_box)
        x, y, w, h = box
        restarted = False
        for _ in range(4):
            subprocess.run(["xdotool", "mousemove", str(x + w // 2), str(y + h // 2), "click", "3"],
                           env=self.display.env, check=True)
            time.sleep(3)
            subprocess.run(["xdotool", "key", "Down", "Down", "Return"], env=self.display.env,
                           check=True)
            deadline = time.time() + 30
            while time.time() < deadline and not restarted:
                pids = self.frpc_pids()
                restarted = bool(pids) and not set(pids) & set(first)
                time.sleep(0.5)
            if restarted:
                break
            subprocess.run(["xdotool", "key", "Escape"], env=self.display.env)
        self.assertTrue(restarted, "the tray's 重新连接 started no new frpc.exe")
        self.assertEqual(self.wait("bytes after the restart", lambda: self.echo_through(port), 60),
                         b"NO PAGE NEEDED")
        self.assertEqual(len(self.urls()), 1, "no page was needed for any of it")

    def save_tunnel_as_on(self):
        """The data folder's configuration: one tunnel to the echo service, saved as on, no port
        leased yet. Its path."""
        folder = os.path.join(self.data_home, "com.molvek.tovra")
        os.makedirs(folder, exist_ok=True)
        config_file = os.path.join(folder, "client-config.json")
        with open(config_file, "w", encoding="utf-8") as f:
            json.dump({"serverAddr": "127.0.0.1", "serverPort": self.frps_port,
                       "apiBase": f"http://127.0.0.1:{self.api_port}/", "bypassProxy": True,
                       "language": "zh-CN", "webPort": free_port(),
                       "proxies": [{"name": "echo", "type": "tcp", "localIp": "127.0.0.1",
                                    "localPort": self.echo.port, "enabled": True}]}, f)
        return config_file

    def run_service(self):
        """tovra-cli.exe --run on this test's data folder (the same Wine user as tovra.exe); a
        queue of its standard error's lines."""
        service = subprocess.Popen([WINE_RUN, os.path.join(WIN_BIN, "tovra-cli.exe"), "--run"],
                                   env=self.env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.PIPE)
        self.addCleanup(lambda: service.poll() is None and (service.kill(), service.wait()))
        lines = queue.Queue()

        def read():
            for raw in service.stderr:
                lines.put(raw.decode("utf-8", "replace").rstrip("\r\n"))
        threading.Thread(target=read, daemon=True).start()
        return service, lines

    def wait_line(self, lines, wanted, timeout=120):
        deadline = time.time() + timeout
        seen = []
        while time.time() < deadline:
            try:
                line = lines.get(timeout=1)
            except queue.Empty:
                continue
            seen.append(line)
            if wanted in line:
                return line
        self.fail(f"no line with {wanted!r} within {timeout} s; seen: {seen}")

    def quit_from_tray(self, app, keys):
        """退出 from the tray's menu, then `keys` sent to the question it asks; True once the app
        ended. Tried again when a busy Wine opened the menu after the keys were sent."""
        x, y, w, h = self.wait("the tray icon", self.display.tray_box)
        for _ in range(4):
            subprocess.run(["xdotool", "mousemove", str(x + w // 2), str(y + h // 2), "click", "3"],
                           env=self.display.env, check=True)
            time.sleep(3)
            subprocess.run(["xdotool", "key", "Up", "Return"], env=self.display.env, check=True)
            deadline = time.monotonic() + 10
            while time.monotonic() < deadline:
                found = subprocess.run(["xdotool", "search", "--name", "^退出 TOVRA$"],
                                       env=self.display.env, capture_output=True, text=True).stdout.split()
                if found:
                    subprocess.run(["xdotool", "windowfocus", "--sync", found[-1]], env=self.display.env)
                    subprocess.run(["xdotool", "key", "--window", found[-1], *keys], env=self.display.env)
                    break
                time.sleep(0.5)
            try:
                app.wait(timeout=20)
                return True
            except subprocess.TimeoutExpired:
                subprocess.run(["xdotool", "key", "Escape"], env=self.display.env)
        return False

    def test_a_launch_beside_the_service_becomes_its_window(self):
        """tovra-cli.exe --run runs the saved tunnel; tovra.exe launched on the same data folder
        opens the service's own console (a fresh ticket each time), draws the service's summary in
        its tray and starts no frpc.exe of its own. 退出 with Enter only closes the window: the
        service's tunnel keeps running; 停止隧道 stops it. A window of a service that ends goes
        with it."""
        self.save_tunnel_as_on()
        service, lines = self.run_service()
        started = self.wait_line(lines, "frpc started pid=")
        frpc_pid = int(started.split("pid=")[1].split()[0])
        self.wait_line(lines, "[state] connected")
        before = self.wait("the service's frpc.exe", self.frpc_pids, 30)

        app = self.launch()
        self.addCleanup(lambda: app.poll() is None and app.kill())
        url = self.wait("the window address", lambda: self.urls() and self.urls()[0])
        self.assertIn("#ticket=", url)
        _, port, ticket = parse_console_line("console: " + url)
        secret = open_session(port, ticket)
        status = invoke(port, secret, "get_engine_status")["ok"]
        self.assertEqual((status["status"], status["pid"]), ("connected", frpc_pid))
        time.sleep(5)  # time enough for a second core to have started one
        self.assertIsNone(app.poll(), "the window of the service ended on its own")
        self.assertEqual(sorted(self.frpc_pids()), sorted(before), "a second frpc.exe was started")

        # The tray follows the service's own state: its tunnel stopped there changes the icon,
        # and 重新连接 in the tray brings it back through the service.
        box = self.wait("the tray icon", self.display.tray_box)

        def settled(name, unlike=None):
            def check():
                first = self.display.shot(box, name)
                time.sleep(1.5)
                return first != unlike and self.display.shot(box, name) == first and first
            return self.wait(f"the icon settles ({name})", check, 30)
        running = settled("attached-running.png")
        self.assertIn("ok", invoke(port, secret, "stop_engine"))
        settled("attached-stopped.png", unlike=running)
        self.wait("the service's frpc.exe ends", lambda: not self.frpc_pids(), 30)
        x, y, w, h = box
        for _ in range(4):
            subprocess.run(["xdotool", "mousemove", str(x + w // 2), str(y + h // 2), "click", "3"],
                           env=self.display.env, check=True)
            time.sleep(3)
            subprocess.run(["xdotool", "key", "Down", "Down", "Return"], env=self.display.env,
                           check=True)
            deadline = time.time() + 30
            while time.time() < deadline and not self.frpc_pids():
                time.sleep(0.5)
            if self.frpc_pids():
                break
            subprocess.run(["xdotool", "key", "Escape"], env=self.display.env)
        self.wait("connected again", lambda: invoke(port, secret, "get_engine_status")["ok"]["status"]
                  == "connected", 60)
        again_running = self.frpc_pids()
        self.assertEqual(len(again_running), 1, again_running)

        # 退出, and Enter on the question: the default only closes the window.
        self.assertTrue(self.quit_from_tray(app, ["Return"]), "退出 did not end the window")
        self.assertEqual(app.wait(timeout=30), 0)
        self.assertIsNone(service.poll(), "the service ended with the window")
        self.assertEqual(self.frpc_pids(), again_running, "the service's tunnel was touched")
        self.assertEqual(invoke(port, secret, "get_engine_status")["ok"]["status"], "connected")

        # A second window of the service gets a ticket of its own; 退出 there with 停止隧道 stops
        # the service's tunnel and leaves the service running.
        again = self.launch()
        self.addCleanup(lambda: again.poll() is None and again.kill())
        second = self.wait("the second window address", lambda: len(self.urls()) == 2 and self.urls()[1])
        self.assertNotEqual(parse_console_line("console: " + second)[2], ticket)
        self.assertTrue(self.quit_from_tray(again, ["s"]), "退出 did not end the window")
        self.assertEqual(again.wait(timeout=30), 0)
        self.assertEqual(invoke(port, secret, "get_engine_status")["ok"]["status"], "stopped")
        self.wait("the service's frpc.exe ends", lambda: not self.frpc_pids(), 30)
        self.assertIsNone(service.poll(), "the service ended with its tunnels")

        # A window of a service that ends goes with it.
        last = self.launch()
        self.addCleanup(lambda: last.poll() is None and last.kill())
        self.wait("the third window address", lambda: len(self.urls()) == 3)
        time.sleep(3)
        service.send_signal(signal.SIGKILL)
        service.wait(timeout=20)
        self.assertEqual(again.wait(timeout=60), 0)

if __name__ == "__main__":
    unittest.main()
