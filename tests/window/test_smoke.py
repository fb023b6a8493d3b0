"""Smoke test of the desktop window: the real GTK window with the real WebKitGTK web view under
Xvfb, driven through WebKitWebDriver and looked at with the X tools.

    TAMSEL_BIN=build/tamsel python3 -m unittest discover -s tests/window -v
"""
import json
import os
import re
import subprocess
import unittest

from harness import (BIN, Settings, WindowTest, make_database, pixel, require, screenshot, shown_maximized,
                     start_desktop, stop_desktop, tamsel_windows, wait_for, x, x_geometry)

UUID_LABEL = re.compile(r'^browser-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$')


def setUpModule():
    start_desktop()


def tearDownModule():
    print(f'\nwindow tests: {WindowTest.checks} checks made')
    stop_desktop()


class StartUp(WindowTest):
    def test_failures_end_start_up_with_101_and_their_message(self):
        work = self.desktop.work
        (work / 'not-a-folder').touch()
        (work / 'failure-data').mkdir()
        failure_data = str(work / 'failure-data')
        cases = [
            ('an unopenable database ends start-up with 101', 'failed to open tamsel database: ',
             {'XDG_DATA_HOME': str(work / 'not-a-folder')}),
            ('no display at all ends start-up with 101',
             'failed to start Tamsel: cannot open display: neither DISPLAY nor WAYLAND_DISPLAY is set',
             {'DISPLAY': None, 'WAYLAND_DISPLAY': None, 'XDG_DATA_HOME': failure_data}),
            ('a display that is not there ends start-up with 101', 'failed to start Tamsel: cannot open display: :4242',
             {'DISPLAY': ':4242', 'XDG_DATA_HOME': failure_data}),
        ]
        for name, prefix, changes in cases:
            env = dict(os.environ)
            for key, value in changes.items():
                if value is None:
                    env.pop(key, None)
                else:
                    env[key] = value
            ended = subprocess.run([BIN], env=env, capture_output=True, text=True, timeout=30)
            message = ended.stderr.split('\n')[0]
            self.check_true(name, ended.returncode == 101 and message.startswith(prefix),
                            f'status {ended.returncode}, message [{message}]')


