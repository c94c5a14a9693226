#include "shell/main_window.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <glib-unix.h>
#include <signal.h>

#include <atomic>
#include <string_view>
#include <thread>
#include <vector>

#include "shell/bridge_scripts.h"
#include "shell/single_instance.h"
#include "shell/ui_thread.h"
#include "util/format.h"
#include "util/log.h"
#include "util/log.h"

namespace qelto {
namespace {

using nlohmann::json;

// Everything the page loads comes from its own origin; styles may be inline
// (the views set style attributes) and images may be data: URIs. The bridge's
// scripts are injected by the host and are not subject to this policy.
constexpr char kContentSecurityPolicy[] =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data:; font-src 'self' data:; connect-src 'self'; media-src 'none'; "
    "object-src 'none'; frame-src 'none'; worker-src 'none'; base-uri 'none'; "
    "form-action 'none'";

bool IsPageUri(std::string_view uri) {
  const std::string_view origin = kPageOrigin;
  return uri.size() > origin.size() && uri.substr(0, origin.size()) == origin &&
         uri[origin.size()] == '/';
}

std::string AnswerJson(const Result<json>& result) {
  json answer = json::object();
  if (result.ok()) {
    answer["ok"] = true;
    answer["value"] = result.value();
  } else {
    answer["ok"] = false;
    answer["error"] = result.error().message();
  }
  return DumpJson(answer);
}

// The one window of the process and the shell context the agent talks to.
// GTK and WebKit objects are touched on the GTK main thread only; the
// ShellContext methods may be called from any thread and hand their work
// over with RunOnUiThread.
class MainWindow : public ShellContext {
 public:
  explicit MainWindow(WindowOptions options) : options_(std::move(options)) {}

  Status Create();
  void StartHooks();

  // On the GTK thread (from a hook) these act at once; from any other
  // thread they are queued for it.
  void SetTitle(const std::string& title) override {
    onUi([this, title] { gtk_window_set_title(GTK_WINDOW(window_), title.c_str()); });
  }
  void Show() override {
    onUi([this] {
      gtk_widget_show(window_);
      gtk_window_present(GTK_WINDOW(window_));
    });
  }
  void Hide() override {
    onUi([this] { gtk_widget_hide(window_); });
  }
  void Minimize() override {
    onUi([this] { gtk_window_iconify(GTK_WINDOW(window_)); });
  }
  void Quit() override {
    onUi([this] { quitOnUi(); });
  }
  // A termination signal: the agent's own quit when it gives one, else the
  // shell's. GTK main thread.
  void QuitFromSignal() {
    if (options_.onQuitSignal) {
      options_.onQuitSignal(this);
    } else {
      quitOnUi();
    }
  }
  void Emit(const std::string& name, const json& payload) override {
    std::string text = DumpJson(payload);
    RunOnUiThread([this, name, text = std::move(text)] { deliverEvent(name, text); });
  }
  bool OpenUri(const std::string& uri) override {
    onUi([this, uri] {
      GError* error = nullptr;
      if (!gtk_show_uri_on_window(GTK_WINDOW(window_), uri.c_str(), GDK_CURRENT_TIME, &error)) {
        Logf("[App] 打开地址失败: %s: %s", uri, error != nullptr ? error->message : "?");
        if (error != nullptr) g_error_free(error);
      }
    });
    return true;
  }

 private:
  static void OnSchemeRequest(WebKitURISchemeRequest* request, gpointer self);
  static gboolean OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                                 WebKitPolicyDecisionType type, gpointer self);
  static gboolean OnMessage(WebKitUserContentManager*, JSCValue* value,
                            WebKitScriptMessageReply* reply, gpointer self);
  static gboolean OnDelete(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean OnContextMenu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*,
                                WebKitHitTestResult* hit, gpointer);

  static void onUi(std::function<void()> fn) {
    if (OnUiThread()) {
      fn();
    } else {
      RunOnUiThread(std::move(fn));
    }
  }

  void serve(WebKitURISchemeRequest* request);
  void deliverEvent(const std::string& name, const std::string& payloadJson);
  void quitOnUi();

