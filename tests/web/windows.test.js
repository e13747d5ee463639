// The Windows variant of the page, with the stand-in reporting the system
// "windows": texts and visibility, status lines and cards, the privilege and
// warning cards, the check with its bank list, the elevated requests, the
// manage dialog, and the Windows Authorizer flows.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const h = require('./harness');
const { servePage, t, f, text, disabled, hidden } = require('./page-setup');

const MIKU = 'BCNFCY43LB2LZCD4';
const RIN = 'BMNFCY43LB2LZCD5';
const LEN = 'BLNFCY43LB2LZCD6';
const MODERN = 'C:\\Program Files\\VOCALOID\\VOCALOID Authorizer.exe';
const LEGACY = 'C:\\Users\\sam\\AppData\\Local\\Banklift\\Authorizer 5.0.3.1\\VOCALOID Authorizer.exe';

const server = servePage();

function checkReport() {
  return {
    banks: [
      { component_id: MIKU, name: 'Hatsune Miku', kind: 'copy', ready: true, status: 'verified-version', date: 'first_install_date', source: 'D:\\media\\miku\\Setup.exe' },
      { component_id: MIKU, name: 'Hatsune Miku', kind: 'reference', ready: true, status: 'inherit_native_v2_time', date: null, source: 'native' },
      { component_id: RIN, name: 'Kagamine Rin <i>', kind: 'reference', ready: true, status: 'preserve_existing_v5_date', date: null, source: 'native' },
      { component_id: LEN, name: 'Kagamine Len', kind: 'reference', ready: false, status: 'installation_evidence_missing', date: null, source: 'native' }
    ],
    items: [
      { source: 'D:\\media\\miku\\Setup.exe', state: 'package_passed', banks: [{ name: 'Hatsune Miku', status: 'verified-version' }] },
      { source: 'E:\\disc.iso', state: 'batch_failed', error: 'iso_needs_folder', banks: [] }
    ]
  };
}

async function ready(options) {
  const opts = options || {};
  const standIn = new h.StandIn({ bootstrap: { system: opts.system || 'windows' } });
  const report = opts.report || h.windowsScanReport();
  standIn.on(Object.assign({ scan: () => report, windows_check: () => checkReport() }, opts.handlers));
  const opened = await h.openPage(server, { standIn, width: opts.width || 960 });
  await h.passNotice(opened.page);
  await opened.page.waitForFunction(() => state.scanFinished && !state.busy &&
    document.getElementById('status').textContent !== s('scanning'));
  return opened;
}

async function checked(page) {
  await page.click('#start');
  await page.waitForFunction(() => state.winCheck !== null && !state.busy);
}

function bankList(page) {
  return page.evaluate(() => Array.from(document.querySelectorAll('#win-banks .win-bank-row')).map((row) => {
    const bank = row.querySelector('input.win-bank');
    const art = row.querySelector('input.win-artwork');
    return {
      label: row.querySelector('label span').textContent,
      ticked: bank.checked,
      enabled: !bank.disabled,
      artwork: art ? [art.checked, !art.disabled] : null,
      status: row.querySelector('p').textContent
    };
  }));
}

