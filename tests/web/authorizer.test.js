// The scan display and the flows around it on macOS: status lines and the
// two Authorizer cards, opening an Authorizer, the Authorizer 5.3.1 dialog
// and its extraction, the date component dialog, the update banner and
// check, its setting and the links.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const h = require('./harness');
const { servePage, t, f, text, disabled, hidden } = require('./page-setup');

const V531 = '/Applications/VOCALOID Authorizer 5.3.1.app';
const V6 = '/Applications/VOCALOID6 Authorizer.app';
const V7 = '/Users/sam/Applications/VOCALOID7 Authorizer.APP';
const ALL = [h.authorizerRecord(V531, '5.3.1'), h.authorizerRecord(V6, '6.2.0'), h.authorizerRecord(V7, '7.0.1')];
const HELPER = '/Users/sam/Library/Application Support/Banklift/date2id';
const opened = (path) => h.contract.reply('open_authorizer', 'opened', (a) => { a.opened = path; });
const refusal = (code) => h.contract.reply('open_authorizer', 'no_scan', (a) => { a.error = code; });
const helperState = (values) => h.contract.reply('helper_state', 'missing', (a) => Object.assign(a, values));

const server = servePage();

async function ready(standIn) {
  const opened = await h.openPage(server, { standIn: standIn || new h.StandIn() });
  await h.passNotice(opened.page);
  await opened.page.waitForFunction(() => state.scanFinished && !state.busy &&
    document.getElementById('status').textContent !== s('scanning'));
  return opened;
}

const idle = (page) => page.waitForFunction(() => !state.busy);

async function rescan(page, standIn, report) {
  const before = standIn.callsOf('scan').length;
  standIn.on({ scan: () => report });
  await page.click('#rescan');
  await h.until(page, () => standIn.callsOf('scan').length > before);
  // The status changes only after the components button was refreshed.
  await page.waitForFunction(() => !state.busy && state.results !== null &&
    document.getElementById('status').textContent !== s('scanning'));
}

function cards(page) {
  return page.evaluate(() => ({
    status: document.getElementById('status').textContent,
    modernOpen: !document.getElementById('modern-open').disabled,
    legacyOpen: !document.getElementById('legacy-open').disabled,
    modern: document.getElementById('modern-detected').textContent,
    legacy: document.getElementById('legacy-detected').textContent,
    paths: document.getElementById('authorizer-paths').textContent,
    detailsHidden: document.getElementById('authorizer-details').hidden
  }));
}

