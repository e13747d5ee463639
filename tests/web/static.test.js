// Checks of the page files without a browser: ES2017 syntax, what the
// oldest supported web view lacks, the content security policy, markup-free
// text handling, and the element ids the flows rely on.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const path = require('path');
const acorn = require('acorn');
const h = require('./harness');

const read = (name) => fs.readFileSync(path.join(h.UI_DIR, name), 'utf8');
const SCRIPTS = ['app.js', 'windows-v2.js'];

test('page scripts parse as ES2017 scripts', () => {
  for (const name of SCRIPTS) {
    assert.doesNotThrow(() => acorn.parse(read(name), { ecmaVersion: 2017, sourceType: 'script' }), name);
  }
  // The check itself must refuse newer syntax.
  for (const newer of ['a?.b', 'a ?? b', 'const {...r} = o', 'x = {...o}', 'try {} catch {}']) {
    assert.throws(() => acorn.parse(newer, { ecmaVersion: 2017, sourceType: 'script' }), newer);
  }
});

test('page scripts use no library call newer than ES2017', () => {
  const newer = [/\.flat\(/, /\.flatMap\(/, /\.finally\(/, /Object\.fromEntries/, /\.replaceAll\(/,
    /\.matchAll\(/, /\.at\(/, /globalThis/, /Promise\.allSettled/, /Promise\.any/, /structuredClone/];
  for (const name of SCRIPTS) {
    const source = read(name);
    for (const pattern of newer) assert.doesNotMatch(source, pattern, `${name}: ${pattern}`);
  }
});

test('the style sheet uses no flex gap', () => {
  assert.doesNotMatch(read('styles.css'), /(^|[;{\s])(gap|row-gap|column-gap)\s*:/m);
});

test('outside texts never become markup', () => {
  for (const name of SCRIPTS) {
    const source = read(name);
    for (const pattern of [/innerHTML/, /outerHTML/, /insertAdjacentHTML/, /document\.write/,
      /\beval\s*\(/, /new Function/, /createContextualFragment/, /DOMParser/]) {
      assert.doesNotMatch(source, pattern, `${name}: ${pattern}`);
    }
  }
});

test('index.html allows only the page\'s own files and holds no inline code', () => {
  const html = read('index.html');
  const csp = html.match(/<meta http-equiv="Content-Security-Policy" content="([^"]+)">/);
  assert.ok(csp, 'content security policy present');
  const directives = Object.fromEntries(csp[1].split(';').map((d) => d.trim().split(/\s+/)).map(([k, ...v]) => [k, v]));
  assert.deepEqual(directives['default-src'], ["'none'"]);
  for (const key of ['script-src', 'style-src', 'img-src', 'font-src', 'connect-src']) {
    assert.deepEqual(directives[key], ["'self'"], key);
  }
  assert.deepEqual(directives['object-src'], ["'none'"]);
  assert.deepEqual(directives['base-uri'], ["'none'"]);
  assert.deepEqual(directives['form-action'], ["'none'"]);

  assert.doesNotMatch(html, /<style/i);
  assert.doesNotMatch(html, /\sstyle=/i);
  assert.doesNotMatch(html, /\son[a-z]+=/i);
  const scripts = [...html.matchAll(/<script([^>]*)>([\s\S]*?)<\/script>/g)];
  assert.deepEqual(scripts.map((m) => m[1].trim()), ['src="windows-v2.js"', 'src="app.js"']);
  assert.ok(scripts.every((m) => m[2] === ''), 'no inline script');
  const refs = [...html.matchAll(/\s(?:src|href)="([^"]*)"/g)].map((m) => m[1]);
  assert.deepEqual(refs.sort(), ['app.js', 'styles.css', 'windows-v2.js']);
});

test('every element the flows use is in the page once', () => {
  const html = read('index.html');
  const ids = [
    'notice', 'notice-title', 'notice-language', 'notice-body', 'notice-ack', 'notice-ack-label',
    'notice-exit', 'notice-continue', 'main', 'modal', 'modal-title', 'modal-close', 'modal-body',
    'lang-label', 'language', 'author', 'mail-btn', 'notices-btn', 'update-check', 'update-auto',
    'update-auto-label', 'version', 'update-banner', 'update-title', 'update-notes', 'update-download',
    'status', 'activity', 'rescan', 'windows-privilege-warning', 'windows-v2-warning',
    'windows-refs-warning', 'activation-info', 'activation-title', 'activation-scope',
    'activation-guidance', 'deactivation-guidance', 'activation-macos-note', 'authorizer-tools-title',
    'modern-title', 'modern-desc', 'modern-detected', 'modern-open', 'modern-download', 'modern-choose',
    'legacy-title', 'legacy-desc', 'legacy-detected', 'legacy-open', 'legacy-extract', 'legacy-choose',
    'authorizer-details', 'authorizer-details-label', 'authorizer-paths', 'win-guide', 'add',
    'add-folder', 'queue', 'start', 'install', 'manage', 'components', 'deactivate', 'win-banks', 'results'
  ];
  for (const id of ids) {
    const count = html.split(`id="${id}"`).length - 1;
    assert.equal(count, 1, id);
  }
  const tag = (id) => html.match(new RegExp(`<[^>]*id="${id}"[^>]*>`))[0];
  for (const id of ['modern-open', 'legacy-open', 'install', 'notice-continue']) assert.match(tag(id), /\sdisabled/, id);
  for (const id of ['modern-choose', 'legacy-choose', 'add-folder', 'win-guide', 'win-banks', 'update-banner',
    'authorizer-details', 'windows-privilege-warning', 'windows-v2-warning', 'windows-refs-warning', 'activity']) {
    assert.match(tag(id), /\shidden/, id);
  }
  assert.match(tag('update-auto'), /\schecked/);
  assert.match(html, /<title>Banklift<\/title>/);
  assert.match(html, /id="legacy-title">VOCALOID Authorizer 5\.3\.1</);
});

test('the page fixes neither the maker\'s address nor the handle: both come from the program', () => {
  const source = read('app.js');
  assert.equal(source.includes(h.OFFICIAL.contact_address), false);
  assert.equal(source.includes(h.OFFICIAL.social_handle), false);
  assert.doesNotMatch(source, /MAKER_CONTACT|MAKER_SOCIAL/);
});

test('the Windows display guard answers nothing outside Windows and flags doubtful reports', () => {
  const guard = require(path.join(h.UI_DIR, 'windows-v2.js'));
  const clean = { schema_version: 1, applicable: true, system_modified: false, state: 'not_detected', show_warning: false };
  assert.equal(guard.notice('Darwin', clean), null);
  assert.equal(guard.notice('Darwin', null), null);
  assert.equal(guard.notice('WINDOWS', clean), null);
  assert.equal(guard.notice('windows', Object.assign({}, clean, { state: 'detected', show_warning: true })).title, 'windows_v2_title');
  assert.equal(guard.notice('windows', Object.assign({}, clean, { schema_version: 2 })).title, 'windows_v2_unknown_title');
  const refs = { schema_version: 1, applicable: true, system_modified: false, state: 'missing', show_warning: true,
    entries: [{ state: 'missing', name: 'a' }, { state: 'ok', name: 'b' }, { state: 'unknown', name: 'c' }] };
  assert.equal(guard.referenceNotice('Darwin', refs), null);
  const notice = guard.referenceNotice('windows', refs);
  assert.equal(notice.title, 'windows_refs_title');
  assert.deepEqual(notice.entries.map((e) => e.name), ['a', 'c']);
  assert.equal(guard.referenceNotice('windows', Object.assign({}, refs, { state: 'no_issues', show_warning: false })), null);
  assert.deepEqual(guard.referenceNotice('windows', Object.assign({}, refs, { system_modified: true })).entries, []);
});

// The stand-in answers the page only as the program can: the contract's
// members, any values. What the browser tests send goes through this check.
test('the stand-in refuses answers and events whose members are not the program\'s', async () => {
  const c = h.contract;
  const item = (caseName) => c.member('check_batch_command', caseName, ['items', 0]);
  const withoutFiles = c.reply('check_batch_command', 'one_installer');
  delete withoutFiles.items[0].installer_files;
  const cases = [
    ['helper_state', c.reply('helper_state', 'missing', (a) => { a.state = 'component_native'; }), true],
    ['helper_state', { state: 'component_native', native_required: false }, false],
    ['check_batch_command', c.reply('check_batch_command', 'one_installer', (a) => { a.items.push(item('one_failed')); }), true],
    ['check_batch_command', withoutFiles, false],
    ['owned_entries', { ID1: c.member('owned_entries', 'none', ['*'], { name: 'Miku' }) }, true],
    ['owned_entries', { ID1: 'Miku' }, false],
    ['scan', h.scanReport({ scanErrors: ['/Applications: Permission denied'] }), true],
    ['scan', h.windowsScanReport(), false],
    ['check_update', c.reply('check_update', 'available', (a) => { a.notes = { ja: ['速い'] }; }), true],
    ['run_system', c.reply('run_system', 'recovered', (a) => { a.state = 'uninstalled'; }), true],
    ['run_system', { state: 'installed' }, false],
    ['windows_check', { banks: [], items: [] }, false]
  ];
  for (const [name, answer, accepted] of cases) {
    const standIn = new h.StandIn().on({ [name]: () => answer });
    const reply = await standIn.invoke(name, {});
    assert.equal(reply.ok, accepted, `${name}: ${JSON.stringify(answer).slice(0, 80)}`);
    assert.equal(standIn.violations.length, accepted ? 0 : 1, name);
  }
  // A Windows backend's own answers are not this program's: they pass.
  const windows = new h.StandIn({ bootstrap: { system: 'windows' } }).on({ scan: () => h.windowsScanReport() });
  assert.equal((await windows.invoke('scan', {})).ok, true);
  // Tests build answers and events from the examples with other values only.
  assert.throws(() => c.reply('scan', 'nothing_installed', (r) => { r.environment.extra = 1; }), /never members/);
  assert.throws(() => c.member('helper_state', 'missing', [], { native: true }), /no member native/);
  assert.deepEqual(c.event('batch_step', { index: 2, name: 'b.iso' }), { index: 2, total: 1, name: 'b.iso', phase: 'reading_package' });
  assert.throws(() => c.event('progress', { step: 1 }), /never members/);
});
