"""Reads what an X window shows, for the scripts that wait on the window's frames."""

import ctypes

# Xlib keeps the handler for the life of the process: so does this module.
_ignore_errors = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)(lambda dpy, err: 0)


def _xlib():
    x11 = ctypes.cdll.LoadLibrary("libX11.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XGetImage.restype = ctypes.c_void_p
    x11.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                              ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
    x11.XGetPixel.restype = ctypes.c_ulong
    x11.XGetPixel.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int]
    x11.XDestroyImage.argtypes = [ctypes.c_void_p]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    x11.XSetErrorHandler.restype = ctypes.c_void_p
    x11.XSetErrorHandler.argtypes = [ctypes.c_void_p]
    # A read of a window that is not viewable is a BadMatch: Xlib's default handler would end the
    # script.
    x11.XSetErrorHandler(ctypes.cast(_ignore_errors, ctypes.c_void_p))
    return x11


def row(display, wid, x, y, width):
    """The colours (r, g, b) of `width` pixels from (x, y) rightwards, or None while the window
    shows nothing (unmapped)."""
    x11 = _xlib()
    dpy = x11.XOpenDisplay(display.encode())
    if not dpy:
        raise OSError(f"cannot open display {display}")
    try:
        z_pixmap, all_planes = 2, 0xFFFFFFFF
        img = x11.XGetImage(dpy, wid, x, y, width, 1, all_planes, z_pixmap)
        if not img:
            return None
        out = []
        for i in range(width):
            v = x11.XGetPixel(img, i, 0)
            out.append(((v >> 16) & 0xFF, (v >> 8) & 0xFF, v & 0xFF))
        x11.XDestroyImage(img)
        return out
    finally:
        x11.XCloseDisplay(dpy)


def pixel(display, wid, x, y):
    """The colour (r, g, b) the window shows at (x, y), or None while it shows nothing (unmapped)."""
    got = row(display, wid, x, y, 1)
    return got[0] if got else None
