#include "shell/gtk/desktop.hpp"

#include "shell/desk.hpp"
#include "shell/file_exchange.hpp"
#include "shell/gtk/gtk_dialogs.hpp"
#include "shell/protocol.hpp"
#include "shell/resources.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <iterator>
#include <libsoup/soup.h>
#include <string_view>
#include <sys/syscall.h>
#include <unistd.h>
#include <utility>
#include <webkit2/webkit2.h>

namespace selvo {

namespace {

constexpr int kRestoredWidth = 1440, kRestoredHeight = 900;
constexpr int kMinWidth = 1180, kMinHeight = 760;
constexpr const char* kScheme = "selvo";
constexpr const char* kStartAddress = "selvo://selvo.localhost/";
// The desk's background, painted by the window and the view before the document's first frame.
constexpr const char* kDeskColour = "#0A0B0E";

struct Desktop {
    ShellState state;
    GtkDialogs dialogs;
    ShellContext ctx;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    // Drag state: GTK has no "enter" signal and reports a leave just before each drop.
    bool dragInside = false;
    bool dropPending = false;
    std::string probeFile;                    // test probe (SELVO_TEST_PROBE)
    std::string probeScript;                  // its script instead of the built-in one (SELVO_TEST_SCRIPT)
    std::string testDrop;                     // a file taken as dropped once loaded (SELVO_TEST_DROP)
    Desk* desk = nullptr;                     // the engine's owner; lives as long as the process
    std::optional<FixedSaveDialogs> testSave; // the save dialog's test double (SELVO_TEST_SAVE)
};

Desktop* gDesktop = nullptr;

[[noreturn]] void exitNow(int status) {
    if (gDesktop && gDesktop->desk) gDesktop->desk->flush();
    std::fflush(nullptr);
    std::_Exit(status);
}

int fatal(const char* what, const std::string& why) {
    std::fprintf(stderr, "%s: %s\n", what, why.c_str());
    return kExitCreationFailed;
}

// Posts a ScriptEvent: callable from any thread, never blocks. GLib's default context is the
// thread-safe queue and wakes the loop; the script's result and errors are ignored.
void postScript(std::string script) {
    g_main_context_invoke(
        nullptr,
        [](gpointer p) -> gboolean {
            auto* event = static_cast<ScriptEvent*>(p);
            if (gDesktop && gDesktop->view)
                webkit_web_view_evaluate_javascript(gDesktop->view, event->script.c_str(),
                                                    static_cast<gssize>(event->script.size()), nullptr,
                                                    nullptr, nullptr, nullptr, nullptr);
            delete event;
            return G_SOURCE_REMOVE;
        },
        new ScriptEvent{std::move(script)});
}

// ---- private origin -------------------------------------------------------------------------

std::string requestTarget(const char* uri) {
    // selvo://selvo.localhost/path?query#fragment -> /path?query
    std::string_view u(uri ? uri : "");
    const auto scheme = u.find("://");
    std::string_view rest = scheme == std::string_view::npos ? u : u.substr(scheme + 3);
    const auto slash = rest.find('/');
    std::string_view target = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
    target = target.substr(0, target.find('#'));
    return std::string(target);
}

std::vector<std::uint8_t> readBody(WebKitURISchemeRequest* request) {
    std::vector<std::uint8_t> body;
    GInputStream* in = webkit_uri_scheme_request_get_http_body(request);
    if (!in) return body;
    std::uint8_t buf[1 << 16];
    while (true) {
        gsize got = 0;
        if (!g_input_stream_read_all(in, buf, sizeof buf, &got, nullptr, nullptr)) break;
        body.insert(body.end(), buf, buf + got);
        if (got < sizeof buf) break;
    }
    g_object_unref(in);
    return body;
}

struct PendingReply {
    WebKitURISchemeRequest* request;
    Reply reply;
};

void releaseReply(gpointer p) {
    delete static_cast<PendingReply*>(p);
}

gboolean finishReply(gpointer p) {
    auto* pending = static_cast<PendingReply*>(p);
    WebKitURISchemeRequest* request = pending->request;
    const Reply& r = pending->reply;
    // WebKit reads the body through a stream over the reply's own bytes (for the display frame,
    // the desk's recycled buffer): nothing is copied, and the reply (with the buffer it keeps
    // alive) is released when WebKit lets go of the stream, on whatever thread that happens.
    const std::string_view body = r.bytes();
    GBytes* bytes = g_bytes_new_with_free_func(body.data(), body.size(), releaseReply, pending);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
    g_object_unref(stream);
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(r.status), reasonPhrase(r.status));
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    if (!r.contentType.empty()) {
        g_autofree char* type = g_strndup(r.contentType.data(), r.contentType.size());
        webkit_uri_scheme_response_set_content_type(response, type);
        soup_message_headers_append(headers, "Content-Type", type);
    }
    for (const auto& [name, value] : r.headers)
        soup_message_headers_append(headers, name.c_str(), value.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers); // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response); // `pending` may be gone from here on
    g_object_unref(request);
    return G_SOURCE_REMOVE;
}

void onSchemeRequest(WebKitURISchemeRequest* request, gpointer) {
    Request req;
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    req.method = method ? method : "GET";
    req.target = requestTarget(webkit_uri_scheme_request_get_uri(request));
    if (req.method == "POST") req.body = readBody(request);
    g_object_ref(request);
    // The web view completes requests on the GTK thread; workers reach it through the loop.
    handleRequest(gDesktop->ctx, std::move(req), [request](Reply reply) {
        g_main_context_invoke(nullptr, finishReply, new PendingReply{request, std::move(reply)});
    });
}

// ---- navigation -----------------------------------------------------------------------------

gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                        gpointer) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
        return FALSE;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const Navigation verdict = allowNavigation(uri ? uri : "");
    if (verdict == Navigation::allow && type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
        webkit_policy_decision_use(decision);
        return TRUE;
    }
    if (verdict == Navigation::openExternally)
        g_app_info_launch_default_for_uri_async(uri, nullptr, nullptr, nullptr, nullptr); // not waited for
    webkit_policy_decision_ignore(decision); // no second window, no leaving the origin
    return TRUE;
}

