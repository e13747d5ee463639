// Banklift's page: every screen and flow of the window. It talks to the
// program only through window.liftShell (commands, events, dialogs, the
// window). Plain ES2017 for the oldest supported system web view: no modules,
// no framework, no build step.
//
// Every text that comes from outside the page (installer and bank names,
// paths, error texts, names from the receipt, the string tables themselves)
// reaches the document through textContent or created elements, never as
// markup.
//
// Contents: the shared pieces first, then the flows in the order the page
// runs them. A flow holds its macOS form, then its Windows form: the program
// reports "Darwin" on macOS and answers every Windows command as
// unavailable, so the Windows forms never run there.
//   1. Page state
//   2. Small helpers
//   3. Shell bridge: commands and dialogs
//   4. Texts
//   5. Screens, status, activity and the modal
//   6. The notice
//   7. Main screen: language and texts
//   8. Environment and Authorizer scan, and the Windows warning cards
//   9. Import queue and batch check, and the Windows bank list
//  10. Install
//  11. Manage: uninstall, restore, recover
//  12. Official components: the date component
//  13. Authorizer tools: open, choose, deactivate, the 5.3.1 updater
//  14. Update banner, update check and its setting
//  15. Smoke run
//  16. Start-up: wiring, closing the window, main

'use strict';

// ===========================================================================
// 1. Page state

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
  // The maker's address, as the program's bootstrap gives it.
  contact: '',
  update: null,
  updateBusy: false,
  updateAuto: true
};

// ===========================================================================
// 2. Small helpers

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

function isObject(value) {
  return value !== null && typeof value === 'object' && !Array.isArray(value);
}

function objectOr(value) {
  return isObject(value) ? value : {};
}

function textOr(value, fallback) {
  return typeof value === 'string' && value !== '' ? value : fallback;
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

function clearNode(id) {
  var node = $(id);
  while (node.firstChild) node.removeChild(node.firstChild);
  return node;
}

function element(tag, className, text) {
  var node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined && text !== null) node.textContent = String(text);
  return node;
}

function paragraph(text, className) {
  return element('p', className || '', text);
}

function makeButton(label, handler, primary) {
  var button = element('button', primary ? 'primary' : '', label);
  button.type = 'button';
  button.addEventListener('click', handler);
  return button;
}

// ===========================================================================
// 3. Shell bridge: commands and dialogs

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

// ===========================================================================
// 4. Texts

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

// Backend codes and the string-table keys that explain them.
var WIN_TEXT = {
  native_v2_not_installed: 'win_reuse_uninstalled',
  voice_payload_missing: 'win_reuse_payload_missing',
  voice_payload_unverified: 'win_reuse_payload_bad',
  voice_source_unsafe: 'win_reuse_source_unsafe',
  added_artwork_changed: 'win_artwork_changed',
  windows_vc_runtime_missing: 'win_reuse_vc_runtime',
  windows_helpers_missing: 'win_reuse_helpers_missing',
  windows_helpers_unverified: 'win_reuse_helpers_bad',
  installation_evidence_missing: 'win_reuse_cache_missing',
  installation_evidence_unverified: 'win_reuse_no_proof',
  existing_registration_requires_review: 'win_reuse_conflict',
  needs_verified_windows_date: 'win_reuse_blocked',
  native_history_unproven: 'win_reuse_history',
  inherit_native_v2_time: 'win_reuse_v2_date',
  preserve_existing_v5_date: 'win_reuse_v5_date',
  first_install_date: 'win_import_first_date',
  copied_files_missing: 'win_reuse_payload_missing',
  copied_files_changed: 'win_reuse_owned_changed',
  voice_files_in_use: 'win_files_in_use',
  uac_cancelled: 'win_reuse_uac_cancelled',
  cleanup_pending: 'win_reuse_cleanup_pending',
  not_owned: 'win_not_owned',
  authorizer_missing: 'win_authorizer_none',
  authorizer_not_legacy: 'win_authorizer_not_5031',
  authorizer_not_official: 'win_authorizer_not_official',
  authorizer_package_unsupported: 'win_extract_unsupported',
  authorizer_package_without_authorizer: 'win_extract_not_found',
  authorizer_package_needs_space: 'win_extract_needs_space',
  registered: 'win_done_registered',
  already_registered: 'batch_installed',
  removed: 'win_done_removed',
  restored: 'win_done_restored',
  failed: 'win_failed',
  registration_missing: 'registration_missing',
  registration_changed: 'win_state_registration_changed',
  install_interrupted: 'win_state_install_interrupted',
  unreadable: 'win_state_registration_changed',
  iso_needs_folder: 'win_iso_hint'
};

function winText(code) {
  var text = code === undefined || code === null ? '' : String(code);
  if (text === '') return s('win_failed');
  if (hasOwn(WIN_TEXT, text)) return s(WIN_TEXT[text]);
  return s(text);
}

// ===========================================================================
// 5. Screens, status, activity and the modal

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
  setEnabled('start', false);
  if (isWindows()) renderWindowsControls();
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
  updateStartButton();
  updateInstallButton();
  if (isWindows()) renderWindowsParts();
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

// A focused button that its own work disables loses the keyboard focus (a
// disabled control cannot hold it), which leaves a keyboard user nowhere
// once the work ends. Such a button takes the focus back when it is enabled
// again, unless the focus has gone somewhere else meanwhile or a dialog is
// open.
var focusReturns = {};

function setEnabled(id, enabled) {
  var button = $(id);
  if (!enabled) {
    if (document.activeElement === button) focusReturns[id] = true;
    button.disabled = true;
    return;
  }
  button.disabled = false;
  if (!focusReturns[id]) return;
  delete focusReturns[id];
  var active = document.activeElement;
  if ((!active || active === document.body || active === button) && !modalOpen()) button.focus();
}

// The modal dialog behaves as a modal dialog does, by this script alone (the
// oldest supported web view has neither the inert attribute nor
// <dialog>.showModal()): the focus moves into it when it opens and back to
// what opened it when it closes, Tab and Shift+Tab go round inside it, Escape
// closes it as its close button does, and nothing behind it takes the focus
// or a click (its backdrop covers the window).
var modal = { opener: null };

var FOCUSABLE = 'button, input, select, textarea, summary, a[href], [tabindex]';

function modalOpen() {
  return !$('modal').hidden;
}

// Whether the user can reach a control: enabled, in the tab order, drawn,
// and not inside a folded section (whose summary alone stays reachable).
function reachable(node) {
  if (node.disabled || node.tabIndex < 0 || node.getClientRects().length === 0) return false;
  for (var up = node.parentNode; up && up !== document; up = up.parentNode) {
    if (up.hidden) return false;
    if (up.nodeName === 'DETAILS' && !up.open) {
      var summary = up.querySelector('summary');
      if (!summary || !summary.contains(node)) return false;
    }
  }
  return true;
}

// What Tab may reach in the dialog, in document order.
function modalFocusables() {
  return Array.prototype.filter.call($('modal').querySelectorAll(FOCUSABLE), reachable);
}

// Focuses the first of the nodes, from `start` on and round, that takes it.
function focusFirst(nodes, start, step) {
  for (var i = 0; i < nodes.length; i++) {
    var node = nodes[(start + i * step + nodes.length * nodes.length) % nodes.length];
    node.focus();
    if (document.activeElement === node) return true;
  }
  return false;
}

