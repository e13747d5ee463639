// Test harness for the desktop page: serves desktop/ui over loopback HTTP
// (so the page's content security policy applies as it does in the real
// window), drives Debian's chromium through playwright-core, and answers the
// page's commands and dialogs from scripted handlers with the shapes the
// desktop program gives.
'use strict';

const fs = require('fs');
const http = require('http');
const path = require('path');
const { chromium } = require('playwright-core');

const SOURCE_DIR = path.resolve(__dirname, '..', '..');
const UI_DIR = path.join(SOURCE_DIR, 'desktop', 'ui');
const FIXTURES = path.join(__dirname, 'fixtures');
const ARTIFACTS = process.env.BANKLIFT_WEB_ARTIFACTS ||
  path.join(SOURCE_DIR, 'build', 'web-artifacts');

// The program's answers as the contract file gives them (the C++ contract
// test checks the program against the same file).
const CONTRACT = JSON.parse(fs.readFileSync(path.join(SOURCE_DIR, 'tests', 'contract', 'commands.json'), 'utf8'));
const OFFICIAL = JSON.parse(fs.readFileSync(path.join(SOURCE_DIR, 'liftcore', 'data', 'official.json'), 'utf8'));

function contractCase(name, caseName) {
  const entry = CONTRACT.commands[name];
  const found = entry && entry.cases[caseName];
  if (!found) throw new Error(`the contract has no case ${name}/${caseName}`);
  return found;
}

const contract = {
  // A fresh copy of a case's example answer.
  reply(name, caseName) {
    const found = contractCase(name, caseName);
    if (!('reply' in found)) throw new Error(`${name}/${caseName} is a rejection`);
    return JSON.parse(JSON.stringify(found.reply));
  },
  // A case's exact rejection text.
  error(name, caseName) {
    const found = contractCase(name, caseName);
    if (!('error' in found)) throw new Error(`${name}/${caseName} is an answer`);
    return found.error;
  }
};

const BOOTSTRAP = contract.reply('bootstrap', 'normal');
const LANGUAGES = BOOTSTRAP.languages.map((l) => l.code);
const LABELS = BOOTSTRAP.languages.map((l) => l.label);

const CHROMIUM_ARGS = ['--headless', '--no-sandbox', '--disable-gpu',
  '--disable-background-networking', '--disable-component-update', '--no-first-run'];

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8'
};

// Only the page's own four files exist on this server, like the shell's
// embedded assets.
function startServer() {
  const files = new Set(['/index.html', '/app.js', '/styles.css', '/windows-v2.js']);
  const server = http.createServer((request, response) => {
    const url = new URL(request.url, 'http://localhost');
    const name = url.pathname === '/' ? '/index.html' : url.pathname;
    if (!files.has(name)) {
      response.writeHead(404);
      response.end();
      return;
    }
    response.writeHead(200, { 'Content-Type': TYPES[path.extname(name)] });
    response.end(fs.readFileSync(path.join(UI_DIR, name.slice(1))));
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => {
      resolve({ server, url: `http://127.0.0.1:${server.address().port}/index.html` });
    });
  });
}

// The real tables once they are in the tree; until then the English fixture
// stands in for every language. Like the program, the "social" text is the
// configured handle.
function loadStrings(language) {
  const real = path.join(SOURCE_DIR, 'liftcore', 'data', 'strings', `${language}.json`);
  const file = fs.existsSync(real) ? real : path.join(FIXTURES, 'strings-en.json');
  const table = JSON.parse(fs.readFileSync(file, 'utf8'));
  if ('social' in table) table.social = OFFICIAL.social_handle;
  return table;
}

// The macOS notice as the program serves it: a language other than the six
// gives the English one.
function loadNotice(language) {
  const code = LANGUAGES.includes(language) ? language : 'en';
  const file = path.join(SOURCE_DIR, 'liftcore', 'data', 'notices', `macos-${code}.json`);
  return JSON.parse(fs.readFileSync(file, 'utf8'));
}

