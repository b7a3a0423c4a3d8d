// Drives the browser page in Debian's headless Chromium against the real `morvantile gui` server.
//
//   node page.test.mjs [path/to/morvantile] [screenshot directory]
//
// The binary defaults to $MORVANTILE_BINARY or ../../../build/morvantile; screenshots go to
// $MORVANTILE_SCREENSHOTS or page-screenshots beside the binary. Everything runs on 127.0.0.1:
// yt-dlp is a stand-in script that hands over a video made earlier in the session.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
const binary = path.resolve(process.argv[2] || process.env.MORVANTILE_BINARY ||
  path.join(here, '..', '..', '..', 'build', 'morvantile'));
const shots = path.resolve(process.argv[3] || process.env.MORVANTILE_SCREENSHOTS ||
  path.join(path.dirname(binary), 'page-screenshots'));
const chromiumPath = process.env.MORVANTILE_CHROMIUM || '/usr/bin/chromium';

const CHROMIUM_ARGS = [
  '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
];
const PASSPHRASE = 'a long enough passphrase';
const IDENTITY_PASSPHRASE = 'identity passphrase 42';
const AUTH_FAILED = 'crypt: authentication failed: chunk 0';
const NO_FFMPEG_LEAD = 'FFmpeg was not found, so the video steps cannot run. ' +
  'Everything else on this page works without it. ';
const VIDEO_MS = 600_000;
const TOOL_DIRS = ['/opt/homebrew/bin', '/usr/local/bin', '/opt/local/bin', '/usr/bin'];
const TOOL_NAMES = ['ffmpeg', 'ffprobe', 'yt-dlp'];
const TABS = [
  { key: 'seal', id: 'tab-seal', panel: 'panel-seal', label: 'To a file' },
  { key: 'open', id: 'tab-open', panel: 'panel-open', label: 'From a file' },
  { key: 'video', id: 'tab-video', panel: 'panel-video', label: 'To and from video' },
  { key: 'keys', id: 'tab-keys', panel: 'panel-keys', label: 'Identities' },
];

// ------------------------------------------------------------------ workspace

const work = fs.mkdtempSync(path.join(os.tmpdir(), 'morvantile-page-'));
const home = path.join(work, 'home');
const store = path.join(work, 'store');
const downloads = path.join(work, 'downloads');
const standinBin = path.join(work, 'standin-bin');
const bareBin = path.join(work, 'bare-bin');
const standinVideo = path.join(work, 'standin-video.mp4');
const standinLog = path.join(work, 'standin-args.txt');
for (const dir of [home, store, downloads, standinBin, bareBin, shots]) {
  fs.mkdirSync(dir, { recursive: true });
}
const identityPath = path.join(store, 'identity.mrvtkey');
const publicPath = path.join(store, 'identity.mrvtpub');

function writeStandins() {
  const ytdlp = path.join(standinBin, 'yt-dlp');
  fs.writeFileSync(ytdlp, [
    '#!/bin/sh',
    '# Stand-in for yt-dlp: records its arguments and hands over a video made by the test.',
    'printf "%s\\n" "$@" > "$MORVANTILE_STANDIN_LOG"',
    'dir=""; prev=""',
    'for arg in "$@"; do',
    '  if [ "$prev" = "--paths" ]; then dir="$arg"; fi',
    '  prev="$arg"',
    'done',
    'if [ -z "$dir" ]; then echo "stand-in: no --paths given" >&2; exit 2; fi',
    'if [ ! -s "$MORVANTILE_STANDIN_VIDEO" ]; then echo "stand-in: nothing to hand over" >&2; exit 1; fi',
    'cp "$MORVANTILE_STANDIN_VIDEO" "$dir/download.mp4"',
    '',
  ].join('\n'));
  fs.chmodSync(ytdlp, 0o755);
}

function baseEnv(extra) {
  const env = { ...process.env, HOME: home, MORVANTILE_HOME: store, ...extra };
  delete env.MORVANTILE_IDENTITY;
  return env;
}

function cli(args, extraEnv = {}) {
  const result = spawnSync(binary, args, { env: baseEnv(extraEnv), encoding: 'utf8' });
  return { status: result.status, stdout: result.stdout, stderr: result.stderr };
}

// ------------------------------------------------------------------ servers

