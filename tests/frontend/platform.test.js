import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createPage, fakeBridge, UA } from './harness.js';

test('shortcut labels follow the platform of the user agent', async () => {
  const cases = [
    // platform, key, options, label
    ['linux', 'N', { shift: true }, 'Ctrl+Shift+N'],
    ['windows', 'N', { shift: true }, 'Ctrl+Shift+N'],
    ['mac', 'N', { shift: true }, '⇧⌘N'],
    ['linux', 'R', undefined, 'Ctrl+R'],
    ['mac', 'R', {}, '⌘R'],
    ['windows', 'T', { shift: true, alt: true }, 'Ctrl+Shift+Alt+T'],
    ['mac', 'T', { shift: true, alt: true }, '⌥⇧⌘T'],
    ['linux', 'Del', { alt: true }, 'Ctrl+Alt+Del'],
  ];
  for (const [name, key, options, label] of cases) {
    const page = createPage({ bridge: fakeBridge(), userAgent: UA[name] });
    const platform = await page.load('platform.js');
    assert.equal(platform.platform, name);
    assert.equal(platform.modProp, name === 'mac' ? 'metaKey' : 'ctrlKey');
    assert.equal(platform.shortcutLabel(key, options), label, `${name} ${key} ${JSON.stringify(options)}`);
    page.close();
  }
});

test('initPlatform sets data-platform at once and the desktop attributes from the host', async () => {
  const cases = [
    // platform_info answer (or a thrown error), expected root attributes
    [{ os: 'linux', desktop: 'hyprland', session: 'wayland' },
      { platform: 'linux', desktop: 'hyprland', tiling: 'true', session: 'wayland' }],
    [{ os: 'linux', desktop: 'gnome', session: 'x11' },
      { platform: 'linux', desktop: 'gnome', session: 'x11' }],
    [{ os: 'linux', desktop: 'sway:wlroots', session: null },
      { platform: 'linux', desktop: 'sway:wlroots', tiling: 'true' }],
    [{ os: 'linux', desktop: 'Hyprland', session: '' }, { platform: 'linux', desktop: 'Hyprland' }],
    [{ os: 'linux', desktop: null, session: null }, { platform: 'linux' }],
    [{ os: 'linux', desktop: '', session: 'tty' }, { platform: 'linux', session: 'tty' }],
    [new Error('no such command'), { platform: 'linux' }],
  ];
  for (const [answer, want] of cases) {
    let release;
    const gate = new Promise((r) => { release = r; });
    const bridge = fakeBridge({
      platform_info: () => gate.then(() => { if (answer instanceof Error) throw answer; return answer; }),
    });
    const page = createPage({ bridge });
    const { initPlatform } = await page.load('platform.js');
    const done = initPlatform();
    assert.deepEqual({ ...page.document.documentElement.dataset }, { platform: 'linux' }, 'before the answer');
    release();
    await done;
    assert.deepEqual({ ...page.document.documentElement.dataset }, want, JSON.stringify(answer));
    page.close();
  }
});
