// A window of the library as engines and other threads see it: a handle (qorwin/window.h) whose
// messages are handled on the widget's thread. A post is an event of the widget's event loop; a send
// from another thread waits for that loop; a send on the widget's own thread is a direct call.
#pragma once
#include "QorWnd.h"
#include <qorwin/window.h>
#include <QPointer>
#include <string>

// The application base: a program's start and end around its one window or flow.
class CWinApp {
public:
    virtual ~CWinApp() = default;
    virtual BOOL InitInstance() { return TRUE; }
    virtual int ExitInstance() { return 0; }
};

class QORAPI CWnd : public qor::WindowReceiver, public CQorMsgTarget {
public:
    CWnd();
    ~CWnd() override;
    CWnd(const CWnd&) = delete;
    CWnd& operator=(const CWnd&) = delete;

    // Registers the widget's handle; on the widget's thread. The same handle when called again.
    HWND AttachWindow(QWidget* widget);
    // The handle dies and queued messages are dropped; first thing in the owner's destructor.
    void DetachWindow();
    HWND GetSafeHwnd() const { return hwnd(); }
    QWidget* Widget() const { return m_widget; }

    // Messages of the window itself; the default handles the text messages (id 0 is the widget).
    LRESULT OnMessage(UINT msg, WPARAM wParam, LPARAM lParam) override;

    bool post(std::function<void()> task) override;
    LRESULT handle(UINT msg, WPARAM wParam, LPARAM lParam) override;
    LRESULT control_message(int id, UINT msg, WPARAM wParam, LPARAM lParam) override;
    int set_progress_pos(int id, int pos) override;
    int progress_pos(int id) override;
    bool set_text(int id, const std::u16string& text) override;
    std::u16string text(int id) override;
    void append_text(int id, const std::u16string& text) override;
    int message_box(const std::u16string& text, const std::u16string& caption, UINT type) override;

protected:
    // The widget of a control (id 0: the window); the default finds the child named "id<N>".
    virtual QWidget* ControlWidget(int id) const;

private:
    QPointer<QWidget> m_widget;
    QObject* m_sink = nullptr; // receives the posted tasks on the widget's thread
};

// A MessageBoxW box (MB_* buttons, icon and default button) owned by the widget, or without owner;
// modal, on the GUI thread; returns the ID* answer of the button pressed.
QORAPI int QorShowMessageBoxW(QWidget* owner, const std::u16string& text, const std::u16string& caption,
                              UINT type);

#ifndef IDTRYAGAIN
#define IDTRYAGAIN 10
#endif
#ifndef IDCONTINUE
#define IDCONTINUE 11
#endif
