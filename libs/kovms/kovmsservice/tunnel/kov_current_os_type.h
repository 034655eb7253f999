#pragma once
// The operating-system type the control manager was made for, or
// KOV_OS_TYPE_UWP while there is no control manager.
int kov_current_os_type();
