// The task calls of the service connection. Until the service client is part of the library the
// connection is never there, so the task exports take their path for a missing connection.
#include "TaskServ.h"

BOOL ServIsConnected() {
    return FALSE;
}
HRESULT ServPauseTask(LONG) {
    return QOR_SERV_E_NOT_CONNECTED;
}
HRESULT ServResumeTask(LONG) {
    return QOR_SERV_E_NOT_CONNECTED;
}
HRESULT ServStartTask(LONG, LONG, LONG*) {
    return QOR_SERV_E_NOT_CONNECTED;
}
HRESULT ServTasksChanged() {
    return QOR_SERV_E_NOT_CONNECTED;
}
HRESULT ServGetRunningTask(LONG*, LONG*, LONG*) {
    return QOR_SERV_E_NOT_CONNECTED;
}