test('the Windows variant takes over texts, visibility, status lines and cards', async () => {
  const { page, standIn, context, errors } = await ready();
  const shown = (id) => page.evaluate((i) => !document.getElementById(i).hidden, id);
  for (const id of ['modern-choose', 'legacy-choose', 'win-guide', 'add-folder', 'windows-v2-warning', 'windows-refs-warning']) {
    assert.equal(await shown(id), true, id);
  }
  for (const id of ['components', 'activation-macos-note', 'windows-privilege-warning', 'win-banks']) {
    assert.equal(await shown(id), false, id);
  }
  assert.equal(await text(page, 'activation-guidance'), t('windows_activation_guidance'));
  assert.equal(await text(page, 'deactivation-guidance'), t('windows_deactivation_guidance'));
  assert.equal(await text(page, 'modern-desc'), t('windows_modern_support'));
  assert.equal(await text(page, 'legacy-title'), t('legacy_windows_title'));
  assert.equal(await text(page, 'legacy-desc'), t('windows_legacy_support') + t('legacy_version_note'));
  assert.equal(await page.evaluate(() => document.querySelectorAll('#legacy-desc br').length), 1);
  assert.equal(await text(page, 'modern-choose'), t('win_authorizer_select'));
  assert.equal(await page.getAttribute('#legacy-choose', 'title'), t('win_authorizer_select_hint'));
  assert.equal(await text(page, 'win-guide'), t('windows_import_guide'));
  assert.equal(await text(page, 'add'), t('win_add_files'));
  assert.equal(await text(page, 'add-folder'), t('win_add_folder'));

  assert.equal(await text(page, 'status'), ['Windows · x86_64', t('windows_preflight_ready'),
    f('win_native_found', { count: 1 }), f('win_owned_count', { count: 2 })].join('\n'));
  assert.equal(await text(page, 'modern-detected'), f('authorizer_detected_short', { name: 'VOCALOID Authorizer.exe', version: '5.4.2' }));
  assert.equal(await text(page, 'legacy-detected'), t('win_authorizer_missing'));
  assert.equal(await text(page, 'authorizer-paths'), f('win_authorizer_found', { version: '5.4.2', path: MODERN }));
  for (const id of ['modern-open', 'legacy-open', 'modern-choose', 'legacy-choose', 'legacy-extract', 'start']) {
    assert.equal(await disabled(page, id), false, id);
  }

  const v2 = await page.evaluate(() => Array.from(document.querySelectorAll('#windows-v2-warning h3, #windows-v2-warning p, #windows-v2-warning button')).map((n) => n.textContent));
  assert.deepEqual(v2, [t('windows_v2_title'), t('windows_v2_body'), t('windows_v2_guide'), t('windows_v2_lifecycle'), t('get_legacy')]);
  const refs = await page.evaluate(() => Array.from(document.querySelectorAll('#windows-refs-warning h3, #windows-refs-warning p, #windows-refs-warning button')).map((n) => n.textContent));
  assert.deepEqual(refs, [t('windows_refs_title'), t('windows_refs_body'), t('windows_refs_guide'),
    'Hatsune Miku\nC:\\Program Files (x86)\\VOCALOID2\\Voice\\MIKU\n.ddb, .ddi\n\nBMNFCY43LB2LZCD5\nD:\\Voice\\RIN\n', t('rescan')]);

  // The warning's button opens the Authorizer 5.0.3.1 dialog with its note.
  await page.click('#windows-v2-warning button');
  assert.equal(await text(page, 'modal-title'), t('get_legacy'));
  assert.deepEqual(await page.$$eval('#modal-body > p', (ps) => ps.map((p) => p.textContent)), [t('legacy_package_guide'), t('legacy_version_note')]);
  await page.click('#modal-close');

  // The refs card's button scans again; a language change keeps the variant.
  const scans = standIn.callsOf('scan').length;
  await page.click('#windows-refs-warning button');
  await h.until(page, () => standIn.callsOf('scan').length === scans + 1);
  await page.waitForFunction(() => !state.busy);
  await page.selectOption('#language', 'ja');
  await page.waitForFunction(() => document.documentElement.lang === 'ja');
  assert.equal(await shown('components'), false);
  assert.equal(await shown('win-guide'), true);
  assert.deepEqual(errors, []);
  await context.close();
});

