// The settings window and its page.
#include "SettingSheet.h"
#include "QorDebug.h"
#include "QorGrubInst.h"
#include "QorPavlin.h"
#include "QorWpeDlg.h"
#include "TolvanMain.h"
#include "TolvanStrings.h"
#include <QKeyEvent>
#include <QListWidgetItem>
#include <QResizeEvent>
#include <algorithm>
#include <mutex>
#include <new>

namespace {

using K = CtrlTemplate;

QString tstr(int index) {
    return QString::fromUtf16(TolvanString(index));
}

// The templates of the sheet and its page, registered with the UI library on first use.
UINT SettingTemplate(UINT id) {
    static std::once_flag once;
    // Both templates are registered in the first call, whichever id it asks for; later calls just
    // return their id. The once flag also holds when two threads get here together.
    std::call_once(once, [] {
        QorUiRegisterTemplate({IDD_SETTING_SHEET,
                               QSize(420, 380),
                               true,
                               {{IDOK, K::DefButton, QRect(330, 340, 75, 14), u"Close", WS_TABSTOP, false},
                                {IDC_SETTING_TAB, K::Static, QRect(17, 40, 385, 281), u"", WS_TABSTOP, false}}});
        // The group box first, so the controls inside it lie above it.
        QorUiRegisterTemplate(
            {IDD_SETTING_PAGE,
             QSize(377, 253),
             false,
             {{IDC_SETTING_GROUP, K::GroupBox, QRect(10, 60, 357, 183), u"", 0, false},
              {IDC_PAGE_TITLE, K::Static, QRect(10, 8, 357, 16), u"", 0, false},
              {IDC_AUTO_RUN, K::Button, QRect(10, 32, 357, 16), u"", WS_TABSTOP | BS_AUTOCHECKBOX, false},
              {IDC_AUTO_DELETE, K::Button, QRect(10, 32, 200, 16), u"", WS_TABSTOP | BS_AUTOCHECKBOX, false},
              {IDC_EXPIRE_DAYS, K::Edit, QRect(214, 30, 50, 21), u"", WS_TABSTOP, false},
              {IDC_DAYS_OLD, K::Static, QRect(270, 32, 90, 16), u"", 0, false},
              {IDC_LANG_LABEL, K::Static, QRect(20, 80, 337, 16), u"", 0, false},
              {IDC_LANG_LIST, K::ListBox, QRect(20, 100, 170, 62), u"", WS_TABSTOP, false},
              {IDC_TRANSLATORS_LABEL, K::Static, QRect(200, 100, 157, 16), u"", 0, false},
              {IDC_TRANSLATORS, K::ReadOnlyEdit, QRect(200, 120, 157, 21), u"", WS_TABSTOP, false},
              {IDC_CONSOLE_ACTIVATE, K::Button, QRect(20, 170, 220, 21), u"", WS_TABSTOP, false},
              {IDC_CONSOLE_NOTE, K::Static, QRect(20, 195, 337, 46), u"", 0, false}}});
    });
    // Handing the id back lets the constructors register the templates inside the argument of
    // their base class.
    return id;
}

// The tray program of this program folder.
CString TrayProgram() {
    // The file name is appended directly, so the program folder has to end with a backslash.
    CString path(g_strAppPath);
    path += u"TolvanTray.exe";
    return path;
}

// The Run key, opened for reading and writing (created when missing); NULL on failure.
HKEY OpenRunKey() {
    HKEY key = nullptr;
    // The key lies under the local machine, so the setting applies to all users. The caller has to
    // close the returned key.
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, QOR_RUN_KEY, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_READ | KEY_WRITE,
                        nullptr, &key, nullptr) != ERROR_SUCCESS)
        return nullptr;
    return key;
}

} // namespace

// ---- the page ----

CSettingPage::CSettingPage(QWidget* parent) : CQorBaseDlg(SettingTemplate(IDD_SETTING_PAGE), parent) {}

// Turns the page into a child of the given widget and builds its controls. Changing the parent
// hides a Qt widget, so the page does not appear until the sheet shows it.
BOOL CSettingPage::Create(QWidget* parent) {
    if (!QorFindTemplate(TemplateId()) || !parent) return FALSE;
    setParent(parent, Qt::Widget);
    m_built = true;
    return OnInitDialog();
}

