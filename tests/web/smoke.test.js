// The smoke run in the stand-in, for the macOS and the Windows variant:
// the report's members, order and values, the six languages, the layout
// checkpoints (each one also checked for overflow here and kept as a
// screenshot), the end through the window's close, and the failures that
// must end the run with exit code 1.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const h = require('./harness');
const { servePage, t } = require('./page-setup');

const SMOKE_PATH = '/tmp/banklift-smoke-report.json';
const READ_ONLY = ['bootstrap', 'strings', 'notice', 'diag', 'scan', 'helper_state', 'write_smoke_report', 'exit_app'];

const MAC_KEYS = ['frozen', 'startup_language', 'startup_document_language', 'scan_completed', 'layout_fits',
  'notice_layout_and_language_checks', 'component_layout_fits', 'component_download_labels',
  'component_primary_labels', 'component_downloads_collapsed', 'component_expanded_layout_fits',
  'legacy_tools_layout_fits', 'update_notice_layout_fits', 'update_notice_hidden_at_start', 'update_entry_label',
  'update_auto_label', 'update_auto_checked', 'windows_guide_visible', 'components_entry_visible', 'version_text',
  'windows_v2', 'windows_v2_warning_visible', 'windows_privilege_warning_visible', 'windows_voice_refs', 'windows',
  'windows_authorizer', 'windows_authorizer_entry_enabled', 'windows_flow_enabled',
  'windows_install_waits_for_selection', 'windows_artwork_absent_before_check', 'windows_artwork_row_checks',
  'windows_refs_warning_visible', 'environment', 'macos_authorizers', 'implementation'];

const server = servePage();

const every = (value) => Object.fromEntries(h.LANGUAGES.map((code) => [code, value]));

// Starts the page in smoke mode and follows it until it asks to end.
// Returns the report, the exit code, the smoke log and any overflow found at
// the checkpoints.
async function smoke(options) {
  const opts = options || {};
  const tag = opts.tag;
  const standIn = new h.StandIn({ bootstrap: Object.assign({ language: 'ko', smoke: SMOKE_PATH, system: opts.system || 'Darwin' }, opts.bootstrap) });
  const pageReady = h.deferred();
  const exited = h.deferred();
  const log = [];
  const overflow = [];
  let report = null;
  let checkpoints = 0;
  standIn.on({
    scan: () => (opts.scan ? opts.scan() : h.scanReport()),
    diag: async ({ message }) => {
      log.push(message);
      if (message !== 'smoke: layout checkpoint') return null;
      checkpoints++;
      const page = await pageReady.promise;
      const where = await page.evaluate(() => {
        if (!document.getElementById('modal').hidden) return '#modal';
        return document.getElementById('notice').hidden ? '#main' : '#notice';
      });
      const language = await page.evaluate(() => state.language);
      for (const p of await h.overflowOf(page, where)) overflow.push(`${language} ${where}: ${p}`);
      if (tag) {
        await page.screenshot({ fullPage: where === '#main', path: h.artifactPath(`smoke-${tag}-${String(checkpoints).padStart(2, '0')}-${language}-${where.slice(1)}.png`) });
      }
      return null;
    },
    write_smoke_report: (args) => {
      if (opts.writeFails) throw 'Permission denied (os error 13)';
      report = args.report;
      return null;
    },
    exit_app: ({ code }) => { exited.resolve(code); return null; }
  });
  if (opts.handlers) standIn.on(opts.handlers);
  const opened = await h.openPage(server, { standIn, width: opts.width || 960, height: 900, initScript: opts.initScript });
  pageReady.resolve(opened.page);
  const code = await exited.promise;
  const smokeLog = log.filter((line) => line.startsWith('smoke: ') || line.startsWith('ui: main failed'));
  const finalLanguage = await opened.page.evaluate(() => state.language);
  await opened.context.close();
  return { report, code, log: smokeLog, overflow, standIn, errors: opened.errors, finalLanguage, checkpoints };
}

function expectedLog(perLanguage) {
  const lines = ['smoke: scanning', 'smoke: scan done, results=yes'];
  for (const code of h.LANGUAGES) {
    lines.push(`smoke: language ${code}`, 'smoke: layout checkpoint', `smoke: notice ${code}`);
    for (let i = 0; i < perLanguage; i++) lines.push('smoke: layout checkpoint');
    lines.push(`smoke: language complete ${code}`);
  }
  lines.push('smoke: report written', 'smoke: requesting window close');
  return lines;
}