// Starts `morvantile gui -no-browser` and reads the four lines it prints.
function startServer(name, command, args, env) {
  return new Promise((resolve, reject) => {
    const child = spawn(command, args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
    let stdout = '';
    let stderr = '';
    let settled = false;
    const give = (fn, value) => {
      if (!settled) {
        settled = true;
        clearTimeout(timer);
        fn(value);
      }
    };
    const timer = setTimeout(() => {
      child.kill('SIGKILL');
      give(reject, new Error(`${name}: no address printed within 60 s\nstdout: ${stdout}\nstderr: ${stderr}`));
    }, 60_000);
    child.stdout.setEncoding('utf8');
    child.stderr.setEncoding('utf8');
    child.stderr.on('data', (chunk) => { stderr += chunk; });
    child.stdout.on('data', (chunk) => {
      stdout += chunk;
      const match = /^Morvantile interface on (127\.0\.0\.1:(\d+))\n {2}Loopback only, not reachable from the network\.\n {2}Stop it with Ctrl-C\.\n\n {2}(http:\/\/127\.0\.0\.1:\d+\/\?token=([0-9a-f]{32}))\n/.exec(stdout);
      if (match) {
        const url = match[3];
        assert.equal(url, `http://${match[1]}/?token=${match[4]}`);
        give(resolve, {
          name, child, url, addr: match[1], origin: `http://${match[1]}`, token: match[4],
          output: () => stdout + stderr,
        });
      }
    });
    child.on('exit', (code, signal) => {
      if (settled && !stopping.has(child)) {
        process.stderr.write(`${name} exited (${code ?? signal}) while the tests ran\nstdout: ${stdout}\nstderr: ${stderr}\n`);
      }
      give(reject, new Error(`${name}: exited (${code ?? signal}) before printing its address\nstdout: ${stdout}\nstderr: ${stderr}`));
    });
  });
}

const stopping = new Set();

function stopServer(server) {
  if (server && server.child.exitCode === null && server.child.signalCode === null) {
    stopping.add(server.child);
    server.child.kill('SIGTERM');
  }
}

// The second server sees no FFmpeg, ffprobe or yt-dlp: its PATH holds none, and the fixed places
// that the tool search also looks in are covered, inside a mount namespace of its own, by an
// empty file without execute permission.
function bareServerCommand() {
  const blank = path.join(work, 'not-a-tool');
  fs.writeFileSync(blank, '');
  fs.chmodSync(blank, 0o644);
  const covered = [];
  for (const dir of TOOL_DIRS) {
    for (const tool of TOOL_NAMES) {
      const candidate = path.join(dir, tool);
      if (fs.existsSync(candidate)) covered.push(candidate);
    }
  }
  const script = [
    'set -e',
    'blank="$1"; shift',
    'for target in $MORVANTILE_COVER; do mount --bind "$blank" "$target"; done',
    'exec env PATH="$MORVANTILE_BARE_PATH" "$@"',
  ].join('\n');
  const unshareArgs = process.getuid && process.getuid() === 0 ? ['--mount'] : ['--map-root-user', '--mount'];
  return {
    command: 'unshare',
    args: [...unshareArgs, '/bin/sh', '-c', script, 'sh', blank, binary, 'gui', '-no-browser'],
    env: baseEnv({ MORVANTILE_COVER: covered.join(' '), MORVANTILE_BARE_PATH: bareBin }),
  };
}

// ------------------------------------------------------------------ browser session

const session = {
  consoleErrors: [],
  pageErrors: [],
  cspViolations: [],
  foreignRequests: [],
  failedRequests: [],
  expectedFailures: [],
  apiRequests: [],
  formsSent: [],
  origins: new Set(),
};

// A reply with an error status that the test provokes on purpose: Chromium logs each such reply
// as a console error, which is then accounted for instead of being reported.
function expectFailure(origin, pathname, status) {
  session.expectedFailures.push({ url: origin + pathname, status, seen: false });
}

async function openContext(name) {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), `morvantile-chromium-${name}-`));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: chromiumPath,
    headless: true,
    args: CHROMIUM_ARGS,
    viewport: { width: 1280, height: 800 },
    locale: 'en-US',
    acceptDownloads: true,
    reducedMotion: 'no-preference',
  });
  await context.exposeBinding('morvantileCspViolation', (_source, violation) => {
    session.cspViolations.push({ context: name, ...violation });
  });
  // Records the entry names of every form body the page sends (Chromium does not hand uploads
  // with files to the request events).
  await context.exposeBinding('morvantileFormSent', (_source, sent) => {
    session.formsSent.push(sent);
  });
  await context.addInitScript(() => {
    const send = window.fetch;
    window.fetch = function (input, init) {
      if (init && init.body instanceof FormData) {
        window.morvantileFormSent({ path: String(input), names: [...init.body.keys()] });
      }
      return send.apply(this, arguments);
    };
    document.addEventListener('securitypolicyviolation', (event) => {
      window.morvantileCspViolation({
        directive: event.violatedDirective, blocked: event.blockedURI, source: event.sourceFile,
        line: event.lineNumber,
      });
    });
  });
  context.on('console', (message) => {
    if (message.type() === 'error') {
      session.consoleErrors.push({ context: name, text: message.text(), url: message.location().url });
    }
  });
  context.on('weberror', (error) => {
    session.pageErrors.push({ context: name, text: String(error.error()) });
  });
  context.on('request', (req) => {
    const url = new URL(req.url());
    if (url.protocol === 'blob:' || url.protocol === 'data:') return;
    if (!session.origins.has(url.origin)) {
      session.foreignRequests.push(req.url());
      return;
    }
    if (url.pathname.startsWith('/api/')) {
      session.apiRequests.push({
        method: req.method(), path: url.pathname, token: req.headers()['x-morvantile-token'],
      });
    }
  });
  context.on('requestfailed', (req) => {
    session.failedRequests.push({ url: req.url(), failure: req.failure()?.errorText });
  });
  const page = context.pages()[0] || await context.newPage();
  page.setDefaultTimeout(60_000);
  return { context, page, profile };
}

async function closeContext(handle) {
  if (!handle) return;
  await handle.context.close().catch(() => {});
  fs.rmSync(handle.profile, { recursive: true, force: true });
}

// ------------------------------------------------------------------ page helpers

async function selectTab(page, key) {
  const tab = TABS.find((t) => t.key === key);
  await page.click(`#${tab.id}`);
  await page.waitForSelector(`#${tab.panel}:not([hidden])`);
}

// Waits until a status area has left the busy state, then returns its kind and text.
async function settledStatus(page, selector, timeout = 120_000) {
  await page.waitForFunction((sel) => {
    const area = document.querySelector(sel);
    return area && !area.classList.contains('busy') && area.textContent.trim() !== '';
  }, selector, { timeout });
  return page.$eval(selector, (area) => ({
    kind: ['info', 'busy', 'ok', 'error'].find((kind) => area.classList.contains(kind)),
    text: area.innerText.trim(),
  }));
}

async function clearStatus(page, selector) {
  await page.$eval(selector, (area) => { area.textContent = ''; });
}

async function downloadFrom(page, action, timeout = 120_000) {
  const [download] = await Promise.all([page.waitForEvent('download', { timeout }), action()]);
  const folder = fs.mkdtempSync(path.join(downloads, 'd-'));
  const target = path.join(folder, download.suggestedFilename());
  await download.saveAs(target);
  return { name: download.suggestedFilename(), path: target, bytes: fs.readFileSync(target) };
}

function loadButtonFor(areaId) {
  return `xpath=//textarea[@id="${areaId}"]/preceding-sibling::div[contains(@class,"bar")][1]/button`;
}

async function visible(page, selector) {
  return page.$eval(selector, (node) => {
    const style = getComputedStyle(node);
    return style.display !== 'none' && style.visibility !== 'hidden' && node.getClientRects().length > 0;
  });
}

async function apiJSON(context, server, method, pathname, multipart) {
  const options = { headers: { 'X-Morvantile-Token': server.token } };
  if (multipart) options.multipart = multipart;
  const reply = method === 'GET'
    ? await context.request.get(server.origin + pathname, options)
    : await context.request.post(server.origin + pathname, options);
  return { status: reply.status(), body: await reply.json() };
}

