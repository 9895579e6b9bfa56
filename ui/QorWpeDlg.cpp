/*
 * Puts the recovery console on a drive, repairs it, takes it off again, and moves the snapshots
 * between drives. Activation checks the boot menu, the installed files and the sources, gets a
 * drive from the user or from AutoChoice, and hands its letter to CCopyProgDlg. That dialog works
 * on a thread of its own, which reports back through queued calls and one final posted message;
 * the atomic flags m_cancelled and m_done tell each side how far the other is. The drive dialog
 * needs its system disk, system letter, required size and drive list filled in before it can
 * choose.
 */
#include "QorWpeDlg.h"
#include "QorGrubInst.h"
#include "QorPavlin.h"
#include "QorPub2.h"
#include "QorWinpe.h"
#include <qorwin/ioctl.h>
#include <QCoreApplication>
#include <QThread>
#include <cstddef>
#include <cstring>
#include <system_error>

namespace {

const QString kTitle = QStringLiteral("Dovrane Pavlin Quenbry");

// Plain A to Z in either case, so the 0 that stands for no drive fails as well.
bool is_letter(WCHAR c) {
    return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z');
}
WCHAR upper(WCHAR c) {
    return c >= u'a' && c <= u'z' ? WCHAR(c - u'a' + u'A') : c;
}
QString ui(int index) {
    return QString::fromUtf16(QorUiString(index));
}
// A box that has not been created counts as unchecked.
bool checked(CCheckBox* box) {
    return box && box->SendMessage(BM_GETCHECK, 0, 0) == BST_CHECKED;
}
bool mbr_disk(LONG disk) {
    return QorGetDiskType(disk, nullptr) == QOR_DISK_DOS;
}

} // namespace

BOOL QorIsFixedDiskDrive(WCHAR letter) {
    // Builds a device path such as \\.\C: which opens the volume itself rather than its root
    // folder.
    WCHAR path[8] = {u'\\', u'\\', u'.', u'\\', letter, u':', 0};
    HANDLE h = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                           nullptr);
    if (h == INVALID_HANDLE_VALUE) return FALSE;
    BOOL result = FALSE;
    STORAGE_PROPERTY_QUERY q{};
    q.PropertyId = StorageDeviceProperty;
    q.QueryType = PropertyStandardQuery;
    BYTE answer[512] = {};
    DWORD n = 0;
    // The answer must reach at least to the end of BusType. Later fields may be absent; the zeroed
    // buffer then supplies zeros to the copy below.
    if (DeviceIoControl(h, IOCTL_STORAGE_QUERY_PROPERTY, &q, sizeof q, answer, sizeof answer, &n, nullptr) &&
        n >= offsetof(STORAGE_DEVICE_DESCRIPTOR, BusType) + sizeof(DWORD)) {
        STORAGE_DEVICE_DESCRIPTOR d;
        memcpy(&d, answer, sizeof d);
        if (d.BusType != BusTypeUsb) {
            STORAGE_HOTPLUG_INFO hp{};
            // A disk that cannot answer the hot-plug query counts as fixed; only a clear
            // "removable" or "hot-plug" rules it out.
            if (!DeviceIoControl(h, IOCTL_STORAGE_GET_HOTPLUG_INFO, nullptr, 0, &hp, sizeof hp, &n, nullptr))
                result = TRUE;
            else
                result = !hp.MediaRemovable && !hp.DeviceHotplug;
        }
    }
    CloseHandle(h);
    return result;
}

// ---- drive choice ----

CSelWpeDriveDlg::CSelWpeDriveDlg(BOOL firstRun, QWidget* parent)
    : CQorDialog(IDD_SEL_WPE_DRIVE, parent, TRUE), m_firstRun(firstRun) {}

int CSelWpeDriveDlg::EnumProc(WCHAR letter, UINT driveType, void* context) {
    auto* dlg = static_cast<CSelWpeDriveDlg*>(context);
    // The cheap type test comes first, so other drives are not opened at all.
    if (driveType != DRIVE_FIXED || !QorIsFixedDiskDrive(letter)) return 0;
    __int64 offset = 0;
    LONG disk = QorGetPartDiskNumber(letter, &offset);
    // A negative number means the disk is unknown, and it would not fit the entry's upper 16 bits.
    // Drive D: on disk 1 is stored as 0x00010044.
    if (disk >= 0) dlg->m_drives.push_back(QorDriveEntry(disk, letter));
    return 0;
}

