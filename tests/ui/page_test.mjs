// The window's page in headless Chromium against the real command router (tools/ui_test_server):
// the page gets the shell's own script object with this run's call key, and every timer runs on
// the browser's fake clock.
//
// Usage: node page_test.mjs <ui-test-server binary>

import {test, before, after} from 'node:test';
import assert from 'node:assert/strict';
import {spawn, execFileSync} from 'node:child_process';
import {mkdtempSync, writeFileSync, rmSync} from 'node:fs';
import {tmpdir} from 'node:os';
import {join} from 'node:path';
import {setTimeout as sleep} from 'node:timers/promises';
import {chromium} from 'playwright-core';

const serverBinary = process.argv[2];
const folder = mkdtempSync(join(tmpdir(), 'tavrinel-page-'));
const start = Date.now();
const nowSeconds = Math.floor(start / 1000);
const PK = 'AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=';
writeFileSync(join(folder, 'devices.v2.json'), JSON.stringify({
  devices: [
    {id: 'a1b2c3d4e5f60718', name: 'Ana <b>phone</b>', pk: PK, last_seen: nowSeconds - 90 * 60},
    {id: '0011223344556677', name: 'Old tablet', pk: PK.replace('AAA=', 'AAE='), last_seen: 0},
  ],
}));

let server;
let serverExit;
let base;
let browser;
let page;
const consoleErrors = [];

// How long a wait for the page or the server may take on a loaded machine before the test fails.
const patience = 30000;

// Installed in the page before its scripts: counts the page's status calls where they leave for
// the server (the test server's message handler posts each call with fetch). `asked` is how many
// left, `settled` how many came back, `last` the number of the last one that was answered and
// handed to its caller. The page draws an answer in the promise reactions that follow its arrival,
// so a task queued on arrival runs only once that drawing is done.
const countStatusCalls = () => {
  const calls = {asked: 0, settled: 0, last: 0};
  Object.defineProperty(window, 'statusCalls', {value: calls});
  const send = window.fetch;
  const afterReactions = (then) => {
    const channel = new MessageChannel();
    channel.port1.onmessage = then;
    channel.port2.postMessage(null);
  };
  window.fetch = function (resource, options) {
    const sent = send.apply(this, arguments);
    if (!String(resource).startsWith('/invoke?') || !String(options?.body).includes('"cmd":"status"')) {
      return sent;
    }
    const number = ++calls.asked;
    const settle = (answered) => afterReactions(() => {
      calls.settled++;
      if (answered) calls.last = number;
    });
    const failed = (e) => {
      settle(false);
      throw e;
    };
    return sent.then((response) => {
      const read = response.json.bind(response);
      response.json = () => read().then((body) => {
        settle(body.ok === true);
        return body;
      }, failed);
      return response;
    }, failed);
  };
};

const control = async (op) => {
  const response = await fetch(base + '/__test/control', {method: 'POST', body: JSON.stringify(op)});
  return response.json();
};
const text = (selector) => page.locator(selector).innerText();
const tick = (ms = 1000) => page.clock.runFor(ms);
// One poll of the page, drawn: a status asked after everything the caller changed has been
// answered and drawn. A status already on its way may carry the state from before the change, so
// the count is taken once none is.
const poll = async () => {
  const quiet = await page.waitForFunction(
    () => window.statusCalls.settled === window.statusCalls.asked && {asked: window.statusCalls.asked},
    undefined, {timeout: patience});
  const {asked} = await quiet.jsonValue();
  await tick(1000);
  await page.waitForFunction((before) => window.statusCalls.last > before, asked, {timeout: patience});
};
// Reads `read()` again until `done` holds for its value or the patience runs out, and returns the
// last value, for the caller's assertion to judge.
const readUntil = async (read, done) => {
  const deadline = Date.now() + patience;
  for (;;) {
    const value = await read();
    if (await done(value) || Date.now() > deadline) return value;
    await sleep(20);
  }
};
const shellWhen = (done) => readUntil(() => control({op: 'shell'}), done);
// The core's status as the page's own call gets it.
const coreStatus = () => page.evaluate(() => window.__TAVRINEL__.invoke('status'));
const decodeQr = async () => {
  const file = join(folder, 'qr.png');
  await page.locator('#qr').screenshot({path: file});
  return execFileSync('zbarimg', ['--raw', '-q', file]).toString().trim();
};
const fitHeights = async () => {
  const shell = await control({op: 'shell'});
  return shell.log.filter((l) => l.startsWith('window main: size '))
    .map((l) => Number(l.split('x').pop()));
};

