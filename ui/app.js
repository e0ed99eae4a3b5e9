// Shared functions of the window's page, its glyphs and its keyboard. Loaded in the head, before
// anything is drawn. Every text that comes from outside is inserted as text, never as markup.
(() => {
  'use strict';

  // The translucent look needs the system's window material, which only macOS provides.
  if (/^Mac/.test(navigator.platform)) {
    document.documentElement.setAttribute('data-glass', '');
  }

  const core = window.__TAVRINEL__;
  const SVG = 'http://www.w3.org/2000/svg';

  const fmtCode = (code) => String(code).slice(0, 3) + ' ' + String(code).slice(3);

  const fmtTimer = (seconds) => {
    const s = Math.max(0, Math.floor(seconds));
    return Math.floor(s / 60) + ':' + String(s % 60).padStart(2, '0');
  };

  const lastSeen = (t) => {
    if (!t) return 'Never connected';
    const m = Math.floor((Date.now() / 1000 - t) / 60);
    if (m < 1) return 'Last seen just now';
    if (m < 60) return 'Last seen ' + m + ' min ago';
    const h = Math.floor(m / 60);
    if (h < 24) return 'Last seen ' + h + ' h ago';
    return 'Last seen ' + Math.floor(h / 24) + ' d ago';
  };

  const setSwitch = (sw, on) => sw.setAttribute('aria-checked', on ? 'true' : 'false');
  const isOn = (sw) => sw.getAttribute('aria-checked') === 'true';

  const append = (node, children) => {
    for (const child of children) {
      if (child === null || child === undefined || child === false) continue;
      node.append(typeof child === 'string' ? document.createTextNode(child) : child);
    }
    return node;
  };

  const el = (tag, props, ...children) => {
    const node = document.createElement(tag);
    for (const [key, value] of Object.entries(props || {})) {
      if (key.startsWith('on')) node.addEventListener(key.slice(2).toLowerCase(), value);
      else if (key === 'class') node.className = value;
      else node.setAttribute(key, value);
    }
    return append(node, children);
  };

  // A glyph on a 24-unit square, drawn with the current colour.
  const glyph = (size, strokeWidth, draw) => {
    const svg = document.createElementNS(SVG, 'svg');
    for (const [k, v] of Object.entries({
      width: size, height: size, viewBox: '0 0 24 24', fill: 'none', stroke: 'currentColor',
      'stroke-width': strokeWidth, 'stroke-linecap': 'round', 'stroke-linejoin': 'round',
      'aria-hidden': 'true',
    })) svg.setAttribute(k, String(v));
    for (const [tag, attrs] of draw) {
      const part = document.createElementNS(SVG, tag);
      for (const [k, v] of Object.entries(attrs)) part.setAttribute(k, String(v));
      svg.append(part);
    }
    return svg;
  };
  const icons = {
    wifi: () => glyph(12, 2.4, [
      ['path', {d: 'M12 20h.01'}],
      ['path', {d: 'M2 8.82a15 15 0 0 1 20 0'}],
      ['path', {d: 'M5 12.859a10 10 0 0 1 14 0'}],
      ['path', {d: 'M8.5 16.429a5 5 0 0 1 7 0'}],
    ]),
    bluetooth: () => glyph(12, 2.4, [['path', {d: 'm7 7 10 10-5 5V2l5 5L7 17'}]]),
    phone: () => glyph(16, 2, [['rect', {x: 7, y: 2, width: 10, height: 20, rx: 3}]]),
  };

  // Runs `fn` now and every `period`, one run at a time: beats that come while a run is still
  // going (a slow core, or the clock jumping ahead) make one more run after it, never a pile of
  // requests.
  const poll = (fn, period = 1000) => {
    let running = false;
    let again = false;
    const beat = async () => {
      if (running) {
        again = true;
        return;
      }
      running = true;
      try {
        do {
          again = false;
          await fn();
        } while (again);
      } finally {
        running = false;
      }
    };
    beat();
    return setInterval(beat, period);
  };

  const call = (cmd, args) => core.invoke(cmd, args);
  const hide = () => core.window.current.hide();
  const autostart = {
    get: () => core.autostart.isEnabled().then((on) => on === true, () => false),
    set: (on) => (on ? core.autostart.enable() : core.autostart.disable()),
  };

  // Escape anywhere hides the window and Ctrl+Q quits, as the Quit row says; opening the window
  // shows no focus ring.
  document.addEventListener('keydown', (e) => {
    if (e.key === 'Escape') {
      hide();
    } else if (e.ctrlKey && !e.altKey && !e.metaKey && (e.key === 'q' || e.key === 'Q')) {
      e.preventDefault();
      call('quit').catch(() => {});
    }
  });
  window.addEventListener('focus', () => {
    if (document.activeElement && document.activeElement !== document.body) {
      document.activeElement.blur();
    }
  });

  window.R = Object.freeze({
    fmtCode, fmtTimer, lastSeen, setSwitch, isOn, el, icons, poll, call, hide, autostart,
  });
})();