class Webview(WindowTest):
    """The bridge, the page's safety rules, the file dialog, painting, a second window and events,
    all in one first run; then a second run that restores what the first one saved."""

    def test_a_first_run_and_the_run_after_it(self):
        with self.driver('first') as s:
            s.wait_loaded()
            self.check_true('the interface loaded and reported it', True)
            self.check('the main window opens at 1280 x 800 without a saved geometry', [1280, 800],
                       x_geometry(tamsel_windows()['main'])[2:])
            info = s.invoke('platform_info')
            self.check('platform_info answers over the bridge', ('linux', 'smokedesk', 'x11'),
                       tuple(info.get('ok', {}).get(k) for k in ('os', 'desktop', 'session')))
            self.error_values(s)
            self.many_calls(s)
            self.safety(s)
            self.file_dialog(s)
            self.painting(s)
            handle, label = self.new_window(s)
            self.events(s, handle)
            s.call('POST', '/window/rect', {'x': 100, 'y': 50, 'width': 1300, 'height': 820})
            self.check('the main window moved for the test', [100, 50, 1300, 820], x_geometry(tamsel_windows()['main']))
            s.close_window()
            wait_for('the main window to close', lambda: 'main' not in tamsel_windows())
            self.check('the other window stays open when main closes', [label], list(tamsel_windows()))
            s.switch(handle)
            s.close_window()
            wait_for('the last window to close', lambda: not tamsel_windows())

        settings = Settings(self.desktop.data)
        self.check('closing the main window saves its geometry',
                   '{"label":"main","x":100,"y":50,"width":1300,"height":820,"maximized":false}',
                   settings.get('window_state_main'))
        saved = settings.get(f'window_state_{label}')
        self.check('closing a new window saves it under its own label', label, saved and json.loads(saved).get('label'))

        with self.driver('second') as s:
            s.wait_loaded()
            self.check('the main window comes back where it was closed', [100, 50, 1300, 820],
                       x_geometry(tamsel_windows()['main']))
            self.check('only the main window is restored', ['main'], list(tamsel_windows()))
            s.close_window()
            wait_for('the window to close', lambda: not tamsel_windows())

    def error_values(self, s):
        missing = str(self.desktop.work / 'missing-folder')
        cases = [
            ('unknown command', 'nope', {}, {'error': 'Command nope not found'}),
            ('missing key', 'local_list', {}, {'error': 'command local_list missing required key path'}),
            ('command failure (async)', 'local_list', {'path': missing},
             {'error': {'internal': 'No such file or directory (os error 2)'}}),
            ('result null', 'load_window_state', {'label': 'never-saved'}, {'ok': None}),
            ('result text', 'get_pref', {'key': 'no-such-pref'}, {'ok': None}),
        ]
        for name, cmd, args, expected in cases:
            self.check(f'bridge answers {name}', expected, s.invoke(cmd, args))
        bad = s.invoke('remove_bookmark', {'id': 'seven'})
        self.check_true('bridge answers invalid arguments as the bridge string',
                        isinstance(bad.get('error'), str)
                        and bad['error'].startswith('invalid args `id` for command `remove_bookmark`'), repr(bad))
        raw = s.run_async('''const done = arguments[0];
            window.webkit.messageHandlers.tamsel.postMessage('not a request')
              .then((text) => done(JSON.parse(text)), (error) => done(String(error)));''')
        self.check('a malformed message is answered with an error', {'error': 'invalid request: expected {cmd, args}'}, raw)

    def many_calls(self, s):
        # Answers must reach the call they belong to, main-thread and pool commands interleaved.
        root = self.desktop.work / 'many'
        for i in range(60):
            (root / f'd{i}').mkdir(parents=True, exist_ok=True)
            (root / f'd{i}' / f'file-{i}.txt').touch()
        result = s.run_async('''const [root, done] = arguments;
            const calls = [];
            for (let i = 0; i < 60; i++) {
              calls.push(window.tamselBridge.invoke('local_list', { path: `${root}/d${i}` })
                .then((list) => list.length === 1 && list[0].name === `file-${i}.txt`));
              calls.push(window.tamselBridge.invoke('get_pref', { key: `k${i}` }).then((value) => value === null));
              calls.push(window.tamselBridge.invoke('local_list', { path: `${root}/none-${i}` })
                .then(() => false, (error) => typeof error.internal === 'string'));
            }
            Promise.all(calls).then((all) => done(all.filter((good) => !good).length), (error) => done(String(error)));''',
                             str(root))
        self.check('180 concurrent calls each settle with their own answer', 0, result)

    def settle(self, s):
        """Returns once the page has run the tasks queued so far and the host has answered a bridge
        call made after them: what the page asked of the host before has been decided."""
        s.run_async('setTimeout(arguments[0], 0);')
        s.invoke('get_pref', {'key': 'no-such-pref'})

    def safety(self, s):
        # The host refuses a navigation to another origin when the web view asks, and logs it; the
        # web view refuses a local file itself, without asking.
        refusals = lambda: s.host_output().count('refused to navigate')
        for target, asks_the_host in (('https://example.invalid/', True), ('file:///etc/hostname', False),
                                      ('tamsel://other/index.html', True)):
            before = refusals()
            s.run('location.href = arguments[0];', target)
            if asks_the_host:
                wait_for(f'the refusal of {target}', lambda: refusals() > before)
            self.settle(s)
            self.check(f'navigation to {target} is refused', 'tamsel://app/index.html', s.run('return location.href'))
        handles = s.handles()
        self.check('window.open is refused', None, s.run("return window.open('https://example.invalid/')"))
        s.run('''const a = document.createElement('a'); a.href = 'https://example.invalid/'; a.target = '_blank';
            document.body.append(a); a.click(); a.remove();''')
        self.settle(s)
        self.check('a link to a new window opens none', sorted(handles), sorted(s.handles()))
        self.check('inline script does not run', None, s.run('''const el = document.createElement('script');
            el.textContent = 'window.__inline = 1'; document.head.append(el); return window.__inline ?? null;'''))
        blocked = s.run("try { eval('1'); return 'ran'; } catch (error) { return error.name; }")
        self.check('eval is refused', 'EvalError', blocked)
        self.check('the bridge cannot be replaced', 'object', s.run('''try { window.tamselBridge = null; } catch {}
            return typeof window.tamselBridge;'''))

    def start_dialog(self, s, options):
        s.run('''window.__dialog = 'pending';
            window.tamselBridge.invoke('plugin:dialog|open', arguments[0])
              .then((ok) => { window.__dialog = { ok }; }, (error) => { window.__dialog = { error }; });''', options)
        self.focus_dialog()

    @staticmethod
    def focus_dialog():
        ids = wait_for('the file dialog', lambda: x('xdotool', 'search', '--onlyvisible', '--name', '^Choose SSH key$').split())
        x('xdotool', 'windowfocus', '--sync', ids[-1])
        # Keys typed before the dialog holds the focus go to the page instead.
        wait_for('the dialog to hold the focus', lambda: x('xdotool', 'getwindowfocus').strip() == ids[-1])

    def choose_in_dialog(self, s, path):
        """Types a path into the open dialog and presses Return until it answers: the chooser
        completes a typed path in the background and takes Return only once it has. On a loaded
        machine that completion can land in the middle of the typing and leave another path in the
        entry, or the window manager can hand the focus back to the main window, so a round that gets
        no answer focuses the dialog again and types the whole path over what is there."""
        for attempt in range(4):
            if attempt:
                self.focus_dialog()
            # Keys reach the focused dialog in order: the location entry opens before the path is typed.
            x('xdotool', 'key', '--clearmodifiers', 'ctrl+l')
            x('xdotool', 'key', '--clearmodifiers', 'ctrl+a')
            x('xdotool', 'type', '--delay', '10', path)
            for _ in range(5):
                x('xdotool', 'key', 'Return')
                try:
                    return wait_for('the dialog answer', lambda: self.dialog_answer(s), 1)
                except TimeoutError:
                    pass
            screenshot(str(self.desktop.work), f'file-dialog-unanswered-{attempt}')
        return self.dialog_result(s)

    def dialog_answer(self, s):
        answer = s.run('return window.__dialog')
        return answer if answer != 'pending' else None

    def dialog_result(self, s):
        return wait_for('the dialog answer', lambda: self.dialog_answer(s))

    def file_dialog(self, s):
        key = self.desktop.home / '.ssh' / 'id_smoke'
        key.parent.mkdir(parents=True, exist_ok=True)
        key.touch()
        self.start_dialog(s, {'options': {'title': 'Choose SSH key', 'multiple': False, 'directory': False}})
        self.check('the dialog answers the chosen path', {'ok': str(key)}, self.choose_in_dialog(s, str(key)))
        self.start_dialog(s, {})
        self.check('a second dialog while one is open is refused', {'error': 'a file dialog is already open'},
                   s.invoke('plugin:dialog|open', {}))
        x('xdotool', 'key', 'Escape')
        self.check('a cancelled dialog answers null', {'ok': None}, self.dialog_result(s))
        self.check('bad dialog options answer the bridge error',
                   {'error': 'invalid args `options` for command `plugin:dialog|open`: title must be a string'},
                   s.invoke('plugin:dialog|open', {'options': {'title': 5}}))

    def painting(self, s):
        work = str(self.desktop.work)
        left, top, width, height = x_geometry(tamsel_windows()['main'])
        # What the page itself says it paints near the window's bottom right corner.
        painted = s.run('''let el = document.elementFromPoint(innerWidth - 4, innerHeight - 4);
            for (; el; el = el.parentElement) {
              const rgb = getComputedStyle(el).backgroundColor.match(/[\\d.]+/g).map(Number);
              if (rgb.length < 4 || rgb[3] > 0) return rgb.slice(0, 3).map((v) => v.toString(16).padStart(2, '0')).join('').toUpperCase();
            }
            return 'FFFFFF';''')
        path = screenshot(work, 'main-window')
        self.check_true('the page paints a background of its own', painted != 'FFFFFF', 'the page has no background there')
        self.check('the window shows what the page paints', painted, pixel(path, left + width - 4, top + height - 4))
        s.run('''const mark = document.createElement('div'); mark.id = 'smoke-mark';
            mark.style.cssText = 'position:fixed;left:20px;top:20px;width:40px;height:40px;background:#12ab34;z-index:2147483647';
            document.body.append(mark);''')
        # The mark shows once the web view has painted it.
        try:
            marked = wait_for('the mark on screen', lambda: (lambda p: p if pixel(p, left + 40, top + 40) == '12AB34' else None)(
                screenshot(work, 'main-window-marked')), 10)
        except TimeoutError:
            marked = screenshot(work, 'main-window-marked')
        s.run("document.getElementById('smoke-mark').remove();")
        self.check('what the page draws shows up in the window', '12AB34', pixel(marked, left + 40, top + 40))
        spread = float(x('convert', marked, '-crop', f'{width}x{height}+{left}+{top}', '-format', '%[fx:standard_deviation]',
                         'info:') or 0)
        self.check_true('the screenshot of the window is not blank', spread > 0.005, f'standard deviation {spread}')

    def new_window(self, s):
        before = set(s.handles())
        self.check('new_window answers null', {'ok': None}, s.invoke('new_window'))
        added = wait_for('the new window', lambda: list(set(s.handles()) - before))
        labels = wait_for('the new window on screen', lambda: [label for label in tamsel_windows() if label != 'main'])
        self.check_true('the new window is labelled browser-<uuid v4>', len(labels) == 1 and UUID_LABEL.match(labels[0]),
                        repr(labels))
        self.check('the new window is 1280 x 800', [1280, 800], x_geometry(tamsel_windows()[labels[0]])[2:])
        s.switch(added[0])
        s.wait_loaded()
        return added[0], labels[0]

    LISTEN = """window.__got = []; window.__dropped = [];
        window.tamselBridge.listen('transfer-state-changed', (p) => window.__got.push(p));
        const unlisten = window.tamselBridge.listen('transfer-state-changed', (p) => window.__dropped.push(p));
        unlisten();"""

    def events(self, s, other):
        # A real task for a connection that does not exist: the worker starts it and fails it, and
        # announces both from its own threads to every window.
        for handle in (other, s.main):
            s.switch(handle)
            s.run(self.LISTEN)
        answer = s.invoke('enqueue_transfer', {'kind': 'upload', 'connectionId': 'no-such-connection',
                                               'localPath': str(self.desktop.work / 'no-such-file'),
                                               'remotePath': '/smoke.txt', 'fileName': 'smoke.txt', 'totalBytes': 0})
        task = answer.get('ok')
        self.check_true('enqueue_transfer answers a task id', isinstance(task, str), repr(answer))
        for name, handle in (('main', s.main), ('new', other)):
            s.switch(handle)
            got = wait_for(f'the events in the {name} window',
                           lambda: [p['state'] for p in s.run('return window.__got') if p.get('id') == task][:2] or None, 15)
            self.check_true(f"the worker's state changes reach the {name} window", len(got) >= 1 and got[0] != 'queued',
                            repr(got))
            self.check(f'a handler that stopped listening in the {name} window gets nothing', [],
                       s.run('return window.__dropped'))
        s.switch(s.main)