// ---- drops ----------------------------------------------------------------------------------

void dropEvent(DropEvent event, const std::vector<std::filesystem::path>& paths = {}) {
    if (auto script = handleDrop(gDesktop->state, event, paths)) postScript(std::move(*script));
}

GdkAtom uriListAtom() {
    return gdk_atom_intern_static_string("text/uri-list");
}

gboolean onDragMotion(GtkWidget*, GdkDragContext* context, gint, gint, guint time, gpointer) {
    if (!gDesktop->dragInside) {
        gDesktop->dragInside = true;
        gDesktop->dropPending = false;
        dropEvent(DropEvent::enter);
    } else {
        dropEvent(DropEvent::over);
    }
    gdk_drag_status(context, GDK_ACTION_COPY, time);
    return TRUE; // handled: WebKit's own drag handling does not run
}

void onDragLeave(GtkWidget* widget, GdkDragContext*, guint, gpointer) {
    g_signal_stop_emission_by_name(widget, "drag-leave");
    gDesktop->dragInside = false;
    // GTK sends a leave right before a drop: decide once the drop (if any) has been seen.
    g_idle_add(
        [](gpointer) -> gboolean {
            if (!gDesktop->dropPending && !gDesktop->dragInside) dropEvent(DropEvent::leave);
            return G_SOURCE_REMOVE;
        },
        nullptr);
}

