#pragma once
// The texts of the cloud log upload's exchange: the names and schemas a file
// is announced with, the JSON bodies of the start and completion requests,
// the members read from the answers, and the report id at the head of a
// saved report. Answers come from the network: each reader takes bounded
// input and gives an empty text for anything malformed.
#include <cstddef>
#include <string>

// What a file is: a JSON report or the agent's debug log archive.
enum LmxFileKind : int { LMX_FILE_REPORT = 1, LMX_FILE_ARCHIVE = 2 };

// How the file is announced and sent.
struct LmxFileAnnouncement {
    std::string fileName;     // report id + "_Tavro.json", "_TavroLogs.zip" or "_TavroLogs.tgz"
    const char* schema;       // "endpoint.qv_troubleshoot[_debugfile]"
    const char* contentType;  // of the PUT
};
LmxFileAnnouncement kov_lmx_announcement(const char* reportId, const char* path, LmxFileKind kind);

// {"fileName": name, "schema": schema} and {"uploadToken": token}, built with
// cJSON (every character escaped as JSON needs); empty when cJSON fails.
std::string kov_lmx_start_body(const std::string& fileName, const char* schema);
std::string kov_lmx_complete_body(const std::string& token);

// The text of a string member of the JSON object in text (length bytes, no
// NUL needed); empty when the text is no JSON object, the member is missing,
// not a string or empty.
std::string GetJsonString(const char* text, size_t length, const char* key);

// The "report_id" at the head of a saved report: the id between the quotes
// of "report_id":"..." within the file's first 259 bytes; empty when there
// is none (or the file cannot be read).
std::string ReadReportId(const char* path);
// The same for the first bytes of a report already in memory.
std::string kov_lmx_report_id_in(const char* head, size_t length);