// Where the focus enters the dialog: the body's first control, unless that
// is a button, which an Enter right after opening (a repeated key on the
// opener) would run, possibly a privileged operation that asks nothing
// first. Then the dialog's heading takes the focus, from where Tab reaches
// every control.
function focusModalStart() {
  var first = modalFocusables().filter(function (node) { return $('modal-body').contains(node); })[0];
  if (first && first.nodeName !== 'BUTTON') {
    first.focus();
    if (document.activeElement === first) return;
  }
  $('modal-title').focus();
}

function focusIntoModal() {
  if (!modalOpen() || $('modal').contains(document.activeElement)) return;
  focusModalStart();
}

function setBackgroundHidden(hidden) {
  ['notice', 'main'].forEach(function (id) {
    if (hidden) $(id).setAttribute('aria-hidden', 'true');
    else $(id).removeAttribute('aria-hidden');
  });
}

function openModal(title) {
  setText('modal-title', title);
  var body = $('modal-body');
  while (body.firstChild) body.removeChild(body.firstChild);
  if (!modalOpen()) {
    var active = document.activeElement;
    modal.opener = active && active !== document.body && !$('modal').contains(active) ? active : null;
  }
  show('modal', true);
  setBackgroundHidden(true);
  // The flow fills the body right after this returns; the focus follows
  // once it has.
  Promise.resolve().then(focusIntoModal);
  return body;
}

function closeModal() {
  if (!modalOpen()) return;
  show('modal', false);
  setBackgroundHidden(false);
  var opener = modal.opener;
  modal.opener = null;
  var active = document.activeElement;
  if (opener && document.documentElement.contains(opener) &&
      (!active || active === document.body || $('modal').contains(active))) {
    opener.focus();
  } else if (active && $('modal').contains(active)) {
    active.blur();
  }
}

function onModalKey(event) {
  if (!modalOpen()) return;
  var key = event.key;
  if (key === 'Escape' || key === 'Esc' || event.keyCode === 27) {
    event.preventDefault();
    event.stopPropagation();
    closeModal();
    return;
  }
  if (key !== 'Tab' && event.keyCode !== 9) return;
  // Every Tab is taken here, so the focus can never leave the dialog.
  event.preventDefault();
  var nodes = modalFocusables();
  if (!nodes.length) return;
  var step = event.shiftKey ? -1 : 1;
  var at = nodes.indexOf(document.activeElement);
  focusFirst(nodes, at < 0 ? (step > 0 ? 0 : nodes.length - 1) : at + step, step);
}

// Focus that lands behind the open dialog (a script, an assistive tool) goes
// back into it.
function onFocusIn(event) {
  if (modalOpen() && !$('modal').contains(event.target)) focusModalStart();
}

// ===========================================================================
// 6. The notice
// Shown before the main screen unless the start is a preview or a smoke run;
// it opens in the language of the program's bootstrap (see main).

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