test('scan results: status lines, cards and details for each kind of machine', async () => {
  const standIn = new h.StandIn();
  const { page, context, errors } = await ready(standIn);
  const found = (name, version) => f('authorizer_detected_short', { name, version });
  const selected = (version, path) => f('authorizer_selected', { version, path });
  const cases = [
    {
      name: 'none found',
      report: h.scanReport(),
      want: {
        status: ['macOS 14.0 · intel', t('missing_authorizer')].join('\n'),
        modernOpen: false, legacyOpen: false,
        modern: t('authorizer_missing_short'), legacy: t('authorizer_missing_short'),
        paths: '', detailsHidden: true
      }
    },
    {
      name: 'both found, two eligible for offline',
      report: h.scanReport({ records: ALL }),
      want: {
        status: 'macOS 14.0 · intel',
        modernOpen: true, legacyOpen: true,
        modern: found('VOCALOID6 Authorizer', '6.2.0'), legacy: found('VOCALOID Authorizer 5.3.1', '5.3.1'),
        paths: [selected('6.2.0', V6), f('authorizer_found', { version: '7.0.1', path: V7 }), selected('5.3.1', V531)].join('\n'),
        detailsHidden: false
      }
    },
    {
      name: 'Intel runtime unavailable on Apple silicon',
      report: h.scanReport({ records: ALL, env: { state: 'intel-runtime-unavailable', hardware: 'apple-silicon', intel_execution: false } }),
      want: {
        status: ['macOS 14.0 · apple-silicon', t('legacy_unavailable')].join('\n'),
        modernOpen: true, legacyOpen: false,
        modern: found('VOCALOID6 Authorizer', '6.2.0'), legacy: found('VOCALOID Authorizer 5.3.1', '5.3.1'),
        paths: [selected('6.2.0', V6), f('authorizer_found', { version: '7.0.1', path: V7 }), selected('5.3.1', V531)].join('\n'),
        detailsHidden: false
      }
    },
    {
      name: 'Apple silicon without Rosetta: the legacy card says it is unavailable',
      report: h.scanReport({ records: [h.authorizerRecord(V531, '5.3.1'), h.authorizerRecord(V7, null, { offline_eligible: true })],
        env: { state: 'unsupported-legacy-runtime', hardware: 'apple-silicon', intel_execution: false, macos_version: '15.1' } }),
      want: {
        status: ['macOS 15.1 · apple-silicon', t('legacy_unavailable')].join('\n'),
        modernOpen: true, legacyOpen: false,
        modern: found('VOCALOID7 Authorizer', '?'), legacy: t('legacy_unavailable_short'),
        paths: [selected('?', V7), selected('5.3.1', V531)].join('\n'),
        detailsHidden: false
      }
    },
    {
      name: 'an outdated macOS, an unreadable folder and a broken signature',
      report: h.scanReport({ records: [h.authorizerRecord(V6, '6.2.0', { signature_valid: false, offline_eligible: false })],
        env: { macos_version: '13.6' }, scanErrors: ['/Users/sam/Applications: Permission denied'] }),
      want: {
        status: ['macOS 13.6 · intel', t('scan_error'), t('scan_error'), t('missing_authorizer'), t('outside_support')].join('\n'),
        modernOpen: false, legacyOpen: false,
        modern: t('authorizer_missing_short'), legacy: t('authorizer_missing_short'),
        paths: '', detailsHidden: true
      }
    },
    {
      name: 'an unreadable macOS version',
      report: h.scanReport({ records: [h.authorizerRecord(V531, '5.3.1')], env: { macos_version: null, state: 'check-failed' } }),
      want: {
        status: ['macOS ? · intel', t('outside_support')].join('\n'),
        modernOpen: false, legacyOpen: false,
        modern: t('authorizer_missing_short'), legacy: found('VOCALOID Authorizer 5.3.1', '5.3.1'),
        paths: selected('5.3.1', V531), detailsHidden: false
      }
    }
  ];
  for (const c of cases) {
    await rescan(page, standIn, c.report);
    assert.deepEqual(await cards(page), c.want, c.name);
  }

  // A failed scan forgets the report and says why; the cards stay closed.
  await rescan(page, standIn, h.scanReport({ records: ALL }));
  standIn.on({ scan: () => { throw 'Authorizer scan failed: folder vanished'; } });
  await page.click('#rescan');
  await page.waitForFunction(() => state.results === null && !state.busy);
  assert.equal(await text(page, 'status'), `${t('scan_error')}\nAuthorizer scan failed: folder vanished`);
  assert.equal(await disabled(page, 'modern-open'), true);
  assert.equal(await disabled(page, 'legacy-open'), true);
  assert.ok(standIn.calls.some((c) => c.name === 'diag' && c.args.message === 'scan failed: Authorizer scan failed: folder vanished'));
  // A language change redraws the waiting state, not the forgotten report.
  await page.selectOption('#language', 'es');
  await page.waitForFunction(() => document.documentElement.lang === 'es');
  assert.equal(await disabled(page, 'modern-open'), true);
  assert.deepEqual(errors, []);
  await context.close();
});

test('the scan shows a busy page and names in the report stay text', async () => {
  const pending = h.deferred();
  const standIn = new h.StandIn().on({ scan: () => pending.promise });
  const { page, context } = await h.openPage(server, { standIn });
  await h.passNotice(page);
  await h.until(page, () => standIn.callsOf('scan').length === 1);
  assert.equal(await hidden(page, 'activity'), false);
  assert.equal(await text(page, 'status'), t('scanning'));
  // A second scan while busy is not started.
  await page.click('#rescan');
  const odd = '/Applications/<img src=x onerror=alert(1)>.app';
  pending.resolve(h.scanReport({ records: [h.authorizerRecord(odd, '<b>6</b>', { offline_eligible: true })] }));
  await idle(page);
  assert.equal(standIn.callsOf('scan').length, 1);
  assert.equal(await text(page, 'modern-detected'), f('authorizer_detected_short', { name: '<img src=x onerror=alert(1)>', version: '<b>6</b>' }));
  assert.equal(await page.evaluate(() => document.querySelectorAll('img').length), 0);
  // The components button was refreshed after the scan.
  assert.equal(standIn.callsOf('helper_state').length, 1);
  await context.close();
});

