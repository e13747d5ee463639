// Display policy for the Windows warnings about a native VOCALOID2
// installation and broken voice references. Pure functions of the system name
// and the backend's report, so that they can be checked outside the page too.
// On macOS both always answer null: the warnings are never shown there.
'use strict';

var V2WindowsGuard = (function () {
  function isWindows(system) {
    return typeof system === 'string' && system.toLowerCase() === 'windows';
  }

  // A report is trusted only in the one schema the page understands and only
  // when it says it was read-only; anything else is shown as "unknown".
  function isValid(report) {
    return report !== null && typeof report === 'object' &&
      report.schema_version === 1 && report.applicable === true &&
      report.system_modified === false;
  }

  function notice(system, report) {
    if (!isWindows(system)) return null;
    var valid = isValid(report);
    if (valid && report.state === 'not_detected' && report.show_warning === false) return null;
    var detected = valid && report.state === 'detected' && report.show_warning === true;
    return {
      title: detected ? 'windows_v2_title' : 'windows_v2_unknown_title',
      body: detected ? 'windows_v2_body' : 'windows_v2_unknown_body',
      guide: 'windows_v2_guide',
      download_label: 'windows_download_531',
      link: 'windows_legacy'
    };
  }

  function referenceNotice(system, report) {
    if (!isWindows(system)) return null;
    var valid = isValid(report);
    if (valid && report.state === 'no_issues' && report.show_warning === false) return null;
    var missing = valid && report.state === 'missing' && report.show_warning === true;
    var entries = [];
    if (valid && Array.isArray(report.entries)) {
      entries = report.entries.filter(function (entry) {
        return entry !== null && typeof entry === 'object' &&
          (entry.state === 'missing' || entry.state === 'unknown');
      });
    }
    return {
      title: missing ? 'windows_refs_title' : 'windows_refs_unknown_title',
      body: missing ? 'windows_refs_body' : 'windows_refs_unknown_body',
      guide: 'windows_refs_guide',
      entries: entries,
      cleanup: false
    };
  }

  return { notice: notice, referenceNotice: referenceNotice };
})();

if (typeof module !== 'undefined' && module.exports) {
  module.exports = V2WindowsGuard;
}
