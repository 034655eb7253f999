// The service's event-log members: each forwards to the event log part
// (periphery/kov_event_log).
#include <cstdarg>

#include "service/CKovMSService.h"

// Passes event logging on to m_eventLog, which owns the file, while the paths come from static
// functions of KovEventLog. Both log methods with variable arguments go through WriteEventLogLine
// and differ only in the error mark.
std::string CKovMSService::GetEventLogPath() {
    return KovEventLog::Path();
}

std::string CKovMSService::GetEventLogOldPath() {
    return KovEventLog::OldPath();
}

void CKovMSService::FlushEventLog() {
    m_eventLog.Flush();
}

void CKovMSService::CloseEventLogFile() {
    m_eventLog.Close();
}

void CKovMSService::CheckEventLogFile() {
    m_eventLog.Check();
}

void CKovMSService::WriteEventLogLine(bool error, const char* format, va_list args) {
    m_eventLog.WriteLine(error, format, args);
}

void CKovMSService::LogEventInfo(const char* format, ...) {
    va_list args;
    va_start(args, format);
    WriteEventLogLine(false, format, args);
    va_end(args);
}

void CKovMSService::LogEventError(const char* format, ...) {
    va_list args;
    va_start(args, format);
    WriteEventLogLine(true, format, args);
    va_end(args);
}

// Thread entry point. The parameter must be the service itself, which has to outlive the thread;
// null ends the thread with -1.
unsigned long CKovMSService::EventLogThread(void* parameter) {
    auto* self = static_cast<CKovMSService*>(parameter);
    if (!self)
        return static_cast<unsigned long>(-1);
    self->UpdateEventLog();
    return 0;
}

// The quit signal m_eventLogQuit is handed to the flusher so that the loop can be ended from
// outside.
void CKovMSService::UpdateEventLog() {
    m_eventLog.RunFlusher(m_eventLogQuit);
}
