// Windows-style control ids, styles and parent notifications on Qt widgets.
#pragma once
#include "QorUI.h"
#include <QWidget>

#define WM_COMMAND 0x0111u
#define WM_NOTIFY 0x004Eu
#define BM_GETCHECK 0x00F0u
#define BM_SETCHECK 0x00F1u
#define BM_GETSTATE 0x00F2u
#define BM_SETSTATE 0x00F3u
#define BM_SETSTYLE 0x00F4u
#define BM_CLICK 0x00F5u
#define BM_GETIMAGE 0x00F6u
#define BM_SETIMAGE 0x00F7u
#define BN_CLICKED 0
#define STN_CLICKED 0
#define BST_UNCHECKED 0
#define BST_CHECKED 1

// Button styles (the type is the low 4 bits).
#define BS_PUSHBUTTON 0x0u
#define BS_DEFPUSHBUTTON 0x1u
#define BS_CHECKBOX 0x2u
#define BS_AUTOCHECKBOX 0x3u
#define BS_RADIOBUTTON 0x4u
#define BS_3STATE 0x5u
#define BS_AUTO3STATE 0x6u
#define BS_GROUPBOX 0x7u
#define BS_AUTORADIOBUTTON 0x9u
#define BS_OWNERDRAW 0xBu
#define BS_TYPEMASK 0xFu
// Static styles.
#define SS_LEFT 0x0u
#define SS_CENTER 0x1u
#define SS_RIGHT 0x2u
#define SS_NOTIFY 0x100u
#define SS_CENTERIMAGE 0x200u
// Window styles.
#define WS_TABSTOP 0x00010000u
#define WS_GROUP 0x00020000u
#define WS_DISABLED 0x08000000u
#define WS_VISIBLE 0x10000000u
#define WS_CHILD 0x40000000u

#ifndef MAKEWPARAM
#define MAKEWPARAM(lo, hi) (WPARAM(DWORD(WORD(lo)) | (DWORD(WORD(hi)) << 16)))
#endif

// A window that takes messages from its controls (WM_COMMAND, WM_NOTIFY, ...).
class QORAPI CQorMsgTarget {
public:
    virtual ~CQorMsgTarget();
    virtual LRESULT OnMessage(UINT msg, WPARAM wParam, LPARAM lParam) = 0;
};

// A control's id (objectName "id<N>") and style bits, kept on the widget.
QORAPI void QorSetCtrlId(QWidget* w, int id);
QORAPI int QorCtrlId(const QWidget* w);
QORAPI void QorSetStyle(QWidget* w, DWORD style);
QORAPI DWORD QorStyle(const QWidget* w);
// The control's stand-in for its window handle in WM_COMMAND's lParam.
inline LPARAM QorCtrlParam(QWidget* w) {
    return LPARAM(w);
}
// Sends a message to the first ancestor that takes messages; 0 when there is none.
QORAPI LRESULT QorSendToParent(QWidget* control, UINT msg, WPARAM wParam, LPARAM lParam);
// WM_COMMAND (id, code) with the control to its parent.
QORAPI void QorNotifyParent(QWidget* control, WORD code);
// Draws text as DrawState does: an ampersand underlines the next character; disabled: embossed.
QORAPI void QorDrawStateText(QPainter* dc, QPoint at, const QString& text, COLORREF colour, bool disabled);
// The size of a text drawn that way.
QORAPI QSize QorStateTextSize(const QFont& font, const QString& text);
// Posts a message to the first ancestor that takes messages: it runs from the event loop, not before
// this returns, and is dropped when the ancestor has gone.
QORAPI void QorPostToParent(QWidget* control, UINT msg, WPARAM wParam, LPARAM lParam);
