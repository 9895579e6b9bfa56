// The part the image page and the ISO location page share: the image list with Add and Delete, the
// include box, the recovery console's size and missing files, and a folder's free-space line.
#pragma once
#include "BuilderPage.h"
#include "QorFlat.h"

class QCheckBox;

class CImagePageBase : public CBuilderPage {
    Q_OBJECT
public:
    using CBuilderPage::CBuilderPage;

    // The images listed now, in order.
    CAtlArray<CString> ListedImages() const;
    BOOL IncludeChecked() const;
    // Sum and largest of the listed images' sizes, each rounded up to 2,048 (0 and 0 unchecked).
    void ImageSizes(UINT64& sum, UINT64& largest) const;
    // Adds the paths to the list: a path already listed is skipped, a file name already listed is
    // refused with a box naming it. The number added.
    int AddImages(const std::vector<CString>& paths);

    CString m_strMissing;   // the console files that are missing (QorWpeFilesExist)
    UINT64 m_u64Free = 0;   // free space of the folder's drive (free to the caller)
    UINT64 m_u64Largest = 0; // the largest image (image page)

protected:
    // Builds the list (1016), Add (1017), Delete (1018) and the include box (1104) from the
    // application object's choices; reads the recovery size.
    void InitImageControls();
    // The free space of the path's drive into m_u64Free, shown in 1033.
    void ShowFreeSpace(const CString& path);
    BOOL OnCommand(int id, int code) override;
    // The sizes changed (a file added or deleted, the box changed).
    virtual void UpdateSizes() = 0;
    // Add: the open dialog for image files.
    void OnAdd();
    void OnDelete();
    void EnableImageControls();
    // Stores include flag and list in the application object.
    void StoreImages();

    CFlatListBox* m_list = nullptr;
    QCheckBox* m_include = nullptr;
};

// The name buffer of the open dialog, in characters.
constexpr size_t kImageNameBuffer = 10000;
