#!/usr/bin/python3
"""The desktop window as a desktop citizen, under Xvfb with a private D-Bus session: links that open
connection tabs (at start and handed over by a second start), the desktop's colour scheme and text
scale, files dropped from another program, notifications, and the question before quitting
while transfers run.

    TAMSEL_BIN=build/tamsel /usr/bin/python3 tests/window/desktop_test.py [SCENARIO...]

Debian's own Python, which has the GTK and D-Bus bindings (python3-gi, python3-dbus).

Runs against a real sshd started by scripts/testenv/sshd-start (needs root; the link scenarios
are skipped without it), stand-ins for the XDG desktop portal and the notification server on the
private bus, xsettingsd for GTK's settings, and WebKitWebDriver to read the page. Everything
lives in a temporary folder with its own HOME and XDG folders. TAMSEL_DESKTOP_ARTIFACTS, when
set, names a folder that receives the screenshots. Ends with "desktop-window: N passed, N failed".
"""
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.parse
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
TOOLS = {
    'dbus-run-session': 'dbus', 'Xvfb': 'xvfb', 'WebKitWebDriver': 'webkit2gtk-driver', 'xdotool': 'xdotool',
    'xwininfo': 'x11-utils', 'import': 'imagemagick', 'convert': 'imagemagick', 'xsettingsd': 'xsettingsd',
    'gnome-keyring-daemon': 'gnome-keyring', 'sqlite3': 'sqlite3',
}

passed = 0
failed = 0


def report(name, good, detail=''):
    global passed, failed
    if good:
        passed += 1
    else:
        failed += 1
    print(('ok - ' if good else 'not ok - ') + name + ('' if good or not detail else f': {detail}'), flush=True)
    return good


def expect(name, expected, actual):
    return report(name, expected == actual, f'expected {expected!r}, got {actual!r}')


def wait_for(what, probe, timeout=20.0):
    end = time.time() + timeout
    last = None
    while time.time() < end:
        last = probe()
        if last:
            return last
        time.sleep(0.1)
    raise TimeoutError(f'timed out waiting for {what} (last: {last!r})')


def free_port():
    with socket.socket() as s:
        s.bind(('127.0.0.1', 0))
        return s.getsockname()[1]


def x(*args):
    return subprocess.run(args, capture_output=True, text=True).stdout


