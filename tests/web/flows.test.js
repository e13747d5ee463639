// The import, install and manage flows of the page against the stand-in
// shell: queue, batch check with progress, install, uninstall, restore,
// recover, command failures and closing the window.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const h = require('./harness');
const { servePage, t, text, disabled, hidden } = require('./page-setup');

const HELPER = '/Users/sam/Library/Application Support/Banklift/date2id';
const MANIFEST = '/Users/sam/Library/Caches/Banklift/batch-a1B2c3/manifest.json';

const server = servePage();
const PREPARED = h.contract.reply('prepare_install', 'ready', (answer) => { answer.helper = HELPER; });

async function ready(standIn) {
  const opened = await h.openPage(server, { standIn: standIn || new h.StandIn() });
  await h.passNotice(opened.page);
  await h.scanned(opened.page);
  return opened;
}

const queue = (page) => page.evaluate(() => state.selectedPaths.slice());

// A bank of the batch answer, and an item's entry for it.
function bank(name, status, componentId) {
  return h.contract.member('check_batch_command', 'one_installer', ['banks', 0], { name, component_id: componentId, status });
}

function listed(name, status) {
  return h.contract.member('check_batch_command', 'one_installer', ['items', 0, 'banks', 0], { name, status });
}

function passedItem(source, banks, reused) {
  return h.contract.member('check_batch_command', 'one_installer', ['items', 0], { source, banks, reused });
}

function failedItem(source, error) {
  return h.contract.member('check_batch_command', 'one_failed', ['items', 0], { source, error });
}

// A batch answer: three installers, the second failed.
function batchAnswer(secondStatus) {
  const miku = bank('Hatsune Miku', 'verified-version', 'BCNFCY43LB2LZCD4');
  const other = bank('Kagamine Rin', secondStatus || 'unverified-version', 'BMNFCY43LB2LZCD5');
  return h.contract.reply('check_batch_command', 'one_installer', (answer) => {
    answer.banks = [miku, other];
    answer.items = [
      passedItem('/Volumes/MIKU/setup.exe', [listed(miku.name, miku.status)], false),
      failedItem('/Users/sam/Downloads/broken.iso', 'Installer changed during inspection; select it again'),
      passedItem('D:\\media\\rin\\setup.exe', [listed(other.name, other.status), listed('Hatsune Miku', 'batch_duplicate')], true)
    ];
    answer.manifest = MANIFEST;
  });
}

const EMPTY_BATCH = h.contract.reply('check_batch_command', 'empty');

const PATHS = ['/Volumes/MIKU/setup.exe', '/Users/sam/Downloads/broken.iso', 'D:\\media\\rin\\setup.exe'];

async function addToQueue(page, standIn, paths) {
  const before = standIn.dialogs.length;
  standIn.answer(paths);
  await page.click('#add');
  await h.until(page, () => standIn.dialogs.length > before);
  await page.waitForFunction((n) => state.selectedPaths.length >= n, 1);
}

async function checkedBatch(answer) {
  const standIn = new h.StandIn().on({ check_batch_command: () => answer });
  const opened = await ready(standIn);
  await addToQueue(opened.page, standIn, PATHS);
  await opened.page.click('#start');
  await opened.page.waitForFunction(() => state.lastPackage !== null && !state.busy);
  return opened;
}

test('text lookup falls back to the key and fmt leaves unknown placeholders', async () => {
  const { page, context } = await ready();
  const got = await page.evaluate(() => ({
    known: s('install'),
    missing: s('no_such_key'),
    inherited: s('constructor'),
    proto: s('__proto__'),
    filled: fmt('Checking {index}/{total} · {name}', { index: 2, total: 3, name: 'a.exe' }),
    unfilled: fmt('{count} of {total} {not-a-word} {}', { count: 1 }),
    notOwn: fmt('{toString}', {}),
    nothing: fmt('{count}', null)
  }));
  assert.deepEqual(got, {
    known: t('install'),
    missing: 'no_such_key',
    inherited: 'constructor',
    proto: '__proto__',
    filled: 'Checking 2/3 · a.exe',
    unfilled: '1 of {total} {not-a-word} {}',
    notOwn: '{toString}',
    nothing: '{count}'
  });
  await context.close();
});

