/*
 * Drives the receiving end of file transfers against a real temporary folder. A transfer is a
 * start envelope with size and digest, binary pieces that begin with the transfer id, and an end
 * envelope. The fixture records outgoing messages, saved files and show requests through the
 * receiver's callbacks. The tests then compare those records with what is left in the folder,
 * where an unfinished transfer shows up as a .part file.
 */
#include "files/file_receiver.h"

#include "files/file_names.h"
#include "files/sha256.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace kavri_host {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

std::string digestOf(const std::string& data) {
    Sha256 hash;
    hash.update(data.data(), data.size());
    return hash.finishHex();
}

std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class FileReceiverTest : public ::testing::Test {
protected:
    // Size and digest are taken from the data given here. Tests get a mismatch by sending other
    // bytes later or by changing a field of the returned envelope.
    json start(const std::string& id, const std::string& name, const std::string& data) {
        return {{"__mpFile", true}, {"phase", "start"}, {"id", id}, {"name", name}, {"size", data.size()},
                {"sha256", digestOf(data)}, {"mime", "text/plain"}};
    }
    // Id and data travel in one message with no separator, so the receiver has to rely on the
    // fixed id length of eight characters.
    void piece(const std::string& id, const std::string& data) {
        const std::string message = id + data;
        receiver.handleBinary(reinterpret_cast<const uint8_t*>(message.data()), message.size());
    }
    void end(const std::string& id) { receiver.handleEnvelope({{"__mpFile", true}, {"phase", "end"}, {"id", id}}, true); }
    // Start, two pieces and end of a whole file.
    void transfer(const std::string& id, const std::string& name, const std::string& data) {
        receiver.handleEnvelope(start(id, name, data), true);
        piece(id, data.substr(0, data.size() / 2));
        piece(id, data.substr(data.size() / 2));
        end(id);
    }
    // Directory iteration has no defined order, hence the sort. Part files are listed too, so an
    // empty result also proves that no partial data was left.
    std::vector<std::string> names() const {
        std::vector<std::string> found;
        for (const auto& entry : fs::directory_iterator(folder.path())) found.push_back(entry.path().filename());
        std::sort(found.begin(), found.end());
        return found;
    }
    // Searches backwards because a saved file is followed by a file-saved message, so the done
    // message need not be the last one. Without a match the result is a null json, and calling
    // value() on that throws.
    json lastDone() const {
        for (auto it = sent.rbegin(); it != sent.rend(); ++it)
            if (it->value("phase", "") == "done") return *it;
        return nullptr;
    }

    testing::LogCapture log;
    testing::TempDir folder;
    std::vector<json> sent;
    std::vector<std::pair<std::string, uint64_t>> received;
    std::vector<std::string> shown;
    // Declared last because its callbacks write to the members above: they exist before the
    // receiver is built and outlive it.
    FileReceiver receiver{folder.path(),
                          [this](const json& message) {
                              sent.push_back(message);
                              return true;
                          },
                          [this](const std::string& path, uint64_t size) { received.emplace_back(path, size); },
                          [this](const std::string& path) { shown.push_back(path); }};
};

TEST(SafeFileName, MakesAnyNameFitForTheFolder) {
    // Directory parts are cut off for both kinds of slash, forbidden characters become
    // underscores, and trailing dots and spaces go. Windows device names get a prefix, which COM10
    // does not need. The literal "a\xff" "b" is split because the hex escape would otherwise take
    // in the b.
    const std::pair<std::string, std::string> cases[] = {
        {"../../x:y.txt", "x_y.txt"},     {"CON.txt", "file_CON.txt"},   {"  report. . .", "report"},
        {"", "file_"},                    {"lpt9", "file_lpt9"},         {"COM10.txt", "COM10.txt"},
        {"a\\b\\c.txt", "c.txt"},         {"tab\there", "tab_here"},     {"a\xff" "b", "a\xEF\xBF\xBD" "b"},
        {"..", "file_"},                  {".hidden", ".hidden"},
    };
    for (const auto& [sent, expected] : cases) EXPECT_EQ(safeFileName(sent), expected) << sent;
}

