// The modal dialog in each of its uses, by keyboard: the focus moves into it
// when it opens, Tab and Shift+Tab go round inside it, nothing behind it
// takes the focus or a click, Escape closes it and the focus returns to the
// button that opened it. Screenshots of an open dialog with its focus ring
// in two languages are kept as artefacts.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const h = require('./harness');
const { servePage, t } = require('./page-setup');

const server = servePage();

const owned = (name, registered) => h.contract.member('owned_entries', 'none', ['*'], { name, registered });

// Every use of the modal: how the page gets there and the control that takes
// the focus when it opens.
const DIALOGS = [
  {
    name: 'Edit list',
    opener: '#queue',
    prepare: async (page, standIn) => {
      standIn.answer(['/Volumes/MIKU/setup.exe', '/Users/sam/Downloads/rin.iso']);
      await page.click('#add');
      await page.waitForFunction(() => state.selectedPaths.length === 2);
    },
    first: 'remove_selected'
  },
  {
    name: 'Manage',
    opener: '#manage',
    handlers: { owned_entries: () => ({ BCNFCY43LB2LZCD4: owned('Hatsune Miku', true), BMNFCY43LB2LZCD5: owned('Kagamine Rin', false) }) },
    first: 'uninstall'
  },
  { name: 'Date component', opener: '#components', first: 'select_component_package' },
  { name: 'Authorizer 5.3.1', opener: '#legacy-extract', first: 'extract_update' },
  { name: 'Manage on Windows', system: 'windows', opener: '#manage', first: 'uninstall' },
  { name: 'Deactivate on Windows', system: 'windows', opener: '#deactivate', first: 'open_authorizer' }
];

async function ready(dialog, language) {
  const standIn = new h.StandIn({ bootstrap: { language: language || 'en', system: dialog.system || 'Darwin' } });
  if (dialog.system === 'windows') standIn.on({ scan: () => h.windowsScanReport() });
  if (dialog.handlers) standIn.on(dialog.handlers);
  const opened = await h.openPage(server, { standIn });
  await h.passNotice(opened.page);
  await h.scanned(opened.page);
  if (dialog.prepare) await dialog.prepare(opened.page, standIn);
  return opened;
}

// Where the focus is: "modal: <text>", "behind: <id or text>" or "nowhere".
function focus(page) {
  return page.evaluate(() => {
    const node = document.activeElement;
    if (!node || node === document.body) return 'nowhere';
    const where = document.getElementById('modal').contains(node) ? 'modal' : 'behind';
    return `${where}: ${node.id || node.textContent}`;
  });
}

// What Tab may reach in the open dialog, in document order: the enabled
// buttons, boxes and section summaries, but nothing in a folded section.
function controls(page) {
  return page.evaluate(() => Array.from(document.querySelectorAll('#modal button, #modal summary, #modal input'))
    .filter((n) => !n.disabled && n.getClientRects().length > 0)
    .filter((n) => n.tagName === 'SUMMARY' || !n.closest('details:not([open])'))
    .map((n) => `modal: ${n.id || n.textContent}`));
}

// Opens the dialog from the keyboard: the opener focused, then Enter.
async function openByKeyboard(page, dialog) {
  await page.focus(dialog.opener);
  await page.keyboard.press('Enter');
  await page.waitForSelector('#modal', { state: 'visible' });
  await page.waitForFunction(() => document.getElementById('modal').contains(document.activeElement));
}

