#include "app/log.h"

#include <ctime>

namespace kavri_host {

Log::~Log() {
    if (file_ != nullptr) std::fclose(file_);
}

void Log::open(const std::string& path) {
    std::FILE* file = std::fopen(path.c_str(), "ae");
    std::lock_guard lock(mutex_);
    if (file_ != nullptr) std::fclose(file_);
    file_ = file;
}

void Log::line(std::string_view text) {
    char prefix[16] = {};
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    if (localtime_r(&now, &local) == nullptr || std::strftime(prefix, sizeof prefix, "%H:%M:%S ", &local) == 0)
        prefix[0] = '\0';

    std::lock_guard lock(mutex_);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
    if (file_ != nullptr) {
        std::fputs(prefix, file_);
        std::fwrite(text.data(), 1, text.size(), file_);
        std::fputc('\n', file_);
        std::fflush(file_);
    }
}

Log& processLog() {
    // Never destroyed: threads that end on their own may still log while the process exits.
    static Log* const log = new Log;
    return *log;
}

void logLine(std::string_view text) { processLog().line(text); }

}  // namespace kavri_host
