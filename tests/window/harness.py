"""What the window tests share: a private desktop, the real window driven over WebDriver, and the
X tools that look at it from outside.

The desktop lives in a temporary folder with its own HOME and XDG folders, its own X display
(Xvfb), its own session bus and an unlocked keyring on it, so that nothing the window starts
(keyring, accessibility bus, settings) touches the user's own. WebKitWebDriver (Debian's
webkit2gtk-driver) drives the real GTK window; TAMSEL_AUTOMATION=1 lets it in.

A module of window tests calls start_desktop() in setUpModule and stop_desktop() in
tearDownModule, and its tests derive from WindowTest; scripts/test runs every tests/window/test_*.py.

TAMSEL_BIN names the executable. TAMSEL_SMOKE_ARTIFACTS, when set, names a folder that receives
the screenshots. With TAMSEL_REQUIRE_PROGRAMS=1 (scripts/test sets it) a missing program fails
the tests instead of skipping them.
"""
import json
import os
import random
import re
import shutil
import socket
import sqlite3
import subprocess
import tempfile
import time
import unittest
import urllib.error
import urllib.request
from contextlib import closing
from pathlib import Path

BIN = os.path.realpath(os.environ.get('TAMSEL_BIN') or 'build/tamsel')
ARTIFACTS = os.environ.get('TAMSEL_SMOKE_ARTIFACTS') or ''
KEYRING_PASSWORD = b'tamsel-test-keyring'  # an empty one would leave no usable login collection

# Program -> the Debian package that has it.
PROGRAMS = {
    'dbus-daemon': 'dbus', 'Xvfb': 'xvfb', 'WebKitWebDriver': 'webkit2gtk-driver', 'xdotool': 'xdotool',
    'xwininfo': 'x11-utils', 'xprop': 'x11-utils', 'import': 'imagemagick', 'convert': 'imagemagick',
    'gnome-keyring-daemon': 'gnome-keyring',
}


def require(programs):
    """Skips the calling test (or fails it under TAMSEL_REQUIRE_PROGRAMS=1) when a program is missing."""
    missing = [f'{name} (Debian package {programs[name]})' for name in programs if not shutil.which(name)]
    if not missing:
        return
    message = 'not installed: ' + ', '.join(missing)
    if os.environ.get('TAMSEL_REQUIRE_PROGRAMS') == '1':
        raise RuntimeError(message)
    raise unittest.SkipTest(message)


def wait_for(what, probe, timeout=20.0):
    """Polls `probe` until it answers something truthy, and answers that."""
    end = time.monotonic() + timeout
    last = None
    while time.monotonic() < end:
        last = probe()
        if last:
            return last
        time.sleep(0.05)
    raise TimeoutError(f'timed out waiting for {what} (last: {last!r})')


def free_port():
    with socket.socket() as s:
        s.bind(('127.0.0.1', 0))
        return s.getsockname()[1]


def x(*args):
    """The output of an X tool (or any program), as text."""
    return subprocess.run(args, capture_output=True, text=True).stdout


class Desktop:
    """The private desktop: folders, session bus, keyring and X display, set into os.environ."""

    def __init__(self):
        self.work = Path(tempfile.mkdtemp(prefix='tamsel-window-'))
        self.home = self.work / 'home'
        self.data = self.work / 'data'
        self._saved_env = None
        self._bus_pid = None
        self._xvfb = None

    def start(self):
        for name in ('home', 'data', 'cache', 'config', 'runtime'):
            (self.work / name).mkdir()
        (self.work / 'runtime').chmod(0o700)
        self._saved_env = dict(os.environ)
        os.environ.update(HOME=str(self.home), XDG_DATA_HOME=str(self.data), XDG_CACHE_HOME=str(self.work / 'cache'),
                          XDG_CONFIG_HOME=str(self.work / 'config'), XDG_RUNTIME_DIR=str(self.work / 'runtime'),
                          GDK_BACKEND='x11', NO_AT_BRIDGE='1', NO_COLOR='1',
                          XDG_CURRENT_DESKTOP='SmokeDesk:GNOME', XDG_SESSION_TYPE='x11')
        # A GNOME_KEYRING_CONTROL inherited from an outer session names a daemon on another bus:
        # the keyring activated here would hand lookups to it, and they would hang.
        for name in ('WAYLAND_DISPLAY', 'GNOME_KEYRING_CONTROL', 'DBUS_SESSION_BUS_ADDRESS', 'SSH_AUTH_SOCK'):
            os.environ.pop(name, None)
        self._start_bus()
        self._start_display()

    def stop(self):
        if self._xvfb:
            self._xvfb.terminate()
            self._xvfb.wait(10)
        if self._bus_pid:
            # The keyring daemon ends with its bus.
            try:
                os.kill(self._bus_pid, 15)
            except ProcessLookupError:
                pass
        if self._saved_env is not None:
            os.environ.clear()
            os.environ.update(self._saved_env)
        shutil.rmtree(self.work, ignore_errors=True)

    def _start_bus(self):
        # The bus's chatter (and that of what it activates) goes to a log, not into the results.
        with open(self.work / 'bus.log', 'w') as log:
            out = subprocess.run(['dbus-daemon', '--session', '--fork', '--print-address=1', '--print-pid=1'],
                                 stdout=subprocess.PIPE, stderr=log, text=True, check=True).stdout.split('\n')
        os.environ['DBUS_SESSION_BUS_ADDRESS'] = out[0]
        self._bus_pid = int(out[1])
        with open(self.work / 'bus.log', 'a') as log:
            out = subprocess.run(['gnome-keyring-daemon', '--daemonize', '--unlock', '--components=secrets'],
                                 input=KEYRING_PASSWORD, stdout=subprocess.PIPE, stderr=log, check=True).stdout.decode()
        control = re.search(r'^GNOME_KEYRING_CONTROL=(.*)$', out, re.M)
        if control:
            os.environ['GNOME_KEYRING_CONTROL'] = control.group(1)

    def _start_display(self):
        # A display number of our own, well away from the ones people and other tests pick by hand.
        for _ in range(20):
            n = random.randint(200, 899)
            if os.path.exists(f'/tmp/.X{n}-lock') or os.path.exists(f'/tmp/.X11-unix/X{n}'):
                continue
            log = open(self.work / 'xvfb.log', 'w')
            xvfb = subprocess.Popen(['Xvfb', f':{n}', '-screen', '0', '1600x1000x24', '-nolisten', 'tcp', '-noreset'],
                                    stdout=log, stderr=subprocess.STDOUT)
            log.close()
            socket_path = f'/tmp/.X11-unix/X{n}'
            try:
                wait_for('Xvfb', lambda: os.path.exists(socket_path) or xvfb.poll() is not None, 10)
            except TimeoutError:
                pass
            if os.path.exists(socket_path) and xvfb.poll() is None:
                self._xvfb = xvfb
                os.environ['DISPLAY'] = f':{n}'
                return
            xvfb.kill()
            xvfb.wait()
        raise RuntimeError('Xvfb did not start: ' + (self.work / 'xvfb.log').read_text())


