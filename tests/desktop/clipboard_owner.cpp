/*
 * Plays another program that holds the X clipboard: it takes the selection with a window of its
 * own and converts the data when a client asks. The constructor does its X calls first and then
 * starts a thread that reads events and answers requests. The destructor stops and joins that
 * thread before it closes the connection, so the two do not use it at the same time.
 */
#include "clipboard_owner.hpp"

#include <X11/Xatom.h>
#include <poll.h>

namespace quaverlin::shell::test {

ClipboardOwner::ClipboardOwner(const std::string& display, std::string text, std::vector<std::uint8_t> png)
    : text_(std::move(text)), png_(std::move(png)) {
  x_ = XOpenDisplay(display.c_str());
  // Without a display no thread is started and owns() stays false, which the test has to check.
  if (x_ == nullptr) return;
  window_ = XCreateSimpleWindow(x_, DefaultRootWindow(x_), 0, 0, 1, 1, 0, 0, 0);
  const Atom clipboard = XInternAtom(x_, "CLIPBOARD", False);
  XSetSelectionOwner(x_, clipboard, window_, CurrentTime);
  // XSetSelectionOwner reports no failure, so the server is asked who the owner is.
  owns_ = XGetSelectionOwner(x_, clipboard) == window_;
  XFlush(x_);
  thread_ = std::thread([this] { run(); });
}

ClipboardOwner::~ClipboardOwner() {
  stop_.store(true);
  if (thread_.joinable()) thread_.join();
  if (x_ != nullptr) {
    if (window_ != 0) XDestroyWindow(x_, window_);
    XCloseDisplay(x_);
  }
}

void ClipboardOwner::run() {
  pollfd descriptor{ConnectionNumber(x_), POLLIN, 0};
  while (!stop_.load()) {
    // Xlib may have read events into its own queue already, and poll cannot see those, so the
    // queue is emptied before waiting. The 50 ms limit lets the loop notice stop_.
    while (XPending(x_) > 0) {
      XEvent event;
      XNextEvent(x_, &event);
      if (event.type == SelectionRequest) answer(event.xselectionrequest);
    }
    ::poll(&descriptor, 1, 50);
  }
}

void ClipboardOwner::answer(const XSelectionRequestEvent& request) {
  ++requests_;
  const Atom targets = XInternAtom(x_, "TARGETS", False);
  const Atom utf8 = XInternAtom(x_, "UTF8_STRING", False);
  const Atom text = XInternAtom(x_, "TEXT", False);
  const Atom png = XInternAtom(x_, "image/png", False);
  // An old requestor names no property: the target's name is the property then.
  const Atom property = request.property != None ? request.property : request.target;
  bool converted = true;
  if (request.target == targets) {
    std::vector<Atom> offered{targets, utf8, text, XA_STRING};
    if (!png_.empty()) offered.push_back(png);
    XChangeProperty(x_, request.requestor, property, XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(offered.data()), static_cast<int>(offered.size()));
  } else if (request.target == utf8 || request.target == text || request.target == XA_STRING) {
    XChangeProperty(x_, request.requestor, property, request.target == XA_STRING ? XA_STRING : utf8, 8,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(text_.data()),
                    static_cast<int>(text_.size()));
  } else if (request.target == png && !png_.empty()) {
    XChangeProperty(x_, request.requestor, property, png, 8, PropModeReplace, png_.data(),
                    static_cast<int>(png_.size()));
  } else {
    converted = false;
  }
  XEvent reply{};
  reply.xselection.type = SelectionNotify;
  reply.xselection.display = request.display;
  reply.xselection.requestor = request.requestor;
  reply.xselection.selection = request.selection;
  reply.xselection.target = request.target;
  // Property None tells the requestor that the conversion was refused.
  reply.xselection.property = converted ? property : None;
  reply.xselection.time = request.time;
  XSendEvent(x_, request.requestor, False, NoEventMask, &reply);
  XFlush(x_);
}

}  // namespace quaverlin::shell::test
