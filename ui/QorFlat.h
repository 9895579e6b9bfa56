// Flat-bordered edits, rich edit, combo box, date-time picker, list boxes, list view and header.
#pragma once
#include "QorWnd.h"
#include <QComboBox>
#include <QDateTimeEdit>
#include <QHeaderView>
#include <QLineEdit>
#include <QListWidget>
#include <QTextEdit>
#include <QTreeWidget>
#include <set>

#define LB_ERR (-1)
#define CFE_BOLD 0x0001u
#define CFE_ITALIC 0x0002u
#define CFE_UNDERLINE 0x0004u
#define CFE_STRIKEOUT 0x0008u
#define PFA_LEFT 1
#define PFA_RIGHT 2
#define PFA_CENTER 3

// The flat border: grey outside, the inner colour 1 px inside.
QORAPI void QorDrawFlatBorder(QPainter* dc, const QRect& window, COLORREF inner);

class QORAPI CFlatEdit : public QLineEdit {
    Q_OBJECT
public:
    explicit CFlatEdit(QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* e) override;
};

// The spin button of an integer edit: the upper half reports delta -1, the lower +1.
class QORAPI CSpinButtonCtrl : public QWidget {
    Q_OBJECT
public:
    explicit CSpinButtonCtrl(QWidget* parent);
signals:
    void deltaPos(int delta);

protected:
    void mousePressEvent(QMouseEvent* e) override;
    void paintEvent(QPaintEvent*) override;
};

class QORAPI CIntEdit : public CFlatEdit {
    Q_OBJECT
public:
    explicit CIntEdit(QWidget* parent = nullptr);
    void PreSubclassWindow();
    BOOL AddSpin();
    void SetRange(int min, int max, int value);
    int GetValue() const;
    void SetValue(int value);
    CSpinButtonCtrl* Spin() const { return m_spin; }
    // The spin's notification: the value moves by -delta, wrapping at the ends.
    LRESULT OnDeltaPos(int delta);

protected:
    void keyPressEvent(QKeyEvent* e) override;
    int m_min = 0, m_max = 0;
    CSpinButtonCtrl* m_spin = nullptr;
};

class QORAPI CFlatRichEdit : public QTextEdit {
    Q_OBJECT
public:
    explicit CFlatRichEdit(QWidget* parent = nullptr);
    BOOL SetFormat(LONG height, COLORREF colour, DWORD effects);
    template <class... A> void InsertText(int position, qor::fmt::WFormat<A...> format, const A&... args) {
        InsertString(position, qor::fmt::wformat(format.str, args...));
    }
    void InsertString(int position, std::u16string text);
    void DeleteText(int start, int end);
    void ClearText();
    BOOL SetAlign(WORD alignment);
    BOOL SetIndent(LONG start, LONG right);
    LONG FormatHeightTwips() const { return m_height; }

protected:
    BOOL AutoURLDetect(BOOL enable);
    bool event(QEvent* e) override;
    LONG m_height = 0; // twips
    COLORREF m_colour = 0;
    DWORD m_effects = 0;
    QString m_face;
    bool m_autoUrl = false;
};

class QORAPI CFlatCombo : public QComboBox {
    Q_OBJECT
public:
    explicit CFlatCombo(QWidget* parent = nullptr);
    void PreSubclassWindow();

protected:
    void paintEvent(QPaintEvent* e) override;
};

class QORAPI CFlatDateTime : public QDateTimeEdit {
    Q_OBJECT
public:
    explicit CFlatDateTime(QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* e) override;
};

// A list box that keeps its horizontal scroll extent fitted to its texts.
class QORAPI CFlatListBox : public QListWidget {
    Q_OBJECT
public:
    explicit CFlatListBox(QWidget* parent = nullptr);
    int AddString(LPCWSTR text);
    int InsertString(int index, LPCWSTR text);
    int DeleteString(int index);
    void ResetContent();
    int GetCount() const { return count(); }
    int StoredExtent() const { return m_extent; }
    // What LB_SETHORIZONTALEXTENT last gave the list.
    int GetHorizontalExtent() const { return m_listExtent; }

protected:
    bool event(QEvent* e) override;
    int TextWidth(const QString& s) const;
    void SetHorizontalExtent(int extent);
    int m_extent = 0;
    int m_listExtent = 0;
    bool m_border = true;
};

class QORAPI CDragLB : public CFlatListBox {
    Q_OBJECT
public:
    explicit CDragLB(QWidget* parent = nullptr);
    void PreSubclassWindow();
    void EnableDrag(BOOL enable);
    BOOL IsDragEnabled() const { return m_drag; }

protected:
    BOOL m_drag = FALSE;
};

class QORAPI CFlatHdr : public QHeaderView {
    Q_OBJECT
public:
    explicit CFlatHdr(QWidget* parent = nullptr);
    void InitializeHeader();
    int SetSortImage(int column, BOOL ascending);
    // A column's own bitmap (such a column keeps its own drawing).
    void SetItemBitmap(int column, const QImage& bitmap);
    bool IsOwnerDrawn(int column) const { return m_ownerDrawn.count(column) != 0; }
    int SortColumn() const { return m_sortColumn; }
    BOOL SortAscending() const { return m_ascending; }

protected:
    void paintEvent(QPaintEvent* e) override;
    void paintSection(QPainter* p, const QRect& rect, int logicalIndex) const override;
    void mousePressEvent(QMouseEvent* e) override;
    void mouseReleaseEvent(QMouseEvent* e) override;
    int m_pressed = -1; // the column under the pressed left button
    BOOL m_ascending = TRUE;
    int m_offset = 6;
    int m_sortColumn = -1;
    std::set<int> m_ownerDrawn;
    std::map<int, QImage> m_bitmaps;
};

// A report list view with a flat 1-px border and a flat header.
class QORAPI CFlatList : public QTreeWidget {
    Q_OBJECT
public:
    explicit CFlatList(QWidget* parent = nullptr);
    void PreSubclassWindow();
    CFlatHdr* Header() const { return m_header; }

protected:
    bool event(QEvent* e) override;
    void updateGeometries() override;
    CFlatHdr* m_header = nullptr;
    bool m_flat = false;
    bool m_placing = false;
};