before(async () => {
  server = spawn(serverBinary, [folder], {stdio: ['ignore', 'pipe', 'inherit']});
  serverExit = new Promise((resolve) => server.on('exit', (code) => resolve(code)));
  const port = await new Promise((resolve, reject) => {
    server.stdout.on('data', (d) => {
      const m = /port (\d+)/.exec(String(d));
      if (m) resolve(m[1]);
    });
    server.on('exit', () => reject(new Error('the test server ended')));
  });
  base = 'http://127.0.0.1:' + port;
  const init = await (await fetch(base + '/__test/init.js')).text();
  browser = await chromium.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
           '--disable-component-update', '--disable-sync'],
  });
  page = await browser.newPage({viewport: {width: 360, height: 900}});
  // The browser asks for a favicon on its own; the page links none.
  page.on('console', (m) => {
    if (m.type() === 'error' && !m.location().url.endsWith('/favicon.ico')) consoleErrors.push(m.text());
  });
  page.on('pageerror', (e) => consoleErrors.push(String(e)));
  await page.clock.install({time: start});
  await page.addInitScript(countStatusCalls);
  await page.addInitScript(init);
  await page.goto(base + '/index.html');
  await page.waitForFunction(() => document.getElementById('name').textContent === 'Studio');
});

after(async () => {
  await browser?.close();
  if (server && server.exitCode === null) server.kill();
  rmSync(folder, {recursive: true, force: true});
});

test('first load draws the whole state, within the content-security policy', async () => {
  assert.equal(await text('#name'), 'Studio');
  assert.equal(await text('#state-text'), 'Ready on Wi‑Fi');
  assert.equal(await text('#code'), '––– –––');
  assert.equal(await page.locator('#reveal').isHidden(), true);
  assert.equal(await text('#pair-intro'), 'Show a one-time code and QR to add another phone.');
  assert.equal(await text('#quit-hint'), 'Ctrl+Q');
  assert.deepEqual(await page.locator('#phones .pname').allInnerTexts(),
                   ['Ana <b>phone</b>', 'Old tablet']);
  assert.equal(await page.locator('#phones b').count(), 0);
  assert.deepEqual(await page.locator('#phones .meta').allInnerTexts(),
                   ['Last seen 1 h ago', 'Never connected']);
  assert.equal(await page.locator('#access').isHidden(), true);
  assert.equal(await page.locator('#autostart').getAttribute('aria-checked'), 'false');
  // No inline script or style was refused, nothing else failed.
  assert.deepEqual(consoleErrors, []);
});

test('the height is sent with fit_popover', async () => {
  // The fake window is at scale 2 on a work area that leaves 2064 physical pixels.
  const expected = async () => {
    const height = await page.evaluate(() => Math.ceil(document.body.getBoundingClientRect().height));
    return Math.min(height * 2, 2064) / 2;
  };
  // The page sends its height once its layout has settled, which a slow machine reaches later.
  const heights = await readUntil(fitHeights, async (sent) => sent.at(-1) === await expected());
  assert.ok(heights.length >= 1);
  assert.equal(heights.at(-1), await expected());
});