test('doubtful Windows reports show the unknown warnings; clean ones none', async () => {
  // The program's report forms, with the values of a valid Windows report.
  const valid = (values) => {
    const base = h.windowsScanReport();
    return {
      windows_v2: Object.assign(base.windows_v2, values.windows_v2),
      windows_voice_refs: Object.assign(base.windows_voice_refs, values.windows_voice_refs)
    };
  };
  {
    const report = h.windowsScanReport(valid({
      windows_v2: { schema_version: 2, state: 'not_detected', show_warning: false },
      windows_voice_refs: { schema_version: 2, state: 'no_issues', show_warning: false, entries: [{ state: 'missing', name: 'x' }] }
    }));
    const { page, context } = await ready({ report });
    assert.equal(await page.textContent('#windows-v2-warning h3'), t('windows_v2_unknown_title'));
    assert.equal(await page.textContent('#windows-refs-warning h3'), t('windows_refs_unknown_title'));
    assert.equal(await page.evaluate(() => document.querySelector('#windows-refs-warning p.paths').hidden), true);
    await context.close();
  }
  {
    const report = h.windowsScanReport(valid({
      windows_v2: { state: 'not_detected', show_warning: false },
      windows_voice_refs: { state: 'no_issues', show_warning: false, entries: [] }
    }));
    const { page, context } = await ready({ report });
    assert.equal(await hidden(page, 'windows-v2-warning'), true);
    assert.equal(await hidden(page, 'windows-refs-warning'), true);
    await context.close();
  }
});

test('privilege states: the card, the paused check and a failed check that reports one', async () => {
  const cases = [
    [{ elevated: true }, 'win_privilege_elevated', { state: 'elevated' }],
    [{ privilege: { state: 'uac_disabled', source: 'EnableLUA=0' }, elevated: false }, 'win_privilege_uac_disabled', { state: 'uac_disabled', source: 'EnableLUA=0' }],
    [{ elevated: 'maybe' }, 'win_privilege_unknown', { state: 'unknown', elevated: 'maybe' }]
  ];
  for (const [windows, code, object] of cases) {
    const base = h.windowsScanReport();
    const report = Object.assign({}, base, { windows: Object.assign({}, base.windows, { elevated: undefined }, windows) });
    const { page, standIn, context } = await ready({ report });
    assert.equal(await hidden(page, 'windows-privilege-warning'), false, code);
    const card = await page.evaluate(() => {
      const c = document.getElementById('windows-privilege-warning');
      return {
        texts: Array.from(c.querySelectorAll('h3, p, summary, button')).map((n) => n.textContent),
        json: JSON.parse(c.querySelector('pre').textContent)
      };
    });
    assert.deepEqual(card.texts, [t(`${code}_title`), t(code), t('win_privilege_readonly'), t('win_privilege_details'), t('win_privilege_recheck')]);
    assert.deepEqual(card.json, object);
    assert.equal((await text(page, 'status')).split('\n')[1], t(`${code}_title`));
    assert.equal(await disabled(page, 'start'), true);
    await page.evaluate(() => startCheck());
    assert.equal(await text(page, 'status'), t(code));
    assert.equal(standIn.callsOf('windows_check').length, 0);
    const scans = standIn.callsOf('scan').length;
    await page.click('#windows-privilege-warning button');
    await h.until(page, () => standIn.callsOf('scan').length === scans + 1);
    await context.close();
  }

  // A check refused for a privilege reason pauses checks until a rescan.
  const { page, standIn, context } = await ready({ handlers: { windows_check: () => { throw 'win_privilege_elevated'; } } });
  await page.click('#start');
  await page.waitForFunction(() => !document.getElementById('windows-privilege-warning').hidden);
  assert.equal(await text(page, 'status'), `${t('scan_error')}\n${t('win_privilege_elevated')}`);
  assert.equal(await page.textContent('#windows-privilege-warning h3'), t('win_privilege_elevated_title'));
  assert.equal(await disabled(page, 'start'), true);
  standIn.on({ windows_check: () => checkReport() });
  await page.click('#windows-privilege-warning button');
  await page.waitForFunction(() => document.getElementById('windows-privilege-warning').hidden && !state.busy);
  assert.equal(await disabled(page, 'start'), false);
  await context.close();
});

