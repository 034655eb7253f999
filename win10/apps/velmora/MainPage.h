#pragma once
// The app's one page: the client's version, and the plug-in's logs shared as
// one zip archive ("DiagOutputDir/QV.zip" in the state directory). The page
// only reads the logs; the plug-in writes them.
#include <string>
#include <vector>

#include "QvZipFile.h"

// Every occurrence of pattern replaced, left to right, without scanning the
// replacements again; the text unchanged when any of the three is empty.
std::string ReplaceAll(const std::string& text, const std::string& pattern, const std::string& replacement);

struct LogFile {
    std::string path;
    QvZipTime time;  // its local modification time
};

struct ShareOutcome {
    std::string archive_path;  // the archive handed to the user; empty when sharing failed
    std::string error;         // why sharing failed, one line
};

class MainPage {
public:
    // "VersionInfo" with "_version_" replaced by "QvVersion".
    static std::string VersionText();

    // The log files to share, in their order: the plug-in's log, its older
    // generation, the event log and its older generation, and the host's
    // log, each where it exists; none without the plug-in's log.
    static std::vector<LogFile> LogFiles();

    // Why there is nothing to share: "Cannot find log file." while the
    // plug-in has written no log; empty when there is.
    static std::string NothingToShare();

    // Packs the logs, each stamped with its own local modification time,
    // into the archive and looks the archive up again. No plug-in log: the
    // error "Cannot find log file." and no archive. A failed write leaves
    // no archive behind.
    static ShareOutcome ShareLogs();
};
