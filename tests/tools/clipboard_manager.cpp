// A minimal clipboard manager for the X11 tests: it owns CLIPBOARD_MANAGER and, when an owner asks
// it to keep the clipboard (SAVE_TARGETS), copies the clipboard's UTF-8 text and becomes the
// clipboard's owner itself, serving that text. Writes READY once it owns CLIPBOARD_MANAGER.
//   clipboard_manager READY [--fetch-every-ms=N] [--answer-after-ms=N]
// --fetch-every-ms also fetches the clipboard's text every N ms (as managers that keep a history
// do, at moments of their own). --answer-after-ms takes N ms before it fetches the text and
// answers a request to keep it (a slow manager: the owner waits for it all that time).
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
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

// The next event; while none is queued, every `every_ms` (when above 0) `tick` runs.
template <class Tick>
XEvent next_event(Display* d, std::deque<XEvent>& queued, int every_ms, Tick tick) {
  static auto next_tick = std::chrono::steady_clock::now();
  for (;;) {
    if (!queued.empty()) {
      XEvent ev = queued.front();
      queued.pop_front();
      return ev;
    }
    if (XPending(d) > 0) {
      XEvent ev;
      XNextEvent(d, &ev);
      return ev;
    }
    if (every_ms > 0 && std::chrono::steady_clock::now() >= next_tick) {
      tick();
      next_tick = std::chrono::steady_clock::now() + std::chrono::milliseconds(every_ms);
      continue;
    }
    pollfd pfd{ConnectionNumber(d), POLLIN, 0};
    (void)poll(&pfd, 1, every_ms > 0 ? 5 : -1);
  }
}

// Converts the clipboard to UTF-8 into `prop` on `w` and waits for the answer, keeping the other
// events for later; the text, or none.
bool fetch(Display* d, Window w, Atom prop, Time time, std::deque<XEvent>& queued,
           std::string& out) {
  XConvertSelection(d, XInternAtom(d, "CLIPBOARD", False), XInternAtom(d, "UTF8_STRING", False),
                    prop, w, time);
  XEvent n;
  for (;;) {
    XNextEvent(d, &n);
    if (n.type == SelectionNotify) break;
    queued.push_back(n);
  }
  if (n.xselection.property == None) return false;
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char* data = nullptr;
  XGetWindowProperty(d, w, prop, 0, 1 << 20, True, AnyPropertyType, &type, &format, &count, &after,
                     &data);
  if (!data) return false;
  out.assign(reinterpret_cast<char*>(data), count);
  XFree(data);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  int every_ms = 0;
  int answer_after_ms = 0;
  for (int i = 2; i < argc; ++i) {
    if (std::strncmp(argv[i], "--fetch-every-ms=", 17) == 0) every_ms = std::atoi(argv[i] + 17);
    if (std::strncmp(argv[i], "--answer-after-ms=", 18) == 0)
      answer_after_ms = std::atoi(argv[i] + 18);
  }
  Display* d = XOpenDisplay(nullptr);
  if (!d) return 1;
  const Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
  const Atom manager = XInternAtom(d, "CLIPBOARD_MANAGER", False);
  const Atom clipboard = XInternAtom(d, "CLIPBOARD", False);
  const Atom save_targets = XInternAtom(d, "SAVE_TARGETS", False);
  const Atom targets = XInternAtom(d, "TARGETS", False);
  const Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  const Atom kept = XInternAtom(d, "MM_KEPT", False);
  const Atom seen = XInternAtom(d, "MM_SEEN", False);
  XSetSelectionOwner(d, manager, w, CurrentTime);
  if (XGetSelectionOwner(d, manager) != w) return 1;
  write_file(argv[1]);
  std::string text;
  bool have = false;
  std::deque<XEvent> queued;
  for (;;) {
    XEvent ev = next_event(d, queued, every_ms, [&] {
      std::string ignored;
      if (XGetSelectionOwner(d, clipboard) != w) fetch(d, w, seen, CurrentTime, queued, ignored);
    });
    if (ev.type != SelectionRequest) continue;
    const XSelectionRequestEvent req = ev.xselectionrequest;
    if (req.selection == manager && req.target == save_targets) {
      std::this_thread::sleep_for(std::chrono::milliseconds(answer_after_ms));
      // Fetch the text now, while its owner waits for our answer.
      if (fetch(d, w, kept, req.time, queued, text)) {
        have = true;
        XSetSelectionOwner(d, clipboard, w, CurrentTime);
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
