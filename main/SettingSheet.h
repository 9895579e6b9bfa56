// The settings window: one page in a tab control with the program's language, the tray program's start at
// logon and the recovery console's activation.
#pragma once
#include "QorDlg.h"
#include "QorFrame.h"
#include "QorLang.h"
#include <vector>

#define IDD_SETTING_SHEET 130
#define IDD_SETTING_PAGE 105

#define IDC_SETTING_TAB 1084
#define IDC_EXPIRE_DAYS 1099
#define IDC_AUTO_DELETE 1098
#define IDC_AUTO_RUN 1120
#define IDC_CONSOLE_ACTIVATE 1121
#define IDC_CONSOLE_INACTIVATE 1122
#define IDC_LANG_LIST 1213
#define IDC_TRANSLATORS 1281
#define IDC_PAGE_TITLE 1075
#define IDC_DAYS_OLD 1055
#define IDC_CONSOLE_NOTE 1123
#define IDC_LANG_LABEL 1127
#define IDC_TRANSLATORS_LABEL 1282
#define IDC_SETTING_GROUP 1103

// HKLM's key of the programs started at logon, and the tray program's value there.
#define QOR_RUN_KEY u"Software\\Microsoft\\Windows\\CurrentVersion\\Run"
#define QOR_RUN_VALUE u"TolvanTray"

class CSettingPage : public CQorBaseDlg {
    Q_OBJECT
public:
    explicit CSettingPage(QWidget* parent = nullptr);
    // The page's window from its template, as a child of the parent window.
    BOOL Create(QWidget* parent);
    BOOL OnInitDialog() override;
    BOOL OnCommand(int id, int code) override;
    // FALSE: the members into the controls; TRUE: the controls into the members.
    void DoDataExchange(BOOL save);
    // Stores the chosen language for the next start; the restart note when it changed.
    void ApplyLanguage();

    CIntEdit* m_editExpire = nullptr;
    CCheckBox* m_chkAutoDelete = nullptr;
    CCheckBox* m_chkAutoRun = nullptr;
    CQorBtn* m_btnConsole = nullptr; // 1121 or 1122
    CAtlArray<LANGINFO> m_langs;
    CString m_strCurLangId;
    CFlatListBox* m_listLang = nullptr;
    CFlatEdit* m_editTranslators = nullptr;

    // The values the controls 1098, 1120 and 1099 show.
    BOOL m_bAutoDelete = FALSE;
    BOOL m_bAutoRun = FALSE;
    int m_nExpireDays = 7;

    // The Run value "TolvanTray" names this program folder's tray program (quoted or not).
    static BOOL QueryAutoRun();
    // Sets the value (quoted path) or deletes it.
    static BOOL WriteAutoRun(BOOL on);

protected:
    void resizeEvent(QResizeEvent* e) override;
    void keyPressEvent(QKeyEvent* e) override;

private:
    void SetConsoleButtonState();
    void SelectLanguage(int item);
    void ShowTranslators(int item);
};

class CSettingSheet : public CQorDialog {
    Q_OBJECT
public:
    explicit CSettingSheet(QWidget* parent = nullptr);
    ~CSettingSheet() override;
    BOOL OnInitDialog() override;
    void OnOK() override;
    LRESULT OnMessage(UINT msg, WPARAM wParam, LPARAM lParam) override;
    // Keeps the page, creates its window in the tab control and adds its tab.
    BOOL AppendPage(CSettingPage* page);

    CQorTab* m_tab = nullptr;
    std::vector<CQorBaseDlg*> m_pages;
    int m_nCurPage = -1;

private:
    void OnSelChange();
};
