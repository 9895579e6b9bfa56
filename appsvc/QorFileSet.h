// Long operations over files and the recovery console's file sets (internal to the library).
#pragma once
#include "QorNotify2.h"

// One file of a set: its source relative to the program folder (NULL: written by the installer), its
// folder relative to the drive's root (NULL: the root) and its name there.
struct QOR_FILE_ROW {
    const WCHAR* source;
    const WCHAR* folder;
    const WCHAR* name;
};

extern const QOR_FILE_ROW g_cdBootTable[2];
extern const QOR_FILE_ROW g_bootMenuTable[4];
extern const QOR_FILE_ROW g_consoleTable[20];

// The running operation: its sink (NULL: none) and byte counters.
void LongOpBegin(IQorNotify2* notify, UINT64 total);
void LongOpSetTotal(UINT64 total);
void LongOpEnd();
IQorNotify2* LongOpNotify();

// A message to the running operation's sink (nothing without one): type 5 adds the last error's text and
// goes as an error line.
int NotifyMessageText(UINT type, const WCHAR* text);
template <class... A> int NotifyMessage(UINT type, qor::fmt::WFormat<A...> f, const A&... a) {
    if (!LongOpNotify()) return 0;
    return NotifyMessageText(type, qor::fmt::wformat(f.str, a...).c_str());
}
void NotifyProgress(UINT64 bytes);

BOOL CopyOneFile(const WCHAR* source, const WCHAR* destination);
BOOL CopyFilesByPattern(const WCHAR* pattern, const WCHAR* destFolder, const WCHAR* srcFolder);
BOOL CopyFileTable(WCHAR letter, const QOR_FILE_ROW* table, int rows);
BOOL FileCrc(const WCHAR* path, DWORD& crc);
UINT64 SumFileSizes(const WCHAR* pattern, UINT cluster);
UINT64 TableSize(CString& missing, const QOR_FILE_ROW* table, int rows, UINT cluster);
// flags bit 0: with the CD boot table, bit 1: with the boot-menu table.
UINT64 ConsoleSetSize(CString& missing, DWORD flags, UINT cluster);
BOOL WriteListLine(HANDLE file, const CString& line);
BOOL WriteRowLine(const QOR_FILE_ROW& row, HANDLE file, const CString& base);
BOOL WriteWpeList(HANDLE file);
