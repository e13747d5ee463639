// The main screen by keyboard: a button that its own work disables ("Check
// for updates", "Start check") loses the focus while the work runs and gets
// it back when enabled again, unless the user has put the focus elsewhere.
// Screenshots of the button focused again, in two languages, are kept as
// artefacts.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const h = require('./harness');
const { servePage, disabled } = require('./page-setup');

const server = servePage();

// Each button: the command its work waits for, the answer it gets, what
// the page needs first, and the dialog that ends the work (null: none).
const BUTTONS = [
  {
    id: 'update-check',
    command: 'check_update',
    answer: h.contract.reply('check_update', 'current'),
    ends: 'message'
  },
  {
    id: 'start',
    command: 'check_batch_command',
    answer: h.contract.reply('check_batch_command', 'empty'),
    prepare: async (page, standIn) => {
      standIn.answer(['/Volumes/MIKU/setup.exe']);
      await page.click('#add');
      await page.waitForFunction(() => state.selectedPaths.length === 1);
    },
    ends: null
  }
];

async function ready(button, language) {
  const standIn = new h.StandIn({ bootstrap: { language: language || 'en', update_check_at_startup: false } });
  const opened = await h.openPage(server, { standIn });
  await h.passNotice(opened.page);
  await h.scanned(opened.page);
  if (button.prepare) await button.prepare(opened.page, standIn);
  return opened;
}

const focused = (page) => page.evaluate(() => {
  const node = document.activeElement;
  return !node || node === document.body ? 'nowhere' : node.id || node.textContent;
});

// Presses Enter on the focused button and holds its work until `during`
// has run; resolves once the work is over.
async function pressAndAnswer(page, standIn, button, during) {
  const pending = h.deferred();
  standIn.on({ [button.command]: () => pending.promise });
  const calls = standIn.callsOf(button.command).length;
  const dialogs = standIn.dialogs.length;
  await page.keyboard.press('Enter');
  await h.until(page, () => standIn.callsOf(button.command).length === calls + 1);
  assert.equal(await disabled(page, button.id), true, `${button.id} while its work runs`);
  if (during) await during();
  pending.resolve(button.answer);
  if (button.ends) await h.until(page, () => standIn.dialogs.some((d, i) => i >= dialogs && d.kind === button.ends));
  await page.waitForFunction((id) => !document.getElementById(id).disabled && !state.busy && !state.updateBusy, button.id);
}

test('a button disabled by its own work has the focus again when the work ends', async () => {
  for (const button of BUTTONS) {
    for (const language of ['en', 'ja']) {
      const { page, standIn, context, errors } = await ready(button, language);
      await page.focus(`#${button.id}`);
      await pressAndAnswer(page, standIn, button);
      assert.equal(await focused(page), button.id, `${button.id} (${language})`);
      const ring = await page.evaluate(() => getComputedStyle(document.activeElement).outlineStyle);
      assert.equal(ring, 'solid', `${button.id} (${language}): focus ring`);
      if (button.id === 'update-check') {
        await page.screenshot({ path: h.artifactPath(`update-check-focus-${language}.png`) });
      }
      assert.deepEqual(errors, []);
      await context.close();
    }
  }
});

test('the focus is left where the user put it while the work ran, and out of an open dialog', async () => {
  for (const button of BUTTONS) {
    const { page, standIn, context } = await ready(button);
    await page.focus(`#${button.id}`);
    await pressAndAnswer(page, standIn, button, () => page.focus('#rescan'));
    assert.equal(await focused(page), 'rescan', button.id);

    // A dialog opened meanwhile keeps the focus.
    await page.focus(`#${button.id}`);
    await pressAndAnswer(page, standIn, button, async () => {
      await page.evaluate(() => showComponents());
      await page.waitForFunction(() => document.activeElement === document.getElementById('modal-title'));
    });
    assert.equal(await focused(page), 'modal-title', button.id);
    await context.close();
  }
});
