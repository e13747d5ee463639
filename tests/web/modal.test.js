// The modal dialog in each of its uses, by keyboard: the focus moves into it
// when it opens (to its heading where the first control would act on an
// Enter), Tab and Shift+Tab go round inside it, nothing behind it takes the
// focus or a click, Escape closes it and the focus returns to the button
// that opened it; the Edit list is a list box worked by keyboard.
// Screenshots of open dialogs with their focus ring in two languages are
// kept as artefacts.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const h = require('./harness');
const { servePage, t } = require('./page-setup');

const server = servePage();

const owned = (name, registered) => h.contract.member('owned_entries', 'none', ['*'], { name, registered });

const QUEUE = ['/Volumes/MIKU/setup.exe', '/Users/sam/Downloads/rin.iso', 'D:\\media\\len\\setup.exe'];

// Every use of the modal: how the page gets there and what takes the focus
// when it opens: the heading wherever the first control is a button.
const DIALOGS = [
  {
    name: 'Edit list',
    opener: '#queue',
    prepare: async (page, standIn) => {
      standIn.answer(QUEUE);
      await page.click('#add');
      await page.waitForFunction((n) => state.selectedPaths.length === n, QUEUE.length);
    },
    first: QUEUE[0]
  },
  {
    name: 'Manage',
    opener: '#manage',
    handlers: { owned_entries: () => ({ BCNFCY43LB2LZCD4: owned('Hatsune Miku', true), BMNFCY43LB2LZCD5: owned('Kagamine Rin', false) }) },
    first: 'modal-title'
  },
  // Its only control recovers, as root and without a question.
  { name: 'Manage with nothing installed', opener: '#manage', first: 'modal-title' },
  { name: 'Date component', opener: '#components', first: 'modal-title' },
  { name: 'Authorizer 5.3.1', opener: '#legacy-extract', first: 'modal-title' },
  { name: 'Manage on Windows', system: 'windows', opener: '#manage', first: 'modal-title' },
  { name: 'Deactivate on Windows', system: 'windows', opener: '#deactivate', first: 'modal-title' }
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
// buttons, boxes, section summaries and the list entry in the tab order, but
// nothing in a folded section.
function controls(page) {
  return page.evaluate(() => Array.from(document.querySelectorAll('#modal button, #modal summary, #modal input, #modal [tabindex="0"]'))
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
    assert.equal(await focus(page), `modal: ${dialog.first}`, `${dialog.name}: focus moved in`);
    assert.equal(await page.evaluate(() => document.getElementById('main').getAttribute('aria-hidden')), 'true', dialog.name);

    // An Enter right after opening (a repeated key on the opener) runs
    // nothing and leaves the dialog open.
    const before = { calls: standIn.calls.length, dialogs: standIn.dialogs.length };
    await page.keyboard.press('Enter');
    assert.equal(await page.evaluate(() => document.getElementById('modal').hidden), false, `${dialog.name}: Enter`);
    assert.deepEqual(standIn.calls.slice(before.calls), [], `${dialog.name}: Enter called nothing`);
    assert.deepEqual(standIn.dialogs.slice(before.dialogs), [], `${dialog.name}: Enter asked nothing`);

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
  assert.equal((await page.evaluate(() => state.selectedPaths)).length, QUEUE.length);
  await context.close();
});

test('closing by the close button or the backdrop also gives the focus back; a dialog closed by its flow too', async () => {
  const dialog = DIALOGS[3];
  const { page, standIn, context } = await ready(dialog);
  await openByKeyboard(page, dialog);
  await page.keyboard.press('Tab');
  assert.equal(await focus(page), 'modal: modal-close');
  await page.keyboard.press('Enter');
  assert.equal(await focus(page), 'behind: components');

  await openByKeyboard(page, dialog);
  await page.mouse.click(3, 3);
  assert.equal(await page.evaluate(() => document.getElementById('modal').hidden), true);
  assert.equal(await focus(page), 'behind: components');

  // The primary button, after the close button, closes the dialog and opens
  // the file chooser.
  await openByKeyboard(page, dialog);
  standIn.answer(null);
  await page.keyboard.press('Tab');
  await page.keyboard.press('Tab');
  assert.equal(await focus(page), `modal: ${t('select_component_package')}`);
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

// The entries of the Edit list, as a list box: which entry has the focus,
// which ones are in the tab order and which are marked.
function listBox(page) {
  return page.evaluate(() => {
    const list = document.querySelector('#modal-body ul');
    const rows = Array.from(list.querySelectorAll('li'));
    return {
      role: list.getAttribute('role'),
      multiple: list.getAttribute('aria-multiselectable'),
      roles: rows.map((r) => r.getAttribute('role')),
      focused: rows.indexOf(document.activeElement),
      inTabOrder: rows.filter((r) => r.tabIndex === 0).length,
      marked: rows.map((r, i) => (r.getAttribute('aria-selected') === 'true' ? i : -1)).filter((i) => i >= 0)
    };
  });
}

test('the Edit list is a list box: arrows move, Space and Enter mark, and Remove selected needs no mouse', async () => {
  for (const language of ['en', 'ja']) {
    const dialog = DIALOGS[0];
    const { page, standIn, context, errors } = await ready(dialog, language);
    await openByKeyboard(page, dialog);
    assert.deepEqual(await listBox(page), {
      role: 'listbox', multiple: 'true', roles: ['option', 'option', 'option'], focused: 0, inTabOrder: 1, marked: []
    }, language);

    // Each row: the keys pressed, then the focused entry and the marked ones.
    const steps = [
      [['ArrowDown'], 1, []],
      [['Space'], 1, [1]],
      [['ArrowDown', 'ArrowDown'], 2, [1]], // stops at the last entry
      [['Enter'], 2, [1, 2]],
      [['Home'], 0, [1, 2]],
      [['ArrowUp'], 0, [1, 2]], // and at the first
      [['End'], 2, [1, 2]],
      [['Enter'], 2, [1]], // a second mark takes it back
      [['ArrowUp', 'ArrowUp', 'Space'], 0, [0, 1]]
    ];
    for (const [keys, focused, marked] of steps) {
      for (const key of keys) await page.keyboard.press(key);
      const box = await listBox(page);
      assert.deepEqual([box.focused, box.marked, box.inTabOrder], [focused, marked, 1], `${language}: ${keys.join(' ')}`);
    }
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('ArrowDown');
    await page.screenshot({ path: h.artifactPath(`edit-list-keyboard-${language}.png`) });

    // Tab leaves the list for Remove selected, Shift+Tab comes back to the
    // entry last focused.
    await page.keyboard.press('Tab');
    assert.equal(await focus(page), `modal: ${h.loadStrings(language).remove_selected}`);
    await page.keyboard.press('Shift+Tab');
    assert.equal(await focus(page), `modal: ${QUEUE[2]}`);
    await page.keyboard.press('Tab');
    await page.keyboard.press('Enter');
    assert.equal(await page.evaluate(() => document.getElementById('modal').hidden), true, language);
    assert.deepEqual(await page.evaluate(() => state.selectedPaths), [QUEUE[2]], language);
    assert.equal(await focus(page), 'behind: queue', language);
    assert.equal(standIn.callsOf('check_batch_command').length, 0);
    assert.deepEqual(errors, [], language);
    await context.close();
  }
});

// What a user hit: Manage with nothing installed focused "Recover
// interrupted operation", and the Enter that followed ran it.
test('Manage with nothing installed opens on its heading; Recover takes a Tab, then Enter', async () => {
  for (const language of ['en', 'ja']) {
    const dialog = DIALOGS[2];
    const { page, standIn, context } = await ready(dialog, language);
    await openByKeyboard(page, dialog);
    const heading = await page.evaluate(() => {
      const node = document.activeElement;
      const style = getComputedStyle(node);
      return { id: node.id, text: node.textContent, tabIndex: node.tabIndex, ring: style.outlineStyle };
    });
    assert.deepEqual(heading, { id: 'modal-title', text: h.loadStrings(language).manage, tabIndex: -1, ring: 'solid' }, language);
    await page.screenshot({ path: h.artifactPath(`manage-empty-heading-${language}.png`) });
    await page.keyboard.press('Enter');
    assert.equal(standIn.callsOf('run_system').length, 0, language);

    await page.keyboard.press('Tab');
    await page.keyboard.press('Tab');
    assert.equal(await focus(page), `modal: ${h.loadStrings(language).recover}`, language);
    await page.keyboard.press('Enter');
    await h.until(page, () => standIn.callsOf('run_system').length === 1);
    assert.deepEqual(standIn.callsOf('run_system'), [{ operation: 'recover', arguments: [] }], language);
    await context.close();
  }
});
