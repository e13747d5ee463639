// The shell's script interface, injected into the page before its own
// scripts run. Every call travels as one JSON text through the "liftShell"
// message handler, whose reply is {"ok": true, "value": ...} or
// {"ok": false, "error": text}; events and the window's close request come
// back through window.__liftShellHost, which only the program calls.
(function () {
  'use strict';
  var handlers = window.webkit && window.webkit.messageHandlers;
  var port = handlers ? handlers.liftShell : null;
  var listeners = {};
  var closeHandlers = [];

  function send(message) {
    if (!port) return Promise.reject('shell bridge unavailable');
    return port.postMessage(JSON.stringify(message)).then(function (text) {
      var reply = JSON.parse(text);
      if (reply.ok) return reply.value;
      throw reply.error;
    });
  }

  // A handler that throws must not stop the others; its error still reaches
  // the page's own error reporting.
  function callSafely(handler, argument) {
    try {
      handler(argument);
    } catch (error) {
      setTimeout(function () { throw error; }, 0);
    }
  }

  function remover(list, handler) {
    return function () {
      var at = list.indexOf(handler);
      if (at >= 0) list.splice(at, 1);
    };
  }

  var shell = {
    invoke: function (name, args) {
      return send({ kind: 'invoke', name: String(name), args: args === undefined ? null : args });
    },
    listen: function (name, handler) {
      var list = listeners[name] = listeners[name] || [];
      list.push(handler);
      return Promise.resolve(remover(list, handler));
    },
    dialog: {
      message: function (text, options) {
        return send({ kind: 'dialog', op: 'message', text: String(text), options: options || {} });
      },
      ask: function (text, options) {
        return send({ kind: 'dialog', op: 'ask', text: String(text), options: options || {} });
      },
      open: function (options) {
        return send({ kind: 'dialog', op: 'open', options: options || {} });
      }
    },
    currentWindow: {
      // The program asks the close handlers below and closes the window
      // unless one of them kept it open.
      close: function () { return send({ kind: 'window', op: 'close' }); },
      destroy: function () { return send({ kind: 'window', op: 'destroy' }); },
      onCloseRequested: function (handler) {
        closeHandlers.push(handler);
        return Promise.resolve(remover(closeHandlers, handler));
      }
    }
  };

  var host = {
    emit: function (name, payload) {
      (listeners[name] || []).slice().forEach(function (handler) {
        callSafely(handler, { event: name, payload: payload });
      });
    },
    // Answers whether a handler kept the window open.
    closeRequested: function () {
      var prevented = false;
      var event = { preventDefault: function () { prevented = true; } };
      closeHandlers.slice().forEach(function (handler) { callSafely(handler, event); });
      return prevented;
    }
  };

  Object.defineProperty(window, 'liftShell', { value: Object.freeze(shell), enumerable: true });
  Object.defineProperty(window, '__liftShellHost', { value: Object.freeze(host) });
})();
