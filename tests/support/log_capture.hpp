#pragma once

#include <spdlog/spdlog.h>

#include <memory>
#include <sstream>
#include <string>

namespace tamsel::test {

// Collects what is logged while it lives, one "level message" line per entry. The default logger
// is swapped rather than given a sink, so threads logging meanwhile never see a changing sink list.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(LogCapture const&) = delete;
    LogCapture& operator=(LogCapture const&) = delete;

    [[nodiscard]] std::string text();

private:
    std::ostringstream m_out;
    std::shared_ptr<spdlog::logger> m_previous;
};

}
