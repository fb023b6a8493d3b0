// Fills the workspace frames with the class vocabulary (in the page, test-only) so that a
// screenshot shows every theme token at work.
export async function showSpecimen(page) {
  await page.evaluate(async () => {
    const { iconMarkup, fileIconFor } = await import('/js/icons.js');
    const { state, notify } = await import('/js/store.js');
    if (state.tabs.length === 0) {
      state.tabs.push({ id: 'specimen', label: 'demo@example.org', params: {}, status: 'connected', remotePath: '/',
        remoteEntries: [], remoteSelected: [], remoteSelectAnchor: null, loading: false, sort: { col: 'name', dir: 'asc' } });
      notify();
    }
    const role = (name) => document.querySelector(`[data-role="${name}"]`);
    const fileRow = (name, modified, type, size, selected) => {
      const [icon, tier] = name.endsWith('/') ? ['folder', 'icon--important'] : fileIconFor(name);
      return `<div class="file-row${selected ? ' selected' : ''}"><div class="file-row-name"><span class="${tier}">${iconMarkup(icon, 16)}</span><span>${name.replace(/\/$/, '')}</span></div>` +
        `<div class="file-row-modified">${modified}</div><div class="file-row-type">${type}</div><div class="file-row-size">${size}</div></div>`;
    };
    role('toolbar').innerHTML = `<button class="btn btn-accent">${iconMarkup('addCircle')}New Connection</button><div class="btn-sep"></div>` +
      `<button class="btn btn-ghost icon-btn">${iconMarkup('upload', 18)}</button><button class="btn btn-ghost icon-btn">${iconMarkup('download', 18)}</button>` +
      `<button class="btn btn-ghost icon-btn">${iconMarkup('folderAdd', 18)}</button><div class="toolbar-spacer"></div>` +
      `<button class="btn btn-toggle active">${iconMarkup('history')}History<span class="kbd">Ctrl+H</span></button>`;
    role('sidebar').innerHTML = `<div class="sidebar-logo"><div class="sidebar-logo-badge">T</div><div class="sidebar-logo-text">Tamsel</div></div>` +
      `<div class="sidebar-section-title">Drives</div>` +
      `<div class="row active">${iconMarkup('home', 16)}<span>Home</span></div><div class="row">${iconMarkup('monitor', 16)}<span>Desktop</span></div>` +
      `<div class="row">${iconMarkup('ssd', 16)}<span>Root</span></div><div class="sidebar-divider"></div>` +
      `<div class="sidebar-section-title">Bookmarks</div><div class="row">${iconMarkup('star', 16)}<span>projects</span></div>` +
      `<div class="sidebar-spacer"></div><div class="sidebar-footer">v0.1.0</div>`;
    role('tabbar').innerHTML = `<div class="tab">${iconMarkup('monitor', 14)}Local</div><div class="tab active"><span class="status-dot connected"></span>demo@example.org<span class="tab-close">${iconMarkup('close', 12)}</span></div>`;
    role('panes').innerHTML = `<div class="pane-grid"><div class="pane-cell"><div class="pane-header"><div class="pane-label">REMOTE — example.org</div></div>` +
      `<div class="pane-body"><div class="path-bar"><span class="path-bar-label">REMOTE</span><div class="breadcrumbs"><span class="breadcrumb-seg">/</span><span class="breadcrumb-sep">/</span><span class="breadcrumb-seg current">var</span></div><span class="path-bar-right">5 items</span></div>` +
      `<div class="file-table-header"><button class="sort-header active">Name</button><button class="sort-header">Modified</button><button class="sort-header">Type</button><button class="sort-header">Size</button></div>` +
      `<div class="file-table-body">${fileRow('www/', '03.11.2026 14:05', 'Folder', '', false)}${fileRow('report.pdf', '02.11.2026 09:12', 'File', '1.2 MB', true)}` +
      `${fileRow('photo.jpg', '01.11.2026 18:40', 'File', '3.4 MB', false)}${fileRow('notes.md', '28.10.2026 11:02', 'File', '4.0 KB', false)}${fileRow('README', '27.10.2026 07:30', 'File', '812 B', false)}</div>` +
      `<div class="pane-footer">5 items<div class="pane-footer-right"><span class="proto-badge">SFTP</span></div></div></div></div></div>`;
    role('queue').classList.add('expanded');
    role('queue').innerHTML = `<div class="queue-header">${iconMarkup('altArrowDown', 14)}<span class="queue-header-title">2 transfers</span><span class="queue-header-right">1/2 done</span></div>` +
      `<div class="queue-list"><div class="queue-task"><span class="upload">${iconMarkup('upload', 14)}</span><span class="queue-task-name">backup.tar.gz</span><div class="progress"><div class="progress-fill running" data-w></div></div><span class="queue-task-pct">45%</span><span class="queue-task-state text-accent">Uploading</span></div>` +
      `<div class="queue-task">${iconMarkup('download', 14)}<span class="queue-task-name">data.csv</span><div class="progress"><div class="progress-fill completed" data-w></div></div><span class="queue-task-pct">100%</span><span class="queue-task-state text-green">Complete</span></div></div>`;
    document.querySelectorAll('[data-w]').forEach((el, i) => { el.style.width = i === 0 ? '45%' : '100%'; });
    role('statusbar').innerHTML = `<span>Connected to example.org</span><div class="status-bar-right"><span>1.2 MB/s</span><span class="status-dot connected"></span></div>`;
  });
}

/** Opens a dialog over the workspace, built from the dialog and form classes. */
export async function showSpecimenDialog(page) {
  await page.evaluate(async () => {
    const { iconMarkup } = await import('/js/icons.js');
    const overlay = document.createElement('div');
    overlay.className = 'overlay';
    overlay.innerHTML = `<div class="dialog"><div class="dialog-header"><div class="dialog-title">New Connection</div><button class="dialog-close">${iconMarkup('close', 16)}</button></div>` +
      `<div class="dialog-body"><div class="segmented"><button class="segmented-item active">SFTP</button><button class="segmented-item">FTP</button><button class="segmented-item">FTPS</button></div>` +
      `<div class="field-row"><label class="field"><span class="field-label">Host</span><input class="field-input" value="example.org"></label><label class="field"><span class="field-label">Port</span><input class="field-input" placeholder="22"></label></div>` +
      `<div class="error-box">${iconMarkup('dangerTriangle', 14)}<span>Connection failed: authentication refused</span></div>` +
      `<div class="settings-row"><div class="switch on"></div><span class="settings-label">Confirm before delete</span><span class="spinner"></span></div></div>` +
      `<div class="dialog-footer"><div class="spacer"></div><button class="btn btn-ghost">Cancel</button><button class="btn btn-accent">Connect</button></div></div>`;
    document.body.append(overlay);
  });
}
