// windows-v2.js outside the page: as a CommonJS module, and as the plain
// script the page loads, where it defines one global and nothing else.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const path = require('path');
const vm = require('vm');
const h = require('./harness');

const FILE = path.join(h.UI_DIR, 'windows-v2.js');
const guard = require(FILE);

const VALID = { schema_version: 1, applicable: true, system_modified: false };
const v2 = (extra) => Object.assign({}, VALID, extra);

const DETECTED = { title: 'windows_v2_title', body: 'windows_v2_body', guide: 'windows_v2_guide', download_label: 'windows_download_531', link: 'windows_legacy' };
const UNKNOWN = Object.assign({}, DETECTED, { title: 'windows_v2_unknown_title', body: 'windows_v2_unknown_body' });

test('notice: nothing outside Windows, nothing for a clean valid report, unknown for anything doubtful', () => {
  const cases = [
    ['Darwin', v2({ state: 'detected', show_warning: true }), null],
    ['darwin', null, null],
    ['', v2({ state: 'detected', show_warning: true }), null],
    [null, v2({ state: 'detected', show_warning: true }), null],
    ['windows', v2({ state: 'not_detected', show_warning: false }), null],
    ['Windows', v2({ state: 'not_detected', show_warning: false }), null],
    ['WINDOWS', v2({ state: 'detected', show_warning: true }), DETECTED],
    ['windows', v2({ state: 'detected', show_warning: false }), UNKNOWN],
    ['windows', v2({ state: 'not_detected', show_warning: true }), UNKNOWN],
    ['windows', v2({ state: 'detected', show_warning: true, schema_version: 2 }), UNKNOWN],
    ['windows', v2({ state: 'detected', show_warning: true, schema_version: '1' }), UNKNOWN],
    ['windows', v2({ state: 'not_detected', show_warning: false, applicable: false }), UNKNOWN],
    ['windows', v2({ state: 'not_detected', show_warning: false, system_modified: true }), UNKNOWN],
    ['windows', v2({ state: 'not_detected', show_warning: 0 }), UNKNOWN],
    ['windows', null, UNKNOWN],
    ['windows', 'detected', UNKNOWN],
    ['windows', [], UNKNOWN],
    ['windows ', v2({ state: 'detected', show_warning: true }), null]
  ];
  for (const [system, report, want] of cases) {
    assert.deepEqual(guard.notice(system, report), want, `${JSON.stringify(system)} ${JSON.stringify(report)}`);
  }
});

test('referenceNotice: missing entries of a valid report only, never a clean-up', () => {
  const entries = [
    { component_id: 'A', state: 'missing' }, { component_id: 'B', state: 'ok' },
    { component_id: 'C', state: 'unknown' }, null, 'D', { component_id: 'E', state: 'MISSING' }
  ];
  const missing = guard.referenceNotice('windows', v2({ state: 'missing', show_warning: true, entries }));
  assert.deepEqual(missing, {
    title: 'windows_refs_title', body: 'windows_refs_body', guide: 'windows_refs_guide',
    entries: [{ component_id: 'A', state: 'missing' }, { component_id: 'C', state: 'unknown' }], cleanup: false
  });
  const unknown = { title: 'windows_refs_unknown_title', body: 'windows_refs_unknown_body', guide: 'windows_refs_guide', cleanup: false };
  const cases = [
    ['Darwin', v2({ state: 'missing', show_warning: true, entries }), null],
    ['windows', v2({ state: 'no_issues', show_warning: false, entries }), null],
    ['windows', v2({ state: 'no_issues', show_warning: true, entries }), Object.assign({ entries: [entries[0], entries[2]] }, unknown)],
    ['windows', v2({ state: 'missing', show_warning: true, entries, schema_version: 2 }), Object.assign({ entries: [] }, unknown)],
    ['windows', v2({ state: 'missing', show_warning: true, entries: 'all' }), { title: 'windows_refs_title', body: 'windows_refs_body', guide: 'windows_refs_guide', entries: [], cleanup: false }],
    ['windows', undefined, Object.assign({ entries: [] }, unknown)]
  ];
  for (const [system, report, want] of cases) {
    const got = guard.referenceNotice(system, report);
    assert.deepEqual(got && Object.assign({}, got), want && Object.assign({}, want), `${system} ${JSON.stringify(report)}`);
  }
});

test('as the page\'s plain script it defines the one global and no module', () => {
  const sandbox = {};
  vm.createContext(sandbox);
  vm.runInContext(fs.readFileSync(FILE, 'utf8'), sandbox, { filename: 'windows-v2.js' });
  assert.deepEqual(Object.keys(sandbox), ['V2WindowsGuard']);
  assert.deepEqual(Object.keys(sandbox.V2WindowsGuard).sort(), ['notice', 'referenceNotice']);
  assert.equal(sandbox.V2WindowsGuard.notice('Darwin', null), null);
  assert.equal(sandbox.V2WindowsGuard.notice('windows', null).title, 'windows_v2_unknown_title');
});
