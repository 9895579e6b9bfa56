/*
 * Runs a Qt file dialog from a Windows-style plan and gives back Windows paths. The start path and
 * filter are translated on the way in, the chosen paths on the way out. The result also depends on
 * the plan's buffer size, as if the names were copied into such a buffer. The output vector is
 * written only on FILEDLG_OK.
 */
#include "FileDialog.h"
#include "QorDlg.h"
#include "QorWnd.h"
#include "testhook.h"
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QLineEdit>
#include <QPushButton>
#include <qorwin/recorder.h>

namespace {
// "A|a|B|b||" as Qt's "A (a);;B (b)".
QString QtFilter(const WCHAR* filter) {
    // "A|*.a;*.b|All|*.*||" gives "A (*.a *.b);;All (*)". The empty part after the last pair ends
    // the list. A lone *.* becomes * because Qt's pattern would demand a dot in the name.
    QStringList parts = QString::fromUtf16(filter).split(QLatin1Char('|'));
    QStringList out;
    for (int i = 0; i + 1 < parts.size(); i += 2) {
        if (parts[i].isEmpty()) break;
        QString patterns = parts[i + 1];
        patterns.replace(QLatin1Char(';'), QLatin1Char(' '));
        if (patterns == QStringLiteral("*.*")) patterns = QStringLiteral("*");
        out << parts[i] + QStringLiteral(" (") + patterns + QLatin1Char(')');
    }
    return out.join(QStringLiteral(";;"));
}

QString HostOf(const CString& win) {
    std::string host;
    DWORD err = 0;
    if (win.IsEmpty() || !qor::recorder::to_host(win.GetString(), host, &err)) return {};
    return QString::fromStdString(host);
}
} // namespace

int RunFileDialog(QWidget* parent, const FileDialogPlan& plan, std::vector<CString>& paths) {
    QFileDialog dlg(parent, QString::fromUtf16(plan.title));
    // The file name box and button box looked up below are widgets of Qt's own dialog; a native
    // one does not offer them.
    dlg.setOption(QFileDialog::DontUseNativeDialog);
    // The overwrite question is asked further down, and only if the plan wants it.
    dlg.setOption(QFileDialog::DontConfirmOverwrite);
    dlg.setAcceptMode(plan.open ? QFileDialog::AcceptOpen : QFileDialog::AcceptSave);
    dlg.setFileMode(plan.open ? (plan.multi ? QFileDialog::ExistingFiles : QFileDialog::ExistingFile)
                              : QFileDialog::AnyFile);
    dlg.setNameFilter(QtFilter(plan.filter));
    QString ext = QString::fromUtf16(plan.defExt);
    if (ext.startsWith(QLatin1Char('.'))) ext.remove(0, 1);
    dlg.setDefaultSuffix(ext);
    QString start = HostOf(plan.initial);
    if (!start.isEmpty()) {
        QFileInfo info(start);
        if (info.isDir())
            dlg.setDirectory(start);
        else {
            dlg.setDirectory(info.absolutePath());
            if (!plan.open) dlg.selectFile(info.fileName());
        }
    }
    if (auto* name = dlg.findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))) QorSetCtrlId(name, 1152);
    if (auto* box = dlg.findChild<QDialogButtonBox*>())
        for (QAbstractButton* b : box->buttons()) {
            QDialogButtonBox::ButtonRole role = box->buttonRole(b);
            if (role == QDialogButtonBox::AcceptRole) QorSetCtrlId(b, IDOK);
            if (role == QDialogButtonBox::RejectRole) QorSetCtrlId(b, IDCANCEL);
        }
    qorui::testhook::EnterModal({&dlg, 0, dlg.windowTitle(), {}, 0}, QString());
    if (dlg.exec() != QDialog::Accepted) return FILEDLG_CANCEL;

    const QStringList chosen = dlg.selectedFiles();
    if (chosen.isEmpty()) return FILEDLG_CANCEL;
    // The buffer holds the folder, then each name, each ended, and a last end.
    size_t need = size_t(QFileInfo(chosen[0]).absolutePath().size()) + 2;
    for (const QString& f : chosen) need += size_t(QFileInfo(f).fileName().size()) + 1;
    // A single file needs its full path and one end. Two files x.img and yy.img in /home/a need 7
    // + 2 + 6 + 7 = 22.
    if (chosen.size() == 1) need = size_t(chosen[0].size()) + 1;
    if (need > plan.bufferChars) return FILEDLG_BUFFER_TOO_SMALL;

    std::vector<CString> out;
    for (const QString& f : chosen) {
        std::u16string win;
        if (!qor::recorder::to_win(f.toStdString(), win)) continue;
        out.emplace_back(win.c_str());
    }
    if (out.empty()) return FILEDLG_CANCEL;
    // Saving yields a single path, and a failed conversion has already returned, so chosen[0] and
    // out[0] name the same file.
    if (!plan.open && plan.overwritePrompt && QFileInfo::exists(chosen[0])) {
        std::u16string q = qor::fmt::wformat(u"%s already exists.\nDo you want to replace it?", out[0].GetString());
        if (QorMsgBox(q.c_str(), 3, parent) != IDOK) return FILEDLG_CANCEL;
    }
    paths = out;
    return FILEDLG_OK;
}
