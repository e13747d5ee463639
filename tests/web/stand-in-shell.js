// Stand-in for the desktop shell's script interface, injected into the page
// before any of its own scripts run. Commands and dialogs are answered by the
// test process through two bindings (__liftInvoke, __liftDialog) that the
// harness exposes; events and the window's close request are driven by the
// test through window.__standIn.
(function () {
  'use strict';
  var listeners = {};
  var closeHandlers = [];

  function unwrap(reply) {
    if (reply && reply.ok) return reply.value;
    return Promise.reject(reply ? reply.error : 'stand-in: no reply');
  }

  function dialog(kind, text, options) {
    return window.__liftDialog(kind, text === undefined ? null : text, options || null).then(unwrap);
  }

  window.liftShell = {
    invoke: function (name, args) {
      return window.__liftInvoke(name, args === undefined ? null : args).then(unwrap);
    },
    listen: function (name, handler) {
      (listeners[name] = listeners[name] || []).push(handler);
      return Promise.resolve(function unlisten() {
        listeners[name] = listeners[name].filter(function (h) { return h !== handler; });
      });
    },
    dialog: {
      message: function (text, options) { return dialog('message', text, options); },
      ask: function (text, options) { return dialog('ask', text, options); },
      open: function (options) { return dialog('open', null, options); }
    },
    currentWindow: {
      // Like the shell: the close request goes through the page's hook
      // first, and the window is closed unless the hook kept it open.
      close: function () {
        if (window.__standIn.requestClose()) return Promise.resolve(null);
        return window.__liftDialog('window', 'close', null).then(unwrap);
      },
      destroy: function () { return window.__liftDialog('window', 'destroy', null).then(unwrap); },
      onCloseRequested: function (handler) {
        closeHandlers.push(handler);
        return Promise.resolve(function () {});
      }
    }
  };

  window.__standIn = {
    emit: function (name, payload) {
      (listeners[name] || []).forEach(function (handler) {
        handler({ event: name, payload: payload });
      });
    },
    // Runs the close-request handlers as the shell would; answers whether
    // any of them kept the window open.
    requestClose: function () {
      var prevented = false;
      var event = { preventDefault: function () { prevented = true; } };
      closeHandlers.forEach(function (handler) { handler(event); });
      return prevented;
    }
  };
})();
