/*
 * Runs a dialog of several pages, showing one at a time and turning button commands into questions
 * to the active page. The page's answer to Back or Next allows the step, refuses it or names
 * another page by template id. Page changes go through SetActivePage, where the old page may
 * refuse and the new one sets itself up before it is shown. The wizard class adds a painted frame
 * and caption, skinned buttons and window dragging. Pages stay the property of the caller; the
 * sheet is their Qt parent only while they are in its list.
 */
#include "QorWizard.h"
#include <QFrame>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QWindow>

CPropertyPage::CPropertyPage(UINT templateId) : m_template(templateId) {
    setFont(QorGuiFont());
}

// Null while the page is in no sheet, for example before AddPage or after RemovePage.
CPropertySheet* CPropertyPage::Sheet() const {
    return dynamic_cast<CPropertySheet*>(parentWidget());
}

void CPropertyPage::paintEvent(QPaintEvent*) {
    QPainter p(this);
    QorFillRect(&p, CRect(0, 0, width(), height()), 0xFFFFFF);
}

CPropertySheet::CPropertySheet(const QString& caption, QWidget* parent, bool finish)
    : CQorBaseDlg(0, parent), m_caption(caption) {
    resize(500, 380);
    setWindowTitle(caption);
    // Next and Finish share the place at x 310, and SetWizardButtons decides which is visible. A
    // sheet built without Finish keeps Next visible throughout.
    struct {
        int id, x;
        const char* text;
    } buttons[] = {{ID_WIZBACK, 230, "< Back"},
                   {ID_WIZNEXT, 310, "Next >"},
                   {ID_WIZFINISH, 310, "Finish"},
                   {IDCANCEL, 400, "Cancel"}};
    for (auto& b : buttons) {
        if (b.id == ID_WIZFINISH && !finish) continue;
        auto* w = new QPushButton(QString::fromUtf8(b.text), this);
        // Otherwise Qt could make one of these the dialog's default button and press it on Enter.
        w->setAutoDefault(false);
        w->setGeometry(b.x, height() - 45, 75, 23);
        add_control(b.id, w);
    }
    auto* line = new QFrame(this);
    line->setFrameShape(QFrame::HLine);
    line->setGeometry(7, height() - 55, width() - 14, 2);
    add_control(ID_WIZLINE, line);
}

// Qt deletes a widget's children along with it, so the pages are detached first and stay with
// their owner.
CPropertySheet::~CPropertySheet() {
    for (CPropertyPage* p : m_pages) {
        p->hide();
        p->setParent(nullptr);
    }
}

void CPropertySheet::AddPage(CPropertyPage* page) {
    page->setParent(this);
    // Without an explicit hide, Qt would show every page together with the sheet.
    page->hide();
    m_pages.push_back(page);
}

// Keeps m_active on the same page. With three pages and the last active, removing the first lowers
// m_active from 2 to 1; removing the active last page activates index min(2, 1) = 1 instead.
void CPropertySheet::RemovePage(CPropertyPage* page) {
    auto it = std::find(m_pages.begin(), m_pages.end(), page);
    if (it == m_pages.end()) return;
    int index = int(it - m_pages.begin());
    m_pages.erase(it);
    page->hide();
    page->setParent(nullptr);
    if (index == m_active) {
        // Another page may have slid into this index. Clearing it first keeps SetActivePage from
        // taking that page for the old one and asking it to leave.
        m_active = -1;
        if (!m_pages.empty()) SetActivePage(std::min(index, int(m_pages.size()) - 1));
    } else if (index < m_active) {
        m_active--;
    }
}

// Returns FALSE for an index out of range or when the old page refuses to leave, and in both cases
// the current page stays.
BOOL CPropertySheet::SetActivePage(int index) {
    if (index < 0 || index >= int(m_pages.size())) return FALSE;
    if (CPropertyPage* old = GetActivePage()) {
        if (!old->OnKillActive()) return FALSE;
        old->hide();
    }
    m_active = index;
    CPropertyPage* p = m_pages[size_t(index)];
    // The page sets itself up while still hidden, so it doesn't appear at its old position first.
    // m_active already names it, so a query to the sheet from here gives the new page.
    p->OnSetActive();
    p->show();
    update();
    // The buttons follow the new page at once, not only when the event loop next goes idle.
    OnUpdateCmdUI();
    return TRUE;
}

