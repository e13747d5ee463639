#include "desktop/shell/window.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "build_config.hpp"
#include "liftcore/base/cancel.hpp"
#include "liftcore/base/json_util.hpp"
#include "liftcore/base/util_text.hpp"
#include "desktop/liftdesk/app.hpp"
#include "desktop/liftdesk/app_state.hpp"
#include "desktop/liftdesk/batch_check.hpp"
#include "desktop/liftdesk/commands.hpp"
#include "desktop/liftdesk/host.hpp"
#include "desktop/liftdesk/log.hpp"
#include "desktop/shell/page.hpp"

namespace liftdesk {

namespace {

namespace json_util = liftcore::json_util;

constexpr const char* TITLE = "Banklift";
constexpr int WIDTH = 960;
constexpr int HEIGHT = 900;
constexpr int MIN_WIDTH = 620;
constexpr int MIN_HEIGHT = 500;
constexpr const char* BRIDGE_NAME = "liftShell";
// How long the end of the program waits for WebKit's helper processes.
constexpr int HELPER_WAIT_STEPS = 500;
constexpr gulong HELPER_WAIT_STEP_MICROS = 10000;

// Everything the window's callbacks reach. Created once, on the main thread,
// and never destroyed: the process ends while it exists.
struct Shell {
  AppState* state = nullptr;
  App* app = nullptr;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitWebContext* context = nullptr;
  WebKitUserContentManager* manager = nullptr;
  std::optional<int> exit_code;
#ifdef BANKLIFT_TEST_HOOKS
  // Test builds only, once the page has settled: a PNG of it, or the file
  // chooser opened from its "add" button and reported.
  std::optional<std::string> snapshot_path;
  bool chooser_test = false;
  bool chooser_reported = false;
  int calls_open = 0;
  bool scan_answered = false;
  bool settling = false;
  bool settled = false;
#endif
};

Shell* g_shell = nullptr;  // main thread only

// The panic hook's own copy of the smoke report path.
std::optional<std::string>* g_panic_smoke = nullptr;

void write_stderr_line(const std::string& text) {
  const std::string line = text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

// ---- Main-loop hand-over -------------------------------------------------------

using MainTask = std::function<void()>;

// Runs the work on the main thread: at once when called there, otherwise
// as soon as the main loop takes it (in the order handed over).
void on_main(MainTask work) {
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<MainTask*>(data))();
        return G_SOURCE_REMOVE;
      },
      new MainTask(std::move(work)), [](gpointer data) { delete static_cast<MainTask*>(data); });
}

// Leaves the event loop with this code; the first request wins.
void quit(int code) {
  if (g_shell->exit_code) return;
  g_shell->exit_code = code;
  gtk_main_quit();
}

// The first SIGINT, SIGTERM or SIGHUP (the terminal it was started from
// closing) ends the program through its usual exit (check cache closed,
// WebKit's helpers waited for) once the running tools have been stopped; the
// signal handler has already asked for that and wakes the loop through this
// pipe with the signal's number. The exit waits for a running batch to let
// go of the check cache, so a second SIGINT or SIGTERM ends the process at
// once from the handler itself, as the command line does.
gboolean on_stop_signal(gint fd, GIOCondition, gpointer) {
  unsigned char signal_number = 0;
  while (::read(fd, &signal_number, 1) == 1) quit(128 + signal_number);
  return G_SOURCE_CONTINUE;
}

void watch_stop_signals() {
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    write_stderr_line("[startup] stop signals cannot be watched: " + liftcore::Error::last_io().text());
    return;
  }
  g_unix_fd_add(wake[0], G_IO_IN, on_stop_signal, nullptr);
  if (liftcore::Status handled = liftcore::cancel::install_signal_handlers(wake[1]); !handled) {
    write_stderr_line("[startup] stop signals cannot be watched: " + handled.error().text());
  }
}

// ---- The panic hook and start-up errors ------------------------------------

[[noreturn]] void on_terminate() {
  std::string what = "unknown failure";
  if (std::exception_ptr current = std::current_exception()) {
    try {
      std::rethrow_exception(current);
    } catch (const std::exception& error) {
      what = error.what();
    } catch (...) {
      what = "non-standard exception";
    }
  }
  log_line(g_panic_smoke ? *g_panic_smoke : std::nullopt, "[panic] " + what);
  std::fflush(nullptr);
  ::_exit(101);
}

