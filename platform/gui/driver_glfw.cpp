// Real windows: GLFW for the window, input, cursors and the GL context. Each frame is painted with
// Cairo into one image and shown as one OpenGL texture.
#include <GLFW/glfw3.h>

#include <cairo.h>

#include <cmath>
#include <cstdio>
#include <future>
#include <string>

#include "platform/gui/driver.h"
#include "platform/gui/internal.h"

#ifndef GL_BGRA
// Some platform GL headers stop at OpenGL 1.1, which lacks this constant.
#define GL_BGRA 0x80E1
#endif

namespace ql::gui {
namespace {

// What one shown window owns, hung on the Window as native_ from ShowWindow to DestroyWindow.
// pointer is the last cursor position in canvas units, kept because button and scroll callbacks
// carry no position.
struct Native {
  GLFWwindow* win = nullptr;
  cairo_surface_t* surface = nullptr;
  GLuint texture = 0;
  Cursor cursor = Cursor::Default;
  Position pointer;
};

// Letters come out in upper case whatever Shift is, which is the form Entry compares with for its
// shortcuts. A key without a name gives "", and the key callback drops it.
std::string keyName(int key) {
  if (key >= GLFW_KEY_A && key <= GLFW_KEY_Z) return std::string(1, static_cast<char>('A' + (key - GLFW_KEY_A)));
  if (key >= GLFW_KEY_0 && key <= GLFW_KEY_9) return std::string(1, static_cast<char>('0' + (key - GLFW_KEY_0)));
  if (key >= GLFW_KEY_F1 && key <= GLFW_KEY_F12) return "F" + std::to_string(key - GLFW_KEY_F1 + 1);
  switch (key) {
    case GLFW_KEY_ESCAPE: return "Escape";
    case GLFW_KEY_ENTER: return "Return";
    case GLFW_KEY_KP_ENTER: return "KP_Enter";
    case GLFW_KEY_BACKSPACE: return "BackSpace";
    case GLFW_KEY_DELETE: return "Delete";
    case GLFW_KEY_TAB: return "Tab";
    case GLFW_KEY_SPACE: return "Space";
    case GLFW_KEY_LEFT: return "Left";
    case GLFW_KEY_RIGHT: return "Right";
    case GLFW_KEY_UP: return "Up";
    case GLFW_KEY_DOWN: return "Down";
    case GLFW_KEY_HOME: return "Home";
    case GLFW_KEY_END: return "End";
    case GLFW_KEY_PAGE_UP: return "Prior";
    case GLFW_KEY_PAGE_DOWN: return "Next";
    case GLFW_KEY_INSERT: return "Insert";
    default: return "";
  }
}

uint32_t modifiers(int mods) {
  uint32_t m = 0;
  if (mods & GLFW_MOD_SHIFT) m |= kModShift;
  if (mods & GLFW_MOD_CONTROL) m |= kModControl;
  if (mods & GLFW_MOD_ALT) m |= kModAlt;
  if (mods & GLFW_MOD_SUPER) m |= kModSuper;
  return m;
}

// Relies on ShowWindow having set the user pointer before it installs a callback, and on the
// Window keeping its address while the GLFW window exists.
Window& windowOf(GLFWwindow* gw) { return *static_cast<Window*>(glfwGetWindowUserPointer(gw)); }

// GLFW allows clipboard calls on the main thread only, so calls from other threads are posted to
// the UI thread. Content then waits for the answer; SetContent returns before the text is set.
class GlfwClipboard : public Clipboard {
 public:
  explicit GlfwClipboard(App* app) : app_(app) {}
  std::string Content() override {
    if (app_->OnUIThread()) return read();
    // Shared with the posted function, which may still run after the wait below has given up and
    // this call has returned.
    auto p = std::make_shared<std::promise<std::string>>();
    auto f = p->get_future();
    app_->Post([p] { p->set_value(read()); });
    // A UI thread that is busy for two seconds yields an empty string here rather than blocking
    // the caller for good.
    if (f.wait_for(std::chrono::seconds(2)) != std::future_status::ready) return "";
    return f.get();
  }
  void SetContent(std::string_view text) override {
    // A string_view need not end in a null character, and the posted call may run after the
    // caller's buffer is gone, so both paths use a copy.
    std::string s(text);
    if (app_->OnUIThread()) {
      glfwSetClipboardString(nullptr, s.c_str());
    } else {
      app_->Post([s] { glfwSetClipboardString(nullptr, s.c_str()); });
    }
  }

