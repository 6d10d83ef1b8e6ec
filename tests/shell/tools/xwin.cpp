// Test helper for the desktop program under Xvfb.
//   xwin find TITLE SECONDS   waits for a top-level window named TITLE and prints
//                             "id=<hex> min=<w>x<h> size=<w>x<h> maximized=<0|1>"
//   xwin close ID             asks the window to close (WM_DELETE_WINDOW), as a close button does
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

// Depth-first search that tests the window itself before its children, so the first exact,
// case-sensitive title match wins. It descends the whole tree because a window manager may
// reparent a program's window inside a frame. Returns 0 when nothing matches.
Window findByName(Display* d, Window w, const std::string& title) {
    char* name = nullptr;
    if (XFetchName(d, w, &name) && name) {
        const bool match = title == name;
        XFree(name);
        if (match) return w;
    }
    Window root, parent, *children = nullptr;
    unsigned n = 0;
    Window found = 0;
    if (XQueryTree(d, w, &root, &parent, &children, &n)) {
        for (unsigned i = 0; i < n && !found; ++i) found = findByName(d, children[i], title);
        // Xlib allocates the child list, and the recursion above reads it, so it is freed only
        // after the loop.
        if (children) XFree(children);
    }
    return found;
}

bool hasState(Display* d, Window w, const char* state) {
    Atom netState = XInternAtom(d, "_NET_WM_STATE", False), want = XInternAtom(d, state, False);
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    bool found = false;
    // The length counts 32-bit units, so at most 64 atoms are read. A window without the property
    // still gives Success but leaves data null, which counts as not having the state.
    if (XGetWindowProperty(d, w, netState, 0, 64, False, XA_ATOM, &type, &format, &count, &after, &data) ==
            Success &&
        data) {
        // Xlib hands back format 32 items as C longs, even where long is 64 bits, so they can be
        // read as Atom values.
        auto* atoms = reinterpret_cast<Atom*>(data);
        for (unsigned long i = 0; i < count; ++i) found |= atoms[i] == want;
        XFree(data);
    }
    return found;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    Display* d = XOpenDisplay(nullptr);
    if (!d) {
        std::fprintf(stderr, "xwin: no display\n");
        return 2;
    }
    const std::string cmd = argv[1];
    if (cmd == "find" && argc == 4) {
        // A SECONDS that is not a number becomes 0, so the loop never runs and the result is 1.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(std::atoi(argv[3]));
        while (std::chrono::steady_clock::now() < until) {
            Window w = findByName(d, DefaultRootWindow(d), argv[2]);
            XWindowAttributes attrs{};
            // IsViewable needs the window and all its ancestors mapped; a match still hidden is
            // looked up again after 100 ms.
            if (w && XGetWindowAttributes(d, w, &attrs) && attrs.map_state == IsViewable) {
                XSizeHints hints{};
                long supplied = 0;
                XGetWMNormalHints(d, w, &hints, &supplied);
                const bool hasMin = (hints.flags & PMinSize) != 0;
                std::printf("id=0x%lx min=%dx%d size=%dx%d maximized=%d\n", w, hasMin ? hints.min_width : 0,
                            hasMin ? hints.min_height : 0, attrs.width, attrs.height,
                            hasState(d, w, "_NET_WM_STATE_MAXIMIZED_VERT") &&
                                hasState(d, w, "_NET_WM_STATE_MAXIMIZED_HORZ"));
                return 0;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        std::fprintf(stderr, "xwin: no window named %s\n", argv[2]);
        return 1;
    }
    if (cmd == "close") {
        // Base 16 accepts the 0x prefix, so the id printed by find can be passed unchanged.
        const Window w = std::strtoul(argv[2], nullptr, 16);
        XEvent ev{};
        ev.xclient.type = ClientMessage;
        ev.xclient.window = w;
        ev.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
        ev.xclient.format = 32;
        ev.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
        ev.xclient.data.l[1] = CurrentTime;
        // With an empty event mask the server sends the event to the client that created the
        // window.
        XSendEvent(d, w, False, NoEventMask, &ev);
        // Pushes the buffered event out before the process exits; 0 means the request was sent,
        // not that the window closed.
        XSync(d, False);
        return 0;
    }
    return 2;
}