void log_startup_error(const std::string& text, const std::optional<std::string>& smoke_report) {
  log_line(smoke_report, "[startup] " + text);
}

// GLib's and the toolkit's own messages (a settings store without its
// session bus, a theme it cannot find) join the program's log as one line
// each: standard error keeps the program's lines, never a library's
// multi-line warning stamped with its process number and time. What GLib
// would drop (debug and info unless asked for) is dropped alike.
GLogWriterOutput log_library_message(GLogLevelFlags level, const GLogField* fields, gsize count, gpointer) {
  std::string domain;
  std::string message;
  for (gsize i = 0; i < count; ++i) {
    const auto* value = static_cast<const char*>(fields[i].value);
    if (value == nullptr) continue;
    std::string text = fields[i].length < 0 ? std::string(value)
                                            : std::string(value, static_cast<std::size_t>(fields[i].length));
    if (std::string_view(fields[i].key) == "MESSAGE") message = std::move(text);
    if (std::string_view(fields[i].key) == "GLIB_DOMAIN") domain = std::move(text);
  }
  if (g_log_writer_default_would_drop(level, domain.empty() ? nullptr : domain.c_str())) return G_LOG_WRITER_HANDLED;
  const char* kind = (level & G_LOG_LEVEL_ERROR) != 0      ? "error"
                     : (level & G_LOG_LEVEL_CRITICAL) != 0 ? "critical"
                     : (level & G_LOG_LEVEL_WARNING) != 0  ? "warning"
                     : (level & G_LOG_LEVEL_MESSAGE) != 0  ? "message"
                                                           : "info";
  for (char& c : message) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  log_line(g_panic_smoke ? *g_panic_smoke : std::nullopt,
           "[library] " + (domain.empty() ? std::string("glib") : domain) + " " + kind + ": " + message);
  return G_LOG_WRITER_HANDLED;
}

// ---- Replies to the page -------------------------------------------------------

// One script call waiting for its answer. WebKit's objects are touched on
// the main thread only.
struct PendingReply {
  WebKitScriptMessageReply* reply;
  JSCContext* context;
  std::string command;  // for the test hooks; empty for dialogs and the window

  PendingReply(WebKitScriptMessageReply* r, JSCContext* c, std::string name)
      : reply(webkit_script_message_reply_ref(r)), context(JSC_CONTEXT(g_object_ref(c))), command(std::move(name)) {}
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;
  ~PendingReply() {
    // Answered replies have let go already; this is only a reply dropped
    // unanswered, maybe on a worker thread.
    if (reply == nullptr) return;
    WebKitScriptMessageReply* r = reply;
    JSCContext* c = context;
    on_main([r, c] {
      webkit_script_message_reply_return_error_message(r, "no answer");
      webkit_script_message_reply_unref(r);
      g_object_unref(c);
    });
  }
};

using Pending = std::shared_ptr<PendingReply>;

#ifdef BANKLIFT_TEST_HOOKS
void maybe_settled();
#endif

// Main thread. Resolves the page's promise with the value or rejects it
// with the text.
void answer(const Pending& pending, const Reply& outcome) {
  if (pending->reply == nullptr) return;
  json_util::Value body = json_util::Value::object();
  body["ok"] = outcome.has_value();
  if (outcome) {
    body["value"] = *outcome;
  } else {
    body["error"] = outcome.error();
  }
  const std::string text = json_util::to_compact(body);
  JSCValue* value = jsc_value_new_string(pending->context, text.c_str());
  webkit_script_message_reply_return_value(pending->reply, value);
  g_object_unref(value);
  webkit_script_message_reply_unref(pending->reply);
  g_object_unref(pending->context);
  pending->reply = nullptr;
  pending->context = nullptr;
#ifdef BANKLIFT_TEST_HOOKS
  if (!pending->command.empty()) {
    --g_shell->calls_open;
    if (pending->command == "scan") g_shell->scan_answered = true;
    maybe_settled();
  } else if (g_shell->chooser_reported) {
    // The chooser's answer has reached the page: the test is over.
    quit(0);
  }
#endif
}

