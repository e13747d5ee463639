// The contract between the page and the program, tests/contract/commands.json,
// as the browser stand-in uses it: the example answers and rejection texts of
// every command, the example payloads of the events, and the check that an
// answer the stand-in gives has the members the program's answers have.
//
// The C++ contract test runs every case through the program's command table
// and checks its answers against the same file, so an answer of the stand-in
// that passes here is one the program can give: it may differ in values,
// never in members. Where the file gives several cases of one command, an
// answer matches when each of its objects has the members of one example at
// the same place, whichever case that example belongs to; an array's
// elements may be shaped like any example element at that place, and an
// object whose only member is "*" stands for any member names. Scalars
// (texts, numbers, booleans, null) may stand for each other: the values are
// the tests' to choose.
'use strict';

const fs = require('fs');
const path = require('path');

const FILE = path.resolve(__dirname, '..', 'contract', 'commands.json');
const CONTRACT = JSON.parse(fs.readFileSync(FILE, 'utf8'));

function copy(value) {
  return value === undefined ? undefined : JSON.parse(JSON.stringify(value));
}

function isObject(value) {
  return value !== null && typeof value === 'object' && !Array.isArray(value);
}

function isStar(value) {
  return isObject(value) && Object.keys(value).length === 1 && '*' in value;
}

function kindName(value) {
  if (Array.isArray(value)) return 'array';
  if (isObject(value)) return 'object';
  return 'scalar';
}

function entry(name) {
  const found = CONTRACT.commands[name];
  if (!found) throw new Error(`the contract has no command ${name}`);
  return found;
}

function contractCase(name, caseName) {
  const found = entry(name).cases[caseName];
  if (!found) throw new Error(`the contract has no case ${name}/${caseName}`);
  return found;
}

// An example as a value the program could send: an object standing for any
// member names has none.
function realise(example) {
  if (Array.isArray(example)) return example.map(realise);
  if (!isObject(example)) return example;
  if (isStar(example)) return {};
  const out = {};
  for (const key of Object.keys(example)) out[key] = realise(example[key]);
  return out;
}

// Empty when `value` has the members of one of `examples` (the examples that
// stand at this place); else where it first differs from the first of them.
function difference(value, examples, where) {
  let first = '';
  for (const example of examples) {
    const found = against(value, example, examples, where);
    if (!found) return '';
    if (!first) first = found;
  }
  return first || `${where}: the contract has nothing here`;
}

function against(value, example, all, where) {
  if (!Array.isArray(example) && !isObject(example)) {
    return Array.isArray(value) || isObject(value) ? `${where}: ${kindName(value)} where the contract has a scalar` : '';
  }
  if (Array.isArray(example)) {
    if (!Array.isArray(value)) return `${where}: ${kindName(value)} where the contract has an array`;
    const elements = [];
    all.filter(Array.isArray).forEach((list) => elements.push(...list));
    for (let i = 0; i < value.length; i++) {
      if (!elements.length) return `${where}[${i}]: an element where the contract has none`;
      const found = difference(value[i], elements, `${where}[${i}]`);
      if (found) return found;
    }
    return '';
  }
  if (!isObject(value)) return `${where}: ${kindName(value)} where the contract has an object`;
  if (isStar(example)) {
    const members = all.filter(isStar).map((star) => star['*']);
    for (const key of Object.keys(value)) {
      const found = difference(value[key], members, `${where}.${key}`);
      if (found) return found;
    }
    return '';
  }
  const keys = Object.keys(example);
  const got = Object.keys(value);
  if (got.join('\n') !== keys.join('\n')) {
    return `${where}: members ${got.join(' ') || '(none)'} where the contract has ${keys.join(' ')}`;
  }
  // Below, every example at the same place counts, whichever case it is of.
  for (const key of keys) {
    const here = all.filter((other) => isObject(other) && !isStar(other) && key in other).map((other) => other[key]);
    const found = difference(value[key], here, `${where}.${key}`);
    if (found) return found;
  }
  return '';
}

function replyExamples(name) {
  const cases = entry(name).cases;
  return Object.keys(cases).filter((c) => 'reply' in cases[c]).map((c) => cases[c].reply);
}

// Empty when `value` could be an answer of the command; else why not.
function answerDifference(name, value) {
  const examples = replyExamples(name);
  if (!examples.length) return `${name}: the program only rejects this command`;
  return difference(value, examples, name);
}

function eventDifference(name, payload) {
  const event = CONTRACT.events[name];
  if (!event) return `${name}: no such event in the contract`;
  return difference(payload, [event.payload], name);
}

// Applies a test's change (a function that edits the copy, or returns a
// new value) and insists that only values changed.
function varied(value, change, check, what) {
  let result = value;
  if (change) {
    const returned = change(result);
    if (returned !== undefined) result = returned;
  }
  const found = check(result);
  if (found) throw new Error(`${what}: a variation may change values, never members: ${found}`);
  return result;
}

const contract = {
  // A fresh copy of a case's example answer, with the test's change.
  reply(name, caseName, change) {
    const found = contractCase(name, caseName);
    if (!('reply' in found)) throw new Error(`${name}/${caseName} is a rejection`);
    return varied(realise(copy(found.reply)), change, (value) => answerDifference(name, value), `${name}/${caseName}`);
  },
  // A fresh copy of the example at a place inside a case's answer (keys and
  // indexes; "*" for the value of any member), to build answers from; an
  // object example gets the given values, which must be among its members.
  member(name, caseName, place, values) {
    const found = contractCase(name, caseName);
    let value = found.reply;
    for (const step of place) {
      if (value === null || typeof value !== 'object' || !(step in value)) {
        throw new Error(`${name}/${caseName} has nothing at ${place.join('.')}`);
      }
      value = value[step];
    }
    const made = realise(copy(value));
    if (values === undefined) return made;
    const unknown = Object.keys(values).filter((key) => !isObject(made) || !(key in made));
    if (unknown.length) throw new Error(`${name}/${caseName} has no member ${unknown.join(', ')} at ${place.join('.')}`);
    return Object.assign(made, values);
  },
  // A case's exact rejection text.
  error(name, caseName) {
    const found = contractCase(name, caseName);
    if (!('error' in found)) throw new Error(`${name}/${caseName} is an answer`);
    return found.error;
  },
  // A fresh copy of an event's example payload with other values.
  event(name, values) {
    const event = CONTRACT.events[name];
    if (!event) throw new Error(`the contract has no event ${name}`);
    return varied(copy(event.payload), (payload) => Object.assign(payload, values || {}),
      (payload) => eventDifference(name, payload), name);
  },
  // The names of the commands, in the file's order.
  commands() {
    return Object.keys(CONTRACT.commands);
  },
  answerDifference,
  eventDifference
};

module.exports = { contract };
