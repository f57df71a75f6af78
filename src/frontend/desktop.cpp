#include "frontend/desktop.hpp"

#include <fmt/format.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "host/app.hpp"
#include "host/assets.hpp"
#include "host/main_window.hpp"
#include "host/window_close.hpp"
#include "lifecycle/hooks.hpp"
#include "util/deflate.hpp"

namespace frontend {

using host::Answer;
using host::App;
using host::PageSink;
namespace assets = host::assets;
using host::ascii_json;
using host::asset_origin;
using host::main_window_label;
using host::Window;

namespace {

constexpr const char* app_id = "dev.fennelwick.desktop";
constexpr const char* asset_scheme = "fennelwick";
constexpr const char* ipc_scheme = "fennelwick-ipc";
constexpr std::string_view asset_prefix = "fennelwick://localhost/";
constexpr std::string_view ipc_prefix = "fennelwick-ipc://localhost/";
// No command takes more than a few KiB of arguments.
constexpr std::size_t max_body = 4u << 20;
// Answers from this size on go deflated; below it the time saved is too small to count.
constexpr std::size_t deflate_from = 1u << 20;

// What the page's script engine is told the machine's memory is (see run_desktop).
constexpr const char* kScriptEngineMemory = "700000000";

struct Desktop {
    const commands::Dispatcher* dispatcher = nullptr;
    std::string startup_script;
    GtkApplication* gapp = nullptr;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    std::shared_ptr<App> app;
    std::atomic<int> exit_status{0};
    bool startup_script_ran = false;
    // The window's close, asked of the page first.
    host::WindowClose close;
    // Set by "startup", which only the primary instance receives; a second
    // launch hands its activation over and never starts.
    bool primary = false;
};

// Runs `fn` on the main thread, from any thread.
template <class F>
void on_main_thread(F fn) {
    auto* boxed = new F(std::move(fn));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<F*>(data))();
            return G_SOURCE_REMOVE;
        },
        boxed, [](gpointer data) { delete static_cast<F*>(data); });
}

// The header that marks an answer sent deflated (see serve_ipc); the page reads it.
constexpr const char* encoding_header = "X-Fennelwick-Encoding";

void finish(WebKitURISchemeRequest* request, int status, std::string_view content_type,
            std::string body, const std::string& csp, bool deflated = false) {
    // The stream reads the answer's own buffer: an answer of tens of megabytes is not copied.
    auto* held = new std::string(std::move(body));
    const gint64 size = static_cast<gint64>(held->size());
    GBytes* bytes = g_bytes_new_with_free_func(
        held->data(), held->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, held);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
    webkit_uri_scheme_response_set_status(response, status, nullptr);
    const std::string type(content_type);
    webkit_uri_scheme_response_set_content_type(response, type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    // The headers below are all the headers the answer has: the content type
    // set above is not among them. WebKit checks a style sheet by its
    // Content-Type header and, under nosniff, refuses one without it, while
    // scripts, documents and images pass on the type alone; without this line
    // the page runs unstyled and a screen whose script brings a style sheet
    // never opens.
    soup_message_headers_append(headers, "Content-Type", type.c_str());
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    if (!csp.empty()) soup_message_headers_append(headers, "Content-Security-Policy", csp.c_str());
    // The page's origin differs from the IPC scheme's; without this header
    // fetch refuses the answer.
    soup_message_headers_append(headers, "Access-Control-Allow-Origin",
                                std::string(asset_origin).c_str());
    if (deflated) {
        soup_message_headers_append(headers, encoding_header, "deflate");
        soup_message_headers_append(headers, "Access-Control-Expose-Headers", encoding_header);
    }
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

void finish_json_error(WebKitURISchemeRequest* request, int status, std::string_view message) {
    finish(request, status, "application/json", commands::json_string(message), {});
}

// Path of a request on one of our schemes: empty unless the URI is on
// localhost with the expected scheme.
std::optional<std::string> request_path(WebKitURISchemeRequest* request, std::string_view prefix) {
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    if (uri == nullptr || !std::string_view(uri).starts_with(prefix)) return std::nullopt;
    std::string_view rest = std::string_view(uri).substr(prefix.size() - 1);
    rest = rest.substr(0, rest.find_first_of("?#"));
    return assets::decode_path(rest);
}

void serve_asset(WebKitURISchemeRequest* request, gpointer) {
    auto path = request_path(request, asset_prefix);
    auto asset = path ? assets::resolve(*path) : std::nullopt;
    if (!asset) {
        finish(request, 404, "text/plain; charset=utf-8", "Not Found", {});
        return;
    }
    finish(
        request, 200, asset->content_type, std::move(asset->body),
        assets::content_security_policy(std::string(ipc_prefix.substr(0, ipc_prefix.size() - 1))));
}

std::optional<std::string> read_body(WebKitURISchemeRequest* request) {
    GInputStream* stream = webkit_uri_scheme_request_get_http_body(request);
    if (stream == nullptr) return std::string();
    std::string body;
    char buf[64 * 1024];
    for (;;) {
        gsize got = 0;
        GError* error = nullptr;
        if (!g_input_stream_read_all(stream, buf, sizeof buf, &got, nullptr, &error)) {
            if (error) g_error_free(error);
            g_object_unref(stream);
            return std::nullopt;
        }
        body.append(buf, got);
        if (got < sizeof buf) break;
        if (body.size() > max_body) {
            g_object_unref(stream);
            return std::nullopt;
        }
    }
    g_object_unref(stream);
    return body;
}

// Only our own page, in our own view, may call.
bool caller_allowed(Desktop* d, WebKitURISchemeRequest* request) {
    if (d->view == nullptr || webkit_uri_scheme_request_get_web_view(request) != d->view)
        return false;
    const char* page = webkit_web_view_get_uri(d->view);
    if (page == nullptr || !std::string_view(page).starts_with(asset_prefix)) return false;
    if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request)) {
        const char* origin = soup_message_headers_get_one(headers, "Origin");
        if (origin != nullptr && std::string_view(origin) != asset_origin) return false;
    }
    return true;
}

