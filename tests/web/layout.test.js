// Layout in every language, light and dark, at the default (960 px) and the
// minimum (620 px) window width: nothing of the notice, the main screen or a
// dialog sticks out. Screenshots are kept in the build folder as artefacts.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const h = require('./harness');
const { servePage } = require('./page-setup');

const server = servePage();

const LONG_PATH = '/Volumes/VOCALOID2_INSTALLATION_DISC_WITH_A_VERY_LONG_VOLUME_NAME/Installers/setup_with_a_long_name_1234567890.exe';

function batch() {
  const c = h.contract;
  const bank = (name, status) => c.member('check_batch_command', 'one_installer', ['banks', 0],
    { name, component_id: 'BCNFCY43LB2LZCD4', status });
  const listed = (name, status) => c.member('check_batch_command', 'one_installer', ['items', 0, 'banks', 0], { name, status });
  return c.reply('check_batch_command', 'one_installer', (answer) => {
    answer.banks = [bank('Hatsune Miku', 'verified-version'), bank('Megurine Luka (English)', 'unverified-version')];
    answer.items = [
      c.member('check_batch_command', 'one_installer', ['items', 0], {
        source: LONG_PATH,
        banks: [listed('Hatsune Miku', 'verified-version'), listed('Megurine Luka (English)', 'unverified-version')]
      }),
      c.member('check_batch_command', 'one_failed', ['items', 0], {
        source: '/Users/sam/Downloads/broken.iso',
        error: 'Cabinet data1.cab failed its test; see /Users/sam/Library/Logs/Banklift/check-20261216/unshield-test-1.log'
      })
    ];
    answer.manifest = '/tmp/manifest.json';
  });
}

const ownedEntry = (name, registered) => h.contract.member('owned_entries', 'none', ['*'], { name, registered });
const owned = {
  BCNFCY43LB2LZCD4: ownedEntry('Hatsune Miku', true),
  BMNFCY43LB2LZCD5: ownedEntry('Megurine Luka (English) — a bank with a long display name', false)
};

for (const colorScheme of ['light', 'dark']) {
  for (const width of [960, 620]) {
    test(`notice, main screen and manage dialog fit at ${width} px (${colorScheme})`, async () => {
      const problems = [];
      for (const language of h.LANGUAGES) {
        const tag = `${language}-${colorScheme}-${width}`;
        const standIn = new h.StandIn({ bootstrap: { language } }).on({
          check_batch_command: () => batch(),
          owned_entries: () => owned
        });
        const { page, context, errors } = await h.openPage(server, { standIn, width, height: 900, colorScheme });
        await page.waitForFunction(() => document.getElementById('notice-title').textContent !== '');
        for (const p of await h.overflowOf(page, '#notice')) problems.push(`${tag} notice: ${p}`);
        await page.screenshot({ path: h.artifactPath(`notice-${tag}.png`) });

        await h.passNotice(page);
        await h.scanned(page);
        standIn.answer([LONG_PATH, '/Users/sam/Downloads/broken.iso']);
        await page.click('#add');
        await page.click('#start');
        await page.waitForFunction(() => state.lastPackage !== null && !state.busy);
        for (const p of await h.overflowOf(page, '#main')) problems.push(`${tag} main: ${p}`);
        await page.screenshot({ path: h.artifactPath(`main-${tag}.png`), fullPage: true });

        await page.click('#manage');
        await page.waitForSelector('#modal', { state: 'visible' });
        const body = await page.evaluate(() => {
          const b = document.getElementById('modal-body');
          return { scroll: b.scrollWidth, client: b.clientWidth };
        });
        if (body.scroll > body.client + 1) problems.push(`${tag} manage dialog: ${body.scroll} > ${body.client}`);
        for (const p of await h.overflowOf(page, '#modal')) problems.push(`${tag} manage dialog: ${p}`);
        if (width === 620) await page.screenshot({ path: h.artifactPath(`manage-${tag}.png`) });
        for (const e of errors) problems.push(`${tag}: ${e}`);
        await context.close();
      }
      assert.deepEqual(problems, []);
    });
  }
}