// Any thread: the answer travels to the main loop.
ReplyFn reply_later(const Pending& pending) {
  return [pending](Reply outcome) {
    on_main([pending, outcome = std::move(outcome)] { answer(pending, outcome); });
  };
}

// ---- The host interface of the command table ---------------------------------

class WindowHost final : public Host {
 public:
  void emit(std::string_view event, const json_util::Value& payload) override {
    std::string script = "window.__liftShellHost&&window.__liftShellHost.emit(" +
                         json_util::to_compact(json_util::Value(std::string(event))) + "," +
                         json_util::to_compact(payload) + ");";
    on_main([script = std::move(script)] {
      if (g_shell->view == nullptr) return;
      webkit_web_view_evaluate_javascript(g_shell->view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                          nullptr);
    });
  }
  void exit(int code) override {
    on_main([code] { quit(code); });
  }
  std::optional<std::filesystem::path> resource_dir() const override { return installed_data_dir(); }
};

// ---- Native dialogs ---------------------------------------------------------------

GtkWindow* parent_window() { return g_shell->window ? GTK_WINDOW(g_shell->window) : nullptr; }

std::string text_member(const json_util::Value& object, const char* key, const std::string& fallback) {
  if (!object.is_object()) return fallback;
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : fallback;
}

bool flag_member(const json_util::Value& object, const char* key) {
  if (!object.is_object()) return false;
  auto it = object.find(key);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

GtkMessageType message_type(const std::string& kind) {
  if (kind == "warning") return GTK_MESSAGE_WARNING;
  if (kind == "error") return GTK_MESSAGE_ERROR;
  return GTK_MESSAGE_INFO;
}

// Shows a modal dialog and hands its response to `done` once, then
// destroys it.
using Response = std::function<void(GtkDialog*, int)>;

void show_dialog(GtkWidget* dialog, Response done) {
  g_signal_connect_data(
      dialog, "response", G_CALLBACK(+[](GtkDialog* box, int response, gpointer data) {
        (*static_cast<Response*>(data))(box, response);
        gtk_widget_destroy(GTK_WIDGET(box));
      }),
      new Response(std::move(done)), [](gpointer data, GClosure*) { delete static_cast<Response*>(data); },
      GConnectFlags(0));
  gtk_widget_show_all(dialog);
}

GtkWidget* message_box(GtkMessageType type, GtkButtonsType buttons, const std::string& title,
                       const std::string& text) {
  GtkWidget* box = gtk_message_dialog_new(parent_window(), GTK_DIALOG_MODAL, type, buttons, "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(box), title.c_str());
  return box;
}

// "*.[eE][xX][eE]": GTK's patterns are case-sensitive, Mac file names are not.
std::string any_case_pattern(const std::string& extension) {
  if (extension == "*") return "*";
  std::string pattern = "*.";
  for (char c : extension) {
    const char lower = g_ascii_tolower(c);
    const char upper = g_ascii_toupper(c);
    if (lower == upper) {
      if (c == '*' || c == '?' || c == '[') {
        pattern += '[';
        pattern += c;
        pattern += ']';
      } else {
        pattern += c;
      }
    } else {
      pattern += '[';
      pattern += lower;
      pattern += upper;
      pattern += ']';
    }
  }
  return pattern;
}

void add_filters(GtkFileChooser* chooser, const json_util::Value& options) {
  if (!options.is_object()) return;
  auto it = options.find("filters");
  if (it == options.end() || !it->is_array()) return;
  for (const json_util::Value& entry : *it) {
    if (!entry.is_object()) continue;
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, text_member(entry, "name", "").c_str());
    auto extensions = entry.find("extensions");
    if (extensions != entry.end() && extensions->is_array()) {
      for (const json_util::Value& extension : *extensions) {
        if (extension.is_string()) gtk_file_filter_add_pattern(filter, any_case_pattern(extension.get<std::string>()).c_str());
      }
    }
    gtk_file_chooser_add_filter(chooser, filter);
  }
}

json_util::Value chosen_paths(GtkFileChooser* chooser, bool multiple) {
  GSList* names = gtk_file_chooser_get_filenames(chooser);
  json_util::Value paths = json_util::Value::array();
  for (GSList* item = names; item != nullptr; item = item->next) {
    paths.push_back(liftcore::util::lossy_utf8(static_cast<const char*>(item->data)));
  }
  g_slist_free_full(names, g_free);
  if (multiple) return paths;
  return paths.empty() ? json_util::Value(nullptr) : paths.front();
}

#ifdef BANKLIFT_TEST_HOOKS
void report_chooser();
#endif

// The toolkit's own file chooser: it labels its buttons itself, in the
// process's language; the title and the filter names are the page's.
void show_chooser(const json_util::Value& options, const Pending& pending) {
  const bool directory = flag_member(options, "directory");
  const bool multiple = flag_member(options, "multiple");
  GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
      text_member(options, "title", directory ? "Choose folders" : "Choose files").c_str(), parent_window(),
      directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), multiple);
  gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(chooser), TRUE);
  if (!directory) add_filters(GTK_FILE_CHOOSER(chooser), options);
  struct Chosen {
    Pending pending;
    bool multiple;
  };
  g_signal_connect_data(
      chooser, "response", G_CALLBACK(+[](GtkNativeDialog* native, int response, gpointer data) {
        const Chosen& chosen = *static_cast<Chosen*>(data);
        answer(chosen.pending, Reply(response == GTK_RESPONSE_ACCEPT
                                         ? chosen_paths(GTK_FILE_CHOOSER(native), chosen.multiple)
                                         : json_util::Value(nullptr)));
        // The last reference: the chooser and this closure go with it.
        g_object_unref(native);
      }),
      new Chosen{pending, multiple}, [](gpointer data, GClosure*) { delete static_cast<Chosen*>(data); },
      GConnectFlags(0));
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
#ifdef BANKLIFT_TEST_HOOKS
  report_chooser();