test('check: native banks when the queue is empty, default choices, one row per component', async () => {
  const { page, standIn, context, errors } = await ready();
  await checked(page);
  assert.deepEqual(standIn.callsOf('windows_check'), [{ paths: [], includeNative: true }]);
  const results = (await text(page, 'results')).split('\n');
  assert.equal(results[0], f('batch_ready', { count: 2 }), 'Miku counts once');
  assert.ok(results.includes(`Setup.exe · ${t('package_passed')}`));
  assert.ok(results.includes(`  ${t('win_iso_hint')}`), 'item errors through the Windows texts');
  assert.equal(await text(page, 'status'), results[0]);

  const copy = `Hatsune Miku — ${t('win_kind_copy')}`;
  const ref = `Hatsune Miku — ${t('win_kind_reference')}`;
  assert.deepEqual(await bankList(page), [
    { label: copy, ticked: true, enabled: true, artwork: null, status: `${t('verified-version')} · ${t('win_import_first_date')}` },
    { label: ref, ticked: false, enabled: true, artwork: [true, false], status: t('win_reuse_v2_date') },
    { label: `Kagamine Rin <i> — ${t('win_kind_reference')}`, ticked: true, enabled: true, artwork: [true, true], status: t('win_reuse_v5_date') },
    { label: `Kagamine Len — ${t('win_kind_reference')}`, ticked: false, enabled: false, artwork: null, status: t('win_reuse_cache_missing') }
  ]);
  assert.equal(await page.evaluate(() => document.querySelectorAll('#win-banks i').length), 0);
  assert.equal(await disabled(page, 'install'), false);

  // Ticking the reference unticks the copy; the list keeps its place.
  await page.evaluate(() => { const l = document.getElementById('win-banks'); l.style.maxHeight = '80px'; l.style.overflow = 'auto'; l.scrollTop = 40; });
  await page.click('#win-banks .win-bank-row >> nth=1 >> input.win-bank');
  let rows = await bankList(page);
  assert.deepEqual(rows.map((r) => r.ticked), [false, true, true, false]);
  assert.deepEqual(rows[1].artwork, [true, true]);
  assert.equal(await page.evaluate(() => document.getElementById('win-banks').scrollTop), 40);
  // Unticking a reference disables its artwork box; ticking it again brings it back unticked.
  await page.click('#win-banks .win-bank-row >> nth=2 >> input.win-bank');
  await page.click('#win-banks .win-bank-row >> nth=2 >> input.win-bank');
  rows = await bankList(page);
  assert.deepEqual(rows[2].artwork, [false, true]);
  // Nothing ticked: Install waits.
  await page.click('#win-banks .win-bank-row >> nth=1 >> input.win-bank');
  await page.click('#win-banks .win-bank-row >> nth=2 >> input.win-bank');
  assert.equal(await disabled(page, 'install'), true);
  assert.deepEqual(errors, []);
  await context.close();
});

test('check: queued files and folders, nothing to check, and a backend error', async () => {
  const base = h.windowsScanReport();
  const report = Object.assign({}, base, { windows: Object.assign({}, base.windows, { native: [] }) });
  const { page, standIn, context } = await ready({ report, handlers: { windows_check: () => { throw 'Windows backend unavailable'; } } });
  await page.click('#start');
  assert.equal(await text(page, 'status'), t('win_nothing_to_check'));
  assert.equal(await text(page, 'results'), t('queue_empty'));
  assert.equal(standIn.callsOf('windows_check').length, 0);

  standIn.answer(['D:\\media\\miku\\Setup.exe', 'D:\\media\\rin.zip']);
  await page.click('#add');
  standIn.answer('E:\\');
  await page.click('#add-folder');
  await page.waitForFunction(() => state.selectedPaths.length === 3);
  assert.deepEqual(standIn.dialogs.map((d) => d.options), [
    { multiple: true, directory: false, title: t('select_installer'), filters: [{ name: 'Setup.exe / ZIP', extensions: ['exe', 'zip'] }] },
    { multiple: true, directory: true, title: t('select_installer') }
  ]);
  await page.click('#start');
  await page.waitForFunction(() => document.getElementById('status').textContent.indexOf('unavailable') >= 0);
  assert.deepEqual(standIn.callsOf('windows_check'), [{ paths: ['D:\\media\\miku\\Setup.exe', 'D:\\media\\rin.zip', 'E:\\'], includeNative: false }]);
  assert.equal(await text(page, 'status'), `${t('scan_error')}\nWindows backend unavailable`);
  assert.equal(await disabled(page, 'start'), false);
  await context.close();
});