TEST(SafeFileName, LongNamesLeaveRoomForThePartAndNumberSuffixes) {
    const std::string ascii = std::string(200, 'a') + std::string(100, 'b') + ".txt";
    const std::string cut = safeFileName(ascii);
    // The 304 bytes shrink to 120: the first 80 and the last 40 are kept, so the extension
    // survives.
    EXPECT_EQ(cut, std::string(80, 'a') + std::string(36, 'b') + ".txt");
    std::string wide;
    for (int i = 0; i < 300; ++i) wide += "\xF0\x9F\x98\x80";  // four bytes each
    const std::string wideCut = safeFileName(wide + ".jpg");
    EXPECT_LE(wideCut.size(), kMaxSafeNameBytes);
    EXPECT_EQ(wideCut.substr(wideCut.size() - 4), ".jpg");
    // The emoji and ".jpg" are four bytes each, so any other remainder would mean a character was
    // split.
    EXPECT_EQ(wideCut.size() % 4, 0u) << "cut inside a character";
}

TEST_F(FileReceiverTest, SavesAVerifiedFileUnderAFreeName) {
    const std::string data(100000, 'x');
    transfer("abcd1234", "photo.jpg", data);
    transfer("abcd1235", "photo.jpg", data);
    transfer("abcd1236", "photo.jpg", data);
    // A space sorts before a dot, which puts the numbered names ahead of photo.jpg.
    EXPECT_EQ(names(), (std::vector<std::string>{"photo (2).jpg", "photo (3).jpg", "photo.jpg"}));
    EXPECT_EQ(readAll(folder / "photo (3).jpg"), data);
    EXPECT_EQ(lastDone(), (json{{"__mpFile", true}, {"phase", "done"}, {"id", "abcd1236"}, {"ok", true}, {"reason", nullptr}}));
    // The phone is told the name the file really got, with just the last component of the folder
    // path.
    EXPECT_EQ(sent.back(), (json{{"t", "file-saved"}, {"id", "abcd1236"}, {"name", "photo (3).jpg"},
                                 {"folder", fs::path(folder.path()).filename()}}));
    ASSERT_EQ(received.size(), 3u);
    EXPECT_EQ(received[0], std::make_pair(folder / "photo.jpg", uint64_t{100000}));
    EXPECT_TRUE(log.hasLineEndingWith("file: receiving photo.jpg (100000 bytes)"));
    EXPECT_TRUE(log.hasLineEndingWith("file: saved " + folder / "photo (2).jpg"));
    // Show finds files of this run by the name the phone was told, and nothing else.
    receiver.showFile("photo (2).jpg");
    receiver.showFile("other.jpg");
    EXPECT_EQ(shown, (std::vector<std::string>{folder / "photo (2).jpg"}));
}

TEST_F(FileReceiverTest, NeverWritesThroughALinkOrOverAnExistingName) {
    testing::TempDir outside;
    fs::create_symlink(outside / "target", folder / "a.txt");  // dangling: a plain open would create it
    // The part file is named after the file, the transfer id and ".part", so this link sits
    // exactly where the second transfer wants to write.
    fs::create_symlink(outside / "part", folder / "b.txt.abcdefgh.part");
    transfer("abcd1234", "a.txt", "hello");
    receiver.handleEnvelope(start("abcdefgh", "b.txt", "hi"), true);
    // The link is met when the part file is created, so the refusal comes at the start, before a
    // piece is sent.
    EXPECT_EQ(lastDone().value("reason", ""), "cannot_write");
    EXPECT_FALSE(fs::exists(outside / "target"));
    EXPECT_FALSE(fs::exists(outside / "part"));
    // The dangling link counts as a taken name, so the file moves on to the next number.
    EXPECT_EQ(readAll(folder / "a (2).txt"), "hello");
}