#endif
}

void run_dialog(const std::string& op, const json_util::Value& message, const Pending& pending) {
  const json_util::Value empty = json_util::Value::object();
  auto options_it = message.find("options");
  const json_util::Value& options = options_it != message.end() ? *options_it : empty;
  const std::string title = text_member(options, "title", TITLE);
  const std::string text = text_member(message, "text", "");
  if (op == "message") {
    show_dialog(message_box(message_type(text_member(options, "kind", "info")), GTK_BUTTONS_OK, title, text),
                [pending](GtkDialog*, int) { answer(pending, Reply(json_util::Value(nullptr))); });
  } else if (op == "ask") {
    show_dialog(message_box(GTK_MESSAGE_QUESTION, GTK_BUTTONS_YES_NO, title, text),
                [pending](GtkDialog*, int response) {
                  answer(pending, Reply(json_util::Value(response == GTK_RESPONSE_YES)));
                });
  } else if (op == "open") {
#ifdef BANKLIFT_TEST_HOOKS
    // Test builds only: WebDriver cannot reach a native file chooser, so the
    // test names the choice (a JSON value) in the environment.
    if (const char* chosen = std::getenv("BANKLIFT_TEST_OPEN_ANSWER")) {
      auto value = json_util::parse(chosen, json_util::Duplicates::KeepFirstPlace);
      answer(pending, value ? Reply(*value) : Reply(std::unexpected(value.error().text())));
      return;
    }
#endif
    show_chooser(options, pending);
  } else {
    answer(pending, Reply(std::unexpected("Unknown dialog: " + op)));
  }
}

// The page's plain alert and confirm, as native message dialogs.
gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer) {
  const WebKitScriptDialogType type = webkit_script_dialog_get_dialog_type(dialog);
  if (type != WEBKIT_SCRIPT_DIALOG_ALERT && type != WEBKIT_SCRIPT_DIALOG_CONFIRM) return FALSE;
  const bool confirm = type == WEBKIT_SCRIPT_DIALOG_CONFIRM;
  webkit_script_dialog_ref(dialog);
  GtkWidget* box = message_box(confirm ? GTK_MESSAGE_QUESTION : GTK_MESSAGE_INFO,
                               confirm ? GTK_BUTTONS_OK_CANCEL : GTK_BUTTONS_OK, TITLE,
                               webkit_script_dialog_get_message(dialog));
  show_dialog(box, [dialog, confirm](GtkDialog*, int response) {
    if (confirm) webkit_script_dialog_confirm_set_confirmed(dialog, response == GTK_RESPONSE_OK);
    webkit_script_dialog_close(dialog);
    webkit_script_dialog_unref(dialog);
  });
  return TRUE;
}