test('install: one elevated request, then a new scan and the outcome', async () => {
  const outcomes = [
    {
      answer: { results: [{ component_id: MIKU, state: 'registered' }, { component_id: RIN, state: 'already_registered' }] },
      status: t('installed'),
      dialog: t('installed'),
      results: [`Hatsune Miku · ${t('win_done_registered')}`, `Kagamine Rin <i> · ${t('batch_installed')}`].join('\n')
    },
    {
      answer: { results: [{ component_id: MIKU, state: 'registered' }, { component_id: RIN, state: 'voice_files_in_use', detail: 'VOCALOID5.exe holds RIN.ddb' }] },
      status: t('win_partial'),
      dialog: `${t('win_partial')}\n\nHatsune Miku · ${t('win_done_registered')}\nKagamine Rin <i> · ${t('win_files_in_use')}\n    VOCALOID5.exe holds RIN.ddb`,
      results: `Hatsune Miku · ${t('win_done_registered')}\nKagamine Rin <i> · ${t('win_files_in_use')}\n    VOCALOID5.exe holds RIN.ddb`
    }
  ];
  for (const outcome of outcomes) {
    const { page, standIn, context } = await ready({ handlers: { windows_install: () => outcome.answer } });
    await checked(page);
    await page.click('#win-banks .win-bank-row >> nth=2 >> input.win-artwork');
    standIn.answer(true);
    const scans = standIn.callsOf('scan').length;
    await page.click('#install');
    await h.until(page, () => standIn.dialogs.some((d) => d.kind === 'message'));
    const question = standIn.dialogs.find((d) => d.kind === 'ask');
    assert.deepEqual(question, {
      kind: 'ask',
      text: `Hatsune Miku · ${t('win_kind_copy')}\nKagamine Rin <i> · ${t('win_kind_reference')} · ${t('win_artwork_skip')}\n\n${t('win_install_confirm')}`,
      options: { title: t('install') }
    });
    assert.deepEqual(standIn.callsOf('windows_install'), [{ selection: [[MIKU, 'copy', true], [RIN, 'reference', false]], licenseConfirmed: true }]);
    assert.equal(standIn.callsOf('scan').length, scans + 1);
    assert.equal(standIn.dialogs.find((d) => d.kind === 'message').text, outcome.dialog);
    assert.equal(await text(page, 'status'), outcome.status);
    assert.equal(await text(page, 'results'), outcome.results);
    assert.equal(await page.evaluate(() => state.winCheck), null);
    assert.equal(await hidden(page, 'win-banks'), true);
    assert.equal(await disabled(page, 'install'), true);
    await context.close();
  }
});

test('install: a cancelled permission, a failure, a declined question', async () => {
  {
    const { page, standIn, context } = await ready({ handlers: { windows_install: () => ({ state: 'uac_cancelled' }) } });
    await checked(page);
    standIn.answer(true);
    await page.click('#install');
    await page.waitForFunction(() => document.getElementById('status').textContent === s('win_reuse_uac_cancelled'));
    await page.waitForFunction(() => !state.busy);
    assert.notEqual(await page.evaluate(() => state.winCheck), null, 'the check is kept');
    assert.equal(await disabled(page, 'install'), false);
    assert.equal(standIn.callsOf('scan').length, 1);
    await context.close();
  }
  {
    const { page, standIn, context } = await ready({ handlers: { windows_install: () => { throw 'cleanup_pending'; } } });
    await checked(page);
    standIn.answer(true);
    await page.click('#install');
    await page.waitForFunction(() => !state.busy && document.getElementById('status').textContent.indexOf(s('scan_error')) === 0);
    assert.equal(await text(page, 'status'), `${t('scan_error')}\n${t('win_reuse_cleanup_pending')}`);
    await context.close();
  }
  {
    const { page, standIn, context } = await ready();
    await checked(page);
    standIn.answer(false);
    await page.click('#install');
    await h.until(page, () => standIn.dialogs.length === 1);
    await page.evaluate(() => new Promise((r) => setTimeout(r, 50)));
    assert.equal(standIn.callsOf('windows_install').length, 0);
    await context.close();
  }
});