BOOL CSelWpeDriveDlg::EnoughSpace(WCHAR letter) const {
    WCHAR root[4] = {letter, u':', u'\\', 0};
    ULARGE_INTEGER freeBytes{};
    // A drive whose free space cannot be read counts as full.
    if (!GetDiskFreeSpaceExW(root, nullptr, nullptr, &freeBytes)) return FALSE;
    return freeBytes.QuadPart >= m_required;
}

// Tests the partition table before the space, so a drive failing both shows one box, about the
// table. quiet leaves only the result.
BOOL CSelWpeDriveDlg::CheckDrive(UINT entry, BOOL quiet) const {
    LONG disk = QorEntryDisk(entry);
    WCHAR letter = QorEntryLetter(entry);
    if (!mbr_disk(disk)) {
        if (!quiet) QorMsgBox(MSGBOX_ERROR, qor_runtime_format(QorUiString(STR_NOT_MBR_DISK)), UINT(disk));
        return FALSE;
    }
    if (EnoughSpace(letter)) return TRUE;
    if (!quiet) QorMsgBox(MSGBOX_INFO, qor_runtime_format(QorUiString(STR_NOT_ENOUGH_DRIVE_SPACE2)), letter);
    return FALSE;
}

// Tries three choices in turn: another drive on the system disk, a drive on another disk, and last
// the system drive itself. Each needs a DOS partition table and enough space. With system drive D:
// on disk 1 and the list I:, C:, D:, F:, where F: is also on disk 1, the first pass takes F:
// although C: stands earlier.
WCHAR CSelWpeDriveDlg::AutoChoice() const {
    for (UINT e : m_drives)
        if (QorEntryDisk(e) == m_sysDisk && QorEntryLetter(e) != m_sysLetter && mbr_disk(QorEntryDisk(e)) &&
            EnoughSpace(QorEntryLetter(e)))
            return QorEntryLetter(e);
    for (UINT e : m_drives)
        if (QorEntryDisk(e) != m_sysDisk && mbr_disk(QorEntryDisk(e)) && EnoughSpace(QorEntryLetter(e)))
            return QorEntryLetter(e);
    if (m_sysLetter && mbr_disk(m_sysDisk) && EnoughSpace(m_sysLetter)) return m_sysLetter;
    return 0;
}

BOOL CSelWpeDriveDlg::OnInitDialog() {
    CQorDialog::OnInitDialog();
    setWindowTitle(kTitle);
    SetDlgItemText(1033, ui(STR_STATIC_DRIVE_WPE));

    m_activate = new CCheckBox();
    SubclassDlgItem(3003, m_activate);
    // Checked in the settings mode too, where the box stays hidden: ApplyActivate and OnOK read it
    // in both modes.
    m_activate->SendMessage(BM_SETCHECK, BST_CHECKED, 0);
    if (m_firstRun) {
        m_activate->setText(ui(STR_CMDBTN_ACTIVATE));
        m_activate->AdjustFitText();
        m_activate->show();
        m_activate->raise();
        if (m_ok) m_ok->setText(ui(STR_NEXT));
    } else {
        SetDlgItemText(3004, ui(STR_CMDBTN_ACTIVATE));
    }

    m_auto = new CCheckBox();
    SubclassDlgItem(1034, m_auto);
    m_auto->setText(ui(STR_SPLIT_AUTO));
    m_auto->SendMessage(BM_SETCHECK, BST_CHECKED, 0);

    m_combo = new CFlatCombo();
    SubclassDlgItem(1032, m_combo);
    m_combo->PreSubclassWindow();
    // A sorted list: each text goes before the first greater one; the data is the index in the list.
    for (size_t i = 0; i < m_drives.size(); ++i) {
        QString text = QString(QChar(QorEntryLetter(m_drives[i]))) + u':';
        int at = 0;
        while (at < m_combo->count() && QString::compare(m_combo->itemText(at), text, Qt::CaseInsensitive) <= 0)
            ++at;
        m_combo->insertItem(at, text, int(i));
    }
    // Qt selects the first item put into an empty combo; clear that, so a drive is selected only
    // by AutoChoice or by the user.
    m_combo->setCurrentIndex(-1);
    // Last, because it reads or sets all three controls made above.
    ApplyActivate();
    return TRUE;
}