// ---- Closing the window ----------------------------------------------------------

void destroy_window() {
  if (g_shell->window != nullptr) gtk_widget_destroy(g_shell->window);
}

void on_close_answer(GObject* source, GAsyncResult* result, gpointer) {
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
  // A page that cannot answer does not keep the window open.
  const bool kept_open = value != nullptr && jsc_value_is_boolean(value) && jsc_value_to_boolean(value);
  if (value != nullptr) g_object_unref(value);
  if (error != nullptr) g_error_free(error);
  if (!kept_open) destroy_window();
}

// A close request, from the window manager or the page: the page's close
// handlers may keep the window open.
void request_close() {
  write_stderr_line("[close] requested");
  if (g_shell->view == nullptr) {
    destroy_window();
    return;
  }
  webkit_web_view_evaluate_javascript(
      g_shell->view, "window.__liftShellHost ? window.__liftShellHost.closeRequested() : false", -1, nullptr,
      nullptr, nullptr, on_close_answer, nullptr);
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer) {
  request_close();
  return TRUE;
}

void on_destroy(GtkWidget*, gpointer) {
  write_stderr_line("[close] destroyed");
  g_shell->window = nullptr;
  g_shell->view = nullptr;
  // The last window closed: the program ends.
  quit(0);
}

// ---- Script calls ---------------------------------------------------------------

void handle_call(const json_util::Value& message, WebKitScriptMessageReply* reply, JSCContext* context) {
  const std::string kind = text_member(message, "kind", "");
  if (kind == "invoke") {
    const std::string name = text_member(message, "name", "");
    auto pending = std::make_shared<PendingReply>(reply, context, name.empty() ? std::string("?") : name);
    auto args_it = message.find("args");
    const json_util::Value args = args_it != message.end() ? *args_it : json_util::Value(nullptr);
#ifdef BANKLIFT_TEST_HOOKS
    ++g_shell->calls_open;
#endif
    if (!invoke_handler(*g_shell->app, name, args, reply_later(pending))) {
      answer(pending, Reply(std::unexpected(unknown_command_text(name))));
    }
    return;
  }
  auto pending = std::make_shared<PendingReply>(reply, context, std::string());
  const std::string op = text_member(message, "op", "");
  if (kind == "dialog") {
    run_dialog(op, message, pending);
  } else if (kind == "window" && op == "close") {
    answer(pending, Reply(json_util::Value(nullptr)));
    request_close();
  } else if (kind == "window" && op == "destroy") {
    answer(pending, Reply(json_util::Value(nullptr)));
    on_main(destroy_window);
  } else {
    answer(pending, Reply(std::unexpected(std::string("Unknown shell call"))));
  }
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
  // Only the embedded page may call the program.
  const char* uri = g_shell->view ? webkit_web_view_get_uri(g_shell->view) : nullptr;
  if (uri == nullptr || !shell::is_page_uri(uri)) {
    webkit_script_message_reply_return_error_message(reply, "Refused: not the program's page");
    return TRUE;
  }
  if (!jsc_value_is_string(value)) {
    webkit_script_message_reply_return_error_message(reply, "Malformed shell call");
    return TRUE;
  }
  char* text = jsc_value_to_string(value);
  liftcore::Result<json_util::Value> message = json_util::parse(text, json_util::Duplicates::KeepFirstPlace);
  g_free(text);
  if (!message || !message->is_object()) {
    webkit_script_message_reply_return_error_message(reply, "Malformed shell call");
    return TRUE;
  }
  handle_call(*message, reply, jsc_value_get_context(value));
  return TRUE;
}

// ---- The page's files and where the view may go --------------------------------

