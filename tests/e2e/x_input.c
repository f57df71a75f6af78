/* Presses keys, clicks, drags and turns the wheel on the X11 display as a
 * user's hands do (through the XTest extension), so that the window gets the
 * same events as from a keyboard and a mouse.
 * Usage: x_input key NAME [ctrl]   (NAME an X keysym name: End, Home, Page_Down)
 *        x_input click X Y
 *        x_input drag X1 Y1 X2 Y2  (the first button held from one point to the other)
 *        x_input wheel X Y N       (N notches down, or up when N is negative) */
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static void pause_ms(long ms) {
    struct timespec t = {ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&t, NULL);
}

static void move(Display* dpy, int x, int y) {
    XTestFakeMotionEvent(dpy, -1, x, y, CurrentTime);
    XSync(dpy, False);
    pause_ms(30);
}

static void button(Display* dpy, unsigned b, int down) {
    XTestFakeButtonEvent(dpy, b, down, CurrentTime);
    XSync(dpy, False);
    pause_ms(30);
}

static int usage(void) {
    fprintf(stderr,
            "usage: x_input key NAME [ctrl] | click X Y | drag X1 Y1 X2 Y2 | wheel X Y N\n");
    return 2;
}

int main(int argc, char** argv) {
    if (argc < 3) return usage();
    Display* dpy = XOpenDisplay(NULL);
    int ev, err, major, minor;
    if (!dpy || !XTestQueryExtension(dpy, &ev, &err, &major, &minor)) {
        fprintf(stderr, "no display with the XTest extension\n");
        return 1;
    }
    if (strcmp(argv[1], "key") == 0) {
        const KeySym sym = XStringToKeysym(argv[2]);
        const KeyCode code = sym == NoSymbol ? 0 : XKeysymToKeycode(dpy, sym);
        if (code == 0) {
            fprintf(stderr, "no key %s\n", argv[2]);
            return 1;
        }
        const int ctrl = argc > 3 && strcmp(argv[3], "ctrl") == 0;
        const KeyCode ctrl_code = XKeysymToKeycode(dpy, XK_Control_L);
        if (ctrl) XTestFakeKeyEvent(dpy, ctrl_code, True, CurrentTime);
        XTestFakeKeyEvent(dpy, code, True, CurrentTime);
        XTestFakeKeyEvent(dpy, code, False, CurrentTime);
        if (ctrl) XTestFakeKeyEvent(dpy, ctrl_code, False, CurrentTime);
        XSync(dpy, False);
    } else if (strcmp(argv[1], "click") == 0 && argc == 4) {
        move(dpy, atoi(argv[2]), atoi(argv[3]));
        button(dpy, 1, True);
        button(dpy, 1, False);
    } else if (strcmp(argv[1], "drag") == 0 && argc == 6) {
        const int x1 = atoi(argv[2]), y1 = atoi(argv[3]), x2 = atoi(argv[4]), y2 = atoi(argv[5]);
        move(dpy, x1, y1);
        button(dpy, 1, True);
        // In steps, as a hand moves: the engine follows the pointer between them.
        for (int i = 1; i <= 10; ++i) move(dpy, x1 + (x2 - x1) * i / 10, y1 + (y2 - y1) * i / 10);
        pause_ms(100);
        button(dpy, 1, False);
    } else if (strcmp(argv[1], "wheel") == 0 && argc == 5) {
        const int n = atoi(argv[4]);
        move(dpy, atoi(argv[2]), atoi(argv[3]));
        for (int i = 0; i < abs(n); ++i) {
            button(dpy, n > 0 ? 5 : 4, True);
            button(dpy, n > 0 ? 5 : 4, False);
            pause_ms(40);
        }
    } else {
        XCloseDisplay(dpy);
        return usage();
    }
    XCloseDisplay(dpy);
    return 0;
}