function durationText(seconds) {
  if (seconds < 60) return `${Math.round(seconds)} s`;
  const whole = Math.trunc(seconds);
  if (seconds < 3600) return `${Math.floor(whole / 60)} min ${String(whole % 60).padStart(2, '0')} s`;
  return `${Math.floor(whole / 3600)} h ${String(Math.floor((whole % 3600) / 60)).padStart(2, '0')} min`;
}

// ------------------------------------------------------------------ fixtures

const notes = Buffer.concat([Buffer.from('Field notes, page test.\n'), crypto.randomBytes(2500)]);
const notesPath = path.join(work, 'notes.txt');
fs.writeFileSync(notesPath, notes);
const clip = Buffer.concat([Buffer.from('video payload\n'), crypto.randomBytes(1200)]);
const clipPath = path.join(work, 'clip.bin');
fs.writeFileSync(clipPath, clip);

let server;
let bare;
let main;
let state = {};

before(async () => {
  assert.ok(fs.existsSync(binary), `no morvantile binary at ${binary}`);
  assert.ok(fs.existsSync(chromiumPath), `no Chromium at ${chromiumPath}`);
  writeStandins();
  server = await startServer('server', binary, ['gui', '-no-browser'], baseEnv({
    PATH: `${standinBin}${path.delimiter}${process.env.PATH || '/usr/bin:/bin'}`,
    MORVANTILE_STANDIN_VIDEO: standinVideo,
    MORVANTILE_STANDIN_LOG: standinLog,
  }));
  session.origins.add(server.origin);
  main = await openContext('main');
});

after(async () => {
  await closeContext(main);
  stopServer(server);
  stopServer(bare);
  fs.rmSync(work, { recursive: true, force: true });
});

// ------------------------------------------------------------------ tests

test('the printed address opens the page, sets the token cookie and fills the placeholders', async () => {
  const { page, context } = main;
  const reply = await page.goto(server.url);
  assert.equal(reply.status(), 200);
  const html = await reply.text();
  assert.ok(!html.includes('{{'), 'a placeholder was left in the page');
  assert.equal(await page.title(), 'Morvantile');
  assert.equal(await page.$eval('body', (b) => b.dataset.token), server.token);
  assert.match(await page.$eval('.readout', (r) => r.innerText), /Version 0\.7\.0\s+Loopback only/);

  const cookies = await context.cookies(server.origin);
  const cookie = cookies.find((c) => c.name === 'morvantile_token');
  assert.ok(cookie, 'no token cookie');
  assert.equal(cookie.value, server.token);
  assert.equal(cookie.path, '/');
  assert.equal(cookie.httpOnly, true);
  assert.equal(cookie.sameSite, 'Strict');
  assert.equal(cookie.secure, false);
  assert.equal(cookie.expires, -1, 'the cookie lasts the browser session only');

  // Start-up calls: tools and profiles carry the header, the identity state relies on the cookie.
  await page.waitForFunction(() => document.querySelectorAll('#enc-profile option').length > 0);
  await page.waitForFunction(() => !document.querySelector('#id-etat').innerText.includes('Checking'));
  const tools = session.apiRequests.find((r) => r.path === '/api/tools');
  const profiles = session.apiRequests.find((r) => r.path === '/api/profiles');
  const identity = session.apiRequests.find((r) => r.path === '/api/identity');
  assert.equal(tools.token, server.token);
  assert.equal(profiles.token, server.token);
  assert.equal(identity.token, undefined);
});

test('a file sealed under a passphrase opens through the page and through the command line', async () => {
  const { page } = main;
  await selectTab(page, 'seal');
  await page.setInputFiles('#seal-file', notesPath);
  await page.fill('#seal-pass', PASSPHRASE);
  const sealed = await downloadFrom(page, () => page.click('#form-seal button[type="submit"]'));
  assert.equal(sealed.name, 'notes.txt.mrvt');
  assert.deepEqual(await settledStatus(page, '#out-seal'),
    { kind: 'ok', text: 'Encrypted. Downloaded notes.txt.mrvt.' });
  const sealRequest = session.apiRequests.findLast((r) => r.path === '/api/seal');
  assert.equal(sealRequest.token, server.token);
  state.sealedPath = sealed.path;

  await selectTab(page, 'open');
  await page.setInputFiles('#open-file', sealed.path);
  await page.fill('#open-pass', PASSPHRASE);
  const opened = await downloadFrom(page, () => page.click('#form-open button[type="submit"]'));
  assert.equal(opened.name, 'notes.txt');
  assert.ok(opened.bytes.equals(notes), 'the page returned other bytes');
  assert.deepEqual(await settledStatus(page, '#out-open'), {
    kind: 'ok',
    text: 'Recovered notes.txt. Not signed, and no signature was demanded: nothing proves who produced it.',
  });

  const out = path.join(work, 'notes-from-cli.txt');
  const result = cli(['open', '-in', sealed.path, '-out', out, '-passphrase-env', 'PAGE_TEST_PASS'],
    { PAGE_TEST_PASS: PASSPHRASE });
  assert.equal(result.status, 0, result.stderr);
  assert.ok(fs.readFileSync(out).equals(notes), 'the command line returned other bytes');
});

test('a wrong passphrase shows the server\'s authentication message', async () => {
  const { page, context } = main;
  await selectTab(page, 'open');
  await page.setInputFiles('#open-file', state.sealedPath);
  await page.fill('#open-pass', 'not the passphrase at all');
  expectFailure(server.origin, '/api/open', 400);
  await page.click('#form-open button[type="submit"]');
  const status = await settledStatus(page, '#out-open');

  const direct = await apiJSON(context, server, 'POST', '/api/open', {
    file: { name: 'notes.txt.mrvt', mimeType: 'application/octet-stream', buffer: fs.readFileSync(state.sealedPath) },
    passphrase: 'not the passphrase at all',
  });
  assert.equal(direct.status, 400);
  assert.equal(direct.body.error, AUTH_FAILED);
  assert.deepEqual(status, { kind: 'error', text: direct.body.error });
  await page.fill('#open-pass', '');
});