gboolean onDragDrop(GtkWidget* widget, GdkDragContext* context, gint, gint, guint time, gpointer) {
    gDesktop->dropPending = true;
    gDesktop->dragInside = false;
    GList* targets = gdk_drag_context_list_targets(context);
    if (g_list_find(targets, uriListAtom())) {
        gtk_drag_get_data(widget, context, uriListAtom(), time);
    } else {
        gtk_drag_finish(context, FALSE, FALSE, time);
        dropEvent(DropEvent::drop);
    }
    return TRUE;
}

void onDragDataReceived(GtkWidget* widget, GdkDragContext* context, gint, gint, GtkSelectionData* data, guint,
                        guint time, gpointer) {
    g_signal_stop_emission_by_name(widget, "drag-data-received");
    std::vector<std::filesystem::path> paths;
    if (gchar** uris = gtk_selection_data_get_uris(data)) {
        for (gchar** u = uris; *u; ++u) {
            if (gchar* file = g_filename_from_uri(*u, nullptr, nullptr)) {
                paths.emplace_back(file);
                g_free(file);
            }
        }
        g_strfreev(uris);
    }
    gtk_drag_finish(context, !paths.empty(), FALSE, time);
    dropEvent(DropEvent::drop, paths);
}

// ---- test probe -----------------------------------------------------------------------------

// Under test (SELVO_TEST_PROBE names a file), once the document has loaded: its title, the
// statuses of a worker route and of a POST for "/", and where the page is after it tried to
// leave the private origin.
constexpr const char* kProbeScript = R"js(
const dropped = await fetch('/dropped');
const post = await fetch('/', { method: 'POST', body: new Uint8Array(3 << 20) });
location.href = 'file:///etc/hostname';
await new Promise(r => setTimeout(r, 300));
location.href = 'http://example.org/';
await new Promise(r => setTimeout(r, 300));
return 'title=' + document.title + '\nroutes=' + dropped.status + ' ' + post.status +
       '\nlocation=' + location.href + '\n';
)js";

// Under test, SELVO_TEST_SCRIPT names a file whose text (the body of an async function) runs
// instead of the built-in probe, and SELVO_TEST_DROP a file dropped once the document has loaded.
void onLoadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
    if (event != WEBKIT_LOAD_FINISHED) return;
    // The test file is taken as dropped; the page script asks for it (selvoLoadDropped) once the
    // document is ready, in place of the script a real drop posts.
    if (!gDesktop->testDrop.empty())
        (void)handleDrop(gDesktop->state, DropEvent::drop, {std::exchange(gDesktop->testDrop, {})});
    if (gDesktop->probeFile.empty()) return;
    const std::string& script =
        gDesktop->probeScript.empty() ? std::string(kProbeScript) : gDesktop->probeScript;
    webkit_web_view_call_async_javascript_function(
        view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer) {
            GError* error = nullptr;
            JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source),
                                                                                    result, &error);
            std::string text;
            if (value) {
                gchar* s = jsc_value_to_string(value);
                text = s ? s : "";
                g_free(s);
                g_object_unref(value);
            } else {
                text = std::string("error=") + (error ? error->message : "?") + "\n";
                g_clear_error(&error);
            }
            std::ofstream(gDesktop->probeFile) << text;
        },
        nullptr);
}

// ---- window and view ------------------------------------------------------------------------

void setIcons(GtkWindow* window) {
    GList* icons = nullptr;
    for (const char* name : {"icon-16.png", "icon-32.png", "icon-48.png", "icon-256.png"}) {
        const auto bytes = embeddedResource(name);
        if (bytes.empty()) continue;
        GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
        if (gdk_pixbuf_loader_write(loader, bytes.data(), bytes.size(), nullptr) &&
            gdk_pixbuf_loader_close(loader, nullptr)) {
            if (GdkPixbuf* pb = gdk_pixbuf_loader_get_pixbuf(loader))
                icons = g_list_append(icons, g_object_ref(pb));
        } else {
            gdk_pixbuf_loader_close(loader, nullptr);
        }
        g_object_unref(loader);
    }
    if (icons) gtk_window_set_icon_list(window, icons); // else the default icon stays
    g_list_free_full(icons, g_object_unref);
}