// ===========================================================================
// 7. Main screen: language and texts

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

  // The handle is the string tables' "social" text, filled in by the program.
  var social = hasOwn(state.s, 'social') && typeof state.s.social === 'string' ? state.s.social : '';
  setText('author', social ? s('author') + '  ·  ' + social : s('author'));
  setText('mail-btn', state.contact);
  $('mail-btn').hidden = !state.contact;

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
  if (state.winCheck && isWindows()) showBatch(state.winCheck, { count: readyComponentCount(), error: winText });
  if (state.results) {
    showScanReport();
  } else {
    $('modern-open').disabled = true;
    $('legacy-open').disabled = true;
    setStatus(s('scanning'));
  }

  if (state.selectedPaths.length && !state.lastPackage && !(state.winCheck && isWindows())) {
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

function renderWindowsTexts() {
  setText('activation-guidance', s('windows_activation_guidance'));
  setText('deactivation-guidance', s('windows_deactivation_guidance'));
  show('activation-macos-note', false);
  setText('modern-desc', s('windows_modern_support'));
  setText('legacy-title', s('legacy_windows_title'));
  var desc = $('legacy-desc');
  setText('legacy-desc', s('windows_legacy_support'));
  desc.appendChild(document.createElement('br'));
  desc.appendChild(document.createTextNode(s('legacy_version_note')));
  ['modern-choose', 'legacy-choose'].forEach(function (id) {
    setText(id, s('win_authorizer_select'));
    $(id).title = s('win_authorizer_select_hint');
    show(id, true);
  });
  setText('win-guide', s('windows_import_guide'));
  show('win-guide', true);
  setText('add', s('win_add_files'));
  setText('add-folder', s('win_add_folder'));
  show('add-folder', true);
  show('components', false);
}

// The Authorizer buttons follow only the busy flag on Windows.
function renderWindowsControls() {
  ['modern-open', 'legacy-open', 'modern-choose', 'legacy-choose', 'legacy-extract'].forEach(function (id) {
    $(id).disabled = state.busy;
  });
}

function renderWindowsParts() {
  if (!isWindows()) {
    ['win-banks', 'windows-privilege-warning', 'windows-v2-warning', 'windows-refs-warning'].forEach(function (id) {
      show(id, false);
    });
    return;
  }
  renderWindowsControls();
  renderPrivilegeCard();
  renderV2Warning();
  renderRefsWarning();
  renderBankList();
  updateStartButton();
}

// ===========================================================================
// 8. Environment and Authorizer scan, and the Windows warning cards

// Resolves once the scan has ended, whatever its outcome.
async function startScan() {
  if (state.busy) return;
  beginActivity('scanning');
  $('modern-open').disabled = true;
  $('legacy-open').disabled = true;
  try {
    var report = await invoke('scan');
    state.results = objectOr(report);
    state.winPrivilegeError = null;
    state.windowsV2 = hasOwn(state.results, 'windows_v2') ? state.results.windows_v2 : null;
    state.windowsVoiceRefs = hasOwn(state.results, 'windows_voice_refs') ? state.results.windows_voice_refs : null;
    state.scanFinished = true;
    endActivity();
    await refreshComponents();
    showScanReport();
  } catch (error) {
    endActivity();
    state.results = null;
    state.windowsV2 = null;
    state.windowsVoiceRefs = null;
    state.scanFinished = true;
    renderWindowsParts();
    diag('scan failed: ' + errorText(error));
    setStatus(s('scan_error') + '\n' + errorText(error));
  }
}

var OPEN_STATES = ['ready', 'intel-runtime-unavailable', 'unsupported-legacy-runtime'];

function selectedPath(scan) {
  return textOr(scan.selected, null);
}

// Enabled exactly when the card's Authorizer can run on this Mac; the legacy
// (Intel) one needs the full runtime.
function openAllowed(scan, env) {
  if (!selectedPath(scan)) return false;
  if (scan.mode === 'legacy-online') return env.state === 'ready';
  return OPEN_STATES.indexOf(env.state) >= 0;
}

function updateOpenButtons() {
  if (!state.results) return;
  if (isWindows()) {
    renderWindowsControls();
    return;
  }
  var env = objectOr(state.results.environment);
  $('modern-open').disabled = !openAllowed(objectOr(state.results.offline), env);
  $('legacy-open').disabled = !openAllowed(objectOr(state.results.legacy), env);
}

function recordVersion(record) {
  return textOr(record ? record.version : null, '?');
}

function showScanReport() {
  if (!state.results) return;
  if (isWindows()) {
    showWindowsScanReport();
    return;
  }
  var report = state.results;
  var env = objectOr(report.environment);
  var lines = ['macOS ' + textOr(env.macos_version, '?') + ' · ' + textOr(env.hardware, '')];
  var details = [];

  [['modern', objectOr(report.offline)], ['legacy', objectOr(report.legacy)]].forEach(function (card) {
    var prefix = card[0];
    var scan = card[1];
    var selected = selectedPath(scan);
    var records = asList(scan.authorizers).filter(isObject);
    $(prefix + '-open').disabled = !openAllowed(scan, env);
    var line = s('authorizer_missing_short');
    if (selected) {
      var record = records.filter(function (r) { return r.path === selected; })[0];
      var version = recordVersion(record);
      line = fmt(s('authorizer_detected_short'), { name: fileName(selected).replace(/\.app$/i, ''), version: version });
      details.push(fmt(s('authorizer_selected'), { version: version, path: selected }));
    }
    if (scan.mode === 'offline') {
      records.forEach(function (r) {
        if (r.offline_eligible === true && r.path !== selected) {
          details.push(fmt(s('authorizer_found'), { version: recordVersion(r), path: r.path }));
        }
      });
    }
    setText(prefix + '-detected', line);
    if (asList(scan.scan_errors).length) lines.push(s('scan_error'));
  });

  setText('authorizer-paths', details.join('\n'));
  show('authorizer-details', details.length > 0);
  if (env.state === 'unsupported-legacy-runtime') setText('legacy-detected', s('legacy_unavailable_short'));
  if (!selectedPath(objectOr(report.offline)) && !selectedPath(objectOr(report.legacy))) {
    lines.push(s('missing_authorizer'));
  }
  var major = String(textOr(env.macos_version, '')).split('.')[0];
  if (!/^[0-9]+$/.test(major) || Number(major) < 14) lines.push(s('outside_support'));
  if (env.hardware === 'apple-silicon' && env.state !== 'ready') lines.push(s('legacy_unavailable'));
  setStatus(lines.join('\n'));
  renderWindowsParts();
}

function windowsInfo() {
  return state.results ? objectOr(state.results.windows) : {};
}

function windowsPrivilege() {
  if (state.winPrivilegeError) return { state: state.winPrivilegeError };
  var info = windowsInfo();
  if (isObject(info.privilege)) return info.privilege;
  if (info.elevated === false) return { state: 'ready' };
  if (info.elevated === true) return { state: 'elevated' };
  return { state: 'unknown', elevated: info.elevated };
}

function inspectionAllowed() {
  return windowsPrivilege().state === 'ready';
}

function privilegeCode() {
  var code = windowsPrivilege().state;
  return code === 'uac_disabled' || code === 'elevated' ? 'win_privilege_' + code : 'win_privilege_unknown';
}

function privilegeCardShown() {
  return isWindows() && state.scanFinished && !inspectionAllowed();
}

function updateStartButton() {
  setEnabled('start', !(state.busy || privilegeCardShown()));
}

function windowsAuthorizers() {
  return state.results ? objectOr(state.results.windows_authorizer) : {};
}

function authorizerLine(kind) {
  var auth = objectOr(windowsAuthorizers()[kind]);
  if (auth.state === 'ready') {
    return fmt(s('authorizer_detected_short'), { name: fileName(auth.path), version: textOr(auth.version, '?') });
  }
  return kind === 'legacy' ? s('win_authorizer_missing') : s('win_authorizer_modern_missing');
}

function showWindowsScanReport() {
  var env = objectOr(state.results.environment);
  var info = windowsInfo();
  var lines = ['Windows · ' + textOr(env.process_architecture, '?')];
  lines.push(inspectionAllowed() ? s('windows_preflight_ready') : s(privilegeCode() + '_title'));
  if (info.error !== undefined && info.error !== null && info.error !== '') {
    lines.push(s('scan_error') + ' · ' + info.error);
  }
  var native = asList(info.native);
  var owned = asList(info.owned);
  if (native.length) lines.push(fmt(s('win_native_found'), { count: native.length }));
  if (owned.length) lines.push(fmt(s('win_owned_count'), { count: owned.length }));

  var details = [];
  setText('modern-detected', authorizerLine('modern'));
  setText('legacy-detected', authorizerLine('legacy'));
  ['modern', 'legacy'].forEach(function (kind) {
    var auth = objectOr(windowsAuthorizers()[kind]);
    if (auth.state === 'ready') {
      details.push(fmt(s('win_authorizer_found'), { version: textOr(auth.version, '?'), path: auth.path }));
    }
  });
  setText('authorizer-paths', details.join('\n'));
  show('authorizer-details', details.length > 0);
  setStatus(lines.join('\n'));
  renderWindowsParts();
}

function renderPrivilegeCard() {
  var card = clearNode('windows-privilege-warning');
  var shown = privilegeCardShown();
  card.hidden = !shown;
  if (!shown) return;
  var code = privilegeCode();
  card.appendChild(element('h3', '', s(code + '_title')));
  card.appendChild(paragraph(s(code)));
  card.appendChild(paragraph(s('win_privilege_readonly')));
  var details = element('details');
  details.appendChild(element('summary', '', s('win_privilege_details')));
  details.appendChild(element('pre', 'paths', JSON.stringify(windowsPrivilege(), null, 2)));
  card.appendChild(details);
  var recheck = makeButton(s('win_privilege_recheck'), startScan);
  recheck.disabled = state.busy;
  card.appendChild(recheck);
}

// A display guard's warning card: the notice's title, body and guide, or the
// card hidden (and null) when there is no notice.
function guardCard(id, notice) {
  var card = clearNode(id);
  card.hidden = !notice;
  if (!notice) return null;
  card.appendChild(element('h3', '', s(notice.title)));
  card.appendChild(paragraph(s(notice.body)));
  card.appendChild(paragraph(s(notice.guide)));
  return card;
}

function renderV2Warning() {
  var notice = state.scanFinished ? V2WindowsGuard.notice(state.system, state.windowsV2) : null;
  var card = guardCard('windows-v2-warning', notice);
  if (!card) return;
  card.appendChild(paragraph(s('windows_v2_lifecycle')));
  card.appendChild(makeButton(s('get_legacy'), showLegacyTools));
}

function renderRefsWarning() {
  var notice = state.scanFinished ? V2WindowsGuard.referenceNotice(state.system, state.windowsVoiceRefs) : null;
  var card = guardCard('windows-refs-warning', notice);
  if (!card) return;
  var blocks = notice.entries.map(function (entry) {
    return [textOr(entry.name, String(entry.component_id)), textOr(entry.path, ''),
      asList(entry.missing_extensions).join(', ')].join('\n');
  });
  var list = paragraph(blocks.join('\n\n'), 'paths');
  list.hidden = blocks.length === 0;
  card.appendChild(list);
  var rescan = makeButton(s('rescan'), startScan);
  rescan.disabled = state.busy;
  card.appendChild(rescan);
}

// ===========================================================================
// 9. Import queue and batch check, and the Windows bank list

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
  renderBankList();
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
    title: s('select_installer'),
    filters: [
      { name: 'Installer', extensions: ['exe', 'iso'] },
      { name: 'All files', extensions: ['*'] }
    ]
  });
  if (!picked.length || state.busy) return;
  checkSelection(mergeIntoQueue(picked));
}

async function chooseWindowsFiles(folders) {
  if (state.busy) return;
  var picked = await pickFiles(folders ? { multiple: true, directory: true, title: s('select_installer') } : {
    multiple: true,
    directory: false,
    title: s('select_installer'),
    filters: [{ name: 'Setup.exe / ZIP', extensions: ['exe', 'zip'] }]
  });
  if (!picked.length || state.busy) return;
  checkSelection(mergeIntoQueue(picked));
  renderBankList();
}