// With PSWIZB_BACK and PSWIZB_FINISH, Back is enabled, Finish takes the place of Next, and Next is
// hidden and disabled. PSWIZB_DISABLEDFINISH shows Finish greyed out.
void CPropertySheet::SetWizardButtons(DWORD flags) {
    if (QWidget* b = GetDlgItem(ID_WIZBACK)) b->setEnabled(flags & PSWIZB_BACK);
    QWidget* next = GetDlgItem(ID_WIZNEXT);
    QWidget* finish = GetDlgItem(ID_WIZFINISH);
    bool fin = flags & (PSWIZB_FINISH | PSWIZB_DISABLEDFINISH);
    if (finish) {
        finish->setVisible(fin);
        finish->setEnabled(flags & PSWIZB_FINISH);
    }
    if (next) {
        next->setVisible(!fin || !finish);
        next->setEnabled(flags & PSWIZB_NEXT);
    }
}

BOOL CPropertySheet::OnInitDialog() {
    CQorBaseDlg::OnInitDialog();
    // A start index out of range falls back to the first page. In an empty sheet SetActivePage
    // refuses 0 as well, and no page is shown.
    SetActivePage(m_start >= 0 && m_start < int(m_pages.size()) ? m_start : 0);
    return TRUE;
}

// An answer of -1 stays on the page, 0 moves by step, and any other value is a template id. An id
// that no page has changes nothing, and a step past either end is refused by SetActivePage.
void CPropertySheet::JumpBy(LRESULT r, int step) {
    if (r == -1) return;
    if (r == 0) {
        SetActivePage(m_active + step);
        return;
    }
    for (size_t i = 0; i < m_pages.size(); i++)
        if (m_pages[i]->TemplateId() == UINT(r)) {
            SetActivePage(int(i));
            return;
        }
}

void CPropertySheet::Back() {
    if (CPropertyPage* p = GetActivePage()) JumpBy(p->OnWizardBack(), -1);
}
void CPropertySheet::Next() {
    if (CPropertyPage* p = GetActivePage()) JumpBy(p->OnWizardNext(), +1);
}
// The page can refuse by returning zero. Otherwise the dialog ends with ID_WIZFINISH as its
// result, which the caller can tell from IDCANCEL.
void CPropertySheet::Finish() {
    CPropertyPage* p = GetActivePage();
    if (p && !p->OnWizardFinish()) return;
    done(ID_WIZFINISH);
}

void CPropertySheet::OnCancel() {
    CPropertyPage* p = GetActivePage();
    if (p && !p->OnQueryCancel()) return;
    done(IDCANCEL);
}

LRESULT CPropertySheet::OnMessage(UINT msg, WPARAM wParam, LPARAM lParam) {
    if (msg == PSM_SETWIZBUTTONS) {
        SetWizardButtons(DWORD(lParam));
        return 0;
    }
    if (msg == WM_COMMAND) {
        switch (LOWORD(wParam)) {
        case ID_WIZBACK:
            Back();
            return 0;
        case ID_WIZNEXT: {
            // A command queued while the page still allowed it (Enter, a click) is checked again.
            OnUpdateCmdUI();
            QWidget* next = GetDlgItem(ID_WIZNEXT);
            if (!next || next->isEnabled()) Next();
            return 0;
        }
        case ID_WIZFINISH:
            Finish();
            return 0;
        default:
            break;
        }
    }
    return CQorBaseDlg::OnMessage(msg, wParam, lParam);
}

// m_dwWizButtons is read during this call, so a derived page has to set it before calling the base
// method. In a sheet that is not a CQorWizard, neither the placing nor the button flags happen.
BOOL CQorPage::OnSetActive() {
    if (auto* w = dynamic_cast<CQorWizard*>(Sheet())) {
        w->MovePage(this);
        QorPostToParent(this, PSM_SETWIZBUTTONS, 0, LPARAM(m_dwWizButtons));
    }
    return CPropertyPage::OnSetActive();
}