def tamsel_windows():
    """Visible top-level windows titled Tamsel, by their label (WM_WINDOW_ROLE)."""
    found = {}
    for wid in x('xdotool', 'search', '--onlyvisible', '--name', '^Tamsel$').split():
        role = re.search(r'"(.*)"', x('xprop', '-id', wid, 'WM_WINDOW_ROLE'))
        if role:
            found[role.group(1)] = wid
    return found


def x_geometry(wid):
    """[x, y, width, height] of an X window on the screen."""
    info = x('xwininfo', '-id', wid)
    field = lambda name: int(re.search(rf'{name}:\s+(-?\d+)', info).group(1))
    return [field('Absolute upper-left X'), field('Absolute upper-left Y'), field('Width'), field('Height')]


def shown_maximized(wid):
    return '_NET_WM_STATE_MAXIMIZED_HORZ' in x('xprop', '-id', wid, '_NET_WM_STATE')


def screenshot(work, name):
    path = os.path.join(work, f'{name}.png')
    subprocess.run(['import', '-window', 'root', path], check=True)
    if ARTIFACTS:
        os.makedirs(ARTIFACTS, exist_ok=True)
        shutil.copy(path, ARTIFACTS)
    return path


def pixel(path, px, py):
    """The colour of one pixel of a screenshot as RRGGBB."""
    return x('convert', path, '-depth', '8', '-crop', f'1x1+{px}+{py}', '-format', '%[hex:u]', 'info:').strip()[:6]


class Driver:
    """A WebDriver session that starts the executable and drives its windows; the host's own output
    goes to the driver's log."""

    def __init__(self, work, name):
        self.port = free_port()
        self.log_path = os.path.join(work, f'driver-{name}.log')
        self.log = open(self.log_path, 'w')
        self.driver = subprocess.Popen(['WebKitWebDriver', f'--port={self.port}'], env=dict(os.environ, TAMSEL_AUTOMATION='1'),
                                       stdout=self.log, stderr=subprocess.STDOUT)
        try:
            wait_for('the driver', lambda: self.call('GET', '/status', session=False).get('ready'))
            caps = {'capabilities': {'alwaysMatch': {'webkitgtk:browserOptions': {'binary': BIN, 'args': []}}}}
            self.id = self.call('POST', '/session', caps, session=False)['sessionId']
            self.main = self.call('GET', '/window')
        except BaseException:
            self._end_driver()
            raise

    def __enter__(self):
        return self

    def __exit__(self, failure, *_):
        try:
            self.call('DELETE', '')
        except RuntimeError:
            if not failure:  # else the failure that ended the session says more
                raise
        finally:
            self._end_driver()

    def _end_driver(self):
        self.driver.terminate()
        self.driver.wait(10)
        self.log.close()

    def call(self, method, path, body=None, session=True):
        url = f'http://127.0.0.1:{self.port}' + (f'/session/{self.id}' if session else '') + path
        request = urllib.request.Request(url, method=method, data=None if body is None else json.dumps(body).encode(),
                                         headers={'Content-Type': 'application/json'})
        try:
            with urllib.request.urlopen(request, timeout=60) as answer:
                return json.loads(answer.read())['value']
        except urllib.error.HTTPError as error:
            value = json.loads(error.read())['value']
            raise RuntimeError(f'{method} {path}: {value}') from None
        except urllib.error.URLError:
            return {}

    def host_output(self):
        with open(self.log_path) as log:
            return log.read()

    def run(self, script, *args):
        return self.call('POST', '/execute/sync', {'script': script, 'args': list(args)})

    def run_async(self, script, *args):
        return self.call('POST', '/execute/async', {'script': script, 'args': list(args)})

    def invoke(self, cmd, args=None):
        """The call's settlement: {'ok': result} or {'error': error value}."""
        return self.run_async('''const [cmd, args, done] = arguments;
            window.tamselBridge.invoke(cmd, args).then((ok) => done({ ok }), (error) => done({ error }));''',
                              cmd, {} if args is None else args)

    def switch(self, handle):
        self.call('POST', '/window', {'handle': handle})

    def handles(self):
        return self.call('GET', '/window/handles')

    def wait_loaded(self):
        # The interface's boot marks the root at once, and marks the desktop once the host's
        # platform_info answer came back over the bridge.
        wait_for('the interface to load', lambda: self.run('''return document.readyState === 'complete'
            && !!document.querySelector('#screen-root > .screen')
            && document.documentElement.dataset.desktop === 'smokedesk' '''))

    def close_window(self):
        self.call('DELETE', '/window')


