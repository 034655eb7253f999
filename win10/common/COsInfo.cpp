/*
 * Reports a fixed OS type and builds the OS text from the platform's version string.
 */
#include "COsInfo.h"

#include <strings.h>

#include "kov_process_texts.h"
#include "kov_util.h"
#include "kov_os_types.h"

namespace {
constexpr int kOsTypeUwp = KOV_OS_TYPE_UWP;
constexpr char kSkippedPrefix[] = "Windows.";
}  // namespace

void COsInfo::Init() {
    m_nCleared = 0;
    m_nOsType = kOsTypeUwp;
    const char* version = kov_os_version;
    // sizeof counts the closing NUL, so 9 - 1 = 8 characters are compared and skipped:
    // "Windows.10" leaves "10".
    if (strncasecmp(version, kSkippedPrefix, sizeof kSkippedPrefix - 1) == 0)
        version += sizeof kSkippedPrefix - 1;
    CString text;
    text.Format("Microsoft %s %s", kov_util_os_type_name(kOsTypeUwp), version);
    m_strOsText = text;
}