class Environment:
    """The temporary folder, the X display, the keyring and the servers of one run."""

    def __init__(self, work):
        self.work = work
        self.bin = os.path.realpath(os.environ['TAMSEL_BIN'])
        self.artifacts = os.environ.get('TAMSEL_DESKTOP_ARTIFACTS') or ''
        self.processes = []
        self.sshd = None
        self.xsettings = None

    def start(self):
        keyring = subprocess.run(['gnome-keyring-daemon', '--daemonize', '--unlock', '--components=secrets'],
                                 input='tamsel-test-keyring', capture_output=True, text=True, check=True)
        for line in keyring.stdout.splitlines():
            name, _, value = line.partition('=')
            if name:
                os.environ[name] = value
        self.display = self.start_display()
        os.environ.update(DISPLAY=self.display, GDK_BACKEND='x11', NO_AT_BRIDGE='1', NO_COLOR='1',
                          XDG_CURRENT_DESKTOP='DeskTest', XDG_SESSION_TYPE='x11')
        os.environ.pop('WAYLAND_DISPLAY', None)
        if os.geteuid() == 0 and os.path.exists('/usr/sbin/sshd'):
            self.sshd = self.start_sshd()

    def start_display(self):
        for _ in range(20):
            n = 200 + int.from_bytes(os.urandom(2), 'big') % 700
            if os.path.exists(f'/tmp/.X{n}-lock') or os.path.exists(f'/tmp/.X11-unix/X{n}'):
                continue
            log = open(os.path.join(self.work, 'xvfb.log'), 'w')
            xvfb = subprocess.Popen(['Xvfb', f':{n}', '-screen', '0', '1600x1000x24', '-nolisten', 'tcp', '-noreset'],
                                    stdout=log, stderr=subprocess.STDOUT)
            for _ in range(100):
                if os.path.exists(f'/tmp/.X11-unix/X{n}') or xvfb.poll() is not None:
                    break
                time.sleep(0.1)
            if xvfb.poll() is None and os.path.exists(f'/tmp/.X11-unix/X{n}'):
                self.processes.append(xvfb)
                return f':{n}'
            xvfb.kill()
        raise RuntimeError('Xvfb did not start')

    def start_sshd(self):
        out = subprocess.run([os.path.join(ROOT, 'scripts/testenv/sshd-start')], capture_output=True, text=True,
                             check=True, timeout=60).stdout
        values = dict(line.split('=', 1) for line in out.splitlines() if '=' in line)
        # The client key where the host looks for default keys: a link without a password logs in.
        ssh = os.path.join(os.environ['HOME'], '.ssh')
        os.makedirs(ssh, mode=0o700, exist_ok=True)
        shutil.copy(values['key_plain'], os.path.join(ssh, 'id_ed25519'))
        os.chmod(os.path.join(ssh, 'id_ed25519'), 0o600)
        # The server's key is known: a new host would otherwise wait for the user's word.
        with open(values['host_key']) as key, open(os.path.join(ssh, 'known_hosts'), 'a') as known:
            kind, blob = key.read().split()[:2]
            known.write(f"[127.0.0.1]:{values['port']} {kind} {blob}\n")
        return values

    def remote_folder(self, *names):
        """A folder below the sshd's writable root, owned by its login account."""
        path = os.path.join(self.sshd['root'], *names)
        os.makedirs(path, exist_ok=True)
        subprocess.run(['chown', '-R', f"{self.sshd['user']}:", self.sshd['root']], check=True)
        return path

    def set_xsettings(self, **values):
        """Starts xsettingsd with these settings, or hands it new ones (it rereads on SIGHUP)."""
        config = os.path.join(self.work, 'xsettingsd.conf')
        with open(config, 'w') as out:
            for name, value in values.items():
                out.write(f'{name.replace("_", "/")} {json.dumps(value) if isinstance(value, str) else value}\n')
        if self.xsettings and self.xsettings.poll() is None:
            self.xsettings.send_signal(signal.SIGHUP)
        else:
            log = open(os.path.join(self.work, 'xsettingsd.log'), 'w')
            self.xsettings = subprocess.Popen(['xsettingsd', '-c', config], stdout=log, stderr=subprocess.STDOUT)
            self.processes.append(self.xsettings)
        time.sleep(0.5)

    def stop_xsettings(self):
        if self.xsettings:
            self.xsettings.terminate()
            self.xsettings.wait(10)
            self.xsettings = None

    def screenshot(self, name, point=None, colour=None):
        """The screen as a PNG; with a point and a colour, once that pixel shows it (the window
        paints a while after the page has changed, later still on a busy machine)."""
        path = os.path.join(self.work, f'{name}.png')
        deadline = time.time() + 15
        while True:
            subprocess.run(['import', '-window', 'root', path], check=True)
            if point is None or pixel(path, *point) == colour or time.time() > deadline:
                break
            time.sleep(0.3)
        if point is not None:
            expect(f'the screen shows it ({name})', colour, pixel(path, *point))
            # The picture to look at: the welcome screen's entry animation has ended too.
            time.sleep(2)
            subprocess.run(['import', '-window', 'root', path], check=True)
        if self.artifacts:
            os.makedirs(self.artifacts, exist_ok=True)
            shutil.copy(path, self.artifacts)
        return path

    def stop(self):
        if self.sshd:
            subprocess.run([os.path.join(ROOT, 'scripts/testenv/sshd-stop'), self.sshd['dir']], timeout=30)
        for process in reversed(self.processes):
            if process.poll() is None:
                process.terminate()
                try:
                    process.wait(10)
                except subprocess.TimeoutExpired:
                    process.kill()


