#include "transfers/resume_plan.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <sys/stat.h>

namespace tamsel {

namespace {

void say(SessionLogWriter const& log, std::string const& text)
{
    spdlog::info("{}", text);
    log.info(text);
}

}

TransferPlan resume_plan(RemoteSession& session, TransferEnds const& ends, std::optional<TransferPlan> before,
    bool keep_time, std::string const& who, SessionLogWriter const& log)
{
    TransferPlan plan;
    plan.keep_time = keep_time;
    if (!before || !before->source_size)
        return plan;
    bool upload = ends.kind == TransferKind::Upload;
    // The source as it is now, beside the one the last attempt began with.
    std::optional<std::uint64_t> size;
    std::optional<std::int64_t> modified;
    if (upload) {
        // Where the last attempt wrote; it goes on writing there, from the start if need be.
        plan.way = before->way;
        struct stat info {};
        if (::stat(ends.local_path.c_str(), &info) == 0) {
            size = static_cast<std::uint64_t>(info.st_size);
            modified = static_cast<std::int64_t>(info.st_mtime);
        }
    } else if (auto entry = session.stat(ends.remote_path)) {
        size = entry->size;
        modified = entry->modified;
    }
    bool unchanged = size == before->source_size
        && (!before->source_modified || !modified
            || same_source_time(*before->source_modified, before->source_modified_listed, *modified));
    if (!unchanged) {
        say(log, fmt::format("{}: {} changed since the last attempt; starting over", who,
                     upload ? ends.local_path : ends.remote_path));
        return plan;
    }
    // What is there already: the partial file's size, a prefix as long as it is no longer.
    std::optional<std::uint64_t> there;
    if (!upload) {
        struct stat info {};
        if (auto place = download_place(ends.local_path); place.staged && ::stat(place.written.c_str(), &info) == 0)
            there = static_cast<std::uint64_t>(info.st_size);
    } else if (plan.way != UploadWay::Undecided) {
        auto written = plan.way == UploadWay::Staged ? partial_path(ends.remote_path) : ends.remote_path;
        if (auto entry = session.stat(written); entry && entry->kind == EntryKind::File)
            there = entry->size;
    }
    if (there && *there <= *size) {
        plan.resume_from = *there;
        say(log, fmt::format("{}: going on from byte {}", who, *there));
    } else {
        say(log, fmt::format("{}: nothing of the last attempt to go on from; starting over", who));
    }
    return plan;
}

}