test('the queue keeps each installer once and can be edited and cleared', async () => {
  const standIn = new h.StandIn();
  const { page, context, errors } = await ready(standIn);

  await addToQueue(page, standIn, ['/Volumes/A/setup.exe', '/Volumes/B/disc.iso']);
  const open = standIn.dialogs[0];
  assert.equal(open.kind, 'open');
  assert.equal(open.options.multiple, true);
  assert.equal(open.options.title, t('select_installer'));
  assert.deepEqual(open.options.filters, [
    { name: 'Installer', extensions: ['exe', 'iso'] },
    { name: 'All files', extensions: ['*'] }
  ]);
  await addToQueue(page, standIn, ['/Volumes/A/setup.exe', 'C:\\Install\\VOCALOID\\setup.exe']);
  await page.waitForFunction(() => state.selectedPaths.length === 3);
  assert.deepEqual(await queue(page), ['/Volumes/A/setup.exe', '/Volumes/B/disc.iso', 'C:\\Install\\VOCALOID\\setup.exe']);
  assert.equal(await text(page, 'results'), 'setup.exe\ndisc.iso\nsetup.exe');
  assert.equal(await text(page, 'status'), t('queue_pending'));
  assert.equal(await disabled(page, 'install'), true);

  // Nothing chosen, or a failing dialog, leaves the queue alone.
  standIn.answer(null);
  await page.click('#add');
  await h.until(page, () => standIn.dialogs.length === 3);
  standIn.answer(new Error('dialog unavailable'));
  await page.click('#add');
  await h.until(page, () => standIn.dialogs.length === 5);
  assert.deepEqual(standIn.dialogs[4], { kind: 'message', text: 'dialog unavailable', options: { title: 'Banklift', kind: 'error' } });
  assert.equal((await queue(page)).length, 3);

  await page.click('#queue');
  assert.equal(await hidden(page, 'modal'), false);
  assert.equal(await text(page, 'modal-title'), t('edit_queue'));
  const entries = await page.$$eval('#modal-body li', (rows) => rows.map((r) => [r.textContent, r.title]));
  assert.deepEqual(entries.map((e) => e[0]), await queue(page));
  assert.deepEqual(entries.map((e) => e[1]), await queue(page));

  // Remove with nothing marked: nothing happens.
  await page.click(`#modal-body button:text-is("${t('remove_selected')}")`);
  assert.equal(await hidden(page, 'modal'), false);
  assert.equal((await queue(page)).length, 3);

  // Marking twice unmarks; remove the marked middle entry.
  await page.click('#modal-body li >> nth=0');
  await page.click('#modal-body li >> nth=0');
  await page.click('#modal-body li >> nth=1');
  await page.click(`#modal-body button:text-is("${t('remove_selected')}")`);
  assert.equal(await hidden(page, 'modal'), true);
  assert.deepEqual(await queue(page), ['/Volumes/A/setup.exe', 'C:\\Install\\VOCALOID\\setup.exe']);
  assert.equal(await text(page, 'results'), 'setup.exe\nsetup.exe');

  await page.click('#queue');
  await page.click(`#modal-body button:text-is("${t('clear_queue')}")`);
  assert.deepEqual(await queue(page), []);
  assert.equal(await text(page, 'results'), t('queue_empty'));
  assert.equal(await text(page, 'status'), t('queue_empty'));

  // Start with an empty queue does nothing.
  await page.click('#start');
  assert.equal(standIn.callsOf('check_batch_command').length, 0);
  assert.deepEqual(errors, []);
  await context.close();
});

// The native chooser shows the page's own title, in the page's language.
test('file choosers are titled in the page\'s language', async () => {
  const standIn = new h.StandIn({ bootstrap: { language: 'ja' } });
  const { page, context, errors } = await ready(standIn);
  const ja = h.loadStrings('ja');
  const choosers = [
    ['installer', async () => page.click('#add'), ja.select_installer],
    ['5.3.1 updater', async () => {
      await page.click('#legacy-extract');
      await page.click('#modal-body button.primary');
    }, ja.select_update]
  ];
  for (const [name, open, title] of choosers) {
    const before = standIn.dialogs.length;
    standIn.answer(null);
    await open();
    await h.until(page, () => standIn.dialogs.length > before);
    assert.equal(standIn.dialogs[before].kind, 'open', name);
    assert.equal(standIn.dialogs[before].options.title, title, name);
  }
  assert.deepEqual(errors, []);
  await context.close();
});