// The window's own background is the desk's from its first frame: the theme's light grey
// would show while the web view's process starts.
void paintWindowDark(GtkWidget* window) {
    if (GtkSettings* gs = gtk_settings_get_default())
        g_object_set(gs, "gtk-application-prefer-dark-theme", TRUE, nullptr);
    GtkCssProvider* css = gtk_css_provider_new();
    const std::string rule =
        std::string("window, window.background { background-color: ") + kDeskColour + "; }";
    if (gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr))
        gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(css),
                                       GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);
}

GtkWidget* makeWindow() {
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    if (!window) return nullptr;
    paintWindowDark(window);
    GtkWindow* w = GTK_WINDOW(window);
    gtk_window_set_title(w, "Selvo Master");
    gtk_window_set_default_size(w, kRestoredWidth, kRestoredHeight);
    GdkGeometry hints{};
    hints.min_width = kMinWidth;
    hints.min_height = kMinHeight;
    gtk_window_set_geometry_hints(w, nullptr, &hints, GDK_HINT_MIN_SIZE);
    gtk_window_set_resizable(w, TRUE);
    setIcons(w);
    // Closing ends the process at once, once the settings are written.
    g_signal_connect(window, "delete-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer) -> gboolean { exitNow(0); }), nullptr);
    g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer) { exitNow(0); }), nullptr);
    return window;
}

// WebKit composites the page's layers with OpenGL when it can. Without a GPU that GL is Mesa's
// software rasteriser, and every frame then costs a software GL composition on top of the page's
// own painting: measured under Xvfb with llvmpipe, a playing desk drew a frame every few seconds
// composited and several frames a second painted directly (bench/desktop_bench.mjs). So the view
// composites only where a GPU render node exists; SELVO_COMPOSITING=on|off overrides the choice
// (to measure both).
bool gpuRenderNode() {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/dev/dri", ec))
        if (entry.path().filename().native().rfind("renderD", 0) == 0) return true;
    return false;
}

bool wantCompositing() {
    const char* forced = std::getenv("SELVO_COMPOSITING");
    if (forced && std::string_view(forced) == "on") return true;
    if (forced && std::string_view(forced) == "off") return false;
    const char* soft = std::getenv("LIBGL_ALWAYS_SOFTWARE");
    if (soft && std::string_view(soft) != "0" && *soft) return false;
    return gpuRenderNode();
}

WebKitWebView* makeView(const std::filesystem::path& data) {
    const std::string dataDir = data.native(), cacheDir = (data / "cache").native();
    WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
        "base-data-directory", dataDir.c_str(), "base-cache-directory", cacheDir.c_str(), nullptr);
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
    g_object_unref(manager);
    if (!context) return nullptr;

    webkit_web_context_register_uri_scheme(context, kScheme, onSchemeRequest, nullptr, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);

    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_media_playback_requires_user_gesture(settings, FALSE);
    webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    const bool composite = wantCompositing();
    webkit_settings_set_hardware_acceleration_policy(settings,
                                                     composite ? WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS
                                                               : WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    webkit_settings_set_enable_2d_canvas_acceleration(settings, composite);
    webkit_settings_set_enable_webgl(settings, FALSE); // the page draws in 2D only
    // Under test WebKit prints the page's console messages (on standard error).
    if (std::getenv("SELVO_TEST_CONSOLE"))
        webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);

    WebKitWebsitePolicies* policies =
        webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr);

    GObject* obj = G_OBJECT(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "settings", settings,
                                         "website-policies", policies, nullptr));
    g_object_unref(policies);
    g_object_unref(settings);
    g_object_unref(context);
    if (!obj || !WEBKIT_IS_WEB_VIEW(obj)) return nullptr;
    WebKitWebView* view = WEBKIT_WEB_VIEW(obj);

    GdkRGBA background{};
    if (gdk_rgba_parse(&background, kDeskColour)) // until the document paints
        webkit_web_view_set_background_color(view, &background);

    // Zoom stays at 100 %, whatever asks for another level.
    g_signal_connect(view, "notify::zoom-level", G_CALLBACK(+[](GObject* v, GParamSpec*, gpointer) {
                         if (webkit_web_view_get_zoom_level(WEBKIT_WEB_VIEW(v)) != 1.0)
                             webkit_web_view_set_zoom_level(WEBKIT_WEB_VIEW(v), 1.0);
                     }),
                     nullptr);
    g_signal_connect(view, "decide-policy", G_CALLBACK(onDecidePolicy), nullptr);
    g_signal_connect(view, "drag-motion", G_CALLBACK(onDragMotion), nullptr);
    g_signal_connect(view, "drag-leave", G_CALLBACK(onDragLeave), nullptr);
    g_signal_connect(view, "drag-drop", G_CALLBACK(onDragDrop), nullptr);
    g_signal_connect(view, "drag-data-received", G_CALLBACK(onDragDataReceived), nullptr);
    g_signal_connect(view, "load-changed", G_CALLBACK(onLoadChanged), nullptr);
    return view;
}