void on_page_request(WebKitURISchemeRequest* request, gpointer) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const char* path = webkit_uri_scheme_request_get_path(request);
  std::optional<shell::PageFile> file;
  if (uri != nullptr && path != nullptr && shell::is_page_uri(uri)) file = shell::page_file(path);
  if (!file) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "No such file in the page");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // The embedded bytes live as long as the program: no copy, no free.
  GInputStream* stream = g_memory_input_stream_new_from_data(file->bytes.data(),
                                                             static_cast<gssize>(file->bytes.size()), nullptr);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(file->bytes.size()));
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_response_set_content_type(response, file->content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // With nosniff, a script runs only when its type is among the headers too.
  soup_message_headers_append(headers, "Content-Type", file->content_type.c_str());
  soup_message_headers_append(headers, "Content-Security-Policy", shell::page_security_policy().c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

// The view stays on the embedded page: links elsewhere and new windows are
// refused (the page opens outside addresses through its commands).
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (uri != nullptr && shell::is_page_uri(uri)) {
    webkit_policy_decision_use(decision);
  } else {
    webkit_policy_decision_ignore(decision);
  }
  return TRUE;
}

void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer) {
  // Without its page the window can do nothing; a watched or unwatched run
  // must not stay open for ever.
  log_line(g_shell->state->smoke_report, "[panic] the page's web process ended unexpectedly");
  quit(1);
}

// ---- Test-only hooks ---------------------------------------------------------------

#ifdef BANKLIFT_TEST_HOOKS

void on_snapshot(GObject* source, GAsyncResult* result, gpointer) {
  GError* error = nullptr;
  cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
  int code = 1;
  if (surface != nullptr) {
    if (cairo_surface_write_to_png(surface, g_shell->snapshot_path->c_str()) == CAIRO_STATUS_SUCCESS) code = 0;
    cairo_surface_destroy(surface);
  }
  if (error != nullptr) {
    write_stderr_line(std::string("[test] snapshot failed: ") + error->message);
    g_error_free(error);
  }
  quit(code);
}

void on_settled(GObject* source, GAsyncResult* result, gpointer) {
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
  if (value != nullptr) g_object_unref(value);
  g_shell->settling = false;
  // The page called again while it took the last answers in: wait for
  // those answers, which try again.
  if (g_shell->calls_open != 0) return;
  g_shell->settled = true;
  if (g_shell->snapshot_path) {
    webkit_web_view_get_snapshot(WEBKIT_WEB_VIEW(source), WEBKIT_SNAPSHOT_REGION_VISIBLE,
                                 WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr, on_snapshot, nullptr);
    return;
  }
  webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(source), "document.getElementById('add').click();", -1,
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
}

// The page has settled once its scan is answered, no call is waiting, and
// a task queued behind its handling of the last answers has run with still
// no call waiting: then a layout pass, and the snapshot or the chooser.
void maybe_settled() {
  if (!g_shell->snapshot_path && !g_shell->chooser_test) return;
  if (g_shell->settled || g_shell->settling) return;
  if (!g_shell->scan_answered || g_shell->calls_open != 0 || g_shell->view == nullptr) return;
  g_shell->settling = true;
  webkit_web_view_call_async_javascript_function(
      g_shell->view,
      "await new Promise(function (done) { setTimeout(done, 0); });"
      "return document.body.getBoundingClientRect().height;",
      -1, nullptr, nullptr, nullptr, nullptr, on_settled, nullptr);
}