test('opening an Authorizer for each mode, and the replies that explain a refusal', async () => {
  const standIn = new h.StandIn().on({ scan: () => h.scanReport({ records: ALL }) });
  const { page, context } = await ready(standIn);
  const modes = [];
  standIn.on({ open_authorizer: ({ mode }) => { modes.push(mode); return opened(V6); } });
  await page.click('#modern-open');
  await page.click('#legacy-open');
  await page.click('#deactivate');
  await h.until(page, () => modes.length === 3);
  assert.deepEqual(modes, ['offline', 'legacy-online', 'deactivate']);
  assert.deepEqual(standIn.dialogs, []);

  standIn.on({ open_authorizer: () => refusal('missing_authorizer') });
  await page.click('#modern-open');
  await page.click('#deactivate');
  await h.until(page, () => standIn.dialogs.length === 1);
  assert.deepEqual(standIn.dialogs, [{ kind: 'message', text: t('missing_authorizer'), options: { title: 'Banklift', kind: 'info' } }]);

  // A failed re-check explains itself and scans again.
  const scans = standIn.callsOf('scan').length;
  standIn.on({ open_authorizer: () => refusal('scan_error') });
  await page.click('#legacy-open');
  await h.until(page, () => standIn.callsOf('scan').length === scans + 1);
  assert.deepEqual(standIn.dialogs[1], { kind: 'message', text: t('scan_error'), options: { title: 'Banklift', kind: 'error' } });

  await idle(page);
  standIn.on({ open_authorizer: () => { throw 'LSOpenURLsWithRole() failed with error -10810'; } });
  await page.click('#modern-open');
  await h.until(page, () => standIn.dialogs.length === 3);
  assert.deepEqual(standIn.dialogs[2], { kind: 'message', text: 'LSOpenURLsWithRole() failed with error -10810', options: { title: 'Banklift', kind: 'error' } });
  await context.close();
});

