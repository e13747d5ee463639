// Test harness for the desktop page: serves desktop/ui over loopback HTTP
// (so the page's content security policy applies as it does in the real
// window), drives Debian's chromium through playwright-core, and answers the
// page's commands and dialogs from scripted handlers.
//
// Every answer starts from the contract file (contract.js): the stand-in's
// default answers are the contract's examples, the tests' answers are those
// examples with other values, and the stand-in refuses an answer whose
// members differ from what the program answers. The events a test sends go
// through the same check.
'use strict';

const fs = require('fs');
const http = require('http');
const path = require('path');
const { chromium } = require('playwright-core');
const { contract } = require('./contract');

const SOURCE_DIR = path.resolve(__dirname, '..', '..');
const UI_DIR = path.join(SOURCE_DIR, 'desktop', 'ui');
const ARTIFACTS = process.env.BANKLIFT_WEB_ARTIFACTS ||
  path.join(SOURCE_DIR, 'build', 'web-artifacts');

const OFFICIAL = JSON.parse(fs.readFileSync(path.join(SOURCE_DIR, 'liftcore', 'data', 'official.json'), 'utf8'));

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

// The program's string table of a language. Like the program, the "social"
// text is the configured handle.
function loadStrings(language) {
  const file = path.join(SOURCE_DIR, 'liftcore', 'data', 'strings', `${language}.json`);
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

// The bootstrap answer with other values.
function bootstrapInfo(values) {
  return contract.reply('bootstrap', 'normal', (info) => Object.assign(info, values || {}));
}

// An Authorizer record of the scan, with its eligibility worked out from the
// version as the program does; `values` changes any of its values.
function authorizerRecord(appPath, version, values) {
  const major = Number(String(version).split('.')[0]);
  const minor = Number(String(version).split('.')[1]);
  const valid = !(values && values.signature_valid === false);
  return Object.assign(contract.member('scan', 'offline_candidate', ['offline', 'authorizers', 0]), {
    path: appPath,
    version,
    build: version === null ? null : `${version}.100`,
    signature_valid: valid,
    signature_error: valid ? null : 'code object is not signed at all',
    activation_eligible: valid && major === 5 && minor < 4,
    offline_eligible: valid && (major === 6 || major === 7)
  }, values || {});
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
  return Object.assign(contract.member('scan', 'offline_candidate', [mode === 'offline' ? 'offline' : 'legacy']), {
    state, mode, selected: eligible.length ? eligible[0].path : null, authorizers: records, scan_errors: errors
  });
}

function environmentReport(values) {
  return Object.assign(contract.member('scan', 'nothing_installed', ['environment']), values || {});
}

// A macOS scan report: records are the Authorizers found (both modes see the
// same applications), env changes the environment's values.
function scanReport(options) {
  const opts = options || {};
  const records = opts.records || [];
  return contract.reply('scan', 'nothing_installed', (report) => {
    report.environment = environmentReport(opts.env);
    report.offline = authorizerScan('offline', records, opts.scanErrors);
    report.legacy = authorizerScan('legacy-online', records, opts.scanErrors);
  });
}

// What only a Windows backend answers. This program reports "Darwin" and
// rejects every Windows command (the contract holds those rejections), so
// the Windows flows are tested against a backend that the contract does not
// describe: a stand-in for the system "windows" lets these through
// unchecked, and checks the rest of its answers against the contract.
const WINDOWS_BACKEND_COMMANDS = ['windows_check', 'windows_install', 'windows_remove', 'windows_restore',
  'windows_authorizer_open', 'windows_authorizer_choose', 'extract_update'];
const WINDOWS_SCAN_MEMBERS = ['windows', 'windows_authorizer'];

function withoutWindowsParts(report) {
  const rest = JSON.parse(JSON.stringify(report));
  WINDOWS_SCAN_MEMBERS.forEach((key) => { delete rest[key]; });
  if (rest.windows_voice_refs && Array.isArray(rest.windows_voice_refs.entries)) rest.windows_voice_refs.entries = [];
  return rest;
}

// A scan report as a Windows backend would give it: the contract's report
// with Windows values (a clean privilege state, a native VOCALOID2
// installation, one bank with missing files), and the backend's own members:
// one owned copy and one owned reference, and the modern Authorizer found.
function windowsScanReport(values) {
  const report = contract.reply('scan', 'nothing_installed', (r) => {
    Object.assign(r.environment, { system: 'windows', hardware: 'unknown', macos_version: null });
    Object.assign(r.windows_v2, { applicable: true, state: 'detected', show_warning: true });
    Object.assign(r.windows_voice_refs, { applicable: true, state: 'missing', show_warning: true });
  });
  report.windows_voice_refs.entries = [
    { component_id: 'BCNFCY43LB2LZCD4', name: 'Hatsune Miku', path: 'C:\\Program Files (x86)\\VOCALOID2\\Voice\\MIKU', state: 'missing', missing_extensions: ['.ddb', '.ddi'] },
    { component_id: 'BMNFCY43LB2LZCD5', name: null, path: 'D:\\Voice\\RIN', state: 'unknown', missing_extensions: [] },
    { component_id: 'BLNFCY43LB2LZCD6', name: 'Kagamine Len', path: 'D:\\Voice\\LEN', state: 'ok', missing_extensions: [] }
  ];
  report.windows = {
    elevated: false,
    error: null,
    native: [{ component_id: 'BCNFCY43LB2LZCD4', name: 'Hatsune Miku' }],
    owned: [
      { component_id: 'BMNFCY43LB2LZCD5', name: 'Kagamine Rin', kind: 'copy', state: 'registered', files: 'present', path: 'C:\\ProgramData\\Banklift\\Voices\\RIN' },
      { component_id: 'BCNFCY43LB2LZCD4', name: 'Hatsune Miku', kind: 'reference', state: 'registration_missing', files: 'missing', path: 'C:\\Program Files (x86)\\VOCALOID2\\Voice\\MIKU' }
    ],
    data_folder: 'C:\\ProgramData\\Banklift\\Voices'
  };
  report.windows_authorizer = {
    modern: { state: 'ready', version: '5.4.2', path: 'C:\\Program Files\\VOCALOID\\VOCALOID Authorizer.exe' },
    legacy: { state: 'missing', version: null, path: null }
  };
  return Object.assign(report, values || {});
}

// A promise the test resolves or rejects later, for commands that must stay
// pending while the test looks at the busy page.
function deferred() {
  let resolve;
  let reject;
  const promise = new Promise((res, rej) => { resolve = res; reject = rej; });
  return { promise, resolve, reject };
}

// The privileged operation's answer by operation, as the program's cases
// give them.
const SYSTEM_CASES = { install: 'installed', uninstall: 'uninstalled', 'uninstall-many': 'uninstalled',
  restore: 'restored', recover: 'recovered' };

// The program in a fresh state, command by command: each answers with the
// case of the contract that such a machine gives.
function defaultHandlers(standIn) {
  const reply = (name, caseName) => () => contract.reply(name, caseName);
  const reject = (name, caseName) => () => { throw contract.error(name, caseName); };
  return {
    bootstrap: () => standIn.bootstrap,
    scan: reply('scan', 'nothing_installed'),
    strings: ({ language }) => {
      if (!LANGUAGES.includes(language)) throw contract.error('strings', 'unsupported');
      return loadStrings(language);
    },
    notice: ({ language }) => loadNotice(language),
    check_batch_command: reply('check_batch_command', 'empty'),
    run_system: ({ operation }) => {
      if (!SYSTEM_CASES[operation]) throw contract.error('run_system', 'refused');
      return contract.reply('run_system', SYSTEM_CASES[operation]);
    },
    open_authorizer: reply('open_authorizer', 'no_scan'),
    extract_update: reply('extract_update', 'already_present'),
    extract_date_package: reject('extract_date_package', 'wrong_kind'),
    helper_state: reply('helper_state', 'missing'),
    owned_entries: reply('owned_entries', 'none'),
    prepare_install: reply('prepare_install', 'ready'),
    open_link: reply('open_link', 'known'),
    open_notices: reply('open_notices', 'found'),
    diag: reply('diag', 'line'),
    exit_app: reply('exit_app', 'exit'),
    write_smoke_report: () => {
      if (standIn.bootstrap.smoke === null) throw contract.error('write_smoke_report', 'not_smoke');
      return contract.reply('write_smoke_report', 'smoke');
    },
    set_update_check: reply('set_update_check', 'on'),
    check_update: reply('check_update', 'current'),
    windows_check: reject('windows_check', 'refused'),
    windows_install: reject('windows_install', 'refused'),
    windows_remove: reject('windows_remove', 'refused'),
    windows_restore: reject('windows_restore', 'refused'),
    windows_authorizer_open: reject('windows_authorizer_open', 'refused'),
    windows_authorizer_choose: reject('windows_authorizer_choose', 'refused')
  };
}

class StandIn {
  constructor(options) {
    this.calls = [];
    this.dialogs = [];
    this.answers = [];
    // Answers refused for having other members than the program's.
    this.violations = [];
    this.bootstrap = bootstrapInfo(options && options.bootstrap);
    this.windowsBackend = String(this.bootstrap.system).toLowerCase() === 'windows';
    this.handlers = defaultHandlers(this);
    const missing = contract.commands().filter((name) => !this.handlers[name]);
    if (missing.length) throw new Error(`the stand-in has no answer for ${missing.join(', ')}`);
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

  // Empty when the program could give this answer; else where it differs.
  answerDifference(name, value) {
    if (this.windowsBackend) {
      if (WINDOWS_BACKEND_COMMANDS.includes(name)) return '';
      if (name === 'scan') return contract.answerDifference(name, withoutWindowsParts(value));
    }
    return contract.answerDifference(name, value);
  }

  async invoke(name, args) {
    this.calls.push({ name, args });
    const handler = this.handlers[name];
    let value;
    try {
      if (!handler) throw `unknown command ${name}`;
      value = await handler(args || {});
    } catch (error) {
      return { ok: false, error: typeof error === 'string' ? error : String(error && error.message) };
    }
    value = value === undefined ? null : value;
    const differs = this.answerDifference(name, value);
    if (differs) {
      this.violations.push(differs);
      return { ok: false, error: `stand-in: not an answer of the program: ${differs}` };
    }
    return { ok: true, value };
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

// Sends an event to the page as the program would: the contract's example
// payload with the given values.
async function emit(page, name, values) {
  const payload = contract.event(name, values);
  await page.evaluate(([n, p]) => window.__standIn.emit(n, p), [name, payload]);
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
  // Closing the page fails a test whose answers the program could not give.
  const close = context.close.bind(context);
  context.close = async () => {
    await close();
    if (standIn.violations.length) throw new Error(`answers the program cannot give:\n${standIn.violations.join('\n')}`);
  };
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
  emit,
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