bool onMainThread() {
    return ::syscall(SYS_gettid) == ::getpid();
}

} // namespace

int runDesktop() {
    // 1. Main thread, event loop (GTK scales by the monitor's factor itself).
    if (!onMainThread())
        return fatal("création de la fenêtre", "le programme doit démarrer sur le fil principal");
    if (!gtk_init_check(nullptr, nullptr)) {
        const char* display = std::getenv("DISPLAY");
        const char* wayland = std::getenv("WAYLAND_DISPLAY");
        return fatal("création de la fenêtre", std::string("aucun affichage disponible (DISPLAY=") +
                                                   (display ? display : "") +
                                                   ", WAYLAND_DISPLAY=" + (wayland ? wayland : "") + ")");
    }

    // 2. Shared state: the engine's owner starts the live engine; the stop signals end the program
    // as closing the window does.
    static Desktop desktop;
    gDesktop = &desktop;
    desktop.desk = new Desk(DeskOptions{deskStateFile()});
    for (int sig : {SIGINT, SIGTERM})
        g_unix_signal_add(
            sig, +[](gpointer) -> gboolean { exitNow(0); }, nullptr);
    Dialogs* dialogs = &desktop.dialogs;
    if (const char* save = std::getenv("SELVO_TEST_SAVE"))
        dialogs = &desktop.testSave.emplace(desktop.dialogs, save);
    desktop.ctx = makeShellContext(desktop.state, *desktop.desk, dialogs);
    if (const char* probe = std::getenv("SELVO_TEST_PROBE")) desktop.probeFile = probe;
    if (const char* script = std::getenv("SELVO_TEST_SCRIPT")) {
        std::ifstream in(script);
        desktop.probeScript.assign(std::istreambuf_iterator<char>(in), {});
    }
    if (const char* drop = std::getenv("SELVO_TEST_DROP")) desktop.testDrop = drop;

    // 3. Window.
    desktop.window = makeWindow();
    if (!desktop.window) return fatal("création de la fenêtre", "gtk_window_new a échoué");

    // 4. Data folder (created by the web view on first use).
    const auto data = dataFolder();

    // 5. Web view.
    desktop.view = makeView(data);
    if (!desktop.view) return fatal("création de la vue", "la vue web n'a pas pu être créée");
    gtk_container_add(GTK_CONTAINER(desktop.window), GTK_WIDGET(desktop.view));
    webkit_web_view_load_uri(desktop.view, kStartAddress);
    gtk_window_maximize(GTK_WINDOW(desktop.window));
    gtk_widget_show_all(desktop.window);
    gtk_widget_grab_focus(GTK_WIDGET(desktop.view));

    // 6. Event loop; the process ends from inside it.
    gtk_main();
    exitNow(0);
}

} // namespace selvo
