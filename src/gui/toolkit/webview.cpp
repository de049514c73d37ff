#include "gui/toolkit/webview.h"

#include <dlfcn.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <deque>
#include <filesystem>
#include <map>
#include <system_error>

#include "core/log.h"
#include "core/owners.h"
#include "gui/toolkit/gpointer.h"
#include "gui/toolkit/toolkit.h"

namespace {

// The ABI of the 4.1 API (GTK 3, libsoup 3).
constexpr const char* kWebKitLibrary = "libwebkit2gtk-4.1.so.0";

// The entry points the views use. Only these are called through the library
// handle: WebKit's type-check macros would call its *_get_type functions by
// name, so the code below casts plainly instead.
struct WebKitApi {
  decltype(&webkit_web_view_get_type) webViewType = nullptr;
  decltype(&webkit_settings_new) settingsNew = nullptr;
  decltype(&webkit_settings_set_enable_javascript) setJavascript = nullptr;
  decltype(&webkit_settings_set_enable_javascript_markup) setJavascriptMarkup = nullptr;
  decltype(&webkit_settings_set_hardware_acceleration_policy) setAcceleration = nullptr;
  decltype(&webkit_web_view_load_uri) loadUri = nullptr;
  decltype(&webkit_web_view_get_uri) viewUri = nullptr;
  decltype(&webkit_policy_decision_use) use = nullptr;
  decltype(&webkit_policy_decision_ignore) ignore = nullptr;
  decltype(&webkit_navigation_policy_decision_get_navigation_action) navigationAction = nullptr;
  decltype(&webkit_navigation_action_get_request) actionRequest = nullptr;
  decltype(&webkit_response_policy_decision_get_request) responseRequest = nullptr;
  decltype(&webkit_response_policy_decision_is_mime_type_supported) responseShowable = nullptr;
  decltype(&webkit_uri_request_get_uri) requestUri = nullptr;
};

std::string lastError;
bool lastMissing = false;  // the last view failed because the library is not installed
std::string failureForTests;
bool failureMissingForTests = false;

// Loads WebKit once; null (with the reason in *why, and *missing set when
// the library itself is not installed) when it is not there. The library
// stays loaded for the rest of the process: WebKit keeps threads and GObject
// types that cannot be unloaded.
const WebKitApi* webkit(std::string* why, bool* missing = nullptr) {
  static WebKitApi api;
  static int state = 0;  // 0 untried, 1 usable, 2 not usable
  static std::string reason;
  static bool notInstalled = false;
  if (state == 0) {
    state = 2;
    LoadedLibrary lib(kWebKitLibrary, RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
      notInstalled = true;
      const char* e = dlerror();
      reason = std::string("can not load ") + kWebKitLibrary + ": " + (e ? e : "unknown error");
    } else {
      bool all = lib.symbol("webkit_web_view_get_type", api.webViewType) &&
                 lib.symbol("webkit_settings_new", api.settingsNew) &&
                 lib.symbol("webkit_settings_set_enable_javascript", api.setJavascript) &&
                 lib.symbol("webkit_settings_set_enable_javascript_markup", api.setJavascriptMarkup) &&
                 lib.symbol("webkit_settings_set_hardware_acceleration_policy", api.setAcceleration) &&
                 lib.symbol("webkit_web_view_load_uri", api.loadUri) &&
                 lib.symbol("webkit_web_view_get_uri", api.viewUri) &&
                 lib.symbol("webkit_policy_decision_use", api.use) &&
                 lib.symbol("webkit_policy_decision_ignore", api.ignore) &&
                 lib.symbol("webkit_navigation_policy_decision_get_navigation_action", api.navigationAction) &&
                 lib.symbol("webkit_navigation_action_get_request", api.actionRequest) &&
                 lib.symbol("webkit_response_policy_decision_get_request", api.responseRequest) &&
                 lib.symbol("webkit_response_policy_decision_is_mime_type_supported", api.responseShowable) &&
                 lib.symbol("webkit_uri_request_get_uri", api.requestUri);
      if (all) {
        (void)lib.release();
        state = 1;
      } else {
        reason = std::string(kWebKitLibrary) + " lacks an entry point this program uses";
      }
    }
  }
  if (state != 1) {
    *why = reason;
    if (missing) *missing = notInstalled;
    return nullptr;
  }
  return &api;
}

struct View {
  int64_t window = 0;
  std::string folder;  // resolved, ending in "/"
  WebViewRefusal onRefused;
  std::deque<std::string> refused;  // waiting for their widget events
  int64_t state = WV_LOADING;
  bool failed = false;  // the load in progress failed
};

std::map<int64_t, View> views;

View* findView(int64_t n) {
  auto it = views.find(n);
  return it == views.end() ? nullptr : &it->second;
}

// The folder resolved through its links, with one trailing "/".
std::string resolvedFolder(const std::string& folder) {
  std::error_code ec;
  std::string out = std::filesystem::weakly_canonical(folder, ec).string();
  if (ec || out.empty()) return "";
  if (out.back() != '/') out += '/';
  return out;
}

// Queues a refused request; the bound handler passes it on from the event wait.
void refuse(int64_t n, View& v, const std::string& uri) {
  VLOG(LL_INFO, "web view: not loading [" + uri + "]");
  v.refused.push_back(uri);
  (void)postWindowEvent(WE_WIDGET, v.window, n, WT_WEB_REFUSED);
}

gboolean onDecidePolicy(WebKitWebView* webView, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                        gpointer data) {
  int64_t n = fromPtr(data);
  View* v = findView(n);
  std::string why;
  const WebKitApi* api = webkit(&why);
  if (!v || !api) return FALSE;
  WebKitURIRequest* request = nullptr;
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    auto* response = reinterpret_cast<WebKitResponsePolicyDecision*>(decision);
    request = api->responseRequest(response);
    const char* raw = request ? api->requestUri(request) : nullptr;
    std::string uri = raw ? raw : "";
    // A file of ours that the view cannot show (it would become a download)
    // is handed on like any other request.
    if (!api->responseShowable(response)) {
      api->ignore(decision);
      refuse(n, *v, uri);
      return TRUE;
    }
    return FALSE;
  }
  auto* navigation = reinterpret_cast<WebKitNavigationPolicyDecision*>(decision);
  WebKitNavigationAction* action = api->navigationAction(navigation);
  request = action ? api->actionRequest(action) : nullptr;
  const char* raw = request ? api->requestUri(request) : nullptr;
  std::string uri = raw ? raw : "";
  if (!webViewAllows(v->folder, uri)) {
    api->ignore(decision);
    refuse(n, *v, uri);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    // The view opens no windows: a page of ours asked for in a new one is
    // shown in this one.
    api->ignore(decision);
    api->loadUri(webView, uri.c_str());
    return TRUE;
  }
  api->use(decision);
  return TRUE;
}

void onLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  View* v = findView(fromPtr(data));
  if (!v) return;
  if (event == WEBKIT_LOAD_STARTED) {
    v->failed = false;
    v->state = WV_LOADING;
  } else if (event == WEBKIT_LOAD_FINISHED && v->state != WV_ENDED) {
    v->state = v->failed ? WV_FAILED : WV_LOADED;
  }
}

gboolean onLoadFailed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer data) {
  View* v = findView(fromPtr(data));
  // A request the rule refused also ends as a failed load; that is no failure of the page.
  if (!v || !webViewAllows(v->folder, uri ? uri : "")) return FALSE;
  v->failed = true;
  lastError = std::string("can not load [") + (uri ? uri : "") + "]: " + (error ? error->message : "");
  VLOG(LL_WARN, "web view: " + lastError);
  return FALSE;  // WebKit shows its own error page
}

void onProcessEnded(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
  View* v = findView(fromPtr(data));
  if (!v) return;
  v->state = WV_ENDED;
  // The owner of the view reports it (webViewState, webViewError).
  lastError = reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "the web process exceeded its memory limit"
              : reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API ? "the web process was ended"
                                                                : "the web process crashed or could not start";
}

void onViewDestroy(GtkWidget*, gpointer data) { views.erase(fromPtr(data)); }

}  // namespace

