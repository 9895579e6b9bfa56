// The task calls of the service connection, through the library's control pointer.
#include "TaskServ.h"
#include "QorServ.h"

// Forwards the task calls to the service and passes its result back unchanged. Each call fetches
// the control pointer anew, so a closed connection shows at the next call. Without a pointer the
// caller gets QOR_SERV_E_NOT_CONNECTED and the output arguments stay untouched.
BOOL ServIsConnected() {
    return QorServCtrl() != nullptr;
}
HRESULT ServPauseTask(LONG reserved) {
    ICtrl* ctrl = QorServCtrl();
    return ctrl ? ctrl->PauseTask(reserved) : QOR_SERV_E_NOT_CONNECTED;
}
HRESULT ServResumeTask(LONG id) {
    ICtrl* ctrl = QorServCtrl();
    return ctrl ? ctrl->ResumeTask(id) : QOR_SERV_E_NOT_CONNECTED;
}
HRESULT ServStartTask(LONG reserved, LONG id, LONG* code) {
    ICtrl* ctrl = QorServCtrl();
    return ctrl ? ctrl->StartTask(reserved, id, code) : QOR_SERV_E_NOT_CONNECTED;
}
HRESULT ServTasksChanged() {
    ICtrl* ctrl = QorServCtrl();
    return ctrl ? ctrl->TasksChanged() : QOR_SERV_E_NOT_CONNECTED;
}
HRESULT ServGetRunningTask(LONG* id, LONG* second, LONG* none) {
    ICtrl* ctrl = QorServCtrl();
    return ctrl ? ctrl->GetRunningTask(id, second, none) : QOR_SERV_E_NOT_CONNECTED;
}
