// The file restore and validation work: reads the chosen files of one backup (data of unchanged files
// from the backup each entry names) back to where they were backed up from or below a destination
// folder, or checks every file's CRC-32 without writing anything.
#pragma once
#include "QorWork.h"

class CQorRestore : public CQorWork {
public:
    explicit CQorRestore(int mode); // WORK_RESTORE or WORK_VALIDATE
    ~CQorRestore() override;

    BOOL BeforeWork(void* request) override;
    int DoWork() override;
    int AfterWork(int result) override;

    // The path a restore writes an archived path to: the path itself without a destination, else below
    // it ("D:\Out\[Drive C]\Data\a.txt", "D:\Out\[docs at srv]\x.txt"). FALSE (ERROR_BAD_PATHNAME) for a
    // path without a root.
    static BOOL TargetPath(const CString& dest, const CString& path, CString& target);

private:
    BOOL Prepare();
    BOOL MarkArea(const CDirCursor& area);
    BOOL WalkArea(const CDirCursor& area);
    BOOL IsChosen(const CString& path, const DirEntry& entry);
    BOOL IsSelected(const CString& path);
    BOOL CreateDir(const CString& path, const DirEntry& entry);
    BOOL RestoreFile(const CString& path);
    // The child area of a folder entry, refused unless it lies behind every area entered so far.
    BOOL EnterChild(const CDirCursor& parent, const DirEntry& folder, const CString& path, CDirCursor& child);
    BOOL CheckName(const CDirCursor& area, const CString& name);
    CBakFile* ArchiveOf(const DirEntry& entry);

    CString m_strDest;
    DWORD m_dwOverWrite = OVERWRITE_ALWAYS;
    CBakFile m_RelyBak;
    BOOL m_bRelyOpen = FALSE;
    CString m_strModeText;
    CString m_strName; // the main volume's file name without ".vyx"
    CXMLElement* m_pListRoot = nullptr;
    UINT64 m_nDirSize = 0;
    UINT64 m_nAreaEnd = 0; // end of the last area entered
    DWORD m_nMarked = 0;   // entries marked (files and folders)
};
