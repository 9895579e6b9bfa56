// The service client: the control object of TolvanServ, its interfaces and the event sinks whose
// events become window messages.
#pragma once
#include <qorwin.h>

struct _MOUNT_INFORMATION;

// The service's control object and its interfaces; they must stay as they are for client and service
// to meet.
inline constexpr CLSID CLSID_TolvanCtrl = {0x3A6B060D, 0xB934, 0x4E4D, {0xA5, 0xE6, 0x41, 0xD3, 0x17, 0x6E, 0x3F, 0xE7}};
inline constexpr IID IID_ICtrl = {0x05B0039B, 0xA865, 0x440B, {0xA0, 0xBD, 0xF9, 0x96, 0xD0, 0x9A, 0x45, 0xBA}};
inline constexpr IID IID_ITolvanGuiEvent = {0x21D8EE6E, 0xAD1C, 0x4C5E, {0x8F, 0x1B, 0x63, 0x63, 0xA6, 0x77, 0xAF, 0x87}};
inline constexpr IID IID_IGuiEvent = {0xB830DC01, 0xDA58, 0x4A61, {0x94, 0xF2, 0xB9, 0xEB, 0x7F, 0xE2, 0xE1, 0x5D}};
inline constexpr IID IID_ITolvanSchEvent = {0xEEABA165, 0xE173, 0x4930, {0x8D, 0x8B, 0xD1, 0x14, 0x61, 0xA4, 0x48, 0xE2}};
inline constexpr IID IID_ISchEvent = {0x9F546B26, 0x4373, 0x451E, {0xB6, 0xAB, 0xF2, 0xB3, 0x80, 0xB7, 0xA3, 0xE8}};

// The events FireEvent raises (its first argument; QOR_FIRE_NULL_ANSWER passes no answer pointer,
// QOR_FIRE_OTHER_IF goes through the sink's other interface: IGuiEvent for progress and questions,
// ISchEvent for task events).
enum QOR_FIRE_EVENT {
    QOR_FIRE_PROGRESS = 0, // OnProgress(LOWORD(a), HIWORD(a), b, text, c)
    QOR_FIRE_ASK_USER = 1, // OnAskUser(LOWORD(a), HIWORD(a), answer, text, c)
    QOR_FIRE_REQUEST = 2,  // OnRequest(a, b, c, answer), through IGuiEvent
    QOR_FIRE_EVENT_ = 3,   // OnEvent(a, b), through IGuiEvent
    QOR_FIRE_TASK = 4,     // OnTaskEvent(a, b, c)
};
#define QOR_FIRE_NULL_ANSWER 0x100
#define QOR_FIRE_OTHER_IF 0x200

struct ICtrl : IUnknown {
    virtual HRESULT Mount(LONG device, _MOUNT_INFORMATION* record, ULONG size, LONG flags) = 0;   // 3
    virtual HRESULT Unmount(_MOUNT_INFORMATION* record, ULONG size, LONG flags) = 0;             // 4
    virtual HRESULT MountStatus(_MOUNT_INFORMATION* record, ULONG size, DWORD* state) = 0;       // 5
    // Raises an event on every attached sink; *answer is the last sink's answer.
    virtual HRESULT FireEvent(LONG event, LONG a, LONG b, LONG c, LPCWSTR text, LONG* answer) = 0; // 6
    virtual HRESULT EndServer() = 0;                                                               // 7
    virtual HRESULT PauseTask(LONG flags) = 0;                                                     // 8
    virtual HRESULT ResumeTask(LONG id) = 0;                                                       // 9
    virtual HRESULT StartTask(LONG flags, LONG id, LONG* code) = 0;                                // 10
    virtual HRESULT TasksChanged() = 0;                                                            // 11
    virtual HRESULT GetRunningTask(LONG* id, LONG* second, LONG* none) = 0;                        // 12

protected:
    ~ICtrl() = default;
};

struct ITolvanGuiEvent : IUnknown {
    virtual HRESULT OnProgress(WORD lo, WORD hi, LONG value, LPCWSTR text, LONG quiet) = 0;
    virtual HRESULT OnAskUser(WORD lo, WORD hi, LONG* answer, LPCWSTR text, LONG quiet) = 0;

protected:
    ~ITolvanGuiEvent() = default;
};

struct IGuiEvent : IUnknown {
    virtual HRESULT OnProgress(WORD lo, WORD hi, LONG value, LPCWSTR text, LONG quiet) = 0;
    virtual HRESULT OnAskUser(WORD lo, WORD hi, LONG* answer, LPCWSTR text, LONG quiet) = 0;
    virtual HRESULT OnRequest(LONG p1, LONG p2, ULONG p3, LONG* answer) = 0;
    virtual HRESULT OnEvent(LONG p1, LONG p2) = 0;

protected:
    ~IGuiEvent() = default;
};

struct ITolvanSchEvent : IUnknown {
    virtual HRESULT OnTaskEvent(LONG p1, LONG p2, LONG kind) = 0;

protected:
    ~ITolvanSchEvent() = default;
};

struct ISchEvent : IUnknown {
    virtual HRESULT OnTaskEvent(LONG p1, LONG p2, LONG kind) = 0;

protected:
    ~ISchEvent() = default;
};

// The messages the sinks send and post.
#define WM_TASK_EVENT (WM_USER + 103)
#define WM_GUI_ASK_USER (WM_USER + 104)
#define WM_GUI_REQUEST (WM_USER + 105)
#define WM_GUI_EVENT (WM_USER + 106)
#define WM_GUI_INFO_TEXT (WM_USER + 107)
#define WM_GUI_PROGRESS (WM_USER + 108)

// The answer to a question without a window (Cancel of the progress channel).
#define QOR_SERV_NO_ANSWER 64

extern "C" {
QORAPI BOOL QorServInitialize();
QORAPI BOOL QorServUninitialize();
QORAPI BOOL QorSetGuiNotifyWnd(HWND window);
QORAPI BOOL QorSetTaskNotifyWnd(HWND window);
QORAPI BOOL QorRegPsDll(BOOL reg);
}

// The control pointer: NULL while not connected. The mount client and the task exports call through it.
ICtrl* QorServCtrl();
BOOL RegisterQorServ();
// A new event sink (the task sink, else the GUI sink), referenced once.
IUnknown* QorServNewSink(BOOL task);