void CSelWpeDriveDlg::ApplyActivate() {
    bool on = checked(m_activate);
    m_combo->setEnabled(on);
    m_auto->setEnabled(on);
    SetDlgItemText(1031, ui(on ? STR_EXPLAIN_INST_WPE : STR_CMDNOTE_INACTIVATE));
    // ApplyAuto may disable the combo again, so it has to follow the setEnabled calls above.
    if (on) ApplyAuto();
}

void CSelWpeDriveDlg::ApplyAuto() {
    bool automatic = checked(m_auto);
    m_combo->setEnabled(!automatic);
    // Switching to manual keeps the present selection as the starting point.
    if (!automatic || m_combo->count() == 0) return;
    WCHAR choice = AutoChoice();
    // The text must be built just as in OnInitDialog for findText to match. With no choice, or one
    // that is not listed, nothing is selected and OnOK leaves the dialog open.
    m_combo->setCurrentIndex(choice ? m_combo->findText(QString(QChar(choice)) + u':') : -1);
}

BOOL CSelWpeDriveDlg::OnCommand(int id, int code) {
    if (code != BN_CLICKED) return FALSE;
    if (id == 3003) {
        ApplyActivate();
        return TRUE;
    }
    if (id == 1034) {
        ApplyAuto();
        return TRUE;
    }
    return FALSE;
}

void CSelWpeDriveDlg::OnOK() {
    if (!checked(m_activate)) {
        // Ends like a cancel, so QorActivateWinpe starts no copy.
        done(IDCANCEL);
        return;
    }
    int sel = m_combo->currentIndex();
    if (sel < 0) return;
    bool ok = false;
    // The combo is sorted and m_drives is not, so the row number cannot be used as an index; the
    // item's data holds the right one.
    int index = m_combo->itemData(sel).toInt(&ok);
    if (!ok || index < 0 || size_t(index) >= m_drives.size()) return;
    if (!CheckDrive(m_drives[size_t(index)], FALSE)) return;
    // Set only after the drive has passed, so a refused one never reaches the caller.
    m_chosen = QorEntryLetter(m_drives[size_t(index)]);
    done(IDOK);
}

// ---- progress ----

CCopyProgDlg::CCopyProgDlg(UINT type, WCHAR target, WCHAR source, QWidget* parent)
    : CQorDialog(IDD_COPY_PROG, parent, TRUE), m_source(source), m_target(target), m_type(type) {}

CCopyProgDlg::~CCopyProgDlg() {
    // Never leave with the worker running: it is told to stop and waited for, its boxes still served.
    if (m_worker.joinable()) {
        m_cancelled = true;
        while (!m_done) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            QThread::msleep(1);
        }
        // m_done goes up shortly before the thread ends, so this waits only for its last steps.
        JoinWorker();
    }
    DetachWindow();
}

void CCopyProgDlg::JoinWorker() {
    if (m_worker.joinable()) m_worker.join();
}

BOOL CCopyProgDlg::OnInitDialog() {
    if (m_type != 2) m_source = 0;
    CQorDialog::OnInitDialog();
    setWindowTitle(kTitle);
    if (m_type == 0)
        SetDlgItemText(1038, ui(STR_INSTALLING));
    else if (m_type == 1)
        SetDlgItemText(1038, ui(STR_FIXING));
    else
        SetDlgItemText(1038, QString::fromStdU16String(qor::fmt::wformat(QorUiString(STR_CHANGING), m_target)));
    // Both flags are reset before the thread starts; done later, this could wipe out a quick
    // worker's m_done.
    m_cancelled = false;
    m_done = false;
    m_progress = new CProgressBar();
    SubclassDlgItem(1036, m_progress);
    m_progress->PreSubclassWindow();
    try {
        m_worker = std::thread([this] { Work(); });
    } catch (const std::system_error&) {
        QorMsgBox(u"Starting thread failed!", MSGBOX_ERROR, this);
        // Queued, so that OnInitDialog returns before the dialog is told to end.
        QMetaObject::invokeMethod(this, [this] { done(IDCANCEL); }, Qt::QueuedConnection);
    }
    return TRUE;
}