CQorWizard::CQorWizard(BOOL, UINT type, LPCWSTR caption, UINT bitmapId, void* data, bool finish)
    : CPropertySheet(QString(), nullptr, finish), m_type(type), m_data(data) {
    setWindowFlags(Qt::Dialog | Qt::FramelessWindowHint);
    // With the built-in text "%s Wizard", a caption "Setup" becomes "Setup Wizard". A null caption
    // counts as empty.
    m_title = QString::fromStdU16String(qor::fmt::wformat(QorUiString(STR_WIZ), caption ? caption : u""));
    setWindowTitle(m_title);
    m_header = QorUiLoadBitmap(bitmapId);
    m_titleFont = QorCaptionFont();
}

BOOL CQorWizard::OnInitDialog() {
    if (!QorUiLoadBitmap(3023).isNull()) {
        m_close = new CBmpBtn();
        if (m_close->Create(3023, CRect(width() - 50, 1, width() - 8, 18), this, IDC_CLOSE_BTN))
            add_control(IDC_CLOSE_BTN, m_close);
        else {
            delete m_close;
            m_close = nullptr;
        }
    }
    // The null event asks only for the window mask and the close button's place.
    resizeEvent(nullptr);
    if (QWidget* line = GetDlgItem(ID_WIZLINE)) line->hide();
    const int ids[4] = {IDCANCEL, ID_WIZBACK, ID_WIZNEXT, ID_WIZFINISH};
    const QString texts[4] = {QString::fromUtf16(QorUiString(STR_CANCEL)),
                              QStringLiteral("< %1").arg(QString::fromUtf16(QorUiString(STR_BACK))),
                              QStringLiteral("%1 >").arg(QString::fromUtf16(QorUiString(STR_NEXT))),
                              QString::fromUtf16(QorUiString(STR_FINISH))};
    for (int i = 0; i < 4; i++) {
        QWidget* plain = GetDlgItem(ids[i]);
        // The Finish button is absent when the wizard was built without it.
        if (!plain) continue;
        // Measured from the bottom edge: with a height of 380 and a button 23 high, y becomes 380
        // - 17 - 23 = 340.
        plain->move(plain->x(), height() - 17 - plain->height());
        m_btn[i] = new CQorBtn();
        SubclassDlgItem(ids[i], m_btn[i]);
        m_btn[i]->setText(texts[i]);
        m_btn[i]->PreSubclassWindow();
    }
    // The base call comes last because it activates the first page, which looks the buttons up by
    // id and must find the skinned ones.
    return CPropertySheet::OnInitDialog();
}

// Next needs both the page's current consent and its PSWIZB_NEXT flag. For a page of another class
// the button stays as it was.
void CQorWizard::OnUpdateCmdUI() {
    auto* page = dynamic_cast<CQorPage*>(GetActivePage());
    if (!page) return;
    if (QWidget* next = GetDlgItem(ID_WIZNEXT))
        next->setEnabled(page->OnEnableNext() && (page->m_dwWizButtons & PSWIZB_NEXT));
}

// The flag is kept besides greying the button, because OnMessage tests it when a close command
// arrives.
void CQorWizard::DisableClose(BOOL disable) {
    m_closeDisabled = disable;
    if (m_close) m_close->setEnabled(!disable);
}

// The sheet itself paints the header texts, so their band is repainted on a page change. At 500 x
// 380 a page with a header title starts at y 96 and is 380 - 59 - 96 = 225 high; without one it
// starts at 40 and is 281 high.
void CQorWizard::MovePage(CPropertyPage* page) {
    update(QRect(15, 38, width() - 16 - 15, 88 - 38));
    int top = page->m_headerTitle.isEmpty() ? 40 : 96;
    page->setGeometry(17, top, width() - 17 - 17, height() - 59 - top);
}

