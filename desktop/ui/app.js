// Banklift's page: every screen and flow of the window. It talks to the
// program only through window.liftShell (commands, events, dialogs, the
// window). Plain ES2017 for the oldest supported system web view: no modules,
// no framework, no build step.
//
// Every text that comes from outside the page (installer and bank names,
// paths, error texts, names from the receipt, the string tables themselves)
// reaches the document through textContent or created elements, never as
// markup.
'use strict';

// Shown on the mail button and in the about line.
var MAKER_CONTACT = 'banklift@updates.invalid';
var MAKER_SOCIAL = '@banklift';

var LANGUAGES = [
  { code: 'zh-CN', label: '简体中文' },
  { code: 'ja', label: '日本語' },
  { code: 'ko', label: '한국어' },
  { code: 'en', label: 'English' },
  { code: 'es', label: 'Español' },
  { code: 'pt-BR', label: 'Português (Brasil)' }
];

var state = {
  language: 'en',
  s: {},
  results: null,
  lastPackage: null,
  selectedPaths: [],
  busy: false,
  phase: 'scanning',
  batchProgress: null,
  smoke: null,
  macos: '',
  helper: null,
  system: 'Darwin',
  windowsV2: null,
  windowsVoiceRefs: null,
  scanFinished: false,
  winCheck: null,
  winSelected: {},
  winArtwork: {},
  winPrivilegeError: null,
  version: '',
  update: null,
  updateBusy: false,
  updateAuto: true
};

// ---------------------------------------------------------------------------
// Small helpers

function $(id) {
  return document.getElementById(id);
}

function hasOwn(object, key) {
  return object !== null && typeof object === 'object' &&
    Object.prototype.hasOwnProperty.call(object, key);
}

function noop() {}

function errorText(error) {
  if (typeof error === 'string') return error;
  if (error && typeof error.message === 'string') return error.message;
  return String(error);
}

function isLanguage(code) {
  return LANGUAGES.some(function (language) { return language.code === code; });
}

function isWindows() {
  return String(state.system).toLowerCase() === 'windows';
}

function asList(value) {
  return Array.isArray(value) ? value : [];
}

// The part after the last "/" or "\".
function fileName(path) {
  var text = path === undefined || path === null ? '' : String(path);
  var cut = Math.max(text.lastIndexOf('/'), text.lastIndexOf('\\'));
  return text.slice(cut + 1);
}

function setText(id, text) {
  $(id).textContent = text === undefined || text === null ? '' : String(text);
}

function show(id, visible) {
  $(id).hidden = !visible;
}

function element(tag, className, text) {
  var node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined && text !== null) node.textContent = String(text);
  return node;
}

function makeButton(label, handler, primary) {
  var button = element('button', primary ? 'primary' : '', label);
  button.type = 'button';
  button.addEventListener('click', handler);
  return button;
}

// ---------------------------------------------------------------------------
// Texts

// Own properties only: a key such as "constructor" must not reach the
// prototype, and a code without a text is shown as it is.
function s(key) {
  if (key === undefined || key === null) return '';
  var name = String(key);
  if (hasOwn(state.s, name) && typeof state.s[name] === 'string') return state.s[name];
  return name;
}

function fmt(template, values) {
  return String(template).replace(/\{([A-Za-z0-9_]+)\}/g, function (whole, word) {
    return hasOwn(values, word) ? String(values[word]) : whole;
  });
}

// ---------------------------------------------------------------------------
// Shell access

function invoke(name, args) {
  try {
    return Promise.resolve(window.liftShell.invoke(name, args || {}));
  } catch (error) {
    return Promise.reject(error);
  }
}

function diag(message) {
  invoke('diag', { message: String(message) }).catch(noop);
}

function dialogs() {
  return window.liftShell.dialog;
}

async function message(text) {
  try {
    await dialogs().message(text, { title: 'Banklift', kind: 'info' });
  } catch (error) {
    window.alert(text);
  }
}