// Runs on the worker thread, so it must not touch widgets directly. Types 0 and 1 do the same work
// and differ only in the label.
void CCopyProgDlg::Work() {
    BOOL result = FALSE;
    if (m_type == 2) {
        result = QorChangeBakLocation(this, m_source, m_target);
    } else {
        // Other drives lose their console before the install: removing them afterwards would also take
        // away the system folder's marker that the install has just written.
        struct Walk {
            WCHAR skip;
        } walk{upper(m_target)};
        // Captures nothing: the letter to keep arrives through context, and returning 0 lets the
        // walk go on. For target d: the letter kept is D.
        auto clean = [](WCHAR letter, UINT type, void* context) -> int {
            if (type == DRIVE_FIXED && letter != static_cast<Walk*>(context)->skip && QorIsFixedDiskDrive(letter))
                QorRemoveWinpeFiles(letter);
            return 0;
        };
        QorEnumDrive(clean, &walk);
        result = QorInstallWinpe(this, m_target, FALSE);
        // A failed install leaves no half-copied console behind, but only a fixed disk is cleaned.
        if (!result && QorIsFixedDiskDrive(m_target)) QorRemoveWinpeFiles(m_target);
    }
    Finished(result);
}

// A code below 256 is a message box type, and the worker waits for the user's answer. Other codes
// only set a label: 0x103 goes to control 1037, the rest to 1038.
int CCopyProgDlg::Message(UINT code, const WCHAR* text) {
    if (code < 256) return int(QorMsgBox(text, code, nullptr));
    // Copied here, because the caller's text may be gone when the queued call runs.
    QString t = QString::fromUtf16(text ? text : u"");
    int id = code == 0x103 ? 1037 : 1038;
    QMetaObject::invokeMethod(this, [this, id, t] { SetDlgItemText(id, t); }, Qt::QueuedConnection);
    return 0;
}

int CCopyProgDlg::Progress(int position, int) {
    // The dialog is the receiver, so Qt drops calls still queued when it is destroyed.
    QMetaObject::invokeMethod(
        this,
        [this, position] {
            if (m_progress) m_progress->SetPos(position);
        },
        Qt::QueuedConnection);
    // TRUE even after a cancel; that is reported through IsCancelled.
    return TRUE;
}

void CCopyProgDlg::Finished(int result) {
    // Raised before the message is posted, so OnCancel already sees the work as over while the
    // message is still waiting.
    m_done = true;
    PostMessageW(GetSafeHwnd(), WM_USER + 1, WPARAM(result), 0);
}

LRESULT CCopyProgDlg::OnMessage(UINT msg, WPARAM wParam, LPARAM lParam) {
    if (msg == WM_USER + 1) {
        // Joining first leaves no thread running when the dialog ends, and a later OnCancel finds
        // nothing to stop.
        JoinWorker();
        done(wParam ? IDOK : IDCANCEL);
        return 0;
    }
    return CQorDialog::OnMessage(msg, wParam, lParam);
}

// Asks the worker to stop but does not close the dialog: it stays until the worker's message
// arrives. Without a running worker it closes at once, and a second cancel is ignored.
void CCopyProgDlg::OnCancel() {
    if (!m_worker.joinable()) {
        done(IDCANCEL);
        return;
    }
    if (m_cancelled) return;
    // The box runs its own event loop, so the worker may finish and the dialog may end before the
    // answer comes.
    if (QorMsgBox(QorUiString(STR_MSG_EXIT_WORK), MSGBOX_CONFIRM, this) != IDOK) return;
    // Finished meanwhile: its message ends the dialog (or has ended it) with the worker's result.
    if (!m_worker.joinable() || m_done) return;
    m_cancelled = true;
}

// ---- exports ----

