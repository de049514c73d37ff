// A web view in a toolkit window for our own local HTML pages: files of one
// folder load, scripts do not run, and every other link is handed back.
//
// WebKit is loaded on the first view, not linked: linking it would add a few
// hundred milliseconds to every start of every program that holds the GUI
// layer, for a window that most runs never open. GUI thread only.
#pragma once
#include <cstdint>
#include <functional>
#include <string>

// What became of a view's page.
enum WebViewState : int64_t {
  WV_LOADING = 0,
  WV_LOADED = 1,  // the last page that was let in finished loading
  WV_FAILED = 2,  // it could not be loaded (webViewError says why)
  WV_ENDED = 3,   // the web process ended or could not start (webViewError says why)
};

// eventType() of the widget event a view posts when it refused a request;
// the view's own bound handler passes the request on (see createWebView).
inline constexpr int64_t WT_WEB_REFUSED = 0x1100;

// Called with the URI of a request the view did not load.
using WebViewRefusal = std::function<void(const std::string& uri)>;

// Puts a web view of w x h at (x, y) into `window` and loads `url` (a
// "file://" URL). A navigation (link, redirect, new window, form) to a file
// below `folder` loads in the view; any other one is not loaded and its URI
// goes to `onRefused`, run from the event wait like every bound handler, once
// per request. JavaScript is off (this WebKit has no plugins). Returns the view's widget number, freed with its window; 0 when
// WebKit cannot be used here (webViewError says why; the caller reports it,
// as it does a web process that ends: WV_ENDED).
int64_t createWebView(int64_t window, int64_t x, int64_t y, int64_t w, int64_t h, const std::string& url,
                      const std::string& folder, WebViewRefusal onRefused);
// WV_* of the view; WV_ENDED for a number that is no view.
int64_t webViewState(int64_t view);
// The URI of the page the view shows ("" when none).
std::string webViewUri(int64_t view);
// Why the last view could not be made, or why its page failed or its web
// process ended.
std::string webViewError();
// Whether the last view could not be made because WebKit's library is not
// installed (the package that brings it is only recommended).
bool webViewLibraryMissing();
// Whether `uri` names a file below `folder`, both resolved through symbolic
// links (the rule the views apply).
bool webViewAllows(const std::string& folder, const std::string& uri);

// Tests: while `reason` is not empty, createWebView fails with it as if
// WebKit could not be used here (as if its library were not installed when
// libraryMissing is set).
void setWebViewFailure(const std::string& reason, bool libraryMissing = false);