// The order matters: the controls come first, then the texts and languages that fill them, then
// the stored settings are read into members, and DoDataExchange copies those to the controls.
BOOL CSettingPage::OnInitDialog() {
    CQorBaseDlg::OnInitDialog();
    m_editExpire = new CIntEdit();
    SubclassDlgItem(IDC_EXPIRE_DAYS, m_editExpire);
    m_editExpire->PreSubclassWindow();
    m_chkAutoDelete = new CCheckBox();
    SubclassDlgItem(IDC_AUTO_DELETE, m_chkAutoDelete);
    m_chkAutoRun = new CCheckBox();
    SubclassDlgItem(IDC_AUTO_RUN, m_chkAutoRun);
    m_btnConsole = new CQorBtn();
    SubclassDlgItem(IDC_CONSOLE_ACTIVATE, m_btnConsole);
    m_btnConsole->PreSubclassWindow();
    m_listLang = new CFlatListBox();
    SubclassDlgItem(IDC_LANG_LIST, m_listLang);
    m_editTranslators = new CFlatEdit();
    SubclassDlgItem(IDC_TRANSLATORS, m_editTranslators);
    m_editTranslators->setReadOnly(true);

    SetDlgItemText(IDC_PAGE_TITLE, tstr(tolvan::STR_TITLE_SETTING));
    SetDlgItemText(IDC_SETTING_GROUP, tstr(tolvan::STR_MENU_LOG_SET));
    SetDlgItemText(IDC_AUTO_DELETE, tstr(tolvan::STR_DEL_UNLOCK_SNAP));
    SetDlgItemText(IDC_DAYS_OLD, tstr(tolvan::STR_DAY_OLD));
    SetDlgItemText(IDC_LANG_LABEL, tstr(tolvan::STR_STATIC_LANGOPT));
    SetDlgItemText(IDC_TRANSLATORS_LABEL, tstr(tolvan::STR_STATIC_TRANSLATORS));

    // The installed languages; an item's data is its index in the array.
    QorGetLangInfos(m_langs);
    for (size_t i = 0; i < m_langs.GetCount(); i++) {
        // The row is taken from AddString and the array index is kept in the item, so the code
        // below finds a language through the item's data and does not depend on both orders being
        // equal.
        int at = m_listLang->AddString(m_langs[i].name);
        if (QListWidgetItem* item = m_listLang->item(at)) item->setData(Qt::UserRole, int(i));
    }
    // Connected before the first selection. Moving through the list only changes the translators
    // shown; the language itself is set by ApplyLanguage.
    connect(m_listLang, &QListWidget::currentRowChanged, this, [this](int row) { ShowTranslators(row); });
    // Gives the row whose id matches without regard to case, or -1. An empty id matches no row.
    auto find = [this](const CString& id) {
        for (int row = 0; row < m_listLang->count(); row++) {
            size_t i = size_t(m_listLang->item(row)->data(Qt::UserRole).toInt());
            if (!id.IsEmpty() && _wcsicmp(m_langs[i].langid, id) == 0) return row;
        }
        return -1;
    };
    // The id from QorGetLangId is tried first, and QorGetCurLangId only if the list has no row for
    // it. If both fail, no language is selected here.
    int row = find(QorGetLangId());
    if (row < 0) row = find(QorGetCurLangId());
    if (row >= 0) SelectLanguage(row);

    // The expiry settings of the backup folder (not shown).
    UINT days = 7;
    // The expiry belongs to the backup drive, named by the folder's first character: 'D' for a
    // folder on D:, 0 when no folder is set.
    WCHAR letter = theApp.m_strBackupFolder.IsEmpty() ? 0 : theApp.m_strBackupFolder[0];
    m_bAutoDelete = QorGetSnapExpire(letter, days) ? TRUE : FALSE;
    m_nExpireDays = int(days);
    m_editExpire->AddSpin();
    // The days are limited to 1 to 30, starting from the value just read.
    m_editExpire->SetRange(1, 30, m_nExpireDays);

    m_chkAutoRun->setText(tstr(tolvan::STR_AUTO_RUN));
    m_bAutoRun = QueryAutoRun();
    DoDataExchange(FALSE);

    SetConsoleButtonState();

    // These controls are hidden but must still exist, because DoDataExchange reads and writes them
    // together with the visible box.
    m_editExpire->hide();
    m_chkAutoDelete->hide();
    if (QWidget* w = GetDlgItem(IDC_DAYS_OLD)) w->hide();
    return TRUE;
}

