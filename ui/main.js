// The window's page: draws the core's status record once a second and turns each user action
// into one command of the core or one call of the shell.
(() => {
  'use strict';
  const $ = (id) => document.getElementById(id);
  const {fmtCode, fmtTimer, lastSeen, setSwitch, isOn, el, icons, poll, call} = R;

  let revealed = false;
  let shownQr = '';
  let lastDevices = '';
  let lastPending = '';
  let lastStatus = null;
  let fitted = 0;
  // The last-seen lines of the drawn phone rows, kept current on every pass.
  let seenLines = [];

  const show = (node, on) => { node.hidden = !on; };
  // Another program (another user's helper) holds the port.
  const portTakenText = (port) => 'Port ' + port + ' is used by another program';

  const drawRow = (sw, label, note, on, available, noteText) => {
    setSwitch(sw, on);
    sw.disabled = !available;
    label.classList.toggle('muted', !available);
    note.textContent = noteText;
  };

  const drawRequests = (pending) => {
    const key = JSON.stringify(pending.map((p) => [p.id, p.name]));
    if (key === lastPending) return;
    lastPending = key;
    const cards = pending.map((p) => {
      const answer = (allow) => call('answer_pair', {id: p.id, allow}).then(refresh, () => {});
      return el('div', {class: 'card request'},
        el('div', {class: 'tile'}, icons.phone()),
        el('div', {class: 'who'}, el('b', {}, p.name), el('br'), el('span', {}, 'wants to pair')),
        el('div', {class: 'actions'},
          el('button', {class: 'btn', onclick: () => answer(false)}, 'Deny'),
          el('button', {class: 'btn accent', onclick: () => answer(true)}, 'Allow')));
    });
    $('requests').replaceChildren(...cards);
  };

  const removeButton = (d) => {
    let timer = 0;
    const button = el('button', {class: 'remove', 'aria-label': 'Remove ' + d.name}, 'Remove');
    button.addEventListener('click', () => {
      if (!button.classList.contains('armed')) {
        button.classList.add('armed');
        button.textContent = 'Confirm';
        timer = setTimeout(() => {
          button.classList.remove('armed');
          button.textContent = 'Remove';
        }, 3000);
        return;
      }
      clearTimeout(timer);
      call('remove_device', {id: d.id}).then(refresh, () => {});
    });
    return button;
  };

  const drawPhones = (devices) => {
    const key = JSON.stringify(devices.map((d) => [d.id, d.connected, d.via, d.last_seen]));
    if (key === lastDevices) {
      for (const [line, t] of seenLines) {
        const text = lastSeen(t);
        if (line.textContent !== text) line.textContent = text;
      }
      return;
    }
    lastDevices = key;
    seenLines = [];
    const rows = devices.map((d) => {
      const bluetooth = d.via === 'bluetooth';
      const meta = d.connected
        ? el('div', {class: 'meta connected',
                     'aria-label': 'Connected over ' + (bluetooth ? 'Bluetooth' : 'Wi‑Fi')},
             'Connected', bluetooth ? icons.bluetooth() : icons.wifi())
        : el('div', {class: 'meta'}, lastSeen(d.last_seen));
      if (!d.connected) seenLines.push([meta, d.last_seen]);
      return el('div', {class: 'phone'},
        el('div', {class: 'tile'}, icons.phone()),
        el('div', {class: 'info'}, el('div', {class: 'pname'}, d.name), meta),
        removeButton(d));
    });
    $('phones').replaceChildren(...rows);
  };

  const drawUpdate = (s) => {
    lastStatus = s;
    const row = $('check-updates');
    const label = $('check-label');
    const sub = $('check-sub');
    const note = $('check-note');
    note.className = 'note';
    if (s.update) {
      const installing = s.update.installing;
      row.classList.add('ready');
      label.textContent = installing
        ? 'Updating to ' + s.update.version + '…'
        : 'Update to ' + s.update.version;
      // A failed installation says why until the next one starts.
      sub.textContent = !installing && s.update.error ? s.update.error : 'You have ' + s.version;
      sub.hidden = false;
      note.textContent = installing ? '' : 'Restart to update';
      if (!installing) note.classList.add('badge');
      row.disabled = installing;
      return;
    }
    const checking = s.update_check === 'checking';
    row.classList.remove('ready');
    sub.hidden = true;
    label.textContent = checking ? 'Checking for updates…' : 'Check for updates';
    if (checking) {
      note.textContent = '';
    } else if (s.update_check === 'latest') {
      note.textContent = '✓ Up to date · ' + s.version;
      note.classList.add('ok');
    } else if (s.update_check === 'failed') {
      note.textContent = "Couldn't check · Try again";
    } else {
      note.textContent = 'Version ' + s.version;
    }
    row.disabled = checking;
  };

  const refresh = async () => {
    let s;
    try {
      s = await call('status');
    } catch (e) {
      return;
    }
    $('name').textContent = s.name;
    $('quit-hint').textContent = 'Ctrl+Q';
    $('code').textContent = revealed ? fmtCode(s.code) : '––– –––';
    $('timer').textContent = fmtTimer(s.secs_left);
    $('addr').textContent = s.ip + ':' + s.port;
    setSwitch($('enabled'), s.enabled);

    // A port held by another program makes Wi-Fi as unusable as no network does.
    const portTaken = s.port_taken === true;
    const network = s.net_status === 'on' && !portTaken;
    const radio = !['off', 'denied', 'unavailable'].includes(s.ble_status);
    const wifiOn = s.wifi_enabled && network;
    const bleOn = s.ble_enabled && s.ble_status === 'on';
    // While the helper waits for the keyring no link serves phones, whatever the switches say.
    const waiting = s.waiting_for_keyring === true;
    $('state-text').textContent = !s.enabled ? "Paused, phones can't connect"
      : waiting ? 'Waiting for the keyring'
      : portTaken && !bleOn ? portTakenText(s.port)
      : wifiOn && bleOn ? 'Ready on Wi‑Fi and Bluetooth'
      : wifiOn ? 'Ready on Wi‑Fi'
      : bleOn ? 'Ready on Bluetooth'
      : 'Wi‑Fi and Bluetooth are off';
    drawRow($('wifi'), $('wifi-label'), $('wifi-note'), wifiOn, network,
            portTaken ? portTakenText(s.port) : network ? '' : 'No network');
    drawRow($('ble'), $('ble-label'), $('ble-note'), s.ble_enabled && radio, radio,
            s.ble_status === 'unavailable' ? 'Not available'
              : s.ble_status === 'off' ? 'Bluetooth is off' : '');
    show($('ble-fix'), s.ble_status === 'denied');
    $('state-dot').classList.toggle('off', !s.enabled || waiting || (!wifiOn && !bleOn));

    drawRequests(s.pending);
    drawPhones(s.devices);
    show($('access'), s.input_allowed === false);
    // After a change of identity the phones paired before can no longer connect; the core says
    // so in its own words.
    const again = s.pair_again;
    show($('pair-again'), Boolean(again));
    $('pair-again-title').textContent = again ? again.title : '';
    $('pair-again-text').textContent = again ? again.body : '';
    setSwitch($('apps'), s.apps_enabled !== false);
    drawUpdate(s);

    // No code is offered while no phone could reach the helper to use it.
    const noLink = portTaken && !bleOn;
    const offered = revealed && !waiting && !noLink;
    show($('hide-code'), offered);
    show($('reveal'), offered);
    show($('show-code'), !offered && !waiting && !noLink);
    show($('pair-intro'), !offered);
    const paired = s.devices.length > 0;
    $('pair-intro').textContent = waiting
      ? 'Phones can connect and pair once the keyring answers.'
      : noLink
      ? 'Phones can pair once Wi‑Fi or Bluetooth is ready.'
      : paired
      ? 'Show a one-time code and QR to add another phone.'
      : 'Show a one-time code and QR, then scan it with your phone. No app yet? The scan opens the App Store or Google Play.';
    show($('phones-label'), paired);
    show($('phones'), paired);

    if (!offered) {
      shownQr = '';
      $('qr').replaceChildren();
    } else if (s.code !== shownQr) {
      const code = s.code;
      shownQr = code;
      call('qr_svg').then((svg) => {
        // The picture is the core's own drawing; it replaces the old one only once it parsed.
        const doc = new DOMParser().parseFromString(svg, 'image/svg+xml');
        const root = doc.documentElement;
        if (root.nodeName !== 'svg' || shownQr !== code) return;
        $('qr').replaceChildren(document.importNode(root, true));
      }, () => {});
    }
  };

  // Actions.
  const toggle = (id, cmd) => $(id).addEventListener('click', () => {
    call(cmd, {enabled: !isOn($(id))}).then(refresh, () => {});
  });
  toggle('enabled', 'set_enabled');
  toggle('wifi', 'set_wifi');
  toggle('apps', 'set_apps');
  $('ble').addEventListener('click', () => {
    call('set_bluetooth', {enabled: !isOn($('ble'))}).catch(() => {});
    setTimeout(refresh, 300);
  });
  $('ble-fix').addEventListener('click', () => {
    call('open_system_settings', {page: 'bluetooth'}).catch(() => {});
  });
  $('new-code').addEventListener('click', () => {
    call('new_code').then(refresh, () => {});
  });
  $('show-code').addEventListener('click', () => { revealed = true; refresh(); });
  const conceal = () => { revealed = false; refresh(); };
  $('hide-code').addEventListener('click', conceal);
  window.addEventListener('blur', conceal);
  $('access-btn').addEventListener('click', () => {
    call('request_accessibility').catch(() => {});
    call('open_system_settings', {page: 'accessibility'}).catch(() => {});
  });
  $('check-updates').addEventListener('click', () => {
    if (!lastStatus || !lastStatus.update) {
      call('check_updates_now').then(refresh, () => {});
    } else {
      call('install_update').catch(() => {
        const note = $('check-note');
        note.className = 'note';
        note.textContent = 'Try again';
      });
    }
  });
  $('quit').addEventListener('click', () => { call('quit').catch(() => {}); });
  const syncAutostart = () => R.autostart.get().then((on) => setSwitch($('autostart'), on));
  $('autostart').addEventListener('click', () => {
    Promise.resolve()
      .then(() => R.autostart.set(!isOn($('autostart'))))
      .catch(() => {})
      .then(syncAutostart);
  });

  // The window follows the content's height.
  new ResizeObserver(() => {
    const height = Math.ceil(document.body.getBoundingClientRect().height);
    if (height !== fitted) {
      fitted = height;
      call('fit_popover', {height}).catch(() => {});
    }
  }).observe(document.body);

  syncAutostart();
  poll(refresh);
})();