test('show code and QR: the QR carries the core pairing link; new code redraws it', async () => {
  await page.click('#show-code');
  await page.waitForSelector('#qr svg');
  const code = await control({op: 'code'});
  assert.equal(await text('#code'), code.slice(0, 3) + ' ' + code.slice(3));
  assert.match(await text('#timer'), /^[0-5]:[0-5]\d$/);
  const status = await page.evaluate(() => window.__TAVRINEL__.invoke('status'));
  assert.equal(await text('#addr'), status.ip + ':47821');
  assert.equal(await decodeQr(), await control({op: 'pair_link'}));
  assert.equal(await page.locator('#hide-code').isVisible(), true);

  const oldQr = await page.locator('#qr svg').evaluate((svg) => svg.outerHTML);
  await page.click('#new-code');
  await page.waitForFunction((old) => document.getElementById('code').textContent.replace(' ', '') !== old, code);
  const fresh = await control({op: 'code'});
  assert.notEqual(fresh, code);
  // The page asks for the new picture only after it drew the new code.
  await page.waitForFunction((old) => {
    const svg = document.querySelector('#qr svg');
    return svg !== null && svg.outerHTML !== old;
  }, oldQr, {timeout: patience});
  assert.equal(await decodeQr(), await control({op: 'pair_link'}));

  await page.click('#hide-code');
  await page.waitForFunction(() => document.getElementById('reveal').hidden);
  assert.equal(await text('#code'), '––– –––');
  assert.equal(await page.locator('#qr svg').count(), 0);
});

test('requests: names shown as text; allow and deny reach the core', async () => {
  const hostile = '<img src=x onerror=window.__owned=1>';
  await control({op: 'add_pending', name: hostile});
  await control({op: 'add_pending', name: 'Pixel'});
  await poll();
  assert.deepEqual(await page.locator('#requests .who b').allInnerTexts(), [hostile, 'Pixel']);
  assert.equal(await page.locator('#requests img').count(), 0);
  assert.equal(await page.evaluate(() => window.__owned), undefined);
  await page.locator('#requests .card').nth(0).getByText('Allow').click();
  await page.waitForFunction(() => document.querySelectorAll('#requests .card').length === 1);
  await page.locator('#requests .card').nth(0).getByText('Deny').click();
  await page.waitForFunction(() => document.querySelectorAll('#requests .card').length === 0);
  assert.deepEqual(await control({op: 'answers'}), [true, false]);
});

test('last-seen texts stay current between list changes', async () => {
  await tick(30 * 60 * 1000);
  await poll();
  assert.deepEqual(await page.locator('#phones .meta').allInnerTexts(),
                   ['Last seen 2 h ago', 'Never connected']);
});

test('remove takes two presses; the first disarms after 3 s', async () => {
  // The page's clock runs on in real time, and a slow machine could let the 3 s pass before the
  // test looks: it stands still here, and moves only when the test moves it. The time it stops at
  // must not be behind the page's clock when the browser gets the order, hence a minute ahead.
  await page.clock.pauseAt(await page.evaluate(() => Date.now()) + 60 * 1000);
  try {
    const remove = page.locator('#phones .remove').nth(1);
    assert.equal(await remove.getAttribute('aria-label'), 'Remove Old tablet');
    await remove.click();
    assert.equal(await remove.innerText(), 'Confirm');
    await poll();  // a poll does not rebuild the armed row
    assert.equal(await remove.innerText(), 'Confirm');
    await tick(3000);
    assert.equal(await remove.innerText(), 'Remove');
    await remove.click();
    await remove.click();
    await page.waitForFunction(() => document.querySelectorAll('#phones .phone').length === 1);
    assert.equal((await control({op: 'shell'})).devices, 1);
  } finally {
    await page.clock.resume();
  }
});

test('a connected phone shows its transport', async () => {
  await control({op: 'connect', id: 'a1b2c3d4e5f60718', via: 'bluetooth'});
  await poll();
  const meta = page.locator('#phones .meta').first();
  assert.equal(await meta.getAttribute('aria-label'), 'Connected over Bluetooth');
  assert.equal(await meta.innerText(), 'Connected');
});