test('a batch check shows progress while busy, then every item with its failure', async () => {
  const pending = h.deferred();
  const standIn = new h.StandIn().on({ check_batch_command: () => pending.promise });
  const { page, context, errors } = await ready(standIn);
  await addToQueue(page, standIn, PATHS);

  await page.click('#start');
  await h.until(page, () => standIn.callsOf('check_batch_command').length === 1);
  assert.deepEqual(standIn.callsOf('check_batch_command'), [{ paths: PATHS }]);
  assert.equal(await hidden(page, 'activity'), false);
  assert.equal(await disabled(page, 'start'), true);
  assert.equal(await disabled(page, 'install'), true);
  assert.equal(await text(page, 'status'), t('reading_package'));
  assert.equal(await text(page, 'results'), 'setup.exe\nbroken.iso\nsetup.exe');

  await h.emit(page, 'batch_step', { index: 2, total: 3, name: 'broken.iso', phase: 'checking_cab' });
  assert.equal(await text(page, 'status'), `${t('batch_working').replace('{index}', 2).replace('{total}', 3).replace('{name}', 'broken.iso')}\n${t('checking_cab')}`);
  await h.emit(page, 'progress', { phase: 'identifying_voice' });
  assert.equal(await text(page, 'status'), t('identifying_voice'));

  // While busy every flow refuses to start.
  await page.evaluate(() => { startCheck(); manageInstalled(); chooseInstaller(); installPackage(); editQueue(); });
  assert.equal(standIn.callsOf('check_batch_command').length, 1);
  assert.equal(standIn.callsOf('owned_entries').length, 0);
  assert.equal(await hidden(page, 'modal'), true);

  pending.resolve(batchAnswer());
  await page.waitForFunction(() => !state.busy);
  const ready2 = t('batch_ready').replace('{count}', 2);
  assert.equal(await text(page, 'status'), ready2);
  assert.equal(await text(page, 'results'), [
    ready2,
    `setup.exe · ${t('package_passed')}`,
    `  Hatsune Miku · ${t('verified-version')}`,
    `broken.iso · ${t('batch_failed')}`,
    '  Installer changed during inspection; select it again',
    `setup.exe · ${t('package_passed')}`,
    `  Kagamine Rin · ${t('unverified-version')}`,
    `  Hatsune Miku · ${t('batch_duplicate')}`
  ].join('\n'));
  assert.equal(await hidden(page, 'activity'), true);
  assert.equal(await disabled(page, 'start'), false);
  assert.equal(await disabled(page, 'install'), false);

  // Events after the check change nothing.
  await h.emit(page, 'batch_step', { index: 3, total: 3, name: 'x', phase: 'checking_cab' });
  assert.equal(await text(page, 'status'), ready2);

  // A language change shows the kept answer again; changing the queue drops it.
  await page.selectOption('#language', 'es');
  await page.waitForFunction(() => document.documentElement.lang === 'es');
  assert.match(await text(page, 'results'), /broken\.iso/);
  assert.equal(await disabled(page, 'install'), false);
  await addToQueue(page, standIn, ['/Volumes/OTHER/setup.exe']);
  assert.equal(await page.evaluate(() => state.lastPackage), null);
  assert.equal(await disabled(page, 'install'), true);
  assert.deepEqual(errors, []);
  await context.close();
});

