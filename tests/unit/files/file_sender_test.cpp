/*
 * Runs the file sender against a fake phone that plays the other end of the channel. A queued path
 * leads to a start message, binary pieces, an end message and a wait for the phone's answer, and
 * then the sender reports one outcome. The fake stores what it receives and can disconnect, stay
 * silent or claim a full buffer. Reports may come from another thread, so the tests wait for them
 * with next() or poll with waitFor() instead of reading state directly.
 */
#include "files/file_sender.h"

#include "files/sha256.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>

namespace kavri_host {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// The phone's side of the channel: what it received, and how it answers "end".
class FakePhone {
public:
    // The three callbacks are the control message, the binary piece and the amount still buffered.
    // They capture this, so the phone must outlive the sender.
    FileSender::Channel channel() {
        return {[this](const json& message) {
                    std::lock_guard lock(mutex);
                    // False tells the sender that the message did not go out, which it reports as
                    // not_connected.
                    if (!connected) return false;
                    controls.push_back(message);
                    if (message["phase"] == "start") id = message["id"];
                    // The answer arrives inside the send call, while this mutex is held. So the
                    // sender has to accept an answer before its send returns, and an answer
                    // function must not lock the mutex again.
                    if (message["phase"] == "end" && answer) sender->answer(answer(message["id"]));
                    return true;
                },
                [this](const uint8_t* data, std::size_t size) {
                    std::lock_guard lock(mutex);
                    maxPiece = std::max(maxPiece, size);
                    // Each piece must begin with the eight-character id from the start message;
                    // the rest is file data.
                    if (std::string(reinterpret_cast<const char*>(data), 8) != id) wrongId = true;
                    bytes.append(reinterpret_cast<const char*>(data) + 8, size - 8);
                    ++pieces;
                    return true;
                },
                [this] { return buffered.load(); }};
    }