test('the Wi-Fi and Bluetooth rows in each state', async () => {
  const row = async (id) => ({
    on: await page.locator('#' + id).getAttribute('aria-checked'),
    disabled: await page.locator('#' + id).isDisabled(),
    note: await text('#' + id + '-note'),
    muted: await page.locator('#' + id + '-label').evaluate((e) => e.classList.contains('muted')),
  });
  const cases = [
    [{op: 'ble', enabled: true, status: 'on'}, 'ble',
     {on: 'true', disabled: false, note: '', muted: false}, 'Ready on Wi‑Fi and Bluetooth'],
    [{op: 'ble', enabled: true, status: 'starting'}, 'ble',
     {on: 'true', disabled: false, note: '', muted: false}, 'Ready on Wi‑Fi'],
    [{op: 'ble', enabled: true, status: 'off'}, 'ble',
     {on: 'false', disabled: true, note: 'Bluetooth is off', muted: true}, 'Ready on Wi‑Fi'],
    [{op: 'ble', enabled: true, status: 'unavailable'}, 'ble',
     {on: 'false', disabled: true, note: 'Not available', muted: true}, 'Ready on Wi‑Fi'],
    [{op: 'ble', enabled: true, status: 'denied'}, 'ble',
     {on: 'false', disabled: true, note: '', muted: true}, 'Ready on Wi‑Fi'],
    [{op: 'network', on: false}, 'wifi',
     {on: 'false', disabled: true, note: 'No network', muted: true}, 'Wi‑Fi and Bluetooth are off'],
    [{op: 'network', on: true}, 'wifi',
     {on: 'true', disabled: false, note: '', muted: false}, 'Ready on Wi‑Fi'],
  ];
  let radio = 'starting';
  for (const [op, id, expected, state] of cases) {
    if (op.op === 'ble') radio = op.status;
    await control(op);
    await poll();
    assert.deepEqual(await row(id), expected, JSON.stringify(op));
    assert.equal(await text('#state-text'), state, JSON.stringify(op));
    assert.equal(await page.locator('#ble-fix').isVisible(), radio === 'denied');
  }
  // The switches call the core: Wi-Fi off and on again, Bluetooth through its service.
  await page.click('#wifi');
  await page.waitForFunction(() => document.getElementById('wifi').getAttribute('aria-checked') === 'false');
  assert.equal(await text('#state-text'), 'Wi‑Fi and Bluetooth are off');
  await page.click('#wifi');
  await page.waitForFunction(() => document.getElementById('wifi').getAttribute('aria-checked') === 'true');
  await control({op: 'ble', enabled: true, status: 'on'});
  await poll();
  await page.click('#ble');
  // The Bluetooth service switches the radio on its own thread; the page asks again 300 ms after
  // the click, and on every poll after that.
  await readUntil(coreStatus, (s) => s.ble_enabled === false);
  await tick(300);
  await page.waitForFunction(() => document.getElementById('ble').getAttribute('aria-checked') === 'false');
  assert.equal(await text('#ble-note'), 'Bluetooth is off');
  // Accept connections off pauses everything.
  await page.click('#enabled');
  await page.waitForFunction(() => document.getElementById('state-text').textContent === "Paused, phones can't connect");
  assert.equal((await control({op: 'shell'})).enabled, false);
  await page.click('#enabled');
  await page.waitForFunction(() => document.getElementById('enabled').getAttribute('aria-checked') === 'true');
});