// The status area keeps its height: the button rows below it do not move
// while the status goes from one line to four, or the activity bar shows.
test('the rows below the status stay where they are while the status changes', async () => {
  const pending = h.deferred();
  const standIn = new h.StandIn().on({ check_batch_command: () => pending.promise });
  const { page, context } = await ready(standIn);
  const rows = () => page.evaluate(() => ['add', 'install'].map((id) => document.getElementById(id).getBoundingClientRect().top));
  const seen = { 'after the scan (two lines)': await rows() };
  await addToQueue(page, standIn, PATHS);
  seen['queue pending (one line)'] = await rows();
  await page.click('#start');
  await h.until(page, () => standIn.callsOf('check_batch_command').length === 1);
  seen['checking, with the activity bar'] = await rows();
  await h.emit(page, 'batch_step', { index: 2, total: 3, name: 'broken.iso', phase: 'checking_cab' });
  seen['a batch step (two lines and the bar)'] = await rows();
  pending.resolve(batchAnswer());
  await page.waitForFunction(() => !state.busy);
  seen['the batch answer (one line)'] = await rows();
  standIn.on({ scan: () => h.scanReport({ env: { macos_version: '13.6', hardware: 'apple-silicon', state: 'intel-runtime-unavailable' } }) });
  await page.click('#rescan');
  await page.waitForFunction(() => !state.busy && document.getElementById('status').textContent.split('\n').length === 4);
  seen['an old Mac without Authorizers (four lines)'] = await rows();
  const first = seen['after the scan (two lines)'];
  for (const [when, where] of Object.entries(seen)) assert.deepEqual(where, first, when);
  await context.close();
});

test('install stays disabled when any bank is unlisted, or when there is none', async () => {
  {
    const { page, context } = await checkedBatch(batchAnswer('unknown-identity'));
    assert.equal(await disabled(page, 'install'), true);
    await context.close();
  }
  {
    const { page, context } = await checkedBatch(EMPTY_BATCH);
    assert.equal(await disabled(page, 'install'), true);
    assert.equal(await text(page, 'status'), t('batch_ready').replace('{count}', 0));
    await context.close();
  }
});

test('a failed batch check puts the error under the check-error line', async () => {
  const standIn = new h.StandIn().on({ check_batch_command: () => { throw 'poisoned lock: another task failed inside'; } });
  const { page, context } = await ready(standIn);
  await addToQueue(page, standIn, PATHS);
  await page.click('#start');
  await page.waitForFunction(() => !state.busy && document.getElementById('status').textContent.indexOf('poisoned') >= 0);
  assert.equal(await text(page, 'status'), `${t('scan_error')}\npoisoned lock: another task failed inside`);
  assert.equal(await disabled(page, 'install'), true);
  assert.equal(await disabled(page, 'start'), false);
  await context.close();
});

test('install without a new date asks with the bank list, then runs the privileged install', async () => {
  const { page, standIn, context, errors } = await checkedBatch(batchAnswer());
  const running = h.deferred();
  standIn.on({
    prepare_install: () => PREPARED,
    run_system: () => running.promise
  });
  standIn.answer(true);
  const before = standIn.dialogs.length;
  await page.click('#install');
  await h.until(page, () => standIn.callsOf('run_system').length === 1);
  assert.deepEqual(standIn.callsOf('prepare_install'), [{ manifest: MANIFEST }]);
  const question = standIn.dialogs[before];
  assert.equal(question.kind, 'ask');
  assert.deepEqual(question.options, { title: t('install') });
  assert.equal(question.text, `Hatsune Miku · ${t('verified-version')}\nKagamine Rin · ${t('unverified-version')}\n\n${t('install_confirm')}`);
  assert.deepEqual(standIn.callsOf('run_system'), [{ operation: 'install', arguments: [MANIFEST, HELPER] }]);
  assert.equal(await text(page, 'status'), t('applying_changes'));
  assert.equal(await hidden(page, 'activity'), false);

  running.resolve(h.contract.reply('run_system', 'installed', (answer) => {
    answer.banks = ['BCNFCY43LB2LZCD4', 'BMNFCY43LB2LZCD5'];
  }));
  await h.until(page, () => standIn.dialogs.length === before + 2);
  assert.deepEqual(standIn.dialogs[before + 1], { kind: 'message', text: t('installed'), options: { title: 'Banklift', kind: 'info' } });
  assert.equal(await text(page, 'status'), t('installed'));
  assert.equal(await text(page, 'results'), t('installed'));
  assert.equal(await disabled(page, 'install'), true);
  assert.equal(await page.evaluate(() => state.lastPackage), null);
  assert.equal((await queue(page)).length, 3, 'the queue survives an install');
  assert.deepEqual(errors, []);
  await context.close();
});

