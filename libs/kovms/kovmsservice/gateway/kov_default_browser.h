#pragma once
// The browser code a pre-login names ("default-browser"): the platform's
// browser when the portal allows one (supported), else "0" ("7" for Chrome
// OS on Android).
#include "CString.h"

CString kov_default_browser(bool supported);