class StoredGeometry(WindowTest):
    """Records the host stored earlier, applied at start (looked at from X, without a driver)."""

    def test_stored_records_are_applied(self):
        data = self.fresh_data_home('stored-data')
        make_database(data)
        settings = Settings(data)
        cases = [
            ('a record stored as an array is applied', '["main",300,200,1100,750,false]',
             lambda wid: x_geometry(wid), [300, 200, 1100, 750]),
            ('a record without a position still applies the size',
             '{"label":"main","width":1000,"height":700,"maximized":false}', lambda wid: x_geometry(wid)[2:], [1000, 700]),
            ('a maximised record asks for a maximised window',
             '{"label":"main","x":10,"y":20,"width":1000,"height":700,"maximized":true}', shown_maximized, True),
        ]
        for name, stored, look, expected in cases:
            settings.put('window_state_main', stored)
            with self.app() as app:
                self.check(name, expected, look(app.window))

    def test_an_unreadable_record_leaves_the_default_size(self):
        data = self.fresh_data_home('unreadable-data')
        make_database(data)
        Settings(data).put('window_state_main', 'not json')
        with self.driver('unreadable') as s:
            s.wait_loaded()
            self.check('an unreadable saved geometry leaves the window at 1280 x 800', [1280, 800],
                       x_geometry(tamsel_windows()['main'])[2:])
            answer = s.invoke('load_window_state', {'label': 'main'})
            self.check_true('load_window_state answers the unreadable row as internal', 'internal' in answer.get('error', {}),
                            repr(answer))
            s.close_window()
            wait_for('the window to close', lambda: not tamsel_windows())