test('manage: owned rows, removal, restore and remove all ask first', async () => {
  const removed = { results: [{ component_id: RIN, state: 'removed' }] };
  const { page, standIn, context, errors } = await ready({
    handlers: { windows_remove: () => removed, windows_restore: () => ({ results: [{ component_id: MIKU, state: 'restored' }] }) }
  });
  await page.click('#manage');
  const rows = await page.$$eval('#modal-body li', (lis) => lis.map((li) => ({
    label: li.querySelector('span').textContent,
    title: li.querySelector('span').title,
    buttons: Array.from(li.querySelectorAll('button')).map((b) => b.textContent)
  })));
  assert.deepEqual(rows, [
    { label: `Kagamine Rin · ${t('win_kind_copy')} · ${t('win_done_registered')}`, title: 'C:\\ProgramData\\Banklift\\Voices\\RIN', buttons: [t('uninstall')] },
    { label: `Hatsune Miku · ${t('win_kind_reference')} · ${t('registration_missing')} · ${t('win_files_missing')}`,
      title: 'C:\\Program Files (x86)\\VOCALOID2\\Voice\\MIKU', buttons: [t('win_remove_reference'), t('restore_registration')] }
  ]);
  assert.equal(await page.textContent('#modal-body > p'), f('win_copy_location', { path: 'C:\\ProgramData\\Banklift\\Voices' }));
  assert.equal(await page.textContent('#modal-body > .button-row button'), t('uninstall_all'));

  standIn.answer(true);
  await page.click('#modal-body li >> nth=0 >> button');
  await h.until(page, () => standIn.dialogs.some((d) => d.kind === 'message'));
  assert.deepEqual(standIn.dialogs[0], { kind: 'ask', text: `Kagamine Rin\n\n${t('uninstall_confirm')}`, options: { title: t('manage') } });
  assert.deepEqual(standIn.callsOf('windows_remove'), [{ componentIds: [RIN], deactivationConfirmed: true }]);
  assert.equal(standIn.dialogs[1].text, t('uninstalled'));

  await page.waitForFunction(() => !state.busy);
  standIn.answer(true);
  await page.click('#manage');
  await page.click('#modal-body li >> nth=1 >> button >> nth=1');
  await h.until(page, () => standIn.dialogs.length === 4);
  assert.deepEqual(standIn.dialogs[2], { kind: 'ask', text: `Hatsune Miku\n\n${t('restore_confirm')}`, options: { title: t('restore_registration') } });
  assert.deepEqual(standIn.callsOf('windows_restore'), [{ componentIds: [MIKU] }]);
  assert.equal(standIn.dialogs[3].text, t('restored'));

  await page.waitForFunction(() => !state.busy);
  standIn.answer(false, true);
  await page.click('#manage');
  await page.click('#modal-body li >> nth=1 >> button >> nth=0');
  await h.until(page, () => standIn.dialogs.length === 5);
  assert.deepEqual(standIn.dialogs[4], { kind: 'ask', text: `Hatsune Miku\n\n${t('win_remove_reference_confirm')}`, options: { title: t('manage') } });
  await page.click('#modal-body > .button-row button');
  await h.until(page, () => standIn.dialogs.length === 7);
  assert.deepEqual(standIn.dialogs[5], { kind: 'ask', text: `Kagamine Rin\nHatsune Miku\n\n${t('win_remove_all_confirm')}`, options: { title: t('manage') } });
  assert.deepEqual(standIn.callsOf('windows_remove')[1], { componentIds: [RIN, MIKU], deactivationConfirmed: true });
  assert.deepEqual(errors, []);
  await context.close();

  const base = h.windowsScanReport();
  const none = await ready({ report: Object.assign({}, base, { windows: Object.assign({}, base.windows, { owned: [] }) }) });
  await none.page.click('#manage');
  assert.equal(await none.page.textContent('#modal-body > p'), t('no_owned'));
  assert.equal(await none.page.$$eval('#modal-body button', (b) => b.length), 0);
  await none.context.close();
});