test('Authorizer 5.3.1 dialog: guide, folded downloads, extraction with progress, failure', async () => {
  const extraction = h.deferred();
  const standIn = new h.StandIn().on({ extract_update: () => extraction.promise, open_link: () => { throw 'open: no handler'; } });
  const { page, context, errors } = await ready(standIn);
  await page.click('#legacy-extract');
  assert.equal(await text(page, 'modal-title'), t('get_legacy'));
  const body = await page.evaluate(() => {
    const b = document.getElementById('modal-body');
    return {
      paragraphs: Array.from(b.querySelectorAll(':scope > p')).map((p) => p.textContent),
      primary: b.querySelector('button.primary').textContent,
      folded: !b.querySelector('details').open,
      summary: b.querySelector('details summary').textContent,
      inner: Array.from(b.querySelectorAll('details p, details button')).map((n) => n.textContent)
    };
  });
  assert.deepEqual(body, {
    paragraphs: [t('legacy_package_guide')],
    primary: t('extract_update'),
    folded: true,
    summary: t('missing_package_downloads'),
    inner: [t('component_download_guide'), t('download_update')]
  });
  await page.click('#modal-body details summary');
  await page.click(`#modal-body details button`);
  await h.until(page, () => standIn.dialogs.length === 1);
  assert.deepEqual(standIn.callsOf('open_link'), [{ id: 'legacy' }]);
  assert.equal(standIn.dialogs[0].text, 'open: no handler');

  standIn.answer('/Users/sam/Downloads/VOCALOID5_Updater_531.zip', true);
  await page.click('#modal-body button.primary');
  await h.until(page, () => standIn.callsOf('extract_update').length === 1);
  assert.equal(await hidden(page, 'modal'), true);
  assert.deepEqual(standIn.dialogs[1].options.filters, [{ name: 'Official 5.3.1 Mac updater', extensions: ['zip'] }]);
  assert.equal(standIn.dialogs[1].options.title, t('select_update'));
  assert.deepEqual(standIn.dialogs[2], { kind: 'ask', text: t('extract_confirm'), options: { title: 'Banklift' } });
  assert.deepEqual(standIn.callsOf('extract_update'), [{ source: '/Users/sam/Downloads/VOCALOID5_Updater_531.zip' }]);
  assert.equal(await text(page, 'status'), t('verifying'));
  assert.equal(await disabled(page, 'modern-open'), true);
  await h.emit(page, 'progress', { phase: 'extracting' });
  assert.equal(await text(page, 'status'), t('extracting'));
  const scans = standIn.callsOf('scan').length;
  extraction.resolve(h.contract.reply('extract_update', 'already_present', (a) => {
    Object.assign(a, { path: '/Users/sam/Applications/VOCALOID Authorizer 5.3.1.app', state: 'extracted' });
  }));
  await h.until(page, () => standIn.callsOf('scan').length === scans + 1);
  assert.deepEqual(standIn.dialogs[3], { kind: 'message', text: `${t('extract_done')}\n/Users/sam/Applications/VOCALOID Authorizer 5.3.1.app`, options: { title: 'Banklift', kind: 'info' } });

  // Declined question: nothing runs. A failure ends in the status line.
  await idle(page);
  standIn.answer('/tmp/u.zip', false);
  await page.click('#legacy-extract');
  await page.click('#modal-body button.primary');
  await h.until(page, () => standIn.dialogs.length === 6);
  assert.equal(standIn.callsOf('extract_update').length, 1);
  standIn.on({ extract_update: () => { throw 'Updater digest does not match the official 5.3.1 updater'; } });
  standIn.answer('/tmp/u.zip', true);
  await page.click('#legacy-extract');
  await page.click('#modal-body button.primary');
  await page.waitForFunction(() => document.getElementById('status').textContent.indexOf('digest') >= 0);
  assert.equal(await text(page, 'status'), `${t('scan_error')}\nUpdater digest does not match the official 5.3.1 updater`);
  await idle(page);
  assert.equal(await hidden(page, 'activity'), true);
  assert.deepEqual(errors, []);
  await context.close();
});

function componentsDialog(page) {
  return page.evaluate(() => {
    const b = document.getElementById('modal-body');
    return {
      title: document.getElementById('modal-title').textContent,
      paragraphs: Array.from(b.querySelectorAll(':scope > p')).map((p) => p.textContent),
      primary: b.querySelector('button.primary').textContent,
      folded: !b.querySelector('details').open,
      downloads: Array.from(b.querySelectorAll('details button')).map((n) => [n.textContent, n.disabled]),
      note: b.querySelector('details p.note').textContent
    };
  });
}

test('components button and dialog follow the date helper state', async () => {
  const standIn = new h.StandIn();
  const { page, context } = await ready(standIn);
  const helperStates = [
    [helperState({ state: 'component_native' }), ''],
    [helperState({ state: 'component_intel' }), ''],
    [helperState({ state: 'component_missing' }), ' !'],
    [helperState({ state: 'component_update', native_required: true, macos_version: '28.0' }), ' !']
  ];
  for (const [answer, mark] of helperStates) {
    standIn.on({ helper_state: () => answer });
    await rescan(page, standIn, h.scanReport());
    assert.equal(await text(page, 'components'), t('components_title') + mark, answer.state);
    await page.click('#components');
    const paragraphs = [t(answer.state), t('component_guide')];
    if (answer.native_required) paragraphs.push(t('component_28'));
    assert.deepEqual(await componentsDialog(page), {
      title: t('components_title'),
      paragraphs,
      primary: t('select_component_package'),
      folded: true,
      downloads: [[t('download_v7'), false], [t('download_v6'), false], [t('download_v5_component'), answer.native_required]],
      note: t('component_legacy_note')
    }, answer.state);
    await page.click('#modal-close');
  }

  // Without a kept answer the button carries no mark, while the dialog
  // assumes the helper is missing.
  standIn.on({ helper_state: () => { throw 'no state'; } });
  await rescan(page, standIn, h.scanReport());
  assert.equal(await text(page, 'components'), t('components_title'));
  await page.click('#components');
  assert.deepEqual((await componentsDialog(page)).paragraphs, [t('component_missing'), t('component_guide')]);

  standIn.on({ open_link: () => h.contract.reply('open_link', 'known') });
  await page.click('#modal-body details summary');
  for (const n of [0, 1, 2]) await page.click(`#modal-body details button >> nth=${n}`);
  await h.until(page, () => standIn.callsOf('open_link').length === 3);
  assert.deepEqual(standIn.callsOf('open_link'), [{ id: 'v7' }, { id: 'v6' }, { id: 'legacy' }]);
  await context.close();
});