// Keys of the list box, by their names in old and new engines.
var LIST_KEYS = {
  ArrowDown: 'next', Down: 'next', ArrowUp: 'previous', Up: 'previous',
  Home: 'first', End: 'last', ' ': 'mark', Spacebar: 'mark', Enter: 'mark'
};

// The queue as a list box: one entry in the tab order at a time, the arrow
// keys (and Home, End) move between entries, Space or Enter marks one, as a
// click does.
function queueListBox(paths, marked) {
  var list = element('ul', 'queue-list');
  list.setAttribute('role', 'listbox');
  list.setAttribute('aria-multiselectable', 'true');
  list.setAttribute('aria-labelledby', 'modal-title');
  var rows = [];

  function moveTo(index) {
    rows.forEach(function (row, at) { row.tabIndex = at === index ? 0 : -1; });
    rows[index].focus();
  }
  function toggle(index) {
    marked[index] = !marked[index];
    rows[index].classList.toggle('marked', marked[index]);
    rows[index].setAttribute('aria-selected', marked[index] ? 'true' : 'false');
  }

  paths.forEach(function (path, index) {
    var row = element('li', 'queue-entry', path);
    row.title = path;
    row.setAttribute('role', 'option');
    row.setAttribute('aria-selected', 'false');
    row.tabIndex = index === 0 ? 0 : -1;
    row.addEventListener('click', function () {
      moveTo(index);
      toggle(index);
    });
    row.addEventListener('keydown', function (event) {
      var action = hasOwn(LIST_KEYS, event.key) ? LIST_KEYS[event.key] : null;
      if (!action || event.altKey || event.ctrlKey || event.metaKey) return;
      event.preventDefault();
      if (action === 'mark') toggle(index);
      else if (action === 'next') moveTo(Math.min(index + 1, rows.length - 1));
      else if (action === 'previous') moveTo(Math.max(index - 1, 0));
      else moveTo(action === 'first' ? 0 : rows.length - 1);
    });
    rows.push(row);
    list.appendChild(row);
  });
  return list;
}