async function errorBox(text) {
  try {
    await dialogs().message(text, { title: 'Banklift', kind: 'error' });
  } catch (error) {
    window.alert(text);
  }
}

async function ask(text, title) {
  try {
    return (await dialogs().ask(text, { title: title || 'Banklift' })) === true;
  } catch (error) {
    return window.confirm(text);
  }
}

// Always a list of paths; empty when nothing was chosen.
async function pickFiles(options) {
  var picked;
  try {
    picked = await dialogs().open(options);
  } catch (error) {
    await errorBox(errorText(error));
    return [];
  }
  if (typeof picked === 'string') return picked ? [picked] : [];
  return asList(picked).filter(function (path) { return typeof path === 'string' && path; });
}

// ---------------------------------------------------------------------------
// Screens, status, activity and the modal

function showScreen(name) {
  show('notice', name === 'notice');
  show('main', name === 'main');
}

function setStatus(text) {
  setText('status', text);
}

function setResults(text) {
  setText('results', text);
}

function beginActivity(phase) {
  state.busy = true;
  state.phase = phase;
  state.batchProgress = null;
  refreshActivity();
}

function refreshActivity() {
  show('activity', true);
  $('install').disabled = true;
  $('start').disabled = true;
  if (state.batchProgress) {
    setStatus(fmt(s('batch_working'), state.batchProgress) + '\n' + s(state.batchProgress.phase));
  } else {
    setStatus(s(state.phase));
  }
}

function endActivity() {
  state.busy = false;
  state.batchProgress = null;
  show('activity', false);
  $('start').disabled = false;
  updateInstallButton();
}

function onBatchStep(event) {
  var payload = event ? event.payload : null;
  if (payload === null || typeof payload !== 'object') return;
  state.batchProgress = payload;
  if (state.busy) refreshActivity();
}

function onProgress(event) {
  var payload = event ? event.payload : null;
  if (payload === null || typeof payload !== 'object') return;
  state.phase = payload.phase;
  state.batchProgress = null;
  if (state.busy) refreshActivity();
}

function openModal(title) {
  setText('modal-title', title);
  var body = $('modal-body');
  while (body.firstChild) body.removeChild(body.firstChild);
  show('modal', true);
  return body;
}

function closeModal() {
  show('modal', false);
}

// ---------------------------------------------------------------------------
// Start, notice and language

function fillLanguageSelect(select, selected) {
  while (select.firstChild) select.removeChild(select.firstChild);
  LANGUAGES.forEach(function (language) {
    var option = element('option', '', language.label);
    option.value = language.code;
    select.appendChild(option);
  });
  select.value = selected;
}

var notice = { current: 'en', resolve: null, request: 0 };

async function showNotice(language) {
  var request = ++notice.request;
  var text = await invoke('notice', { language: language });
  // A slower answer for an earlier choice must not overwrite a later one.
  if (request !== notice.request) return;
  text = text || {};
  setText('notice-title', text.title);
  setText('notice-body', text.body);
  setText('notice-ack-label', text.ack);
  setText('notice-exit', text.exit_label);
  setText('notice-continue', text.continue_label);
  document.documentElement.lang = language;
  $('notice-ack').checked = false;
  $('notice-continue').disabled = true;
  $('notice-body').scrollTop = 0;
  fillLanguageSelect($('notice-language'), language);
}

async function noticeGate(language) {
  notice.current = language;
  showScreen('notice');
  await showNotice(language);
  return new Promise(function (resolve) {
    notice.resolve = resolve;
  });
}

function onNoticeLanguage() {
  var code = $('notice-language').value;
  notice.current = code;
  showNotice(code).catch(function (error) { errorBox(errorText(error)); });
}

function onNoticeAck() {
  $('notice-continue').disabled = !$('notice-ack').checked;
}

function onNoticeContinue() {
  if (!$('notice-ack').checked || !notice.resolve) return;
  var resolve = notice.resolve;
  notice.resolve = null;
  show('notice', false);
  resolve(notice.current);
}