test('Authorizer flows: open, choose first when missing, exit code, errors, deactivate dialog', async () => {
  const chosen = { modern: { state: 'ready', version: '5.4.2', path: MODERN }, legacy: { state: 'ready', version: '5.0.3.1', path: LEGACY } };
  const { page, standIn, context, errors } = await ready({
    handlers: {
      windows_authorizer_open: ({ kind }) => (kind === 'modern' ? { state: 'opened' } : { state: 'startup_exited', exit_code: 3 }),
      windows_authorizer_choose: () => chosen
    }
  });
  await page.click('#modern-open');
  await h.until(page, () => standIn.callsOf('windows_authorizer_open').length === 1);
  assert.deepEqual(standIn.dialogs, []);

  // The legacy one is missing: choose it first, then open it.
  standIn.answer(LEGACY);
  await page.click('#legacy-open');
  await h.until(page, () => standIn.dialogs.length === 2);
  assert.deepEqual(standIn.dialogs[0].options, {
    multiple: false, directory: false, title: t('win_authorizer_pick_title'),
    filters: [{ name: 'VOCALOID Authorizer.exe', extensions: ['exe'] }]
  });
  assert.deepEqual(standIn.callsOf('windows_authorizer_choose'), [{ kind: 'legacy', path: LEGACY }]);
  assert.deepEqual(standIn.callsOf('windows_authorizer_open'), [{ kind: 'modern' }, { kind: 'legacy' }]);
  assert.equal(standIn.dialogs[1].text, f('win_authorizer_exited', { code: 3 }));
  assert.equal(await text(page, 'legacy-detected'), f('authorizer_detected_short', { name: 'VOCALOID Authorizer.exe', version: '5.0.3.1' }));

  standIn.on({
    windows_authorizer_choose: () => { throw 'authorizer_not_official'; },
    windows_authorizer_open: () => { throw 'authorizer_missing'; }
  });
  standIn.answer('C:\\Temp\\fake.exe');
  await page.click('#modern-choose');
  await h.until(page, () => standIn.dialogs.length === 4);
  assert.deepEqual(standIn.dialogs[3], { kind: 'message', text: t('win_authorizer_not_official'), options: { title: 'Banklift', kind: 'error' } });
  await page.click('#modern-open');
  await h.until(page, () => standIn.dialogs.length === 5);
  assert.equal(standIn.dialogs[4].text, t('win_authorizer_none'));

  await page.click('#deactivate');
  assert.equal(await text(page, 'modal-title'), t('deactivate'));
  const cards = await page.$$eval('#modal-body .card', (cs) => cs.map((c) => [c.querySelector('h3').textContent,
    c.querySelector('p').textContent, Array.from(c.querySelectorAll('button')).map((b) => [b.textContent, b.title])]));
  assert.deepEqual(cards, [
    [t('modern_title'), f('authorizer_detected_short', { name: 'VOCALOID Authorizer.exe', version: '5.4.2' }),
      [[t('open_authorizer'), ''], [t('win_authorizer_select'), t('win_authorizer_select_hint')]]],
    ['VOCALOID Authorizer 5.0.3.1', f('authorizer_detected_short', { name: 'VOCALOID Authorizer.exe', version: '5.0.3.1' }),
      [[t('open_authorizer'), ''], [t('win_authorizer_select'), t('win_authorizer_select_hint')]]]
  ]);
  assert.equal(await page.textContent('#modal-body > p'), t('win_deactivate_guide'));
  standIn.on({ windows_authorizer_open: () => ({ state: 'opened' }) });
  await page.click('#modal-body .card >> nth=1 >> button >> nth=0');
  await h.until(page, () => standIn.callsOf('windows_authorizer_open').length === 4);
  assert.deepEqual(standIn.callsOf('windows_authorizer_open').at(-1), { kind: 'legacy' });
  assert.deepEqual(errors, []);
  await context.close();
});