class Service:
    """A stand-in D-Bus service of desktop_services.py on the private bus."""

    def __init__(self, env, *args):
        self.process = subprocess.Popen([sys.executable, os.path.join(HERE, 'desktop_services.py'), *args],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        env.processes.append(self.process)
        expect(f'the {args[0]} stand-in is on the bus', 'ready', self.process.stdout.readline().strip())

    def send(self, line):
        self.process.stdin.write(line + '\n')
        self.process.stdin.flush()

    def read_json(self):
        return json.loads(self.process.stdout.readline())

    def stop(self):
        self.process.terminate()
        self.process.wait(10)


class Window:
    """One run of Tamsel started by WebKitWebDriver, which reads and drives its page."""

    def __init__(self, env, args=(), extra_env=None):
        self.env = env
        self.port = free_port()
        environment = dict(os.environ, TAMSEL_AUTOMATION='1', **(extra_env or {}))
        self.log_path = os.path.join(env.work, f'driver-{self.port}.log')
        self.log = open(self.log_path, 'w')
        self.driver = subprocess.Popen(['WebKitWebDriver', f'--port={self.port}'], env=environment,
                                       stdout=self.log, stderr=subprocess.STDOUT)
        wait_for('the driver', lambda: self.call('GET', '/status', session=False).get('ready'))
        caps = {'capabilities': {'alwaysMatch': {'webkitgtk:browserOptions': {'binary': env.bin, 'args': list(args)}}}}
        self.id = self.call('POST', '/session', caps, session=False)['sessionId']
        wait_for('the interface to boot', lambda: self.run('''return document.readyState === 'complete'
            && !!document.querySelector('#screen-root > .screen') && document.documentElement.dataset.desktop === 'desktest' '''))
        self.run_async('import("./js/main.js").then((m) => m.bootEnded).then(() => arguments[0](true))')

    def call(self, method, path, body=None, session=True):
        url = f'http://127.0.0.1:{self.port}' + (f'/session/{self.id}' if session else '') + path
        request = urllib.request.Request(url, method=method, data=None if body is None else json.dumps(body).encode(),
                                         headers={'Content-Type': 'application/json'})
        try:
            with urllib.request.urlopen(request, timeout=60) as answer:
                return json.loads(answer.read())['value']
        except urllib.error.HTTPError as error:
            raise RuntimeError(f'{method} {path}: {json.loads(error.read())["value"]}') from None
        except urllib.error.URLError:
            return {}

    def run(self, script, *args):
        return self.call('POST', '/execute/sync', {'script': script, 'args': list(args)})

    def run_async(self, script, *args):
        return self.call('POST', '/execute/async', {'script': script, 'args': list(args)})

    def invoke(self, cmd, args=None):
        return self.run_async('''const [cmd, args, done] = arguments;
            window.tamselBridge.invoke(cmd, args).then((ok) => done({ ok }), (error) => done({ error }));''',
                              cmd, {} if args is None else args)

    def state(self, expression):
        """A JSON value computed from the page's state object, `s`."""
        return self.run_async(f'''const done = arguments[0];
            import('./js/store.js').then(({{ state: s }}) => done({expression}), (error) => done(String(error)));''')

    def tabs(self):
        return self.state('s.tabs.map((t) => ({ host: t.params.host, port: t.params.port, user: t.params.username, '
                          'protocol: t.params.protocol, path: t.remotePath, status: t.status }))')

    def theme(self):
        return self.run('return document.documentElement.dataset.theme ?? null')

    def x_window(self):
        return wait_for('the window on screen', lambda: (x('xdotool', 'search', '--onlyvisible', '--name', '^Tamsel$')
                                                         .split() or [None])[0])

    def geometry(self):
        info = x('xwininfo', '-id', self.x_window())
        field = lambda name: int(re.search(rf'{name}:\s+(-?\d+)', info).group(1))
        return field('Absolute upper-left X'), field('Absolute upper-left Y'), field('Width'), field('Height')

    def corner(self):
        """A point of the screen inside the window, near its bottom right corner."""
        left, top, width, height = self.geometry()
        return left + width - 4, top + height - 4

    def screen_point(self, selector):
        """The middle of an element of the page, in screen pixels."""
        rect = self.run('''const r = document.querySelector(arguments[0])?.getBoundingClientRect();
            return r ? [r.left + r.width / 2, r.top + r.height / 2, innerWidth] : null;''', selector)
        if not rect:
            raise RuntimeError(f'no element {selector}')
        left, top, width, _ = self.geometry()
        zoom = width / rect[2]
        return int(left + rect[0] * zoom), int(top + rect[1] * zoom)

    def close(self):
        try:
            self.call('DELETE', '')
        finally:
            self.driver.terminate()
            self.driver.wait(10)
            self.log.close()
        # The next start must find no instance of this one on the bus.
        wait_for('the program to end', lambda: not tamsel_running(self.env.bin), 20)

    def log_text(self):
        with open(self.log_path, errors='replace') as log:
            return log.read()


def pixel(path, px, py):
    return x('convert', path, '-depth', '8', '-crop', f'1x1+{px}+{py}', '-format', '%[hex:u]', 'info:').strip()[:6]


EMBER_BASE = '0B0D11'
FROST_BASE = 'F4F6FA'


def tamsel_running(binary):
    """Whether a run of `binary` that this desktop started is alive (other suites may run it too)."""
    ours = f"TAMSEL_DESKTOP_WORK={os.environ['TAMSEL_DESKTOP_WORK']}".encode()
    for pid in os.listdir('/proc'):
        try:
            if not pid.isdigit() or os.readlink(f'/proc/{pid}/exe') != binary:
                continue
            with open(f'/proc/{pid}/environ', 'rb') as environ:
                if ours in environ.read().split(b'\0'):
                    return True
        except OSError:
            pass
    return False


def start_second(env, *args, timeout=30):
    """A second start of the program, as a clicked link or a terminal would make it."""
    return subprocess.run([env.bin, *args], capture_output=True, text=True, timeout=timeout)


def link(env, folder, password=False, user=True):
    credentials = ''
    if user:
        credentials = urllib.parse.quote(env.sshd['user'], safe='')
        if password:
            credentials += ':' + urllib.parse.quote(env.sshd['password'], safe='')
        credentials += '@'
    return f"sftp://{credentials}127.0.0.1:{env.sshd['port']}{urllib.parse.quote(folder)}"


def tab_at(window, folder):
    return wait_for(f'a connection tab at {folder}',
                    lambda: [t for t in window.tabs() if t['path'] == folder and t['status'] == 'connected'], 30)


# --- Scenarios -------------------------------------------------------------------------------------

def links(env):
    """A link on the command line opens a tab at its folder; later starts hand theirs over."""
    if not env.sshd:
        print('# links: skipped: the sshd needs root', flush=True)
        return
    first = env.remote_folder('first folder', 'ünïcode')
    window = Window(env, [link(env, first, password=True)])
    try:
        tab = tab_at(window, first)[0]
        expect('a link at start opens a connection tab at its folder',
               {'host': '127.0.0.1', 'port': int(env.sshd['port']), 'user': env.sshd['user'], 'protocol': 'sftp'},
               {k: tab[k] for k in ('host', 'port', 'user', 'protocol')})
        database = os.path.join(os.environ['XDG_DATA_HOME'], 'tamsel', 'tamsel.db')
        with open(database, 'rb') as db:
            stored = db.read()
        report('the password of the link is not stored', env.sshd['password'].encode() not in stored)
        report('the password of the link is not logged', env.sshd['password'] not in window.log_text())

        second = env.remote_folder('second')
        before = len(window.tabs())
        started = time.time()
        answer = start_second(env, link(env, second))
        expect('a second start with a link hands it over and ends at once', (0, ''), (answer.returncode, answer.stderr))
        report('the hand-over takes less than 10 seconds', time.time() - started < 10, f'{time.time() - started:.1f} s')
        tab_at(window, second)
        expect('the running window opens the handed-over link in a new tab', before + 1, len(window.tabs()))
        expect('only one window is open', 1, len(x('xdotool', 'search', '--onlyvisible', '--name', '^Tamsel$').split()))

        bad = start_second(env, f"sftp://127.0.0.1:99999/x")
        expect('a bad link handed over ends with status 2', 2, bad.returncode)
        expect('a bad link handed over is explained on the error output',
               'tamsel: cannot open the link: the port must be a number from 1 to 65535\n', bad.stderr)
        wait_for('the window to say so', lambda: 'the port must be a number from 1 to 65535' in (
            window.state('s.statusMessage') or ''), 10)
        report('the running window says why the link could not be opened', True)

        plain = start_second(env)
        expect('a second start without a link raises the running window and ends', 0, plain.returncode)
        expect('--version answers without reaching the running window', 'tamsel 0.2.0\n',
               start_second(env, '--version').stdout)
        report('the running program kept going through all this', window.invoke('platform_info').get('ok') is not None)
    finally:
        window.close()


def colour_scheme(env):
    """Until a theme is picked, the window follows the portal's colour scheme, else GTK's."""
    portal = Service(env, 'portal', '--scheme', '1')
    window = Window(env)
    try:
        expect('a desktop that prefers dark gives Ember', 'ember', window.theme())
        corner = window.corner()
        env.screenshot('desktop-dark', corner, EMBER_BASE)
        portal.send('scheme 2')
        expect('switching the desktop to light gives Frost at once', 'frost',
               wait_for('the light theme', lambda: window.theme() == 'frost' and 'frost', 5))
        env.screenshot('desktop-light', corner, FROST_BASE)
        portal.send('scheme 1')
        expect('and back to dark gives Ember', 'ember', wait_for('the dark theme', lambda: window.theme() == 'ember' and 'ember', 5))
        portal.send('scheme 0')
        expect('no preference falls back to GTK, whose default is light', 'frost',
               wait_for('the GTK theme', lambda: window.theme() == 'frost' and 'frost', 5))
        window.run_async('import("./js/settingsActions.js").then((m) => { m.setTheme("midnight"); arguments[0](); })')
        portal.send('scheme 1')
        time.sleep(1)
        expect('a theme the user picked stays when the desktop changes', 'midnight', window.theme())
        expect('and is stored', {'ok': 'midnight'}, window.invoke('get_pref', {'key': 'ui_theme'}))
        window.run_async('import("./js/settingsActions.js").then((m) => { m.followSystemTheme(); arguments[0](); })')
        expect('following the system again takes its scheme at once', 'ember',
               wait_for('the followed theme', lambda: window.theme() == 'ember' and 'ember', 5))
        expect('following the system is stored as no theme', {'ok': ''}, window.invoke('get_pref', {'key': 'ui_theme'}))
    finally:
        window.close()
        portal.stop()

    portal = Service(env, 'portal', '--scheme', '2', '--legacy')
    window = Window(env)
    try:
        expect('a portal older than ReadOne is read through Read', 'frost', window.theme())
    finally:
        window.close()
        portal.stop()

    # No portal at all: GTK's settings, as an XSETTINGS daemon hands them out.
    env.set_xsettings(Net_ThemeName='Adwaita-dark')
    window = Window(env)
    try:
        expect("without a portal, GTK's dark theme gives Ember", 'ember', window.theme())
        env.set_xsettings(Net_ThemeName='Adwaita')
        expect("and GTK's light theme Frost, at once", 'frost',
               wait_for('the light theme', lambda: window.theme() == 'frost' and 'frost', 5))
    finally:
        window.close()
        env.stop_xsettings()


def text_scale(env):
    """Text follows the desktop's font scaling; the window is sharp at twice the pixels."""
    env.set_xsettings(Xft_DPI=int(96 * 1.5 * 1024))
    window = Window(env)
    try:
        width = window.geometry()[2]
        expect('a desktop text scale of 1.5 zooms the page by 1.5', round(width / 1.5),
               round(window.run('return innerWidth')))
        env.set_xsettings(Xft_DPI=96 * 1024)
        wait_for('the page to follow', lambda: abs(window.run('return innerWidth') - width) <= 1, 5)
        report('a change of the text scale applies at once', True)
    finally:
        window.close()
        env.stop_xsettings()
    window = Window(env, extra_env={'GDK_SCALE': '2'})
    try:
        expect('at GDK_SCALE=2 the page draws two device pixels per pixel', 2, window.run('return devicePixelRatio'))
        left, top, _, height = window.geometry()
        # The window is larger than the screen at twice the pixels: a point on its visible left edge.
        env.screenshot('scale-2x', (left + 4, min(top + height, 1000) - 8), FROST_BASE)
    finally:
        window.close()


def drag(source_point, target_point):
    """Drags with the mouse, in steps, as a person would."""
    x('xdotool', 'mousemove', '--sync', str(source_point[0]), str(source_point[1]))
    x('xdotool', 'mousedown', '1')
    sx, sy = source_point
    tx, ty = target_point
    for step in range(1, 21):
        x('xdotool', 'mousemove', str(sx + (tx - sx) * step // 20), str(sy + (ty - sy) * step // 20))
        time.sleep(0.05)
    time.sleep(0.5)
    x('xdotool', 'mousemove', str(tx + 2), str(ty + 2))
    time.sleep(0.5)
    x('xdotool', 'mouseup', '1')


def drop_from_file_manager(env, window, paths, selector):
    source = subprocess.Popen([sys.executable, os.path.join(HERE, 'drag_source.py'), *paths], stdout=subprocess.PIPE,
                              text=True)
    env.processes.append(source)
    try:
        words = source.stdout.readline().split()
        if not words or words[0] != 'ready':
            raise RuntimeError('the drag source did not start')
        drag((int(words[1]), int(words[2])), window.screen_point(selector))
    finally:
        time.sleep(0.5)
        source.terminate()
        source.wait(10)


def file_drops(env):
    """Files dropped from another program: uploads on a remote pane, a visit on the local pane."""
    if not env.sshd:
        print('# file drops: skipped: the sshd needs root', flush=True)
        return
    target = env.remote_folder('drops')
    local = os.path.join(env.work, 'from the file manager')
    os.makedirs(os.path.join(local, 'a folder'), exist_ok=True)
    payload = os.urandom(300 * 1024)
    with open(os.path.join(local, 'dropped file.bin'), 'wb') as out:
        out.write(payload)
    window = Window(env, [link(env, target)])
    try:
        tab_at(window, target)
        drop_from_file_manager(env, window, [os.path.join(local, 'dropped file.bin')],
                               '[data-pane="remote"] [data-role="table"]')
        tasks = wait_for('the upload to be queued', lambda: window.invoke('list_tasks').get('ok'), 10)
        expect('a file dropped on the remote pane is queued for upload',
               [('upload', os.path.join(local, 'dropped file.bin'), target + '/dropped file.bin', len(payload))],
               [(t['kind'], t['localPath'], t['remotePath'], t['totalBytes']) for t in tasks])
        wait_for('the upload to end', lambda: window.invoke('list_tasks')['ok'][0]['state'] == 'completed', 30)
        with open(os.path.join(target, 'dropped file.bin'), 'rb') as uploaded:
            report('the dropped file arrives whole', uploaded.read() == payload)

        drop_from_file_manager(env, window, [os.path.join(local, 'a folder')], '[data-pane="remote"] [data-role="table"]')
        tasks = wait_for('the folder to be queued', lambda: (lambda ts: len(ts) == 2 and ts)(window.invoke('list_tasks')['ok']), 10)
        job = next(t for t in tasks if t['localPath'] == os.path.join(local, 'a folder'))
        expect('a folder dropped on the remote pane goes as one folder job', ('upload', True, target + '/a folder'),
               (job['kind'], job.get('isFolder'), job['remotePath']))
        wait_for('the folder job to end', lambda: any(t['id'] == job['id'] and t['state'] == 'completed'
                                                       for t in window.invoke('list_tasks')['ok']), 30)
        report('the dropped folder arrives', os.path.isdir(os.path.join(target, 'a folder')))

        drop_from_file_manager(env, window, [os.path.join(local, 'dropped file.bin')],
                               '[data-pane="local"] [data-role="table"]')
        expect("a file dropped on the local pane shows its folder there", local,
               wait_for('the local pane to move', lambda: window.state('s.local.path') == local and local, 10))
        expect('and copies nothing', ['a folder', 'dropped file.bin'], sorted(os.listdir(local)))
    finally:
        window.close()


def notifications(env):
    """The page's text reaches the desktop's notification server only while no window has the focus."""
    server = Service(env, 'notifications')
    window = Window(env)
    try:
        x('xdotool', 'windowfocus', '--sync', window.x_window())
        wait_for('the window to have the focus', lambda: window.run('return document.hasFocus()'), 5)
        expect('no notification while the window has the focus', {'ok': False},
               window.invoke('show_notification', {'title': 'Transfers finished', 'body': '3 files, 1.2 MB'}))
        # Another program's window takes the focus.
        other = subprocess.Popen([sys.executable, os.path.join(HERE, 'drag_source.py')], stdout=subprocess.PIPE, text=True)
        env.processes.append(other)
        other.stdout.readline()
        x('xdotool', 'windowfocus', '--sync', x('xdotool', 'search', '--onlyvisible', '--name', '^drag-source$').split()[0])
        wait_for('the window to lose the focus', lambda: not window.run('return document.hasFocus()'), 5)
        expect('a notification while no window has the focus', {'ok': True},
               window.invoke('show_notification', {'title': '1 transfer failed', 'body': '2 files, 4 MB'}))
        expect('the desktop shows the page\'s own text', {'summary': '1 transfer failed', 'body': '2 files, 4 MB'},
               {k: v for k, v in server.read_json().items() if k in ('summary', 'body')})
    finally:
        window.close()
        server.stop()


def quit_question(env):
    """Closing the last window while a transfer runs asks first: keep running, or quit and stop it."""
    if not env.sshd:
        print('# quit-question: skipped: the sshd needs root', flush=True)
        return
    # A sparse file of 64 GiB, downloaded into /dev/null: the transfer runs for minutes, writing nothing.
    big = os.path.join(env.remote_folder('quit'), 'big.bin')
    with open(big, 'wb') as out:
        out.truncate(64 << 30)
    window = Window(env)
    try:
        params = {'id': 'quit-c', 'label': 'quit', 'protocol': 'sftp', 'host': '127.0.0.1',
                  'port': int(env.sshd['port']), 'username': env.sshd['user'], 'password': env.sshd['password'],
                  'keyPath': None}
        expect('the connection opens', {'ok': 'quit-c'}, window.invoke('connect', {'params': params}))
        task = window.invoke('enqueue_transfer', {'kind': 'download', 'connectionId': 'quit-c', 'localPath': '/dev/null',
                                                  'remotePath': big, 'fileName': 'big.bin', 'totalBytes': 64 << 30})['ok']
        state_of_task = lambda: next((t['state'] for t in window.invoke('list_tasks').get('ok', []) if t['id'] == task), None)
        wait_for('the transfer to run', lambda: state_of_task() == 'running', 30)

        # The page's close request is the title bar's: the window asks instead of closing.
        window.run('window.close()')
        question = wait_for('the quit question', lambda: window.run(
            'return document.querySelector(\'[data-role="quit-dialog"] .dialog-title\')?.textContent ?? null'), 10)
        expect('closing the window while a transfer runs asks first', 'Quit and stop 1 transfer?', question)
        # As after a press on the title bar's button, the window has the focus.
        x('xdotool', 'windowfocus', '--sync', window.x_window())
        try:
            focused = wait_for('the focus on a button', lambda: window.run('return document.activeElement?.dataset.role ?? null'), 5)
        except TimeoutError as error:
            holder = window.run('const a = document.activeElement; return a ? `${a.tagName}.${a.className}` : null')
            focused = f'{error}; the focus is on {holder}'
        expect('the question starts on Keep running', 'keep', focused)
        window.run('document.querySelector(\'[data-role="quit-dialog"] [data-role="keep"]\').click()')
        wait_for('the question to go', lambda: window.run('return !document.querySelector(\'[data-role="quit-dialog"]\')'), 5)
        report('Keep running keeps the program and its transfer', tamsel_running(env.bin) and state_of_task() == 'running')

        window.run('window.close()')
        wait_for('the quit question again', lambda: window.run('return !!document.querySelector(\'[data-role="quit-dialog"]\')'), 10)
        started = time.time()
        try:
            window.run('document.querySelector(\'[data-role="quit-dialog"] [data-role="quit"]\').click()')
        except RuntimeError:
            pass  # the window may close before the driver answers
        try:
            wait_for('the program to end', lambda: not tamsel_running(env.bin), 15)
            report('Quit ends the program and its transfer', True)
        except TimeoutError as error:
            report('Quit ends the program and its transfer', False, str(error))
        report('the program ends within 15 seconds of Quit', time.time() - started < 15, f'{time.time() - started:.1f} s')
    finally:
        try:
            window.close()
        except RuntimeError:
            pass  # the session ended with the program
        os.remove(big)


SCENARIOS = {'links': links, 'colour-scheme': colour_scheme, 'text-scale': text_scale, 'file-drops': file_drops,
             'notifications': notifications, 'quit-question': quit_question}


def inner(names):
    env = Environment(os.environ['TAMSEL_DESKTOP_WORK'])
    try:
        env.start()
        for name in names:
            try:
                SCENARIOS[name](env)
            except Exception as error:  # noqa: BLE001 - a scenario that breaks is one failed check
                report(f'{name} scenario', False, f'{type(error).__name__}: {error}')
    finally:
        env.stop()
    print(f'desktop-window: {passed} passed, {failed} failed', flush=True)
    return 0 if failed == 0 else 1


def main():
    names = sys.argv[1:] or list(SCENARIOS)
    unknown = [name for name in names if name not in SCENARIOS]
    if unknown:
        sys.exit(f'unknown scenario {unknown[0]}; known: {", ".join(SCENARIOS)}')
    if 'TAMSEL_DESKTOP_WORK' in os.environ:
        sys.exit(inner(names))
    if not os.environ.get('TAMSEL_BIN'):
        sys.exit('TAMSEL_BIN must name the built tamsel executable')
    missing = [f'{tool} ({package})' for tool, package in TOOLS.items() if not shutil.which(tool)]
    if missing:
        print(f'desktop-window: skipped: missing {", ".join(missing)}')
        return
    # A private session bus, with every per-user folder a temporary one: nothing the run starts
    # (keyring, stand-in services, the program's single instance) meets the user's own.
    work = tempfile.mkdtemp(prefix='tamsel-desktop-')
    try:
        folders = {name: os.path.join(work, name) for name in ('home', 'data', 'cache', 'config', 'runtime')}
        for folder in folders.values():
            os.makedirs(folder, mode=0o700)
        environment = dict(os.environ, TAMSEL_DESKTOP_WORK=work, HOME=folders['home'], XDG_DATA_HOME=folders['data'],
                           XDG_CACHE_HOME=folders['cache'], XDG_CONFIG_HOME=folders['config'],
                           XDG_RUNTIME_DIR=folders['runtime'])
        environment.pop('GNOME_KEYRING_CONTROL', None)
        environment.pop('DBUS_SESSION_BUS_ADDRESS', None)
        status = subprocess.run(['dbus-run-session', '--', sys.executable, os.path.abspath(__file__), *names],
                                env=environment, timeout=900).returncode
    finally:
        shutil.rmtree(work, ignore_errors=True)
    sys.exit(status)


if __name__ == '__main__':
    main()
