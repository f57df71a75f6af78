/* Asks the X11 window with the given title to close, as a window manager's
 * close button does (WM_DELETE_WINDOW), and prints how many top-level windows
 * carry that title. Usage: close_window TITLE [count] */
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <stdio.h>
#include <string.h>

static int visit(Display* dpy, Window w, const char* title, int do_close) {
    int found = 0;
    char* name = NULL;
    XWindowAttributes attrs;
    if (XFetchName(dpy, w, &name) && name) {
        if (strcmp(name, title) == 0 && XGetWindowAttributes(dpy, w, &attrs) &&
            attrs.map_state == IsViewable) {
            found = 1;
            if (do_close) {
                XEvent ev;
                memset(&ev, 0, sizeof ev);
                ev.xclient.type = ClientMessage;
                ev.xclient.window = w;
                ev.xclient.message_type = XInternAtom(dpy, "WM_PROTOCOLS", False);
                ev.xclient.format = 32;
                ev.xclient.data.l[0] = (long)XInternAtom(dpy, "WM_DELETE_WINDOW", False);
                ev.xclient.data.l[1] = CurrentTime;
                XSendEvent(dpy, w, False, NoEventMask, &ev);
            }
        }
        XFree(name);
    }
    Window root, parent, *children = NULL;
    unsigned int n = 0;
    if (XQueryTree(dpy, w, &root, &parent, &children, &n)) {
        for (unsigned int i = 0; i < n; ++i) found += visit(dpy, children[i], title, do_close);
        if (children) XFree(children);
    }
    return found;
}

/* Windows come and go while the tree is walked (WebKit makes and drops
 * helper windows); a request on one that vanished must not end the walk, as
 * Xlib's default handler would. */
static int ignore_x_error(Display* dpy, XErrorEvent* err) {
    (void)dpy;
    (void)err;
    return 0;
}

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    Display* dpy = XOpenDisplay(NULL);
    if (!dpy) return 3;
    XSetErrorHandler(ignore_x_error);
    const int count_only = argc > 2 && strcmp(argv[2], "count") == 0;
    int found = visit(dpy, DefaultRootWindow(dpy), argv[1], !count_only);
    XFlush(dpy);
    XCloseDisplay(dpy);
    printf("%d\n", found);
    return 0;
}