function bootstrapInfo(overrides) {
  return Object.assign(contract.reply('bootstrap', 'normal'), overrides || {});
}

const POLICY = 'Offline preferred; V6/V7 candidates are not blanket V2 compatibility guarantees. Legacy online: 5.0.0 <= version < 5.4.0.';
const EVIDENCE = 'User reports Prima offline activation successful with local V6 on 2026-10-09; other banks unverified';

// An Authorizer record in the program's JSON form.
function authorizerRecord(path, version, extra) {
  const major = Number(String(version).split('.')[0]);
  const minor = Number(String(version).split('.')[1]);
  const valid = !(extra && extra.signature_valid === false);
  return Object.assign({
    path,
    version,
    build: version === null ? null : `${version}.100`,
    signature_valid: valid,
    signature_error: valid ? null : 'code object is not signed at all',
    activation_eligible: valid && major === 5 && minor < 4,
    offline_eligible: valid && (major === 6 || major === 7)
  }, extra || {});
}

// One Authorizer status object; the first eligible record is the selection.
function authorizerScan(mode, records, scanErrors) {
  const key = mode === 'offline' ? 'offline_eligible' : 'activation_eligible';
  const eligible = records.filter((r) => r[key]);
  const errors = scanErrors || [];
  let state;
  if (eligible.length) state = mode === 'offline' ? 'offline-candidate-found' : 'ready';
  else if (errors.length) state = 'scan-incomplete';
  else state = mode === 'offline' ? 'needs-official-authorizer' : 'needs-5.3.1-package';
  return {
    state, mode, selected: eligible.length ? eligible[0].path : null, authorizers: records,
    scan_errors: errors, policy: POLICY, offline_evidence: EVIDENCE, system_modified: false
  };
}

function environmentReport(overrides) {
  return Object.assign({
    state: 'ready', system: 'Darwin', process_architecture: 'x86_64', hardware: 'intel',
    macos_version: '14.0', intel_execution: true, system_modified: false
  }, overrides || {});
}

function notApplicable() {
  return { schema_version: 1, applicable: false, state: 'not_applicable', show_warning: false, system_modified: false };
}

// A macOS scan report: records are the Authorizers found (both modes see the
// same applications), env overrides the environment.
function scanReport(options) {
  const opts = options || {};
  const records = opts.records || [];
  return {
    environment: environmentReport(opts.env),
    windows_v2: notApplicable(),
    windows_voice_refs: notApplicable(),
    offline: authorizerScan('offline', records, opts.scanErrors),
    legacy: authorizerScan('legacy-online', records, opts.scanErrors)
  };
}

// A scan report as a Windows backend would give it: a clean privilege
// state, a native VOCALOID2 installation, one bank with missing files, one
// owned copy and one owned reference, and the modern Authorizer found.
function windowsScanReport(overrides) {
  const valid = { schema_version: 1, applicable: true, system_modified: false };
  return Object.assign({
    environment: environmentReport({ system: 'windows', hardware: 'unknown', macos_version: null }),
    windows_v2: Object.assign({ state: 'detected', show_warning: true }, valid),
    windows_voice_refs: Object.assign({
      state: 'missing', show_warning: true,
      entries: [
        { component_id: 'BCNFCY43LB2LZCD4', name: 'Hatsune Miku', path: 'C:\\Program Files (x86)\\VOCALOID2\\Voice\\MIKU', state: 'missing', missing_extensions: ['.ddb', '.ddi'] },
        { component_id: 'BMNFCY43LB2LZCD5', name: null, path: 'D:\\Voice\\RIN', state: 'unknown', missing_extensions: [] },
        { component_id: 'BLNFCY43LB2LZCD6', name: 'Kagamine Len', path: 'D:\\Voice\\LEN', state: 'ok', missing_extensions: [] }
      ]
    }, valid),
    offline: authorizerScan('offline', []),
    legacy: authorizerScan('legacy-online', []),
    windows: {
      elevated: false,
      error: null,
      native: [{ component_id: 'BCNFCY43LB2LZCD4', name: 'Hatsune Miku' }],
      owned: [
        { component_id: 'BMNFCY43LB2LZCD5', name: 'Kagamine Rin', kind: 'copy', state: 'registered', files: 'present', path: 'C:\\ProgramData\\Banklift\\Voices\\RIN' },
        { component_id: 'BCNFCY43LB2LZCD4', name: 'Hatsune Miku', kind: 'reference', state: 'registration_missing', files: 'missing', path: 'C:\\Program Files (x86)\\VOCALOID2\\Voice\\MIKU' }
      ],
      data_folder: 'C:\\ProgramData\\Banklift\\Voices'
    },
    windows_authorizer: {
      modern: { state: 'ready', version: '5.4.2', path: 'C:\\Program Files\\VOCALOID\\VOCALOID Authorizer.exe' },
      legacy: { state: 'missing', version: null, path: null }
    }
  }, overrides || {});
}