LRESULT CQorWizard::OnMessage(UINT msg, WPARAM wParam, LPARAM lParam) {
    if (msg == WM_COMMAND && LOWORD(wParam) == IDC_CLOSE_BTN) {
        // The system close command: the sheet's own close handling, which is Cancel.
        if (!m_closeDisabled) OnCancel();
        return 0;
    }
    return CPropertySheet::OnMessage(msg, wParam, lParam);
}

void CQorWizard::resizeEvent(QResizeEvent* e) {
    if (e) CPropertySheet::resizeEvent(e);
    QRegion region(0, 0, width(), height());
    // Pixels taken off each end of the outermost three rows, at the top and mirrored at the
    // bottom, to round the corners. The mask depends on the size, so it is rebuilt on every
    // resize.
    const int cut[3] = {2, 1, 1};
    for (int i = 0; i < 3; i++) {
        region -= QRegion(0, i, cut[i], 1);
        region -= QRegion(width() - cut[i], i, cut[i], 1);
        region -= QRegion(0, height() - 1 - i, cut[i], 1);
        region -= QRegion(width() - cut[i], height() - 1 - i, cut[i], 1);
    }
    setMask(region);
    if (m_close) m_close->setGeometry(width() - 50, 1, 42, 17);
}

void CQorWizard::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.save();
    CRect r(0, 0, width(), height());
    // At 500 x 380 this is (7, 30, 492, 372). The header picture starts at x 436 and the texts end
    // at 428, which leaves a gap of 8 between them.
    CRect c(r.left + 7, r.top + 30, r.right - 8, r.bottom - 8);
    DrawClientFrame(&p, TRUE, c);
    CPropertyPage* page = GetActivePage();
    if (page && !page->m_headerTitle.isEmpty()) {
        if (!m_header.isNull()) p.drawImage(QRect(c.right - 56, c.top + 8, 48, 48), m_header);
        p.setPen(Qt::black);
        p.setFont(m_titleFont);
        p.drawText(QRect(c.left + 8, c.top + 8, c.right - 64 - c.left - 8, 18),
                   Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, page->m_headerTitle);
        if (!page->m_headerSubTitle.isEmpty()) {
            p.setFont(QorGuiFont());
            p.drawText(QRect(c.left + 24, c.top + 30, c.right - 64 - c.left - 24, 26),
                       Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap, page->m_headerSubTitle);
        }
    }
    // The caption is painted last and clipped to the border around the client area, so it can't
    // cover the header drawn above.
    QRegion clip(r.toQRect());
    clip -= QRegion(c.toQRect());
    p.setClipRegion(clip);
    DrawCaptionBar(&p, this, r);
    p.restore();
}

int CQorWizard::OnNcHitTest(QPoint global) const {
    // The close button lies inside the caption's rows, so it is tested first; otherwise a press on
    // it would count as a drag.
    if (m_close && QRect(m_close->mapToGlobal(QPoint(0, 0)), m_close->size()).contains(global))
        return HTCLIENT;
    if (global.y() <= mapToGlobal(QPoint(0, 0)).y() + 32) return HTCAPTION;
    return HTCLIENT;
}

void CQorWizard::mousePressEvent(QMouseEvent* e) {
    QPoint g = e->globalPosition().toPoint();
    if (e->button() == Qt::LeftButton && OnNcHitTest(g) == HTCAPTION) {
        // The window system is asked to do the move. If it declines, the drag is done by hand from
        // the pointer's offset to the window: pressed at (130, 110) with the window at (100, 100),
        // the offset is (30, 10), and a pointer at (150, 120) puts the window at (120, 110).
        if (windowHandle() && windowHandle()->startSystemMove()) return;
        m_dragging = true;
        m_dragFrom = g - pos();
        return;
    }
    m_dragging = false;
    CPropertySheet::mousePressEvent(e);
}

void CQorWizard::mouseMoveEvent(QMouseEvent* e) {
    // The button state is tested as well, so a move with the left button up leaves the window in
    // place even while m_dragging is still set.
    if (m_dragging && (e->buttons() & Qt::LeftButton)) move(e->globalPosition().toPoint() - m_dragFrom);
    CPropertySheet::mouseMoveEvent(e);
}