test('while the helper waits for the keyring it says so and offers no code', async () => {
  await page.click('#show-code');
  await page.waitForSelector('#qr svg');
  await control({op: 'identity', known: false});
  await poll();
  assert.equal(await text('#state-text'), 'Waiting for the keyring');
  assert.equal(await page.locator('#state-dot').evaluate((e) => e.classList.contains('off')), true);
  assert.equal(await page.locator('#show-code').isHidden(), true);
  assert.equal(await page.locator('#reveal').isHidden(), true);
  assert.equal(await page.locator('#hide-code').isHidden(), true);
  assert.equal(await page.locator('#qr svg').count(), 0);
  assert.equal(await text('#pair-intro'), 'Phones can connect and pair once the keyring answers.');
  assert.equal(await page.locator('#phones').isVisible(), true);

  // Once the key is read, the code shows as the user left it.
  await control({op: 'identity', known: true});
  await poll();
  assert.equal(await text('#state-text'), 'Ready on Wi‑Fi');
  assert.equal(await page.locator('#state-dot').evaluate((e) => e.classList.contains('off')), false);
  await page.waitForSelector('#qr svg');
  await page.click('#hide-code');
  await page.waitForFunction(() => document.getElementById('reveal').hidden);
});

test('a port held by another program is said and no code is offered without a link', async () => {
  const taken = 'Port 47821 is used by another program';
  await control({op: 'ble', enabled: false, status: 'unavailable'});
  await control({op: 'port_taken', taken: true});
  await poll();
  assert.equal(await text('#state-text'), taken);
  assert.equal(await text('#wifi-label'), 'Use Wi‑Fi');
  assert.equal(await text('#wifi-note'), taken);
  assert.equal(await page.locator('#wifi').getAttribute('aria-checked'), 'false');
  assert.equal(await page.locator('#wifi').isDisabled(), true);
  assert.equal(await page.locator('#state-dot').evaluate((e) => e.classList.contains('off')), true);
  assert.equal(await page.locator('#show-code').isHidden(), true);
  assert.equal(await page.locator('#reveal').isHidden(), true);
  assert.equal(await text('#pair-intro'), 'Phones can pair once Wi‑Fi or Bluetooth is ready.');
  // The core still sees the computer's network.
  assert.equal((await coreStatus()).net_status, 'on');

  // Bluetooth ready: the status says so, the Wi-Fi row still says why it cannot serve.
  await control({op: 'ble', enabled: true, status: 'on'});
  await poll();
  assert.equal(await text('#state-text'), 'Ready on Bluetooth');
  assert.equal(await text('#wifi-note'), taken);
  assert.equal(await page.locator('#show-code').isVisible(), true);

  // The port is free and the listener has it.
  await control({op: 'port_taken', taken: false});
  await poll();
  assert.equal(await text('#state-text'), 'Ready on Wi‑Fi and Bluetooth');
  assert.equal(await text('#wifi-note'), '');
  assert.equal(await page.locator('#wifi').getAttribute('aria-checked'), 'true');
});

test('after a change of identity the page names the phones that must pair again', async () => {
  assert.equal(await page.locator('#pair-again').isHidden(), true);
  await control({op: 'identity', known: true, must_pair_again: ['Pixel', 'Anna’s iPhone']});
  await poll();
  assert.equal(await page.locator('#pair-again').isVisible(), true);
  assert.equal(await text('#pair-again h2'), 'Pair your phones again');
  // Its title in the popover's orange.
  assert.equal(await page.locator('#pair-again h2').evaluate((e) => getComputedStyle(e).color),
    'rgb(255, 159, 10)');
  assert.equal(await text('#pair-again-text'),
    'This computer has a new identity, so phones paired before can no longer connect: Pixel, Anna’s iPhone.');
  await control({op: 'identity', known: true});
  await poll();
  assert.equal(await page.locator('#pair-again').isHidden(), true);
});