// A promise the test resolves or rejects later, for commands that must stay
// pending while the test looks at the busy page.
function deferred() {
  let resolve;
  let reject;
  const promise = new Promise((res, rej) => { resolve = res; reject = rej; });
  return { promise, resolve, reject };
}

class StandIn {
  constructor(options) {
    this.calls = [];
    this.dialogs = [];
    this.answers = [];
    this.bootstrap = bootstrapInfo(options && options.bootstrap);
    this.handlers = {
      bootstrap: () => this.bootstrap,
      strings: ({ language }) => {
        if (!LANGUAGES.includes(language)) throw contract.error('strings', 'unsupported');
        return loadStrings(language);
      },
      notice: ({ language }) => loadNotice(language),
      diag: () => null,
      exit_app: () => null,
      scan: () => scanReport(),
      check_update: () => contract.reply('check_update', 'current'),
      helper_state: () => ({ state: 'component_native', native_required: false, macos_version: '14.0' })
    };
  }

  // Replaces or adds command handlers; a handler returns the value, returns a
  // promise, or throws the rejection text.
  on(handlers) {
    Object.assign(this.handlers, handlers);
    return this;
  }

  // Queues answers for dialog.ask and dialog.open, taken in order.
  answer(...values) {
    this.answers.push(...values);
    return this;
  }

  callsOf(name) {
    return this.calls.filter((call) => call.name === name).map((call) => call.args);
  }

  async invoke(name, args) {
    this.calls.push({ name, args });
    const handler = this.handlers[name];
    try {
      if (!handler) throw `unknown command ${name}`;
      const value = await handler(args || {});
      return { ok: true, value: value === undefined ? null : value };
    } catch (error) {
      return { ok: false, error: typeof error === 'string' ? error : String(error && error.message) };
    }
  }

  async dialog(kind, text, options) {
    this.dialogs.push({ kind, text, options });
    if (this.brokenDialogs && kind !== 'window') return { ok: false, error: 'dialog facility unavailable' };
    if (kind === 'message' || kind === 'window') return { ok: true, value: null };
    if (!this.answers.length) return { ok: false, error: `stand-in: no answer queued for ${kind}` };
    const value = this.answers.shift();
    if (value instanceof Error) return { ok: false, error: value.message };
    return { ok: true, value };
  }
}

let browserPromise = null;

function browser() {
  if (!browserPromise) {
    browserPromise = chromium.launch({
      executablePath: '/usr/bin/chromium',
      headless: true,
      args: CHROMIUM_ARGS
    }).then((launched) => {
      // The run's log says which Node and which browser the page was tested with.
      console.log(`page tests on Node.js ${process.version}, Chromium ${launched.version()}`);
      return launched;
    });
  }
  return browserPromise;
}

async function closeBrowser() {
  if (browserPromise) {
    const b = await browserPromise;
    browserPromise = null;
    await b.close();
  }
}

