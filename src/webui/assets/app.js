// Morvantile page script: tabs, forms, downloads, identity fields and the background field.
// It talks to the server that served it and to nothing else.
'use strict';

(() => {
  const FIELD_PITCH = 14;
  const FIELD_CELL = 13;
  const FIELD_DENSITY = 0.12;
  const FIELD_IDLE_MS = 900;
  const FIELD_BUSY_MS = 90;
  const PIXEL_RATIO_CAP = 2;
  const CONFIRM_MS = 1400;
  const IDENTITY_REFRESH_MS = 400;
  const FIELD_BACKGROUND = '#0a0b0d';
  const FIELD_LIT_IDLE = '#e8e6e1';
  const FIELD_LIT_BUSY = '#ffb020';

  const KINDS = ['info', 'busy', 'ok', 'error'];
  const SIGNING_FIELDS = ['seal-sign', 'enc-sign'];
  const OPENING_FIELDS = ['open-key', 'dec-key'];

  const token = document.body.dataset.token || '';
  const byId = (id) => document.getElementById(id);

  // ---------------------------------------------------------------- requests

  // Every call but the two identity ones goes through here and carries the token header.
  function request(path, init = {}) {
    const headers = new Headers(init.headers || {});
    headers.set('X-Morvantile-Token', token);
    return fetch(path, { ...init, headers, credentials: 'same-origin', cache: 'no-store' });
  }

  function post(path, body) {
    return request(path, { method: 'POST', body });
  }

  async function errorText(response) {
    try {
      const body = await response.json();
      if (body && typeof body.error === 'string') {
        return body.error;
      }
    } catch (_) {
      // Not JSON: the status code is all there is to say.
    }
    return 'request failed with status ' + response.status;
  }

  function failureText(err) {
    if (err instanceof Error) {
      return err.message || String(err);
    }
    return String(err);
  }

  // ---------------------------------------------------------------- status areas

  function setKind(area, kind) {
    area.classList.remove(...KINDS);
    area.classList.add(KINDS.includes(kind) ? kind : 'info');
  }

  function show(area, text, kind = 'info') {
    area.textContent = text;
    setKind(area, kind);
  }

  // Fills an area with nodes; strings become text, never markup.
  function showNodes(area, nodes, kind) {
    area.replaceChildren(...nodes);
    setKind(area, kind);
  }

  function el(tag, options = {}, children = []) {
    const node = document.createElement(tag);
    if (options.className) node.className = options.className;
    if (options.id) node.id = options.id;
    if (options.text !== undefined) node.textContent = options.text;
    for (const child of children) {
      node.append(child);
    }
    return node;
  }

  const code = (text) => el('code', { text });
  const strong = (text) => el('strong', { text });

  // ---------------------------------------------------------------- buttons

  // A button can be held disabled for good (video steps without FFmpeg); releasing it after a
  // request or a confirmation must not undo that.
  function release(button) {
    button.disabled = button.dataset.locked === 'true';
  }

  function lock(button) {
    button.dataset.locked = 'true';
    button.disabled = true;
  }

  function confirmOn(button, message) {
    if (button.dataset.confirming === 'true') return;
    const label = button.textContent;
    button.dataset.confirming = 'true';
    button.textContent = message;
    button.disabled = true;
    window.setTimeout(() => {
      button.textContent = label;
      delete button.dataset.confirming;
      release(button);
    }, CONFIRM_MS);
  }

  // ---------------------------------------------------------------- background field

  const field = (() => {
    const canvas = byId('field');
    const context = canvas ? canvas.getContext('2d') : null;
    const reduced = window.matchMedia('(prefers-reduced-motion: reduce)');
    let width = 0;
    let height = 0;
    let columns = 0;
    let rows = 0;
    let running = 0;
    let timer = 0;
    let frame = 0;

    function paint() {
      if (!context) return;
      context.fillStyle = FIELD_BACKGROUND;
      context.fillRect(0, 0, width, height);
      context.fillStyle = running > 0 ? FIELD_LIT_BUSY : FIELD_LIT_IDLE;
      for (let row = 0; row < rows; row++) {
        for (let column = 0; column < columns; column++) {
          if (Math.random() <= FIELD_DENSITY) {
            context.fillRect(column * FIELD_PITCH, row * FIELD_PITCH, FIELD_CELL, FIELD_CELL);
          }
        }
      }
    }

    function stop() {
      window.clearTimeout(timer);
      window.cancelAnimationFrame(frame);
      timer = 0;
      frame = 0;
    }

    // Paint, then wait (longer when idle) and paint again on the next animation frame.
    function loop() {
      frame = 0;
      paint();
      if (reduced.matches) return;
      timer = window.setTimeout(() => {
        timer = 0;
        frame = window.requestAnimationFrame(loop);
      }, running > 0 ? FIELD_BUSY_MS : FIELD_IDLE_MS);
    }

    function restart() {
      stop();
      loop();
    }

    function resize() {
      if (!context) return;
      const ratio = Math.min(window.devicePixelRatio || 1, PIXEL_RATIO_CAP);
      width = window.innerWidth;
      height = window.innerHeight;
      canvas.width = Math.floor(width * ratio);
      canvas.height = Math.floor(height * ratio);
      context.setTransform(ratio, 0, 0, ratio, 0, 0);
      columns = Math.ceil(width / FIELD_PITCH);
      rows = Math.ceil(height / FIELD_PITCH);
      paint();
    }

    function setBusy(on) {
      const before = running > 0;
      running = Math.max(0, running + (on ? 1 : -1));
      if (before !== running > 0) {
        restart();
      }
    }

    function start() {
      if (!context) return;
      resize();
      window.addEventListener('resize', resize);
      reduced.addEventListener('change', restart);
      restart();
    }

    return { start, setBusy };
  })();

  // ---------------------------------------------------------------- tabs

  function setupTabs() {
    const tabs = Array.from(document.querySelectorAll('[role="tablist"] [role="tab"]'));

    function select(tab, moveFocus) {
      for (const other of tabs) {
        const chosen = other === tab;
        other.setAttribute('aria-selected', chosen ? 'true' : 'false');
        other.tabIndex = chosen ? 0 : -1;
        const panel = byId(other.getAttribute('aria-controls'));
        if (panel) panel.hidden = !chosen;
      }
      if (moveFocus) tab.focus();
    }

    tabs.forEach((tab, index) => {
      tab.tabIndex = tab.getAttribute('aria-selected') === 'true' ? 0 : -1;
      tab.addEventListener('click', () => select(tab, false));
      tab.addEventListener('keydown', (event) => {
        let next;
        switch (event.key) {
          case 'ArrowRight':
          case 'ArrowDown':
            next = (index + 1) % tabs.length;
            break;
          case 'ArrowLeft':
          case 'ArrowUp':
            next = (index - 1 + tabs.length) % tabs.length;
            break;
          case 'Home':
            next = 0;
            break;
          case 'End':
            next = tabs.length - 1;
            break;
          default:
            return;
        }
        event.preventDefault();
        select(tabs[next], true);
      });
    });
  }

  // ---------------------------------------------------------------- downloads

  function saveBlob(blob, name) {
    const address = URL.createObjectURL(blob);
    const link = document.createElement('a');
    link.href = address;
    link.download = name;
    link.hidden = true;
    document.body.append(link);
    link.click();
    link.remove();
    // Released once the browser has taken the download over.
    window.setTimeout(() => URL.revokeObjectURL(address), 1000);
  }

  async function download(response, fallback) {
    const blob = await response.blob();
    const disposition = response.headers.get('Content-Disposition') || '';
    const match = /filename="(.*)"$/.exec(disposition);
    const name = match ? match[1] : fallback;
    saveBlob(blob, name);
    return name;
  }

  // ---------------------------------------------------------------- numbers

  const grouped = (value) => Number(value).toLocaleString();
  const twoDigits = (value) => String(value).padStart(2, '0');

  function duration(seconds) {
    const s = Number(seconds);
    if (s < 60) {
      return Math.round(s) + ' s';
    }
    const whole = Math.trunc(s);
    if (s < 3600) {
      return Math.floor(whole / 60) + ' min ' + twoDigits(whole % 60) + ' s';
    }
    return Math.floor(whole / 3600) + ' h ' + twoDigits(Math.floor((whole % 3600) / 60)) + ' min';
  }

  // ---------------------------------------------------------------- seal and open

  function submitButton(form) {
    return form.querySelector('button[type="submit"]');
  }

  function setupSeal() {
    const form = byId('form-seal');
    const out = byId('out-seal');
    form.addEventListener('submit', async (event) => {
      event.preventDefault();
      const button = submitButton(form);
      button.disabled = true;
      field.setBusy(true);
      show(out, 'Encrypting...', 'busy');
      try {
        const response = await post('/api/seal', new FormData(form));
        if (!response.ok) {
          show(out, await errorText(response), 'error');
        } else {
          const name = await download(response, 'container.mrvt');
          show(out, 'Encrypted. Downloaded ' + name + '.', 'ok');
        }
      } catch (err) {
        show(out, failureText(err), 'error');
      } finally {
        field.setBusy(false);
        release(button);
      }
    });
  }

  function setupOpen() {
    const form = byId('form-open');
    const out = byId('out-open');
    form.addEventListener('submit', async (event) => {
      event.preventDefault();
      const button = submitButton(form);
      button.disabled = true;
      field.setBusy(true);
      show(out, 'Decrypting...', 'busy');
      try {
        const response = await post('/api/open', new FormData(form));
        if (!response.ok) {
          show(out, await errorText(response), 'error');
        } else {
          const signer = response.headers.get('X-Morvantile-Signer') || '';
          const name = await download(response, 'recovered.bin');
          if (signer !== '') {
            show(out, 'Recovered ' + name + '. Signature verified, signed by ' + signer + '.', 'ok');
          } else {
            show(out, 'Recovered ' + name +
              '. Not signed, and no signature was demanded: nothing proves who produced it.', 'ok');
          }
        }
      } catch (err) {
        show(out, failureText(err), 'error');
      } finally {
        field.setBusy(false);
        release(button);
      }
    });
  }

  // ---------------------------------------------------------------- video

  async function longRunning(button, out, message, call) {
    button.disabled = true;
    field.setBusy(true);
    show(out, message, 'busy');
    try {
      await call();
    } catch (err) {
      show(out, failureText(err), 'error');
    } finally {
      field.setBusy(false);
      release(button);
    }
  }

  function setupEncode() {
    const form = byId('form-encode');
    const out = byId('out-encode');
    const estimate = byId('btn-estimate');

    estimate.addEventListener('click', () => {
      if (!form.checkValidity()) {
        form.reportValidity();
        return;
      }
      longRunning(estimate, out, 'Sealing, to measure it for real...', async () => {
        const response = await post('/api/estimate', new FormData(form));
        if (!response.ok) {
          show(out, await errorText(response), 'error');
          return;
        }
        const cost = await response.json();
        show(out, grouped(cost.frames) + ' frames, ' + duration(cost.seconds) + ' of video at ' +
          cost.width + 'x' + cost.height + ', ' + cost.fps + ' fps. Sealed size ' +
          grouped(cost.sealed) + ' B.', 'ok');
      });
    });

    form.addEventListener('submit', (event) => {
      event.preventDefault();
      const button = submitButton(form);
      longRunning(button, out, 'Encoding. This runs for as long as the video is long.', async () => {
        const response = await post('/api/encode', new FormData(form));
        if (!response.ok) {
          show(out, await errorText(response), 'error');
          return;
        }
        const name = await download(response, 'container.mp4');
        show(out, 'Encoded. Downloaded ' + name + '.', 'ok');
      });
    });
  }

  function setupDecode() {
    const form = byId('form-decode');
    const out = byId('out-decode');
    form.addEventListener('submit', (event) => {
      event.preventDefault();
      const button = submitButton(form);
      const address = byId('dec-url').value.trim();
      const body = new FormData(form);
      // An empty file input still makes a part of its own: send one of the two, never both.
      if (address === '') {
        body.delete('url');
      } else {
        body.delete('file');
      }
      const message = address === '' ? 'Reading every frame...' : 'Downloading, then reading every frame...';
      longRunning(button, out, message, async () => {
        const response = await post('/api/decode', body);
        if (!response.ok) {
          show(out, await errorText(response), 'error');
          return;
        }
        const frames = response.headers.get('X-Morvantile-Frames') ?? '0';
        const unreadable = response.headers.get('X-Morvantile-Unreadable') ?? '0';
        const signer = response.headers.get('X-Morvantile-Signer') || '';
        const discarded = response.headers.get('X-Morvantile-Discarded') ?? '0';
        const name = await download(response, 'recovered.bin');
        let sentence = 'Recovered ' + name + ' from ' + frames + ' frames';
        sentence += unreadable === '0' ? ', none unreadable' : ', ' + unreadable + ' unreadable';
        sentence += discarded === '0' ? ' and none discarded.' : ' and ' + discarded + ' discarded, all corrected.';
        sentence += signer !== '' ? ' Signature verified, signed by ' + signer + '.'
          : ' Not signed: nothing proves who produced it.';
        show(out, sentence, 'ok');
      });
    });
  }

  function setupAddressToggle() {
    const address = byId('dec-url');
    const file = byId('dec-file');
    const apply = () => {
      const given = address.value.trim() !== '';
      file.required = !given;
      file.disabled = given;
    };
    address.addEventListener('input', apply);
    address.addEventListener('change', apply);
    apply();
  }

  async function checkTools() {
    let tools;
    try {
      const response = await request('/api/tools');
      if (!response.ok) return;
      tools = await response.json();
    } catch (_) {
      return;
    }
    if (!tools || typeof tools !== 'object') return;

    if (tools.ytdlp) {
      byId('dec-url-hint').textContent =
        'The video is fetched with yt-dlp at the highest quality the channel still offers. ' +
        'A lower rendition has fewer pixels to a macro-pixel, and below the profile\u2019s ' +
        'tolerance the file does not come back at all.';
      byId('dec-url-absent').hidden = true;
      byId('dec-url-box').hidden = false;
      setupAddressToggle();
    } else {
      const absent = byId('dec-url-absent');
      absent.textContent =
        'Once yt-dlp is installed, a field appears here for pasting the address of a video, ' +
        'so that it is fetched and decoded in one step instead of being downloaded by hand first.';
      absent.hidden = false;
      byId('dec-url-box').hidden = true;
    }

    if (!tools.ffmpeg) {
      const warning = byId('no-ffmpeg');
      warning.textContent = 'FFmpeg was not found, so the video steps cannot run. ' +
        'Everything else on this page works without it. ' + (tools.reason || '');
      warning.hidden = false;
      for (const id of ['form-encode', 'form-decode']) {
        for (const button of byId(id).querySelectorAll('button')) {
          lock(button);
        }
      }
    }
  }

  // ---------------------------------------------------------------- profiles

  async function loadProfiles() {
    let list;
    try {
      const response = await request('/api/profiles');
      if (!response.ok) return;
      list = await response.json();
    } catch (_) {
      return;
    }
    if (!Array.isArray(list)) return;

    const encode = byId('enc-profile');
    const decode = byId('dec-profile');
    const hint = byId('enc-profile-hint');
    const summaries = new Map();
    for (const profile of list) {
      summaries.set(String(profile.name), String(profile.summary ?? ''));
      for (const select of [encode, decode]) {
        const option = document.createElement('option');
        option.value = profile.name;
        option.textContent = profile.name;
        select.append(option);
      }
    }
    const showSummary = () => {
      hint.textContent = summaries.get(encode.value) || '';
    };
    encode.addEventListener('change', showSummary);
    showSummary();

    const body = byId('profiles').tBodies[0];
    const rows = list.map((profile) => {
      const row = el('tr');
      row.title = String(profile.summary ?? '');
      const platform = profile.evidence === 'platform';
      row.append(
        el('td', { text: String(profile.name) }),
        el('td', { className: 'num', text: grouped(profile.perFrame) + ' B' }),
        el('td', { className: 'num', text: Math.round(Number(profile.overhead) * 100) + ' %' }),
        el('td', { className: 'num', text: (Number(profile.bytesPerSecond) / 1024).toFixed(1) + ' KiB/s' }),
        el('td', { className: platform ? 'yes' : 'no', text: profile.evidence + ', ' + profile.evidenceNote }),
      );
      return row;
    });
    body.replaceChildren(...rows);
  }

  // ---------------------------------------------------------------- identity fields

  const unlockChecks = new Map();

  function setupUnlockFields() {
    for (const area of document.querySelectorAll('textarea[placeholder^="morvantile-secret"]')) {
      const box = el('div', { className: 'field unlock' });
      const label = el('label', { text: 'Passphrase protecting this identity' });
      const input = document.createElement('input');
      input.type = 'password';
      input.name = 'identityPassphrase';
      input.autocomplete = 'current-password';
      input.id = area.id + '-unlock';
      label.htmlFor = input.id;
      box.append(label, input);
      area.after(box);

      const check = () => {
        const locked = area.value.trim().startsWith('morvantile-locked-v1:');
        box.hidden = !locked;
        label.hidden = !locked;
        input.hidden = !locked;
        input.disabled = !locked;
        if (!locked) input.value = '';
      };
      area.addEventListener('input', check);
      area.addEventListener('change', check);
      unlockChecks.set(area, check);
      check();
    }
  }

  function setupFileLoaders() {
    for (const area of document.querySelectorAll('textarea[placeholder^="morvantile-"]')) {
      const bar = el('div', { className: 'bar' });
      const button = el('button', { className: 'secondary small', text: 'Load from a file' });
      button.type = 'button';
      const picker = document.createElement('input');
      picker.type = 'file';
      picker.hidden = true;
      picker.tabIndex = -1;
      picker.setAttribute('aria-hidden', 'true');
      bar.append(button, picker);
      area.before(bar);
      // Several fields have this button: the field's own label tells them apart.
      const label = document.querySelector(`label[for="${area.id}"]`);
      if (label) {
        if (!label.id) label.id = area.id + '-label';
        button.setAttribute('aria-describedby', label.id);
      }

      button.addEventListener('click', () => picker.click());
      picker.addEventListener('change', async () => {
        const file = picker.files && picker.files[0];
        if (!file) return;
        try {
          area.value = (await file.text()).trim();
          const check = unlockChecks.get(area);
          if (check) check();
          confirmOn(button, 'Loaded');
        } catch (_) {
          confirmOn(button, 'Unreadable');
        } finally {
          picker.value = '';
        }
      });
    }
  }

  // ---------------------------------------------------------------- identity panel

  function identityNotes(state) {
    for (const id of [...OPENING_FIELDS, ...SIGNING_FIELDS]) {
      const area = byId(id);
      if (!area) continue;
      const holder = area.closest('.field') || area.parentElement;
      let note = holder.querySelector(':scope > .id-annonce');
      if (!note) {
        note = el('p', { className: 'hint id-annonce' });
        holder.prepend(note);
      }
      if (state.exists) {
        const uses = id.endsWith('sign') ? 'the signature uses ' : 'opening uses ';
        const parts = ['Leave this empty and ' + uses + 'this machine\u2019s identity'];
        if (state.fingerprint) {
          parts.push(' (', code(state.fingerprint), ')');
        }
        parts.push('. Fill it only to use a different one, just for this operation. ' +
          'Nothing here changes or replaces the identity on this machine.');
        note.replaceChildren(...parts);
      } else {
        note.textContent = 'There is no identity on this machine, so this field is the only way to ' +
          'supply one. See the Identities tab.';
      }
    }
  }

  function renderIdentity(state) {
    const box = byId('id-etat');
    const nodes = [];
    if (!state.exists) {
      nodes.push(el('p', {}, [strong('No identity on this machine yet.')]));
      nodes.push(el('p', {
        className: 'hint',
        text: 'One is needed to receive files encrypted specifically for you, and to sign what you ' +
          'send. Encrypting with a passphrase works without one.',
      }));
    } else {
      nodes.push(el('p', {}, [strong('This machine has an identity, and it is the one used by default.')]));
      const key = el('p', { className: 'hint' }, ['Private key ', code(state.path || '')]);
      if (state.locked) {
        key.append(', protected by a passphrase.');
      } else {
        key.append('. ', strong('Not protected'), ': anyone who reads that file has it.');
      }
      nodes.push(key);
      if (state.publicPath) {
        nodes.push(el('p', { className: 'hint' }, ['Public half ', code(state.publicPath)]));
      }
      if (state.fingerprint) {
        nodes.push(el('p', {}, ['Fingerprint ', code(state.fingerprint)]));
        nodes.push(el('p', {
          className: 'hint',
          text: 'Read it out to whoever sent you theirs, over another channel than the one the ' +
            'identity travelled on.',
        }));
      } else {
        nodes.push(el('p', { className: 'hint' }, [
          'The public half is missing. Running ', code('morvantile identity'),
          ' once writes it back from the private key.',
        ]));
      }
    }
    box.replaceChildren(...nodes);
  }

  async function fetchIdentity() {
    const response = await fetch('api/identity', { credentials: 'same-origin', cache: 'no-store' });
    if (!response.ok) {
      throw new Error('request failed with status ' + response.status);
    }
    const state = await response.json();
    if (!state || typeof state !== 'object') {
      throw new Error('not an identity state');
    }
    return state;
  }

  // Loads and shows the identity state; returns it, or null when it could not be read.
  async function loadIdentity() {
    let state;
    try {
      state = await fetchIdentity();
    } catch (_) {
      byId('id-etat').replaceChildren(el('p', { className: 'hint', text: 'Could not read the identity state.' }));
      return null;
    }
    renderIdentity(state);
    identityNotes(state);
    return state;
  }

  function installQuestion(state) {
    const place = state.path ? state.path : 'the default location';
    if (!state.exists) {
      return 'A new identity will be generated and written to:\n\n' + place +
        '\n\nIt becomes the identity this machine uses. Continue?';
    }
    let text = 'An identity ALREADY EXISTS at:\n\n' + place + '\n\n' +
      'Replacing it DESTROYS access to everything encrypted to it. ' +
      'This cannot be undone and there is no recovery.\n\n';
    if (state.fingerprint) {
      text += 'The one you would lose has fingerprint ' + state.fingerprint + '.\n\n';
    }
    return text + 'Replace it?';
  }

  async function installErrorText(response) {
    const text = (await response.text()).trim();
    try {
      const body = JSON.parse(text);
      if (body && typeof body.error === 'string') return body.error;
    } catch (_) {
      // A plain-text refusal is shown as it came.
    }
    return text || 'request failed with status ' + response.status;
  }

  function setupInstall() {
    const button = byId('btn-install');
    const out = byId('out-install');
    const pass = byId('id-pass');
    const noPass = byId('id-nopass');

    button.addEventListener('click', async () => {
      button.disabled = true;
      try {
        const state = (await loadIdentity()) || {};
        if (!window.confirm(installQuestion(state))) {
          show(out, 'Nothing written.', 'info');
          return;
        }
        const body = new FormData();
        if (noPass.checked) {
          body.append('noPassphrase', '1');
        } else {
          body.append('passphrase', pass.value);
        }
        if (state.exists) {
          body.append('force', '1');
        }
        show(out, 'Writing…', 'busy');
        const response = await fetch('api/identity/install', {
          method: 'POST', body, credentials: 'same-origin', cache: 'no-store',
        });
        if (!response.ok) {
          show(out, await installErrorText(response), 'error');
          return;
        }
        const written = await response.json();
        const first = el('span', { className: 'line' }, ['Written to ', code(written.path || '')]);
        if (written.protected) {
          first.append(', protected by your passphrase.');
        } else {
          first.append('. ', strong('Not protected.'));
        }
        showNodes(out, [
          first,
          el('span', { className: 'line' }, ['Fingerprint ', code(written.fingerprint || '')]),
          el('span', { className: 'line', text: 'Back that file up. Lose it and everything encrypted to it is gone.' }),
        ], 'ok');
        pass.value = '';
        await loadIdentity();
      } catch (err) {
        show(out, failureText(err), 'error');
      } finally {
        release(button);
      }
    });
  }

  async function copyText(button, text) {
    try {
      if (!navigator.clipboard || !navigator.clipboard.writeText) {
        throw new Error('no clipboard');
      }
      await navigator.clipboard.writeText(text);
      confirmOn(button, 'Copied');
    } catch (_) {
      const scratch = document.createElement('textarea');
      scratch.value = text;
      scratch.readOnly = true;
      scratch.className = 'offscreen';
      scratch.setAttribute('aria-hidden', 'true');
      scratch.tabIndex = -1;
      document.body.append(scratch);
      scratch.select();
      let copied = false;
      try {
        copied = document.execCommand('copy');
      } catch (_) {
        copied = false;
      }
      scratch.remove();
      confirmOn(button, copied ? 'Copied' : 'Copy failed');
    }
  }

  function keyGroup(index, heading, value, rows, saveName) {
    const headingId = 'key-' + index + '-heading';
    const title = el('h3', { id: headingId, text: heading });
    const copy = el('button', { className: 'secondary small', text: 'Copy' });
    copy.type = 'button';
    const bar = el('div', { className: 'bar' }, [copy]);
    const area = el('textarea');
    area.readOnly = true;
    area.rows = rows;
    area.spellcheck = false;
    area.value = value;
    area.setAttribute('aria-labelledby', headingId);
    copy.addEventListener('click', () => copyText(copy, value));
    if (saveName) {
      const save = el('button', { className: 'secondary small', text: 'Save to a file' });
      save.type = 'button';
      save.addEventListener('click', () => {
        saveBlob(new Blob([value + '\n'], { type: 'text/plain' }), saveName);
        confirmOn(save, 'Saved');
      });
      bar.append(save);
    }
    return el('div', { className: 'key-group' }, [title, bar, area]);
  }

  function setupKeygen() {
    const button = byId('btn-keygen');
    const out = byId('out-keys');
    button.addEventListener('click', async () => {
      window.setTimeout(loadIdentity, IDENTITY_REFRESH_MS);
      button.disabled = true;
      show(out, 'Generating...', 'info');
      try {
        const response = await post('/api/keygen');
        if (!response.ok) {
          show(out, await errorText(response), 'error');
          return;
        }
        const keys = await response.json();
        showNodes(out, [
          el('p', {
            className: 'caution',
            text: 'Save the private identity now. There is no recovery: lose it and everything ' +
              'encrypted to it is gone permanently.',
          }),
          keyGroup(1, 'Fingerprint', String(keys.short ?? ''), 1, ''),
          keyGroup(2, 'Public identity, share this', String(keys.public ?? ''), 4, 'morvantile-public.txt'),
          keyGroup(3, 'Private identity, keep this secret', String(keys.private ?? ''), 4, 'morvantile-identity.key'),
        ], 'ok');
      } catch (err) {
        show(out, failureText(err), 'error');
      } finally {
        release(button);
      }
    });
  }

  // ---------------------------------------------------------------- start

  setupTabs();
  setupUnlockFields();
  setupFileLoaders();
  setupSeal();
  setupOpen();
  setupEncode();
  setupDecode();
  setupInstall();
  setupKeygen();
  field.start();
  checkTools();
  loadProfiles();
  loadIdentity();
})();