bool webViewAllows(const std::string& folder, const std::string& uri) {
  if (folder.empty() || uri.rfind("file://", 0) != 0) return false;
  // The view's own requests never carry these; a link might.
  std::string bare = uri.substr(0, uri.find_first_of("?#"));
  gchar* host = nullptr;
  gchar* path = g_filename_from_uri(bare.c_str(), &host, nullptr);
  bool local = path && (!host || std::string(host) == "localhost");
  std::string file = path ? path : "";
  g_free(path);
  g_free(host);
  if (!local) return false;
  std::string root = resolvedFolder(folder);
  std::error_code ec;
  std::string target = std::filesystem::weakly_canonical(file, ec).string();
  return !root.empty() && !ec && target.size() > root.size() && target.compare(0, root.size(), root) == 0;
}

void setWebViewFailure(const std::string& reason, bool libraryMissing) {
  failureForTests = reason;
  failureMissingForTests = libraryMissing;
}

std::string webViewError() { return lastError; }

bool webViewLibraryMissing() { return lastMissing; }

int64_t createWebView(int64_t window, int64_t x, int64_t y, int64_t w, int64_t h, const std::string& url,
                      const std::string& folder, WebViewRefusal onRefused) {
  if (!isWindow(window)) return 0;
  std::string why = failureForTests;
  bool missing = failureMissingForTests;
  const WebKitApi* api = why.empty() ? webkit(&why, &missing) : nullptr;
  std::string root = resolvedFolder(folder);
  if (api && root.empty()) why = "no folder to show pages from [" + folder + "]";
  lastMissing = !api && missing;
  if (!api || root.empty()) {
    lastError = why;
    return 0;
  }
  int64_t before = currentWidgetWindow();
  useWidgetWindow(window);
  int64_t n = createWidget(TK_AUTO, WK_CONTAINER, x, y, w, h, "");
  if (before) useWidgetWindow(before);
  GtkWidget* box = widgetHandle(n);
  if (!box) return 0;

  WebKitSettings* settings = api->settingsNew();
  api->setJavascript(settings, FALSE);
  api->setJavascriptMarkup(settings, FALSE);
  // Our pages are static: drawing them through GL gains nothing, and where
  // the GL stack is missing or broken (software X servers, sanitizer
  // builds) the view would stay blank.
  api->setAcceleration(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  // The default (not ephemeral) session: an ephemeral one starts a network
  // process of its own, about 60 MB more while the view is open, to spare
  // WebKit's few empty files below ~/.cache and ~/.local/share.
  GtkWidget* webView = static_cast<GtkWidget*>(g_object_new(api->webViewType(), "settings", settings, nullptr));
  g_object_unref(settings);

  View& v = views[n];
  v.window = window;
  v.folder = root;
  v.onRefused = std::move(onRefused);
  bindWidgetEvent(n, WT_WEB_REFUSED, [n] {
    View* view = findView(n);
    if (!view || view->refused.empty()) return;
    std::string uri = std::move(view->refused.front());
    view->refused.pop_front();
    // A copy: the handler may close the window, and the view with it.
    WebViewRefusal call = view->onRefused;
    if (call) call(uri);
  });
  g_signal_connect(webView, "decide-policy", G_CALLBACK(onDecidePolicy), toPtr(n));
  g_signal_connect(webView, "load-changed", G_CALLBACK(onLoadChanged), toPtr(n));
  g_signal_connect(webView, "load-failed", G_CALLBACK(onLoadFailed), toPtr(n));
  g_signal_connect(webView, "web-process-terminated", G_CALLBACK(onProcessEnded), toPtr(n));
  g_signal_connect(webView, "destroy", G_CALLBACK(onViewDestroy), toPtr(n));
  gtk_widget_set_size_request(webView, static_cast<int>(w), static_cast<int>(h));
  gtk_box_pack_start(GTK_BOX(box), webView, TRUE, TRUE, 0);
  gtk_widget_show(webView);
  api->loadUri(reinterpret_cast<WebKitWebView*>(webView), url.c_str());
  return n;
}

int64_t webViewState(int64_t view) {
  View* v = findView(view);
  return v ? v->state : WV_ENDED;
}

std::string webViewUri(int64_t view) {
  std::string why;
  const WebKitApi* api = webkit(&why);
  GtkWidget* box = widgetHandle(view);
  if (!api || !box || !findView(view)) return "";
  GList* kids = gtk_container_get_children(GTK_CONTAINER(box));
  std::string out;
  if (kids) {
    const char* uri = api->viewUri(reinterpret_cast<WebKitWebView*>(kids->data));
    out = uri ? uri : "";
  }
  g_list_free(kids);
  return out;
}
