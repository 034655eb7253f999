/*
 * Builds and reads the small texts exchanged around a log upload, without doing any network
 * transfer itself. The body builders go through a cJSON object that JsonPtr frees on every return
 * path, and print_object turns it into a string. ReadReportId loads the head of a file and leaves
 * the search to kov_lmx_report_id_in, so files and memory follow the same rules.
 */
#include "periphery/kov_lmx_wire.h"

#include <cjson/cJSON.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <unistd.h>

namespace {

constexpr size_t kReportIdHead = 259;  // bytes of a report the id is looked for in
constexpr size_t kMaxAnswerBytes = 64 * 1024;

struct JsonDeleter {
    void operator()(cJSON* json) const { cJSON_Delete(json); }
};
using JsonPtr = std::unique_ptr<cJSON, JsonDeleter>;

std::string print_object(const JsonPtr& object) {
    if (!object)
        return std::string();
    char* printed = cJSON_PrintUnformatted(object.get());
    if (!printed)
        return std::string();
    // The text is copied because the printed buffer belongs to cJSON's allocator and must go back
    // through cJSON_free.
    std::string text(printed);
    cJSON_free(printed);
    return text;
}

}  // namespace

LmxFileAnnouncement kov_lmx_announcement(const char* reportId, const char* path, LmxFileKind kind) {
    std::string id = reportId ? reportId : "";
    if (kind == LMX_FILE_REPORT)
        return {id + "_Tavro.json", "endpoint.qv_troubleshoot", "application/json"};
    // Every kind other than a report is treated as an archive, and a null path gives the .tgz
    // name. With id "R1" and path "/tmp/a.zip" the name is "R1_TavroLogs.zip".
    const bool zip = path && std::strstr(path, ".zip") != nullptr;
    return {id + (zip ? "_TavroLogs.zip" : "_TavroLogs.tgz"), "endpoint.qv_troubleshoot_debugfile",
            "application/octet-stream"};
}

std::string kov_lmx_start_body(const std::string& fileName, const char* schema) {
    JsonPtr body(cJSON_CreateObject());
    if (!body || !cJSON_AddStringToObject(body.get(), "fileName", fileName.c_str()) ||
        !cJSON_AddStringToObject(body.get(), "schema", schema ? schema : ""))
        return std::string();
    return print_object(body);
}

std::string kov_lmx_complete_body(const std::string& token) {
    JsonPtr body(cJSON_CreateObject());
    if (!body || !cJSON_AddStringToObject(body.get(), "uploadToken", token.c_str()))
        return std::string();
    return print_object(body);
}

std::string GetJsonString(const char* text, size_t length, const char* key) {
    if (!text || length == 0 || length > kMaxAnswerBytes || !key)
        return std::string();
    JsonPtr root(cJSON_ParseWithLength(text, length));
    if (!root || !cJSON_IsObject(root.get()))
        return std::string();
    const cJSON* member = cJSON_GetObjectItemCaseSensitive(root.get(), key);
    if (!cJSON_IsString(member) || !member->valuestring)
        return std::string();
    // The return value is copied into a string before root is destroyed, which frees valuestring.
    return member->valuestring;
}

std::string kov_lmx_report_id_in(const char* head, size_t length) {
    static constexpr char kKey[] = "\"report_id\":\"";
    if (!head)
        return std::string();
    const std::string text(head, strnlen(head, std::min(length, kReportIdHead)));
    const size_t key = text.find(kKey);
    if (key == std::string::npos)
        return std::string();
    // sizeof counts the NUL, hence the -1. In {"report_id":"ab-1"} the key is found at 1 and is 13
    // long, so start is 14, end is 18 and the id is "ab-1". An id cut off by the 259-byte limit
    // has no closing quote and gives an empty text.
    const size_t start = key + sizeof kKey - 1;
    const size_t end = text.find('"', start);
    if (end == std::string::npos)
        return std::string();
    std::string id = text.substr(start, end - start);
    // The id names the uploaded file: only letters, digits and '-'.
    for (char c : id)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-')
            return std::string();
    return id;
}

std::string ReadReportId(const char* path) {
    if (!path)
        return std::string();
    // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link.
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return std::string();
    char head[kReportIdHead + 1] = {};
    size_t got = 0;
    // One read may return fewer bytes than asked, so it repeats until the head is full, the file
    // ends or a read fails. Whatever arrived by then is still searched.
    while (got < kReportIdHead) {
        const ssize_t n = ::read(fd, head + got, kReportIdHead - got);
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
    }
    ::close(fd);
    return kov_lmx_report_id_in(head, got);
}
