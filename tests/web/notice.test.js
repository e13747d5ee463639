// Start-up of the page: the notice gate in every language, the language
// choice, preview and smoke starts, and a failing start.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const h = require('./harness');
const { servePage } = require('./page-setup');

const server = servePage();

async function noticeTexts(page) {
  return page.evaluate(() => ({
    title: document.getElementById('notice-title').textContent,
    body: document.getElementById('notice-body').textContent,
    ack: document.getElementById('notice-ack-label').textContent,
    exit: document.getElementById('notice-exit').textContent,
    continueLabel: document.getElementById('notice-continue').textContent,
    continueDisabled: document.getElementById('notice-continue').disabled,
    ticked: document.getElementById('notice-ack').checked,
    select: document.getElementById('notice-language').value,
    options: Array.from(document.getElementById('notice-language').options).map((o) => [o.value, o.textContent]),
    lang: document.documentElement.lang,
    mainHidden: document.getElementById('main').hidden
  }));
}

test('the notice gate holds the page in every language until it is acknowledged', async () => {
  for (const language of h.LANGUAGES) {
    const { page, standIn, context, errors } = await h.openPage(server, { bootstrap: { language } });
    await page.waitForSelector('#notice', { state: 'visible' });
    await h.until(page, () => standIn.callsOf('notice').length === 1);
    await page.waitForFunction(() => document.getElementById('notice-title').textContent !== '');

    const expected = h.loadNotice(language);
    const shown = await noticeTexts(page);
    assert.equal(shown.title, expected.title, language);
    assert.equal(shown.body, expected.body, language);
    assert.equal(shown.ack, expected.ack);
    assert.equal(shown.exit, expected.exit_label);
    assert.equal(shown.continueLabel, expected.continue_label);
    assert.equal(shown.lang, language);
    assert.equal(shown.select, language);
    assert.deepEqual(shown.options, h.LANGUAGES.map((code, i) => [code, h.LABELS[i]]));
    assert.equal(shown.mainHidden, true);
    assert.equal(shown.continueDisabled, true, 'Continue starts disabled');
    assert.deepEqual(standIn.callsOf('notice'), [{ language }]);

    // Clicking the disabled button does nothing; ticking enables, unticking
    // disables again.
    await page.click('#notice-continue', { force: true });
    assert.equal((await noticeTexts(page)).mainHidden, true);
    await page.check('#notice-ack');
    assert.equal((await noticeTexts(page)).continueDisabled, false);
    await page.uncheck('#notice-ack');
    assert.equal((await noticeTexts(page)).continueDisabled, true);
    assert.equal(standIn.callsOf('strings').length, 0, 'nothing is loaded before the notice is passed');

    await h.passNotice(page);
    assert.deepEqual(standIn.callsOf('strings'), [{ language }]);
    assert.equal(await page.evaluate(() => document.documentElement.lang), language);
    assert.equal(await page.isHidden('#notice'), true);
    assert.deepEqual(errors, []);
    await context.close();
  }
});

test('changing the notice language refills it, unticks it, and the main screen opens in that language', async () => {
  const { page, standIn, context, errors } = await h.openPage(server, { bootstrap: { language: 'en' } });
  await page.waitForFunction((title) => document.getElementById('notice-title').textContent === title, h.loadNotice('en').title);
  await page.check('#notice-ack');
  await page.selectOption('#notice-language', 'ja');
  await page.waitForFunction((title) => document.getElementById('notice-title').textContent === title, h.loadNotice('ja').title);
  const shown = await noticeTexts(page);
  assert.equal(shown.ticked, false);
  assert.equal(shown.continueDisabled, true);
  assert.equal(shown.lang, 'ja');
  assert.equal(shown.select, 'ja');

  await page.selectOption('#notice-language', 'ko');
  await page.waitForFunction((title) => document.getElementById('notice-title').textContent === title, h.loadNotice('ko').title);
  await h.passNotice(page);
  assert.deepEqual(standIn.callsOf('strings'), [{ language: 'ko' }]);
  assert.equal(await page.inputValue('#language'), 'ko');
  assert.equal(await page.evaluate(() => document.documentElement.lang), 'ko');
  assert.deepEqual(errors, []);
  await context.close();
});

test('Exit on the notice ends the program with code 0', async () => {
  const { page, standIn, context } = await h.openPage(server);
  await page.waitForSelector('#notice-exit', { state: 'visible' });
  await page.waitForFunction(() => document.getElementById('notice-exit').textContent !== '');
  await page.click('#notice-exit');
  await h.until(page, () => standIn.callsOf('exit_app').length === 1);
  assert.deepEqual(standIn.callsOf('exit_app'), [{ code: 0 }]);
  assert.equal(await page.isHidden('#main'), true);
  await context.close();
});

test('a preview language skips the notice; an unknown one does not', async () => {
  {
    const { page, standIn, context } = await h.openPage(server, { bootstrap: { language: 'en', preview: 'ko' } });
    await page.waitForSelector('#main', { state: 'visible' });
    assert.equal(standIn.callsOf('notice').length, 0);
    assert.deepEqual(standIn.callsOf('strings'), [{ language: 'ko' }]);
    assert.equal(await page.evaluate(() => document.documentElement.lang), 'ko');
    await context.close();
  }
  {
    const { page, standIn, context } = await h.openPage(server, { bootstrap: { language: 'es', preview: 'xx' } });
    await page.waitForSelector('#notice', { state: 'visible' });
    await h.until(page, () => standIn.callsOf('notice').length === 1);
    assert.deepEqual(standIn.callsOf('notice'), [{ language: 'es' }]);
    await context.close();
  }
});

