#pragma once
// The client operating system as the service reports it: the OS type (15)
// and the OS text "Microsoft <type name> <OS version>".
#include "CString.h"

class COsInfo {
public:
    COsInfo() = default;
    ~COsInfo() = default;

    // Sets the OS type to 15 and builds the OS text from kov_os_version
    // (a leading "Windows." is skipped, compared without regard to case).
    // m_nReserved1..3 are left as they are. Throws "allocation error" when
    // the text cannot be allocated.
    void Init();

    int m_nReserved1 = 0;
    int m_nReserved2 = 0;
    int m_nReserved3 = 0;
    int m_nCleared = 0;  // set to 0 by Init
    int m_nOsType = 0;
    CString m_strOsText;
};
