#pragma once

#include <cstddef>
#include <memory>
#include <string>

namespace kavri_host {

// SHA-256 fed piece by piece, so a file is hashed while it streams.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(const void* data, std::size_t size);
    // 64 lower-case hexadecimal digits; empty when the hash could not be made. Once only.
    std::string finishHex();

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace kavri_host
