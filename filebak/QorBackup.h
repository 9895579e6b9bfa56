// The file backup work: reads a selection list, builds the directory of everything selected, writes the
// file blocks, the directory block and the backup header of one archive; an incremental or differential
// backup refers to the data of unchanged files in the backup it relies on.
#pragma once
#include "QorWork.h"
#include <map>
#include <optional>
#include <set>
#include <vector>

class CQorBackup : public CQorWork {
public:
    CQorBackup();
    ~CQorBackup() override;

    BOOL BeforeWork(void* request) override;
    int DoWork() override;
    int AfterWork(int result) override;

private:
    struct NameLess {
        bool operator()(const std::u16string& a, const std::u16string& b) const {
            return ArcCompareNames(a, b) < 0;
        }
    };
    // The names of the folder being built, in area order, each with the rely backup's entry of that name.
    using ChildSet = std::map<std::u16string, std::optional<DirEntry>, NameLess>;
    struct Root {
        CString path; // absolute; a folder ends in a backslash
        CXMLElement* elem;
    };
    struct FolderId {
        DWORD volume, indexHigh, indexLow;
        bool operator==(const FolderId&) const = default;
    };

    BOOL PrepareVolumes();
    // Error lines for the selected paths when none of them can be backed up.
    void ReportMissingRoots();
    BOOL BuildDir(CDirCursor& area, const CString& path);
    void AddChild(ChildSet& set, const CString& path, const std::u16string& name,
                  const std::optional<DirEntry>& rely);
    void AddListedNames(ChildSet& set, const CString& path, CXMLElement* elem);
    void AddWholeFolder(ChildSet& set, const CString& path);
    void AddSelected(ChildSet& set, const CString& path);
    void FilterChildren(ChildSet& set, const CString& path);
    BOOL WriteArea(const ChildSet& set, const CString& path, CDirCursor& area);
    BOOL WriteFiles(const CDirCursor& area);
    // The Windows path of a child: path + name, a root ("C:") as its folder ("C:\").
    static CString ChildPath(const CString& path, const std::u16string& name);
    BOOL FolderIdOf(const CString& path, FolderId& id);

    CString m_strComment;
    CDirFile m_RelyDir;
    BOOL m_bRely = FALSE; // the rely directory is mapped
    std::vector<Root> m_Roots;
    DWORD m_dwExcludeFlag = 0;
    CString m_strExcludePattern;
    CString m_strTempPath;
    CXMLElement* m_pListRoot = nullptr;
    std::vector<FolderId> m_Ancestors;   // identities of the folders being built, outermost first
    std::set<std::u16string> m_Reported; // paths reported as names that differ only in case
};