// The chooser as the user sees it: its title and the labels the toolkit
// gave its two buttons, as one line on standard error; then it is
// cancelled, and the page's answer ends the program.
void report_chooser() {
  if (!g_shell->chooser_test || g_shell->chooser_reported) return;
  GtkDialog* shown = nullptr;
  GList* windows = gtk_window_list_toplevels();
  for (GList* item = windows; item != nullptr; item = item->next) {
    if (GTK_IS_FILE_CHOOSER_DIALOG(item->data) && gtk_widget_get_visible(GTK_WIDGET(item->data))) {
      shown = GTK_DIALOG(item->data);
    }
  }
  g_list_free(windows);
  if (shown == nullptr) {
    write_stderr_line("[test] no file chooser is shown");
    quit(1);
    return;
  }
  json_util::Value report = json_util::Value::object();
  report["title"] = liftcore::util::lossy_utf8(gtk_window_get_title(GTK_WINDOW(shown)));
  json_util::Value buttons = json_util::Value::array();
  for (int response : {GTK_RESPONSE_CANCEL, GTK_RESPONSE_ACCEPT}) {
    GtkWidget* button = gtk_dialog_get_widget_for_response(shown, response);
    const char* label = button != nullptr && GTK_IS_BUTTON(button) ? gtk_button_get_label(GTK_BUTTON(button)) : nullptr;
    buttons.push_back(label != nullptr ? json_util::Value(liftcore::util::lossy_utf8(label)) : json_util::Value(nullptr));
  }
  report["buttons"] = buttons;
  write_stderr_line("[test] file chooser: " + json_util::to_compact(report));
  g_shell->chooser_reported = true;
  g_idle_add(
      [](gpointer dialog) -> gboolean {
        gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
        return G_SOURCE_REMOVE;
      },
      shown);
}

GtkWidget* on_automation_view(WebKitAutomationSession*, gpointer) { return GTK_WIDGET(g_shell->view); }

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, TITLE);
  webkit_application_info_set_version(info, liftcore::build_config::VERSION_MAJOR, liftcore::build_config::VERSION_MINOR,
                                      liftcore::build_config::VERSION_PATCH);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_view), nullptr);
}

bool automation_wanted() { return std::getenv("BANKLIFT_TEST_AUTOMATION") != nullptr; }

#endif

// ---- The end of the program ----------------------------------------------------------

// WebKit's web and network processes, children of this one, still there
// (zombies included, until the main loop reaps them).
bool helpers_running() {
  const std::string self = std::to_string(::getpid());
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return false;
  bool found = false;
  while (dirent* entry = ::readdir(proc)) {
    const std::string name = entry->d_name;
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat("/proc/" + name + "/stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // "pid (comm) state ppid ..."; the command name may hold blanks and ")".
    const std::size_t open = line.find('(');
    const std::size_t close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) continue;
    const std::string comm = line.substr(open + 1, close - open - 1);
    std::size_t at = close + 2;  // the state
    at = line.find(' ', at);
    if (at == std::string::npos) continue;
    const std::size_t ppid_end = line.find(' ', at + 1);
    const std::string ppid = line.substr(at + 1, ppid_end == std::string::npos ? std::string::npos : ppid_end - at - 1);
    if (ppid == self && comm.starts_with("WebKit")) {
      found = true;
      break;
    }
  }
  ::closedir(proc);
  return found;
}

// Closes the check cache (deleting the private copies of installers) unless
// a failed task left its lock poisoned, then removes the batch folders of
// this run's checks but one an install still runs on. Waits for a running
// batch to end first (a second stop signal does not wait).
void on_exit_event() {
  {
    auto cache = g_shell->state->check_cache.lock();
    if (cache) (*cache)->close();
  }
  g_shell->state->batch_folders.remove_unused();
}

// Destroys the window and the web context and lets the main loop run until
// WebKit's helper processes are gone, so nothing is left running.
void teardown() {
  destroy_window();
  if (g_shell->manager != nullptr) g_object_unref(g_shell->manager);
  if (g_shell->context != nullptr) g_object_unref(g_shell->context);
  g_shell->manager = nullptr;
  g_shell->context = nullptr;
  for (int step = 0; step < HELPER_WAIT_STEPS; ++step) {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    if (!helpers_running()) break;
    g_usleep(HELPER_WAIT_STEP_MICROS);
  }
}

GdkPixbuf* window_icon() {
  std::optional<std::string_view> png = shell::embedded::find("icons/icon.png");
  if (!png) return nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  GdkPixbuf* icon = nullptr;
  if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png->data()), png->size(), nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr)) {
    icon = gdk_pixbuf_loader_get_pixbuf(loader);
    if (icon != nullptr) g_object_ref(icon);
  }
  g_object_unref(loader);
  return icon;
}

