// The service connection as the task exports reach it: the task calls of the control interface ICtrl
// through the library's control pointer.
#pragma once
#include <qorwin.h>

// The result of a call made while not connected.
#define QOR_SERV_E_NOT_CONNECTED ((HRESULT)0x80010108) // RPC_E_DISCONNECTED

// TRUE while the control pointer is set (QorServInitialize succeeded).
BOOL ServIsConnected();

// ICtrl slots 8 to 12; QOR_SERV_E_NOT_CONNECTED while not connected.
HRESULT ServPauseTask(LONG reserved);
HRESULT ServResumeTask(LONG id);
HRESULT ServStartTask(LONG reserved, LONG id, LONG* code);
HRESULT ServTasksChanged();
HRESULT ServGetRunningTask(LONG* id, LONG* second, LONG* none);
