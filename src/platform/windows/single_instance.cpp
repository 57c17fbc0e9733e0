/*
 * Lets one instance hold a named mutex while later starts pass it requests through named events.
 * The mutex name is the base name, and each event adds a suffix from kRequests, so both sides must
 * build from the same base name and table. acquire() takes the mutex and listen() creates the
 * events and starts a waiting thread; another process reaches them with send(), lockExists() and
 * waitForRelease(). A request carries no data beyond which event was set.
 */
#include "platform/single_instance.h"

#include "platform/windows/win_handles.h"
#include "platform/windows/windows_platform.h"

#include <array>
#include <thread>

namespace kavri_host::platform {
namespace windows {
namespace {

// The position matters as well as the name: listen() creates the events in this order, and
// EventListener turns a wait index back into a request by it.
constexpr std::array<std::pair<InstanceRequest, const wchar_t*>, 5> kRequests{{
    {InstanceRequest::Quit, L".Quit"},
    {InstanceRequest::Show, L".Show"},
    {InstanceRequest::ControlOn, L".ControlOn"},
    {InstanceRequest::ControlOff, L".ControlOff"},
    {InstanceRequest::AccountChanged, L".AccountChanged"},
}};

class MutexLock final : public InstanceLock {
public:
    explicit MutexLock(UniqueHandle mutex) : mutex_(std::move(mutex)) {}
    // A Windows mutex belongs to the thread that acquired it, so the lock must be destroyed on the
    // thread that called acquire(). The handle closes afterwards, with the member.
    ~MutexLock() override { ReleaseMutex(mutex_.get()); }

private:
    UniqueHandle mutex_;
};

// Waits for the request events on its own thread; a private event ends the wait when it goes.
class EventListener final : public RequestListener {
public:
    EventListener(std::array<UniqueHandle, kRequests.size()> events, UniqueHandle stop,
                  std::function<void(InstanceRequest)> onRequest)
        : events_(std::move(events)), stop_(std::move(stop)), onRequest_(std::move(onRequest)),
          thread_([this] { watch(); }) {}
    ~EventListener() override {
        // The join waits for a running onRequest_ to return, so the listener must not be destroyed
        // from inside that callback.
        SetEvent(stop_.get());
        thread_.join();
    }

private:
    void watch() {
        std::array<HANDLE, kRequests.size() + 1> handles{};
        // When several handles are signalled the wait reports the lowest index, so in slot 0 the
        // stop event wins over pending requests.
        handles[0] = stop_.get();
        for (std::size_t i = 0; i < events_.size(); ++i) handles[i + 1] = events_[i].get();
        for (;;) {
            const DWORD result = WaitForMultipleObjects(static_cast<DWORD>(handles.size()), handles.data(), FALSE, INFINITE);
            // Index 3, for example, is events_[2], ControlOn. WAIT_FAILED is the largest DWORD and
            // so lands beyond the array.
            const DWORD index = result - WAIT_OBJECT_0;
            // The stop event, or a failed wait: either way nothing more can be heard.
            if (index == 0 || index >= handles.size()) return;
            onRequest_(kRequests[index - 1].first);
        }
    }

    std::array<UniqueHandle, kRequests.size()> events_;
    UniqueHandle stop_;
    std::function<void(InstanceRequest)> onRequest_;
    // Declared last because members are initialised in this order: the thread starts at once and
    // reads the three above.
    std::thread thread_;
};

class NamedObjectInstance final : public SingleInstance {
public:
    explicit NamedObjectInstance(std::wstring baseName) : baseName_(std::move(baseName)) {}

    std::unique_ptr<InstanceLock> acquire() override {
        UniqueHandle mutex(CreateMutexW(nullptr, TRUE, baseName_.c_str()));
        // The last error is read before another API call can change it. If the mutex already
        // existed, the call still returned a handle, which UniqueHandle closes here.
        if (!mutex || GetLastError() == ERROR_ALREADY_EXISTS) return nullptr;
        return std::make_unique<MutexLock>(std::move(mutex));
    }

    bool send(InstanceRequest request) override {
        // Opens but never creates the event, so this returns false when no process holds it. True
        // means only that the event was set, not that the request was handled.
        UniqueHandle event(OpenEventW(EVENT_MODIFY_STATE, FALSE, eventName(request).c_str()));
        return event && SetEvent(event.get()) != 0;
    }

    bool lockExists() override { return static_cast<bool>(UniqueHandle(OpenMutexW(SYNCHRONIZE, FALSE, baseName_.c_str()))); }

    bool waitForRelease(std::chrono::milliseconds timeout) override {
        // Opening the mutex needs SYNCHRONIZE only; releasing an acquired one needs nothing more.
        UniqueHandle mutex(OpenMutexW(SYNCHRONIZE, FALSE, baseName_.c_str()));
        if (!mutex) return true;
        const DWORD result = WaitForSingleObject(mutex.get(), static_cast<DWORD>(timeout.count()));
        // An abandoned mutex means its owner died: that instance has ended too.
        if (result != WAIT_OBJECT_0 && result != WAIT_ABANDONED) return false;
        ReleaseMutex(mutex.get());
        return true;
    }

    std::unique_ptr<RequestListener> listen(std::function<void(InstanceRequest)> onRequest) override {
        std::array<UniqueHandle, kRequests.size()> events;
        for (std::size_t i = 0; i < kRequests.size(); ++i) {
            // Auto-reset: one wait consumes the signal, and the same request sent twice before the
            // wait runs arrives once.
            events[i] = UniqueHandle(CreateEventW(nullptr, FALSE, FALSE, eventName(kRequests[i].first).c_str()));
            if (!events[i]) return nullptr;
        }
        // Manual-reset and unnamed: once set it stays set, and other processes cannot open it by
        // name.
        UniqueHandle stop(CreateEventW(nullptr, TRUE, FALSE, nullptr));
        if (!stop) return nullptr;
        return std::make_unique<EventListener>(std::move(events), std::move(stop), std::move(onRequest));
    }

private:
    std::wstring eventName(InstanceRequest request) const {
        for (const auto& [known, suffix] : kRequests)
            if (known == request) return baseName_ + suffix;
        return baseName_;
    }

    std::wstring baseName_;
};

}  // namespace

std::unique_ptr<SingleInstance> makeNamedObjectInstance(const std::wstring& baseName) {
    return std::make_unique<NamedObjectInstance>(baseName);
}

}  // namespace windows

// Named objects in the session's own namespace need no folder: each logged-on user has their own.
std::unique_ptr<SingleInstance> makeSingleInstance(const std::string&) {
    return windows::makeNamedObjectInstance(L"Local\\KavriHostTray");
}

}  // namespace kavri_host::platform