TEST_F(FileReceiverTest, RefusedStartsAreAnsweredOnceAndLeaveNothing) {
    json big = start("abcd1234", "big.bin", "");
    // Only the announced size is changed; the limit is applied to the announcement before data
    // arrives.
    big["size"] = FileReceiver::kMaxSize + 1;
    receiver.handleEnvelope(big, true);
    EXPECT_EQ(lastDone().value("reason", ""), "too_large");
    big["size"] = FileReceiver::kMaxSize;
    sent.clear();
    receiver.handleEnvelope(big, true);
    // At the limit the size passes; a small test disk may still lack the room.
    if (!sent.empty()) {
        EXPECT_EQ(lastDone().value("reason", ""), "no_space");
    }
    // Ends the transfer that may have been accepted at the limit, so its id is free and no part
    // file disturbs the empty-folder check below.
    receiver.abortAll();

    sent.clear();
    // The false flag means the phone may not send files; that is answered with view_only.
    receiver.handleEnvelope(start("abcd1234", "a.txt", "x"), false);
    EXPECT_EQ(sent, (std::vector<json>{{{"__mpFile", true}, {"phase", "done"}, {"id", "abcd1234"}, {"ok", false}, {"reason", "view_only"}}}));

    // Bad ids and members of the wrong type: no answer at all.
    sent.clear();
    receiver.handleEnvelope(start("abc", "a.txt", "x"), true);
    // This id has the right length but a character that is not accepted; the one before is too
    // short.
    receiver.handleEnvelope(start("abcdefg!", "a.txt", "x"), true);
    json wrongType = start("abcd1234", "a.txt", "x");
    wrongType["size"] = "1";
    receiver.handleEnvelope(wrongType, true);
    EXPECT_TRUE(sent.empty());
    EXPECT_TRUE(names().empty());
    // False tells the caller that the message is not a file envelope and is still to be handled
    // elsewhere.
    EXPECT_FALSE(receiver.handleEnvelope({{"t", "files-ls"}}, true));
}

TEST_F(FileReceiverTest, BadOutcomesDiscardThePartFile) {
    const std::string data = "0123456789";
    struct Case {
        const char* name;
        std::string sent;  // in one piece
        const char* reason;
    };
    // Ten bytes are announced. Four or eleven fail on the count, while ten wrong ones pass it and
    // fail on the digest.
    const Case cases[] = {
        {"short", data.substr(0, 4), "incomplete"},
        {"over", data + "!", "incomplete"},
        {"digest", "9876543210", "corrupt"},
    };
    int n = 0;
    for (const auto& item : cases) {
        const std::string id = "abcd123" + std::to_string(n++);
        receiver.handleEnvelope(start(id, item.name, data), true);
        piece(id, item.sent);
        end(id);
        EXPECT_EQ(lastDone().value("reason", ""), item.reason) << item.name;
        EXPECT_TRUE(log.hasLineEndingWith(std::string("file: ") + item.name + " arrived " + item.reason + "; discarded"));
    }
    json noDigest = start("abcd1239", "nodigest", data);
    // Without an announced digest even the right bytes cannot be verified, so they are discarded
    // as corrupt.
    noDigest.erase("sha256");
    receiver.handleEnvelope(noDigest, true);
    piece("abcd1239", data);
    end("abcd1239");
    EXPECT_EQ(lastDone().value("reason", ""), "corrupt");
    EXPECT_TRUE(names().empty());
    EXPECT_TRUE(received.empty());
}

TEST_F(FileReceiverTest, AbortAndReplacedIdsLeaveNoPartFile) {
    receiver.handleEnvelope(start("abcd1234", "a.txt", "aaaa"), true);
    piece("abcd1234", "aa");
    // The same id again ends the first transfer: only the new one's file remains, and it completes.
    receiver.handleEnvelope(start("abcd1234", "b.txt", "bb"), true);
    EXPECT_EQ(names(), (std::vector<std::string>{"b.txt.abcd1234.part"}));
    piece("abcd1234", "bb");
    end("abcd1234");
    EXPECT_EQ(names(), (std::vector<std::string>{"b.txt"}));

    receiver.handleEnvelope(start("abcd1235", "c.txt", "cc"), true);
    piece("abcd1235", "c");
    receiver.abortAll();
    // Cleared so that an answer to the late end would be noticed; an end for an aborted transfer
    // gets none.
    sent.clear();
    end("abcd1235");
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(names(), (std::vector<std::string>{"b.txt"}));
}

TEST_F(FileReceiverTest, AtMostSixteenTransfersAtOnce) {
    for (size_t i = 0; i < FileReceiver::kMaxInFlight; ++i)
        receiver.handleEnvelope(start("abcd12" + std::to_string(10 + i), "f", "x"), true);
    EXPECT_TRUE(sent.empty());
    receiver.handleEnvelope(start("zzzz9999", "f", "x"), true);
    EXPECT_EQ(lastDone().value("reason", ""), "cannot_write");
    // The refused extra transfer has added no part file.
    EXPECT_EQ(names().size(), FileReceiver::kMaxInFlight);
    receiver.abortAll();
    EXPECT_TRUE(names().empty());
}

}  // namespace
}  // namespace kavri_host