// Opens the page with a fresh stand-in. Returns {page, standIn, context,
// errors}; errors collects script errors and CSP violations of the page.
async function openPage(server, options) {
  const opts = options || {};
  const standIn = opts.standIn || new StandIn(opts);
  const context = await (await browser()).newContext({
    viewport: { width: opts.width || 960, height: opts.height || 900 },
    colorScheme: opts.colorScheme || 'light'
  });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (error) => errors.push(`pageerror: ${error.message}`));
  page.on('console', (msg) => {
    // Failed loads are judged by the response below (the browser's own
    // favicon request is no error of the page).
    if (msg.type() === 'error' && !/^Failed to load resource/.test(msg.text())) {
      errors.push(`console: ${msg.text()}`);
    }
  });
  page.on('response', (response) => {
    if (response.status() >= 400 && !response.url().endsWith('/favicon.ico')) {
      errors.push(`response ${response.status()}: ${response.url()}`);
    }
  });
  await page.exposeFunction('__liftInvoke', (name, args) => standIn.invoke(name, args));
  await page.exposeFunction('__liftDialog', (kind, text, o) => standIn.dialog(kind, text, o));
  await page.addInitScript({ path: path.join(__dirname, 'stand-in-shell.js') });
  if (opts.initScript) await page.addInitScript(opts.initScript);
  await page.goto(server.url);
  return { page, standIn, context, errors };
}

// Waits until a condition on the test side holds (a command was called, a
// dialog shown). Polls the page's event loop, not a clock.
async function until(page, condition) {
  for (let i = 0; i < 6000; i++) {
    if (condition()) return;
    await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 5)));
  }
  throw new Error('condition never held');
}

// Passes the notice with the given language still selected.
async function passNotice(page) {
  await page.waitForSelector('#notice-continue', { state: 'visible' });
  await page.check('#notice-ack');
  await page.click('#notice-continue');
  await page.waitForSelector('#main', { state: 'visible' });
}

// Waits until the start-up scan has ended: flows return at once while the
// page is busy, so a click during the scan would be lost.
function scanned(page) {
  return page.waitForFunction(() => state.scanFinished && !state.busy);
}

// Everything of the main screen (or a given root) that sticks out to the
// right of the window, as "id-or-tag: text" lines; empty when it fits.
function overflowOf(page, rootSelector) {
  return page.evaluate((selector) => {
    const width = window.innerWidth;
    const found = [];
    if (document.documentElement.scrollWidth > width + 1) {
      found.push(`document scroll width ${document.documentElement.scrollWidth} > ${width}`);
    }
    const root = document.querySelector(selector);
    root.querySelectorAll('button, h1, h2, h3, p, label, select, li, summary, pre').forEach((node) => {
      const box = node.getBoundingClientRect();
      if (box.width > 0 && box.right > width + 1) {
        found.push(`${node.id || node.tagName}: ${box.right} > ${width}`);
      }
      if (node.scrollWidth > node.clientWidth + 1 && node.tagName !== 'PRE' && node.tagName !== 'SELECT') {
        found.push(`${node.id || node.tagName}: content ${node.scrollWidth} > ${node.clientWidth}`);
      }
    });
    return found;
  }, rootSelector || '#main');
}

function artifactPath(name) {
  const dir = path.join(ARTIFACTS, 'screenshots');
  fs.mkdirSync(dir, { recursive: true });
  return path.join(dir, name);
}

module.exports = {
  LANGUAGES,
  OFFICIAL,
  contract,
  authorizerRecord,
  authorizerScan,
  environmentReport,
  scanReport,
  windowsScanReport,
  LABELS,
  UI_DIR,
  SOURCE_DIR,
  StandIn,
  artifactPath,
  closeBrowser,
  deferred,
  loadNotice,
  loadStrings,
  openPage,
  overflowOf,
  passNotice,
  scanned,
  startServer,
  until
};