test('"Just give me a key" shows the three text forms and writes nothing', async () => {
  const { page, context } = main;
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: server.origin });
  await selectTab(page, 'keys');
  assert.match(await page.innerText('#id-etat'), /^No identity on this machine yet\./);
  assert.equal(await page.innerText('#panel-open .id-annonce'),
    'There is no identity on this machine, so this field is the only way to supply one. See the Identities tab.');

  const refreshed = page.waitForResponse((r) => r.url() === `${server.origin}/api/identity`);
  await page.click('#btn-keygen');
  await page.waitForSelector('#out-keys.ok textarea');
  const keys = await page.$$eval('#out-keys .key-group', (groups) => groups.map((g) => ({
    heading: g.querySelector('h3').textContent,
    buttons: [...g.querySelectorAll('button')].map((b) => b.textContent),
    rows: g.querySelector('textarea').rows,
    readOnly: g.querySelector('textarea').readOnly,
    value: g.querySelector('textarea').value,
  })));
  assert.deepEqual(keys.map((k) => [k.heading, k.buttons, k.rows, k.readOnly]), [
    ['Fingerprint', ['Copy'], 1, true],
    ['Public identity, share this', ['Copy', 'Save to a file'], 4, true],
    ['Private identity, keep this secret', ['Copy', 'Save to a file'], 4, true],
  ]);
  assert.match(keys[1].value, /^morvantile-public-v1:\S+$/);
  assert.match(keys[2].value, /^morvantile-secret-v1:\S+$/);
  assert.ok(keys[0].value.length > 0 && !/\s/.test(keys[0].value));
  assert.equal(await page.innerText('#out-keys .caution'),
    'Save the private identity now. There is no recovery: lose it and everything encrypted to it is gone permanently.');
  state.spare = { short: keys[0].value, public: keys[1].value, private: keys[2].value };

  // The public form saved to a file is the text and one line feed, as the keygen command writes it.
  const saveButton = page.locator('#out-keys .key-group').nth(1).getByRole('button', { name: 'Save to a file' });
  const saved = await downloadFrom(page, () => saveButton.click());
  assert.equal(saved.name, 'morvantile-public.txt');
  assert.equal(saved.bytes.toString('utf8'), `${keys[1].value}\n`);
  await page.locator('#out-keys .key-group').nth(1).getByRole('button', { name: 'Saved' }).waitFor();
  const savePrivate = page.locator('#out-keys .key-group').nth(2).getByRole('button', { name: 'Save to a file' });
  const savedPrivate = await downloadFrom(page, () => savePrivate.click());
  assert.equal(savedPrivate.name, 'morvantile-identity.key');
  assert.equal(savedPrivate.bytes.toString('utf8'), `${keys[2].value}\n`);

  const copyButton = page.locator('#out-keys .key-group').nth(0).getByRole('button');
  await copyButton.click();
  await page.locator('#out-keys .key-group').nth(0).getByRole('button', { name: 'Copied' }).waitFor();
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), keys[0].value);
  await page.locator('#out-keys .key-group').nth(0).getByRole('button', { name: 'Copy' }).waitFor();

  // Nothing was stored, and the state shown is still that of a machine without an identity.
  assert.ok(!fs.existsSync(identityPath), 'keygen wrote an identity file');
  await refreshed;
  assert.match(await page.innerText('#id-etat'), /^No identity on this machine yet\./);
});

test('installing a protected identity writes its files and the box then shows it as locked', async () => {
  const { page } = main;
  await selectTab(page, 'keys');
  await page.fill('#id-pass', IDENTITY_PASSPHRASE);
  let question = '';
  page.once('dialog', (dialog) => { question = dialog.message(); dialog.accept(); });
  await page.click('#btn-install');
  const status = await settledStatus(page, '#out-install');
  assert.equal(question, `A new identity will be generated and written to:\n\n${identityPath}\n\n` +
    'It becomes the identity this machine uses. Continue?');
  assert.equal(status.kind, 'ok');

  const privateText = fs.readFileSync(identityPath, 'utf8');
  const publicText = fs.readFileSync(publicPath, 'utf8');
  assert.match(privateText, /^morvantile-locked-v1:\S+\n$/);
  assert.match(publicText, /^morvantile-public-v1:\S+\n$/);
  assert.equal(fs.statSync(identityPath).mode & 0o777, 0o600);
  const shown = cli(['identity', '-identity-passphrase-env', 'PAGE_TEST_IDPASS'], { PAGE_TEST_IDPASS: IDENTITY_PASSPHRASE });
  assert.equal(shown.status, 0, shown.stderr);
  const fingerprint = /Fingerprint: (\S+)/.exec(shown.stdout)[1];
  assert.equal(status.text, `Written to ${identityPath}, protected by your passphrase.\n` +
    `Fingerprint ${fingerprint}\nBack that file up. Lose it and everything encrypted to it is gone.`);
  assert.equal(await page.inputValue('#id-pass'), '');

  await page.waitForFunction(() => document.querySelector('#id-etat').innerText.includes('has an identity'));
  const box = await page.innerText('#id-etat');
  assert.match(box, /^This machine has an identity, and it is the one used by default\./);
  assert.ok(box.includes(`Private key ${identityPath}, protected by a passphrase.`), box);
  assert.ok(box.includes(`Public half ${publicPath}`), box);
  assert.ok(box.includes(`Fingerprint ${fingerprint}`), box);
  assert.equal(await page.innerText('#panel-open .id-annonce'), `Leave this empty and opening uses this machine\u2019s identity (${fingerprint}). ` +
    'Fill it only to use a different one, just for this operation. Nothing here changes or replaces the identity on this machine.');
  assert.ok((await page.innerText('#panel-seal .id-annonce')).startsWith('Leave this empty and the signature uses this machine\u2019s identity'));

  // A second install asks before destroying anything; declining writes nothing.
  page.once('dialog', (dialog) => { question = dialog.message(); dialog.dismiss(); });
  await page.click('#btn-install');
  await page.waitForFunction(() => document.querySelector('#out-install').textContent === 'Nothing written.');
  assert.equal(question, `An identity ALREADY EXISTS at:\n\n${identityPath}\n\n` +
    'Replacing it DESTROYS access to everything encrypted to it. This cannot be undone and there is no recovery.\n\n' +
    `The one you would lose has fingerprint ${fingerprint}.\n\nReplace it?`);
  assert.equal(fs.readFileSync(identityPath, 'utf8'), privateText);
  state.identity = { privateText: privateText.trim(), publicText: publicText.trim(), fingerprint };
});