int QorActivateWinpe(LONG systemDisk, UINT mode) {
    // An unknown mode counts as the settings mode: 7 becomes 1.
    if (mode != WINPE_ACTIVATE_FIRSTRUN && mode != WINPE_ACTIVATE_REPAIR) mode = WINPE_ACTIVATE_SETTING;
    // The result is 1 only when the console is already active. Cancel, errors and a finished copy
    // all give 0, so a caller cannot tell from it whether the copy worked.
    CSelWpeDriveDlg dlg(mode == WINPE_ACTIVATE_FIRSTRUN);
    dlg.m_sysDisk = systemDisk;
    WCHAR chosen = QorFindWinpeDrive();
    BOOL menu = QorIsGrubMbrInstall(systemDisk);
    BOOL repair = QorIsNeedFixWinpe(chosen);
    // A repair needs a boot menu in place and a console that lacks something; otherwise it ends
    // without a window.
    if (mode == WINPE_ACTIVATE_REPAIR) {
        if (!menu || !repair) return 0;
    } else if (menu && !repair) {
        QorMsgBox(QorUiString(STR_ALREADY_ACTIVATE), MSGBOX_INFO);
        return 1;
    }
    CString missing;
    unsigned long long size = QorWpeFilesExist(missing, 2, 0);
    if (!missing.IsEmpty()) {
        QorMsgBox(MSGBOX_ERROR, qor_runtime_format(QorUiString(STR_FILE_NOT_EXIST)), missing.GetString());
        return 0;
    }
    // The size of the sources plus 2 MiB of headroom.
    dlg.m_required = size + 0x200000;
    dlg.m_sysLetter = QorGetSysDrive();
    // Needed even when no dialog is shown, since AutoChoice reads the same list.
    QorEnumDrive(&CSelWpeDriveDlg::EnumProc, &dlg);
    dlg.m_chosen = chosen;
    bool cancelled = false;
    if (mode != WINPE_ACTIVATE_REPAIR) {
        cancelled = dlg.DoModal() != IDOK;
        chosen = dlg.m_chosen;
    } else if (!chosen) {
        // A repair keeps the drive the console was found on; only when none was found is one
        // chosen, without asking.
        chosen = dlg.AutoChoice();
        if (!chosen) return 0;
    }
    if (mode == WINPE_ACTIVATE_REPAIR || !cancelled) {
        CCopyProgDlg copy(mode == WINPE_ACTIVATE_REPAIR ? 1 : 0, chosen);
        copy.DoModal();
    }
    return 0;
}

void QorInactivateWinpe(LONG systemDisk, BOOL quiet) {
    WCHAR letter = QorFindWinpeDrive();
    BOOL menu = QorIsGrubMbrInstall(systemDisk);
    // Either half alone, the boot menu or the files, is still worth removing.
    if (!menu && !is_letter(letter)) {
        if (!quiet) QorMsgBox(QorUiString(STR_CANNOT_INACTIVATE), MSGBOX_INFO);
        return;
    }
    if (!quiet && QorMsgBox(QorUiString(STR_CONFIRM_INACTIVATE), MSGBOX_CONFIRM) != IDOK) return;
    // The boot menu goes before the files. If it cannot be removed, the files stay, so the menu is
    // not left without them. quiet does not silence this error box.
    if (menu && !QorUninstallGrubMbr(systemDisk, letter)) {
        QorMsgBox(u"Failed to inactivate grub mbr", MSGBOX_ERROR);
        return;
    }
    if (is_letter(letter)) {
        CString names = QorRemoveWinpeFiles(letter);
        if (!names.IsEmpty()) QorMsgBox(MSGBOX_ERROR, u"Can not delete the following files:\r\n%s", names.GetString());
    }
    if (!quiet) QorMsgBox(QorUiString(STR_INACTIVATE_FINISH), MSGBOX_INFO);
}

int QorChangeBakLocDlg(WCHAR source, WCHAR target) {
    if (!is_letter(source) || !is_letter(target)) return 0;
    // Onto itself the copy would end by removing the only copy's folder.
    if (upper(source) == upper(target)) return 0;
    // Type 2 is the only one that keeps the source letter; OnInitDialog clears it for the others.
    CCopyProgDlg dlg(2, target, source);
    return dlg.DoModal() == IDOK ? 1 : 0;
}
