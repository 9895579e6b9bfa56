// Skinned buttons: push, bitmap, command and flat buttons, check box, radio button and hyperlink.
#pragma once
#include "QorWnd.h"
#include <QAbstractButton>
#include <QLabel>
#include <QTimer>

// Painting state of the push and bitmap buttons (index into the skin and the strips).
enum { BTN_NORMAL = 0, BTN_HOT = 1, BTN_PUSHED = 2, BTN_DISABLED = 3 };

// The common part: hover by enter and leave, the button messages, the owner-draw style.
class QORAPI CQorButtonBase : public QAbstractButton {
    Q_OBJECT
public:
    explicit CQorButtonBase(QWidget* parent = nullptr);
    virtual LRESULT SendMessage(UINT msg, WPARAM wParam, LPARAM lParam);
    BOOL IsHover() const { return m_hover; }
    // The state the push and bitmap buttons paint: disabled, pushed, hot, normal (first that holds).
    int DrawState() const;

protected:
    void enterEvent(QEnterEvent* e) override;
    void leaveEvent(QEvent* e) override;
    BOOL m_hover = FALSE;
};

class QORAPI CQorBtn : public CQorButtonBase {
    Q_OBJECT
public:
    explicit CQorBtn(QWidget* parent = nullptr);
    // Owner-drawn and 21 px high, at the same left, top and width.
    void PreSubclassWindow();
    LRESULT SendMessage(UINT msg, WPARAM wParam, LPARAM lParam) override;

protected:
    void paintEvent(QPaintEvent*) override;
};

class QORAPI CBmpBtn : public CQorButtonBase {
    Q_OBJECT
public:
    explicit CBmpBtn(QWidget* parent = nullptr);
    BOOL Create(UINT bitmapId, const RECT& rect, QWidget* parent, UINT id);
    BOOL SetBtn(UINT bitmapId);
    void PreSubclassWindow();

protected:
    void paintEvent(QPaintEvent*) override;
    QImage m_strip;
};

class QORAPI CCmdBtn : public CQorButtonBase {
    Q_OBJECT
public:
    explicit CCmdBtn(QWidget* parent = nullptr);
    BOOL Create(UINT iconId, LPCWSTR note, const RECT& rect, QWidget* parent, UINT id);
    BOOL SetBtn(UINT iconId, LPCWSTR note);
    const QString& Note() const { return m_note; }

protected:
    void paintEvent(QPaintEvent*) override;
    QIcon m_icon;
    QString m_note;
};

class QORAPI CFlatBtn : public CQorButtonBase {
    Q_OBJECT
public:
    explicit CFlatBtn(QWidget* parent = nullptr);
    void SetIcon(const QIcon& icon, CSize size);
    void SetIcon(const QIcon& icon, const QIcon& pushed, CSize size);
    void SetBitmap(const QImage& bitmap);
    BOOL IsHighlighted() const { return m_highlighted; }
    // One step of the hover timer (also run at once on a mouse move).
    void TimerStep();

protected:
    void mouseMoveEvent(QMouseEvent* e) override;
    void mousePressEvent(QMouseEvent* e) override;
    void mouseReleaseEvent(QMouseEvent* e) override;
    void paintEvent(QPaintEvent*) override;
    BOOL m_pressed = FALSE;
    BOOL m_highlighted = FALSE;
    int m_cxIcon = 0, m_cyIcon = 0;
    QIcon m_iconNormal, m_iconPushed;
    QImage m_bitmap;
    QTimer m_timer;
};

// Painted check box and radio button: their own checked state, sprites by state + 3 x check.
class QORAPI CCheckBox : public CQorButtonBase {
    Q_OBJECT
public:
    explicit CCheckBox(QWidget* parent = nullptr);
    LRESULT SendMessage(UINT msg, WPARAM wParam, LPARAM lParam) override;
    void AdjustFitText();
    // The sprite painted now: state (normal 0, hot 1, disabled 2) + 3 x check.
    int SpriteIndex() const;

protected:
    void paintEvent(QPaintEvent*) override;
    void mousePressEvent(QMouseEvent* e) override;
    void mouseReleaseEvent(QMouseEvent* e) override;
    void mouseDoubleClickEvent(QMouseEvent* e) override;
    void changeEvent(QEvent* e) override;
    void paintBox(const QImage& sprites, int size, int y, bool masked, const QFont& font);
    BOOL m_checked = FALSE;
};

class QORAPI CRadioBox : public CCheckBox {
    Q_OBJECT
public:
    explicit CRadioBox(QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent*) override;
    void mousePressEvent(QMouseEvent* e) override;
    void mouseReleaseEvent(QMouseEvent* e) override;
    void mouseDoubleClickEvent(QMouseEvent* e) override;
};

class QORAPI CHyperLink : public QLabel {
    Q_OBJECT
public:
    explicit CHyperLink(QWidget* parent = nullptr);
    void PreSubclassWindow();
    void SetURL(LPCWSTR address);
    void SetColors(COLORREF link, COLORREF visited, COLORREF hover = 0xFFFFFFFF);
    void SetVisited(BOOL visited);
    void SetAutoSize(BOOL adjust);
    void SetUnderline(BOOL underline);
    const QString& URL() const { return m_url; }
    BOOL IsVisited() const { return m_visited; }
    BOOL IsOver() const { return m_over; }
    // The colour the text is drawn in now.
    COLORREF TextColour() const;

protected:
    void mouseMoveEvent(QMouseEvent* e) override;
    void mouseReleaseEvent(QMouseEvent* e) override;
    void paintEvent(QPaintEvent*) override;
    void Refit();

    COLORREF m_crLink = 0xEE0000, m_crVisited = 0x8B1A55, m_crHover;
    BOOL m_over = FALSE, m_visited = FALSE, m_underline = TRUE, m_adjust = TRUE;
    QString m_url;
    QFont m_font;
    bool m_subclassed = false;
};