test('every dialog keeps the keyboard inside until Escape, then gives the focus back', async () => {
  for (const dialog of DIALOGS) {
    const { page, standIn, context, errors } = await ready(dialog);
    await openByKeyboard(page, dialog);
    assert.equal(await focus(page), `modal: ${t(dialog.first)}`, `${dialog.name}: focus moved in`);
    assert.equal(await page.evaluate(() => document.getElementById('main').getAttribute('aria-hidden')), 'true', dialog.name);

    // Tab goes round the dialog's controls and back to the start; Shift+Tab
    // the other way.
    const reachable = await controls(page);
    const start = reachable.indexOf(await focus(page));
    const forward = [];
    for (let i = 0; i < reachable.length; i++) {
      await page.keyboard.press('Tab');
      forward.push(await focus(page));
    }
    const expected = reachable.slice(start + 1).concat(reachable.slice(0, start + 1));
    assert.deepEqual(forward, expected, `${dialog.name}: Tab`);
    const backward = [];
    for (let i = 0; i < reachable.length; i++) {
      await page.keyboard.press('Shift+Tab');
      backward.push(await focus(page));
    }
    assert.deepEqual(backward, expected.slice(0, -1).reverse().concat([expected[expected.length - 1]]), `${dialog.name}: Shift+Tab`);

    // Nothing behind takes the focus or a click.
    await page.evaluate(() => document.getElementById('start').focus());
    assert.match(await focus(page), /^modal: /, `${dialog.name}: focus given to a button behind`);
    const reachableBehind = await page.evaluate(() => Array.from(document.querySelectorAll('#main button, #main select, #main input'))
      .filter((n) => n.getClientRects().length > 0)
      .filter((n) => {
        const box = n.getBoundingClientRect();
        const x = box.left + box.width / 2;
        const y = box.top + box.height / 2;
        if (y < 0 || y >= window.innerHeight) return false;
        return !document.getElementById('modal').contains(document.elementFromPoint(x, y));
      }).map((n) => n.id || n.textContent));
    assert.deepEqual(reachableBehind, [], `${dialog.name}: controls behind that a click reaches`);

    const calls = standIn.calls.length;
    await page.keyboard.press('Escape');
    assert.equal(await page.evaluate(() => document.getElementById('modal').hidden), true, `${dialog.name}: Escape`);
    assert.equal(await focus(page), `behind: ${dialog.opener.slice(1)}`, `${dialog.name}: focus back on the opener`);
    assert.equal(await page.evaluate(() => document.getElementById('main').hasAttribute('aria-hidden')), false, dialog.name);
    assert.deepEqual(standIn.calls.slice(calls), [], `${dialog.name}: closing called nothing`);
    assert.deepEqual(errors, [], dialog.name);
    await context.close();
  }
});

// What a user hit: Tab from "Edit list" reached Start behind it, and Enter
// there started a check.
test('Tab and Enter inside Edit list never start a check behind it', async () => {
  const dialog = DIALOGS[0];
  const { page, standIn, context } = await ready(dialog);
  await openByKeyboard(page, dialog);
  for (let i = 0; i < 8; i++) {
    await page.keyboard.press('Tab');
    assert.match(await focus(page), /^modal: /);
  }
  // The first control again: "Remove selected" with nothing marked.
  await page.evaluate(() => document.querySelector('#modal-body button').focus());
  await page.keyboard.press('Enter');
  assert.equal(await page.evaluate(() => document.getElementById('modal').hidden), false);
  assert.equal(standIn.callsOf('check_batch_command').length, 0);
  assert.equal((await page.evaluate(() => state.selectedPaths)).length, 2);
  await context.close();
});

test('closing by the close button or the backdrop also gives the focus back; a dialog closed by its flow too', async () => {
  const dialog = DIALOGS[2];
  const { page, standIn, context } = await ready(dialog);
  await openByKeyboard(page, dialog);
  await page.keyboard.press('Shift+Tab');
  assert.equal(await focus(page), 'modal: modal-close');
  await page.keyboard.press('Enter');
  assert.equal(await focus(page), 'behind: components');

  await openByKeyboard(page, dialog);
  await page.mouse.click(3, 3);
  assert.equal(await page.evaluate(() => document.getElementById('modal').hidden), true);
  assert.equal(await focus(page), 'behind: components');

  // The primary button closes the dialog and opens the file chooser.
  await openByKeyboard(page, dialog);
  standIn.answer(null);
  await page.keyboard.press('Enter');
  await h.until(page, () => standIn.dialogs.some((d) => d.kind === 'open'));
  assert.equal(await focus(page), 'behind: components');
  await context.close();
});

// The focus ring as a user sees it, left in the artefacts.
test('an open dialog shows its focus ring, in English and Japanese', async () => {
  for (const language of ['en', 'ja']) {
    const dialog = DIALOGS[1];
    const { page, context } = await ready(dialog, language);
    await openByKeyboard(page, dialog);
    await page.keyboard.press('Tab');
    const ring = await page.evaluate(() => {
      const style = getComputedStyle(document.activeElement);
      return { style: style.outlineStyle, width: style.outlineWidth };
    });
    assert.deepEqual(ring, { style: 'solid', width: '2px' }, language);
    await page.screenshot({ path: h.artifactPath(`modal-focus-${language}.png`) });
    await context.close();
  }
});