 private:
  static std::string read() {
    const char* s = glfwGetClipboardString(nullptr);
    // GLFW returns null when there is no text to read. Its buffer is valid only until the next
    // clipboard read, hence the copy into a string.
    return s ? s : "";
  }
  App* app_;
};

void onError(int code, const char* desc) { std::fprintf(stderr, "glfw error %d: %s\n", code, desc); }

}  // namespace

// Init must succeed before the other methods are used. ShowWindow creates the native window and
// its callbacks, which feed input to the canvas; Paint later brings the canvas to the screen.
class GlfwDriver : public Driver {
 public:
  explicit GlfwDriver(App* app) : app_(app) {}

  Status Init() {
    // Set before glfwInit, which GLFW permits, so that a failing start is reported too.
    glfwSetErrorCallback(onError);
    if (!glfwInit()) return Fail("cannot start the window system (GLFW): no display?");
    inited_ = true;
    arrow_ = glfwCreateStandardCursor(GLFW_ARROW_CURSOR);
    hand_ = glfwCreateStandardCursor(GLFW_HAND_CURSOR);
    beam_ = glfwCreateStandardCursor(GLFW_IBEAM_CURSOR);
    return {};
  }

  ~GlfwDriver() override {
    if (!inited_) return;
    for (GLFWcursor* c : {arrow_, hand_, beam_}) {
      if (c) glfwDestroyCursor(c);
    }
    glfwTerminate();
  }