test('install stops when declined, when preparation fails, or when a date helper is needed', async () => {
  {
    const { page, standIn, context } = await checkedBatch(batchAnswer());
    standIn.on({ prepare_install: () => PREPARED }).answer(false);
    await page.click('#install');
    await h.until(page, () => standIn.dialogs.some((d) => d.kind === 'ask'));
    await page.evaluate(() => new Promise((r) => setTimeout(r, 50)));
    assert.equal(standIn.callsOf('run_system').length, 0);
    await context.close();
  }
  {
    const { page, standIn, context } = await checkedBatch(batchAnswer());
    standIn.on({ prepare_install: () => { throw 'expected value at line 1 column 1'; } });
    await page.click('#install');
    await h.until(page, () => standIn.dialogs.some((d) => d.kind === 'message'));
    assert.deepEqual(standIn.dialogs.filter((d) => d.kind !== 'open'), [
      { kind: 'message', text: 'expected value at line 1 column 1', options: { title: 'Banklift', kind: 'error' } }
    ]);
    assert.equal(standIn.callsOf('run_system').length, 0);
    await context.close();
  }
  {
    const { page, standIn, context } = await checkedBatch(batchAnswer());
    standIn.on({ prepare_install: () => h.contract.reply('prepare_install', 'need_date_helper', (a) => { a.helper = HELPER; }) });
    await page.click('#install');
    await h.until(page, () => standIn.dialogs.some((d) => d.kind === 'message'));
    assert.deepEqual(standIn.dialogs.filter((d) => d.kind !== 'open'), [
      { kind: 'message', text: t('need_date_helper'), options: { title: 'Banklift', kind: 'info' } }
    ]);
    assert.equal(standIn.callsOf('run_system').length, 0);
    await context.close();
  }
});

test('a refused administrator request ends in the status line', async () => {
  const { page, standIn, context } = await checkedBatch(batchAnswer());
  standIn.on({
    prepare_install: () => PREPARED,
    run_system: () => { throw 'execution error: User canceled. (-128)'; }
  }).answer(true);
  await page.click('#install');
  await page.waitForFunction(() => document.getElementById('status').textContent.indexOf('User canceled') >= 0);
  assert.equal(await text(page, 'status'), `${t('scan_error')}\nexecution error: User canceled. (-128)`);
  assert.equal(await page.evaluate(() => state.busy), false);
  assert.equal(await disabled(page, 'install'), false, 'the batch is kept after a failure');
  await context.close();
});

const owned = (name, registered) => h.contract.member('owned_entries', 'none', ['*'], { name, registered });
const OWNED = {
  BCNFCY43LB2LZCD4: owned('Hatsune Miku', true),
  BMNFCY43LB2LZCD5: owned('<img src=x onerror="window.__pwned=1">Rin', false),
  BLNFCY43LB2LZCD6: owned('Kagamine Len', true)
};

async function openManage(standIn, owned) {
  standIn.on({ owned_entries: () => owned });
  const opened = await ready(standIn);
  await opened.page.click('#manage');
  await opened.page.waitForSelector('#modal', { state: 'visible' });
  return opened;
}