void serve_ipc(WebKitURISchemeRequest* request, gpointer data) {
    auto* d = static_cast<Desktop*>(data);
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    const std::string_view m = method ? method : "";
    if (m == "OPTIONS") {
        finish(request, 204, "text/plain", {}, {});
        return;
    }
    if (m != "POST") {
        finish_json_error(request, 405, "Method Not Allowed");
        return;
    }
    if (!caller_allowed(d, request)) {
        finish_json_error(request, 403, "Forbidden");
        return;
    }
    auto command = request_path(request, ipc_prefix);
    auto body = read_body(request);
    if (!command || command->size() < 2 || !body) {
        finish_json_error(request, 400, "Malformed command request");
        return;
    }
    g_object_ref(request);
    commands::Invocation inv{
        command->substr(1), std::move(*body),
        Window{std::string(main_window_label), webkit_web_view_get_uri(d->view)}, d->app,
        [request](Answer answer) {
            // The web view takes an answer from its scheme in small pieces, at a few tens of
            // megabytes a second: a large one goes deflated, which the page undoes as it
            // arrives. Both steps run here, on the command's thread, not on the main loop.
            bool deflated = false;
            if (answer && answer->size() >= deflate_from) {
                std::string text = host::page_json(std::move(*answer));
                *answer = util::deflate_fast(text);
                deflated = true;
            }
            on_main_thread([request, answer = std::move(answer), deflated]() mutable {
                if (answer)
                    finish(request, 200, "application/json", std::move(*answer), {}, deflated);
                else
                    finish_json_error(request, 400, answer.error());
                g_object_unref(request);
            });
        },
        std::nullopt,
        // The web view's scheme handler takes its answer whole.
        nullptr,
        // A window's request is never abandoned while the window is there.
        nullptr};
    d->dispatcher->dispatch(std::move(inv));
}

gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                       WebKitPolicyDecisionType type, gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    WebKitURIRequest* req = webkit_navigation_action_get_request(action);
    const char* uri = webkit_uri_request_get_uri(req);
    if (uri != nullptr && std::string_view(uri).starts_with(asset_prefix)) return FALSE;
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

void load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto* d = static_cast<Desktop*>(data);
    if (event != WEBKIT_LOAD_COMMITTED || d->startup_script.empty() || d->startup_script_ran)
        return;
    d->startup_script_ran = true;
    webkit_web_view_evaluate_javascript(view, d->startup_script.c_str(), -1, nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
}

// The open list of a select is a tree view in a popup of the toolkit's own (the window's
// only tree view), which the page's styles never reach: drawn in the system's light colours,
// it stays light in the page's dark themes. It takes the page's background from the theme
// colour the page names, with a light text, when that colour is dark. The toolkit's
// preference for a dark theme is left alone: the page reads the system's preference from it.
void follow_page_theme(WebKitWebView* view, GParamSpec*, gpointer) {
    static GtkCssProvider* const provider = [] {
        GtkCssProvider* p = gtk_css_provider_new();
        gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(p),
                                                  GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
        return p;
    }();
    GdkRGBA bg{};
    std::string css;
    if (webkit_web_view_get_theme_color(view, &bg) &&
        0.2126 * bg.red + 0.7152 * bg.green + 0.0722 * bg.blue < 0.5) {
        const auto byte = [](double v) { return static_cast<int>(v * 255.0 + 0.5); };
        const std::string back =
            fmt::format("rgb({},{},{})", byte(bg.red), byte(bg.green), byte(bg.blue));
        css = fmt::format(
            "treeview {{ background-color: {0}; color: #e6edf3; }}\n"
            "treeview:selected {{ background-color: mix({0}, #ffffff, 0.28); }}\n",
            back);
    }
    gtk_css_provider_load_from_data(provider, css.data(), static_cast<gssize>(css.size()), nullptr);
}

