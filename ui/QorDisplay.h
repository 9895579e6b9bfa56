// Painted display controls: the progress bar, the information static and the partition resize picture.
#pragma once
#include "QorWnd.h"
#include <QCursor>
#include <QImage>
#include <QVector>

// The three drag messages go to the parent with the start in wParam and the end in lParam, both
// without the handle pixels.
#define WM_RESIZE_MOVE (WM_USER + 508)
#define WM_RESIZE_START (WM_USER + 509)
#define WM_RESIZE_END (WM_USER + 510)

class QORAPI CProgressBar : public QWidget {
    Q_OBJECT
public:
    explicit CProgressBar(QWidget* parent = nullptr);
    void PreSubclassWindow();
    void SetRange32(int lower, int upper);
    void GetRange(int& lower, int& upper) const {
        lower = m_lower;
        upper = m_upper;
    }
    // The previous position; the new one is kept within the range.
    int SetPos(int position);
    int GetPos() const { return m_pos; }
    // (position - lower) / (upper - lower), within 0..1; 0 for an empty range.
    double CalcFraction(int position) const;
    void SetVertical(bool vertical) {
        m_vertical = vertical;
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override;
    // While this is null, the filled part is painted in the system highlight colour.
    QImage m_bar;
    int m_lower = 0, m_upper = 100, m_pos = 0;
    bool m_vertical = false;
};

// One row of CQorInfo; AddItem has already put the colon on a name that is not empty.
struct INFOITEM {
    CString name;
    CString value;
};

class QORAPI CQorInfo : public QWidget {
    Q_OBJECT
public:
    explicit CQorInfo(QWidget* parent = nullptr);
    void AddItem(LPCWSTR name, LPCWSTR value);
    void RemoveAll();
    const QVector<INFOITEM>& Items() const { return m_items; }

protected:
    void paintEvent(QPaintEvent*) override;
    QVector<INFOITEM> m_items;
};

// One partition as a bar: drag its start, its end or the whole of it. Each picture keeps its own state.
class QORAPI CPartitionResizePic : public QWidget {
    Q_OBJECT
public:
    explicit CPartitionResizePic(QWidget* parent = nullptr);
    // Places the widget but does not lay out the partition; InvalidateCtrl does that from the size
    // given here.
    virtual BOOL Create(DWORD style, const RECT& rect, QWidget* parent, UINT id);
    void InvalidateCtrl();
    void resize_area_draw_partition();
    void resize_area_set_disable_resize(BOOL disable) { m_disabled = disable; }
    // The setters for the edges, the used size and the type do not redraw. Call
    // resize_area_draw_partition after the last of them.
    void resize_area_set_x_start(int x);
    void resize_area_set_x_end(int x);
    void resize_area_set_used(int used) { m_used = used; }
    void resize_area_set_size_limits(int min, int max);
    void resize_area_get_size_limits(int* min, int* max) const;
    void resize_area_set_partition_type(int type) { m_type = type; }
    int resize_area_get_used() const { return m_used; }
    int resize_area_get_x_start() const { return m_xStart; }
    int resize_area_get_x_end() const { return m_xEnd - 16; }
    int resize_area_get_part_len() const { return m_partLen; }
    // Null until the first InvalidateCtrl or resize_area_draw_partition.
    const QImage& Picture() const { return m_memory; }

protected:
    void paintEvent(QPaintEvent*) override;
    void mousePressEvent(QMouseEvent* e) override;
    void mouseReleaseEvent(QMouseEvent* e) override;
    void mouseMoveEvent(QMouseEvent* e) override;
    void leaveEvent(QEvent* e) override;
    bool OnStartHandle(int x, int y) const;
    bool OnEndHandle(int x, int y) const;
    bool OnBody(int x) const;

    QImage m_memory;
    CRect m_client;
    // m_xEnd, m_min and m_max include the 16 handle pixels, while m_xStart and m_partLen do not.
    // The public setters and getters add or take off the 16, so limits of 30..150 are held here as
    // 46..166.
    int m_width = 0, m_partLen = 0, m_xStart = 0, m_xEnd = 0, m_used = 0, m_free = 0, m_min = 0, m_max = 0,
        m_type = 0, m_lastX = 0;
    // At most one of the three drag flags is set at a time: a press clears them all before
    // choosing. m_disabled blocks the two edge handles but not moving the whole.
    BOOL m_disabled = FALSE, m_dragStart = FALSE, m_dragEnd = FALSE, m_dragMove = FALSE, m_tracking = FALSE;
};