test('the page\'s own policy refuses inline and remote code', async () => {
  const { page, context } = await h.openPage(server);
  await h.passNotice(page);
  const outcome = await page.evaluate(() => new Promise((resolve) => {
    const violations = [];
    document.addEventListener('securitypolicyviolation', (e) => violations.push(e.violatedDirective));
    const inline = document.createElement('script');
    inline.textContent = 'window.__inlineRan = true;';
    document.body.appendChild(inline);
    const remote = document.createElement('img');
    remote.src = 'https://example.invalid/x.png';
    document.body.appendChild(remote);
    setTimeout(() => resolve({ ran: window.__inlineRan === true, violations }), 100);
  }));
  assert.equal(outcome.ran, false);
  assert.ok(outcome.violations.some((v) => v.startsWith('script-src')), outcome.violations.join(','));
  assert.ok(outcome.violations.some((v) => v.startsWith('img-src')), outcome.violations.join(','));
  await context.close();
});

test('on macOS the Windows-only parts stay hidden, also after a language change', async () => {
  const { page, context } = await h.openPage(server);
  await h.passNotice(page);
  const visibility = () => page.evaluate(() => ['modern-choose', 'legacy-choose', 'win-guide', 'add-folder',
    'win-banks', 'windows-privilege-warning', 'windows-v2-warning', 'windows-refs-warning',
    'activation-macos-note', 'components'].map((id) => [id, !document.getElementById(id).hidden]));
  const expected = [['modern-choose', false], ['legacy-choose', false], ['win-guide', false], ['add-folder', false],
    ['win-banks', false], ['windows-privilege-warning', false], ['windows-v2-warning', false],
    ['windows-refs-warning', false], ['activation-macos-note', true], ['components', true]];
  assert.deepEqual(await visibility(), expected);
  await page.selectOption('#language', 'zh-CN');
  await page.waitForFunction(() => document.documentElement.lang === 'zh-CN');
  assert.deepEqual(await visibility(), expected);
  await context.close();
});

// Until every table is in the tree, stretched texts stand in for the longer
// translations: Latin texts 60 % longer with long words, and CJK texts
// without a single space to break at.
function stretched(table, kind) {
  // Placeholders stay as they are so that fmt still fills them.
  const change = (value, fn) => value.split(/(\{\w+\})/).map((part, i) => (i % 2 ? part : fn(part))).join('');
  const out = {};
  for (const [key, value] of Object.entries(table)) {
    if (kind === 'latin') {
      out[key] = change(`${value} ${value.slice(0, Math.ceil(value.length * 0.6)).replace(/\{\w*$/, '')}`,
        (part) => part.replace(/o/g, 'ö').replace(/Authorizer/g, 'Autorisierungsprogramm'));
    } else {
      out[key] = change(value, (part) => part.replace(/[A-Za-z ]/g, '認'));
    }
  }
  return out;
}

for (const kind of ['latin', 'cjk']) {
  test(`stretched ${kind} texts still fit at 620 px`, async () => {
    const table = stretched(h.loadStrings('en'), kind);
    const standIn = new h.StandIn({ bootstrap: { language: kind === 'cjk' ? 'ja' : 'es' } }).on({
      strings: () => table,
      check_batch_command: () => batch(),
      owned_entries: () => owned
    });
    const { page, context, errors } = await h.openPage(server, { standIn, width: 620, height: 900 });
    await h.passNotice(page);
    await h.scanned(page);
    standIn.answer([LONG_PATH, '/Users/sam/Downloads/broken.iso']);
    await page.click('#add');
    await page.click('#start');
    await page.waitForFunction(() => state.lastPackage !== null && !state.busy);
    assert.deepEqual(await h.overflowOf(page, '#main'), []);
    await page.screenshot({ path: h.artifactPath(`main-stretched-${kind}-620.png`), fullPage: true });
    await page.click('#manage');
    await page.waitForSelector('#modal', { state: 'visible' });
    assert.deepEqual(await h.overflowOf(page, '#modal'), []);
    await page.screenshot({ path: h.artifactPath(`manage-stretched-${kind}-620.png`) });
    assert.deepEqual(errors, []);
    await context.close();
  });
}