class App:
    """The executable started directly, with the X id of its window once one shows."""

    def __init__(self, work):
        self.log = open(os.path.join(work, 'direct.log'), 'w')
        self.process = subprocess.Popen([BIN], stdout=self.log, stderr=subprocess.STDOUT)
        try:
            self.window = wait_for('the window', lambda: x('xdotool', 'search', '--onlyvisible', '--pid', str(self.process.pid),
                                                           '--name', '^Tamsel$').split()[:1], 20)[0]
        except BaseException:
            self.__exit__()
            raise

    def __enter__(self):
        return self

    def __exit__(self, *_):
        if self.process.poll() is None:
            self.process.terminate()
        self.process.wait(10)
        self.log.close()


class Settings:
    """The app_settings table of a database, read and written with a connection of our own."""

    def __init__(self, data_home):
        self.path = Path(data_home) / 'tamsel' / 'tamsel.db'

    def get(self, key):
        with closing(sqlite3.connect(self.path)) as db:
            row = db.execute('SELECT value FROM app_settings WHERE key = ?', (key,)).fetchone()
        return row[0] if row else None

    def put(self, key, value):
        with closing(sqlite3.connect(self.path)) as db:
            db.execute('INSERT INTO app_settings (key, value) VALUES (?, ?) '
                       'ON CONFLICT (key) DO UPDATE SET value = excluded.value', (key, value))
            db.commit()

    def delete(self, key):
        with closing(sqlite3.connect(self.path)) as db:
            db.execute('DELETE FROM app_settings WHERE key = ?', (key,))
            db.commit()


def make_database(data_home):
    """Lets the host create its database (with every table) in `data_home`, without a window."""
    env = dict(os.environ, XDG_DATA_HOME=str(data_home))
    with subprocess.Popen([BIN, '--serve', '--port', '0'], env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          text=True) as host:
        output = ''
        for line in host.stdout:
            output += line
            if line.startswith('serving '):
                break
        host.terminate()
        host.communicate(timeout=10)
    if 'serving ' not in output:
        raise RuntimeError(f'tamsel --serve did not start:\n{output}')


class WindowTest(unittest.TestCase):
    """A test against the real window on the module's desktop; checks are subtests, so one failed
    check does not hide the others."""

    desktop = None
    checks = 0

    def check(self, name, expected, actual):
        WindowTest.checks += 1
        with self.subTest(name):
            self.assertEqual(expected, actual)

    def check_true(self, name, good, detail=''):
        WindowTest.checks += 1
        with self.subTest(name):
            self.assertTrue(good, detail)

    def driver(self, name):
        return Driver(str(self.desktop.work), name)

    def app(self):
        return App(str(self.desktop.work))

    def fresh_data_home(self, name):
        """A data folder of its own for this test, used by the windows it starts from now on."""
        data = self.desktop.work / name
        data.mkdir()
        os.environ['XDG_DATA_HOME'] = str(data)
        self.addCleanup(os.environ.__setitem__, 'XDG_DATA_HOME', str(self.desktop.data))
        return data


def start_desktop():
    """For setUpModule: checks the programs and starts the desktop every WindowTest shares."""
    require(PROGRAMS)
    if not os.access(BIN, os.X_OK):
        raise RuntimeError(f'{BIN} is missing: build it first, or set TAMSEL_BIN')
    WindowTest.desktop = Desktop()
    try:
        WindowTest.desktop.start()
    except BaseException:
        WindowTest.desktop.stop()
        raise


def stop_desktop():
    if WindowTest.desktop:
        WindowTest.desktop.stop()
        WindowTest.desktop = None