// TRUE copies the controls into the members, FALSE the members into the controls. Both directions
// use all three controls, so it may run only after OnInitDialog has created them.
void CSettingPage::DoDataExchange(BOOL save) {
    if (save) {
        m_bAutoDelete = m_chkAutoDelete->SendMessage(BM_GETCHECK, 0, 0) == BST_CHECKED;
        m_bAutoRun = m_chkAutoRun->SendMessage(BM_GETCHECK, 0, 0) == BST_CHECKED;
        m_nExpireDays = m_editExpire->GetValue();
    } else {
        m_chkAutoDelete->SendMessage(BM_SETCHECK, m_bAutoDelete ? BST_CHECKED : BST_UNCHECKED, 0);
        m_chkAutoRun->SendMessage(BM_SETCHECK, m_bAutoRun ? BST_CHECKED : BST_UNCHECKED, 0);
        m_editExpire->SetValue(m_nExpireDays);
    }
}

BOOL CSettingPage::OnCommand(int id, int code) {
    if (code != BN_CLICKED) return FALSE;
    switch (id) {
    // Written to the registry at once, unlike the language, which waits until the sheet is closed
    // with OK.
    case IDC_AUTO_RUN:
        DoDataExchange(TRUE);
        // The box keeps what the user gave it, whatever the registry says.
        if (!WriteAutoRun(m_bAutoRun)) QorMsgBox(u"Failed to modify this setting.", MSGBOX_ERROR, window());
        return TRUE;
    case IDC_CONSOLE_ACTIVATE:
        QorActivateWinpe(theApp.m_nSysDisk, WINPE_ACTIVATE_SETTING);
        // The state is read again instead of assumed, so the button also shows the right action
        // when nothing was changed.
        SetConsoleButtonState();
        return TRUE;
    case IDC_CONSOLE_INACTIVATE:
        QorInactivateWinpe(theApp.m_nSysDisk, FALSE);
        SetConsoleButtonState();
        return TRUE;
    default:
        return FALSE;
    }
}

// TRUE only when the Run value is a string naming the tray program of this very folder. A missing
// value, another type or a copy in another folder counts as off.
BOOL CSettingPage::QueryAutoRun() {
    HKEY key = OpenRunKey();
    if (!key) return FALSE;
    BOOL result = FALSE;
    DWORD type = 0, size = 0;
    // The first query has no buffer and only yields the type and the size in bytes.
    if (RegQueryValueExW(key, QOR_RUN_VALUE, nullptr, &type, nullptr, &size) == ERROR_SUCCESS && type == REG_SZ) {
        // Registry strings need not end with a zero, so one more unit is reserved and stays 0: 20
        // bytes without a terminator give 11 units, the last of them the end mark.
        std::vector<WCHAR> buf(size / sizeof(WCHAR) + 1, 0);
        DWORD got = size;
        // If the value has grown since the first query, this call fails for lack of room and the
        // result stays FALSE.
        if (RegQueryValueExW(key, QOR_RUN_VALUE, nullptr, &type, reinterpret_cast<BYTE*>(buf.data()), &got) ==
                ERROR_SUCCESS &&
            type == REG_SZ) {
            std::u16string value(buf.data());
            // The path as written now (quoted) or as older versions wrote it (bare).
            if (value.size() >= 2 && value.front() == u'"' && value.back() == u'"')
                value = value.substr(1, value.size() - 2);
            // Windows paths ignore case, so the comparison does too.
            result = _wcsicmp(value.c_str(), TrayProgram()) == 0;
        }
    }
    RegCloseKey(key);
    return result;
}

BOOL CSettingPage::WriteAutoRun(BOOL on) {
    HKEY key = OpenRunKey();
    if (!key) return FALSE;
    LSTATUS status;
    if (on) {
        // Quoted: a blank in the program folder would otherwise start another program.
        CString value;
        value.Format(u"\"%s\"", TrayProgram().GetString());
        // The size is in bytes and includes the closing zero: 10 characters are stored as 11 * 2 =
        // 22 bytes.
        status = RegSetValueExW(key, QOR_RUN_VALUE, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.GetString()),
                                DWORD(value.GetLength() + 1) * sizeof(WCHAR));
    } else {
        status = RegDeleteValueW(key, QOR_RUN_VALUE);
    }
    RegCloseKey(key);
    return status == ERROR_SUCCESS;
}