test('install needing a date helper leads into the components dialog and the helper extraction', async () => {
  const batch = h.contract.reply('check_batch_command', 'one_installer', (answer) => {
    Object.assign(answer.banks[0], { name: 'Hatsune Miku', component_id: 'BCNFCY43LB2LZCD4', status: 'verified-version' });
    Object.assign(answer.items[0], { source: '/Volumes/MIKU/setup.exe' });
    Object.assign(answer.items[0].banks[0], { name: 'Hatsune Miku', status: 'verified-version' });
    answer.manifest = '/tmp/batch/manifest.json';
  });
  const extraction = h.deferred();
  let helper = helperState({ state: 'component_missing' });
  const standIn = new h.StandIn().on({
    check_batch_command: () => batch,
    prepare_install: () => h.contract.reply('prepare_install', 'need_date_helper', (a) => { a.helper = HELPER; }),
    helper_state: () => helper,
    extract_date_package: () => extraction.promise
  });
  const { page, context, errors } = await ready(standIn);
  standIn.answer(['/Volumes/MIKU/setup.exe']);
  await page.click('#add');
  await page.waitForFunction(() => state.selectedPaths.length === 1);
  await page.click('#start');
  await page.waitForFunction(() => state.lastPackage !== null && !state.busy);
  await page.click('#install');
  await page.waitForSelector('#modal', { state: 'visible' });
  assert.equal(standIn.dialogs.at(-1).text, t('need_date_helper'));
  assert.equal((await componentsDialog(page)).paragraphs[0], t('component_missing'));

  standIn.answer('/Users/sam/Downloads/VOCALOID6_Editor_Installer.dmg');
  await page.click('#modal-body button.primary');
  await h.until(page, () => standIn.callsOf('extract_date_package').length === 1);
  const open = standIn.dialogs.filter((d) => d.kind === 'open').at(-1);
  assert.deepEqual(open.options, {
    multiple: false, directory: false, title: t('select_component_package'),
    filters: [{ name: 'VOCALOID5 / 6 / 7 Editor installer or updater', extensions: ['zip', 'pkg', 'dmg'] }]
  });
  assert.deepEqual(standIn.callsOf('extract_date_package'), [{ source: '/Users/sam/Downloads/VOCALOID6_Editor_Installer.dmg' }]);
  assert.equal(await text(page, 'status'), t('extracting_date'));
  helper = helperState({ state: 'component_native' });
  const before = standIn.callsOf('helper_state').length;
  extraction.resolve(h.contract.reply('extract_date_package', 'extracted', (a) => { Object.assign(a, { path: HELPER, native: true }); }));
  await h.until(page, () => standIn.dialogs.at(-1).text === t('date_ready'));
  assert.equal(standIn.callsOf('helper_state').length, before + 1);
  assert.equal(await text(page, 'status'), t('date_ready'));
  assert.equal(await text(page, 'components'), t('components_title'));

  // A refused package ends in the status line.
  standIn.on({ extract_date_package: () => { throw 'Select an official ZIP, PKG or DMG containing date2id'; } });
  standIn.answer('/tmp/notes.txt');
  await page.click('#components');
  await page.click('#modal-body button.primary');
  await page.waitForFunction(() => document.getElementById('status').textContent.indexOf('date2id') >= 0);
  assert.equal(await text(page, 'status'), `${t('scan_error')}\nSelect an official ZIP, PKG or DMG containing date2id`);
  assert.deepEqual(errors, []);
  await context.close();
});

function banner(page) {
  return page.evaluate(() => ({
    hidden: document.getElementById('update-banner').hidden,
    title: document.getElementById('update-title').textContent,
    notes: Array.from(document.querySelectorAll('#update-notes li')).map((li) => li.textContent),
    notesHidden: document.getElementById('update-notes').hidden,
    button: document.getElementById('update-download').textContent
  }));
}

