/*
 * Collects the logs that exist with their local modification times, packs them into one archive in
 * the state directory and returns either its path or a one-line reason. The plug-in's current log
 * acts as the gate: without it the list comes back empty and nothing is packed. Presence is tested
 * with lstat, so a symbolic link counts as present here and is refused later, when the zip writer
 * opens it. The version text is independent of all this and comes from two resource strings.
 */
#include "MainPage.h"

#include <sys/stat.h>

#include <ctime>

#include "kovplatform/platform_error.h"
#include "kovplatform/resources.h"
#include "kovplatform/state_dir.h"

namespace {

constexpr char kLogFile[] = "DiagOutputDir/KovQvS.log";
constexpr char kOldLogFile[] = "DiagOutputDir/KovQvS.log.old";
// The service writes its event log beside the settings, not in DiagOutputDir.
constexpr char kEventLogFile[] = "kov_qv_event.log";
constexpr char kOldEventLogFile[] = "kov_qv_event.log.old";
// The host's notes (the routes it added and removed, the plug-in's trace
// lines) belong with the plug-in's log when support reads it.
constexpr char kHostLogFile[] = "DiagOutputDir/tirnel-host.log";
// What the host's log held before it last grew past its limit.
constexpr char kOldHostLogFile[] = "DiagOutputDir/tirnel-host.log.old";
constexpr char kNoLogText[] = "Cannot find log file.";
constexpr char kArchiveFile[] = "DiagOutputDir/QV.zip";

// A file's modification time as a local time stamp.
QvZipTime local_modification_time(const struct stat& info) {
    struct tm local{};
    time_t seconds = info.st_mtim.tv_sec;
    QvZipTime stamp{};
    if (!localtime_r(&seconds, &local))
        return stamp;  // year 0: stored as the earliest time an archive holds
    // tm_year counts from 1900, so 124 becomes 2024. The field is unsigned, so a year below 0 is
    // clamped to 0.
    stamp.year = static_cast<uint16_t>(local.tm_year + 1900 < 0 ? 0 : local.tm_year + 1900);
    // tm_mon runs from 0 to 11, the stamp's month from 1 to 12.
    stamp.month = static_cast<uint16_t>(local.tm_mon + 1);
    stamp.day_of_week = static_cast<uint16_t>(local.tm_wday);
    stamp.day = static_cast<uint16_t>(local.tm_mday);
    stamp.hour = static_cast<uint16_t>(local.tm_hour);
    stamp.minute = static_cast<uint16_t>(local.tm_min);
    stamp.second = static_cast<uint16_t>(local.tm_sec);
    stamp.millisecond = static_cast<uint16_t>(info.st_mtim.tv_nsec / 1000000);
    return stamp;
}

}  // namespace

std::string ReplaceAll(const std::string& text, const std::string& pattern, const std::string& replacement) {
    // An empty pattern would be found at from again and again without moving it, and the loop
    // below would not end.
    if (text.empty() || pattern.empty() || replacement.empty())
        return text;
    std::string result;
    size_t from = 0;
    // With text "a_b_", pattern "_" and replacement "__", from goes 0, 2, 4 and the result is
    // "a__b__".
    for (size_t found; (found = text.find(pattern, from)) != std::string::npos; from = found + pattern.size())
        result.append(text, from, found - from).append(replacement);
    return result.append(text, from, std::string::npos);
}

std::string MainPage::VersionText() {
    return ReplaceAll(kovplatform::resource_string("VersionInfo"), "_version_",
                      kovplatform::resource_string("QvVersion"));
}

std::vector<LogFile> MainPage::LogFiles() {
    std::vector<LogFile> files;
    // The required log comes first, so its absence ends the loop before anything is collected. The
    // test against kLogFile compares pointers, which works because the list holds that array's own
    // address.
    for (const char* name : {kLogFile, kOldLogFile, kEventLogFile, kOldEventLogFile, kHostLogFile, kOldHostLogFile}) {
        std::string path = kovplatform::state_path(name);
        struct stat info{};
        if (lstat(path.c_str(), &info) == 0)
            files.push_back({path, local_modification_time(info)});
        else if (name == kLogFile)
            return {};
    }
    return files;
}

std::string MainPage::NothingToShare() {
    struct stat info{};
    // Any lstat failure counts as no log, as it does for this file in LogFiles.
    return lstat(kovplatform::state_path(kLogFile).c_str(), &info) == 0 ? std::string() : kNoLogText;
}

ShareOutcome MainPage::ShareLogs() {
    ShareOutcome outcome;
    try {
        std::vector<LogFile> files = LogFiles();
        if (files.empty()) {
            outcome.error = kNoLogText;
            return outcome;
        }
        // These pointers refer to the strings inside files, which must stay unchanged until the
        // write returns. Entry i of paths and entry i of times belong to the same log.
        std::vector<const char*> paths;
        std::vector<QvZipTime> times;
        for (const LogFile& file : files) {
            paths.push_back(file.path.c_str());
            times.push_back(file.time);
        }
        const std::string archive = kovplatform::state_path(kArchiveFile);
        std::string failure;
        // Keeps the first error line without its newline and passes over progress lines such as
        // "creating ...". Closing the archive may report a second error, which would hide the
        // cause.
        auto keep_failure = [&failure](const std::string& line) {
            if (failure.empty() && (line.rfind("error", 0) == 0 || line.rfind("Error", 0) == 0))
                failure = line.substr(0, line.find('\n'));
        };
        int result = qv_zip_write(archive.c_str(), paths.data(), times.data(), static_cast<int>(paths.size()),
                                  keep_failure);
        // Bad arguments produce no message, so the number stands in for it, as in "error -102".
        if (result != kQvZipOk) {
            outcome.error = "cannot write " + archive + ": " +
                            (failure.empty() ? "error " + std::to_string(result) : failure);
            return outcome;
        }
        // Handed over under the name it was written under.
        struct stat info{};
        if (lstat(archive.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
            outcome.error = "cannot find the archive " + archive + " it wrote";
            return outcome;
        }
        outcome.archive_path = archive;
    } catch (const kovplatform::PlatformError& error) {
        outcome.error = error.what();
    }
    return outcome;
}
