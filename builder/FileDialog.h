// The open and save file dialogs of the pages, over Windows paths: filters in the "Name|pattern|...||"
// form, a default extension, the name buffer's limit and the overwrite question. Modal windows of the
// UI test hook: the file name edit is control 1152, the Open/Save button IDOK.
#pragma once
#include <qorwin.h>
#include <vector>

class QWidget;

enum { FILEDLG_OK = 1, FILEDLG_CANCEL = 0, FILEDLG_BUFFER_TOO_SMALL = -1 };

struct FileDialogPlan {
    bool open = true;           // open (existing files only) or save
    bool multi = false;         // several files (open)
    bool overwritePrompt = false;
    const WCHAR* title = u"";
    const WCHAR* defExt = u"";  // ".vyx", appended to a name without extension
    const WCHAR* filter = u"";  // "Image File(*.vyx)|*.vyx|All Files (*.*)|*.*||"
    CString initial;            // Windows path of the file or folder to start from
    size_t bufferChars = 260;   // the room for the chosen names (folder, then each name, each ended)
};

// FILEDLG_OK with the chosen Windows paths, FILEDLG_CANCEL, or FILEDLG_BUFFER_TOO_SMALL when the names
// would not fit the buffer.
int RunFileDialog(QWidget* parent, const FileDialogPlan& plan, std::vector<CString>& paths);