test('sealing to the installed public identity and opening with its locked private text round-trips', async () => {
  const { page } = main;
  await selectTab(page, 'seal');
  await page.setInputFiles('#seal-file', notesPath);
  await page.fill('#seal-pass', '');
  await page.fill('#seal-to', state.identity.publicText);
  const sealed = await downloadFrom(page, () => page.click('#form-seal button[type="submit"]'));
  assert.equal((await settledStatus(page, '#out-seal')).kind, 'ok');
  await page.fill('#seal-to', '');

  await selectTab(page, 'open');
  await page.setInputFiles('#open-file', sealed.path);
  assert.equal(await visible(page, '#open-key-unlock'), false);
  const chooser = page.waitForEvent('filechooser');
  await page.click(loadButtonFor('open-key'));
  await (await chooser).setFiles(identityPath);
  await page.locator(loadButtonFor('open-key')).filter({ hasText: 'Loaded' }).waitFor();
  assert.equal(await page.inputValue('#open-key'), state.identity.privateText);
  assert.equal(await visible(page, '#open-key-unlock'), true);
  assert.equal(await page.isEnabled('#open-key-unlock'), true);
  assert.equal(await page.getAttribute('#open-key-unlock', 'name'), 'identityPassphrase');
  await page.fill('#open-key-unlock', IDENTITY_PASSPHRASE);

  const opened = await downloadFrom(page, () => page.click('#form-open button[type="submit"]'));
  assert.ok(opened.bytes.equals(notes), 'opening with the identity returned other bytes');
  assert.equal((await settledStatus(page, '#out-open')).kind, 'ok');

  // An unlocked identity hides, disables and empties the passphrase field again.
  await page.fill('#open-key', state.spare.private);
  assert.equal(await visible(page, '#open-key-unlock'), false);
  assert.equal(await page.isDisabled('#open-key-unlock'), true);
  assert.equal(await page.inputValue('#open-key-unlock'), '');
  await page.fill('#open-key', '');
});

test('video: tools found, estimate, encode with the social profile and decode back', { timeout: VIDEO_MS }, async () => {
  const { page, context } = main;
  await selectTab(page, 'video');
  assert.equal(await visible(page, '#no-ffmpeg'), false);
  assert.equal(await visible(page, '#dec-url-box'), true);
  assert.equal(await visible(page, '#dec-url-absent'), false);
  assert.ok((await page.innerText('#dec-url-hint')).includes('yt-dlp'));
  for (const selector of ['#btn-estimate', '#form-encode button[type="submit"]', '#form-decode button[type="submit"]']) {
    assert.equal(await page.isEnabled(selector), true, selector);
  }

  // Profiles: the lists and the table follow the server's list.
  const profiles = (await apiJSON(context, server, 'GET', '/api/profiles')).body;
  assert.ok(profiles.length > 0);
  const names = profiles.map((p) => p.name);
  assert.deepEqual(await page.$$eval('#enc-profile option', (o) => o.map((x) => x.value)), names);
  assert.deepEqual(await page.$$eval('#dec-profile option', (o) => o.map((x) => x.textContent)), names);
  const rows = await page.$$eval('#profiles tbody tr', (trs) => trs.map((tr) => ({
    title: tr.title, cells: [...tr.cells].map((c) => c.textContent), last: tr.cells[4].className,
  })));
  assert.deepEqual(rows, profiles.map((p) => ({
    title: p.summary,
    cells: [p.name, `${p.perFrame.toLocaleString('en-US')} B`, `${Math.round(p.overhead * 100)} %`,
      `${(p.bytesPerSecond / 1024).toFixed(1)} KiB/s`, `${p.evidence}, ${p.evidenceNote}`],
    last: p.evidence === 'platform' ? 'yes' : 'no',
  })));
  await page.selectOption('#enc-profile', 'social');
  assert.equal(await page.innerText('#enc-profile-hint'), profiles.find((p) => p.name === 'social').summary);

  // The address field takes the place of the file field while it holds text.
  await page.fill('#dec-url', 'https://192.0.2.10/clip');
  assert.equal(await page.isDisabled('#dec-file'), true);
  assert.equal(await page.$eval('#dec-file', (f) => f.required), false);
  await page.fill('#dec-url', '   ');
  assert.equal(await page.isEnabled('#dec-file'), true);
  assert.equal(await page.$eval('#dec-file', (f) => f.required), true);
  await page.fill('#dec-url', '');

  // Estimate: the numbers of the server's own estimate, written out.
  await page.setInputFiles('#enc-file', clipPath);
  await page.fill('#enc-pass', PASSPHRASE);
  await page.click('#btn-estimate');
  const estimateStatus = await settledStatus(page, '#out-encode');
  const cost = (await apiJSON(context, server, 'POST', '/api/estimate', {
    file: { name: 'clip.bin', mimeType: 'application/octet-stream', buffer: clip },
    profile: 'social', passphrase: PASSPHRASE,
  })).body;
  assert.equal(cost.profile, 'social');
  assert.deepEqual([cost.width, cost.height, cost.fps], [1080, 1920, 30]);
  assert.deepEqual(estimateStatus, {
    kind: 'ok',
    text: `${cost.frames.toLocaleString('en-US')} frames, ${durationText(cost.seconds)} of video at ` +
      `${cost.width}x${cost.height}, ${cost.fps} fps. Sealed size ${cost.sealed.toLocaleString('en-US')} B.`,
  });

  // Encode, then decode what came back.
  await clearStatus(page, '#out-encode');
  const video = await downloadFrom(page, () => page.click('#form-encode button[type="submit"]'), VIDEO_MS);
  assert.equal(video.name, 'clip.bin.mp4');
  assert.equal(video.bytes.subarray(4, 8).toString('latin1'), 'ftyp');
  assert.deepEqual(await settledStatus(page, '#out-encode'), { kind: 'ok', text: 'Encoded. Downloaded clip.bin.mp4.' });
  fs.copyFileSync(video.path, standinVideo);

  await page.setInputFiles('#dec-file', video.path);
  await page.selectOption('#dec-profile', 'social');
  await page.fill('#dec-pass', PASSPHRASE);
  const recovered = await downloadFrom(page, () => page.click('#form-decode button[type="submit"]'), VIDEO_MS);
  assert.equal(recovered.name, 'clip.bin');
  assert.ok(recovered.bytes.equals(clip), 'decoding returned other bytes');
  assert.deepEqual(await settledStatus(page, '#out-decode'), {
    kind: 'ok',
    text: `Recovered clip.bin from ${cost.frames} frames, none unreadable and none discarded. ` +
      'Not signed: nothing proves who produced it.',
  });
  const sent = session.formsSent.findLast((f) => f.path === '/api/decode').names;
  assert.ok(sent.includes('file') && !sent.includes('url'), `decode sent ${sent}`);
});

