#include "platform/clipboard.h"

#include "platform/linux/wake_fd.h"
#include "platform/linux/x11_display.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <poll.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace kavri_host::platform {
namespace {

using Clock = std::chrono::steady_clock;

// How long the other side of one selection step may take before we give up on it.
constexpr auto kStepTimeout = std::chrono::milliseconds(2000);
// How long a whole read may take, however slowly its owner sends the pieces.
constexpr auto kReadTimeout = std::chrono::milliseconds(3000);

struct Atoms {
    explicit Atoms(const x11::Connection& x)
        : clipboard(x.atom("CLIPBOARD")),
          targets(x.atom("TARGETS")),
          timestamp(x.atom("TIMESTAMP")),
          utf8(x.atom("UTF8_STRING")),
          textPlain(x.atom("text/plain;charset=utf-8")),
          incr(x.atom("INCR")),
          transfers{x.atom("KAVRI_CLIPBOARD"), x.atom("KAVRI_CLIPBOARD_1"), x.atom("KAVRI_CLIPBOARD_2"),
                    x.atom("KAVRI_CLIPBOARD_3")},
          stamp(x.atom("KAVRI_TIMESTAMP")) {}
    Atom clipboard, targets, timestamp, utf8, textPlain, incr;
    // The reader's properties: after a read given up, the next one uses the next, so that pieces
    // a stuck owner may still send never mix into it.
    std::array<Atom, 4> transfers;
    Atom stamp;
};

// Waits for the first event the predicate accepts, leaving others queued; false at the deadline.
template <typename Predicate>
bool waitForEvent(Display* display, XEvent& event, Predicate accept, Clock::time_point deadline) {
    struct Context {
        Predicate* accept;
    } context{&accept};
    const auto check = [](Display*, XEvent* candidate, XPointer data) -> Bool {
        return (*reinterpret_cast<Context*>(data)->accept)(*candidate) ? True : False;
    };
    for (;;) {
        if (XCheckIfEvent(display, &event, check, reinterpret_cast<XPointer>(&context))) return true;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        pollfd fd{ConnectionNumber(display), POLLIN, 0};
        ::poll(&fd, 1, static_cast<int>(left));
        XEventsQueued(display, QueuedAfterReading);
    }
}

std::string latin1ToUtf8(const unsigned char* data, size_t size) {
    std::string out;
    for (size_t i = 0; i < size; ++i) {
        if (data[i] < 0x80) {
            out += static_cast<char>(data[i]);
        } else {
            out += static_cast<char>(0xC0 | (data[i] >> 6));
            out += static_cast<char>(0x80 | (data[i] & 0x3F));
        }
    }
    return out;
}

// For the old STRING target: what Latin-1 can hold, "?" for the rest.
std::string utf8ToLatin1(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        const size_t length = lead < 0x80 ? 1 : (lead & 0xE0) == 0xC0 ? 2 : (lead & 0xF0) == 0xE0 ? 3 : (lead & 0xF8) == 0xF0 ? 4 : 1;
        if (length == 2 && i + 1 < text.size()) {
            const unsigned value = ((lead & 0x1Fu) << 6) | (static_cast<unsigned char>(text[i + 1]) & 0x3Fu);
            out += value <= 0xFF ? static_cast<char>(value) : '?';
        } else {
            out += length == 1 && lead < 0x80 ? static_cast<char>(lead) : '?';
        }
        i += length;
    }
    return out;
}

class X11Clipboard final : public Clipboard {
public:
    X11Clipboard(std::unique_ptr<x11::Connection> owner, std::unique_ptr<x11::Connection> reader, int fixesEvent)
        : owner_(std::move(owner)),
          reader_(std::move(reader)),
          ownerAtoms_(*owner_),
          readerAtoms_(*reader_),
          fixesEvent_(fixesEvent) {
        ownerWindow_ = makeWindow(*owner_);
        readerWindow_ = makeWindow(*reader_);
        XFixesSelectSelectionInput(owner_->display(), owner_->root(), ownerAtoms_.clipboard,
                                   XFixesSetSelectionOwnerNotifyMask);
        XSync(owner_->display(), False);
        XSync(reader_->display(), False);
        // From here on only the owner thread touches the owner connection.
        thread_ = std::thread([this] { serve(); });
    }

    ~X11Clipboard() override {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.signal();
        thread_.join();
        XDestroyWindow(owner_->display(), ownerWindow_);
        XDestroyWindow(reader_->display(), readerWindow_);
    }

    std::string text(std::size_t limit) override {
        std::lock_guard lock(readMutex_);
        Display* d = reader_->display();
        if (XGetSelectionOwner(d, readerAtoms_.clipboard) == None) return {};
        const auto deadline = Clock::now() + kReadTimeout;
        if (auto text = convert(readerAtoms_.utf8, limit, deadline)) return *text;
        if (Clock::now() >= deadline) return {};
        // Old programs offer Latin-1 only.
        return convert(XA_STRING, limit, deadline).value_or("");
    }

