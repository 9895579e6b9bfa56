// The service client: connection to TolvanServ's control object and the event sinks.
#include "QorServ.h"

namespace {
ICtrl* g_pCtrl = nullptr;
}

ICtrl* QorServCtrl() { return g_pCtrl; }

// The task store's defaults until it is built in.
__attribute__((weak)) BOOL QorServSchedulerInitialize() { return TRUE; }
__attribute__((weak)) void QorServSchedulerUninitialize() {}
__attribute__((weak)) BOOL QorServSchedulerReload() { return TRUE; }