function editQueue() {
  if (state.busy) return;
  var body = openModal(s('edit_queue'));
  var marked = {};
  body.appendChild(queueListBox(state.selectedPaths, marked));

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

var PRIVILEGE_ERRORS = ['win_privilege_uac_disabled', 'win_privilege_elevated', 'win_privilege_unknown'];

async function startWindowsCheck() {
  if (!inspectionAllowed()) {
    renderWindowsParts();
    setStatus(s(privilegeCode()));
    return;
  }
  var paths = state.selectedPaths.slice();
  if (!paths.length && !asList(windowsInfo().native).length) {
    setResults(s('queue_empty'));
    setStatus(s('win_nothing_to_check'));
    return;
  }
  beginActivity('reading_package');
  var report;
  try {
    report = await invoke('windows_check', { paths: paths, includeNative: paths.length === 0 });
  } catch (error) {
    endActivity();
    var code = errorText(error);
    if (PRIVILEGE_ERRORS.indexOf(code) >= 0) state.winPrivilegeError = code.slice('win_privilege_'.length);
    setStatus(s('scan_error') + '\n' + winText(code));
    renderWindowsParts();
    return;
  }
  endActivity();
  state.winCheck = objectOr(report);
  defaultWindowsChoice();
  showBatch(state.winCheck, { count: readyComponentCount(), error: winText });
  renderWindowsParts();
  updateInstallButton();
}

// The Windows check counts each ready component once and explains its
// backend's error codes; options carry those two differences.
function showBatch(answer, options) {
  var opts = options || {};
  var count = opts.count === undefined ? asList(answer.banks).length : opts.count;
  var explain = opts.error || function (text) { return text; };
  var lines = [fmt(s('batch_ready'), { count: count })];
  asList(answer.items).forEach(function (item) {
    if (item === null || typeof item !== 'object') return;
    lines.push(fileName(item.source) + ' · ' + s(item.state));
    if (item.error !== undefined && item.error !== null && item.error !== '') {
      lines.push('  ' + explain(item.error));
    }
    asList(item.banks).forEach(function (bank) {
      if (bank === null || typeof bank !== 'object') return;
      lines.push('  ' + bank.name + ' · ' + s(bank.status));
    });
  });
  setResults(lines.join('\n'));
  setStatus(lines[0]);
}

function kindLabel(kind) {
  return kind === 'reference' ? s('win_kind_reference') : s('win_kind_copy');
}

function rowKey(row) {
  return String(row.component_id) + '|' + String(row.kind);
}

function rowName(row) {
  return textOr(row.name, String(row.component_id));
}

function checkRows() {
  return state.winCheck ? asList(state.winCheck.banks).filter(isObject) : [];
}

function checkbox(className, checked, disabled, onChange) {
  var box = document.createElement('input');
  box.type = 'checkbox';
  box.className = className;
  box.checked = checked;
  box.disabled = disabled;
  box.addEventListener('change', function () { onChange(box.checked); });
  return box;
}

function renderBankList() {
  var list = $('win-banks');
  var top = list.scrollTop;
  while (list.firstChild) list.removeChild(list.firstChild);
  var shown = isWindows() && state.winCheck !== null;
  list.hidden = !shown;
  if (!shown) return;
  checkRows().forEach(function (row) {
    var key = rowKey(row);
    var ready = row.ready === true;
    var ticked = state.winSelected[key] === true;
    var entry = element('div', 'win-bank-row');
    var label = element('label', 'check-row');
    label.appendChild(checkbox('win-bank', ticked, !ready || state.busy, function (on) { toggleRow(row, on); }));
    label.appendChild(element('span', '', rowName(row) + ' — ' + kindLabel(row.kind)));
    entry.appendChild(label);
    if (ready && row.kind === 'reference') {
      var art = element('label', 'check-row win-artwork-row');
      art.title = s('win_artwork_hint');
      art.appendChild(checkbox('win-artwork', state.winArtwork[key] === true, !ticked || state.busy, function (on) {
        if (state.busy) return renderBankList();
        state.winArtwork[key] = on;
        renderBankList();
      }));
      art.appendChild(element('span', '', s('win_artwork_option')));
      entry.appendChild(art);
    }
    var status = winText(row.status);
    if (ready && row.kind === 'copy') status += ' · ' + winText(row.date);
    entry.appendChild(paragraph(status, 'note'));
    list.appendChild(entry);
  });
  list.scrollTop = top;
}

// One row per component at most: the copy and the reference of one bank
// exclude each other. An unticked reference loses its artwork choice.
function toggleRow(row, on) {
  if (state.busy) return renderBankList();
  var key = rowKey(row);
  state.winSelected[key] = on;
  if (!on) state.winArtwork[key] = false;
  if (on) {
    checkRows().forEach(function (other) {
      var otherKey = rowKey(other);
      if (otherKey !== key && other.component_id === row.component_id) {
        state.winSelected[otherKey] = false;
        state.winArtwork[otherKey] = false;
      }
    });
  }
  renderBankList();
  updateInstallButton();
}

function selectedRows() {
  return checkRows().filter(function (row) {
    return row.ready === true && state.winSelected[rowKey(row)] === true;
  });
}

function defaultWindowsChoice() {
  var rows = checkRows();
  state.winSelected = {};
  state.winArtwork = {};
  rows.forEach(function (row) {
    if (row.ready !== true) return;
    var key = rowKey(row);
    var copied = row.kind === 'reference' && rows.some(function (other) {
      return other.kind === 'copy' && other.ready === true && other.component_id === row.component_id;
    });
    state.winSelected[key] = !copied;
    if (row.kind === 'reference') state.winArtwork[key] = true;
  });
}

function readyComponentCount() {
  var seen = {};
  checkRows().forEach(function (row) {
    if (row.ready === true) seen[String(row.component_id)] = true;
  });
  return Object.keys(seen).length;
}

// ===========================================================================
// 10. Install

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

function windowsInstallEnabled() {
  return selectedRows().length > 0;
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

async function installWindows() {
  var check = state.winCheck;
  var rows = selectedRows();
  if (!check || !rows.length) return;
  var selection = rows.map(function (row) {
    var artwork = row.kind === 'copy' ? true : state.winArtwork[rowKey(row)] === true;
    return [row.component_id, row.kind, artwork];
  });
  var lines = rows.map(function (row, index) {
    var line = rowName(row) + ' · ' + kindLabel(row.kind);
    if (row.kind === 'reference') line += ' · ' + (selection[index][2] ? s('win_artwork_option') : s('win_artwork_skip'));
    return line;
  });
  var yes = await ask(lines.join('\n') + '\n\n' + s('win_install_confirm'), s('install'));
  if (!yes || state.busy || state.winCheck !== check) return;
  var now = selectedRows().map(function (row) {
    return [row.component_id, row.kind, row.kind === 'copy' ? true : state.winArtwork[rowKey(row)] === true];
  });
  if (JSON.stringify(now) !== JSON.stringify(selection)) return;
  await elevatedRequest('windows_install', { selection: selection, licenseConfirmed: true }, 'installed', true);
}

var WIN_GOOD = ['registered', 'already_registered', 'removed', 'restored'];

function bankNames() {
  var names = {};
  asList(windowsInfo().owned).concat(checkRows()).forEach(function (row) {
    if (isObject(row) && typeof row.name === 'string' && row.name) names[String(row.component_id)] = row.name;
  });
  return names;
}

// Resolves true when the request ran (whatever each bank's outcome).
async function elevatedRequest(command, args, successKey, afterInstall) {
  beginActivity('applying_changes');
  renderBankList();
  var answer;
  try {
    answer = await invoke(command, args);
  } catch (error) {
    endActivity();
    setStatus(s('scan_error') + '\n' + winText(errorText(error)));
    renderWindowsParts();
    return false;
  }
  endActivity();
  answer = objectOr(answer);
  if (answer.state === 'uac_cancelled') {
    setStatus(s('win_reuse_uac_cancelled'));
    renderWindowsParts();
    updateInstallButton();
    return false;
  }
  var names = bankNames();
  var results = asList(answer.results).filter(isObject);
  var lines = results.map(function (result) {
    var id = String(result.component_id);
    var line = (hasOwn(names, id) ? names[id] : id) + ' · ' + winText(result.state);
    if (result.detail !== undefined && result.detail !== null && result.detail !== '') line += '\n    ' + result.detail;
    return line;
  });
  var allGood = results.every(function (result) { return WIN_GOOD.indexOf(result.state) >= 0; });
  state.winCheck = null;
  state.winSelected = {};
  state.winArtwork = {};
  if (afterInstall) state.selectedPaths = [];
  await startScan();
  var text = allGood ? s(successKey) : s('win_partial');
  setResults(lines.join('\n'));
  setStatus(text);
  updateInstallButton();
  await message(allGood ? text : text + '\n\n' + lines.join('\n'));
  return true;
}

// ===========================================================================
// 11. Manage: uninstall, restore, recover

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

function manageWindows() {
  var info = windowsInfo();
  var owned = asList(info.owned).filter(isObject);
  var body = openModal(s('manage'));
  var names = owned.map(rowName);

  function confirmThen(rows, confirmKey, title, command, args, successKey) {
    return async function () {
      if (state.busy) return;
      var text = rows.map(rowName).join('\n') + '\n\n' + s(confirmKey);
      if (!(await ask(text, title)) || state.busy) return;
      closeModal();
      await elevatedRequest(command, args, successKey, false);
    };
  }
  function removal(rows, confirmKey) {
    var ids = rows.map(function (row) { return row.component_id; });
    return confirmThen(rows, confirmKey, s('manage'), 'windows_remove',
      { componentIds: ids, deactivationConfirmed: true }, 'uninstalled');
  }

  if (!owned.length) {
    body.appendChild(paragraph(s('no_owned')));
  } else {
    var list = element('ul', 'owned-list');
    owned.forEach(function (row, index) {
      var entry = element('li', 'owned-entry');
      var label = names[index] + ' · ' + kindLabel(row.kind) + ' · ' + winText(row.state);
      if (row.files !== undefined && row.files !== 'present') label += ' · ' + s('win_files_' + row.files);
      var name = element('span', 'owned-name', label);
      name.title = textOr(row.path, '');
      entry.appendChild(name);
      var reference = row.kind === 'reference';
      entry.appendChild(makeButton(reference ? s('win_remove_reference') : s('uninstall'),
        removal([row], reference ? 'win_remove_reference_confirm' : 'uninstall_confirm')));
      if (row.state === 'registration_missing') {
        entry.appendChild(makeButton(s('restore_registration'),
          confirmThen([row], 'restore_confirm', s('restore_registration'), 'windows_restore',
            { componentIds: [row.component_id] }, 'restored')));
      }
      list.appendChild(entry);
    });
    body.appendChild(list);
  }
  if (typeof info.data_folder === 'string' && info.data_folder) {
    body.appendChild(paragraph(fmt(s('win_copy_location'), { path: info.data_folder }), 'paths'));
  }
  if (owned.length > 1) {
    var actions = element('div', 'button-row');
    actions.appendChild(makeButton(s('uninstall_all'), removal(owned, 'win_remove_all_confirm')));
    body.appendChild(actions);
  }
}

// ===========================================================================
// 12. Official components: the date component

// Links that report their failure in an error dialog.
function linkButton(label, id) {
  return makeButton(label, function () {
    invoke('open_link', { id: id }).catch(function (error) { errorBox(errorText(error)); });
  });
}

// The folded section of vendor download links shared by both dialogs.
function downloadsSection(buttons, note) {
  var section = element('details', 'downloads');
  section.appendChild(element('summary', '', s('missing_package_downloads')));
  section.appendChild(paragraph(s('component_download_guide')));
  var row = element('div', 'button-row');
  buttons.forEach(function (button) { row.appendChild(button); });
  section.appendChild(row);
  if (note) section.appendChild(paragraph(note, 'note'));
  return section;
}

async function refreshComponents() {
  try {
    var answer = await invoke('helper_state');
    state.helper = isObject(answer) ? answer : null;
  } catch (error) {
    state.helper = null;
  }
  drawComponentsButton();
}

function drawComponentsButton() {
  var code = state.helper ? state.helper.state : null;
  var flagged = code === 'component_missing' || code === 'component_update';
  setText('components', s('components_title') + (flagged ? ' !' : ''));
}

function showComponents() {
  var helper = state.helper || { state: 'component_missing', native_required: false };
  var nativeRequired = helper.native_required === true;
  var body = openModal(s('components_title'));
  body.appendChild(paragraph(s(helper.state)));
  body.appendChild(paragraph(s('component_guide')));
  if (nativeRequired) body.appendChild(paragraph(s('component_28')));
  var row = element('div', 'button-row');
  row.appendChild(makeButton(s('select_component_package'), function () {
    closeModal();
    chooseDatePackage();
  }, true));
  body.appendChild(row);
  // The 5.3.1 updater holds only the Intel build, useless where the native
  // one is required.
  var legacy = linkButton(s('download_v5_component'), 'legacy');
  legacy.disabled = nativeRequired;
  body.appendChild(downloadsSection([
    linkButton(s('download_v7'), 'v7'),
    linkButton(s('download_v6'), 'v6'),
    legacy
  ], s('component_legacy_note')));
  return body;
}

async function chooseDatePackage() {
  if (state.busy) return;
  var picked = await pickFiles({
    multiple: false,
    directory: false,
    title: s('select_component_package'),
    filters: [{ name: 'VOCALOID5 / 6 / 7 Editor installer or updater', extensions: ['zip', 'pkg', 'dmg'] }]
  });
  if (!picked.length || state.busy) return;
  beginActivity('extracting_date');
  try {
    await invoke('extract_date_package', { source: picked[0] });
  } catch (error) {
    endActivity();
    setStatus(s('scan_error') + '\n' + errorText(error));
    return;
  }
  endActivity();
  await refreshComponents();
  setStatus(s('date_ready'));
  await message(s('date_ready'));
}

// ===========================================================================
// 13. Authorizer tools: open, choose, deactivate, the 5.3.1 updater

async function openAuthorizer(mode) {
  if (!state.results || state.busy) return;
  var reply;
  try {
    reply = await invoke('open_authorizer', { mode: mode });
  } catch (error) {
    await errorBox(errorText(error));
    return;
  }
  var code = isObject(reply) ? reply.error : undefined;
  if (code === 'missing_authorizer') {
    // The other modes' buttons are disabled when nothing was found.
    if (mode === 'deactivate') await message(s('missing_authorizer'));
  } else if (code === 'scan_error') {
    await errorBox(s('scan_error'));
    await startScan();
  }
}

// Resolves true when a program was chosen and accepted.
async function windowsAuthorizerChoose(kind) {
  var picked = await pickFiles({
    multiple: false,
    directory: false,
    title: s('win_authorizer_pick_title'),
    filters: [{ name: 'VOCALOID Authorizer.exe', extensions: ['exe'] }]
  });
  if (!picked.length) return false;
  try {
    var answer = await invoke('windows_authorizer_choose', { kind: kind, path: picked[0] });
    if (state.results) state.results.windows_authorizer = answer;
    showScanReport();
    return true;
  } catch (error) {
    await errorBox(winText(errorText(error)));
    return false;
  }
}

async function windowsAuthorizerOpen(kind) {
  if (objectOr(windowsAuthorizers()[kind]).state !== 'ready') {
    if (!(await windowsAuthorizerChoose(kind))) return;
  }
  try {
    var answer = objectOr(await invoke('windows_authorizer_open', { kind: kind }));
    if (answer.state === 'startup_exited') {
      await message(fmt(s('win_authorizer_exited'), { code: answer.exit_code }));
    }
  } catch (error) {
    await errorBox(winText(errorText(error)));
  }
}

function deactivateWindows() {
  var body = openModal(s('deactivate'));
  body.appendChild(paragraph(s('win_deactivate_guide')));
  var pair = element('div', 'card-pair');
  [['modern', s('modern_title')], ['legacy', 'VOCALOID Authorizer 5.0.3.1']].forEach(function (card) {
    var kind = card[0];
    var box = element('div', 'card');
    box.appendChild(element('h3', '', card[1]));
    var line = paragraph(authorizerLine(kind), 'detected');
    box.appendChild(line);
    var row = element('div', 'button-row');
    row.appendChild(makeButton(s('open_authorizer'), async function () {
      if (state.busy) return;
      await windowsAuthorizerOpen(kind);
      line.textContent = authorizerLine(kind);
    }, true));
    var choose = makeButton(s('win_authorizer_select'), async function () {
      if (state.busy) return;
      await windowsAuthorizerChoose(kind);
      line.textContent = authorizerLine(kind);
    });
    choose.title = s('win_authorizer_select_hint');
    row.appendChild(choose);
    box.appendChild(row);
    pair.appendChild(box);
  });
  body.appendChild(pair);
}

function showLegacyTools() {
  if (state.busy) return;
  fillLegacyTools();
}

function fillLegacyTools() {
  var windows = isWindows();
  var body = openModal(s('get_legacy'));
  body.appendChild(paragraph(s('legacy_package_guide')));
  if (windows) body.appendChild(paragraph(s('legacy_version_note')));
  var row = element('div', 'button-row');
  row.appendChild(makeButton(s('extract_update'), function () {
    closeModal();
    if (windows) chooseWindowsUpdate();
    else chooseUpdate();
  }, true));
  body.appendChild(row);
  // On Windows the download is the Windows updater the notice names.
  var download = windows ?
    linkButton(s('windows_download_531'), 'windows_legacy') :
    linkButton(s('download_update'), 'legacy');
  body.appendChild(downloadsSection([download]));
  return body;
}

async function chooseUpdate() {
  if (state.busy) return;
  var picked = await pickFiles({
    multiple: false,
    directory: false,
    title: s('select_update'),
    filters: [{ name: 'Official 5.3.1 Mac updater', extensions: ['zip'] }]
  });
  if (!picked.length || state.busy) return;
  if (!(await ask(s('extract_confirm'), 'Banklift')) || state.busy) return;
  beginActivity('verifying');
  $('modern-open').disabled = true;
  $('legacy-open').disabled = true;
  var answer;
  try {
    answer = await invoke('extract_update', { source: picked[0] });
  } catch (error) {
    endActivity();
    // The kept scan still holds: its buttons come back as they were.
    updateOpenButtons();
    setStatus(s('scan_error') + '\n' + errorText(error));
    return;
  }
  endActivity();
  await message(s('extract_done') + '\n' + textOr(objectOr(answer).path, ''));
  await startScan();
}

async function chooseWindowsUpdate() {
  if (state.busy) return;
  var picked = await pickFiles({
    multiple: false,
    directory: false,
    title: s('select_update'),
    filters: [{ name: 'VOCALOID5 5.3.1 Windows updater', extensions: ['zip', 'exe', 'msi'] }]
  });
  if (!picked.length || state.busy) return;
  if (!(await ask(s('win_extract_confirm'), 'Banklift')) || state.busy) return;
  beginActivity('verifying');
  var answer;
  try {
    answer = objectOr(await invoke('extract_update', { source: picked[0] }));
  } catch (error) {
    endActivity();
    showScanReport();
    await errorBox(winText(errorText(error)));
    return;
  }
  endActivity();
  if (state.results) state.results.windows_authorizer = answer.authorizers;
  showScanReport();
  await message(s('extract_done') + '\n' + textOr(answer.path, ''));
}

// ===========================================================================
// 14. Update banner, update check and its setting

function updateNotes(update) {
  var notes = objectOr(update.notes);
  var lines = Array.isArray(notes[state.language]) && hasOwn(notes, state.language) ? notes[state.language] :
    (hasOwn(notes, 'en') && Array.isArray(notes.en) ? notes.en : []);
  return lines.filter(function (line) { return typeof line === 'string'; });
}

function renderUpdateBanner() {
  var update = state.update;
  var list = $('update-notes');
  while (list.firstChild) list.removeChild(list.firstChild);
  var available = isObject(update) && update.state === 'available';
  show('update-banner', available);
  if (!available) return;
  setText('update-title', fmt(s('update_available'), { version: update.version }));
  setText('update-download', s('update_download'));
  var notes = updateNotes(update);
  notes.forEach(function (line) { list.appendChild(element('li', '', line)); });
  list.hidden = notes.length === 0;
}

async function checkUpdate(manual) {
  if (state.updateBusy) return;
  state.updateBusy = true;
  setEnabled('update-check', false);
  var result;
  try {
    result = objectOr(await invoke('check_update', { manual: manual }));
  } catch (error) {
    diag('update check failed: ' + errorText(error));
    result = { state: 'unavailable' };
  }
  state.updateBusy = false;
  setEnabled('update-check', true);
  if (result.state === 'available' || result.state === 'current') state.update = result;
  renderUpdateBanner();
  if (manual && result.state !== 'available') {
    await message(result.state === 'current' ? s('update_current') : s('update_unavailable'));
  }
}

async function onUpdateAuto() {
  var enabled = $('update-auto').checked;
  try {
    await invoke('set_update_check', { enabled: enabled });
    state.updateAuto = enabled;
  } catch (error) {
    $('update-auto').checked = state.updateAuto;
    await errorBox(errorText(error));
  }
}

// ===========================================================================
// 15. Smoke run
// An unattended pass through every language that records whether the screens
// and dialogs fit, then writes the report and ends the program.

// The smoke report's "implementation": which kind of build ran the page.
var SMOKE_IMPLEMENTATION = 'Banklift desktop page in the system web view';

function layoutFits() {
  var width = window.innerWidth;
  if (document.documentElement.scrollWidth > width + 1) return false;
  var nodes = Array.prototype.slice.call($('main').querySelectorAll('button, h1, h2, p, label'))
    .concat(Array.prototype.slice.call($('update-notes').querySelectorAll('li')));
  return nodes.every(function (node) {
    var box = node.getBoundingClientRect();
    return !(box.width > 0 && box.right > width + 1);
  });
}

function bodyFits(node) {
  return node.scrollWidth <= node.clientWidth + 1;
}

// The program answers diag only after the page's pending layout has been
// done, which no timer or animation frame of a hidden view guarantees.
function checkpoint() {
  return invoke('diag', { message: 'smoke: layout checkpoint' });
}

function visible(id) {
  var node = $(id);
  return !node.hidden && node.getClientRects().length > 0;
}

function noticeFits(code) {
  return document.documentElement.lang === code &&
    $('notice-language').options.length === LANGUAGES.length &&
    $('notice-title').textContent !== '' &&
    $('notice-body').textContent !== '' &&
    !$('notice-ack').checked &&
    $('notice-continue').disabled &&
    bodyFits($('notice-body')) &&
    document.documentElement.scrollWidth <= window.innerWidth + 1;
}

async function updateBannerCheck(code) {
  var kept = state.update;
  var notes = {};
  notes[code] = [s('activation_guidance'), s('deactivation_guidance') + ' ' + s('activation_macos_note')];
  state.update = { state: 'available', version: '99.0.0', notes: notes };
  renderUpdateBanner();
  await checkpoint();
  var fits = visible('update-banner') &&
    $('update-notes').querySelectorAll('li').length === 2 &&
    $('update-title').textContent.indexOf('99.0.0') >= 0 &&
    layoutFits();
  state.update = kept;
  renderUpdateBanner();
  return fits;
}

async function componentChecks(code, out) {
  var body = showComponents();
  await checkpoint();
  var section = body.querySelector('details');
  var primary = body.querySelector('button');
  var download = section ? section.querySelector('button') : null;
  out.primary[code] = primary ? primary.textContent : '';
  out.download[code] = download ? download.textContent : '';
  out.collapsed[code] = section ? !section.open : false;
  out.fits[code] = bodyFits(body);
  if (section) section.open = true;
  await checkpoint();
  out.expanded[code] = bodyFits(body);
  closeModal();
}

// Smoke run, Windows only: the artwork boxes of a sample check follow their
// rows. The page's own check, choices and busy flag come back afterwards.
var SMOKE_ROWS = [
  { component_id: 'SMOKE_A', name: 'SMOKE_A', kind: 'reference', ready: true, status: 'inherit_native_v2_time' },
  { component_id: 'SMOKE_B', name: 'SMOKE_B', kind: 'reference', ready: true, status: 'inherit_native_v2_time' },
  { component_id: 'SMOKE_C', name: 'SMOKE_C', kind: 'copy', ready: true, status: 'verified-version', date: 'first_install_date' },
  { component_id: 'SMOKE_D', name: 'SMOKE_D', kind: 'reference', ready: false, status: 'installation_evidence_missing' }
];

function clickBox(className, index) {
  var box = $('win-banks').querySelectorAll('input.' + className)[index];
  if (box) box.click();
}

function boxes(className) {
  return Array.prototype.slice.call($('win-banks').querySelectorAll('input.' + className));
}

async function artworkRowCheck() {
  var saved = { check: state.winCheck, selected: state.winSelected, artwork: state.winArtwork, busy: state.busy };
  try {
    state.busy = false;
    state.winCheck = { banks: SMOKE_ROWS.map(function (row) { return Object.assign({}, row); }), items: [] };
    defaultWindowsChoice();
    renderBankList();
    await checkpoint();
    var result = {};
    var art = boxes('win-artwork');
    result.default_checked = art.length === 2 && art[0].checked && art[1].checked;
    result.only_ready_references = art.length === 2 && boxes('win-bank').length === 4;

    var selectedBefore = JSON.stringify(state.winSelected);
    clickBox('win-artwork', 0);
    art = boxes('win-artwork');
    result.independent = art.length === 2 && !art[0].checked && art[1].checked &&
      state.winArtwork['SMOKE_A|reference'] === false && state.winArtwork['SMOKE_B|reference'] === true &&
      JSON.stringify(state.winSelected) === selectedBefore;

    clickBox('win-bank', 0);
    art = boxes('win-artwork');
    var follows = art.length === 2 && art[0].disabled && !art[1].disabled;
    clickBox('win-bank', 0);
    art = boxes('win-artwork');
    result.follows_selection = follows && art.length === 2 && !art[0].disabled && !art[0].checked;
    result.layout_fits = layoutFits();
    return result;
  } finally {
    state.winCheck = saved.check;
    state.winSelected = saved.selected;
    state.winArtwork = saved.artwork;
    state.busy = saved.busy;
    renderBankList();
    updateInstallButton();
  }
}

async function smokeRun() {
  var startupLanguage = state.language;
  var startupDocumentLanguage = document.documentElement.lang;
  diag('smoke: scanning');
  await startScan();
  var scan = state.results;
  diag('smoke: scan done, results=' + (scan ? 'yes' : 'no'));

  var bannerHidden = $('update-banner').hidden;
  var artworkAbsent = state.winCheck === null && $('win-banks').querySelectorAll('input.win-artwork').length === 0;
  var windows = isWindows();
  var layout = {};
  var notices = {};
  var updates = {};
  var legacyFits = {};
  var artworkChecks = {};
  var component = { fits: {}, download: {}, primary: {}, collapsed: {}, expanded: {} };

  for (var i = 0; i < LANGUAGES.length; i++) {
    var code = LANGUAGES[i].code;
    diag('smoke: language ' + code);
    await setLanguage(code);
    await checkpoint();
    layout[code] = layoutFits();

    show('main', false);
    show('notice', true);
    await showNotice(code);
    diag('smoke: notice ' + code);
    await checkpoint();
    notices[code] = noticeFits(code);
    show('notice', false);
    show('main', true);

    if (windows) artworkChecks[code] = await artworkRowCheck();
    updates[code] = await updateBannerCheck(code);
    if (!windows) await componentChecks(code, component);

    var legacyBody = fillLegacyTools();
    await checkpoint();
    legacyFits[code] = bodyFits(legacyBody);
    closeModal();
    diag('smoke: language complete ' + code);
  }

  var report = {
    frozen: true,
    startup_language: startupLanguage,
    startup_document_language: startupDocumentLanguage,
    scan_completed: scan !== null,
    layout_fits: layout,
    notice_layout_and_language_checks: notices,
    component_layout_fits: component.fits,
    component_download_labels: component.download,
    component_primary_labels: component.primary,
    component_downloads_collapsed: component.collapsed,
    component_expanded_layout_fits: component.expanded,
    legacy_tools_layout_fits: legacyFits,
    update_notice_layout_fits: updates,
    update_notice_hidden_at_start: bannerHidden,
    update_entry_label: $('update-check').textContent,
    update_auto_label: $('update-auto-label').textContent,
    update_auto_checked: $('update-auto').checked,
    windows_guide_visible: visible('win-guide'),
    components_entry_visible: visible('components'),
    version_text: $('version').textContent,
    windows_v2: scan && hasOwn(scan, 'windows_v2') ? scan.windows_v2 : null,
    windows_v2_warning_visible: visible('windows-v2-warning'),
    windows_privilege_warning_visible: visible('windows-privilege-warning'),
    windows_voice_refs: scan && hasOwn(scan, 'windows_voice_refs') ? scan.windows_voice_refs : null
  };
  report.windows = scan && hasOwn(scan, 'windows') ? scan.windows : null;
  // Absent, not null, when the scan has no such member (the macOS case).
  if (!scan) report.windows_authorizer = null;
  else if (hasOwn(scan, 'windows_authorizer')) report.windows_authorizer = scan.windows_authorizer;
  report.windows_authorizer_entry_enabled = !$('legacy-open').disabled;
  report.windows_flow_enabled = windows && !$('add').disabled && !$('start').disabled && !$('manage').disabled;
  report.windows_install_waits_for_selection = $('install').disabled;
  report.windows_artwork_absent_before_check = artworkAbsent;
  report.windows_artwork_row_checks = artworkChecks;
  report.windows_refs_warning_visible = visible('windows-refs-warning');
  report.environment = scan && hasOwn(scan, 'environment') ? scan.environment : null;
  report.macos_authorizers = !windows && scan ? {
    offline: hasOwn(scan, 'offline') ? scan.offline : null,
    legacy: hasOwn(scan, 'legacy') ? scan.legacy : null,
    modern_entry_enabled: !$('modern-open').disabled,
    status_text: $('status').textContent,
    discovery_text: $('authorizer-paths').textContent,
    modern_detected: $('modern-detected').textContent,
    legacy_detected: $('legacy-detected').textContent
  } : null;
  report.implementation = SMOKE_IMPLEMENTATION;

  try {
    await invoke('write_smoke_report', { report: report });
    diag('smoke: report written');
  } catch (error) {
    diag('smoke: write failed ' + errorText(error));
    // Without its report the run proved nothing: end it as failed.
    throw error;
  }

  diag('smoke: requesting window close');
  setTimeout(function () {
    diag('smoke: close fallback used');
    invoke('exit_app', { code: 0 }).catch(noop);
  }, 4000);
  try {
    await window.liftShell.currentWindow.close();
  } catch (error) {
    diag('smoke: close() failed ' + errorText(error));
  }
}

// ===========================================================================
// 16. Start-up: wiring, closing the window, main
// main asks the program for its bootstrap, shows the notice, then the main
// screen, and starts the scan and update check, or the smoke run.

function bind(id, handler, kind) {
  $(id).addEventListener(kind || 'click', handler);
}

function wire() {
  bind('notice-language', onNoticeLanguage, 'change');
  bind('notice-ack', onNoticeAck, 'change');
  bind('notice-continue', onNoticeContinue);
  bind('notice-exit', onNoticeExit);
  bind('language', onMainLanguage, 'change');

  bind('add', function () { return isWindows() ? chooseWindowsFiles(false) : chooseInstaller(); });
  bind('add-folder', function () { if (isWindows()) chooseWindowsFiles(true); });
  bind('queue', editQueue);
  bind('start', startCheck);
  bind('install', installPackage);
  bind('manage', manageInstalled);
  bind('components', function () { if (!state.busy) showComponents(); });

  bind('rescan', startScan);
  bind('modern-open', function () {
    if (isWindows()) { if (!state.busy) windowsAuthorizerOpen('modern'); } else openAuthorizer('offline');
  });
  bind('legacy-open', function () {
    if (isWindows()) { if (!state.busy) windowsAuthorizerOpen('legacy'); } else openAuthorizer('legacy-online');
  });
  bind('deactivate', function () {
    if (isWindows()) { if (!state.busy) deactivateWindows(); } else openAuthorizer('deactivate');
  });
  bind('modern-choose', function () { if (isWindows() && !state.busy) windowsAuthorizerChoose('modern'); });
  bind('legacy-choose', function () { if (isWindows() && !state.busy) windowsAuthorizerChoose('legacy'); });
  bind('legacy-extract', showLegacyTools);
  bind('update-check', function () { checkUpdate(true); });
  bind('update-auto', onUpdateAuto, 'change');
  bind('update-download', function () {
    invoke('open_link', { id: 'update' }).catch(function (error) { errorBox(errorText(error)); });
  });
  bind('notices-btn', function () {
    invoke('open_notices').catch(function (error) { errorBox(errorText(error)); });
  });
  // These two report nothing: a failure reaches only the rejection log.
  bind('modern-download', function () { invoke('open_link', { id: 'official' }); });
  bind('mail-btn', function () { invoke('open_link', { id: 'mail' }); });

  bind('modal-close', closeModal);
  bind('modal', function (event) {
    if (event.target === $('modal')) closeModal();
  });
  document.addEventListener('keydown', onModalKey, true);
  document.addEventListener('focusin', onFocusIn, true);

  try {
    window.liftShell.listen('batch_step', onBatchStep);
    window.liftShell.listen('progress', onProgress);
  } catch (error) {
    diag('event listeners unavailable: ' + errorText(error));
  }
  installCloseHook();
}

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

async function main() {
  wire();
  diag('ui: page loaded, shell interface ' + (window.liftShell ? 'found' : 'missing'));
  try {
    var info = await invoke('bootstrap');
    if (info === null || typeof info !== 'object') info = {};
    diag('ui: bootstrap ok, language=' + info.language + ' smoke=' + (info.smoke ? 'yes' : 'no'));
    state.macos = typeof info.macos_version === 'string' ? info.macos_version : '';
    state.version = typeof info.version === 'string' ? info.version : '';
    state.contact = typeof info.contact === 'string' ? info.contact : '';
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
      if (state.updateAuto) checkUpdate(false);
    }
  } catch (error) {
    diag('ui: main failed ' + errorText(error));
    setStatus(errorText(error));
    showScreen('main');
    // Nobody watches a smoke run: a failed start must end it as failed
    // instead of leaving the window open for ever.
    if (state.smoke !== null) invoke('exit_app', { code: 1 }).catch(noop);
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
