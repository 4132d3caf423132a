// A minimal clipboard manager for the X11 tests: it owns CLIPBOARD_MANAGER and, when an owner asks
// it to keep the clipboard (SAVE_TARGETS), copies the clipboard's UTF-8 text and becomes the
// clipboard's owner itself, serving that text. Writes READY once it owns CLIPBOARD_MANAGER.
//   clipboard_manager READY [--answer-after-ms=N]
// --answer-after-ms takes N ms before it fetches the text and answers (a slow manager: the owner
// waits for it all that time).
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

void write_file(const std::string& path) {
  if (FILE* f = std::fopen(path.c_str(), "wb")) std::fclose(f);
}

void reply(Display* d, const XSelectionRequestEvent& req, Atom property) {
  XEvent ev{};
  ev.xselection.type = SelectionNotify;
  ev.xselection.requestor = req.requestor;
  ev.xselection.selection = req.selection;
  ev.xselection.target = req.target;
  ev.xselection.property = property;
  ev.xselection.time = req.time;
  XSendEvent(d, req.requestor, False, NoEventMask, &ev);
  XFlush(d);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  int answer_after_ms = 0;
  for (int i = 2; i < argc; ++i)
    if (std::strncmp(argv[i], "--answer-after-ms=", 18) == 0)
      answer_after_ms = std::atoi(argv[i] + 18);
  Display* d = XOpenDisplay(nullptr);
  if (!d) return 1;
  const Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
  const Atom manager = XInternAtom(d, "CLIPBOARD_MANAGER", False);
  const Atom clipboard = XInternAtom(d, "CLIPBOARD", False);
  const Atom save_targets = XInternAtom(d, "SAVE_TARGETS", False);
  const Atom targets = XInternAtom(d, "TARGETS", False);
  const Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  const Atom kept = XInternAtom(d, "MM_KEPT", False);
  XSetSelectionOwner(d, manager, w, CurrentTime);
  if (XGetSelectionOwner(d, manager) != w) return 1;
  write_file(argv[1]);
  std::string text;
  bool have = false;
  for (;;) {
    XEvent ev;
    XNextEvent(d, &ev);
    if (ev.type != SelectionRequest) continue;
    const XSelectionRequestEvent req = ev.xselectionrequest;
    if (req.selection == manager && req.target == save_targets) {
      std::this_thread::sleep_for(std::chrono::milliseconds(answer_after_ms));
      // Fetch the text now, while its owner waits for our answer.
      XConvertSelection(d, clipboard, utf8, kept, w, req.time);
      XEvent n;
      do XNextEvent(d, &n);
      while (n.type != SelectionNotify);
      if (n.xselection.property != 0) {
        Atom type;
        int format;
        unsigned long count, after;
        unsigned char* data = nullptr;
        XGetWindowProperty(d, w, kept, 0, 1 << 20, True, AnyPropertyType, &type, &format, &count,
                           &after, &data);
        if (data) {
          text.assign(reinterpret_cast<char*>(data), count);
          have = true;
          XFree(data);
          XSetSelectionOwner(d, clipboard, w, CurrentTime);
        }
      }
      reply(d, req, req.property ? req.property : req.target);
    } else if (req.selection == clipboard && have && req.target == targets) {
      const Atom list[] = {targets, utf8};
      XChangeProperty(d, req.requestor, req.property, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(list), 2);
      reply(d, req, req.property);
    } else if (req.selection == clipboard && have && req.target == utf8) {
      XChangeProperty(d, req.requestor, req.property, utf8, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(text.data()),
                      static_cast<int>(text.size()));
      reply(d, req, req.property);
    } else {
      reply(d, req, 0);
    }
  }
}
