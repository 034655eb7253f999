#pragma once
// The OS type numbers the service reports and compares, in one place
// (kov_util_os_type_name gives their names). This platform is
// KOV_OS_TYPE_UWP; the others choose paths that stay idle here.
enum : int {
    KOV_OS_TYPE_UWP = 15,
    KOV_OS_TYPE_MAC = 16,
    KOV_OS_TYPE_IOS = 17,
    KOV_OS_TYPE_ANDROID = 18,
    KOV_OS_TYPE_ANDROID_OTHER = 19,  // the second Android type
    KOV_OS_TYPE_CHROME = 20,
    KOV_OS_TYPE_LINUX = 21,
};

// The types that run the client as a mobile app (UWP counts: it is run and
// suspended like one).
inline bool kov_os_type_is_mobile(int type) {
    return type == KOV_OS_TYPE_UWP || type == KOV_OS_TYPE_IOS || type == KOV_OS_TYPE_ANDROID ||
           type == KOV_OS_TYPE_ANDROID_OTHER;
}
