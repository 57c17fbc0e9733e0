#pragma once

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/temp_dir.h"

namespace kavri_host::testing {

// A private Redis on a Unix socket in a temporary folder, nothing written to disk. ok() is false when
// it cannot start (redis-server missing included): tests must fail then, never skip.
class RedisServer {
public:
    RedisServer() {
        server_ = std::make_unique<ChildProcess>(
            std::vector<std::string>{"/usr/bin/redis-server", "--port", "0", "--unixsocket", socket(),
                                     "--unixsocketperm", "700", "--save", "", "--appendonly", "no", "--dir",
                                     dir_.path()},
            std::vector<std::string>{}, dir_ / "redis.log");
        // Not the socket file: Redis makes it when it binds, a moment before it listens, and a client
        // connecting in between is refused. It says it is ready once it listens.
        ok_ = server_->pid() > 0 && eventually([&] { return log().find("eady to accept connections") != std::string::npos; });
    }

    bool ok() const { return ok_; }
    std::string socket() const { return dir_ / "redis.sock"; }
    std::string url() const { return "unix://" + socket(); }
    std::string log() const {
        std::ifstream in(dir_ / "redis.log");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    ChildProcess& process() { return *server_; }

private:
    TempDir dir_;
    std::unique_ptr<ChildProcess> server_;
    bool ok_ = false;
};

}  // namespace kavri_host::testing
