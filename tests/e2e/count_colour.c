/* Prints how many pixels of the X11 screen hold one colour: what the window
 * painted, as a user sees it, whatever the page's elements say about
 * themselves. Usage: count_colour RRGGBB */
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <stdio.h>
#include <stdlib.h>

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: count_colour RRGGBB\n");
        return 2;
    }
    const unsigned long want = strtoul(argv[1], NULL, 16);
    Display* dpy = XOpenDisplay(NULL);
    if (!dpy) {
        fprintf(stderr, "no display\n");
        return 1;
    }
    const Window root = DefaultRootWindow(dpy);
    XWindowAttributes attrs;
    XGetWindowAttributes(dpy, root, &attrs);
    XImage* img = XGetImage(dpy, root, 0, 0, attrs.width, attrs.height, AllPlanes, ZPixmap);
    if (!img) {
        fprintf(stderr, "no image of the screen\n");
        return 1;
    }
    long found = 0;
    for (int y = 0; y < img->height; ++y)
        for (int x = 0; x < img->width; ++x)
            if ((XGetPixel(img, x, y) & 0xFFFFFF) == want) ++found;
    printf("%ld\n", found);
    XDestroyImage(img);
    XCloseDisplay(dpy);
    return 0;
}
