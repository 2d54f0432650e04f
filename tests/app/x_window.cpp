/*
 * Finds another process's windows on the X display and acts on them with synthetic events. Each
 * public function opens its own connection, gets the windows from windows_of, which filters by
 * owner through cardinal_property, and closes the connection before returning. Closing is asked
 * for by a client message sent to each window, while the file chooser is driven by key presses
 * that go to whichever window has the focus. The chooser path therefore depends on its order: find
 * the dialog, focus it, open the location entry, type, confirm. Without a display the functions
 * return 0 or false.
 */
#include "x_window.hpp"

#include <chrono>
#include <thread>
#include <vector>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/XKBlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace x_window {
namespace {

using namespace std::chrono_literals;

// The first item of a 32-bit property, if the window has it.
bool cardinal_property(Display* display, Window window, Atom name, Atom type_wanted, unsigned long& out) {
    // OUT is written only on success, so a caller's preset value survives a missing property. A
    // property of another type than TYPE_WANTED is reported by Xlib as success with no items,
    // which the item count below rejects.
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* value = nullptr;
    if (XGetWindowProperty(display, window, name, 0, 1, False, type_wanted, &type, &format, &items, &after, &value) !=
        Success)
        return false;
    bool found = value && format == 32 && items == 1;
    // Xlib hands 32-bit items back as C longs, which take 8 bytes on 64-bit Linux, so the value is
    // read as unsigned long and not as a 32-bit integer.
    if (found) out = *reinterpret_cast<unsigned long*>(value);
    if (value) XFree(value);
    return found;
}

// The mapped top-level windows of process PID.
std::vector<Window> windows_of(Display* display, pid_t pid) {
    std::vector<Window> out;
    // The True means the atom is looked up but not created. If it does not exist, no window can
    // carry the property, and the list stays empty.
    Atom wm_pid = XInternAtom(display, "_NET_WM_PID", True);
    Window root = DefaultRootWindow(display), parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    if (wm_pid != None && XQueryTree(display, root, &root, &parent, &children, &count)) {
        // These are direct children of the root, listed from the bottom of the stack to the top,
        // and the result keeps that order.
        for (unsigned i = 0; i < count; ++i) {
            XWindowAttributes attributes{};
            if (!XGetWindowAttributes(display, children[i], &attributes) || attributes.map_state != IsViewable)
                continue;
            unsigned long owner = 0;
            if (cardinal_property(display, children[i], wm_pid, XA_CARDINAL, owner) &&
                owner == static_cast<unsigned long>(pid))
                out.push_back(children[i]);
        }
    }
    if (children) XFree(children);
    return out;
}

// A key pressed and let go as a keyboard does, with Shift when the symbol needs it.
void press(Display* display, KeySym symbol) {
    KeyCode code = XKeysymToKeycode(display, symbol);
    // A symbol that no key of the current layout produces has key code 0 and is skipped.
    if (code == 0) return;
    // Compares with the key's unshifted symbol: for "A" the key gives "a" first, so Shift is held,
    // while "a" itself goes out without it.
    const bool shifted = XkbKeycodeToKeysym(display, code, 0, 0) != symbol;
    KeyCode shift = XKeysymToKeycode(display, XK_Shift_L);
    if (shifted) XTestFakeKeyEvent(display, shift, True, CurrentTime);
    XTestFakeKeyEvent(display, code, True, CurrentTime);
    XTestFakeKeyEvent(display, code, False, CurrentTime);
    if (shifted) XTestFakeKeyEvent(display, shift, False, CurrentTime);
    XSync(display, False);
    std::this_thread::sleep_for(15ms);
}

}  // namespace

int ask_windows_to_close(pid_t pid) {
    Display* display = XOpenDisplay(nullptr);
    if (!display) return 0;
    Atom protocols = XInternAtom(display, "WM_PROTOCOLS", False);
    Atom delete_window = XInternAtom(display, "WM_DELETE_WINDOW", False);
    // Counts messages sent, not windows closed: the process may ignore the request or ask its user
    // first.
    int asked = 0;
    for (Window window : windows_of(display, pid)) {
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = window;
        event.xclient.message_type = protocols;
        event.xclient.format = 32;
        event.xclient.data.l[0] = static_cast<long>(delete_window);
        event.xclient.data.l[1] = CurrentTime;
        // With an empty event mask the server delivers the event to the client that created the
        // window, whatever events it selected.
        XSendEvent(display, window, False, NoEventMask, &event);
        ++asked;
    }
    XFlush(display);
    XCloseDisplay(display);
    return asked;
}

bool answer_file_chooser(pid_t pid, const std::string& path, std::chrono::milliseconds limit) {
    Display* display = XOpenDisplay(nullptr);
    if (!display) return false;
    Atom window_type = XInternAtom(display, "_NET_WM_WINDOW_TYPE", False);
    Atom dialog_type = XInternAtom(display, "_NET_WM_WINDOW_TYPE_DIALOG", False);
    Window dialog = 0;
    // The deadline is tested after a scan, so even a LIMIT of zero gets one look at the windows.
    for (auto deadline = std::chrono::steady_clock::now() + limit; !dialog;) {
        for (Window window : windows_of(display, pid)) {
            unsigned long type = 0;
            // If several dialogs match in one scan, the last one wins, which is the topmost.
            if (cardinal_property(display, window, window_type, XA_ATOM, type) && type == dialog_type) dialog = window;
        }
        if (dialog) break;
        if (std::chrono::steady_clock::now() > deadline) {
            XCloseDisplay(display);
            return false;
        }
        std::this_thread::sleep_for(50ms);
    }
    // No window manager hands the dialog the keyboard: it is given it, as a person's click would.
    std::this_thread::sleep_for(500ms);
    XRaiseWindow(display, dialog);
    // XTest keys carry no target window, so the focus must have moved before the first press; the
    // sync below makes the server handle the request first.
    XSetInputFocus(display, dialog, RevertToParent, CurrentTime);
    XSync(display, False);
    std::this_thread::sleep_for(300ms);
    // The first "/" opens the location entry; the rest is typed into it.
    press(display, XK_slash);
    std::this_thread::sleep_for(300ms);
    // The leading slash was already pressed, so "/tmp/a" continues with "tmp/a"; PATH must not be
    // empty, as substr(1) would throw. ASCII characters have keysyms equal to their codes.
    for (char c : path.substr(1)) press(display, static_cast<KeySym>(static_cast<unsigned char>(c)));
    // What the entry completed beyond the typed text is not part of the choice.
    std::this_thread::sleep_for(300ms);
    press(display, XK_Delete);
    press(display, XK_Return);
    XCloseDisplay(display);
    return true;
}

}  // namespace x_window