test('manage lists owned banks as text and every removal asks first', async () => {
  const standIn = new h.StandIn();
  const { page, context, errors } = await openManage(standIn, OWNED);
  assert.equal(await text(page, 'modal-title'), t('manage'));
  const rows = await page.$$eval('#modal-body li .owned-name', (r) => r.map((x) => x.textContent));
  assert.deepEqual(rows, ['Hatsune Miku', `<img src=x onerror="window.__pwned=1">Rin · ${t('registration_missing')}`, 'Kagamine Len']);
  assert.equal(await page.$$eval('#modal-body img', (imgs) => imgs.length), 0);
  const buttons = await page.$$eval('#modal-body > .button-row button', (b) => b.map((x) => x.textContent));
  assert.deepEqual(buttons, [t('restore_registration'), t('uninstall_all'), t('recover')]);

  // Declined: nothing runs and the modal stays.
  standIn.answer(false);
  await page.click('#modal-body li >> nth=1 >> button');
  await h.until(page, () => standIn.dialogs.some((d) => d.kind === 'ask'));
  assert.deepEqual(standIn.dialogs.find((d) => d.kind === 'ask'), {
    kind: 'ask', text: t('uninstall_confirm'), options: { title: '<img src=x onerror="window.__pwned=1">Rin' }
  });
  await page.evaluate(() => new Promise((r) => setTimeout(r, 50)));
  assert.equal(standIn.callsOf('run_system').length, 0);
  assert.equal(await hidden(page, 'modal'), false);

  standIn.answer(true);
  await page.click('#modal-body li >> nth=1 >> button');
  await h.until(page, () => standIn.callsOf('run_system').length === 1);
  assert.deepEqual(standIn.callsOf('run_system'), [{ operation: 'uninstall', arguments: ['BMNFCY43LB2LZCD5'] }]);
  assert.equal(await hidden(page, 'modal'), true);
  await page.waitForFunction(() => !state.busy);
  assert.equal(await text(page, 'status'), t('uninstalled'));

  // Restore asks with the names whose registration is missing.
  await page.click('#manage');
  standIn.answer(true);
  await page.click(`#modal-body button:text-is("${t('restore_registration')}")`);
  await h.until(page, () => standIn.callsOf('run_system').length === 2);
  const restoreAsk = standIn.dialogs.filter((d) => d.kind === 'ask').pop();
  assert.deepEqual(restoreAsk, {
    kind: 'ask',
    text: `<img src=x onerror="window.__pwned=1">Rin\n\n${t('restore_confirm')}`,
    options: { title: t('restore_registration') }
  });
  assert.deepEqual(standIn.callsOf('run_system')[1], { operation: 'restore', arguments: ['BMNFCY43LB2LZCD5'] });
  await page.waitForFunction(() => !state.busy);

  // Uninstall all: every identifier in the answer's order.
  await page.click('#manage');
  standIn.answer(true);
  await page.click(`#modal-body button:text-is("${t('uninstall_all')}")`);
  await h.until(page, () => standIn.callsOf('run_system').length === 3);
  const allAsk = standIn.dialogs.filter((d) => d.kind === 'ask').pop();
  assert.equal(allAsk.text, `Hatsune Miku\n<img src=x onerror="window.__pwned=1">Rin\nKagamine Len\n\n${t('uninstall_confirm')}`);
  assert.deepEqual(allAsk.options, { title: t('uninstall_all') });
  assert.deepEqual(standIn.callsOf('run_system')[2], {
    operation: 'uninstall-many', arguments: ['BCNFCY43LB2LZCD4', 'BMNFCY43LB2LZCD5', 'BLNFCY43LB2LZCD6']
  });
  await page.waitForFunction(() => !state.busy);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  assert.deepEqual(errors, []);
  await context.close();
});

test('recover runs without a question, also when nothing is owned', async () => {
  const standIn = new h.StandIn();
  const { page, context } = await openManage(standIn, {});
  assert.deepEqual(await page.$$eval('#modal-body p', (p) => p.map((x) => x.textContent)), [t('no_owned')]);
  assert.deepEqual(await page.$$eval('#modal-body button', (b) => b.map((x) => x.textContent)), [t('recover')]);
  await page.click(`#modal-body button:text-is("${t('recover')}")`);
  await h.until(page, () => standIn.callsOf('run_system').length === 1);
  assert.deepEqual(standIn.callsOf('run_system'), [{ operation: 'recover', arguments: [] }]);
  assert.equal(standIn.dialogs.filter((d) => d.kind === 'ask').length, 0);
  await h.until(page, () => standIn.dialogs.some((d) => d.kind === 'message'));
  assert.equal(await text(page, 'status'), t('recovered'));
  await context.close();
});

test('a rejected owned-entries call is shown in an error dialog', async () => {
  const standIn = new h.StandIn().on({ owned_entries: () => { throw 'Invalid property list at offset 8'; } });
  const { page, context } = await ready(standIn);
  await page.click('#manage');
  await h.until(page, () => standIn.dialogs.length === 1);
  assert.deepEqual(standIn.dialogs[0], { kind: 'message', text: 'Invalid property list at offset 8', options: { title: 'Banklift', kind: 'error' } });
  assert.equal(await hidden(page, 'modal'), true);
  await context.close();
});