test('video: a decode by address goes through yt-dlp and sends no file', { timeout: VIDEO_MS }, async () => {
  const { page } = main;
  await selectTab(page, 'video');
  await clearStatus(page, '#out-decode');
  await page.fill('#dec-url', '  https://192.0.2.10/clip  ');
  await page.selectOption('#dec-profile', 'social');
  await page.fill('#dec-pass', PASSPHRASE);
  const recovered = await downloadFrom(page, () => page.click('#form-decode button[type="submit"]'), VIDEO_MS);
  assert.ok(recovered.bytes.equals(clip), 'decoding by address returned other bytes');
  assert.match((await settledStatus(page, '#out-decode')).text, /^Recovered clip\.bin from \d+ frames, none unreadable/);
  const sent = session.formsSent.findLast((f) => f.path === '/api/decode').names;
  assert.ok(sent.includes('url') && !sent.includes('file'), `decode sent ${sent}`);
  const standinArgs = fs.readFileSync(standinLog, 'utf8').split('\n');
  assert.ok(standinArgs.includes('--no-config'), standinArgs.join(' '));
  assert.ok(standinArgs.includes('https://192.0.2.10/clip'), standinArgs.join(' '));
  await page.fill('#dec-url', '');
});

test('replies are written out as the page promises: durations, decode sentences, fallback names, errors', async () => {
  const { page } = main;
  await selectTab(page, 'video');
  await page.setInputFiles('#enc-file', clipPath);
  await page.fill('#enc-pass', PASSPHRASE);
  const estimates = [
    [119.6, '1 min 59 s'], [3725, '1 h 02 min'], [42.4, '42 s'], [59.4, '59 s'], [60, '1 min 00 s'],
  ];
  for (const [seconds, text] of estimates) {
    await page.route('**/api/estimate', (route) => route.fulfill({
      status: 200, contentType: 'application/json',
      body: JSON.stringify({ profile: 'social', frames: 1234567, seconds, sealed: 98765, width: 1080, height: 1920, fps: 30, evidence: 'platform' }),
    }));
    await clearStatus(page, '#out-encode');
    await page.click('#btn-estimate');
    assert.deepEqual(await settledStatus(page, '#out-encode'), {
      kind: 'ok', text: `1,234,567 frames, ${text} of video at 1080x1920, 30 fps. Sealed size 98,765 B.`,
    });
    await page.unroute('**/api/estimate');
  }

  const decodes = [
    [{ 'X-Morvantile-Frames': '64', 'X-Morvantile-Unreadable': '0', 'X-Morvantile-Discarded': '3', 'X-Morvantile-Signer': 'mrvt:0a1b' },
      'Recovered recovered.bin from 64 frames, none unreadable and 3 discarded, all corrected. Signature verified, signed by mrvt:0a1b.'],
    [{ 'X-Morvantile-Frames': '70', 'X-Morvantile-Unreadable': '2', 'X-Morvantile-Discarded': '0', 'X-Morvantile-Signer': '' },
      'Recovered recovered.bin from 70 frames, 2 unreadable and none discarded. Not signed: nothing proves who produced it.'],
  ];
  await page.setInputFiles('#dec-file', clipPath);
  for (const [headers, text] of decodes) {
    await page.route('**/api/decode', (route) => route.fulfill({ status: 200, headers: { 'Content-Type': 'application/octet-stream', ...headers }, body: 'x' }));
    await clearStatus(page, '#out-decode');
    const got = await downloadFrom(page, () => page.click('#form-decode button[type="submit"]'));
    assert.equal(got.name, 'recovered.bin');
    assert.deepEqual(await settledStatus(page, '#out-decode'), { kind: 'ok', text });
    await page.unroute('**/api/decode');
  }

  await page.route('**/api/encode', (route) => route.fulfill({ status: 200, contentType: 'video/mp4', body: 'x' }));
  const encoded = await downloadFrom(page, () => page.click('#form-encode button[type="submit"]'));
  assert.equal(encoded.name, 'container.mp4');
  await page.unroute('**/api/encode');

  await selectTab(page, 'seal');
  await page.setInputFiles('#seal-file', notesPath);
  await page.fill('#seal-pass', PASSPHRASE);
  await page.route('**/api/seal', (route) => route.fulfill({ status: 200, contentType: 'application/octet-stream', body: 'x' }));
  const container = await downloadFrom(page, () => page.click('#form-seal button[type="submit"]'));
  assert.equal(container.name, 'container.mrvt');
  assert.deepEqual(await settledStatus(page, '#out-seal'), { kind: 'ok', text: 'Encrypted. Downloaded container.mrvt.' });
  await page.unroute('**/api/seal');

  // Error texts: the JSON error, else the status code. These never reach the network.
  const errors = [
    [{ status: 400, contentType: 'application/json', body: '{"error":"supply a passphrase or a recipient"}\n' }, 'supply a passphrase or a recipient'],
    [{ status: 502, contentType: 'text/plain', body: 'bad gateway\n' }, 'request failed with status 502'],
  ];
  for (const [reply, text] of errors) {
    expectFailure(server.origin, '/api/seal', reply.status);
    await page.route('**/api/seal', (route) => route.fulfill(reply));
    await clearStatus(page, '#out-seal');
    await page.click('#form-seal button[type="submit"]');
    assert.deepEqual(await settledStatus(page, '#out-seal'), { kind: 'error', text });
    await page.unroute('**/api/seal');
  }

  await selectTab(page, 'open');
  await page.setInputFiles('#open-file', state.sealedPath);
  await page.fill('#open-pass', PASSPHRASE);
  await page.route('**/api/open', (route) => route.fulfill({ status: 200, headers: { 'Content-Type': 'application/octet-stream', 'X-Morvantile-Signer': 'mrvt:0a1b' }, body: 'x' }));
  const plain = await downloadFrom(page, () => page.click('#form-open button[type="submit"]'));
  assert.equal(plain.name, 'recovered.bin');
  assert.deepEqual(await settledStatus(page, '#out-open'), { kind: 'ok', text: 'Recovered recovered.bin. Signature verified, signed by mrvt:0a1b.' });
  await page.unroute('**/api/open');
  await page.fill('#open-pass', '');
});

