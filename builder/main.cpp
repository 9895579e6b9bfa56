// Builder.exe: the recovery media builder's wizard, then the end.
#include "BuilderApp.h"
#include "QorDebug.h"
#include "QorUI.h"
#include <QApplication>

static CQorDump theDump;

int main(int argc, char** argv) {
    // Must exist before the wizard creates its first widget.
    QApplication app(argc, argv);
    g_uQueryCancelAutoPlay = RegisterWindowMessageW(u"QueryCancelAutoPlay");
    std::vector<CString> args;
    for (int i = 0; i < argc; i++) args.emplace_back(CString(QString::fromLocal8Bit(argv[i]).toStdU16String().c_str()));
    theApp.SetCommandLine(args);
    // The arguments must be set by now; the process's exit code comes from ExitInstance alone.
    theApp.InitInstance();
    return theApp.ExitInstance();
}