test('the modal closes from its button and the backdrop, not from inside the box', async () => {
  const { page, context } = await openManage(new h.StandIn(), OWNED);
  await page.click('#modal-title');
  await page.click('#modal-body', { position: { x: 2, y: 2 } });
  assert.equal(await hidden(page, 'modal'), false);
  await page.mouse.click(3, 3);
  assert.equal(await hidden(page, 'modal'), true);
  await page.click('#manage');
  await page.waitForSelector('#modal', { state: 'visible' });
  assert.equal(await text(page, 'modal-close'), '×');
  await page.click('#modal-close');
  assert.equal(await hidden(page, 'modal'), true);
  await context.close();
});

test('closing while busy keeps the window and repeats the status; closing idle ends the program', async () => {
  const pending = h.deferred();
  const standIn = new h.StandIn().on({ check_batch_command: () => pending.promise });
  const { page, context } = await ready(standIn);
  await addToQueue(page, standIn, PATHS);
  await page.click('#start');
  await h.until(page, () => standIn.callsOf('check_batch_command').length === 1);
  await h.emit(page, 'batch_step', { index: 1, total: 3, name: 'setup.exe', phase: 'reading_package' });
  const status = await text(page, 'status');

  const before = standIn.dialogs.length;
  assert.equal(await page.evaluate(() => window.__standIn.requestClose()), true);
  await h.until(page, () => standIn.dialogs.length === before + 1);
  assert.deepEqual(standIn.dialogs[before], { kind: 'message', text: status, options: { title: 'Banklift', kind: 'info' } });
  await page.evaluate(() => new Promise((r) => setTimeout(r, 600)));
  assert.equal(standIn.callsOf('exit_app').length, 0);

  pending.resolve(batchAnswer());
  await page.waitForFunction(() => !state.busy);
  assert.equal(await page.evaluate(() => window.__standIn.requestClose()), false);
  await h.until(page, () => standIn.callsOf('exit_app').length === 1);
  assert.deepEqual(standIn.callsOf('exit_app'), [{ code: 0 }]);
  await context.close();
});

test('outside texts in a batch answer stay text', async () => {
  const answer = batchAnswer();
  answer.banks[0].name = '<b id="injected">Miku</b>';
  answer.items[0].banks[0].name = '<b id="injected">Miku</b>';
  answer.items[1].error = '<script>window.__pwned=1</script>';
  answer.items[0].source = '/Volumes/<i id="x">MIKU</i>/setup<img src=x>.exe';
  const { page, context, errors } = await checkedBatch(answer);
  const results = await text(page, 'results');
  assert.match(results, /<b id="injected">Miku<\/b>/);
  assert.match(results, /<script>window.__pwned=1<\/script>/);
  assert.match(results, /setup<img src=x>\.exe/);
  assert.equal(await page.$$eval('#results *', (n) => n.length), 0);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  assert.deepEqual(errors, []);
  await context.close();
});

test('when the shell\'s dialogs fail the page falls back to its own alert and confirm', async () => {
  const standIn = new h.StandIn().on({ owned_entries: () => OWNED });
  const { page, context } = await ready(standIn);
  standIn.brokenDialogs = true;
  const shown = [];
  page.on('dialog', async (dialog) => {
    shown.push([dialog.type(), dialog.message()]);
    await dialog.accept();
  });
  await page.click('#manage');
  await page.click(`#modal-body button:text-is("${t('uninstall_all')}")`);
  await h.until(page, () => standIn.callsOf('run_system').length === 1);
  await page.waitForFunction(() => !state.busy);
  await h.until(page, () => shown.length === 2);
  assert.deepEqual(shown[0], ['confirm',
    `Hatsune Miku\n<img src=x onerror="window.__pwned=1">Rin\nKagamine Len\n\n${t('uninstall_confirm')}`]);
  assert.deepEqual(shown[1], ['alert', t('uninstalled')]);

  standIn.on({ owned_entries: () => { throw 'receipt unreadable'; } });
  await page.click('#manage');
  await h.until(page, () => shown.length === 3);
  assert.deepEqual(shown[2], ['alert', 'receipt unreadable']);
  await context.close();
});