void request_quit(Desktop* d, int status) {
    d->exit_status.store(status);
    on_main_thread([d] { g_application_quit(G_APPLICATION(d->gapp)); });
}

// The close as it was before the page could hold it: the live watch stops and the
// application ends with status 0.
void close_for_good(Desktop* d) {
    lifecycle::leaving();
    request_quit(d, 0);
}

// One question of the close to the page, as its wait and its answer carry it.
struct CloseQuestion {
    Desktop* d;
    std::uint64_t question;
};

void page_answered(GObject* view, GAsyncResult* result, gpointer data) {
    std::unique_ptr<CloseQuestion> q(static_cast<CloseQuestion*>(data));
    GError* error = nullptr;
    JSCValue* value =
        webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
    // Anything but a plain true (a script error, a page without the bridge) holds nothing.
    const bool held =
        value != nullptr && jsc_value_is_boolean(value) && jsc_value_to_boolean(value);
    if (value != nullptr) g_object_unref(value);
    if (error != nullptr) g_error_free(error);
    if (q->d->close.answered(q->question, held)) close_for_good(q->d);
}

gboolean answer_wait_over(gpointer data) {
    auto* q = static_cast<CloseQuestion*>(data);
    if (q->d->close.waited(q->question)) close_for_good(q->d);
    return G_SOURCE_REMOVE;
}

// Asks the page, through the bridge's dispatch, whether it keeps the window open; the
// dispatch's return value is the answer.
void ask_page(Desktop* d, std::uint64_t question) {
    if (d->view == nullptr) {
        if (d->close.answered(question, false)) close_for_good(d);
        return;
    }
    g_timeout_add_full(G_PRIORITY_DEFAULT,
                       static_cast<guint>(host::WindowClose::answer_wait.count()), answer_wait_over,
                       new CloseQuestion{d, question},
                       [](gpointer data) { delete static_cast<CloseQuestion*>(data); });
    static constexpr std::string_view script =
        "window.__fennelwickDispatch?window.__fennelwickDispatch({\"kind\":\"close\"}):false";
    webkit_web_view_evaluate_javascript(d->view, script.data(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, page_answered,
                                        new CloseQuestion{d, question});
}

// The window manager's close: the window stays open while the page asks the user about
// unsaved work (see host/window_close.hpp for the rule).
gboolean window_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* d = static_cast<Desktop*>(data);
    const host::WindowClose::Step step = d->close.requested();
    switch (step.kind) {
        case host::WindowClose::Step::ask:
            ask_page(d, step.question);
            return TRUE;
        case host::WindowClose::Step::wait:
            return TRUE;
        case host::WindowClose::Step::let_close:
            break;
    }
    return FALSE;  // the window closes
}

void window_destroyed(GtkWidget*, gpointer data) {
    auto* d = static_cast<Desktop*>(data);
    d->window = nullptr;
    d->view = nullptr;
}

gboolean on_signal(gpointer data) {
    auto* d = static_cast<Desktop*>(data);
    lifecycle::leaving();
    request_quit(d, 0);
    return G_SOURCE_CONTINUE;
}

class DesktopSink final : public PageSink {
  public:
    explicit DesktopSink(Desktop* d) : d_(d) {}
    void post(std::string message) override {
        std::string script =
            "window.__fennelwickDispatch&&window.__fennelwickDispatch(" + ascii_json(message) + ")";
        Desktop* d = d_;
        on_main_thread([d, script = std::move(script)] {
            if (d->view == nullptr) return;
            webkit_web_view_evaluate_javascript(d->view, script.c_str(),
                                                static_cast<gssize>(script.size()), nullptr,
                                                nullptr, nullptr, nullptr, nullptr);
        });
    }

  private:
    Desktop* d_;
};

void on_startup(GApplication*, gpointer data) {
    auto* d = static_cast<Desktop*>(data);
    d->primary = true;
    WebKitWebContext* context = webkit_web_context_get_default();
    webkit_web_context_register_uri_scheme(context, asset_scheme, serve_asset, d, nullptr);
    webkit_web_context_register_uri_scheme(context, ipc_scheme, serve_ipc, d, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    for (const char* scheme : {asset_scheme, ipc_scheme}) {
        webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
    }
    g_unix_signal_add(SIGINT, on_signal, d);
    g_unix_signal_add(SIGTERM, on_signal, d);
}

// The window carries the application icon that the page uses too.
void set_window_icon(GtkWindow* window) {
    const auto icon = assets::resolve("/app-icon.png");
    if (!icon || icon->path != "/app-icon.png") return;
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    const bool written = gdk_pixbuf_loader_write(
        loader, reinterpret_cast<const guchar*>(icon->body.data()), icon->body.size(), nullptr);
    const bool closed = gdk_pixbuf_loader_close(loader, nullptr);
    if (written && closed) {
        if (GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader))
            gtk_window_set_icon(window, pixbuf);
    }
    g_object_unref(loader);
}