// One button serves two commands. Its control id follows the current state, so a click reaches
// OnCommand with the id of the action the button shows.
void CSettingPage::SetConsoleButtonState() {
    BOOL installed = QorIsGrubMbrInstall(theApp.m_nSysDisk);
    int id = installed ? IDC_CONSOLE_INACTIVATE : IDC_CONSOLE_ACTIVATE;
    int old = QorCtrlId(m_btnConsole);
    if (old != id) {
        // The button moves to its new id: the old entry is dropped, the id is swapped in place so
        // that its position in m_order stays, and the button is added under the new id. Skipped
        // when the id already fits.
        m_items.erase(old);
        std::replace(m_order.begin(), m_order.end(), old, id);
        add_control(id, m_btnConsole);
    }
    m_btnConsole->setText(tstr(installed ? tolvan::STR_CMDBTN_INACTIVATE : tolvan::STR_CMDBTN_ACTIVATE));
    SetDlgItemText(IDC_CONSOLE_NOTE, tstr(installed ? tolvan::STR_CMDNOTE_INACTIVATE : tolvan::STR_CMDNOTE_ACTIVATE));
}

void CSettingPage::SelectLanguage(int item) {
    QListWidgetItem* it = m_listLang->item(item);
    if (!it) return;
    // This is the language that ApplyLanguage compares with later. Picking a row by hand does not
    // come through here, so the comparison still sees the old id.
    m_strCurLangId = m_langs[size_t(it->data(Qt::UserRole).toInt())].langid;
    m_listLang->setCurrentRow(item);
    // Called directly as well, because the list sends no change signal when the row was already
    // the current one.
    ShowTranslators(item);
}

void CSettingPage::ShowTranslators(int item) {
    QListWidgetItem* it = m_listLang->item(item);
    // The list reports row -1 when nothing is current; the translators shown before then stay.
    if (!it) return;
    m_editTranslators->setText(QString::fromUtf16(m_langs[size_t(it->data(Qt::UserRole).toInt())].translators));
}

void CSettingPage::ApplyLanguage() {
    QListWidgetItem* it = m_listLang ? m_listLang->currentItem() : nullptr;
    if (!it) return;
    const CString& id = m_langs[size_t(it->data(Qt::UserRole).toInt())].langid;
    // Without a change nothing is written and no message appears, so closing the window with the
    // same language stays silent.
    if (_wcsicmp(id, m_strCurLangId) == 0) return;
    if (!QorSetLangId(id)) QOR_TRACE(TRACE_ERROR, 0xFFFFFFFF, u"Set language '%s' failed", id.GetString());
    m_strCurLangId = id;
    std::u16string note = TolvanFormat(tolvan::STR_STATIC_LANGNOTE, g_szProductTitle);
    QorMsgBox(note.c_str(), MSGBOX_INFO, window());
}

void CSettingPage::resizeEvent(QResizeEvent* e) {
    CQorBaseDlg::resizeEvent(e);
    // Keeps 10 pixels free at the left, right and bottom and 60 at the top. A page of 377 by 253
    // gives 357 by 183, the size in the template. The group may be missing while the page is still
    // being built.
    if (QWidget* group = GetDlgItem(IDC_SETTING_GROUP))
        group->setGeometry(10, 60, e->size().width() - 20, e->size().height() - 70);
}

void CSettingPage::keyPressEvent(QKeyEvent* e) {
    // Return and Escape belong to the window around the page.
    if (e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter || e->key() == Qt::Key_Escape) {
        // An ignored key event goes on to the parent widget, and so from the page up to the sheet.
        e->ignore();
        return;
    }
    CQorBaseDlg::keyPressEvent(e);
}

// ---- the sheet ----

CSettingSheet::CSettingSheet(QWidget* parent) : CQorDialog(SettingTemplate(IDD_SETTING_SHEET), parent) {}

CSettingSheet::~CSettingSheet() {
    // Deleted here, before the base class destroys the tab. A deleted child leaves its Qt parent,
    // so the tab does not delete it again, and pages whose Create failed early are freed too.
    for (CQorBaseDlg* page : m_pages) delete page;
    m_pages.clear();
}

