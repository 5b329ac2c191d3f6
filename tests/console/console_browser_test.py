"""korvane console in headless Chromium against a real korvane-manager:
the page logs in through the printed URL, adds a user with two rights,
changes a cell of the matrix and applies the plan, renames, deletes after
the confirmation, applies a state file and logs out; each step is checked against the manager
with the tool's own commands, not against the page alone.

usage: console_browser_test.py KORVANE KORVANE_MANAGER
With KORVANE_CONSOLE_SCREENSHOTS=FOLDER it also saves the users page and
the matrix at 1280x800 there (scripts/console-screenshots.sh).
Exits 77 (skipped) when Chromium is not installed."""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

import test_net

CHROMIUM = shutil.which("chromium")
DRIVER = shutil.which("chromedriver")
WAIT_S = 20
ADMIN_PASSWORD = "browser-adm1"


def end_with_parent() -> None:
    os.setsid()


class Manager:
    """korvane-manager with a fresh store and two servers, on an address of
    the tests' range of its own."""

    def __init__(self, program: str, folder: str) -> None:
        self.lease = test_net.take_address()
        self.address = self.lease.address
        self.key_file = os.path.join(folder, "key")
        self.password_file = os.path.join(folder, "admin.pw")
        for path, text in ((self.key_file, os.urandom(24).hex()), (self.password_file, ADMIN_PASSWORD)):
            with open(os.open(path, os.O_WRONLY | os.O_CREAT, 0o600), "w") as file:
                file.write(text + "\n")
        self.env = dict(os.environ, KORVANE_PASSWORD_KEY_FILE=self.key_file)
        db = os.path.join(folder, "store.db")
        run = lambda *args: subprocess.run([program, *args], check=True, capture_output=True, env=self.env,
                                           timeout=60)
        run("init", "--db", db, "--admin-password-file", self.password_file, "--hash-iterations", "1000")
        run("servers", "add", "--db", db, "matrix-north", "1", "100")
        self.log_path = os.path.join(folder, "manager.log")
        with open(self.log_path, "w") as log:
            self.process = subprocess.Popen([program, "serve", "--db", db, "--listen", self.address,
                                             "--hash-iterations", "1000"], stdout=log, stderr=subprocess.STDOUT,
                                            env=self.env, preexec_fn=end_with_parent)
        wait_for(lambda: "listening on" in self.log(), "the manager to listen")

    def log(self) -> str:
        with open(self.log_path) as file:
            return file.read()

    def stop(self) -> None:
        self.process.terminate()
        self.process.wait(timeout=30)
        self.lease.close()


def wait_for(condition, what: str, limit: float = WAIT_S):
    """Polls `condition` until it holds (bounded): its value."""
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        try:
            value = condition()
        except Exception as error:  # the page redrew under the look, or an element or a prompt is still to come
            if type(error).__name__ not in ("StaleElementReferenceException", "NoAlertPresentException",
                                            "NoSuchElementException"):
                raise
            value = None
        if value:
            return value
        time.sleep(0.05)
    raise AssertionError(f"waited {limit} s for {what}")


class Tool:
    """The tool against the manager, for what the page's steps did."""

    def __init__(self, program: str, manager: Manager) -> None:
        self.program = program
        self.manager = manager

    def run(self, *args: str, input: str = "") -> str:
        result = subprocess.run([self.program, "--no-prompt", "--password-file", self.manager.password_file,
                                 "--manager", self.manager.address, *args],
                                input=input, capture_output=True, text=True, env=self.manager.env, timeout=60)
        assert result.returncode == 0, result.stderr
        return result.stdout

    def json(self, *args: str):
        return json.loads(self.run("--json", *args))

    def users(self):
        return [user["name"] for user in self.json("users", "list")["users"]]

    def rights(self, name: str):
        return {right["target"]: right["level"] for right in self.json("rights", "show", name)["rights"]}


