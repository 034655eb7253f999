// The troubleshooting log's files: writing a report, keeping the previous
// one, and the upload copies a report issue or a diagnostic run makes.
// Every write replaces the file whole (temporary file, fsync, rename) and is
// read back before it counts; a source goes only once its copy is checked.
#include <cjson/cJSON.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <unistd.h>

#include "periphery/CKovTSLog.h"
#include "periphery/kov_json_member.h"
#include "kov_log.h"
#include "kov_paths.h"
#include "kovplatform/platform_error.h"
#include "kovplatform/private_files.h"

namespace {

// Saved reports are small; anything larger is not one of ours.
constexpr size_t kMaxReportSize = 4 * 1024 * 1024;

struct JsonDeleter {
    void operator()(cJSON* json) const { cJSON_Delete(json); }
};
using JsonPtr = std::unique_ptr<cJSON, JsonDeleter>;

struct PrintedText {
    void operator()(char* text) const { cJSON_free(text); }
};

struct FileCloser {
    void operator()(FILE* file) const { std::fclose(file); }
};

// The file's path in the local folder; false (logged) when there is none.
bool local_path(const char* name, std::string& path) {
    try {
        path = kov_full_path(name);
        return true;
    } catch (const kovplatform::PlatformError& error) {
        KOV_ERROR("TSLog: no local folder for %s, error 0x%X: %s\n", name, error.code(), error.what());
        return false;
    }
}

// Reads a whole file (without following a symbolic link); false when it
// cannot be opened or read, or is larger than a report can be.
bool read_report_file(const std::string& path, std::string& out) {
    std::unique_ptr<FILE, FileCloser> file(kovplatform::fopen_private_read(path));
    if (!file)
        return false;
    out.clear();
    char buffer[8192];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, file.get())) > 0) {
        out.append(buffer, n);
        if (out.size() > kMaxReportSize)
            return false;
    }
    return std::ferror(file.get()) == 0;
}

bool file_exists(const std::string& path) {
    return access(path.c_str(), F_OK) == 0;
}

}  // namespace

int CKovTSLog::SaveJsonObjectToFile(cJSON* document, const char* name) {
    std::unique_ptr<char, PrintedText> text(document ? cJSON_PrintUnformatted(document) : nullptr);
    if (!text) {
        const char* error = cJSON_GetErrorPtr();
        KOV_ERROR("TSLog: failed to print json object, json_error: %s\n", error ? error : "");
        return -1;
    }
    KOV_DEBUG("TSLog: save json to %s\n", name);
    std::string path;
    if (!local_path(name, path))
        return -1;
    if (!kovplatform::replace_private_file(path, text.get())) {
        KOV_ERROR("TSLog: cannot write %s: %s\n", name, strerror(errno));
        return -1;
    }
    std::string written;
    if (!read_report_file(path, written) || written != text.get()) {
        KOV_ERROR("TSLog: %s does not read back as written\n", name);
        return -1;
    }
    return 0;
}

int CKovTSLog::BackupTsReport() {
    std::string source;
    std::string target;
    if (!local_path(kTroubleshootingFile, source) || !local_path(kPreviousFile, target))
        return -1;
    if (!file_exists(source))
        return 0;
    KOV_DEBUG("TSLog: backup file %s\n", kTroubleshootingFile);
    if (std::rename(source.c_str(), target.c_str()) != 0) {
        KOV_ERROR("TSLog: cannot keep %s as %s: %s\n", kTroubleshootingFile, kPreviousFile, strerror(errno));
        return -1;
    }
    return 0;
}

int CKovTSLog::Flush(bool final) {
    std::lock_guard lock(m_lock);
    int result = -1;
    if (m_nState == TSLOG_STATE_TROUBLESHOOTING) {
        // The report before a different error is kept; when it cannot be,
        // it is not overwritten either.
        if (!m_bChanged || BackupTsReport() == 0) {
            KOV_DEBUG("TSLog: flush troubleshooting log\n");
            CreateJsonObject();
            SetTSLogToJsonObject();
            result = SaveJsonObjectToFile(m_pJson, kTroubleshootingFile);
        }
    } else if (m_nState == TSLOG_STATE_DIAGNOSTICS && final && m_pJson) {
        SetTSLogToJsonObject();
        result = SaveJsonObjectToFile(m_pJson, kDiagnosticsFile);
    } else {
        KOV_DEBUG("TSLog: skip flush while diagnostic is running.\n");
    }
    m_bChanged = false;
    return result;
}

int CKovTSLog::MakeLmxTsReport(const char* source, const char* target) {
    std::string sourcePath;
    if (!local_path(source, sourcePath))
        return -1;
    std::string text;
    if (!read_report_file(sourcePath, text)) {
        KOV_DEBUG("TSLog: %s not found\n", source);
        return -1;
    }
    JsonPtr doc(text.empty() ? nullptr : cJSON_ParseWithLength(text.data(), text.size()));
    int result = -1;
    if (!doc) {
        KOV_DEBUG("TSLog: %s is not JSON file\n", source);
    } else {
        kov_json_set_number(doc.get(), "report_time", static_cast<double>(Now()));
        if (!m_strUserComment.IsEmpty())
            kov_json_set_string(doc.get(), "user_comment", m_strUserComment.c_str());
        result = SaveJsonObjectToFile(doc.get(), target);
        if (result != 0) {
            KOV_ERROR("TSLog: %s is kept, its upload copy could not be written\n", source);
            return result;
        }
    }
    KOV_DEBUG("TSLog: remove file %s\n", source);
    if (unlink(sourcePath.c_str()) != 0)
        KOV_ERROR("TSLog: cannot remove %s: %s\n", source, strerror(errno));
    return result;
}

int CKovTSLog::MakeLmxCopies() {
    int made = 0;
    if (MakeLmxTsReport(kPreviousFile, kPreviousLmxFile) == 0)
        ++made;
    if (MakeLmxTsReport(kTroubleshootingFile, kTroubleshootingLmxFile) == 0)
        ++made;
    return made;
}

int CKovTSLog::BeginReportIssue(const char* comment) {
    KOV_DEBUG("TSLog: begin report issue...\n");
    std::lock_guard lock(m_lock);
    m_strUserComment = comment ? comment : "";
    return MakeLmxCopies();
}

int CKovTSLog::BeginDiagnostics(const char* comment) {
    KOV_DEBUG("TSLog: begin diagnostics...\n");
    std::lock_guard lock(m_lock);
    m_strUserComment = comment ? comment : "";
    m_diagServers.clear();
    KOV_DEBUG("TSLog: prepare TS logs\n");
    MakeLmxCopies();
    m_nState = TSLOG_STATE_DIAGNOSTICS;
    CreateJsonObject();
    return m_pJson ? 0 : -1;
}

int CKovTSLog::EndDiagnostics() {
    KOV_DEBUG("TSLog: end diagnostics\n");
    std::lock_guard lock(m_lock);
    m_nState = TSLOG_STATE_TROUBLESHOOTING;
    FreeJson();
    m_diagServers.clear();
    return 0;
}
