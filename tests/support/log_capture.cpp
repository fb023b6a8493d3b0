/*
 * Swaps spdlog's default logger for one that writes to a string stream, at the previous logger's
 * level, and puts the old one back at destruction.
 */
#include "support/log_capture.hpp"

#include <spdlog/sinks/ostream_sink.h>

namespace tamsel::test {

LogCapture::LogCapture()
    : m_previous(spdlog::default_logger())
{
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(m_out);
    sink->set_pattern("%l %v");
    auto logger = std::make_shared<spdlog::logger>("capture", std::move(sink));
    logger->set_level(m_previous->level());
    spdlog::set_default_logger(std::move(logger));
}

LogCapture::~LogCapture()
{
    spdlog::set_default_logger(m_previous);
}

std::string LogCapture::text()
{
    // This flushes whichever logger is the default now, so nothing else may replace it during the
    // capture.
    spdlog::default_logger()->flush();
    return m_out.str();
}

}