for (const width of [960, 620]) {
  test(`macOS smoke run at ${width} px: report, languages, checkpoints, end`, async () => {
    const records = [h.authorizerRecord('/Applications/VOCALOID Authorizer 5.3.1.app', '5.3.1'),
      h.authorizerRecord('/Applications/VOCALOID6 Authorizer.app', '6.2.0')];
    const scan = h.scanReport({ records });
    const run = await smoke({ width, tag: width === 960 ? 'macos' : null, scan: () => scan });
    const r = run.report;
    assert.deepEqual(Object.keys(r), MAC_KEYS.filter((k) => k !== 'windows_authorizer'), 'members in order; no windows_authorizer on macOS');
    for (const key of ['layout_fits', 'notice_layout_and_language_checks', 'component_layout_fits', 'component_download_labels',
      'component_primary_labels', 'component_downloads_collapsed', 'component_expanded_layout_fits',
      'legacy_tools_layout_fits', 'update_notice_layout_fits']) {
      assert.deepEqual(Object.keys(r[key]), h.LANGUAGES, `${key}: six languages in order`);
    }
    assert.deepEqual(run.overflow, []);
    assert.deepEqual(r.layout_fits, every(true));
    assert.deepEqual(r.notice_layout_and_language_checks, every(true));
    assert.deepEqual(r.component_layout_fits, every(true));
    assert.deepEqual(r.component_downloads_collapsed, every(true));
    assert.deepEqual(r.component_expanded_layout_fits, every(true));
    assert.deepEqual(r.legacy_tools_layout_fits, every(true));
    assert.deepEqual(r.update_notice_layout_fits, every(true));
    // Labels are read in each language's own table.
    for (const code of h.LANGUAGES) {
      const table = h.loadStrings(code);
      assert.equal(r.component_primary_labels[code], table.select_component_package);
      assert.equal(r.component_download_labels[code], table.download_v7);
    }
    const last = h.loadStrings('pt-BR');
    const lastText = (key) => (key in last ? last[key] : key);
    assert.deepEqual({
      frozen: r.frozen, startup_language: r.startup_language, startup_document_language: r.startup_document_language,
      scan_completed: r.scan_completed, update_notice_hidden_at_start: r.update_notice_hidden_at_start,
      update_entry_label: r.update_entry_label, update_auto_label: r.update_auto_label, update_auto_checked: r.update_auto_checked,
      windows_guide_visible: r.windows_guide_visible, components_entry_visible: r.components_entry_visible,
      version_text: r.version_text, windows_v2: r.windows_v2, windows_v2_warning_visible: r.windows_v2_warning_visible,
      windows_privilege_warning_visible: r.windows_privilege_warning_visible, windows_voice_refs: r.windows_voice_refs,
      windows: r.windows, windows_authorizer_entry_enabled: r.windows_authorizer_entry_enabled,
      windows_flow_enabled: r.windows_flow_enabled, windows_install_waits_for_selection: r.windows_install_waits_for_selection,
      windows_artwork_absent_before_check: r.windows_artwork_absent_before_check,
      windows_artwork_row_checks: r.windows_artwork_row_checks, windows_refs_warning_visible: r.windows_refs_warning_visible,
      environment: r.environment
    }, {
      frozen: true, startup_language: 'ko', startup_document_language: 'ko', scan_completed: true,
      update_notice_hidden_at_start: true, update_entry_label: lastText('update_check'),
      update_auto_label: lastText('update_auto'), update_auto_checked: true, windows_guide_visible: false,
      components_entry_visible: true, version_text: lastText('version_label').replace('{version}', '0.2.3'),
      windows_v2: scan.windows_v2, windows_v2_warning_visible: false, windows_privilege_warning_visible: false,
      windows_voice_refs: scan.windows_voice_refs, windows: null, windows_authorizer_entry_enabled: true,
      windows_flow_enabled: false, windows_install_waits_for_selection: true, windows_artwork_absent_before_check: true,
      windows_artwork_row_checks: {}, windows_refs_warning_visible: false, environment: scan.environment
    });
    assert.deepEqual(Object.keys(r.macos_authorizers), ['offline', 'legacy', 'modern_entry_enabled', 'status_text',
      'discovery_text', 'modern_detected', 'legacy_detected']);
    assert.deepEqual(r.macos_authorizers.offline, scan.offline);
    assert.deepEqual(r.macos_authorizers.legacy, scan.legacy);
    assert.equal(r.macos_authorizers.modern_entry_enabled, true);
    assert.equal(r.macos_authorizers.status_text, 'macOS 14.0 · intel');
    assert.match(r.macos_authorizers.discovery_text, /VOCALOID6 Authorizer\.app/);
    assert.match(r.macos_authorizers.modern_detected, /VOCALOID6 Authorizer/);
    assert.match(r.macos_authorizers.legacy_detected, /VOCALOID Authorizer 5\.3\.1/);
    assert.equal(typeof r.implementation, 'string');
    assert.ok(r.implementation.length > 0);

    assert.deepEqual(run.log, expectedLog(5));
    assert.equal(run.finalLanguage, 'pt-BR');
    // The page's close hook ends the program with 0 after the window's close.
    assert.equal(run.code, 0);
    assert.deepEqual(run.standIn.dialogs, [{ kind: 'window', text: 'close', options: null }]);
    assert.deepEqual(run.standIn.callsOf('write_smoke_report').length, 1);
    assert.deepEqual(run.standIn.callsOf('notice').map((a) => a.language), h.LANGUAGES);
    const names = [...new Set(run.standIn.calls.map((c) => c.name))];
    assert.deepEqual(names.filter((n) => !READ_ONLY.includes(n)), [], 'the run only reads');
    assert.deepEqual(run.errors, []);
  });
}