function onNoticeExit() {
  invoke('exit_app', { code: 0 }).catch(noop);
}

async function setLanguage(code) {
  var table = await invoke('strings', { language: code });
  state.language = code;
  state.s = table !== null && typeof table === 'object' ? table : {};
  render();
}

function onMainLanguage() {
  var code = $('language').value;
  setLanguage(code).catch(function (error) {
    $('language').value = state.language;
    errorBox(errorText(error));
  });
}

function render() {
  document.documentElement.lang = state.language;
  fillLanguageSelect($('language'), state.language);
  setText('lang-label', s('language'));

  setText('author', s('author') + '  ·  ' + MAKER_SOCIAL);
  setText('mail-btn', MAKER_CONTACT);

  setText('notices-btn', s('third_party_notices'));
  setText('rescan', s('rescan'));
  setText('update-check', s('update_check'));
  setText('version', state.version ? fmt(s('version_label'), { version: state.version }) : '');
  setText('update-auto-label', s('update_auto'));
  $('update-auto').checked = state.updateAuto;
  renderUpdateBanner();

  ['activation-title', 'activation-scope', 'activation-guidance', 'deactivation-guidance',
    'activation-macos-note', 'authorizer-tools-title'].forEach(function (id) {
    setText(id, s(id.replace(/-/g, '_')));
  });

  setText('authorizer-details-label', s('authorizer_details'));
  setText('modern-title', s('modern_title'));
  setText('modern-desc', s('modern_support'));
  setText('modern-download', s('download_official'));
  setText('modern-open', s('open_authorizer'));
  setText('legacy-open', s('open_authorizer'));
  setText('legacy-title', s('legacy_title'));
  setText('legacy-desc', s('legacy_support'));
  setText('legacy-extract', s('get_legacy'));

  setText('add', s('check_installer'));
  setText('queue', s('edit_queue'));
  setText('start', s('start_check'));
  setText('install', s('install'));
  setText('manage', s('manage'));
  setText('deactivate', s('deactivate'));
  updateInstallButton();
  drawComponentsButton();

  renderPlatformVariant();

  if (state.lastPackage) showBatch(state.lastPackage);
  if (state.results) {
    showScanReport();
  } else {
    $('modern-open').disabled = true;
    $('legacy-open').disabled = true;
    setStatus(s('scanning'));
  }

  if (state.selectedPaths.length && !state.lastPackage) {
    setResults(state.selectedPaths.map(fileName).join('\n'));
    setStatus(s('queue_pending'));
  } else if (!state.selectedPaths.length && !state.lastPackage && !state.winCheck) {
    setResults('');
  }

  renderWindowsParts();
  if (state.busy) refreshActivity();
}

// Elements that only the Windows variant shows stay hidden everywhere else.
function renderPlatformVariant() {
  if (isWindows()) {
    renderWindowsTexts();
    return;
  }
  ['modern-choose', 'legacy-choose', 'win-guide', 'add-folder', 'win-banks',
    'windows-privilege-warning', 'windows-v2-warning', 'windows-refs-warning'].forEach(function (id) {
    show(id, false);
  });
  show('activation-macos-note', true);
  show('components', true);
}

// ---------------------------------------------------------------------------
// Import queue, batch check, install

function checkSelection(paths) {
  state.selectedPaths = paths.slice();
  state.lastPackage = null;
  state.winCheck = null;
  state.winSelected = {};
  state.winArtwork = {};
  $('install').disabled = true;
  if (!state.selectedPaths.length) {
    setResults(s('queue_empty'));
    setStatus(s('queue_empty'));
  } else {
    setResults(state.selectedPaths.map(fileName).join('\n'));
    setStatus(s('queue_pending'));
  }
}

function mergeIntoQueue(paths) {
  var queue = state.selectedPaths.slice();
  paths.forEach(function (path) {
    if (queue.indexOf(path) < 0) queue.push(path);
  });
  return queue;
}

