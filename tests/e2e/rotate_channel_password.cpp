// Gives a PC's channel a new password in kavri-platform's database, as an operator rotating it
// would: run it while the platform is stopped; the platform registers the channel under the new
// password when it starts, and the PC's next channel fetch hands it out.
// Usage: kavri-e2e-rotate-channel-password <database> <device id> <new password>
#include "cloud/channel_password.h"

#include <sqlite3.h>

#include <cstdio>
#include <memory>
#include <string>

namespace {

struct Closer {
    void operator()(sqlite3* db) const { sqlite3_close(db); }
    void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s <database> <device id> <new password>\n", argv[0]);
        return 2;
    }
    sqlite3* raw = nullptr;
    const int opened = sqlite3_open_v2(argv[1], &raw, SQLITE_OPEN_READWRITE, nullptr);
    const std::unique_ptr<sqlite3, Closer> db(raw);
    if (opened != SQLITE_OK) {
        std::fprintf(stderr, "cannot open %s\n", argv[1]);
        return 1;
    }
    sqlite3_stmt* rawQuery = nullptr;
    sqlite3_prepare_v2(db.get(), "SELECT channel_name FROM devices WHERE id = ?", -1, &rawQuery, nullptr);
    const std::unique_ptr<sqlite3_stmt, Closer> query(rawQuery);
    sqlite3_bind_text(query.get(), 1, argv[2], -1, SQLITE_TRANSIENT);
    if (sqlite3_step(query.get()) != SQLITE_ROW) {
        std::fprintf(stderr, "no device %s\n", argv[2]);
        return 1;
    }
    const std::string channel = reinterpret_cast<const char*>(sqlite3_column_text(query.get(), 0));
    const std::string derived = zolta::messaging::deriveChannelPassword(channel, argv[3]);

    sqlite3_stmt* rawUpdate = nullptr;
    sqlite3_prepare_v2(db.get(), "UPDATE devices SET channel_password = ?, channel_derived = ? WHERE id = ?", -1,
                       &rawUpdate, nullptr);
    const std::unique_ptr<sqlite3_stmt, Closer> update(rawUpdate);
    sqlite3_bind_text(update.get(), 1, argv[3], -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(update.get(), 2, derived.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(update.get(), 3, argv[2], -1, SQLITE_TRANSIENT);
    if (sqlite3_step(update.get()) != SQLITE_DONE || sqlite3_changes(db.get()) != 1) {
        std::fprintf(stderr, "could not update device %s\n", argv[2]);
        return 1;
    }
    std::printf("rotated the channel password of %s\n", argv[2]);
    return 0;
}
