/*
 * Keeps a single instance per runtime directory and lets other processes pass requests to it. An
 * flock on a lock file marks the running instance, and a Unix socket beside it takes one word per
 * connection. The instance calls acquire() first and must keep the returned lock alive while it
 * listens, because listen() removes any socket file already there. Other processes use send() and
 * waitForRelease() without owning the lock. Requests reach the callback on the listener's own
 * thread.
 */
#include "platform/single_instance.h"

#include "platform/linux/unique_fd.h"
#include "platform/linux/wake_fd.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <thread>
#include <utility>

namespace kavri_host::platform {
namespace {

constexpr const char* kBaseName = "KavriHostTray";

// The words on the request socket, one per connection.
constexpr std::pair<InstanceRequest, std::string_view> kWords[] = {
    {InstanceRequest::Quit, "quit"},
    {InstanceRequest::Show, "show"},
    {InstanceRequest::ControlOn, "control-on"},
    {InstanceRequest::ControlOff, "control-off"},
    {InstanceRequest::AccountChanged, "account"},
};

class FileLock final : public InstanceLock {
public:
    explicit FileLock(UniqueFd fd) : fd_(std::move(fd)) {}

private:
    UniqueFd fd_;  // closing the descriptor releases the flock
};

// Linux has 108 bytes for the path, so the longest that fits is 107 characters; the zeroed
// structure supplies the terminator.
bool fillAddress(const std::string& path, sockaddr_un& address) {
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, path.data(), path.size());
    return true;
}

// Accepts connections on the request socket and hands each word from a process of this user on.
class SocketListener final : public RequestListener {
public:
    SocketListener(UniqueFd listenFd, std::string path, std::function<void(InstanceRequest)> onRequest)
        : listenFd_(std::move(listenFd)),
          path_(std::move(path)),
          onRequest_(std::move(onRequest)),
          thread_([this] { serve(); }) {}

    ~SocketListener() override {
        // serve() waits without a time limit, so it needs this signal before the join can end. A
        // callback in progress finishes first. The listener must not be destroyed from inside
        // onRequest, since that thread would then join itself.
        stop_.signal();
        thread_.join();
        ::unlink(path_.c_str());
    }

private:
    void serve() {
        for (;;) {
            pollfd fds[2] = {{listenFd_.get(), POLLIN, 0}, {stop_.fd(), POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            // Stopping is checked first and wins over a connection that is waiting.
            if (fds[1].revents) return;
            if (fds[0].revents & POLLIN) serveOne();
        }
    }

    void serveOne() {
        UniqueFd client(::accept4(listenFd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!client) return;
        ucred peer{};
        socklen_t length = sizeof peer;
        // The kernel supplies the peer's user ID, so it does not depend on what the sender writes.
        // Connections from other users are closed without an answer.
        if (::getsockopt(client.get(), SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || peer.uid != ::getuid())
            return;
        // The sender writes one short word and closes; never let a silent peer block the listener.
        timeval timeout{1, 0};
        ::setsockopt(client.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        char word[16];
        size_t used = 0;
        // A stream may deliver a word in pieces, so reading goes on until the sender closes, a
        // read fails or times out, or the buffer is full. No word is the beginning of another, so
        // one cut short matches nothing.
        while (used < sizeof word) {
            const ssize_t got = ::recv(client.get(), word + used, sizeof word - used, 0);
            if (got <= 0) break;
            used += static_cast<size_t>(got);
        }
        const std::string_view text(word, used);
        for (const auto& [request, name] : kWords)
            if (text == name) onRequest_(request);
    }

    UniqueFd listenFd_;
    WakeFd stop_;
    std::string path_;
    std::function<void(InstanceRequest)> onRequest_;
    // Declared last so that the thread starts after the members serve() uses have been built.
    std::thread thread_;
};

class UnixSingleInstance final : public SingleInstance {
public:
    explicit UnixSingleInstance(const std::string& dir)
        : lockPath_(dir + "/" + kBaseName + ".lock"), socketPath_(dir + "/" + kBaseName + ".sock") {}

    std::unique_ptr<InstanceLock> acquire() override {
        // O_CLOEXEC keeps programs started from here from inheriting the descriptor and holding
        // the lock after this process has ended.
        UniqueFd fd(::open(lockPath_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
        if (!fd) return nullptr;
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return nullptr;
        return std::make_unique<FileLock>(std::move(fd));
    }

    bool send(InstanceRequest request) override {
        sockaddr_un address;
        if (!fillAddress(socketPath_, address)) return false;
        UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (!fd) return false;
        if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return false;
        std::string_view word;
        for (const auto& [known, name] : kWords)
            if (known == request) word = name;
        // MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE that could end the
        // process. Success means the word was queued, not that it was acted on.
        return ::send(fd.get(), word.data(), word.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(word.size());
    }

    // Releasing the lock leaves the file in place, so its presence does not show that an instance
    // is running now.
    bool lockExists() override {
        struct stat info;
        return ::lstat(lockPath_.c_str(), &info) == 0;
    }

    // Probes with a shared lock, which fails while the instance holds its exclusive one but lets
    // several waiters probe together. The probe is unlocked at once so that it does not keep a new
    // instance out.
    bool waitForRelease(std::chrono::milliseconds timeout) override {
        UniqueFd fd(::open(lockPath_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
        if (!fd) return true;
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            // A lock held by a process that died is released by the kernel, so this also sees a
            // killed instance as ended.
            if (::flock(fd.get(), LOCK_SH | LOCK_NB) == 0) {
                ::flock(fd.get(), LOCK_UN);
                return true;
            }
            // Checked after the attempt, so a zero timeout still probes once. With 25 ms, the
            // probes come at about 0, 10, 20 and 30 ms before it gives up.
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    std::unique_ptr<RequestListener> listen(std::function<void(InstanceRequest)> onRequest) override {
        sockaddr_un address;
        if (!fillAddress(socketPath_, address)) return nullptr;
        UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (!fd) return nullptr;
        // Only the lock holder gets here, so a socket file left by a killed instance is stale.
        ::unlink(socketPath_.c_str());
        if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return nullptr;
        // bind() has created the file, but connections are refused until listen(), so the mode is
        // narrowed before anyone can connect.
        if (::chmod(socketPath_.c_str(), 0600) != 0 || ::listen(fd.get(), 8) != 0) {
            ::unlink(socketPath_.c_str());
            return nullptr;
        }
        return std::make_unique<SocketListener>(std::move(fd), socketPath_, std::move(onRequest));
    }

private:
    std::string lockPath_;
    std::string socketPath_;
};

}  // namespace

std::unique_ptr<SingleInstance> makeSingleInstance(const std::string& runtimeDir) {
    return std::make_unique<UnixSingleInstance>(runtimeDir);
}

}  // namespace kavri_host::platform