async function chooseInstaller() {
  if (state.busy) return;
  var picked = await pickFiles({
    multiple: true,
    directory: false,
    filters: [
      { name: 'Installer', extensions: ['exe', 'iso'] },
      { name: 'All files', extensions: ['*'] }
    ]
  });
  if (!picked.length || state.busy) return;
  checkSelection(mergeIntoQueue(picked));
}

function editQueue() {
  if (state.busy) return;
  var body = openModal(s('edit_queue'));
  var marked = {};
  var list = element('ul', 'queue-list');
  state.selectedPaths.forEach(function (path, index) {
    var row = element('li', 'queue-entry', path);
    row.title = path;
    row.setAttribute('role', 'option');
    row.setAttribute('aria-selected', 'false');
    row.addEventListener('click', function () {
      marked[index] = !marked[index];
      row.classList.toggle('marked', marked[index]);
      row.setAttribute('aria-selected', marked[index] ? 'true' : 'false');
    });
    list.appendChild(row);
  });
  body.appendChild(list);

  var row = element('div', 'button-row');
  row.appendChild(makeButton(s('remove_selected'), function () {
    if (state.busy) return;
    var kept = state.selectedPaths.filter(function (path, index) { return !marked[index]; });
    if (kept.length === state.selectedPaths.length) return;
    closeModal();
    checkSelection(kept);
  }));
  row.appendChild(makeButton(s('clear_queue'), function () {
    if (state.busy) return;
    closeModal();
    checkSelection([]);
  }));
  body.appendChild(row);
}

async function startCheck() {
  if (state.busy) return;
  if (isWindows()) return startWindowsCheck();
  if (!state.selectedPaths.length) return;
  var paths = state.selectedPaths.slice();
  state.lastPackage = null;
  beginActivity('reading_package');
  setResults(paths.map(fileName).join('\n'));
  setStatus(s('reading_package'));
  try {
    var answer = await invoke('check_batch_command', { paths: paths });
    endActivity();
    state.lastPackage = answer !== null && typeof answer === 'object' ? answer : { banks: [], items: [] };
    updateInstallButton();
    showBatch(state.lastPackage);
  } catch (error) {
    endActivity();
    setStatus(s('scan_error') + '\n' + errorText(error));
  }
}

function showBatch(answer) {
  var lines = [fmt(s('batch_ready'), { count: asList(answer.banks).length })];
  asList(answer.items).forEach(function (item) {
    if (item === null || typeof item !== 'object') return;
    lines.push(fileName(item.source) + ' · ' + s(item.state));
    if (item.error !== undefined && item.error !== null && item.error !== '') {
      lines.push('  ' + item.error);
    }
    asList(item.banks).forEach(function (bank) {
      if (bank === null || typeof bank !== 'object') return;
      lines.push('  ' + bank.name + ' · ' + s(bank.status));
    });
  });
  setResults(lines.join('\n'));
  setStatus(lines[0]);
}

function packageBanks() {
  return state.lastPackage ? asList(state.lastPackage.banks) : [];
}

function installEnabled() {
  if (isWindows()) return windowsInstallEnabled();
  var banks = packageBanks();
  return banks.length > 0 && banks.every(function (bank) {
    return !(bank && bank.status === 'unknown-identity');
  });
}

function updateInstallButton() {
  $('install').disabled = !(installEnabled() && !state.busy);
}

async function installPackage() {
  if (state.busy) return;
  if (isWindows()) return installWindows();
  var batch = state.lastPackage;
  var banks = packageBanks();
  if (!banks.length) return;

  var prepared;
  try {
    prepared = await invoke('prepare_install', { manifest: batch.manifest });
  } catch (error) {
    await errorBox(errorText(error));
    return;
  }
  if (!prepared || prepared.ok !== true) {
    await message(s('need_date_helper'));
    showComponents();
    return;
  }

  var lines = banks.map(function (bank) { return bank.name + ' · ' + s(bank.status); });
  var yes = await ask(lines.join('\n') + '\n\n' + s('install_confirm'), s('install'));
  // Another flow may have started, or the batch been replaced, while asking.
  if (!yes || state.busy || state.lastPackage !== batch) return;
  await runSystem('install', [String(batch.manifest), String(prepared.helper)]);
}