def main() -> int:
    if CHROMIUM is None or DRIVER is None:
        print("console_browser_test: skipped: chromium and chromium-driver are not installed "
              "(scripts/deps.sh installs them)")
        return 77
    try:
        from selenium import webdriver
        from selenium.webdriver.chrome.service import Service
        from selenium.webdriver.common.by import By
        from selenium.webdriver.common.keys import Keys
    except ImportError as error:
        print(f"console_browser_test: Chromium is installed but Selenium is not ({error}); "
              f"run {sys.executable} with python3-selenium (scripts/deps.sh)")
        return 1
    korvane, manager_program = sys.argv[1], sys.argv[2]
    shots = os.environ.get("KORVANE_CONSOLE_SCREENSHOTS")
    folder = tempfile.mkdtemp(prefix="korvane-console-browser-")
    manager = Manager(manager_program, folder)
    tool = Tool(korvane, manager)
    listen = test_net.take_address()
    console = subprocess.Popen([korvane, "--no-prompt", "--manager", manager.address, "console", "--listen",
                                listen.address + ":0"], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                               env=manager.env, preexec_fn=end_with_parent)
    driver = None
    try:
        url = console.stdout.readline().strip()
        assert url.startswith(f"http://{listen.address}:"), url
        options = webdriver.ChromeOptions()
        options.binary_location = CHROMIUM
        for argument in ("--headless=new", "--no-sandbox", "--window-size=1280,800", "--disable-gpu",
                         "--disable-dev-shm-usage", f"--user-data-dir={folder}/chromium"):
            options.add_argument(argument)
        driver = webdriver.Chrome(service=Service(DRIVER), options=options)
        driver.set_page_load_timeout(WAIT_S)
        browse(driver, By, Keys, url, manager, tool, shots)
        print("console_browser_test: passed")
        return 0
    finally:
        if driver is not None:
            driver.quit()
        console.terminate()
        console.wait(timeout=30)
        listen.close()
        manager.stop()
        shutil.rmtree(folder, ignore_errors=True)


