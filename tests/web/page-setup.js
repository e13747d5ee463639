// What the browser test files share: one page server (and the browser) for
// a file's tests, the English texts with their lookup and fill-in, and reads
// of an element's text and state.
'use strict';

const test = require('node:test');
const h = require('./harness');

// The page server for this file's tests, as h.openPage takes it: its
// `server` and `url` are filled in before the first test; it closes, with
// the browser, after the last.
function servePage() {
  const served = {};
  test.before(async () => { Object.assign(served, await h.startServer()); });
  test.after(async () => {
    await h.closeBrowser();
    served.server.close();
  });
  return served;
}

const T = h.loadStrings('en');
// The English text of a key (the key itself where there is none), and the
// same with its {placeholders} filled in from `values`.
const t = (key) => (Object.prototype.hasOwnProperty.call(T, key) ? T[key] : key);
const f = (key, values) => t(key).replace(/\{(\w+)\}/g, (whole, word) => (word in values ? String(values[word]) : whole));

const text = (page, id) => page.evaluate((i) => document.getElementById(i).textContent, id);
const disabled = (page, id) => page.evaluate((i) => document.getElementById(i).disabled, id);
const hidden = (page, id) => page.evaluate((i) => document.getElementById(i).hidden, id);

module.exports = { servePage, t, f, text, disabled, hidden };