async function runSystem(operation, args) {
  beginActivity('applying_changes');
  try {
    var answer = await invoke('run_system', { operation: operation, arguments: args });
    endActivity();
    var text = s(answer !== null && typeof answer === 'object' ? answer.state : '');
    setStatus(text);
    state.lastPackage = null;
    setResults(text);
    $('install').disabled = true;
    await message(text);
  } catch (error) {
    endActivity();
    setStatus(s('scan_error') + '\n' + errorText(error));
  }
}

// ---------------------------------------------------------------------------
// Manage: uninstall, restore, recover

async function manageInstalled() {
  if (state.busy) return;
  if (isWindows()) return manageWindows();
  var owned;
  try {
    owned = await invoke('owned_entries');
  } catch (error) {
    await errorBox(errorText(error));
    return;
  }
  if (owned === null || typeof owned !== 'object' || Array.isArray(owned)) owned = {};

  var ids = Object.keys(owned);
  var names = ids.map(function (id) {
    var entry = owned[id];
    if (typeof entry === 'string') return entry;
    if (entry !== null && typeof entry === 'object' && typeof entry.name === 'string') return entry.name;
    return id;
  });
  var missing = ids.filter(function (id) {
    var entry = owned[id];
    return entry !== null && typeof entry === 'object' && entry.registered === false;
  });

  var body = openModal(s('manage'));
  function confirmThen(text, title, operation, args) {
    return async function () {
      if (state.busy) return;
      if (!(await ask(text, title)) || state.busy) return;
      closeModal();
      await runSystem(operation, args);
    };
  }

  if (ids.length) {
    var list = element('ul', 'owned-list');
    ids.forEach(function (id, index) {
      var row = element('li', 'owned-entry');
      var label = names[index];
      if (missing.indexOf(id) >= 0) label += ' · ' + s('registration_missing');
      row.appendChild(element('span', 'owned-name', label));
      row.appendChild(makeButton(s('uninstall'),
        confirmThen(s('uninstall_confirm'), names[index], 'uninstall', [id])));
      list.appendChild(row);
    });
    body.appendChild(list);
  } else {
    body.appendChild(element('p', '', s('no_owned')));
  }

  var actions = element('div', 'button-row');
  if (missing.length) {
    var missingNames = missing.map(function (id) { return names[ids.indexOf(id)]; });
    actions.appendChild(makeButton(s('restore_registration'),
      confirmThen(missingNames.join('\n') + '\n\n' + s('restore_confirm'),
        s('restore_registration'), 'restore', missing)));
  }
  if (ids.length) {
    actions.appendChild(makeButton(s('uninstall_all'),
      confirmThen(names.join('\n') + '\n\n' + s('uninstall_confirm'),
        s('uninstall_all'), 'uninstall-many', ids)));
  }
  // Recovery only rolls an interrupted operation back: no question first.
  actions.appendChild(makeButton(s('recover'), function () {
    if (state.busy) return;
    closeModal();
    runSystem('recover', []);
  }));
  body.appendChild(actions);
}

// ---------------------------------------------------------------------------
// Closing the window

function installCloseHook() {
  function onCloseRequested(event) {
    if (state.busy) {
      event.preventDefault();
      message($('status').textContent);
      return;
    }
    // Should closing the window not end the program, end it ourselves.
    setTimeout(function () {
      invoke('exit_app', { code: 0 }).catch(noop);
    }, 400);
  }
  try {
    var registered = window.liftShell.currentWindow.onCloseRequested(onCloseRequested);
    Promise.resolve(registered).catch(function (error) {
      diag('close handler unavailable: ' + errorText(error));
    });
  } catch (error) {
    diag('close handler unavailable: ' + errorText(error));
  }
}