BOOL CSettingSheet::OnInitDialog() {
    CQorDialog::OnInitDialog();
    setWindowTitle(tstr(tolvan::STR_MENU_LOG_SET));
    if (m_ok) m_ok->setText(tstr(tolvan::STR_CLOSE));

    // The tab control in the client area, 8 pixels in from every side.
    m_tab = new CQorTab();
    // Without the tab the sheet still opens, just without a page; AppendPage and OnSelChange check
    // for the NULL left here.
    if (!SubclassDlgItem(IDC_SETTING_TAB, m_tab)) {
        delete m_tab;
        m_tab = nullptr;
        return TRUE;
    }
    m_tab->PreSubclassWindow();
    CRect client;
    GetClientPos(client);
    client.DeflateRect(8, 8);
    m_tab->setGeometry(client.toQRect());

    if (!AppendPage(new (std::nothrow) CSettingPage())) return TRUE;

    // Starts at 0,0 because the pages are children of the tab and are placed relative to it.
    // AdjustRect then cuts the area down to the part below the tab labels, so the tab needs its
    // final size first.
    CRect area(0, 0, m_tab->width(), m_tab->height());
    m_tab->AdjustRect(FALSE, &area);
    for (CQorBaseDlg* page : m_pages) {
        page->setGeometry(area.toQRect());
        page->hide();
    }
    // There is at least one page here, since a failed AppendPage has already returned.
    m_nCurPage = 0;
    m_pages[0]->show();
    return TRUE;
}

BOOL CSettingSheet::AppendPage(CSettingPage* page) {
    if (!page) {
        QOR_TRACE(TRACE_ERROR, 0, u"Memory out, dlg=%d", IDD_SETTING_PAGE);
        return FALSE;
    }
    // Added before Create, so the sheet owns the page from now on and its destructor frees it even
    // when a step below fails.
    m_pages.push_back(page);
    if (!m_tab || !page->Create(m_tab)) {
        QOR_TRACE(TRACE_ERROR, 0, u"Create dlg %d failed", IDD_SETTING_PAGE);
        return FALSE;
    }
    // Inserted at the end, so the tab's index equals the page's index in m_pages. OnSelChange
    // relies on that.
    if (m_tab->InsertItem(m_tab->GetItemCount(), TolvanString(tolvan::STR_MENU_LOG_SET)) < 0) {
        QOR_TRACE(TRACE_ERROR, 0, u"Add item failed, dlg=%d", IDD_SETTING_PAGE);
        return FALSE;
    }
    return TRUE;
}

void CSettingSheet::OnSelChange() {
    int sel = m_tab ? m_tab->GetCurSel() : -1;
    if (sel < 0 || sel >= int(m_pages.size())) return;
    // The old index is checked too, because no page may have been current before. The old page is
    // hidden first, as all pages lie in the same area.
    if (m_nCurPage >= 0 && m_nCurPage < int(m_pages.size())) m_pages[size_t(m_nCurPage)]->hide();
    m_nCurPage = sel;
    m_pages[size_t(sel)]->show();
}

LRESULT CSettingSheet::OnMessage(UINT msg, WPARAM wParam, LPARAM lParam) {
    if (msg == WM_NOTIFY && lParam) {
        const auto* hdr = reinterpret_cast<const NMHDR*>(lParam);
        // Both the sender and the code must match; all other messages go to the base class.
        if (hdr->idFrom == IDC_SETTING_TAB && hdr->code == TCN_SELCHANGE) {
            OnSelChange();
            return 0;
        }
    }
    return CQorDialog::OnMessage(msg, wParam, lParam);
}

void CSettingSheet::OnOK() {
    // Only the language is still open at this point, as the start setting and the console were
    // handled on their own clicks. Only this path applies it, so closing the sheet any other way
    // drops the pick.
    for (CQorBaseDlg* page : m_pages) {
        if (auto* settings = dynamic_cast<CSettingPage*>(page)) {
            settings->ApplyLanguage();
            break;
        }
    }
    done(IDOK);
}

// ---- the settings window run ----

void CTolvanMainApp::RunSettingSheet() {
    CSettingSheet sheet;
    // The result is not needed, since the page stores its changes itself.
    sheet.DoModal();
}
