#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace kavri_host {

// Sends the PC's files to the phone one after another on its own worker thread.
class FileSender {
public:
    // The control channel as the sender uses it.
    struct Channel {
        std::function<bool(const nlohmann::json&)> sendControl;
        std::function<bool(const uint8_t*, std::size_t)> sendBinary;
        std::function<std::size_t()> bufferedAmount;
    };
    // (file name, ok, reason): exactly once for every queued file; the reason is "" on success.
    using Result = std::function<void(const std::string& name, bool ok, const std::string& reason)>;

    static constexpr uint64_t kMaxSize = 268435456;
    // With the 8-byte id a piece stays within the 64 KiB every peer takes; each message costs the
    // peer library a fixed amount of work, so larger pieces carry more of the file per unit of it.
    static constexpr std::size_t kPieceBytes = 65520;
    static constexpr std::size_t kMaxBuffered = 1048576;

    FileSender(Channel channel, Result result, std::chrono::milliseconds answerWait = std::chrono::seconds(60));
    ~FileSender();
    FileSender(const FileSender&) = delete;
    FileSender& operator=(const FileSender&) = delete;

    void queueFile(const std::string& path);
    // The phone's "done"; only the one for the file in flight counts.
    void answer(const nlohmann::json& message);

private:
    void work();
    // The reason the file failed, "" when the phone took it.
    std::string send(const std::string& path, const std::string& name);
    // False when the channel refused a piece or the sender stops.
    bool waitForRoom();

    Channel channel_;
    Result result_;
    const std::chrono::milliseconds answerWait_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::string> queue_;
    std::string currentId_;
    nlohmann::json currentAnswer_;
    bool stop_ = false;
    std::thread worker_;
};

// A fresh transfer id: 8 characters of a-z and 0-9 from the system's random source.
std::string makeTransferId();

}  // namespace kavri_host
