/*
 * Supplies the factory that returns this platform's ping object as its base type.
 */
#include "CPingUtilWin10.h"

#include <new>

pingUtilBase* CreatePingUtil(void* context) {
    return new (std::nothrow) CPingUtilWin10(context);
}