  void ShowWindow(Window& w) override {
    if (w.native_) {
      glfwShowWindow(native(w)->win);
      return;
    }
    // Hints persist from one window creation to the next, so start from the defaults.
    glfwDefaultWindowHints();
    glfwWindowHint(GLFW_SCALE_TO_MONITOR, GLFW_TRUE);
    // Paint uses glBegin and the matrix stacks, which OpenGL 2.1 still has and later core profiles
    // drop.
    glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 2);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 1);
    // Stays hidden until the size, callbacks and texture are ready; shown at the end.
    glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
    Size s = w.canvas_.GetSize();
    if (s.width <= 0 || s.height <= 0) s = {640, 480};
    GLFWwindow* gw = glfwCreateWindow(static_cast<int>(std::lround(s.width)), static_cast<int>(std::lround(s.height)),
                                      w.title_.c_str(), nullptr, nullptr);
    if (!gw) {
      // Without a window there is nothing to run: count it as closed so Run does not wait forever.
      std::fprintf(stderr, "gui: cannot create the window \"%s\"\n", w.title_.c_str());
      w.closed_ = true;
      return;
    }
    auto* n = new Native();
    n->win = gw;
    w.native_ = n;
    glfwSetWindowUserPointer(gw, &w);
    float xs = 1, ys = 1;
    glfwGetWindowContentScale(gw, &xs, &ys);
    // The canvas works in units and the window size is units times scale: 640 units at scale 1.5
    // ask for 960. The size callback is not installed yet, so the canvas is resized by hand below.
    w.canvas_.SetScale(xs > 0 ? xs : 1);
    glfwSetWindowSize(gw, static_cast<int>(std::lround(s.width * w.canvas_.Scale())),
                      static_cast<int>(std::lround(s.height * w.canvas_.Scale())));
    w.canvas_.Resize(s);
    glfwSetCursorPosCallback(gw, [](GLFWwindow* g, double x, double y) {
      Window& win = windowOf(g);
      float sc = win.canvas_.Scale();
      // Back to canvas units: x = 300 at scale 1.5 is 200.
      native(win)->pointer = {static_cast<float>(x / sc), static_cast<float>(y / sc)};
      win.canvas_.PointerMoved(native(win)->pointer);
    });
    glfwSetCursorEnterCallback(gw, [](GLFWwindow* g, int entered) {
      if (!entered) windowOf(g).canvas_.PointerLeft();
    });
    glfwSetMouseButtonCallback(gw, [](GLFWwindow* g, int button, int action, int mods) {
      Window& win = windowOf(g);
      MouseButton b = button == GLFW_MOUSE_BUTTON_RIGHT    ? MouseButton::Secondary
                      : button == GLFW_MOUSE_BUTTON_MIDDLE ? MouseButton::Tertiary
                                                           : MouseButton::Primary;
      Position p = native(win)->pointer;
      if (action == GLFW_PRESS) {
        win.canvas_.PointerPressed(p, b, modifiers(mods));
      } else if (action == GLFW_RELEASE) {
        win.canvas_.PointerReleased(p, b, modifiers(mods));
      }
    });
    glfwSetScrollCallback(gw, [](GLFWwindow* g, double dx, double dy) {
      Window& win = windowOf(g);
      constexpr float kUnitsPerStep = 40;
      win.canvas_.Scrolled(native(win)->pointer, static_cast<float>(dx) * kUnitsPerStep,
                           static_cast<float>(dy) * kUnitsPerStep);
    });
    glfwSetKeyCallback(gw, [](GLFWwindow* g, int key, int, int action, int mods) {
      // Repeats count as presses, so holding BackSpace keeps deleting; releases are dropped.
      if (action != GLFW_PRESS && action != GLFW_REPEAT) return;
      std::string name = keyName(key);
      if (name.empty()) return;
      KeyEvent ev;
      ev.name = name;
      ev.modifiers = modifiers(mods);
      windowOf(g).canvas_.KeyTyped(ev);
    });
    // Text arrives here with layout and Shift applied, apart from the key callback: on a US
    // layout, the A key gives KeyTyped "A" and then RuneTyped 'a'.
    glfwSetCharCallback(gw, [](GLFWwindow* g, unsigned int cp) { windowOf(g).canvas_.RuneTyped(cp); });
    glfwSetWindowSizeCallback(gw, [](GLFWwindow* g, int width, int height) {
      Window& win = windowOf(g);
      float sc = win.canvas_.Scale();
      win.canvas_.Resize({width / sc, height / sc});
    });
    glfwSetWindowContentScaleCallback(gw, [](GLFWwindow* g, float xs, float) {
      Window& win = windowOf(g);
      int width = 0, height = 0;
      glfwGetWindowSize(g, &width, &height);
      // The new scale must be set before Resize, which divides by it: a window 960 wide going from
      // scale 1.5 to 2 changes from 640 to 480 units.
      win.canvas_.SetScale(xs > 0 ? xs : 1);
      win.canvas_.Resize({width / win.canvas_.Scale(), height / win.canvas_.Scale()});
    });
    glfwSetWindowRefreshCallback(gw, [](GLFWwindow* g) { windowOf(g).canvas_.SetDirty(); });
    glfwSetWindowCloseCallback(gw, [](GLFWwindow* g) {
      // A window must not be destroyed inside its own callback: close it from the loop.
      glfwSetWindowShouldClose(g, GLFW_FALSE);
      Window* win = &windowOf(g);
      win->app_->Post([win] { win->Close(); });
    });
    // The swap interval and the texture calls below act on the current context, so this comes
    // first.
    glfwMakeContextCurrent(gw);
    glfwSwapInterval(1);
    glGenTextures(1, &n->texture);
    glBindTexture(GL_TEXTURE_2D, n->texture);
    // The image has the size of the framebuffer, so pixels map one to one without smoothing. The
    // default minifying filter would also expect mipmaps, which are not made here.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    UpdateIcon(w);
    glfwShowWindow(gw);
  }

  void DestroyWindow(Window& w) override {
    Native* n = native(w);
    if (!n) return;
    // The texture belongs to this window's context, which must be current to delete it and is
    // released before the window goes.
    glfwMakeContextCurrent(n->win);
    if (n->texture) glDeleteTextures(1, &n->texture);
    glfwMakeContextCurrent(nullptr);
    glfwDestroyWindow(n->win);
    if (n->surface) cairo_surface_destroy(n->surface);
    delete n;
    w.native_ = nullptr;
  }

  void UpdateTitle(Window& w) override {
    if (Native* n = native(w)) glfwSetWindowTitle(n->win, w.title_.c_str());
  }

  void UpdateSize(Window& w) override {
    Native* n = native(w);
    if (!n) return;
    Size s = w.canvas_.GetSize();
    float sc = w.canvas_.Scale();
    glfwSetWindowSize(n->win, static_cast<int>(std::lround(s.width * sc)), static_cast<int>(std::lround(s.height * sc)));
  }

  void UpdateIcon(Window& w) override {
    Native* n = native(w);
    // The window's own icon wins; without one the application's is used.
    const ResourcePtr& icon = w.icon_ ? w.icon_ : app_->Icon();
    if (!n || !icon) return;
    constexpr int kSide = 64;
    std::vector<uint8_t> px = internal::RGBAFor(*icon, kSide, kSide);
    if (px.empty()) return;
    GLFWimage img{kSide, kSide, px.data()};
    // GLFW copies the pixels before it returns, so px may go out of scope.
    glfwSetWindowIcon(n->win, 1, &img);
  }

  void Paint(Window& w) override {
    Native* n = native(w);
    if (!n) return;
    int fw = 0, fh = 0;
    glfwGetFramebufferSize(n->win, &fw, &fh);
    // A minimized window can have an empty framebuffer; there is nothing to draw then.
    if (fw <= 0 || fh <= 0) return;
    // The image is kept between frames and remade only when the framebuffer size changes.
    if (!n->surface || cairo_image_surface_get_width(n->surface) != fw ||
        cairo_image_surface_get_height(n->surface) != fh) {
      if (n->surface) cairo_surface_destroy(n->surface);
      n->surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, fw, fh);
    }
    cairo_t* cr = cairo_create(n->surface);
    w.canvas_.Paint(cr);
    cairo_destroy(cr);
    // Cairo requires a flush before its pixel memory is read directly, as glTexImage2D does below.
    cairo_surface_flush(n->surface);

    glfwMakeContextCurrent(n->win);
    glViewport(0, 0, fw, fh);
    glMatrixMode(GL_PROJECTION);
    glLoadIdentity();
    // Maps the window to 0..1 with y pointing down, so that the first row of the Cairo image lands
    // at the top.
    glOrtho(0, 1, 1, 0, -1, 1);
    glMatrixMode(GL_MODELVIEW);
    glLoadIdentity();
    glEnable(GL_TEXTURE_2D);
    glBindTexture(GL_TEXTURE_2D, n->texture);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    // Row length is counted in pixels and the stride in bytes, at 4 bytes a pixel: a stride of
    // 2560 gives 640. It is set back to 0 after the upload.
    glPixelStorei(GL_UNPACK_ROW_LENGTH, cairo_image_surface_get_stride(n->surface) / 4);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, fw, fh, 0, GL_BGRA, GL_UNSIGNED_BYTE,
                 cairo_image_surface_get_data(n->surface));
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    glBegin(GL_QUADS);
    glTexCoord2f(0, 0);
    glVertex2f(0, 0);
    glTexCoord2f(1, 0);
    glVertex2f(1, 0);
    glTexCoord2f(1, 1);
    glVertex2f(1, 1);
    glTexCoord2f(0, 1);
    glVertex2f(0, 1);
    glEnd();
    glDisable(GL_TEXTURE_2D);
    glfwSwapBuffers(n->win);
  }

  void UpdateCursor(Window& w) override {
    Native* n = native(w);
    if (!n) return;
    Cursor c = w.canvas_.CurrentCursor();
    // Calls GLFW only when the shape changes; Native starts with the default one.
    if (c == n->cursor) return;
    n->cursor = c;
    // A cursor that could not be created is null, which GLFW takes as the default arrow.
    glfwSetCursor(n->win, c == Cursor::Pointer ? hand_ : c == Cursor::Text ? beam_ : arrow_);
  }

  // One of the few GLFW calls allowed from any thread.
  void Wake() override { glfwPostEmptyEvent(); }

  // No timeout sleeps until an event or a Wake, zero or less only handles what is pending, and a
  // positive one is passed in seconds: 5,000,000 ns becomes 0.005.
  void Wait(std::optional<std::chrono::nanoseconds> timeout) override {
    if (!timeout) {
      glfwWaitEvents();
    } else if (timeout->count() <= 0) {
      glfwPollEvents();
    } else {
      glfwWaitEventsTimeout(std::chrono::duration<double>(*timeout).count());
    }
  }

  std::shared_ptr<Clipboard> NewClipboard() override { return std::make_shared<GlfwClipboard>(app_); }

 private:
  // Null before ShowWindow, after a failed creation and after DestroyWindow, so the methods that
  // take a window check for it.
  static Native* native(Window& w) { return static_cast<Native*>(w.native_); }
  App* app_;
  bool inited_ = false;
  GLFWcursor* arrow_ = nullptr;
  GLFWcursor* hand_ = nullptr;
  GLFWcursor* beam_ = nullptr;
};

Result<std::unique_ptr<Driver>> NewGlfwDriver(App* app) {
  auto d = std::make_unique<GlfwDriver>(app);
  TRY(d->Init());
  return std::unique_ptr<Driver>(std::move(d));
}

}  // namespace ql::gui