  const WindowOptions options_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  bool quitDone_ = false;  // GTK main thread only
};

Status MainWindow::Create() {
  std::string dataDir = options_.dataDir;
  if (dataDir.empty()) dataDir = std::string(g_get_user_data_dir()) + "/qeltodesktop/webview";
  const std::string cacheDir = std::string(g_get_user_cache_dir()) + "/qeltodesktop/webview";

  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", dataDir.c_str(), "base-cache-directory", cacheDir.c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  webkit_web_context_register_uri_scheme(context, kPageScheme, OnSchemeRequest, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kPageScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kPageScheme);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  const std::string bridge = WindowBridgeScript();
  WebKitUserScript* script = webkit_user_script_new(
      bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(
          content, kWindowMessageHandler, nullptr)) {
    g_object_unref(content);
    g_object_unref(context);
    return Error("无法注册页面消息通道");
  }
  g_signal_connect(content,
                   (std::string("script-message-with-reply-received::") + kWindowMessageHandler)
                       .c_str(),
                   G_CALLBACK(OnMessage), this);

  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                       "user-content-manager", content, nullptr));
  g_object_unref(content);
  g_object_unref(context);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(OnDecidePolicy), this);
  g_signal_connect(view_, "context-menu", G_CALLBACK(OnContextMenu), this);
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  if (options_.consoleToStdout) webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window_), options_.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window_), options_.width, options_.height);
  gtk_widget_set_size_request(GTK_WIDGET(view_), options_.minWidth, options_.minHeight);
  gtk_window_set_resizable(GTK_WINDOW(window_), options_.resizable ? TRUE : FALSE);
  if (!options_.icon.empty()) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    if (gdk_pixbuf_loader_write(loader, options_.icon.data(), options_.icon.size(), nullptr) &&
        gdk_pixbuf_loader_close(loader, nullptr)) {
      gtk_window_set_icon(GTK_WINDOW(window_), gdk_pixbuf_loader_get_pixbuf(loader));
    } else {
      gdk_pixbuf_loader_close(loader, nullptr);
    }
    g_object_unref(loader);
  }
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  g_signal_connect(window_, "delete-event", G_CALLBACK(OnDelete), this);

  webkit_web_view_load_uri(view_, kPageUri);
  // The page loads and runs whether or not the window is shown.
  gtk_widget_show_all(GTK_WIDGET(view_));
  if (options_.showAtStart) gtk_widget_show(window_);
  return OkStatus();
}

void MainWindow::StartHooks() {
  if (!options_.onStartup) return;
  // The start-up hook runs beside the page's first load, on its own thread.
  std::thread([this] { options_.onStartup(this); }).detach();
}

void MainWindow::OnSchemeRequest(WebKitURISchemeRequest* request, gpointer self) {
  static_cast<MainWindow*>(self)->serve(request);
}

void MainWindow::serve(WebKitURISchemeRequest* request) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const EmbeddedFile* file = nullptr;
  if (uri != nullptr && IsPageUri(uri) && options_.assets != nullptr) {
    const std::string path = PagePath(webkit_uri_scheme_request_get_path(request));
    if (!path.empty()) file = options_.assets->Find(path);
  }
  if (file == nullptr) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", uri ? uri : "");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  GBytes* bytes = g_bytes_new_static(file->data, file->size);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(file->size));
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  // WebKit takes the bare media type here; a "; charset=" suffix makes it
  // refuse style sheets in strict mode. The files are UTF-8.
  std::string type = ContentTypeFor(file->path);
  type = type.substr(0, type.find(';'));
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // With headers of its own the response takes its type from them.
  soup_message_headers_append(headers, "Content-Type", type.c_str());
  soup_message_headers_append(headers, "Content-Security-Policy", kContentSecurityPolicy);
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

gboolean MainWindow::OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                                    WebKitPolicyDecisionType type, gpointer) {
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
          WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      if (uri != nullptr && IsPageUri(uri)) {
        webkit_policy_decision_use(decision);
      } else {
        webkit_policy_decision_ignore(decision);
      }
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      webkit_policy_decision_ignore(decision);
      return TRUE;
    default:
      return FALSE;
  }
}

gboolean MainWindow::OnContextMenu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*,
                                   WebKitHitTestResult* hit, gpointer) {
  // The page is an application, not a document: no Back / Forward / Reload
  // (a reload would run its start-up again). Text fields keep their editing
  // menu (cut, copy, paste, select all), without anything that navigates.
  if (!webkit_hit_test_result_context_is_editable(hit)) return TRUE;
  std::vector<WebKitContextMenuItem*> drop;
  for (GList* l = webkit_context_menu_get_items(menu); l != nullptr; l = l->next) {
    auto* item = static_cast<WebKitContextMenuItem*>(l->data);
    switch (webkit_context_menu_item_get_stock_action(item)) {
      case WEBKIT_CONTEXT_MENU_ACTION_GO_BACK:
      case WEBKIT_CONTEXT_MENU_ACTION_GO_FORWARD:
      case WEBKIT_CONTEXT_MENU_ACTION_STOP:
      case WEBKIT_CONTEXT_MENU_ACTION_RELOAD:
      case WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT:
        drop.push_back(item);
        break;
      default:
        break;
    }
  }
  for (WebKitContextMenuItem* item : drop) webkit_context_menu_remove(menu, item);
  return FALSE;
}