def browse(driver, By, Keys, url, manager, tool, shots) -> None:
    find = lambda css: driver.find_element(By.CSS_SELECTOR, css)

    def shown(css: str):
        def visible():
            found = driver.find_elements(By.CSS_SELECTOR, css)
            return found[0] if found and found[0].is_displayed() else None
        return wait_for(visible, css)

    message = lambda text: wait_for(lambda: text in find("#message").text, f"the message {text!r}")

    def click(css: str) -> None:
        """Clicks what css finds, again where the page redrew it between the
        look and the click (the tab's table is made anew as its data comes)."""
        def clicked():
            driver.find_element(By.CSS_SELECTOR, css).click()
            return True
        wait_for(clicked, f"a click on {css}")

    if shots:
        # A screen of 1280x800 for the pictures, and a few accounts to show in them.
        driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                               {"width": 1280, "height": 800, "deviceScaleFactor": 1, "mobile": False})
        for name, rights in (("alice", ["00000000000000a1:2", "00000000000000b7:1"]),
                             ("bob", ["00000000000000a1:0", "00000000000000c3:1", "00000000000000d4:2"]),
                             ("carol", ["00000000000000b7:2"])):
            tool.run("users", "add", name, "--password-stdin", input=name + "-pw-01\n")
            tool.run("rights", "set", name, *rights)

    # The URL's token becomes a cookie and leaves the address bar.
    driver.get(url)
    wait_for(lambda: "token" not in driver.current_url, "the token to leave the URL")
    shown("#login-view")
    assert find("#login-manager").get_attribute("value") == manager.address
    find("#login-password").send_keys(ADMIN_PASSWORD)
    click("#login-button")
    shown("#users-view")

    # A second tab of the browser gets the same session: no login, and the manager seen once.
    first = driver.current_window_handle
    logins = wait_for(lambda: manager.log().count("command=login status=1 "), "the page's login in the log")
    driver.switch_to.new_window("tab")
    driver.get(url.split("?")[0])
    shown("#users-view")
    assert find("#where").text == "manager " + manager.address
    assert manager.log().count("command=login status=1 ") == logins
    driver.close()
    driver.switch_to.window(first)

    # A name that is markup and a hidden character shows as text.
    tool.run("users", "add", "<b>x\\u202e", "--password-stdin", input="markup-pw1\n")
    find("#users-filter").send_keys("<b>")
    names = lambda: driver.execute_script(
        "return [...document.querySelectorAll('#users-table td.name')].map((cell) => cell.textContent)")
    wait_for(lambda: names() == ["<b>x\\u202E"], "the name, escaped, alone in the filtered list")
    assert driver.find_elements(By.CSS_SELECTOR, "#users-table b") == []
    find("#users-filter").clear()
    find("#users-filter").send_keys(Keys.BACK_SPACE)

    # Add a user with two rights.
    find("#add-name").send_keys("dana")
    find("#add-password").send_keys("dana-pw-1")
    find("#add-password2").send_keys("dana-pw-1")
    find("#add-rights").send_keys("00000000000000a1:1\n00000000000000a2:0")
    click("#add-button")
    message("added user dana")
    assert tool.rights("dana") == {"00000000000000a1": 1, "00000000000000a2": 0}
    wait_for(lambda: driver.find_elements(By.CSS_SELECTOR, '#users-table tr[data-user="dana"]'), "dana's row")
    if shots:
        driver.save_screenshot(os.path.join(shots, "console-users.png"))

    # Change a cell of the matrix, see the plan, apply it.
    click("#tab-matrix")
    level = shown('#matrix-table input[data-user="dana"][data-target="00000000000000a1"]')
    assert level.get_attribute("value") == "1"
    assert find('#matrix-table input[data-user="dana"][data-target="00000000000000a2"]').get_attribute("value") == "0"
    level.clear()
    level.send_keys("2", Keys.TAB)
    click("#plan-button")
    lines = shown("#plan-lines")
    wait_for(lambda: "~ dana rights: 00000000000000a1:1->2" in lines.text, "the plan's line")
    assert tool.rights("dana")["00000000000000a1"] == 1, "the plan alone changed the manager"
    if shots:
        driver.save_screenshot(os.path.join(shots, "console-matrix.png"))
    click("#apply-button")
    wait_for(lambda: "1 of 1 changes applied" in find("#apply-summary").text, "the apply's summary")
    assert tool.rights("dana") == {"00000000000000a1": 2, "00000000000000a2": 0}

    # Rename, then delete after the confirmation that names the user and its rights.
    click("#tab-users")
    click('#users-table tr[data-user="dana"] button.user-rename')
    alert = wait_for(lambda: driver.switch_to.alert, "the rename prompt")
    alert.send_keys("dora")
    alert.accept()
    message("renamed user dana to dora")
    assert "dora" in tool.users() and "dana" not in tool.users()
    wait_for(lambda: driver.find_elements(By.CSS_SELECTOR, '#users-table tr[data-user="dora"] button.user-delete'),
             "dora's row")[0].click()
    question = shown("#confirm-text")
    assert question.text == "Delete user dora and its 2 rights?", question.text
    click("#confirm-yes")
    message("deleted user dora")
    assert "dora" not in tool.users()

    # Apply a state file and see its summary, a new user's password generated and shown once.
    click("#tab-state")
    shown("#state-text").send_keys('[users.erin]\nrights = { "00000000000000e1" = 1 }\n')
    click("#state-plan-button")
    plan = shown("#state-plan-text")
    wait_for(lambda: "+ user erin" in plan.text, "the state's plan")
    assert "erin" not in tool.users(), "the plan alone changed the manager"
    click("#state-apply-button")
    wait_for(lambda: find("#state-apply-summary").text == "2 applied, 0 failed, 0 not run", "the state's summary")
    generated = find("#state-generated").get_attribute("textContent")
    assert generated.startswith("Generated passwords, shown once:\nerin\t"), generated
    assert tool.rights("erin") == {"00000000000000e1": 1}

    # Log out: the manager's log holds a log-out for every login.
    click("#logout")
    shown("#login-view")
    wait_for(lambda: manager.log().count("command=login status=1 ") == manager.log().count("command=logout "),
             "every login's log-out")


if __name__ == "__main__":
    sys.exit(main())