// The work area of the monitor the window opens on: the primary one, else
// the first; empty when the display names none.
host::ScreenRect work_area() {
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr) return {};
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
    if (monitor == nullptr && gdk_display_get_n_monitors(display) > 0)
        monitor = gdk_display_get_monitor(display, 0);
    if (monitor == nullptr) return {};
    GdkRectangle area{};
    gdk_monitor_get_workarea(monitor, &area);
    return {area.x, area.y, area.width, area.height};
}

// Opens the window inside its monitor's work area: a small screen gets a
// window that fits it, with the page's edges (the rail's lower buttons, the
// tab bar's right end) in view even without a window manager.
void place_window(GtkWindow* window) {
    const host::ScreenRect area = work_area();
    const host::ScreenRect fitted = host::fit_main_window(area);
    const host::ScreenRect smallest = host::smallest_main_window(area);
    gtk_window_set_default_size(window, fitted.width, fitted.height);
    GdkGeometry geometry{};
    geometry.min_width = smallest.width;
    geometry.min_height = smallest.height;
    gtk_window_set_geometry_hints(window, nullptr, &geometry, GDK_HINT_MIN_SIZE);
    if (area.width > 0 && area.height > 0) gtk_window_move(window, fitted.x, fitted.y);
}

void on_activate(GApplication*, gpointer data) {
    auto* d = static_cast<Desktop*>(data);
    if (d->window != nullptr) {
        // A second launch: bring the one window forward.
        gtk_window_present(GTK_WINDOW(d->window));
        return;
    }
    // The window is created once; a later activation without it opens none.
    static bool created = false;
    if (created) return;
    created = true;

    GtkWidget* window = gtk_application_window_new(d->gapp);
    gtk_window_set_title(GTK_WINDOW(window), "Fennelwick");
    set_window_icon(GTK_WINDOW(window));
    place_window(GTK_WINDOW(window));

    auto* view = WEBKIT_WEB_VIEW(webkit_web_view_new());
    g_signal_connect(view, "decide-policy", G_CALLBACK(decide_policy), d);
    g_signal_connect(view, "load-changed", G_CALLBACK(load_changed), d);
    g_signal_connect(view, "notify::theme-color", G_CALLBACK(follow_page_theme), d);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    g_signal_connect(window, "delete-event", G_CALLBACK(window_delete), d);
    g_signal_connect(window, "destroy", G_CALLBACK(window_destroyed), d);
    d->window = window;
    d->view = view;
    lifecycle::start_up(d->app);
    webkit_web_view_load_uri(view, "fennelwick://localhost/index.html");
    gtk_widget_show_all(window);
}

}  // namespace

int run_desktop(const commands::Dispatcher& dispatcher, const std::string& startup_script) {
    // The page's script engine sizes its collections by the machine's memory: on a large
    // machine it lets the garbage of parsing a long answer (the LLM requests of a session cut
    // at its budget, opened again and again) grow by gigabytes before it collects. Sized for
    // a smaller machine, it collects soon enough to keep the web process near what the page
    // holds. Set before the engine starts its web process, which inherits it; a value the
    // user set is kept.
    setenv("JSC_forceRAMSize", kScriptEngineMemory, 0);
    static Desktop d;  // outlives every callback that may still be queued
    d.dispatcher = &dispatcher;
    d.startup_script = startup_script;
    d.app = std::make_shared<App>([](int status) { request_quit(&d, status); });
    d.app->set_sink(std::make_shared<DesktopSink>(&d));

    d.gapp = gtk_application_new(app_id, G_APPLICATION_DEFAULT_FLAGS);
    g_signal_connect(d.gapp, "startup", G_CALLBACK(on_startup), &d);
    g_signal_connect(d.gapp, "activate", G_CALLBACK(on_activate), &d);
    // The command line is not read: a second launch's arguments are ignored.
    const int rc = g_application_run(G_APPLICATION(d.gapp), 0, nullptr);
    // Asking GLib whether the instance was remote is only valid while it is
    // registered, which it no longer is here.
    const bool primary = d.primary;
    if (primary) lifecycle::shut_down(*d.app);
    if (rc != 0) return rc;
    return primary ? d.exit_status.load() : 0;
}

}  // namespace frontend
