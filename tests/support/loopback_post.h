#pragma once

// An HTTP/1.1 POST sent from a chosen loopback source address (any of 127.0.0.0/8), so a test can
// speak as several clients to a server that tells them apart by address.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace kavri_host::testing {

struct PostAnswer {
    int status = 0;  // 0: no answer
    std::string body;
};

// Each line in `extraHeaders` must end with "\r\n", because the text is placed directly before
// Content-Length.
inline PostAnswer postFrom(const std::string& sourceAddress, int port, const std::string& path,
                           const std::string& body, const std::string& extraHeaders = "") {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return {};
    // The port stays 0, so the kernel picks a free one for each call.
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, sourceAddress.c_str(), &local.sin_addr);
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, "127.0.0.1", &server.sin_addr);
    PostAnswer answer;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) == 0 &&
        ::connect(fd, reinterpret_cast<const sockaddr*>(&server), sizeof server) == 0) {
        const std::string request = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                    "\r\nContent-Type: application/json\r\nConnection: close\r\n" + extraHeaders +
                                    "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        size_t sent = 0;
        while (sent < request.size()) {
            // MSG_NOSIGNAL turns a connection closed by the server into an error here instead of a
            // SIGPIPE that would end the test; a short send continues from `sent`.
            const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += static_cast<size_t>(n);
        }
        std::string reply;
        char buffer[4096];
        // "Connection: close" in the request is what lets this loop end, since no length is read
        // from the reply.
        for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) reply.append(buffer, static_cast<size_t>(n));
        const size_t space = reply.find(' ');
        const size_t headersEnd = reply.find("\r\n\r\n");
        if (space != std::string::npos && headersEnd != std::string::npos) {
            // In "HTTP/1.1 200 OK" the first space is at 8, so the three characters from 9 give
            // 200.
            answer.status = std::stoi(reply.substr(space + 1, 3));
            answer.body = reply.substr(headersEnd + 4);
        }
    }
    ::close(fd);
    return answer;
}

}  // namespace kavri_host::testing