void build_window(const entry::StartOptions& options) {
  Shell& shell = *g_shell;
  shell.context = webkit_web_context_new_ephemeral();
  // The sandbox needs user namespaces, which containers often lack.
  webkit_web_context_set_sandbox_enabled(shell.context, FALSE);
  webkit_web_context_set_cache_model(shell.context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_register_uri_scheme(shell.context, std::string(shell::PAGE_SCHEME).c_str(), on_page_request,
                                         nullptr, nullptr);
  bool automation = false;
#ifdef BANKLIFT_TEST_HOOKS
  automation = automation_wanted();
  if (automation) {
    webkit_web_context_set_automation_allowed(shell.context, TRUE);
    g_signal_connect(shell.context, "automation-started", G_CALLBACK(on_automation_started), nullptr);
  }
#endif

  shell.manager = webkit_user_content_manager_new();
  const std::string bridge(shell::bridge_script());
  WebKitUserScript* script =
      webkit_user_script_new(bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(shell.manager, script);
  webkit_user_script_unref(script);
  g_signal_connect(shell.manager, (std::string("script-message-with-reply-received::") + BRIDGE_NAME).c_str(),
                   G_CALLBACK(on_script_message), nullptr);
  webkit_user_content_manager_register_script_message_handler_with_reply(shell.manager, BRIDGE_NAME, nullptr);

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  shell.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", shell.context,
                                            "user-content-manager", shell.manager, "settings", settings,
                                            "is-controlled-by-automation", automation, nullptr));
  g_object_unref(settings);
  g_signal_connect(shell.view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(shell.view, "script-dialog", G_CALLBACK(on_script_dialog), nullptr);
  g_signal_connect(shell.view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), nullptr);

  shell.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(shell.window);
  gtk_window_set_title(window, TITLE);
  gtk_window_set_default_size(window, WIDTH, HEIGHT);
  GdkGeometry minimum{};
  minimum.min_width = MIN_WIDTH;
  minimum.min_height = MIN_HEIGHT;
  gtk_window_set_geometry_hints(window, nullptr, &minimum, GDK_HINT_MIN_SIZE);
  if (GdkPixbuf* icon = window_icon()) {
    gtk_window_set_icon(window, icon);
    g_object_unref(icon);
  }
  // The preview's height; the resize cannot fail in a way worth reporting.
  if (options.preview_height) {
    gtk_window_resize(window, WIDTH, static_cast<int>(std::lround(*options.preview_height)));
  }
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(shell.view));
  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), nullptr);
  webkit_web_view_load_uri(shell.view, std::string(shell::PAGE_URI).c_str());
  gtk_widget_show_all(shell.window);
}

}  // namespace

[[noreturn]] void run(const entry::StartOptions& options) {
  g_panic_smoke = new std::optional<std::string>(options.smoke_report);
  std::set_terminate(on_terminate);
  g_log_set_writer_func(log_library_message, nullptr, nullptr);

  g_set_prgname("banklift");
  g_set_application_name(TITLE);
  if (!gtk_init_check(nullptr, nullptr)) {
    log_startup_error("cannot open a display: the window needs a graphical session (DISPLAY is not usable)",
                      options.smoke_report);
    std::fflush(nullptr);
    ::_exit(1);
  }

  // Lives until the process ends: worker threads of long commands may still
  // hold it when the program exits.
  auto* state = new AppState(options.smoke_report, options.preview_language);
  auto* host = new WindowHost();
  g_shell = new Shell();
  g_shell->state = state;
  g_shell->app = new App(*state, *host);
#ifdef BANKLIFT_TEST_HOOKS
  if (const char* path = std::getenv("BANKLIFT_TEST_SNAPSHOT")) g_shell->snapshot_path = path;
  g_shell->chooser_test = std::getenv("BANKLIFT_TEST_CHOOSER") != nullptr;
#endif
  // What dead runs left goes beside the window, so a slow detach never
  // holds the page back; it touches nothing a live run holds, this one's
  // included, and a sweep the exit cuts short is finished by the next start.
  std::thread(sweep_dead_runs).detach();
  build_window(options);
  watch_stop_signals();

  gtk_main();

  on_exit_event();
  teardown();
  std::fflush(nullptr);
  // Long commands may still be running on their threads; they end with the
  // process rather than holding it open.
  ::_exit(g_shell->exit_code.value_or(0));
}

}  // namespace liftdesk