test('start-up logs through diag and reads the bootstrap answer', async () => {
  const { page, standIn, context } = await h.openPage(server, {
    bootstrap: { language: 'en', update_check_at_startup: false, version: '0.2.3' }
  });
  await h.passNotice(page);
  const lines = standIn.callsOf('diag').map((a) => a.message);
  assert.ok(lines.some((line) => /^ui: page loaded/.test(line)), lines.join('\n'));
  assert.ok(lines.includes('ui: bootstrap ok, language=en smoke=no'), lines.join('\n'));
  assert.equal(await page.textContent('#version'), 'Version 0.2.3');
  assert.equal(await page.isChecked('#update-auto'), false);
  assert.equal(await page.textContent('#main h1'), 'Banklift');
  assert.equal(await page.title(), 'Banklift');
  await context.close();
});

test('a failing start shows the error in the status line and the main screen', async () => {
  const standIn = new h.StandIn().on({ bootstrap: () => { throw 'bootstrap broke'; } });
  const { page, context } = await h.openPage(server, { standIn });
  await page.waitForSelector('#main', { state: 'visible' });
  assert.equal(await page.textContent('#status'), 'bootstrap broke');
  assert.ok(standIn.callsOf('diag').some((a) => a.message === 'ui: main failed bootstrap broke'));
  await context.close();
});

test('smoke mode skips the notice and uses the detected language', async () => {
  const { page, standIn, context } = await h.openPage(server, {
    bootstrap: { language: 'ja', smoke: '/tmp/smoke.json' }
  });
  await page.waitForSelector('#main', { state: 'visible' });
  // No notice gate: the only notices are those the smoke run checks later,
  // after the language was set.
  const names = standIn.calls.map((c) => c.name);
  assert.ok(!names.includes('notice') || names.indexOf('notice') > names.indexOf('scan'), names.join(','));
  // The smoke run then goes through every language; it starts in the detected one.
  assert.deepEqual(standIn.callsOf('strings')[0], { language: 'ja' });
  assert.ok(standIn.calls.some((c) => c.name === 'diag' && c.args.message === 'ui: bootstrap ok, language=ja smoke=yes'));
  await context.close();
});

test('switching the language on the main screen reloads the texts', async () => {
  const { page, standIn, context, errors } = await h.openPage(server);
  await h.passNotice(page);
  await page.selectOption('#language', 'es');
  await h.until(page, () => standIn.callsOf('strings').length === 2);
  await page.waitForFunction(() => document.documentElement.lang === 'es');
  assert.deepEqual(standIn.callsOf('strings'), [{ language: 'en' }, { language: 'es' }]);
  assert.equal(await page.inputValue('#language'), 'es');

  // A table the program refuses keeps the current language and says why.
  standIn.on({ strings: () => { throw 'Unsupported language'; } });
  await page.selectOption('#language', 'ko');
  await h.until(page, () => standIn.dialogs.length === 1);
  assert.deepEqual(standIn.dialogs[0], { kind: 'message', text: 'Unsupported language', options: { title: 'Banklift', kind: 'error' } });
  assert.equal(await page.inputValue('#language'), 'es');
  assert.equal(await page.evaluate(() => document.documentElement.lang), 'es');
  assert.deepEqual(errors, []);
  await context.close();
});

test('the notice body starts at the top again after a language change', async () => {
  const standIn = new h.StandIn().on({
    notice: ({ language }) => Object.assign({}, h.loadNotice(language), {
      body: `${h.loadNotice(language).body}\n\n`.repeat(4)
    })
  });
  const { page, context } = await h.openPage(server, { standIn, height: 600 });
  await page.waitForFunction(() => document.getElementById('notice-body').textContent !== '');
  const scrolled = await page.evaluate(() => {
    const body = document.getElementById('notice-body');
    body.scrollTop = 800;
    return body.scrollTop;
  });
  assert.ok(scrolled > 0, 'the body scrolls');
  await page.selectOption('#notice-language', 'pt-BR');
  await page.waitForFunction((title) => document.getElementById('notice-title').textContent === title, h.loadNotice('pt-BR').title);
  assert.equal(await page.evaluate(() => document.getElementById('notice-body').scrollTop), 0);
  await context.close();
});

test('script errors and unhandled rejections are reported through diag', async () => {
  const { page, standIn, context } = await h.openPage(server);
  await h.passNotice(page);
  await page.evaluate(() => {
    setTimeout(() => { throw new Error('boom in a handler'); }, 0);
    Promise.reject(new Error('nobody waited'));
    Promise.reject('plain reason');
  });
  await h.until(page, () => standIn.callsOf('diag').filter((a) => /^(error|rejection): /.test(a.message)).length === 3);
  const lines = standIn.callsOf('diag').map((a) => a.message);
  assert.ok(lines.includes('error: boom in a handler'), lines.join('\n'));
  assert.ok(lines.includes('rejection: nobody waited'), lines.join('\n'));
  assert.ok(lines.includes('rejection: plain reason'), lines.join('\n'));
  await context.close();
});

test('a shell without the close-request hook is logged and the page still starts', async () => {
  const { page, standIn, context } = await h.openPage(server, {
    initScript: () => { delete window.liftShell.currentWindow; }
  });
  await h.passNotice(page);
  const lines = standIn.callsOf('diag').map((a) => a.message);
  assert.ok(lines.some((line) => line.startsWith('close handler unavailable: ')), lines.join('\n'));
  await context.close();
});