test('update banner and check: available with notes, current, unavailable, skipped', async () => {
  const notes = { en: ['Faster checks', '<script>x</script>'], ja: ['チェックの高速化'] };
  const available = h.contract.reply('check_update', 'available', (a) => { a.notes = notes; });
  const standIn = new h.StandIn().on({ check_update: () => available });
  const { page, context, errors } = await ready(standIn);
  await h.until(page, () => standIn.callsOf('check_update').length === 1);
  assert.deepEqual(standIn.callsOf('check_update'), [{ manual: false }]);
  await page.waitForFunction(() => !document.getElementById('update-banner').hidden);
  assert.deepEqual(await banner(page), {
    hidden: false, title: f('update_available', { version: '0.3.0' }),
    notes: ['Faster checks', '<script>x</script>'], notesHidden: false, button: t('update_download')
  });
  assert.deepEqual(standIn.dialogs, [], 'an automatic check shows no dialog');

  // Notes follow the language, falling back to English; none hides the list.
  await page.selectOption('#language', 'ja');
  await page.waitForFunction(() => document.documentElement.lang === 'ja');
  assert.deepEqual((await banner(page)).notes, ['チェックの高速化']);
  await page.selectOption('#language', 'es');
  await page.waitForFunction(() => document.documentElement.lang === 'es');
  assert.deepEqual((await banner(page)).notes, ['Faster checks', '<script>x</script>']);

  standIn.on({ open_link: () => { throw 'open failed'; } });
  await page.click('#update-download');
  await h.until(page, () => standIn.dialogs.length === 1);
  assert.deepEqual(standIn.callsOf('open_link'), [{ id: 'update' }]);
  assert.deepEqual(standIn.dialogs[0], { kind: 'message', text: 'open failed', options: { title: 'Banklift', kind: 'error' } });

  const manual = async (answer) => {
    standIn.on({ check_update: answer });
    const n = standIn.dialogs.length;
    await page.click('#update-check');
    await h.until(page, () => standIn.dialogs.length === n + 1);
    return standIn.dialogs[n].text;
  };
  await page.selectOption('#language', 'en');
  await page.waitForFunction(() => document.documentElement.lang === 'en');
  assert.equal(await manual(() => h.contract.reply('check_update', 'current', (a) => { a.current = '0.3.0'; })), t('update_current'));
  assert.equal((await banner(page)).hidden, true, 'current replaces the kept result');
  assert.equal(await manual(() => h.contract.reply('check_update', 'unavailable', (a) => { a.reason = 'curl: (6) Could not resolve host'; })), t('update_unavailable'));
  assert.equal(await manual(() => { throw 'task failed'; }), t('update_unavailable'));
  assert.ok(standIn.calls.some((c) => c.name === 'diag' && c.args.message === 'update check failed: task failed'));
  assert.deepEqual(standIn.callsOf('check_update').slice(1), [{ manual: true }, { manual: true }, { manual: true }]);

  // A manual check that finds a version shows the banner, no dialog; a
  // second press while one runs is ignored.
  const slow = h.deferred();
  standIn.on({ check_update: () => slow.promise });
  const n = standIn.dialogs.length;
  await page.click('#update-check');
  assert.equal(await disabled(page, 'update-check'), true);
  await page.evaluate(() => checkUpdate(true));
  slow.resolve(Object.assign({}, available, { notes: {} }));
  await page.waitForFunction(() => !document.getElementById('update-banner').hidden);
  assert.equal(standIn.callsOf('check_update').length, 5);
  assert.equal(standIn.dialogs.length, n);
  assert.equal((await banner(page)).notesHidden, true);
  assert.equal(await disabled(page, 'update-check'), false);
  assert.deepEqual(errors, []);
  await context.close();
});