// ---------------------------------------------------------------------------
// Authorizer, components and update flows. The page calls these at fixed
// points (start, render, the date helper road); they are filled in with the
// Authorizer cards, the date component dialog and the update banner.

function startScan() {}

function showScanReport() {}

function drawComponentsButton() {
  var code = state.helper ? state.helper.state : null;
  var flagged = code === 'component_missing' || code === 'component_update';
  setText('components', s('components_title') + (flagged ? ' !' : ''));
}

function showComponents() {}

function renderUpdateBanner() {
  show('update-banner', false);
}

function startUpdateCheck() {}

function smokeRun() {
  return Promise.reject(new Error('smoke run is not available in this build'));
}

// ---------------------------------------------------------------------------
// Windows variant: the program reports "Darwin" on macOS, so these stay
// inert there. They take over the buttons only on Windows.

function renderWindowsTexts() {}

function renderWindowsParts() {}

function windowsInstallEnabled() {
  return false;
}

function startWindowsCheck() {}

function installWindows() {}

function manageWindows() {}

// ---------------------------------------------------------------------------
// Wiring and start

function bind(id, handler, kind) {
  $(id).addEventListener(kind || 'click', handler);
}

function wire() {
  bind('notice-language', onNoticeLanguage, 'change');
  bind('notice-ack', onNoticeAck, 'change');
  bind('notice-continue', onNoticeContinue);
  bind('notice-exit', onNoticeExit);
  bind('language', onMainLanguage, 'change');

  bind('add', chooseInstaller);
  bind('queue', editQueue);
  bind('start', startCheck);
  bind('install', installPackage);
  bind('manage', manageInstalled);
  bind('components', function () { if (!state.busy) showComponents(); });

  bind('modal-close', closeModal);
  bind('modal', function (event) {
    if (event.target === $('modal')) closeModal();
  });

  try {
    window.liftShell.listen('batch_step', onBatchStep);
    window.liftShell.listen('progress', onProgress);
  } catch (error) {
    diag('event listeners unavailable: ' + errorText(error));
  }
  installCloseHook();
}

async function main() {
  wire();
  diag('ui: page loaded, shell interface ' + (window.liftShell ? 'found' : 'missing'));
  try {
    var info = await invoke('bootstrap');
    if (info === null || typeof info !== 'object') info = {};
    diag('ui: bootstrap ok, language=' + info.language + ' smoke=' + (info.smoke ? 'yes' : 'no'));
    state.macos = typeof info.macos_version === 'string' ? info.macos_version : '';
    state.version = typeof info.version === 'string' ? info.version : '';
    state.updateAuto = info.update_check_at_startup !== false;
    state.system = typeof info.system === 'string' ? info.system : 'Darwin';
    state.smoke = info.smoke === undefined || info.smoke === null ? null : info.smoke;

    var language = isLanguage(info.language) ? info.language : 'en';
    if (isLanguage(info.preview)) {
      language = info.preview;
    } else if (state.smoke === null) {
      language = await noticeGate(language);
    }
    await setLanguage(language);
    showScreen('main');

    if (state.smoke !== null) {
      try {
        await smokeRun();
      } catch (error) {
        diag('smoke: failed ' + errorText(error));
        await invoke('exit_app', { code: 1 });
      }
    } else {
      startScan();
      if (state.updateAuto) startUpdateCheck(false);
    }
  } catch (error) {
    diag('ui: main failed ' + errorText(error));
    setStatus(errorText(error));
    showScreen('main');
  }
}

window.addEventListener('error', function (event) {
  var error = event.error;
  diag('error: ' + (error && error.message ? error.message : event.message));
});

window.addEventListener('unhandledrejection', function (event) {
  var reason = event.reason;
  diag('rejection: ' + (reason && reason.message ? reason.message : String(reason)));
});

document.addEventListener('DOMContentLoaded', function () {
  main();
});
