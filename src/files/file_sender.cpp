/*
 * Reads queued files and sends them over a channel, one at a time on a worker thread. For each
 * file the worker computes the digest, announces it, streams pieces that start with the transfer
 * id, sends an end and waits for the answer. The queue, the current id, its answer and the stop
 * flag are guarded by one mutex, and one condition variable wakes the worker for new files,
 * answers and shutdown. File reading and channel calls happen without the lock.
 */
#include "files/file_sender.h"

#include "app/log.h"
#include "files/file_names.h"
#include "files/sha256.h"
#include "platform/files.h"

#include <cstring>
#include <random>
#include <vector>

namespace kavri_host {
namespace {

using nlohmann::json;

constexpr std::size_t kHashBlock = 262144;
// The channel offers only a byte count to look at and no signal when it drains, hence polling.
constexpr auto kRoomPoll = std::chrono::milliseconds(5);

std::string lastComponent(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The digest of exactly `size` bytes of the file; empty when it could not read them all.
std::string digestOf(platform::InputFile& file, uint64_t size) {
    Sha256 hash;
    std::vector<uint8_t> block(kHashBlock);
    // A read may return less than asked, so the offset moves by what came. A 600000 byte file
    // takes at least three reads, of 262144, 262144 and 75712 bytes. An empty file skips the loop
    // and gets the digest of no data, which is not an empty string.
    for (uint64_t offset = 0; offset < size;) {
        const long got = file.readAt(offset, block.data(), std::min<uint64_t>(block.size(), size - offset));
        if (got <= 0) return {};
        hash.update(block.data(), static_cast<std::size_t>(got));
        offset += static_cast<uint64_t>(got);
    }
    return hash.finishHex();
}

}  // namespace

std::string makeTransferId() {
    static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device random;
    std::string id;
    // 36 is the number of letters and digits, leaving out the array's closing zero.
    for (std::size_t i = 0; i < kTransferIdLength; ++i) id.push_back(kAlphabet[random() % 36]);
    return id;
}

// The thread starts inside the initialiser list and uses the other members at once, so worker_
// must stay the last member declared in the class.
FileSender::FileSender(Channel channel, Result result, std::chrono::milliseconds answerWait)
    : channel_(std::move(channel)), result_(std::move(result)), answerWait_(answerWait), worker_([this] { work(); }) {}

// Waits for the worker to finish, so it must not run on the worker itself, for example from the
// result callback.
FileSender::~FileSender() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    worker_.join();
}

void FileSender::queueFile(const std::string& path) {
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(path);
    }
    wake_.notify_all();
}

void FileSender::answer(const json& message) {
    const auto id = message.find("id");
    if (id == message.end() || !id->is_string()) return;
    {
        std::lock_guard lock(mutex_);
        // An empty currentId_ means no file is waiting for an answer. Late answers for earlier
        // files fail the comparison and are dropped.
        if (currentId_.empty() || id->get<std::string>() != currentId_) return;
        // An answer can come while pieces are still going out. It is kept, and the wait at the end
        // of send() is then over at once.
        currentAnswer_ = message;
    }
    wake_.notify_all();
}

void FileSender::work() {
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stop_ || !queue_.empty(); });
        if (stop_) return;
        const std::string path = queue_.front();
        queue_.pop_front();
        // send() locks the mutex itself, so holding it here would deadlock. The result callback
        // also runs unlocked and may queue another file.
        lock.unlock();
        const std::string name = lastComponent(path);
        const std::string reason = send(path, name);
        if (reason.empty()) logLine("file: " + forLog(name) + " arrived on the phone");
        else logLine("file: " + forLog(name) + " not taken by the phone (" + forLog(reason) + ")");
        if (result_) result_(name, reason.empty(), reason);
        lock.lock();
    }
}

bool FileSender::waitForRoom() {
    // The mark is tested before each piece, not against its size, so the buffer can pass
    // kMaxBuffered by one piece.
    while (channel_.bufferedAmount() > kMaxBuffered) {
        {
            std::lock_guard lock(mutex_);
            if (stop_) return false;
        }
        std::this_thread::sleep_for(kRoomPoll);
    }
    return true;
}

std::string FileSender::send(const std::string& path, const std::string& name) {
    // One descriptor for the size, the digest and the pieces: what is announced is what is sent.
    auto file = platform::InputFile::openRegular(path);
    if (!file) return "cannot_read";
    const uint64_t size = file->size();
    if (size > kMaxSize) return "too_large";
    const std::string id = makeTransferId();
    const std::string digest = digestOf(*file, size);
    if (digest.empty()) return "cannot_read";
    {
        std::lock_guard lock(mutex_);
        // Set before the start message goes out, or a quick answer would find no current id and be
        // lost. Clearing the old answer keeps the previous file's outcome from being taken for
        // this one.
        currentId_ = id;
        currentAnswer_ = nullptr;
    }
    // Each early return after this point must call it, so that answers to the abandoned id are
    // ignored.
    const auto forget = [this] {
        std::lock_guard lock(mutex_);
        currentId_.clear();
    };
    if (!channel_.sendControl({{"__mpFile", true}, {"phase", "start"}, {"id", id}, {"name", name}, {"size", size},
                               {"mime", mimeTypeFor(name)}, {"sha256", digest}})) {
        forget();
        return "not_connected";
    }
    logLine("file: sending " + forLog(name) + " to the phone (" + std::to_string(size) + " bytes)");

    std::vector<uint8_t> piece(kTransferIdLength + kPieceBytes);
    // The id is written once and stays at the front; each read overwrites only the bytes behind
    // it.
    std::memcpy(piece.data(), id.data(), kTransferIdLength);
    // A 150000 byte file goes as pieces of 65520, 65520 and 18960 bytes when reads come back full.
    // An empty file sends no piece, only start and end.
    for (uint64_t offset = 0; offset < size;) {
        if (!waitForRoom()) {
            forget();
            return "channel_closed";
        }
        const long got = file->readAt(offset, piece.data() + kTransferIdLength,
                                      std::min<uint64_t>(kPieceBytes, size - offset));
        // A file that shrank or cannot be read is a failure, never a shorter file.
        if (got <= 0) {
            forget();
            // The phone drops what it has so far rather than wait for pieces that never come.
            channel_.sendControl({{"__mpFile", true}, {"phase", "end"}, {"id", id}});
            return "cannot_read";
        }
        if (!channel_.sendBinary(piece.data(), kTransferIdLength + static_cast<std::size_t>(got))) {
            forget();
            return "channel_closed";
        }
        offset += static_cast<uint64_t>(got);
    }
    channel_.sendControl({{"__mpFile", true}, {"phase", "end"}, {"id", id}});

    std::unique_lock lock(mutex_);
    // Ends on an answer, on timeout or on shutdown; the last two leave the answer null and become
    // "no_answer".
    wake_.wait_for(lock, answerWait_, [this] { return stop_ || !currentAnswer_.is_null(); });
    const json answer = currentAnswer_;
    // Cleared under the same lock as the copy, so an answer arriving later cannot slip in.
    currentId_.clear();
    lock.unlock();
    if (answer.is_null()) return "no_answer";
    const auto ok = answer.find("ok");
    // Only a JSON true counts as success. A missing ok, or one of another type, is a refusal, with
    // "refused" standing in when no usable reason came.
    if (ok != answer.end() && ok->is_boolean() && ok->get<bool>()) return "";
    const auto reason = answer.find("reason");
    return reason != answer.end() && reason->is_string() && !reason->get<std::string>().empty()
               ? reason->get<std::string>()
               : "refused";
}

}  // namespace kavri_host