test('automatic checks answered skipped or unavailable change nothing; the setting is off', async () => {
  for (const answer of [h.contract.reply('check_update', 'skipped'),
    h.contract.reply('check_update', 'unavailable', (a) => { a.reason = 'offline'; })]) {
    const standIn = new h.StandIn().on({ check_update: () => answer });
    const { page, context } = await ready(standIn);
    await h.until(page, () => standIn.callsOf('check_update').length === 1);
    await page.waitForFunction(() => !state.updateBusy);
    assert.equal(await hidden(page, 'update-banner'), true);
    assert.deepEqual(standIn.dialogs, []);
    await context.close();
  }
  const standIn = new h.StandIn({ bootstrap: { update_check_at_startup: false } });
  const { page, context } = await ready(standIn);
  assert.equal(await page.isChecked('#update-auto'), false);
  assert.equal(standIn.callsOf('check_update').length, 0);
  await context.close();
});

test('the start-up check setting is stored, and put back when storing fails', async () => {
  const standIn = new h.StandIn();
  const { page, context } = await ready(standIn);
  await page.uncheck('#update-auto');
  await h.until(page, () => standIn.callsOf('set_update_check').length === 1);
  await page.waitForFunction(() => state.updateAuto === false);
  standIn.on({ set_update_check: () => { throw 'Permission denied (os error 13)'; } });
  await page.click('#update-auto');
  await h.until(page, () => standIn.dialogs.length === 1);
  assert.deepEqual(standIn.callsOf('set_update_check'), [{ enabled: false }, { enabled: true }]);
  assert.equal(await page.isChecked('#update-auto'), false);
  assert.equal(await page.evaluate(() => state.updateAuto), false);
  assert.equal(standIn.dialogs[0].text, 'Permission denied (os error 13)');
  // A language change keeps the box as stored.
  await page.selectOption('#language', 'ko');
  await page.waitForFunction(() => document.documentElement.lang === 'ko');
  assert.equal(await page.isChecked('#update-auto'), false);
  await context.close();
});

test('links: the vendor page and mail stay silent, notices report a failure', async () => {
  const standIn = new h.StandIn().on({
    open_link: () => { throw h.contract.error('open_link', 'unknown'); },
    open_notices: () => { throw 'Third-party notices file is missing.'; }
  });
  const { page, context } = await ready(standIn);
  await page.click('#modern-download');
  await page.click('#mail-btn');
  await page.click('#notices-btn');
  await h.until(page, () => standIn.dialogs.length === 1);
  assert.deepEqual(standIn.callsOf('open_link'), [{ id: 'official' }, { id: 'mail' }]);
  assert.deepEqual(standIn.dialogs, [{ kind: 'message', text: 'Third-party notices file is missing.', options: { title: 'Banklift', kind: 'error' } }]);
  // The silent ones reach only the rejection log.
  await h.until(page, () => standIn.callsOf('diag').filter((a) => a.message === 'rejection: Unknown link').length === 2);
  await context.close();
});

test('the about line and the mail button show the program\'s handle and address', async () => {
  const shown = (page) => page.evaluate(() => ({
    author: document.getElementById('author').textContent,
    mail: document.getElementById('mail-btn').textContent,
    mailHidden: document.getElementById('mail-btn').hidden
  }));
  // As the program answers with the configured values.
  let opened = await ready(new h.StandIn());
  assert.deepEqual(await shown(opened.page), {
    author: `${t('author')}  ·  ${h.OFFICIAL.social_handle}`, mail: h.OFFICIAL.contact_address, mailHidden: false
  });
  await opened.context.close();

  // A build with other values shows those.
  const standIn = new h.StandIn({ bootstrap: { contact: 'maker@example.org' } }).on({
    strings: ({ language }) => Object.assign(h.loadStrings(language), { social: '@maker' })
  });
  opened = await ready(standIn);
  assert.deepEqual(await shown(opened.page), { author: `${t('author')}  ·  @maker`, mail: 'maker@example.org', mailHidden: false });
  await opened.page.click('#mail-btn');
  await h.until(opened.page, () => standIn.callsOf('open_link').length === 1);
  assert.deepEqual(standIn.callsOf('open_link'), [{ id: 'mail' }]);
  await opened.context.close();

  // Without them the line has no handle and there is no mail button.
  opened = await ready(new h.StandIn({ bootstrap: { contact: null } }).on({
    strings: ({ language }) => Object.assign(h.loadStrings(language), { social: '' })
  }));
  assert.deepEqual(await shown(opened.page), { author: t('author'), mail: '', mailHidden: true });
  await opened.context.close();
});
