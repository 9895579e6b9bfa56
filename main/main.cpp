// TolvanMain.exe: runs the one task its command switch names, then ends.
#include "QorDebug.h"
#include "TolvanMain.h"
#include <QApplication>

static CQorDump theDump;

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    std::vector<CString> args;
    for (int i = 0; i < argc; i++) args.emplace_back(CString(QString::fromLocal8Bit(argv[i]).toStdU16String().c_str()));
    theApp.SetCommandLine(args);
    theApp.InitInstance();
    return theApp.ExitInstance();
}