for (const width of [960, 620]) {
  test(`Windows smoke run at ${width} px: artwork row checks and the Windows members`, async () => {
    const scan = h.windowsScanReport();
    const run = await smoke({ width, system: 'windows', tag: width === 960 ? 'windows' : null, scan: () => scan });
    const r = run.report;
    assert.deepEqual(Object.keys(r), MAC_KEYS);
    assert.deepEqual(run.overflow, []);
    for (const key of ['component_layout_fits', 'component_download_labels', 'component_primary_labels',
      'component_downloads_collapsed', 'component_expanded_layout_fits']) {
      assert.deepEqual(r[key], {}, `${key} is empty on Windows`);
    }
    assert.deepEqual(Object.keys(r.windows_artwork_row_checks), h.LANGUAGES);
    assert.deepEqual(r.windows_artwork_row_checks, every({
      default_checked: true, only_ready_references: true, independent: true, follows_selection: true, layout_fits: true
    }));
    assert.deepEqual(r.layout_fits, every(true));
    assert.deepEqual(r.notice_layout_and_language_checks, every(true));
    assert.deepEqual(r.legacy_tools_layout_fits, every(true));
    assert.deepEqual(r.update_notice_layout_fits, every(true));
    assert.equal(r.windows_guide_visible, true);
    assert.equal(r.components_entry_visible, false);
    assert.deepEqual(r.windows, scan.windows);
    assert.deepEqual(r.windows_authorizer, scan.windows_authorizer);
    assert.equal(r.windows_authorizer_entry_enabled, true);
    assert.equal(r.windows_flow_enabled, true);
    assert.equal(r.windows_install_waits_for_selection, true);
    assert.equal(r.windows_artwork_absent_before_check, true);
    assert.equal(r.windows_v2_warning_visible, true);
    assert.equal(r.windows_refs_warning_visible, true);
    assert.equal(r.windows_privilege_warning_visible, false);
    assert.equal(r.macos_authorizers, null);
    assert.deepEqual(run.log, expectedLog(4));
    assert.equal(run.code, 0);
    const names = [...new Set(run.standIn.calls.map((c) => c.name))];
    assert.deepEqual(names.filter((n) => !READ_ONLY.includes(n)), [], 'the run only reads');
    assert.deepEqual(run.errors, []);
  });
}

test('a failed scan does not stop the run: its members are null', async () => {
  const run = await smoke({ scan: () => { throw 'scan worker failed'; } });
  const r = run.report;
  assert.equal(r.scan_completed, false);
  for (const key of ['windows_v2', 'windows_voice_refs', 'windows', 'windows_authorizer', 'environment', 'macos_authorizers']) {
    assert.equal(r[key], null, key);
  }
  assert.deepEqual(Object.keys(r), MAC_KEYS);
  assert.equal(run.log[1], 'smoke: scan done, results=no');
  assert.equal(run.code, 0);
});

test('a report that cannot be written ends the run with exit code 1', async () => {
  const run = await smoke({ writeFails: true });
  assert.equal(run.code, 1);
  assert.deepEqual(run.log.slice(-2), ['smoke: write failed Permission denied (os error 13)',
    'smoke: failed Permission denied (os error 13)']);
  assert.deepEqual(run.standIn.dialogs, [], 'the window is not closed as if all went well');
  assert.deepEqual(run.standIn.callsOf('exit_app'), [{ code: 1 }]);
});

test('a failing start in smoke mode ends with exit code 1 instead of waiting', async () => {
  const run = await smoke({ handlers: { strings: () => { throw 'embedded table damaged'; } } });
  assert.equal(run.code, 1);
  assert.deepEqual(run.log, ['ui: main failed embedded table damaged']);
  assert.equal(run.report, null);
});

test('a step failing inside the run ends it with exit code 1', async () => {
  const run = await smoke({ handlers: { notice: () => { throw 'notice unavailable'; } } });
  assert.equal(run.code, 1);
  assert.equal(run.log.at(-1), 'smoke: failed notice unavailable');
  assert.equal(run.report, null);
});

test('when the window cannot be closed, the fallback ends the program with 0', async () => {
  const run = await smoke({
    initScript: () => {
      window.liftShell.currentWindow.close = () => Promise.reject(new Error('window gone'));
    }
  });
  assert.equal(run.code, 0);
  assert.deepEqual(run.log.slice(-4), ['smoke: report written', 'smoke: requesting window close',
    'smoke: close() failed window gone', 'smoke: close fallback used']);
});