class UnderAWindowManager(WindowTest):
    """With openbox managing the windows, whose frame is part of the saved size."""

    @classmethod
    def setUpClass(cls):
        require({'openbox': 'openbox'})
        config = cls.desktop.work / 'openbox'
        config.mkdir()
        cls.log = open(cls.desktop.work / 'openbox.log', 'w')
        cls.wm = subprocess.Popen(['openbox', '--sm-disable'], env=dict(os.environ, XDG_CONFIG_HOME=str(config)),
                                  stdout=cls.log, stderr=subprocess.STDOUT)
        # Managing from the moment it names itself on the root window.
        wait_for('openbox', lambda: 'window id #' in x('xprop', '-root', '_NET_SUPPORTING_WM_CHECK'))

    @classmethod
    def tearDownClass(cls):
        cls.wm.terminate()
        cls.wm.wait(10)
        cls.log.close()

    def open_and_close(self, name):
        """Opens and closes the main window; answers whether the window manager showed it maximised."""
        with self.driver(name) as s:
            s.wait_loaded()
            maximized = shown_maximized(tamsel_windows()['main'])
            s.close_window()
            wait_for('the window to close', lambda: not tamsel_windows())
        return maximized

    def test_frames_and_maximised_windows(self):
        settings = Settings(self.fresh_data_home('framed-data'))
        self.open_and_close('framed-first')
        framed = settings.get('window_state_main')
        height = json.loads(framed or '{}').get('height', 0)
        self.check_true('the saved size includes the frame', height > 800, f'saved height [{height}]')
        self.open_and_close('framed-second')
        self.check('a restored window keeps its outer size (it does not grow by its frame)', framed,
                   settings.get('window_state_main'))
        settings.put('window_state_main', '{"label":"main","x":40,"y":30,"width":1000,"height":700,"maximized":true}')
        self.check('a maximised record comes back maximised', True, self.open_and_close('framed-maximised'))
        self.check('closing a maximised window saves it as maximised', True,
                   json.loads(settings.get('window_state_main')).get('maximized'))

    def test_the_window_managers_close_on_the_last_window_ends_the_process(self):
        # The user's way out: the window manager's close (Alt+F4) ends the process.
        settings = Settings(self.fresh_data_home('closed-data'))
        with self.app() as app:
            x('xdotool', 'windowactivate', '--sync', app.window, 'key', 'alt+F4')
            try:
                status = app.process.wait(20)
            except subprocess.TimeoutExpired:
                status = 'running'
        self.check('closing the last window ends the process', 0, status)
        saved = settings.get('window_state_main')
        self.check("the window manager's close request saves the geometry", 'main', saved and json.loads(saved).get('label'))


if __name__ == '__main__':
    unittest.main()
