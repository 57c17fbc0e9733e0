#pragma once

#include <libpq-fe.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/temp_dir.h"

namespace kavri_host::testing {

// A private PostgreSQL cluster in a temporary folder, listening only on a Unix socket there, with
// nothing synced to disk. PostgreSQL refuses to run as root, so as root it runs as the `postgres`
// user (made by Debian's package) or `nobody`. available() is false when the binaries are missing
// (skip then); ok() is false when they are there but it did not start (fail then).
class PostgresServer {
public:
    PostgresServer() {
        bin_ = binDirectory();
        if (bin_.empty()) return;
        const std::vector<std::string> as = runAs();
        const auto run = [&](std::vector<std::string> argv) {
            argv.insert(argv.begin(), as.begin(), as.end());
            return argv;
        };
        ChildProcess initdb(run({bin_ + "/initdb", "-D", data(), "-U", "postgres", "--auth=trust", "--no-sync",
                                 "-E", "UTF8", "--locale=C"}),
                            {}, dir_ / "initdb.log");
        if (initdb.pid() <= 0 || initdb.waitExit(std::chrono::seconds(120)) != 0) return;
        server_ = std::make_unique<ChildProcess>(
            run({bin_ + "/postgres", "-D", data(), "-k", dir_.path(), "-h", "", "-p", "5432", "-c", "fsync=off",
                 "-c", "synchronous_commit=off", "-c", "full_page_writes=off", "-c", "max_connections=200"}),
            std::vector<std::string>{}, dir_ / "postgres.log");
        ok_ = server_->pid() > 0 && eventually([&] { return ready(); }, std::chrono::seconds(60));
    }
    ~PostgresServer() {
        // A fast shutdown ends the server's own children too; a kill would leave them behind.
        if (server_ && server_->pid() > 0) {
            server_->signal(SIGINT);
            server_->waitExit(std::chrono::seconds(20));
        }
    }
    PostgresServer(const PostgresServer&) = delete;
    PostgresServer& operator=(const PostgresServer&) = delete;

    bool available() const { return !bin_.empty(); }
    bool ok() const { return ok_; }
    std::string log() const {
        std::string text;
        for (const char* name : {"initdb.log", "postgres.log"}) {
            std::ifstream in(dir_ / name);
            text += std::string(std::istreambuf_iterator<char>(in), {});
        }
        return text;
    }
    // A libpq URL of one database of this cluster.
    std::string url(const std::string& database) const {
        return "postgresql:///" + database + "?host=" + dir_.path() + "&user=postgres";
    }
    // A new empty database; its URL, or empty when it could not be made.
    std::string freshDatabase() {
        static std::atomic<int> next{0};
        const std::string name = "t" + std::to_string(::getpid()) + "_" + std::to_string(next++);
        return execute("CREATE DATABASE " + name) ? url(name) : std::string();
    }
    // Runs SQL in a database (by default `postgres`); false on failure.
    bool execute(const std::string& sql, const std::string& databaseUrl = "") const {
        return query(sql, databaseUrl).has_value();
    }
    // The first column of the first row an SQL statement answers ("" when none); nothing on failure.
    std::optional<std::string> query(const std::string& sql, const std::string& databaseUrl = "") const {
        PGconn* connection = PQconnectdb((databaseUrl.empty() ? url("postgres") : databaseUrl).c_str());
        std::optional<std::string> answer;
        if (PQstatus(connection) == CONNECTION_OK) {
            PGresult* result = PQexec(connection, sql.c_str());
            if (PQresultStatus(result) == PGRES_COMMAND_OK || PQresultStatus(result) == PGRES_TUPLES_OK) {
                answer = PQntuples(result) > 0 && PQnfields(result) > 0 ? PQgetvalue(result, 0, 0) : "";
            }
            PQclear(result);
        }
        PQfinish(connection);
        return answer;
    }

private:
    std::string data() const { return dir_ / "data"; }

    bool ready() const {
        PGconn* connection = PQconnectdb(url("postgres").c_str());
        const bool up = PQstatus(connection) == CONNECTION_OK;
        PQfinish(connection);
        return up;
    }

    // The newest installed version's programs (Debian keeps them out of PATH).
    static std::string binDirectory() {
        std::vector<std::string> found;
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator("/usr/lib/postgresql", error)) {
            if (std::filesystem::exists(entry.path() / "bin" / "postgres")) found.push_back(entry.path() / "bin");
        }
        std::sort(found.begin(), found.end(), [](const std::string& a, const std::string& b) {
            return a.size() != b.size() ? a.size() < b.size() : a < b;
        });
        return found.empty() ? std::string() : found.back();
    }

    // Nothing when not root; otherwise setpriv to an unprivileged user, which execs in place (so the
    // child process is the server itself) and owns the folder from then on.
    std::vector<std::string> runAs() const {
        if (::geteuid() != 0) return {};
        const passwd* user = ::getpwnam("postgres");
        if (!user) user = ::getpwnam("nobody");
        if (!user) return {};
        const uid_t uid = user->pw_uid;
        const gid_t gid = user->pw_gid;
        std::error_code error;
        std::filesystem::permissions(dir_.path(), std::filesystem::perms::owner_all, error);
        if (::chown(dir_.path().c_str(), uid, gid) != 0) return {};
        return {"/usr/bin/setpriv", "--reuid=" + std::to_string(uid), "--regid=" + std::to_string(gid),
                "--clear-groups", "--"};
    }

    TempDir dir_;
    std::string bin_;
    std::unique_ptr<ChildProcess> server_;
    bool ok_ = false;
};

// One cluster for a whole test binary (it takes a second or two to start); each test makes a
// database of its own with freshDatabase().
inline PostgresServer& sharedPostgresServer() {
    static PostgresServer server;
    return server;
}

}  // namespace kavri_host::testing