// The Windows variant's screens and dialogs in every language: the bank
// list after a check, the privilege card, and the manage, deactivate and
// Authorizer 5.0.3.1 dialogs. One page per width, switched through the
// languages.
for (const width of [960, 620]) {
  test(`Windows screens and dialogs fit at ${width} px in every language`, async () => {
    const check = {
      banks: [
        { component_id: 'BCNFCY43LB2LZCD4', name: 'Hatsune Miku', kind: 'copy', ready: true, status: 'verified-version', date: 'first_install_date' },
        { component_id: 'BCNFCY43LB2LZCD4', name: 'Hatsune Miku', kind: 'reference', ready: true, status: 'inherit_native_v2_time' },
        { component_id: 'BMNFCY43LB2LZCD5', name: 'Megurine Luka (English) — a bank with a long display name', kind: 'reference', ready: false, status: 'existing_registration_requires_review' }
      ],
      items: [{ source: LONG_PATH, state: 'package_passed', banks: [] }]
    };
    const standIn = new h.StandIn({ bootstrap: { system: 'windows', language: 'zh-CN' } }).on({
      scan: () => h.windowsScanReport(),
      windows_check: () => check
    });
    const { page, context, errors } = await h.openPage(server, { standIn, width, height: 900 });
    await h.passNotice(page);
    await page.waitForFunction(() => state.scanFinished && !state.busy);
    await page.click('#start');
    await page.waitForFunction(() => state.winCheck !== null && !state.busy);
    const problems = [];
    const modal = async (tag, open) => {
      await page.evaluate(open);
      await page.waitForSelector('#modal', { state: 'visible' });
      const body = await page.evaluate(() => {
        const b = document.getElementById('modal-body');
        return { scroll: b.scrollWidth, client: b.clientWidth };
      });
      if (body.scroll > body.client + 1) problems.push(`${tag}: body ${body.scroll} > ${body.client}`);
      for (const p of await h.overflowOf(page, '#modal')) problems.push(`${tag}: ${p}`);
      await page.screenshot({ path: h.artifactPath(`${tag}.png`) });
      await page.click('#modal-close');
    };
    for (const language of h.LANGUAGES) {
      const tag = `windows-${language}-${width}`;
      await page.selectOption('#language', language);
      await page.waitForFunction((code) => document.documentElement.lang === code, language);
      for (const p of await h.overflowOf(page, '#main')) problems.push(`${tag} main: ${p}`);
      await page.screenshot({ path: h.artifactPath(`main-${tag}.png`), fullPage: true });
      await modal(`manage-${tag}`, () => manageWindows());
      await modal(`deactivate-${tag}`, () => deactivateWindows());
      await modal(`legacy-${tag}`, () => showLegacyTools());
      await page.evaluate(() => { state.winPrivilegeError = 'uac_disabled'; renderWindowsParts(); });
      await page.evaluate(() => { document.querySelector('#windows-privilege-warning details').open = true; });
      for (const p of await h.overflowOf(page, '#main')) problems.push(`${tag} privilege: ${p}`);
      if (language === 'ja') await page.screenshot({ path: h.artifactPath(`privilege-${tag}.png`), fullPage: true });
      await page.evaluate(() => { state.winPrivilegeError = null; renderWindowsParts(); });
    }
    for (const e of errors) problems.push(e);
    assert.deepEqual(problems, []);
    await context.close();
  });
}