test('keyboard: arrows, Home and End move along the tab list with a roving tab index', async () => {
  const { page } = main;
  await selectTab(page, 'seal');
  await page.focus('#tab-seal');
  const steps = [
    ['End', 'tab-keys'], ['ArrowRight', 'tab-seal'], ['ArrowLeft', 'tab-keys'], ['Home', 'tab-seal'],
    ['ArrowDown', 'tab-open'], ['ArrowRight', 'tab-video'], ['ArrowUp', 'tab-open'], ['ArrowLeft', 'tab-seal'],
  ];
  for (const [key, expected] of steps) {
    await page.keyboard.press(key);
    const now = await page.evaluate(() => ({
      focused: document.activeElement.id,
      tabs: [...document.querySelectorAll('[role="tab"]')].map((t) => [t.id, t.getAttribute('aria-selected'), t.tabIndex]),
      panels: [...document.querySelectorAll('[role="tabpanel"]')].map((p) => [p.id, p.hidden]),
    }));
    assert.equal(now.focused, expected, `after ${key}`);
    assert.deepEqual(now.tabs, TABS.map((t) => [t.id, String(t.id === expected), t.id === expected ? 0 : -1]));
    assert.deepEqual(now.panels, TABS.map((t) => [t.panel, t.id !== expected]));
  }
  assert.deepEqual(await page.$eval('[role="tablist"]', (l) => [l.getAttribute('aria-label'),
    [...l.children].map((t) => [t.textContent, t.getAttribute('aria-controls')])]),
  ['Sections', TABS.map((t) => [t.label, t.panel])]);
});

test('every control is reachable with the keyboard and labelled; accessibility snapshots', async () => {
  const { page } = main;
  for (const tab of TABS) {
    await selectTab(page, tab.key);
    const expected = await page.$$eval(`#${tab.panel} :is(input, select, textarea, button, [tabindex])`, (nodes) => nodes
      .filter((n) => !n.disabled && n.tabIndex >= 0 && n.getClientRects().length > 0 && getComputedStyle(n).visibility !== 'hidden')
      .map((n, i) => { n.dataset.reach = String(i); return n.dataset.reach; }));
    assert.ok(expected.length > 0);
    await page.focus(`#${tab.id}`);
    const reached = new Set();
    for (let i = 0; i < 120; i++) {
      await page.keyboard.press('Tab');
      const where = await page.evaluate((panel) => {
        const active = document.activeElement;
        if (!active || active === document.body) return { done: true };
        return { inside: Boolean(active.closest(`#${panel}`)), reach: active.dataset.reach ?? null };
      }, tab.panel);
      if (where.done || !where.inside) {
        if (reached.size > 0) break;
        continue;
      }
      if (where.reach !== null) reached.add(where.reach);
    }
    assert.deepEqual([...reached].sort(), [...expected].sort(), `${tab.panel}: controls not reached by Tab`);

    // Every reachable control has an accessible name.
    const snapshot = await page.locator(`#${tab.panel}`).ariaSnapshot();
    fs.writeFileSync(path.join(shots, `${tab.key}.aria.yml`), `${snapshot}\n`);
    const unnamed = snapshot.split('\n').filter((line) => /^\s*- (textbox|combobox|checkbox|button|region|spinbutton)\s*(\[[^\]]*\])?:?\s*$/.test(line));
    assert.deepEqual(unnamed, [], `${tab.panel}: unnamed controls`);
    const expectations = {
      seal: ['heading "01 Encrypt a file into a .mrvt container"', 'textbox "A passphrase"', 'textbox "Or a recipient\'s public identity"',
        'textbox "Sign with your private identity"', 'checkbox "Skip compression, for input that is already compressed"',
        'button "Encrypt"', 'group "Lock it with"', 'group "Optional"'],
      open: ['heading "02 Recover a file from a .mrvt container"', 'textbox "Passphrase"', 'textbox "Or your private identity"',
        'checkbox "Refuse a container that carries no signature"', 'textbox "And that it be signed by this identity"',
        'button "Decrypt"', 'group "Demand a signature"'],
      video: ['heading "03 Encrypt a file and carry it as video"', 'combobox "Channel"', 'button "What will it cost"', 'button "Encode"',
        'heading "04 Recover a file from a video"', 'textbox "Or the address of the video, and it will be downloaded"',
        'combobox "Channel it was encoded with"', 'checkbox "Refuse a video whose container carries no signature"',
        'button "Decode"', 'heading "Channel profiles"', 'region "Channel profiles"', 'table'],
      keys: ['heading "05 This machine\'s identity"', 'textbox "Passphrase to protect it"',
        'checkbox "Store it unprotected. Anyone who reads the file then has it."', 'button "Install on disk"',
        'heading "06 Just give me a key"', 'button "Generate"'],
    }[tab.key];
    const flat = snapshot.replace(/\u00a0/g, ' ').replace(/ {2,}/g, ' ');
    for (const entry of expectations) {
      assert.ok(flat.includes(`- ${entry}`), `${tab.panel} snapshot lacks ${entry}\n${snapshot}`);
    }
    await page.$$eval('[data-reach]', (nodes) => nodes.forEach((n) => delete n.dataset.reach));
  }
});