test('extracting Authorizer 5.0.3.1 from the Windows updater', async () => {
  const authorizers = { modern: { state: 'missing', version: null, path: null }, legacy: { state: 'ready', version: '5.0.3.1', path: LEGACY } };
  const { page, standIn, context } = await ready({
    handlers: { extract_update: () => ({ path: LEGACY, authorizers }) }
  });
  await page.click('#legacy-extract');
  await page.click('#modal-body details summary');
  await page.click('#modal-body details button');
  assert.equal(await page.textContent('#modal-body details button'), t('windows_download_531'));
  await h.until(page, () => standIn.callsOf('open_link').length === 1);
  assert.deepEqual(standIn.callsOf('open_link'), [{ id: 'windows_legacy' }]);

  standIn.answer('D:\\Downloads\\VOCALOID5_Updater_531_Win.zip', true);
  await page.click('#modal-body button.primary');
  await h.until(page, () => standIn.dialogs.length === 3);
  assert.deepEqual(standIn.dialogs[0].options.filters, [{ name: 'VOCALOID5 5.3.1 Windows updater', extensions: ['zip', 'exe', 'msi'] }]);
  assert.equal(standIn.dialogs[0].options.title, t('select_update'));
  assert.deepEqual(standIn.dialogs[1], { kind: 'ask', text: t('win_extract_confirm'), options: { title: 'Banklift' } });
  assert.equal(standIn.dialogs[2].text, `${t('extract_done')}\n${LEGACY}`);
  assert.equal(await text(page, 'legacy-detected'), f('authorizer_detected_short', { name: 'VOCALOID Authorizer.exe', version: '5.0.3.1' }));
  assert.equal(await text(page, 'modern-detected'), t('win_authorizer_modern_missing'));

  standIn.on({ extract_update: () => { throw 'authorizer_package_needs_space'; } });
  standIn.answer('D:\\u.zip', true);
  await page.click('#legacy-extract');
  await page.click('#modal-body button.primary');
  await h.until(page, () => standIn.dialogs.length === 6);
  assert.deepEqual(standIn.dialogs[5], { kind: 'message', text: t('win_extract_needs_space'), options: { title: 'Banklift', kind: 'error' } });
  assert.equal(await disabled(page, 'legacy-extract'), false);
  await context.close();
});

test('winText: mapped codes, codes with a text of their own, others as they are', async () => {
  const { page, context } = await ready();
  const got = await page.evaluate(() => [winText('uac_cancelled'), winText('unreadable'), winText('scan_error'),
    winText('something_new'), winText(''), winText(null), Object.keys(WIN_TEXT).length]);
  assert.deepEqual(got, [t('win_reuse_uac_cancelled'), t('win_state_registration_changed'), t('scan_error'),
    'something_new', t('win_failed'), t('win_failed'), 38]);
  await context.close();
});

test('on macOS no Windows command is ever sent', async () => {
  const standIn = new h.StandIn();
  const { page, context } = await h.openPage(server, { standIn });
  await h.passNotice(page);
  await page.waitForFunction(() => state.scanFinished && !state.busy);
  standIn.answer([]);
  for (const id of ['start', 'install', 'manage', 'modern-open', 'legacy-open', 'deactivate']) {
    await page.click(`#${id}`, { force: true });
  }
  await page.evaluate(() => { chooseWindowsFiles(true); });
  await page.evaluate(() => new Promise((r) => setTimeout(r, 50)));
  assert.deepEqual(standIn.calls.filter((c) => c.name.startsWith('windows_')), []);
  await context.close();
});