    bool setText(const std::string& utf8, std::chrono::milliseconds timeout) override {
        std::unique_lock lock(mutex_);
        const uint64_t id = ++requested_;
        pending_ = utf8;
        lock.unlock();
        wake_.signal();
        lock.lock();
        if (!answered_.wait_for(lock, timeout, [&] { return finished_ >= id || stopping_; })) return false;
        return finished_ == id && lastOk_;
    }

    uint32_t sequence() override { return sequence_; }
    uint32_t ownSequence() override { return ownSequence_; }

private:
    ::Window makeWindow(const x11::Connection& x) {
        XSetWindowAttributes attributes{};
        attributes.event_mask = PropertyChangeMask;
        return XCreateWindow(x.display(), x.root(), -10, -10, 1, 1, 0, CopyFromParent, InputOnly, CopyFromParent,
                             CWEventMask, &attributes);
    }

    // Owner thread: answers other programs' requests for our text and counts owner changes.
    void serve() {
        Display* d = owner_->display();
        for (;;) {
            while (XPending(d)) {
                XEvent event;
                XNextEvent(d, &event);
                handle(event);
            }
            pollfd fds[2] = {{ConnectionNumber(d), POLLIN, 0}, {wake_.fd(), POLLIN, 0}};
            ::poll(fds, 2, -1);
            if (!(fds[1].revents & POLLIN)) continue;
            wake_.clear();
            std::optional<std::string> text;
            uint64_t id = 0;
            {
                std::lock_guard lock(mutex_);
                if (stopping_) return;
                text.swap(pending_);
                id = requested_;
            }
            if (!text) continue;
            const bool ok = takeOwnership(std::move(*text));
            {
                std::lock_guard lock(mutex_);
                finished_ = id;
                lastOk_ = ok;
            }
            answered_.notify_all();
        }
    }

    bool takeOwnership(std::string text) {
        Display* d = owner_->display();
        // Owning a selection needs a real server time: a property change brings one.
        XChangeProperty(d, ownerWindow_, ownerAtoms_.stamp, XA_STRING, 8, PropModeAppend, nullptr, 0);
        XEvent event;
        const Atom stamp = ownerAtoms_.stamp;
        const ::Window window = ownerWindow_;
        if (!waitForEvent(
                d, event,
                [&](const XEvent& e) {
                    return e.type == PropertyNotify && e.xproperty.window == window && e.xproperty.atom == stamp;
                },
                Clock::now() + kStepTimeout))
            return false;
        ownedText_ = std::move(text);
        ownedSince_ = event.xproperty.time;
        XSetSelectionOwner(d, ownerAtoms_.clipboard, ownerWindow_, ownedSince_);
        const bool owned = XGetSelectionOwner(d, ownerAtoms_.clipboard) == ownerWindow_;
        if (!owned) ownedText_.clear();
        return owned;
    }

    void handle(const XEvent& event) {
        if (event.type == fixesEvent_ + XFixesSelectionNotify) {
            const auto& notify = reinterpret_cast<const XFixesSelectionNotifyEvent&>(event);
            if (notify.subtype != XFixesSetSelectionOwnerNotify) return;
            const uint32_t next = sequence_ + 1 == 0 ? 1 : sequence_ + 1;
            // Published before the counter, so a reader never sees our own change as foreign.
            if (notify.owner == ownerWindow_) ownSequence_ = next;
            sequence_ = next;
        } else if (event.type == SelectionClear && event.xselectionclear.window == ownerWindow_) {
            ownedText_.clear();
        } else if (event.type == SelectionRequest) {
            answer(event.xselectionrequest);
        }
    }