    std::mutex mutex;
    bool connected = true;
    std::vector<json> controls;
    std::string id;
    std::string bytes;
    std::size_t maxPiece = 0;
    int pieces = 0;
    bool wrongId = false;
    // Atomic because it is read without the mutex while a test changes it.
    std::atomic<std::size_t> buffered{0};
    // Left empty, the phone never answers and the transfer runs into the sender's time limit.
    std::function<json(const std::string& id)> answer;
    FileSender* sender = nullptr;
};

struct Outcome {
    std::string name;
    bool ok;
    std::string reason;
};

class FileSenderTest : public ::testing::Test {
protected:
    // The wait is how long the sender gives the phone to answer the end; tests that expect
    // no_answer shorten it.
    void makeSender(std::chrono::milliseconds wait = 10s) {
        sender = std::make_unique<FileSender>(
            phone.channel(),
            [this](const std::string& name, bool ok, const std::string& reason) {
                std::lock_guard lock(mutex);
                outcomes.push_back({name, ok, reason});
                done.notify_all();
            },
            wait);
        phone.sender = sender.get();
    }
    // Hands out each outcome once, in the order reported. After 20 s without one the test is
    // marked failed and a blank outcome returned, so the caller does not hang.
    Outcome next() {
        std::unique_lock lock(mutex);
        EXPECT_TRUE(done.wait_for(lock, 20s, [this] { return outcomes.size() > taken; }));
        return outcomes.size() > taken ? outcomes[taken++] : Outcome{};
    }
    // Polls the fake phone until the condition holds, for at most 20 s.
    bool waitFor(const std::function<bool()>& condition) {
        for (int i = 0; i < 2000; ++i) {
            {
                // The condition runs under the phone's mutex, so it can read the fields directly
                // but must not lock that mutex itself.
                std::lock_guard lock(phone.mutex);
                if (condition()) return true;
            }
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }
    std::string write(const std::string& name, const std::string& data) {
        // The temporary stream closes at the end of this statement, so the file is complete before
        // its path is returned.
        std::ofstream(dir / name, std::ios::binary) << data;
        return dir / name;
    }

    testing::TempDir dir;
    FakePhone phone;
    std::mutex mutex;
    std::condition_variable done;
    std::vector<Outcome> outcomes;
    std::size_t taken = 0;
    // Declared last and so destroyed first, while the phone, mutex and outcomes its callbacks use
    // still exist.
    std::unique_ptr<FileSender> sender;
};

json doneFor(const std::string& id, json ok, json reason) {
    return {{"__mpFile", true}, {"phase", "done"}, {"id", id}, {"ok", ok}, {"reason", reason}};
}

TEST_F(FileSenderTest, SendsTheAnnouncedBytesInPiecesAndReportsThePhonesAnswer) {
    std::string data;
    // Because 7 and 256 share no factor, the data runs through all 256 byte values, zero included.
    for (int i = 0; i < 150000; ++i) data += static_cast<char>(i * 7);
    Sha256 hash;
    hash.update(data.data(), data.size());
    phone.answer = [](const std::string& id) { return doneFor(id, true, nullptr); };
    makeSender();
    sender->queueFile(write("Photo.JPG", data));
    const Outcome outcome = next();
    EXPECT_EQ(outcome.name, "Photo.JPG");
    EXPECT_TRUE(outcome.ok);
    EXPECT_EQ(outcome.reason, "");
    std::lock_guard lock(phone.mutex);
    ASSERT_EQ(phone.controls.size(), 2u);
    const json& start = phone.controls[0];
    EXPECT_EQ(start["size"], data.size());
    EXPECT_EQ(start["sha256"], hash.finishHex());
    EXPECT_EQ(start["mime"], "image/jpeg");
    EXPECT_EQ(start["name"], "Photo.JPG");
    EXPECT_EQ(phone.controls[1], (json{{"__mpFile", true}, {"phase", "end"}, {"id", phone.id}}));
    EXPECT_EQ(phone.bytes, data);
    // 150000 bytes need more than one piece, so at least one is filled to the limit, plus the
    // eight id bytes.
    EXPECT_EQ(phone.maxPiece, 8 + FileSender::kPieceBytes);
    EXPECT_FALSE(phone.wrongId);
    for (const char c : phone.id) EXPECT_TRUE((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'));
}

TEST_F(FileSenderTest, EveryQueuedFileEndsInOneReport) {
    const std::string fifo = dir / "fifo";
    // Opening a pipe without a writer normally blocks, which would hold up every file queued
    // behind it.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string sparse = dir / "big.bin";
    // Gives the file a length of 300,000,000 bytes without writing them.
    ASSERT_EQ(::truncate(write("big.bin", "").c_str(), 300 * 1000 * 1000), 0);
    std::filesystem::create_symlink(write("real.txt", "x"), dir / "link.txt");
    // Counts just the files that get as far as their end message: a.txt is 0, b.txt is 1, c.txt is
    // 2 and e.txt is 3.
    int answers = 0;
    phone.answer = [&answers](const std::string& id) {
        switch (answers++) {
            // A refusal without a reason is reported as "refused"; a given reason is passed on as
            // it is.
            case 0: return doneFor(id, false, nullptr);
            case 1: return doneFor(id, false, "no_space");
            case 2: return doneFor("zzzzzzzz", true, nullptr);  // another transfer's answer
            default: return doneFor(id, true, nullptr);
        }
    };
    makeSender(300ms);
    const std::pair<std::string, std::string> cases[] = {
        {dir / "missing.txt", "cannot_read"}, {fifo, "cannot_read"},        {sparse, "too_large"},
        {dir / "link.txt", "cannot_read"},    {write("a.txt", "a"), "refused"}, {write("b.txt", "b"), "no_space"},
        {write("c.txt", "c"), "no_answer"},   {write("e.txt", ""), ""},
    };
    // Everything is queued before the first report is read, so the loop below also checks that
    // files are handled in order and that a failure does not stop the next one.
    for (const auto& [path, reason] : cases) sender->queueFile(path);
    for (const auto& [path, reason] : cases) {
        const Outcome outcome = next();
        EXPECT_EQ(outcome.name, path.substr(path.rfind('/') + 1));
        EXPECT_EQ(outcome.reason, reason) << path;
        EXPECT_EQ(outcome.ok, reason.empty());
    }
    {
        std::lock_guard lock(phone.mutex);
        phone.connected = false;
    }
    sender->queueFile(write("d.txt", "d"));
    EXPECT_EQ(next().reason, "not_connected");
}

TEST_F(FileSenderTest, PausesWhileTheChannelHoldsTooMuchAndStopsCleanly) {
    phone.buffered = FileSender::kMaxBuffered + 1;
    makeSender(200ms);
    sender->queueFile(write("a.bin", std::string(100000, 'a')));
    // The start goes out, then the sender waits for room.
    ASSERT_TRUE(waitFor([this] { return !phone.controls.empty(); }));
    // Leaves time for a wrongly sent piece to arrive before the count is checked.
    std::this_thread::sleep_for(100ms);
    {
        std::lock_guard lock(phone.mutex);
        EXPECT_EQ(phone.pieces, 0);
    }
    phone.buffered = 0;
    ASSERT_TRUE(waitFor([this] { return phone.bytes.size() == 100000; }));
    // Waiting for room again, then destroyed: the file ends as channel_closed.
    phone.buffered = FileSender::kMaxBuffered + 1;
    sender->queueFile(write("b.bin", std::string(100, 'b')));
    // This is a.bin's outcome: its bytes arrived, but this phone has no answer function.
    EXPECT_EQ(next().reason, "no_answer");
    // Start and end of a.bin plus the start of b.bin make three, so the sender is now held up
    // before b.bin's data.
    ASSERT_TRUE(waitFor([this] { return phone.controls.size() == 3; }));
    sender.reset();
    EXPECT_EQ(next().reason, "channel_closed");
}

}  // namespace
}  // namespace kavri_host