test('the update row in each state', async () => {
  const rowState = async () => ({
    label: await text('#check-label'),
    note: await text('#check-note'),
    disabled: await page.locator('#check-updates').isDisabled(),
  });
  const cases = [
    [{op: 'update_check', state: 'none'}, {label: 'Check for updates', note: 'Version 0.1.0', disabled: false}],
    [{op: 'update_check', state: 'checking', age: 600}, {label: 'Checking for updates…', note: '', disabled: true}],
    [{op: 'update_check', state: 'latest'}, {label: 'Check for updates', note: '✓ Up to date · 0.1.0', disabled: false}],
    [{op: 'update_check', state: 'failed'}, {label: 'Check for updates', note: "Couldn't check · Try again", disabled: false}],
    [{op: 'update_check', state: 'failed', age: 60}, {label: 'Check for updates', note: 'Version 0.1.0', disabled: false}],
    [{op: 'update', version: '0.2.0'}, {label: 'Update to 0.2.0', note: 'Restart to update', disabled: false}],
    [{op: 'update', version: '0.2.0', installing: true}, {label: 'Updating to 0.2.0…', note: '', disabled: true}],
  ];
  for (const [op, expected] of cases) {
    await control(op);
    await poll();
    assert.deepEqual(await rowState(), expected, JSON.stringify(op));
  }
  assert.equal(await text('#check-sub'), 'You have 0.1.0');
  // A found update: the row installs; the offline test server fails it, and the note says so.
  await control({op: 'update', version: '0.2.0'});
  await poll();
  // What the button does depends on the last status the page drew: wait for it on a slow machine.
  const label = (expected) => page.waitForFunction(
    (want) => document.getElementById('check-label').textContent === want, expected);
  await label('Update to 0.2.0');
  // The page keeps polling in real time, and its next poll draws the row again: record every
  // text the note takes rather than hoping to look during the moment it says so.
  await page.evaluate(() => {
    const note = document.getElementById('check-note');
    window.noteTexts = [];
    new MutationObserver(() => window.noteTexts.push(note.textContent))
      .observe(note, {childList: true, characterData: true, subtree: true});
  });
  await page.click('#check-updates');
  await page.waitForFunction(() => window.noteTexts.includes('Try again'));
  // The next status carries why the installation failed, and the row says it in place of the
  // running version.
  await poll();
  await page.waitForFunction(() => {
    const sub = document.getElementById('check-sub').textContent;
    return sub !== '' && sub !== 'You have 0.1.0';
  });
  // No update: the row starts the user's check, which fails here.
  await control({op: 'update'});
  await control({op: 'update_check', state: 'none'});
  await poll();
  await label('Check for updates');
  await page.click('#check-updates');
  // The check runs in the background after the call is answered: the poll must come after it ended.
  await readUntil(coreStatus, (s) => !['idle', 'checking'].includes(s.update_check));
  await poll();
  assert.equal(await text('#check-note'), "Couldn't check · Try again");
});

test('the Accessibility card, and the login item switch', async () => {
  await control({op: 'access', granted: false});
  await poll();
  assert.equal(await page.locator('#access').isVisible(), true);
  await page.click('#access-btn');
  // The page sends both calls without waiting for either.
  const shell = await shellWhen((s) => s.prompts >= 1 && s.opened.length >= 1);
  assert.equal(shell.prompts, 1);
  assert.equal(shell.opened.length, 1);
  await page.click('#autostart');
  await page.waitForFunction(() => document.getElementById('autostart').getAttribute('aria-checked') === 'true');
  assert.equal((await control({op: 'shell'})).autostart, true);
});

test('Escape hides the window; losing focus hides the code', async () => {
  await page.click('#show-code');
  await page.waitForSelector('#qr svg');
  await page.keyboard.press('Escape');
  assert.equal((await shellWhen((s) => s.hidden >= 1)).hidden, 1);
  await page.evaluate(() => window.dispatchEvent(new Event('blur')));
  await page.waitForFunction(() => document.getElementById('reveal').hidden);
  assert.equal(await text('#code'), '––– –––');
});

test('quit ends the helper with status 0', async () => {
  assert.deepEqual(consoleErrors, []);
  await page.click('#quit');
  assert.equal(await serverExit, 0);
});