    void answer(const XSelectionRequestEvent& request) {
        Display* d = owner_->display();
        const Atoms& a = ownerAtoms_;
        XSelectionEvent reply{};
        reply.type = SelectionNotify;
        reply.display = d;
        reply.requestor = request.requestor;
        reply.selection = request.selection;
        reply.target = request.target;
        reply.time = request.time;
        reply.property = None;
        // Very old clients name no property: the target then serves as one.
        const Atom property = request.property == None ? request.target : request.property;
        x11::ErrorTrap trap(d);
        if (request.selection == a.clipboard && request.owner == ownerWindow_) {
            if (request.target == a.targets) {
                const Atom offered[] = {a.targets, a.timestamp, a.utf8, a.textPlain, XA_STRING};
                XChangeProperty(d, request.requestor, property, XA_ATOM, 32, PropModeReplace,
                                reinterpret_cast<const unsigned char*>(offered), 5);
                reply.property = property;
            } else if (request.target == a.timestamp) {
                const long time = static_cast<long>(ownedSince_);
                XChangeProperty(d, request.requestor, property, XA_INTEGER, 32, PropModeReplace,
                                reinterpret_cast<const unsigned char*>(&time), 1);
                reply.property = property;
            } else if (request.target == a.utf8 || request.target == a.textPlain || request.target == XA_STRING) {
                const std::string data = request.target == XA_STRING ? utf8ToLatin1(ownedText_) : ownedText_;
                XChangeProperty(d, request.requestor, property, request.target, 8, PropModeReplace,
                                reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
                reply.property = property;
            }
        }
        XSendEvent(d, request.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
        trap.failed();  // a requestor that vanished meanwhile is no concern of ours
    }

    // Reader connection: the owner's text in the given target, following INCR transfers, up to
    // `limit` bytes; nothing when the owner refuses or the deadline comes first.
    std::optional<std::string> convert(Atom target, std::size_t limit, Clock::time_point deadline) {
        Display* d = reader_->display();
        const Atoms& a = readerAtoms_;
        const Atom transfer = a.transfers[transferIndex_];
        // Whatever is still queued belongs to reads that are over.
        for (XEvent stale; XPending(d);) XNextEvent(d, &stale);
        XDeleteProperty(d, readerWindow_, transfer);
        XConvertSelection(d, a.clipboard, target, transfer, readerWindow_, CurrentTime);
        XEvent event;
        const ::Window window = readerWindow_;
        const auto stepDeadline = [&] { return std::min(Clock::now() + kStepTimeout, deadline); };
        if (!waitForEvent(
                d, event,
                [&](const XEvent& e) { return e.type == SelectionNotify && e.xselection.requestor == window; },
                stepDeadline()))
            return abandon();
        if (event.xselection.property == None) return std::nullopt;
        // Property changes seen so far belong to the owner's setting of the answer, not to the
        // pieces of a transfer yet to come.
        while (XCheckTypedWindowEvent(d, readerWindow_, PropertyNotify, &event)) {
        }

        Atom type = None;
        std::string data;
        takeProperty(transfer, type, data, limit);
        if (type != a.incr) return decode(type, data);
        // A large text comes in pieces: each new value of the property is the next piece, an empty
        // one ends it. Pieces past the limit are taken and dropped, so that the owner finishes.
        std::string whole;
        for (;;) {
            if (!waitForEvent(
                    d, event,
                    [&](const XEvent& e) {
                        return e.type == PropertyNotify && e.xproperty.window == window &&
                               e.xproperty.atom == transfer && e.xproperty.state == PropertyNewValue;
                    },
                    stepDeadline())) {
                // An owner that sends without end: what fits the limit is all there is to have.
                abandon();
                if (whole.size() < limit) return std::nullopt;
                return decode(type, whole);
            }
            if (takeProperty(transfer, type, whole, limit) == 0) return decode(type, whole);
        }
    }

    std::nullopt_t abandon() {
        transferIndex_ = (transferIndex_ + 1) % readerAtoms_.transfers.size();
        return std::nullopt;
    }

    // Reads the property and deletes it: its bytes are added to `out` as long as `out` stays within
    // `limit`. Returns the property's whole size.
    std::size_t takeProperty(Atom property, Atom& type, std::string& out, std::size_t limit) {
        Display* d = reader_->display();
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        const std::size_t room = limit - std::min(limit, out.size());
        const long length = static_cast<long>(std::min<std::size_t>(room / 4 + 1, 0x7fffffff / 4));
        std::size_t size = 0;
        if (XGetWindowProperty(d, readerWindow_, property, 0, length, True, AnyPropertyType, &type, &format, &count,
                               &after, &data) == Success &&
            data != nullptr) {
            size = count * static_cast<std::size_t>(format / 8) + after;
            if (format == 8) out.append(reinterpret_cast<const char*>(data), std::min<std::size_t>(count, room));
        }
        if (data != nullptr) XFree(data);
        // Read in part, it is not deleted by the read.
        if (after > 0) XDeleteProperty(d, readerWindow_, property);
        return size;
    }

    std::string decode(Atom type, const std::string& data) const {
        if (type == XA_STRING)
            return latin1ToUtf8(reinterpret_cast<const unsigned char*>(data.data()), data.size());
        return data;
    }

    std::unique_ptr<x11::Connection> owner_;
    std::unique_ptr<x11::Connection> reader_;
    const Atoms ownerAtoms_;
    const Atoms readerAtoms_;
    const int fixesEvent_;
    ::Window ownerWindow_ = 0;
    ::Window readerWindow_ = 0;
    WakeFd wake_;

    std::mutex mutex_;  // the set request hand-over
    std::condition_variable answered_;
    std::optional<std::string> pending_;
    uint64_t requested_ = 0;
    uint64_t finished_ = 0;
    bool lastOk_ = false;
    bool stopping_ = false;

    std::string ownedText_;  // owner thread
    Time ownedSince_ = CurrentTime;
    std::atomic<uint32_t> sequence_{1};
    std::atomic<uint32_t> ownSequence_{0};

    std::mutex readMutex_;
    std::size_t transferIndex_ = 0;  // reader
    std::thread thread_;
};

}  // namespace

std::unique_ptr<Clipboard> openX11Clipboard() {
    auto owner = x11::Connection::open();
    auto reader = x11::Connection::open();
    if (!owner || !reader) return nullptr;
    int event = 0, error = 0;
    if (!XFixesQueryExtension(owner->display(), &event, &error)) return nullptr;
    int major = 5, minor = 0;
    XFixesQueryVersion(owner->display(), &major, &minor);
    return std::make_unique<X11Clipboard>(std::move(owner), std::move(reader), event);
}

}  // namespace kavri_host::platform