test('screenshots at 1280x800 and 360 wide; the narrow layout puts the tabs two by two', async () => {
  const { page } = main;
  await page.emulateMedia({ reducedMotion: 'reduce' });
  for (const [width, height] of [[1280, 800], [360, 800]]) {
    await page.setViewportSize({ width, height });
    for (const tab of TABS) {
      await selectTab(page, tab.key);
      await page.evaluate(() => window.scrollTo(0, 0));
      await page.screenshot({ path: path.join(shots, `${tab.key}-${width}.png`), fullPage: true });
    }
    const boxes = await page.$$eval('[role="tab"]', (tabs) => tabs.map((t) => {
      const r = t.getBoundingClientRect();
      return { x: Math.round(r.left), y: Math.round(r.top), w: Math.round(r.width) };
    }));
    const header = await page.evaluate(() => {
      const brand = document.querySelector('h1').getBoundingClientRect();
      const readout = document.querySelector('.readout').getBoundingClientRect();
      return { stacked: readout.top >= brand.bottom };
    });
    if (width === 1280) {
      assert.ok(boxes.every((b) => b.y === boxes[0].y), `tabs not on one row: ${JSON.stringify(boxes)}`);
      assert.ok(boxes.every((b) => Math.abs(b.w - boxes[0].w) <= 1), 'tabs not equal');
      assert.equal(header.stacked, false);
    } else {
      assert.equal(boxes[0].y, boxes[1].y);
      assert.equal(boxes[2].y, boxes[3].y);
      assert.ok(boxes[2].y > boxes[0].y, `tabs not two by two: ${JSON.stringify(boxes)}`);
      assert.equal(boxes[0].x, boxes[2].x);
      assert.equal(boxes[1].x, boxes[3].x);
      assert.equal(header.stacked, true);
      const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
      assert.ok(overflow <= 0, `the page scrolls sideways by ${overflow} px at 360 wide`);
    }
  }
  await page.setViewportSize({ width: 1280, height: 800 });
  for (const tab of TABS) {
    assert.ok(fs.statSync(path.join(shots, `${tab.key}-1280.png`)).size > 0);
    assert.ok(fs.statSync(path.join(shots, `${tab.key}-360.png`)).size > 0);
  }
});

test('reduced motion removes the rise; the hidden attribute wins over every other rule', async () => {
  const { page } = main;
  const riseOf = async (key) => {
    await selectTab(page, key);
    return page.$eval(`#${TABS.find((t) => t.key === key).panel}`, (p) => parseFloat(getComputedStyle(p).animationDuration));
  };
  await page.emulateMedia({ reducedMotion: 'no-preference' });
  assert.equal(await riseOf('open'), 0.32);
  await page.emulateMedia({ reducedMotion: 'reduce' });
  assert.ok(await riseOf('seal') < 0.001);
  await page.emulateMedia({ reducedMotion: 'no-preference' });

  const hiddenDisplays = await page.evaluate(() => ['.check', '.panel', '.status', '.actions', '.tabs', '.readout'].map((sel) => {
    const node = document.querySelector(sel);
    const was = node.hidden;
    node.hidden = true;
    const display = getComputedStyle(node).display;
    node.hidden = was;
    return display;
  }));
  assert.ok(hiddenDisplays.every((d) => d === 'none'), JSON.stringify(hiddenDisplays));
});

test('without FFmpeg and yt-dlp the video steps are disabled with the reason, and the rest works', { timeout: VIDEO_MS }, async () => {
  assert.equal(spawnSync('unshare', ['--version']).status, 0, 'unshare (util-linux) is needed to hide the tools');
  const command = bareServerCommand();
  bare = await startServer('bare server', command.command, command.args, command.env);
  session.origins.add(bare.origin);
  const second = await openContext('bare');
  try {
    const { page, context } = second;
    await page.goto(bare.url);
    const tools = (await apiJSON(context, bare, 'GET', '/api/tools')).body;
    assert.equal(tools.ffmpeg, false, `FFmpeg still found: ${JSON.stringify(tools)}`);
    assert.equal(tools.ytdlp, false, `yt-dlp still found: ${JSON.stringify(tools)}`);
    assert.match(tools.reason, /^video: ffmpeg not found: looked in PATH and /);

    await selectTab(page, 'video');
    await page.waitForSelector('#no-ffmpeg:not([hidden])');
    assert.equal(await page.innerText('#no-ffmpeg'), NO_FFMPEG_LEAD + tools.reason);
    const buttons = await page.$$eval('#form-encode button, #form-decode button', (list) => list.map((b) => [b.textContent, b.disabled]));
    assert.deepEqual(buttons.map(([label]) => label).filter((l) => l !== 'Load from a file'), ['What will it cost', 'Encode', 'Decode']);
    assert.ok(buttons.every(([, disabled]) => disabled), JSON.stringify(buttons));
    assert.equal(buttons.filter(([label]) => label === 'Load from a file').length, 4);
    assert.equal(await visible(page, '#dec-url-box'), false);
    assert.equal(await visible(page, '#dec-url-absent'), true);
    assert.ok((await page.innerText('#dec-url-absent')).includes('yt-dlp'));
    await page.screenshot({ path: path.join(shots, 'video-1280-without-ffmpeg.png'), fullPage: true });

    // The other tabs work as before.
    await selectTab(page, 'seal');
    assert.equal(await page.isEnabled(loadButtonFor('seal-to')), true);
    await page.setInputFiles('#seal-file', notesPath);
    await page.fill('#seal-pass', PASSPHRASE);
    const sealed = await downloadFrom(page, () => page.click('#form-seal button[type="submit"]'));
    assert.equal(sealed.name, 'notes.txt.mrvt');
    assert.equal((await settledStatus(page, '#out-seal')).kind, 'ok');
    await selectTab(page, 'keys');
    assert.match(await page.innerText('#id-etat'), /^This machine has an identity/);
  } finally {
    await closeContext(second);
    stopServer(bare);
  }
});

test('the whole session logged no console error, no script error and no CSP violation', () => {
  const unexplained = session.consoleErrors.filter((entry) => {
    if (!entry.text.startsWith('Failed to load resource: the server responded with a status of ')) return true;
    // The browser asks for /favicon.ico by itself; the page names no icon and the server has none.
    if (new URL(entry.url).pathname === '/favicon.ico') return false;
    const status = Number(/status of (\d+)/.exec(entry.text)[1]);
    const expected = session.expectedFailures.find((f) => !f.seen && f.url === entry.url && f.status === status);
    if (!expected) return true;
    expected.seen = true;
    return false;
  });
  assert.deepEqual(unexplained, [], 'console errors');
  assert.deepEqual(session.pageErrors, [], 'script errors');
  assert.deepEqual(session.cspViolations, [], 'CSP violations');
  assert.deepEqual(session.foreignRequests, [], 'requests to other origins');
});