gboolean MainWindow::OnMessage(WebKitUserContentManager*, JSCValue* value,
                               WebKitScriptMessageReply* reply, gpointer self) {
  auto* window = static_cast<MainWindow*>(self);
  json request;
  if (jsc_value_is_string(value)) {
    char* text = jsc_value_to_string(value);
    request = ParseCallRequest(text);
    g_free(text);
  }
  if (!request.is_object() || !request.contains("method") || !request["method"].is_string()) {
    const std::string answer = AnswerJson(Error("无效的调用"));
    JSCValue* v = jsc_value_new_from_json(jsc_value_get_context(value), answer.c_str());
    webkit_script_message_reply_return_value(reply, v);
    g_object_unref(v);
    return TRUE;
  }
  // Answered later, on this thread, once the call's own thread is done.
  webkit_script_message_reply_ref(reply);
  JSCContext* context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
  // Moved, not copied: the call's value is the page's and may be large.
  json args = request.contains("args") ? std::move(request["args"]) : json::array();
  window->options_.operations->CallAsync(
      request["method"].get<std::string>(), std::move(args),
      [reply, context](Result<json> result) {
        std::string answer = AnswerJson(result);
        RunOnUiThread([reply, context, answer = std::move(answer)] {
          JSCValue* v = jsc_value_new_from_json(context, answer.c_str());
          webkit_script_message_reply_return_value(reply, v);
          g_object_unref(v);
          webkit_script_message_reply_unref(reply);
          g_object_unref(context);
        });
      });
  return TRUE;
}

void MainWindow::deliverEvent(const std::string& name, const std::string& payloadJson) {
  // The event goes to the page as two arguments, never as script text.
  GVariantBuilder args;
  g_variant_builder_init(&args, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&args, "{sv}", "name", g_variant_new_string(name.c_str()));
  g_variant_builder_add(&args, "{sv}", "payload", g_variant_new_string(payloadJson.c_str()));
  webkit_web_view_call_async_javascript_function(view_, kWindowEventFunction, -1,
                                                 g_variant_builder_end(&args), nullptr, nullptr,
                                                 nullptr, nullptr, nullptr);
}

gboolean MainWindow::OnDelete(GtkWidget*, GdkEvent*, gpointer self) {
  auto* window = static_cast<MainWindow*>(self);
  if (window->options_.hideOnClose && window->options_.hideOnClose()) {
    gtk_widget_hide(window->window_);
  } else {
    window->quitOnUi();
  }
  return TRUE;  // the window is hidden or the loop ends; it is never destroyed here
}

void MainWindow::quitOnUi() {
  if (quitDone_) return;
  if (options_.onBeforeClose && options_.onBeforeClose(this)) return;
  quitDone_ = true;
  gtk_widget_hide(window_);
  if (options_.onShutdown) options_.onShutdown(this);
  gtk_main_quit();
}

}  // namespace

namespace {

// The window once it exists, for a later start that hands over to this one.
std::atomic<MainWindow*> runningWindow{nullptr};

gboolean OnQuitSignal(gpointer data) {
  auto* window = static_cast<MainWindow*>(data);
  window->QuitFromSignal();
  return G_SOURCE_CONTINUE;  // a repeated signal must not end the process halfway
}

}  // namespace

Result<std::optional<RunOutcome>> ClaimSingleInstance(const std::string& id,
                                                      const std::vector<std::string>& args) {
  // A later start shows and raises the window: the user is looking for it.
  auto onHandover = [](const SingleInstance::Handover&) {
    if (MainWindow* w = runningWindow.load()) w->Show();
  };
  auto outcome = SingleInstance::Acquire(id, args, onHandover);
  if (!outcome.ok()) {
    if (SingleInstance::HeldByAnother(outcome.error())) return outcome.error();
    // Without a usable directory there is no lock to take: the program
    // still runs; only a second start is not caught.
    Logf("[App] 单实例锁不可用: %v", outcome.error());
    return std::optional<RunOutcome>();
  }
  if (outcome->secondary()) return std::optional<RunOutcome>(RunOutcome::kSecondInstance);
  // The lock stays held until the process ends.
  (void)outcome->instance.release();
  return std::optional<RunOutcome>();
}

Result<RunOutcome> RunMainWindow(const WindowOptions& options, int* argc, char*** argv) {
  if (options.assets == nullptr || options.operations == nullptr) {
    return Error("窗口缺少页面或操作表");
  }
  if (!options.singleInstanceId.empty()) {
    auto claimed = ClaimSingleInstance(options.singleInstanceId, options.args);
    if (!claimed.ok()) return claimed.error();
    if (claimed->has_value()) return **claimed;
  }

  if (!gtk_init_check(argc, argv)) {
    return Error("无法初始化 GTK: 无法打开显示 (DISPLAY/WAYLAND_DISPLAY)");
  }
  BindUiThread();
  // Lives until the process ends: calls and events may still reach it from
  // other threads after the loop has returned.
  auto* window = new MainWindow(options);
  if (Status s = window->Create(); !s.ok()) return s.error();
  runningWindow.store(window);
  // Logout (SIGHUP), kill (SIGTERM) and Ctrl-C (SIGINT) end the program the
  // way a quit does, hooks included.
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) g_unix_signal_add(sig, OnQuitSignal, window);
  window->StartHooks();
  gtk_main();
  return RunOutcome::kQuit;
}

}  // namespace qelto
